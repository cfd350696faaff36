/*
 * Checks how a feedback report is built, posted and kept on disk, using a scripted session in
 * place of the network so that each request can be read back. The payload tests call reportPayload
 * directly and look at the JSON. The delivery tests queue answers on env->session, wait for the
 * call with awaitResult, and then compare the outcome, the recorded requests and the files in the
 * outbox. Keys, hooks and the outbox folder are set through calls on Feedback and FeedbackOutbox
 * that take no instance, so a fresh TestEnvironment is made around each test. Answers must be
 * queued before the call that needs them.
 */
#include <QtTest>
#include <cmath>

#include "test_environment.hpp"

// Test data tables store each cell by its metatype, so addColumn and QFETCH need both types known
// to QMetaType. The macro specialises a Qt template and must therefore stay at global scope,
// outside the unnamed namespace below.
Q_DECLARE_METATYPE(SendOutcome)
Q_DECLARE_METATYPE(FeedbackSubject)

namespace {

// Builds a report with fixed words and contact so that a test names just the part it varies. The
// first address is passed as the single picture address and the whole list beside it, as a caller
// with several pictures would do. The id is new on each call, so two payloads never compare equal
// as whole documents.
QJsonObject payload(const QStringList& urls = {}, const QVariantMap& extra = {},
                    const std::optional<FeedbackSubject>& subject = std::nullopt,
                    const std::optional<QString>& error = std::nullopt) {
  return Feedback::reportPayload(FeedbackIntent::bug, "It broke", "me@example.org",
                                 urls.isEmpty() ? QString() : urls.first(), urls, error,
                                 QUuid::createUuid(), extra, subject);
}

}  // namespace

class ReportTests : public QObject {
  Q_OBJECT

  std::unique_ptr<TestEnvironment> env;

 private slots:
  // Runs before each test function and again before each data row, so scripted answers and
  // recorded requests do not carry over from one row to the next.
  void init() { env = std::make_unique<TestEnvironment>(); }
  // Destroys the environment before the next init. Without this, the assignment there would
  // construct the new environment while the old one was still alive, and their setup and teardown
  // would overlap.
  void cleanup() { env.reset(); }

  void documentOfThisApp() {
    QUuid id = QUuid::createUuid();
    QJsonObject report = Feedback::reportPayload(FeedbackIntent::idea, "  words  ", "", "", {},
                                                 std::nullopt, id, {}, std::nullopt);
    QCOMPARE(report.value("app_key").toString(), QString("app-one"));
    QCOMPARE(report.value("version").toString(), QString("2.4"));
    QCOMPARE(report.value("product").toString(), QString("Velloro"));
    QCOMPARE(report.value("platform").toString(), QString("macos"));
    QCOMPARE(report.value("intent").toString(), QString("idea"));
    // The spaces around the words must survive: the message is the user's text and is not trimmed,
    // unlike a refusal message or an account token.
    QCOMPARE(report.value("message").toString(), QString("  words  "));
    QCOMPARE(report.value("contact").toString(), QString(""));
    QCOMPARE(report.value("screenshot_url").toString(), QString(""));
    QVERIFY(!report.contains("screenshot_urls"));
    QString reportId = report.value("client_report_id").toString();
    // QUuid prints lower-case hex, so the payload has to raise it. The same string becomes the
    // outbox file name and the Idempotency-Key, which reportIsOnDiskBeforeItIsPosted compares
    // exactly.
    QCOMPARE(reportId, id.toString(QUuid::WithoutBraces).toUpper());
    QVERIFY2(reportId == reportId.toUpper(), "report ids are upper case");

    QJsonObject bundle = report.value("bundle").toObject();
    QCOMPARE(bundle.value("app_version").toString(), QString("2.4 (2410)"));
    QDateTime ts = QDateTime::fromString(bundle.value("ts").toString(), Qt::ISODate);
    QVERIFY(ts.isValid());
    QVERIFY(bundle.value("ts").toString().endsWith('Z'));
    // secsTo is signed, so the absolute value catches a stamp in the future as well as an old one.
    // The minute of slack allows for a slow machine.
    QVERIFY(std::abs(ts.secsTo(QDateTime::currentDateTimeUtc())) < 60);
    QVERIFY(!bundle.value("os").toString().isEmpty());
    // The reading depends on the machine, so the test can fix its type but not its value.
    QVERIFY(bundle.value("thermal").isDouble());
    QCOMPARE(bundle.value("channel").toString(), QString("unknown"));
    QVERIFY(!bundle.contains("sent_via"));
    QVERIFY(!bundle.contains("screenshot_upload"));
    QVERIFY(!bundle.contains("diag_code"));
  }

