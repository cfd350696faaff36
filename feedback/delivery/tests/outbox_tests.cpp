/*
 * Exercises FeedbackOutbox directly (saving, claiming, listing and expiry) and then through
 * flushOutbox() and startOutbox(). Tests put files into a temporary outbox by hand, age them
 * through their modification time and read the results from the folder and from the requests
 * recorded by a scripted session. Every test gets its own TestEnvironment. The launch drain,
 * however, is state of the process, so startOutbox() may be called in one test only.
 */
#include <QtTest>

#include <sys/stat.h>

#include "test_environment.hpp"

namespace {

// Produces just the fields that decide whose report it is: app_key, and sent_via inside the bundle
// when given. Compact output lets tests compare a posted body byte for byte.
QByteArray storedReport(const QString& appKey, const QString& sentVia = {}) {
  QJsonObject bundle;
  if (!sentVia.isEmpty()) {
    bundle.insert("sent_via", sentVia);
  }
  return QJsonDocument(QJsonObject{{"app_key", appKey}, {"message", "m"}, {"bundle", bundle}})
      .toJson(QJsonDocument::Compact);
}

// Moves the modification time back, which is what expiry measures. A failing check ends only this
// helper and not the test that called it.
void setAge(const QString& file, qint64 seconds) {
  QFile handle(file);
  QVERIFY(handle.open(QIODevice::ReadWrite));
  QVERIFY(handle.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-seconds),
                             QFileDevice::FileModificationTime));
}

// The two ids differ in the last digit, so idA sorts before idB.
const QString idA = "0A8B4C2E-1111-4AAA-8AAA-000000000001";
const QString idB = "0A8B4C2E-1111-4AAA-8AAA-000000000002";

}  // namespace

class OutboxTests : public QObject {
  Q_OBJECT

  std::unique_ptr<TestEnvironment> env;

  // Creates the outbox folder on demand, because a new environment starts without one. The file is
  // closed when the QFile goes out of scope, so its bytes are on disk for the caller.
  QString write(const QString& name, const QByteArray& bytes) {
    QDir().mkpath(env->outbox());
    QString path = env->outbox() + "/" + name;
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return path;
  }

  // One key per request, in the order of posting.
  QStringList postedKeys() const {
    QStringList keys;
    for (qsizetype i = 0; i < env->session->requests.size(); ++i) {
      keys.append(QString::fromUtf8(env->session->header(i, "Idempotency-Key")));
    }
    return keys;
  }

 private slots:
  void init() {
    env = std::make_unique<TestEnvironment>();
    // This single scripted answer also serves tests that post more than one report.
    env->session->script({httpAnswer(201, R"({"code":"OK"})")});
  }
  // Destroys the environment before init() builds the next; assigning over it there would leave
  // two alive for a moment.
  void cleanup() { env.reset(); }

