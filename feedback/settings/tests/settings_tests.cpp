/*
 * Checks the settings behind the Feedback facade by filling its sources directly and reading back
 * what it resolves. Every test, and every row of a data-driven test, starts from a new
 * TestEnvironment and a reset Feedback, so nothing set in one row should be relied on in the next.
 * The contact tests write to the cloud and defaults stores held by that environment, while the
 * identity tests install a metadata source instead. Slots ending in _data supply the rows that
 * QtTest feeds to the slot of the same name through QFETCH.
 */
#include <QtTest>

#include "test_environment.hpp"

using FeedbackPlatform::AppInfo;

class SettingsTests : public QObject {
  Q_OBJECT

  std::unique_ptr<TestEnvironment> env;

 private slots:
  void init() {
    env = std::make_unique<TestEnvironment>();
    Feedback::resetForTesting();  // identity unset: computed from the application's metadata
  }
  // Also runs after a failed test. A failing QCOMPARE returns early and can leave a source
  // installed that captured a local by reference, so the source is replaced here.
  void cleanup() {
    FeedbackPlatform::setAppInfoSource(nullptr);
    env.reset();
  }

  // The rows fix the fallback order: display name, then name, then the literal "this app". An
  // empty string counts as absent.
  void identityFromApplicationMetadata_data() {
    QTest::addColumn<QString>("displayName");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("product");
    QTest::newRow("display name wins") << "Velloro Browser"
                                       << "velloro"
                                       << "Velloro Browser";
    QTest::newRow("name without display name") << ""
                                               << "velloro"
                                               << "velloro";
    QTest::newRow("neither") << ""
                             << ""
                             << "this app";
  }
  void identityFromApplicationMetadata() {
    QFETCH(QString, displayName);
    QFETCH(QString, name);
    QFETCH(QString, product);
    // Capturing by value lets the source outlive this function's locals until cleanup() replaces
    // it.
    FeedbackPlatform::setAppInfoSource([=] { return AppInfo{displayName, name, "3.1", "77"}; });
    QCOMPARE(Feedback::productName(), product);
    QCOMPARE(Feedback::version(), QString("3.1"));
    QCOMPARE(Feedback::build(), QString("77"));
  }

  void configuredIdentityIsNeverReplacedByMetadata() {
    int reads = 0;
    FeedbackPlatform::setAppInfoSource([&] {
      ++reads;
      return AppInfo{"Bundle Name", "bundle", "9", "9"};
    });
    Feedback::setProductName("Configured");
    QCOMPARE(Feedback::productName(), QString("Configured"));
    // Zero reads shows that a configured name answers without consulting the metadata at all, not
    // merely that it wins over it.
    QCOMPARE(reads, 0);
    // Computed once on first read, then kept even when the metadata changes.
    QCOMPARE(Feedback::version(), QString("9"));
    FeedbackPlatform::setAppInfoSource([] { return AppInfo{"", "", "10", "10"}; });
    QCOMPARE(Feedback::version(), QString("9"));
  }

  // Light accents get near-black ink and dark ones white. The rows do not pin the exact threshold,
  // just that 0.67 lies on the light side and pure blue on the dark side.
  void accentInk_data() {
    QTest::addColumn<QColor>("accent");
    QTest::addColumn<QColor>("ink");
    // QColor equality compares the stored components exactly, so the expected ink has to be built
    // from the same fractions.
    const QColor nearBlack = QColor::fromRgbF(0.1f, 0.1f, 0.12f, 1.0f);
    QTest::newRow("default accent (luminance 0.67)") << *Feedback::accentColor() << nearBlack;
    QTest::newRow("pure blue") << QColor::fromRgbF(0, 0, 1) << QColor(Qt::white);
    QTest::newRow("white") << QColor(Qt::white) << nearBlack;
    QTest::newRow("invalid colour") << QColor() << QColor(Qt::white);
  }
  void accentInk() {
    QFETCH(QColor, accent);
    QFETCH(QColor, ink);
    QCOMPARE(Feedback::accentInk(accent), ink);
  }

  // Sources are tried in the order cloud, remembered, account, and an implausible value is skipped
  // rather than ending the search. In "no dot skipped" the cloud is empty and me@localhost has no
  // dot, so the account address is returned. QtTest calls data functions before init(), when env
  // is null, so the stores can be filled only in the test body.
  void contactResolution_data() {
    QTest::addColumn<QString>("cloudValue");
    QTest::addColumn<QString>("rememberedValue");
    QTest::addColumn<QString>("accountValue");
    QTest::addColumn<QString>("expected");
    QTest::newRow("cloud value trimmed wins") << "  me@example.org \n"
                                              << "other@example.org"
                                              << ""
                                              << "me@example.org";
    QTest::newRow("leading @ skipped") << "@example.org"
                                       << ""
                                       << "acct@example.org"
                                       << "acct@example.org";
    QTest::newRow("inner space skipped") << "me @example.org"
                                         << "kept@example.org"
                                         << ""
                                         << "kept@example.org";
    QTest::newRow("no dot skipped") << ""
                                    << "me@localhost"
                                    << "acct@example.org"
                                    << "acct@example.org";
    QTest::newRow("nothing plausible") << "word"
                                       << ""
                                       << ""
                                       << "";
  }
  void contactResolution() {
    QFETCH(QString, cloudValue);
    QFETCH(QString, rememberedValue);
    QFETCH(QString, accountValue);
    QFETCH(QString, expected);
    // Cloud and defaults use the same key for the remembered address; the account address has its
    // own key in the defaults.
    env->cloud->setValue(Feedback::rememberedContactKey, cloudValue);
    env->defaults->setValue(Feedback::rememberedContactKey, rememberedValue);
    env->defaults->setValue("account.email", accountValue);
    QCOMPARE(Feedback::contactEmail(), expected);
  }