  void subjectRule_data() {
    QTest::addColumn<FeedbackSubject>("subject");
    QTest::addColumn<QString>("appKey");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("product");
    QTest::addColumn<bool>("sentVia");
    // A subject that carries this app's own key is ignored as a whole: neither "Other name" nor
    // "9.9" reaches the report.
    QTest::newRow("same app key is no subject")
        << FeedbackSubject{"app-one", "Other name", "9.9"} << "app-one"
        << "2.4"
        << "Velloro" << false;
    QTest::newRow("other app installed") << FeedbackSubject{"app-two", "Notes", "1.2"} << "app-two"
                                         << "1.2"
                                         << "Notes" << true;
    // An empty version in the subject means the app is absent, and the report says so in words
    // instead of sending an empty version.
    QTest::newRow("other app not installed") << FeedbackSubject{"app-two", "Notes", ""} << "app-two"
                                             << "not installed"
                                             << "Notes" << true;
  }
  void subjectRule() {
    QFETCH(FeedbackSubject, subject);
    QFETCH(QString, appKey);
    QFETCH(QString, version);
    QFETCH(QString, product);
    QFETCH(bool, sentVia);
    QJsonObject report = payload({}, {}, subject);
    QCOMPARE(report.value("app_key").toString(), appKey);
    QCOMPARE(report.value("version").toString(), version);
    QCOMPARE(report.value("product").toString(), product);
    QJsonObject bundle = report.value("bundle").toObject();
    // Comparing with the flag checks absence too: a report about this app itself must not have the
    // field.
    QCOMPARE(bundle.contains("sent_via"), sentVia);
    if (sentVia) {
      // The top-level fields now describe the subject, so the sending app is named here. A report
      // about app-two still shows that it came from app-one, build included.
      QCOMPARE(bundle.value("sent_via").toString(), QString("app-one"));
      QCOMPARE(bundle.value("sent_via_version").toString(), QString("2.4 (2410)"));
    }
  }

  void pictureAddresses() {
    QJsonObject one = payload({"https://s/screenshot/a"});
    QCOMPARE(one.value("screenshot_url").toString(), QString("https://s/screenshot/a"));
    QVERIFY2(!one.contains("screenshot_urls"), "a single picture has no list");

    QStringList three{"https://s/screenshot/a", "https://s/screenshot/b", "https://s/screenshot/c"};
    QJsonObject many = payload(three);
    // With several pictures the single field repeats the first address, and the list holds all
    // three, the first included.
    QCOMPARE(many.value("screenshot_url").toString(), three.first());
    QCOMPARE(many.value("screenshot_urls").toVariant().toStringList(), three);
  }

  void bundleFieldRules() {
    // Three sources compete for bundle names. The fixed fields win over both others, shown here by
    // os against the caller and ts against the hook. The caller's fields win over the hook's, so
    // voice_note_words stays "hi". A hook field gets in when its name is still free, as from_hook
    // does.
    QVariantMap extra{{"os", "fake os"},
                      {"nan", std::nan("")},
                      {"bytes", QByteArray("raw")},
                      {"nested", QVariantMap{{"ok", 1}}},
                      {"voice_note_words", "hi"}};
    Feedback::setBundleExtras([] {
      return QVariantMap{{"ts", "1970"}, {"from_hook", true}, {"voice_note_words", "replaced"}};
    });
    Feedback::setDiagnosticsAttachment([] { return std::optional<QString>("diag text"); });
    // The error text passed here is what makes screenshot_upload appear, with "failed: " put in
    // front. documentOfThisApp shows that the field is absent without an error.
    QJsonObject bundle =
        payload({}, extra, std::nullopt, QString("HTTP 503")).value("bundle").toObject();
    QVERIFY2(bundle.value("os").toString() != "fake os", "os is always the real system");
    QVERIFY2(!bundle.contains("nan"), "a value that is not JSON is dropped");
    QVERIFY2(!bundle.contains("bytes"), "raw bytes are not JSON");
    QCOMPARE(bundle.value("nested").toObject().value("ok").toInt(), 1);
    QVERIFY2(bundle.value("ts").toString() != "1970", "hook fields never replace the time stamp");
    QCOMPARE(bundle.value("from_hook").toBool(), true);
    QCOMPARE(bundle.value("voice_note_words").toString(), QString("hi"));
    QCOMPARE(bundle.value("diagnostics").toString(), QString("diag text"));
    QCOMPARE(bundle.value("screenshot_upload").toString(), QString("failed: HTTP 503"));
  }