  void saveWritesUnderTheIdentifier() {
    QUuid id = QUuid::createUuid();
    auto file = FeedbackOutbox::save("{\"a\":1}", id, false);
    QVERIFY(file);
    QCOMPARE(QFileInfo(*file).fileName(), Feedback::reportIdString(id) + ".json");
    QFile stored(*file);
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QCOMPARE(stored.readAll(), QByteArray("{\"a\":1}"));
    // Qt keeps one hex digit each for owner, user, group and others. The mask 0x0777 drops the
    // owner digit, so equality with the user's 0x0700 means that group and others have no access.
    QCOMPARE(QFileInfo(env->outbox()).permissions() & 0x0777,
             QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
    QVERIFY2(FeedbackOutbox::claim(*file), "saving without sending takes no claim");
    FeedbackOutbox::release(*file);
  }

  void claimedFileIsNotWrittenTwice() {
    QUuid id = QUuid::createUuid();
    auto file = FeedbackOutbox::save("first", id, true);
    QVERIFY(file);
    // The existing claim makes save() return nothing before the stored bytes change.
    QVERIFY2(!FeedbackOutbox::save("second", id, true), "a claimed report is not overwritten");
    QFile stored(*file);
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QCOMPARE(stored.readAll(), QByteArray("first"));
    // A claim is exclusive even for the code that holds it; it must be released before it can be
    // taken again.
    QVERIFY(!FeedbackOutbox::claim(*file));
    FeedbackOutbox::release(*file);
    QVERIFY(FeedbackOutbox::claim(*file));
    FeedbackOutbox::release(*file);
  }

  void failedWriteReleasesTheClaim() {
    // A plain file stands where a parent folder is needed, so the outbox folder cannot be created
    // and the write fails.
    QFile blocker(env->dir.filePath("blocker"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    FeedbackOutbox::setDirectory(env->dir.filePath("blocker/FeedbackOutbox"));
    QUuid id = QUuid::createUuid();
    QVERIFY(!FeedbackOutbox::save("x", id, true));
    // save() returned no path, so the test builds the one it would have used in order to probe for
    // a leftover claim.
    QString file = FeedbackOutbox::directory() + "/" + Feedback::reportIdString(id) + ".json";
    QVERIFY2(FeedbackOutbox::claim(file), "no claim is left behind by a failed write");
    FeedbackOutbox::release(file);
  }

  void pendingListing() {
    QVERIFY2(FeedbackOutbox::pending().isEmpty(), "a missing folder lists nothing");
    // idB is written first so that the expected order can only come from sorting by name.
    QString b = write(idB + ".json", "{}");
    QString a = write(idA + ".json", "{}");
    write(idA + ".tmp", "{}");
    write(idA + ".JSON", "{}");
    QString old = write("0A8B4C2E-1111-4AAA-8AAA-000000000003.json", "{}");
    // Eight days are past the age limit and six days, below, are within it.
    setAge(old, 8 * 24 * 3600);
    QString oldForeign = write("notes-backup.json", "{}");
    setAge(oldForeign, 30 * 24 * 3600);
    QString sixDays = write("0A8B4C2E-1111-4AAA-8AAA-000000000004.json", "{}");
    setAge(sixDays, 6 * 24 * 3600);
    // Neither the ".tmp" nor the ".JSON" file is listed. The old foreign file is listed but not
    // deleted, since listing goes by suffix and expiry by whether the file is a report.
    QCOMPARE(FeedbackOutbox::pending(), (QStringList{a, b, sixDays, oldForeign}));
    QVERIFY2(!QFile::exists(old), "an eight-day-old report is deleted");
    QVERIFY2(QFile::exists(oldForeign), "files not named like reports are never deleted");
    QVERIFY(QFile::exists(env->outbox() + "/" + idA + ".tmp"));
  }

  // A file counts as a report by its name or by its content, and either is enough to let it
  // expire. "report copy.json" is known by its client_report_id, and the broken file by the id in
  // its name.
  void expiryCoversEveryStoredReport_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("expires");
    const QByteArray report =
        QJsonDocument(QJsonObject{{"app_key", "app-one"}, {"client_report_id", idA}})
            .toJson(QJsonDocument::Compact);
    QTest::newRow("report named by its id") << idA + ".json" << report << true;
    QTest::newRow("report under another name") << "report copy.json" << report << true;
    QTest::newRow("report of an older naming") << ".pending-1.json" << report << true;
    QTest::newRow("broken file named like a report") << idB + ".json" << QByteArray("{x") << true;
    QTest::newRow("someone's notes") << "notes.json" << QByteArray(R"({"todo":[1]})") << false;
    QTest::newRow("not JSON at all") << "photo.json" << QByteArray("\xff\xd8\xff") << false;
    // Ten bytes of the report are not valid JSON, so only the name, a dot followed by an id and
    // ".json.", can identify it. The hidden notes file has the same bytes but no id and must stay.
    QTest::newRow("half a report left by a writer that was killed")
        << "." + idA + ".json.Ab12Cd" << report.left(10) << true;
    QTest::newRow("someone's hidden file") << ".notes.json.Ab12Cd" << report.left(10) << false;
  }
  void expiryCoversEveryStoredReport() {
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, expires);
    QString file = write(name, bytes);
    setAge(file, 8 * 24 * 3600);
    // The target lies outside the outbox and is just as old and has the same content as the tested
    // file, so it can survive only because links are skipped.
    QString target = env->dir.filePath("linked.json");
    QFile linked(target);
    QVERIFY(linked.open(QIODevice::WriteOnly));
    linked.write(bytes);
    linked.close();
    setAge(target, 8 * 24 * 3600);
    QVERIFY(QFile::link(target, env->outbox() + "/link " + name));

    QStringList listed = FeedbackOutbox::pending();
    QCOMPARE(QFile::exists(file), !expires);
    // An expired file is gone and a name without the ".json" ending is not listed. "photo.json" is
    // therefore listed, while ".notes.json.Ab12Cd" stays on disk unlisted.
    QCOMPARE(listed, expires || !name.endsWith(".json") ? QStringList() : QStringList{file});
    QVERIFY2(QFile::exists(target) && QFileInfo(env->outbox() + "/link " + name).isSymLink(),
             "a symbolic link and what it points at are never touched");
  }

  // Both reports expire, but the picture folder goes only with the one named by its id. A folder
  // beside a freely named file may belong to the user.
  void expiryTakesThePicturesKeptBesideAReport() {
    // (report file, its pictures' folder, whether the folder goes with the expired report)
    const QList<std::tuple<QString, QString, bool>> cases = {
        {idA + ".json", idA + ".pictures", true},
        {"report copy.json", "report copy.pictures", false},
    };
    const QByteArray stored =
        QJsonDocument(QJsonObject{{"app_key", "app-one"}, {"client_report_id", idA}})
            .toJson(QJsonDocument::Compact);
    for (const auto& [report, pictures, goes] : cases) {
      setAge(write(report, stored), 8 * 24 * 3600);
      QVERIFY(QDir().mkpath(env->outbox() + "/" + pictures));
      write(pictures + "/0.jpg", "\xff\xd8\xff");
    }
    QVERIFY(FeedbackOutbox::pending().isEmpty());
    for (const auto& [report, pictures, goes] : cases) {
      QVERIFY2(!QFile::exists(env->outbox() + "/" + report), qPrintable(report));
      QCOMPARE(QFileInfo::exists(env->outbox() + "/" + pictures), !goes);
    }
  }

  void openFolderIsTightenedAndFilesAreOwnerOnly() {
    QDir().mkpath(env->outbox());
    QVERIFY(QFile::setPermissions(env->outbox(), QFileDevice::Permissions(0x7777)));
    QUuid existing = QUuid::createUuid();
    QString old = write(Feedback::reportIdString(existing) + ".json", "old");
    QVERIFY(QFile::setPermissions(old, QFileDevice::Permissions(0x6666)));
    // With the umask at zero, files are not narrowed by the process settings, so the permissions
    // below must come from save() itself. The old mask is restored before any check can leave the
    // test.
    const mode_t mask = ::umask(0);
    auto fresh = FeedbackOutbox::save("new", QUuid::createUuid(), false);
    // Saving over the world-readable file must tighten it too, not just replace its content.
    auto rewritten = FeedbackOutbox::save("again", existing, false);
    ::umask(mask);
    QVERIFY(fresh && rewritten);
    const auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    // Qt reports the owner and user flags together for files of the current user. Comparing the
    // full set also proves that no group or other flag is left.
    QCOMPARE(QFileInfo(env->outbox()).permissions(),
             ownerOnly | QFileDevice::ExeOwner | QFileDevice::ReadUser | QFileDevice::WriteUser |
                 QFileDevice::ExeUser);
    for (const QString& file : {*fresh, *rewritten}) {
      QCOMPARE(QFileInfo(file).permissions(),
               ownerOnly | QFileDevice::ReadUser | QFileDevice::WriteUser);
    }
  }

  // The name and the content are those of a valid report, so the link is the only reason for it
  // not to be listed.
  void symlinksAreNotFollowed() {
    QString target = env->dir.filePath("elsewhere.json");
    QFile file(target);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(storedReport("app-one"));
    file.close();
    QDir().mkpath(env->outbox());
    QVERIFY(QFile::link(target, env->outbox() + "/" + idA + ".json"));
    QVERIFY(FeedbackOutbox::pending().isEmpty());
  }

  void flushSendsThisAppsReportsInNameOrder() {
    write(idB + ".json", storedReport("app-one"));
    // This report is about app-two but was sent via app-one, so it belongs to app-one's drain.
    write(idA + ".json", storedReport("app-two", "app-one"));
    auto delivered = awaitResult(Feedback::flushOutbox());
    QCOMPARE(delivered, std::optional<int>(2));
    QCOMPARE(postedKeys(), (QStringList{idA, idB}));
    // The stored bytes are posted unchanged.
    QCOMPARE(env->session->requests[1].body, storedReport("app-one"));
    QVERIFY2(!env->session->hasHeader(0, "Authorization"), "drains send no account token");
    QVERIFY(env->outboxFiles().isEmpty());
  }

  // A file name in lower case must not produce a second key for the same report.
  void lowerCaseNamesPostWithTheCanonicalKey() {
    write(idA.toLower() + ".json", storedReport("app-one"));
    QCOMPARE(awaitResult(Feedback::flushOutbox()), std::optional<int>(1));
    QCOMPARE(postedKeys(), QStringList{idA});
  }

  // Each file fails one condition: the first names two other apps, the next three have names that
  // are not exactly an id, and the last two have a proper name but no JSON object inside. The name
  // with "0" appended is one digit too long.
  void flushLeavesWhatIsNotOurs() {
    QString other = write(idA + ".json", storedReport("app-two", "app-three"));
    QString named = write("report-1.json", storedReport("app-one"));
    QString braces = write("{" + idB + "}.json", storedReport("app-one"));
    QString lower = write(idB.toLower() + "0.json", storedReport("app-one"));
    QString broken = write("0A8B4C2E-1111-4AAA-8AAA-000000000009.json", "{not json");
    QString array = write("0A8B4C2E-1111-4AAA-8AAA-00000000000A.json", "[1]");
    auto delivered = awaitResult(Feedback::flushOutbox());
    QCOMPARE(delivered, std::optional<int>(0));
    QVERIFY(env->session->requests.isEmpty());
    for (const QString& file : {other, named, braces, lower, broken, array}) {
      QVERIFY2(QFile::exists(file), qPrintable(file));
    }
  }

  // A refusal is kept like a failure, and the next drain posts the report again under the same
  // key.
  void failedAndRefusedReportsStay() {
    QString file = write(idA + ".json", storedReport("app-one"));
    env->session->script({httpAnswer(403, R"({"refusal":"x","message":"no"})")});
    QCOMPARE(awaitResult(Feedback::flushOutbox()), std::optional<int>(0));
    env->session->script({httpAnswer(502)});
    QCOMPARE(awaitResult(Feedback::flushOutbox()), std::optional<int>(0));
    QVERIFY(QFile::exists(file));
    QCOMPARE(postedKeys(), (QStringList{idA, idA}));
    QVERIFY2(FeedbackOutbox::claim(file), "the drain releases its claims");
    FeedbackOutbox::release(file);
  }

  void flushSkipsAReportBeingSent() {
    QString file = write(idA + ".json", storedReport("app-one"));
    // Holding the claim stands for a send under way. The drain passes over the report instead of
    // waiting for it.
    QVERIFY(FeedbackOutbox::claim(file));
    QCOMPARE(awaitResult(Feedback::flushOutbox()), std::optional<int>(0));
    QVERIFY(env->session->requests.isEmpty());
    FeedbackOutbox::release(file);
  }

  void flushNeedsBothKeys() {
    write(idA + ".json", storedReport("app-one"));
    // A report that could be sent is waiting, so the zero below is due to the missing key and not
    // to an empty outbox.
    Feedback::setIngestKey("");
    QCOMPARE(awaitResult(Feedback::flushOutbox()), std::optional<int>(0));
    QVERIFY(env->session->requests.isEmpty());
  }

  // The launch drain is once per process: this is the only test that starts it.
  void startOutboxOncePerProcess() {
    write(idA + ".json", storedReport("app-one"));
    Feedback::setIngestKey("");
    // A call without the key returns no drain and does not use up the one launch drain, as the
    // next call shows.
    QVERIFY(!Feedback::startOutbox());
    Feedback::setIngestKey("ingest-secret-key");
    auto drain = Feedback::startOutbox();
    QVERIFY(drain);
    QCOMPARE(awaitResult(*drain), std::optional<int>(1));
    write(idB + ".json", storedReport("app-one"));
    auto again = Feedback::startOutbox();
    QVERIFY(again);
    // The 1 is the first drain's count, handed out again; idB has not been sent.
    QCOMPARE(awaitResult(*again), std::optional<int>(1));
    // Gives an unwanted second drain time to post before the requests are counted.
    QTest::qWait(50);
    QCOMPARE(env->session->requests.size(), 1);
    QVERIFY2(QFile::exists(env->outbox() + "/" + idB + ".json"),
             "later calls return the finished drain instead of draining again");
  }
};

QTEST_MAIN(OutboxTests)
#include "outbox_tests.moc"