  void assignedContactWinsOverStores() {
    env->cloud->setValue(Feedback::rememberedContactKey, "cloud@example.org");
    Feedback::setContactEmail("typed@example.org");
    QCOMPARE(Feedback::contactEmail(), QString("typed@example.org"));
    // Assigning an empty address removes the override, so the lookup goes back to the stores
    // instead of returning an empty string.
    Feedback::setContactEmail("");
    QCOMPARE(Feedback::contactEmail(), QString("cloud@example.org"));
  }

  void rememberContactStoresEverywhere() {
    Feedback::rememberContact("  new@example.org ");
    QCOMPARE(env->defaults->value(Feedback::rememberedContactKey).toString(),
             QString("new@example.org"));
    QCOMPARE(env->cloud->value(Feedback::rememberedContactKey).toString(),
             QString("new@example.org"));
    QCOMPARE(Feedback::contactEmail(), QString("new@example.org"));

    // An address without an @ is ignored as a whole: it neither replaces nor erases the one
    // remembered before.
    Feedback::rememberContact("no-at-sign.example");
    QCOMPARE(Feedback::contactEmail(), QString("new@example.org"));
    QCOMPARE(env->defaults->value(Feedback::rememberedContactKey).toString(),
             QString("new@example.org"));
  }

  void intents() {
    QCOMPARE(FeedbackIntent::fromRawValue("bug"),
             std::optional<FeedbackIntent>(FeedbackIntent::bug));
    QVERIFY2(!FeedbackIntent::fromRawValue("Bug"), "raw values are case-sensitive");
    QVERIFY(!FeedbackIntent::fromRawValue(""));
    QList<QString> raw;
    for (FeedbackIntent intent : FeedbackIntent::allCases()) {
      raw.append(intent.rawValue());
    }
    // The order of allCases() is part of the check, so reordering the cases fails here even if all
    // three remain.
    QCOMPARE(raw, (QList<QString>{"idea", "bug", "praise"}));
    QCOMPARE(FeedbackIntent(FeedbackIntent::bug).noun(), QString("report"));
    QCOMPARE(FeedbackIntent(FeedbackIntent::praise).prompt(),
             QString("What's on your mind? We read every word."));
  }

  // The two subjects differ in the last field alone, 1.0 against 1.1. They are separate keys in a
  // hash, yet code that matches by id() treats them as the same subject.
  void subjectsCompareAllFieldsButShareIdentity() {
    FeedbackSubject a{"other", "Other", "1.0"};
    FeedbackSubject b{"other", "Other", "1.1"};
    QVERIFY(a != b);
    QCOMPARE(a.id(), b.id());
    QVERIFY(qHash(a) != qHash(b));
  }

  void logGoesToHandlerOnly() {
    QStringList lines;
    // Logged before a handler exists, this line is dropped and not queued; otherwise it would turn
    // up in lines once the handler is set.
    Feedback::log("dropped without a handler");
    Feedback::setLogHandler([&](const QString& line) { lines.append(line); });
    Feedback::log("feedback: hello");
    QCOMPARE(lines, QStringList{"feedback: hello"});
  }

  void voiceNoteFields_data() {
    QTest::addColumn<double>("seconds");
    QTest::addColumn<double>("rounded");
    QTest::newRow("12.345 s") << 12.345 << 12.3;
    // 0.05 is exactly half a tenth and has to become 0.1, not 0. By contrast 12.345 is 123.45
    // tenths, which goes down to 12.3.
    QTest::newRow("0.05 s rounds half away from zero") << 0.05 << 0.1;
    QTest::newRow("whole") << 3.0 << 3.0;
  }
  void voiceNoteFields() {
    QFETCH(double, seconds);
    QFETCH(double, rounded);
    FeedbackVoiceNote note{std::nullopt, "hello there", seconds};
    QVariantMap fields = note.bundleFields("", std::nullopt);
    QCOMPARE(fields.value("voice_note_seconds").toDouble(), rounded);
    QCOMPARE(fields.value("voice_note_words").toString(), QString("hello there"));
    // An empty address and no error must leave the keys out altogether. value() would return an
    // empty string for a missing key too, so contains() is needed to tell the difference.
    QVERIFY(!fields.contains("voice_note_url"));
    QVERIFY(!fields.contains("voice_note_upload"));

    // Address and error are independent: given both, both fields appear, the error with "failed: "
    // in front.
    fields = note.bundleFields("https://x/screenshot/a", QString("HTTP 500"));
    QCOMPARE(fields.value("voice_note_url").toString(), QString("https://x/screenshot/a"));
    QCOMPARE(fields.value("voice_note_upload").toString(), QString("failed: HTTP 500"));
  }
};

// Q_OBJECT is used in a .cpp file, so the moc output has to be included after the class for the
// slots to be found and run.
QTEST_MAIN(SettingsTests)
#include "settings_tests.moc"