  void diagnosticsCode() {
    // An empty code counts as no code, so the field is left out instead of being sent empty.
    Feedback::setComposerDiagCode(QString(""));
    QVERIFY(!payload().value("bundle").toObject().contains("diag_code"));
    Feedback::setComposerDiagCode(QString("D-42"));
    QJsonObject bundle = payload().value("bundle").toObject();
    QCOMPARE(bundle.value("diag_code").toString(), QString("D-42"));
    QCOMPARE(bundle.value("diag_reason").toString(), QString("user-report"));
    // "D-42" is still set at this point, so this shows the caller's own code winning over the
    // composer's. The reason belongs to the composer's code and disappears with it.
    bundle = payload({}, {{"diag_code", "from caller"}}).value("bundle").toObject();
    QCOMPARE(bundle.value("diag_code").toString(), QString("from caller"));
    QVERIFY(!bundle.contains("diag_reason"));
  }

  void channel_data() {
    QTest::addColumn<QString>("receipt");
    QTest::addColumn<QString>("channel");
    QTest::newRow("none") << QString() << "unknown";
    // The receipt rows share one folder and differ in the file name alone, so the name must decide
    // the channel. A name that is neither of the two known ones gives "unknown", the same as no
    // receipt.
    QTest::newRow("sandbox") << "/App/_MASReceipt/sandboxReceipt"
                             << "testflight";
    QTest::newRow("store") << "/App/_MASReceipt/receipt"
                           << "appstore";
    QTest::newRow("other") << "/App/_MASReceipt/other"
                           << "unknown";
  }
  void channel() {
    QFETCH(QString, receipt);
    QFETCH(QString, channel);
    // Tests for null, not for empty: the "none" row holds a null string, which stands for no
    // receipt path at all.
    auto path = receipt.isNull() ? std::nullopt : std::optional<QString>(receipt);
    QCOMPARE(Feedback::distributionChannel(path), channel);
  }

  void answers_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<SendOutcome>("expected");
    // Longer than the 300 characters a refusal may show, so the cut is visible in the last 403
    // row.
    QString longReason(400, 'x');
    QTest::newRow("201 with code")
        << 201 << QByteArray(R"({"code":"FB-1234"})") << SendOutcome::sent("FB-1234");
    // An empty string still counts as a code: the report was taken, merely without a reference. A
    // missing or numeric code, as in the rows below, makes a 200 a failure.
    QTest::newRow("200 with empty code")
        << 200 << QByteArray(R"({"code":""})") << SendOutcome::sent("");
    QTest::newRow("200 without code")
        << 200 << QByteArray(R"({"ok":true})") << SendOutcome::failed();
    QTest::newRow("200 with numeric code")
        << 200 << QByteArray(R"({"code":12})") << SendOutcome::failed();
    QTest::newRow("200 unparsable") << 200 << QByteArray("<html>") << SendOutcome::failed();
    QTest::newRow("200 array") << 200 << QByteArray(R"(["code"])") << SendOutcome::failed();
    // Inside the raw string the \n is a JSON escape, so the parser turns it into a real newline,
    // and trimming has to remove it together with the spaces.
    QTest::newRow("403 trimmed message")
        << 403 << QByteArray(R"({"refusal":"spam","message":"  Too many reports \n"})")
        << SendOutcome::refused("Too many reports");
    QTest::newRow("403 without reason")
        << 403 << QByteArray(R"({"refusal":"spam"})") << SendOutcome::failed();
    // The message is blank once trimmed, so the reason comes from "error" instead. With neither
    // text the answer is a plain failure, as in the row above.
    QTest::newRow("403 error when message empty")
        << 403 << QByteArray(R"({"refusal":"x","message":"  ","error":"Blocked"})")
        << SendOutcome::refused("Blocked");
    // A 403 counts as a refusal only if "refusal" is a non-empty string. Otherwise it is a
    // failure, even when a message is present.
    QTest::newRow("403 empty refusal")
        << 403 << QByteArray(R"({"refusal":"","message":"m"})") << SendOutcome::failed();
    QTest::newRow("403 refusal not a string")
        << 403 << QByteArray(R"({"refusal":true,"message":"m"})") << SendOutcome::failed();
    QTest::newRow("403 long reason cut to 300")
        << 403 << QByteArray(R"({"refusal":"y","message":")") + longReason.toUtf8() + "\"}"
        << SendOutcome::refused(QString(300, 'x'));
    // The status is judged along with the body: a code in a 500 answer does not make the report
    // sent.
    QTest::newRow("500 with code") << 500 << QByteArray(R"({"code":"X"})") << SendOutcome::failed();
    QTest::newRow("404") << 404 << QByteArray() << SendOutcome::failed();
  }
  void answers() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(SendOutcome, expected);
    env->session->script({httpAnswer(status, body)});
    auto outcome = awaitResult(Feedback::postOutcome("{}", std::nullopt, "KEY"));
    QVERIFY(outcome);
    QCOMPARE(*outcome, expected);
  }

  void refusalCutsWholeCharacters() {
    // 299 letters then emoji: the cut keeps user-perceived characters whole.
    QString reason = QString(299, 'a') + QString::fromUtf8("\xF0\x9F\x91\x8D\xF0\x9F\x91\x8D");
    QByteArray body = QJsonDocument(QJsonObject{{"refusal", "x"}, {"message", reason}}).toJson();
    env->session->script({httpAnswer(403, body)});
    auto outcome = awaitResult(Feedback::postOutcome("{}", std::nullopt, "KEY"));
    QVERIFY(outcome && outcome->refusal());
    // The reason has 301 characters, and the expected text has 300 of them: 299 letters and one
    // emoji. In a QString that is 301 units, because the emoji takes a surrogate pair. A cut at
    // 300 units would leave half of the pair behind.
    QCOMPARE(*outcome->refusal(), QString(299, 'a') + QString::fromUtf8("\xF0\x9F\x91\x8D"));
  }

  void transportErrorFails() {
    // Error text with status 0 and no body is how a failure below HTTP is scripted.
    env->session->script({{QString("Connection refused"), 0, {}}});
    auto outcome = awaitResult(Feedback::postOutcome("{}", std::nullopt, "KEY"));
    QVERIFY(outcome);
    QCOMPARE(*outcome, SendOutcome::failed());
  }

  void postRequest() {
    env->session->script({httpAnswer(200, R"({"code":"C"})")});
    awaitResult(Feedback::postOutcome("{\"a\":1}", QString("tok"), "ID-1"));
    QCOMPARE(env->session->requests.size(), 1);
    // This reference is read only before the second post below, since adding a request to the list
    // may move its elements.
    const auto& request = env->session->requests.first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.url, Feedback::reportEndpoint());
    QVERIFY(request.url.path().endsWith("/report"));
    QCOMPARE(request.timeoutMs, 60000);
    QCOMPARE(request.body, QByteArray("{\"a\":1}"));
    QCOMPARE(env->session->header(0, "Content-Type"), QByteArray("application/json"));
    QCOMPARE(env->session->header(0, "x-fb-key"), QByteArray("ingest-secret-key"));
    QCOMPARE(env->session->header(0, "Idempotency-Key"), QByteArray("ID-1"));
    QCOMPARE(env->session->header(0, "Authorization"), QByteArray("Bearer tok"));

    // A token that is present but empty must behave like no token. Nothing is scripted for this
    // second post, because its recorded headers are all that counts.
    awaitResult(Feedback::postOutcome("{}", QString(""), "ID-2"));
    QVERIFY2(!env->session->hasHeader(1, "Authorization"), "no bearer without a token");
  }

  void emptyKeysSendNothing_data() {
    QTest::addColumn<QString>("appKey");
    QTest::addColumn<QString>("ingestKey");
    QTest::newRow("no ingest key") << "app-one"
                                   << "";
    QTest::newRow("no app key") << ""
                                << "ingest";
  }
  void emptyKeysSendNothing() {
    QFETCH(QString, appKey);
    QFETCH(QString, ingestKey);
    Feedback::setAppKey(appKey);
    Feedback::setIngestKey(ingestKey);
    auto code = awaitResult(Feedback::send(FeedbackIntent::bug, "m"));
    QVERIFY(code);
    // The outer optional says that the call finished, the inner one that it gave no code.
    QVERIFY(!*code);
    QVERIFY(env->session->requests.isEmpty());
    // Nothing may be stored either; a file left here would be posted by a later flushOutbox.
    QVERIFY(env->outboxFiles().isEmpty());
  }

  void reportIsOnDiskBeforeItIsPosted() {
    // Holding the answers keeps the post in flight, which gives the test time to look at the file
    // and its claim.
    env->session->hold(true);
    QFuture<SendOutcome> future =
        Feedback::sendOutcome(FeedbackIntent::praise, "Lovely", "me@example.org", "");
    // sendOutcome returns before the request is made, so the event loop has to run until the
    // session has recorded it.
    QTRY_COMPARE(env->session->requests.size(), 1);
    QStringList files = env->outboxFiles();
    QCOMPARE(files.size(), 1);
    QFile stored(env->outbox() + "/" + files.first());
    QVERIFY(stored.open(QIODevice::ReadOnly));
    const auto& request = env->session->requests.first();
    // The file must hold the posted bytes exactly, so that a later drain can repeat the post
    // without building the report again.
    QCOMPARE(stored.readAll(), request.body);
    QString id = jsonOf(request.body).value("client_report_id").toString();
    QCOMPARE(files.first(), id + ".json");
    QCOMPARE(env->session->header(0, "Idempotency-Key"), id.toUtf8());
    QVERIFY2(!FeedbackOutbox::claim(env->outbox() + "/" + files.first()),
             "the file is claimed while it is being posted");

    env->session->script({httpAnswer(201, R"({"code":"REF-1"})")});
    env->session->releaseHeld();
    // The held answer was computed at request time (no script yet), so it is a failure.
    auto outcome = awaitResult(future);
    QVERIFY(outcome);
    QCOMPARE(*outcome, SendOutcome::failed());
    QCOMPARE(env->outboxFiles(), files);
    // The failed report stays in its file, and the freed claim lets a later drain pick it up.
    QVERIFY2(FeedbackOutbox::claim(env->outbox() + "/" + files.first()),
             "the claim is released after a failed post");
  }

  void sentReportLeavesOutboxAndRecordsSubmission() {
    // Starts from a non-zero count so that the zero read afterwards proves a reset.
    IdeaNudge::set("dismissals", 2);
    env->session->script({httpAnswer(201, R"({"code":"REF-9"})")});
    auto outcome = awaitResult(Feedback::sendOutcome(FeedbackIntent::idea, "m", "", ""));
    QVERIFY(outcome);
    QCOMPARE(*outcome, SendOutcome::sent("REF-9"));
    QVERIFY(env->outboxFiles().isEmpty());
    QCOMPARE(IdeaNudge::get("dismissals"), 0.0);
    double lastSubmit = IdeaNudge::get("lastSubmitAt");
    QVERIFY(std::abs(lastSubmit - QDateTime::currentSecsSinceEpoch()) < 60);
    // The app key is part of the settings name, so each app's submissions are recorded apart.
    QVERIFY(env->defaults->value("orvanti.fbnudge.app-one.lastSubmitAt").isValid());
  }

  void refusedReportStaysInOutbox() {
    env->session->script({httpAnswer(403, R"({"refusal":"r","message":"No"})")});
    auto outcome = awaitResult(Feedback::sendOutcome(FeedbackIntent::idea, "m", "", ""));
    QVERIFY(outcome);
    QCOMPARE(*outcome, SendOutcome::refused("No"));
    QCOMPARE(env->outboxFiles().size(), 1);
    // A refusal does not count as a submission, so the time was never written and reads as 0.
    QCOMPARE(IdeaNudge::get("lastSubmitAt"), 0.0);

    // The next drain posts exactly the same bytes under the same idempotency key.
    env->session->script({httpAnswer(201, R"({"code":"LATER"})")});
    // The result is the number of reports the drain got through: one file was waiting, so 1.
    QCOMPARE(awaitResult(Feedback::flushOutbox()), std::optional<int>(1));
    QCOMPARE(env->session->requests.size(), 2);
    QCOMPARE(env->session->requests[1].body, env->session->requests[0].body);
    QCOMPARE(env->session->header(1, "Idempotency-Key"),
             env->session->header(0, "Idempotency-Key"));
    QVERIFY(env->outboxFiles().isEmpty());
  }

  void unwritableOutboxStillPosts() {
    // A plain file where the folder should be: nothing can be written below it.
    QFile blocker(env->dir.filePath("blocker"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    FeedbackOutbox::setDirectory(env->dir.filePath("blocker/FeedbackOutbox"));
    env->session->script({httpAnswer(200, R"({"code":"OK-1"})")});
    // Saving fails here, yet the post must go ahead: a broken disk costs the later retry, not the
    // report itself.
    auto outcome = awaitResult(Feedback::sendOutcome(FeedbackIntent::bug, "m", "", ""));
    QVERIFY(outcome);
    QCOMPARE(*outcome, SendOutcome::sent("OK-1"));
    QCOMPARE(env->session->requests.size(), 1);
  }

  void accountToken_data() {
    QTest::addColumn<bool>("hookSet");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("expected");
    QTest::newRow("no hook") << false << ""
                             << "";
    QTest::newRow("trimmed") << true << "  tok-1 \n"
                             << "tok-1";
    QTest::newRow("blank") << true << "   "
                           << "";
  }
  void accountToken() {
    QFETCH(bool, hookSet);
    QFETCH(QString, answer);
    QFETCH(QString, expected);
    if (hookSet) {
      // The promise is finished before its future is handed out, because a QPromise destroyed
      // unfinished cancels its future.
      Feedback::setAccountToken([answer] {
        QPromise<std::optional<QString>> promise;
        promise.start();
        promise.addResult(answer);
        promise.finish();
        return promise.future();
      });
    }
    auto token = awaitResult(Feedback::currentAccountToken());
    QVERIFY(token);
    QCOMPARE(token->value_or(QString()), expected);
    // value_or above would hide an empty string inside the optional. This line demands that a
    // blank answer becomes no token at all.
    QCOMPARE(token->has_value(), !expected.isEmpty());
  }

  void keysNeverReachTheLog() {
    QFile blocker(env->dir.filePath("blocker"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    FeedbackOutbox::setDirectory(env->dir.filePath("blocker/FeedbackOutbox"));
    // The post fails as well as the save, so the log lines of both failures are looked at.
    env->session->script({{QString("unreachable"), 0, {}}});
    awaitResult(Feedback::sendOutcome(FeedbackIntent::bug, "m", "", ""));
    // Must come before the loop, which would pass without checking anything if no line had been
    // logged.
    QVERIFY2(!env->logLines.isEmpty(), "an outbox that cannot be written is logged");
    for (const QString& line : env->logLines) {
      QVERIFY2(!line.contains("ingest-secret-key"), qPrintable(line));
      QVERIFY2(line.startsWith("feedback: "), qPrintable(line));
    }
  }
};

// Supplies main, so this file builds into its own test program. The include below brings in moc's
// output, which a Q_OBJECT class declared in a .cpp file needs in order to link.
QTEST_MAIN(ReportTests)
#include "report_tests.moc"
