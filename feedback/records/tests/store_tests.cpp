// FailureRecords against the local HTTPS service with a clock moved by hand: capture order,
// scheduling, uploads and their answers, diagnostics bundles, the records file.
//
//   test process ── records queue ── Feedback::session() ──HTTPS──> feedback-service (child)
//        │                                                           /api/app/struggle
//        └─ ManualClock: timers fire on advance()                    /diagnostics
#include <unistd.h>
#include <QDirIterator>
#include <QTimer>
#include <csignal>
#include <cstdio>

#include "records/records_internal.hpp"
#include "records_harness.hpp"

using namespace FailureRecords;
using FailureRecords::detail::tokenWaitSeconds;

namespace {

const QDateTime startTime = QDateTime(QDate(2026, 12, 18), QTime(12, 0, 0), Qt::UTC);
const QString strugglePath = QStringLiteral("/api/app/struggle");
const QString diagnosticsPath = QStringLiteral("/diagnostics");

LocalService* service = nullptr;

bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 15000) {
  QDeadlineTimer deadline(timeoutMs);
  while (!condition()) {
    if (deadline.hasExpired()) {
      return false;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QTest::qWait(2);
  }
  return true;
}

QByteArray readAll(const QString& path) {
  QFile file(path);
  file.open(QIODevice::ReadOnly);
  return file.readAll();
}

void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  file.open(QIODevice::WriteOnly | QIODevice::Truncate);
  file.write(bytes);
}

// A fresh library state per test: its own data folder, a manual clock, the local service's
// session, a signed-in account.
struct Fixture {
  QTemporaryDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(startTime);
  std::mutex logMutex;
  QStringList logs;
  qsizetype mark = 0;
  QString token = accountToken("velloro", "person-1");

  Fixture() {
    FailureRecords::resetForTesting();
    Feedback::resetForTesting();
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir.filePath("data")));
    Feedback::setAppKey("records-app");
    Feedback::setVersion("3.1");
    Feedback::setBuild("310");
    Feedback::setSession(FeedbackPlatform::makeNetworkSession());
    Feedback::setLogHandler([this](const QString& line) {
      std::lock_guard lock(logMutex);
      logs.append(line);
    });
    FailureRecords::setClock(clock);
    useToken(token);
    service->control({{"reset", true}});
    mark = service->requests().size();
  }
  ~Fixture() {
    FailureRecords::resetForTesting();
    FailureRecords::setClock(nullptr);
    FailureRecords::setDebounce(45);
    Feedback::resetForTesting();
  }

  QList<QJsonObject> sent(const QString& path) {
    return bodiesTo(service->requests().mid(mark), path);
  }
  QStringList logLines() {
    std::lock_guard lock(logMutex);
    return logs;
  }
  State state() { return awaitResult(snapshot()).value_or(State()); }
  QString file() { return *recordsFilePath(); }
  void fail(const QString& event, FeatureName feature = FleetFeature::sync, int count = 1) {
    record(event, feature.raw(), std::nullopt, count, "E1", clock->now());
  }
  bool upload() { return awaitResult(uploadNow(clock->now())).value_or(false); }
};

// This test program again, as another process of the same app with the fixture's data folder.
std::unique_ptr<QProcess> startChild(Fixture& f, const QString& mode, const QString& event) {
  auto child = std::make_unique<QProcess>();
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("RECORDS_TEST_CHILD", mode);
  environment.insert("RECORDS_TEST_EVENT", event);
  environment.insert("XDG_DATA_HOME", f.dir.filePath("data"));
  child->setProcessEnvironment(environment);
  child->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  child->start(QCoreApplication::applicationFilePath(), {});
  child->waitForStarted();
  return child;
}

QStringList eventsOf(const QJsonObject& body) {
  QStringList events;
  for (const QJsonValue& item : body["events"].toArray()) {
    events.append(item["event"].toString() + "x" + QString::number(item["count"].toInt()));
  }
  return events;
}

QStringList stepsOf(const QJsonObject& body) {
  QStringList steps;
  for (const QJsonValue& item : body["journey"].toArray()) {
    steps.append(item["step"].toString());
  }
  return steps;
}

}  // namespace

class StoreTests : public QObject {
  Q_OBJECT

  QTemporaryDir serviceDir;
  std::unique_ptr<LocalService> localService;

 private slots:
  void initTestCase() {
    localService = std::make_unique<LocalService>();
    QVERIFY2(localService->start(serviceDir.path()), "the local feedback service did not start");
    service = localService.get();
    qputenv("LOOMSTEAD_FEEDBACK_URL", service->url().toUtf8());
    qputenv("LOOMSTEAD_ACCOUNT_URL", service->url().toUtf8());
    qputenv("LOOMSTEAD_CA_FILE", QFile::encodeName(service->caFile()));
  }
  void cleanupTestCase() {
    service = nullptr;
    localService.reset();
  }

  // Three records within the debounce arm one timer; the upload after it carries all three and
  // the diagnostics bundle's code.
  void debounceAndFirstBundle() {
    Fixture f;
    f.fail("save_failed", FleetFeature::save);
    f.state();
    f.clock->advance(10);
    f.fail("open_failed", FleetFeature::open);
    f.fail("save_failed", FleetFeature::save);
    f.state();
    QCOMPARE(f.clock->armed().count(35.0), 1);
    f.clock->advance(34);
    QTest::qWait(100);
    QVERIFY2(f.sent(strugglePath).isEmpty(), "nothing goes out before the debounce");
    f.clock->advance(1);
    QVERIFY(waitUntil([&] { return f.sent(strugglePath).size() == 1; }));
    QList<QJsonObject> bundles = f.sent(diagnosticsPath);
    QCOMPARE(bundles.size(), 1);
    QCOMPARE(bundles[0]["reason"].toString(), QString("failure:save"));
    QCOMPARE(header(bundles[0], "X-Diag-Reason"), QString("failure"));
    QCOMPARE(header(bundles[0], "X-App"), QString("records-app"));
    QCOMPARE(header(bundles[0], "X-App-Version"), QString("3.1 (310)"));
    QCOMPARE(header(bundles[0], "X-Platform"), QString("macos"));
    QJsonObject batch = f.sent(strugglePath)[0];
    QCOMPARE(eventsOf(batch), QStringList({"save_failedx2", "open_failedx1"}));
    QCOMPARE(stepsOf(batch), QStringList({"first_action", "opened", "signed_in"}));
    QVERIFY(batch["bundle_id"].toString().startsWith("DG-"));
    QCOMPARE(header(batch, "Authorization"), "Bearer " + f.token);
    QCOMPARE(batch["build"].toInt(), 310);
    QVERIFY(waitUntil([&] { return f.state().pending.isEmpty(); }));
    QCOMPARE(f.state().sentToday, 1);
  }

  // start() waits 5 s; a first upload without failures still sends the milestones, and the
  // next one with nothing new sends nothing. A second start leaves the file alone.
  void startDelayAndMilestones() {
    Fixture f;
    start(f.clock->now());
    f.state();
    QCOMPARE(f.clock->armed().count(5.0), 1);
    f.clock->advance(5);
    QVERIFY(waitUntil([&] { return f.sent(strugglePath).size() == 1; }));
    QCOMPARE(stepsOf(f.sent(strugglePath)[0]), QStringList({"opened", "signed_in"}));
    QVERIFY2(f.sent(diagnosticsPath).isEmpty(), "milestones alone send no bundle");
    QVERIFY(waitUntil([&] { return f.state().journeySent.size() == 2; }));
    QVERIFY(!f.upload());
    QCOMPARE(f.sent(strugglePath).size(), 1);

    awaitDone(flush());
    QByteArray before = readAll(f.file());
    f.clock->advance(60);
    start(f.clock->now());
    f.state();
    awaitDone(flush());
    QCOMPARE(readAll(f.file()), before);
    QCOMPARE(f.clock->armed().count(5.0), 1);
  }

  // Bodies run in the order of the calls even when an earlier token answers later.
  void captureOrderWithSlowTokens() {
    Fixture f;
    auto first = std::make_shared<QPromise<std::optional<QString>>>();
    first->start();
    int calls = 0;
    Feedback::setAccountToken([&, first] {
      return ++calls == 1 ? first->future()
                          : QtFuture::makeReadyFuture<std::optional<QString>>(f.token);
    });
    f.fail("first_event");
    f.fail("second_event");
    QTimer::singleShot(50, [&, first] {
      first->addResult(f.token);
      first->finish();
    });
    State state = f.state();
    QCOMPARE(state.pending.size(), 2);
    QCOMPARE(state.pending[0].event, QString("first_event"));
  }

  // A token hook that never answers holds nothing up for good: after 20 s the capture counts as
  // signed out and the upload ends, so the next one can run.
  void tokenHookThatNeverAnswers() {
    Fixture f;
    auto never = std::make_shared<QPromise<std::optional<QString>>>();
    never->start();
    Feedback::setAccountToken([never] { return never->future(); });
    f.fail("stuck_event");
    QFuture<bool> stuck = uploadNow(f.clock->now());
    QTest::qWait(50);
    QVERIFY(!stuck.isFinished());
    f.clock->advance(tokenWaitSeconds);  // the capture's wait
    QVERIFY(waitUntil([&] { return f.clock->armed().contains(tokenWaitSeconds); }));
    f.clock->advance(tokenWaitSeconds);  // the upload's own
    QCOMPARE(awaitResult(stuck), std::optional<bool>(false));
    useToken(std::nullopt);
    QCOMPARE(f.state().pending.at(0).event, QString("stuck_event"));
    useToken(f.token);
    f.fail("later_event");
    QVERIFY2(f.upload(), "the flag of the stuck upload was cleared");
    QCOMPARE(eventsOf(f.sent(strugglePath).at(0)), QStringList({"later_eventx1"}));
  }

  // Two more failures of a sent kind arrive during the upload: that entry stays with count 2 and
  // another upload is scheduled after the debounce. A second uploadNow meanwhile is refused.
  void partialCountsAndSingleFlight() {
    Fixture f;
    std::function<void(std::optional<QString>)> release;
    Feedback::setDiagnosticsUploader([&](const QString&, auto done) { release = std::move(done); });
    f.fail("sync_failed");
    QFuture<bool> running = uploadNow(f.clock->now());
    QVERIFY(waitUntil([&] { return bool(release); }));
    QCOMPARE(awaitResult(uploadNow(f.clock->now())), std::optional<bool>(false));
    f.fail("sync_failed");
    f.fail("sync_failed");
    f.state();
    release(QString("HOOK-1"));
    QCOMPARE(awaitResult(running), std::optional<bool>(true));
    QJsonObject batch = f.sent(strugglePath).at(0);
    QCOMPARE(eventsOf(batch), QStringList({"sync_failedx1"}));
    QCOMPARE(batch["bundle_id"].toString(), QString("HOOK-1"));
    State state = f.state();
    QCOMPARE(state.pending.size(), 1);
    QCOMPARE(state.pending[0].count, 2);
    QVERIFY(f.clock->armed().contains(45.0));
  }

  // The thirteenth settled batch of a UTC day waits for the next day.
  void dailyCap() {
    Fixture f;
    State seeded;
    seeded.pending = {Entry{iso(startTime), "sync_failed", "sync", std::nullopt, 1, "E1"}};
    seeded.sentDay = "2026-12-18";
    seeded.sentToday = maxUploadsPerDay - 1;
    writeFile(f.file(), encodeRecords({{*accountKey(f.token), seeded}}));
    QVERIFY(f.upload());
    f.fail("sync_failed");
    QVERIFY(!f.upload());
    QCOMPARE(f.sent(strugglePath).size(), 1);
    f.clock->advance(12 * 3600);
    // The debounce armed by the failure fires inside advance() and may have its upload in flight
    // before this one asks, which is then refused: either of the two sends the next day's batch.
    f.upload();
    QVERIFY2(
        waitUntil([&] { return f.sent(strugglePath).size() == 2 && f.state().sentToday == 1; }),
        "a new UTC day sends again");
    QCOMPARE(f.state().sentDay, QString("2026-12-19"));
  }

  // Kept answers keep the batch (same upload identifier, same bundle code, no second bundle in
  // this process); after a restart the stored code is used again without a new bundle.
  void keptBatchReusesItsBundleAcrossRestart() {
    Fixture f;
    service->plan(strugglePath, QJsonArray{QJsonObject{{"status", 503}, {"times", 2}}});
    f.fail("save_failed", FleetFeature::save);
    QVERIFY(!f.upload());
    QVERIFY(!f.upload());
    QList<QJsonObject> batches = f.sent(strugglePath);
    QCOMPARE(batches.size(), 2);
    QCOMPARE(f.sent(diagnosticsPath).size(), 1);
    QString code = batches[0]["bundle_id"].toString();
    QVERIFY(!code.isEmpty());
    QCOMPARE(batches[1]["bundle_id"].toString(), code);
    QCOMPARE(batches[1]["upload_id"].toString(), batches[0]["upload_id"].toString());
    QTRY_VERIFY(f.logLines().contains("records: hub answered 503, kept for later"));

    FailureRecords::resetForTesting();          // as a restart
    f.fail("save_failed", FleetFeature::save);  // one more, after the identifier was sent
    QVERIFY(f.upload());
    batches = f.sent(strugglePath);
    QCOMPARE(f.sent(diagnosticsPath).size(), 1);
    QCOMPARE(batches[2]["bundle_id"].toString(), code);
    QCOMPARE(batches[2]["upload_id"].toString(), batches[0]["upload_id"].toString());
    QVERIFY2(batches[2]["events"] == batches[0]["events"], "the identifier carries its body");
    State state = f.state();
    QCOMPARE(state.bundleCode, std::nullopt);
    QCOMPARE(state.uploadID, std::nullopt);
    QVERIFY(f.upload());
    QJsonObject next = f.sent(strugglePath).at(3);
    QCOMPARE(eventsOf(next), QStringList({"save_failedx1"}));
    QVERIFY(next["upload_id"] != batches[0]["upload_id"]);
  }

  void bundleAnswersWithoutCode_data() {
    QTest::addColumn<QJsonObject>("plan");
    QTest::newRow("no code") << QJsonObject{{"status", 200}, {"json", QJsonObject{}}};
    QTest::newRow("empty code") << QJsonObject{{"status", 200},
                                               {"json", QJsonObject{{"code", ""}}}};
    QTest::newRow("code not text") << QJsonObject{{"status", 200}, {"body", "{\"code\": 5}"}};
    QTest::newRow("answer over 64 KiB") << QJsonObject{
        {"status", 200},
        {"body", "{\"code\": \"DG-BIG\", \"pad\": \"" + QString(70000, 'x') + "\"}"}};
    QTest::newRow("500") << QJsonObject{{"status", 500}, {"json", QJsonObject{{"code", "DG-X"}}}};
    // Every attempt closed: the HTTP layer may try a dropped POST once more.
    QTest::newRow("closed") << QJsonObject{{"close", true}, {"times", -1}};
  }
  void bundleAnswersWithoutCode() {
    QFETCH(QJsonObject, plan);
    Fixture f;
    service->plan(diagnosticsPath, QJsonArray{plan});
    f.fail("save_failed");
    QVERIFY(f.upload());
    QVERIFY(!f.sent(strugglePath)[0].contains("bundle_id"));
    qsizetype bundles = f.sent(diagnosticsPath).size();
    QVERIFY(bundles > 0);
    f.fail("save_failed");
    QVERIFY(f.upload());
    QCOMPARE(f.sent(diagnosticsPath).size(), bundles);  // once per account and process
  }

  // A diagnostics hook that answers after 25 s: the upload goes on after 20 s without a code.
  void bundleHookTimeOut() {
    Fixture f;
    std::function<void(std::optional<QString>)> late;
    Feedback::setDiagnosticsUploader([&](const QString&, auto done) { late = std::move(done); });
    f.fail("save_failed");
    QFuture<bool> running = uploadNow(f.clock->now());
    QVERIFY(waitUntil([&] { return bool(late); }));
    f.clock->advance(19);
    QTest::qWait(100);
    QVERIFY(f.sent(strugglePath).isEmpty());
    f.clock->advance(1);
    QCOMPARE(awaitResult(running), std::optional<bool>(true));
    QVERIFY(!f.sent(strugglePath)[0].contains("bundle_id"));
    f.clock->advance(5);
    late(QString("TOO-LATE"));
    QCOMPARE(f.state().bundleCode, std::nullopt);
  }

  void answers_data() {
    QTest::addColumn<QJsonObject>("plan");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("pendingAfter");
    QTest::addColumn<QString>("logLine");
    QTest::newRow("400") << QJsonObject{{"status", 400}} << false << 0
                         << "records: hub refused (400), batch dropped";
    QTest::newRow("413") << QJsonObject{{"status", 413}} << false << 0
                         << "records: hub refused (413), batch dropped";
    QTest::newRow("401") << QJsonObject{{"status", 401}} << false << 1
                         << "records: hub answered 401, kept for later";
    QTest::newRow("429") << QJsonObject{{"status", 429}} << false << 1
                         << "records: hub answered 429, kept for later";
    QTest::newRow("closed") << QJsonObject{{"close", true}, {"times", -1}} << false << 1
                            << "records: offline, 1 kept";
    QTest::newRow("201") << QJsonObject{{"status", 201}, {"json", QJsonObject{}}} << true << 0
                         << "";
  }
  void answers() {
    QFETCH(QJsonObject, plan);
    QFETCH(bool, accepted);
    QFETCH(int, pendingAfter);
    QFETCH(QString, logLine);
    Fixture f;
    int refusedOnMain = 0;
    Feedback::setAccountTokenRefused([&] {
      QVERIFY(QThread::currentThread() == QCoreApplication::instance()->thread());
      ++refusedOnMain;
    });
    service->plan(strugglePath, QJsonArray{plan});
    f.fail("sync_failed");
    QCOMPARE(f.upload(), accepted);
    QCOMPARE(f.state().pending.size(), pendingAfter);
    if (!logLine.isEmpty()) {
      QTRY_VERIFY2(f.logLines().contains(logLine), qPrintable(f.logLines().join(" | ")));
    }
    QTRY_COMPARE(refusedOnMain, plan["status"].toInt() == 401 ? 1 : 0);
  }

  // Each account's records go only into its own batches; without a token nothing is sent.
  void accountsNeverMix() {
    Fixture f;
    QString other = accountToken("velloro", "person-2");
    f.fail("first_account");
    useToken(other);
    f.fail("second_account");
    useToken(std::nullopt);
    f.fail("signed_out");
    QVERIFY2(!f.upload(), "no token, no upload");
    QCOMPARE(f.state().pending.size(), 1);
    QCOMPARE(f.state().pending[0].event, QString("signed_out"));

    useToken(f.token);
    QVERIFY(f.upload());
    useToken(other);
    QVERIFY(f.upload());
    QList<QJsonObject> batches = f.sent(strugglePath);
    QCOMPARE(eventsOf(batches[0]), QStringList({"first_accountx1"}));
    QCOMPARE(eventsOf(batches[1]), QStringList({"second_accountx1"}));
    QCOMPARE(header(batches[1], "Authorization"), "Bearer " + other);
    QCOMPARE(f.sent(diagnosticsPath).size(), 2);
    awaitDone(flush());
    QCOMPARE(decodeRecords(readAll(f.file()))->keys(),
             QStringList({"", *accountKey(f.token), *accountKey(other)}));
  }

  // The token reaches the service and nothing else: not the records file, not a log line.
  void tokenNeverStoredOrLogged() {
    Fixture f;
    f.token = accountToken("velloro", "person-3", "SECRET-SIGNATURE-31337");
    useToken(f.token);
    service->plan(strugglePath, QJsonArray{QJsonObject{{"status", 401}}});
    Feedback::failed(FleetFeature::signin, {.reason = "expired"});
    QVERIFY(!f.upload());
    QVERIFY(f.upload());
    awaitDone(flush());
    QDirIterator files(f.dir.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    int checked = 0;
    while (files.hasNext()) {
      QByteArray bytes = readAll(files.next());
      QVERIFY2(!bytes.contains("SECRET-SIGNATURE") &&
                   !bytes.contains(f.token.section('.', 0, 0).toUtf8()),
               qPrintable(files.filePath()));
      ++checked;
    }
    QVERIFY(checked > 0);
    for (const QString& line : f.logLines()) {
      QVERIFY2(!line.contains("SECRET") && !line.contains(f.token.section('.', 0, 0)),
               qPrintable(line));
    }
  }

  void embeddingInterface() {
    Fixture f;
    Feedback::failed(FleetFeature::import_, {.reason = "bad file#2", .count = 0});
    Feedback::failed("Cloud-Sync", {.error = FailureError("NSURLErrorDomain", -1009),
                                    .event = "load_failed",
                                    .account = "pro"});
    Feedback::tried(FleetFeature::search);
    Feedback::succeeded(FleetFeature::search);
    State state = f.state();
    QCOMPARE(state.pending.size(), 2);
    QCOMPARE(state.pending[0],
             (Entry{iso(startTime), "action_failed", "import", std::nullopt, 1, "unspecified"}));
    QCOMPARE(state.pending[1], (Entry{iso(startTime), "load_failed", "other", QString("pro"), 1,
                                      "NSURLErrorDomain.-1009"}));
    QCOMPARE(state.journey.value("first_action").feature, std::optional<QString>("import"));
    QCOMPARE(state.journey.value("first_success").feature, std::optional<QString>("search"));

    Feedback::setRecordsEnabled(false);
    Feedback::failed(FleetFeature::save);
    Feedback::startRecords();
    QCOMPARE(f.state().pending.size(), 2);
  }

  // A bare state in the file is the signed-out state; unreadable files are set aside and a fresh
  // file is started.
  void recordsFileForms_data() {
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<bool>("setAside");
    State bare;
    bare.pending = {Entry{iso(startTime), "old_event", "sync", std::nullopt, 4, "E9"}};
    QTest::newRow("bare state") << QJsonDocument(bare.toJson()).toJson() << false;
    QByteArray whole = encodeRecords({{"k", bare}});
    QTest::newRow("truncated") << whole.left(whole.size() / 2) << true;
    QTest::newRow("not JSON") << QByteArray("\x89PNG\r\n\x1a\n") << true;
    QTest::newRow("JSON list") << QByteArray("[1, 2]") << true;
    QTest::newRow("empty") << QByteArray() << true;
  }
  void recordsFileForms() {
    QFETCH(QByteArray, contents);
    QFETCH(bool, setAside);
    Fixture f;
    writeFile(f.file(), contents);
    useToken(std::nullopt);
    State state = f.state();
    QDir folder(QFileInfo(f.file()).path());
    QStringList asides = folder.entryList({"records.unreadable-*.json"});
    if (!setAside) {
      QCOMPARE(state.pending.at(0).event, QString("old_event"));
      QVERIFY(asides.isEmpty());
      return;
    }
    QVERIFY(state.pending.isEmpty());
    QCOMPARE(asides, QStringList({"records.unreadable-20261218T120000Z.json"}));
    QCOMPARE(readAll(folder.filePath(asides[0])), contents);
    QTRY_VERIFY(!f.logLines().isEmpty());
    QVERIFY(f.logLines().first().startsWith("records: records.json "));
    QVERIFY(f.logLines().first().endsWith("set aside as " + asides[0] + ", starting afresh"));
    f.fail("fresh_event");
    awaitDone(flush());
    QCOMPARE(decodeRecords(readAll(f.file()))->value("").pending.at(0).event,
             QString("fresh_event"));
  }

  // Changes coalesce into one write per window; the file appears only once the window ends.
  void writesCoalesce() {
    Fixture f;
    for (int i = 0; i < 500; ++i) {
      f.fail("event_" + QString::number(i % 60));
    }
    f.state();
    QVERIFY(!QFile::exists(f.file()));
    f.clock->advance(writeDelay);
    QVERIFY(waitUntil([&] { return QFile::exists(f.file()); }));
    QCOMPARE(decodeRecords(readAll(f.file()))->value(*accountKey(f.token)).pending.size(),
             maxPending);
  }

  // Two processes of one app share records.json: 30 + 30 failures of one kind are 60, and
  // each one's own kind is kept.
  void twoProcessesKeepEachOthersRecords() {
    Fixture f;
    std::vector<std::unique_ptr<QProcess>> children;
    for (const char* own : {"from_first", "from_second"}) {
      children.push_back(startChild(f, "failures", own));
    }
    for (auto& child : children) {
      QVERIFY(child->waitForFinished(60000));
      QCOMPARE(child->exitCode(), 0);
    }
    State state = decodeRecords(readAll(f.file()))->value("");
    QMap<QString, int> counts;
    for (const Entry& entry : state.pending) {
      counts[entry.event] = entry.count;
    }
    QCOMPARE(counts, (QMap<QString, int>{{"both", 60}, {"from_first", 30}, {"from_second", 30}}));
  }

  // A failure recorded just before SIGTERM, SIGINT or SIGHUP reaches the file; the process
  // still ends by the signal.
  void signalsWritePending_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGHUP") << int(SIGHUP);
  }
  void signalsWritePending() {
    QFETCH(int, signal);
    Fixture f;
    std::unique_ptr<QProcess> child = startChild(f, "signal", "before_signal");
    QVERIFY(child->waitForReadyRead(20000));
    QCOMPARE(child->readLine().trimmed(), QByteArray("stored"));
    QVERIFY(!QFile::exists(f.file()));
    ::kill(pid_t(child->processId()), signal);
    QVERIFY(child->waitForFinished(20000));
    QCOMPARE(child->exitStatus(), QProcess::CrashExit);
    std::optional<RecordsMap> read = decodeRecords(readAll(f.file()));
    QVERIFY2(read && !read->value("").pending.isEmpty(), "the failure reached the file");
    QCOMPARE(read->value("").pending[0].event, QString("before_signal"));
  }

  // Failures handed over faster than they are stored wait in a bounded queue; the excess is
  // dropped and logged once.
  void failuresQueueBounded() {
    Fixture f;
    auto unanswered =
        std::make_shared<std::vector<std::shared_ptr<QPromise<std::optional<QString>>>>>();
    Feedback::setAccountToken([unanswered] {
      unanswered->push_back(std::make_shared<QPromise<std::optional<QString>>>());
      unanswered->back()->start();
      return unanswered->back()->future();
    });
    for (int i = 0; i < maxQueuedFailures + 5; ++i) {
      Feedback::failed(FleetFeature::sync, {.reason = "E1"});
    }
    QCOMPARE(detail::queuedFailures().load(), maxQueuedFailures);
    QTRY_COMPARE(f.logLines().count("records: failures arrive faster than they are stored; some "
                                    "dropped"),
                 1);
    QVERIFY(waitUntil([&] { return f.clock->armed().size() == maxQueuedFailures; }));
    f.clock->advance(tokenWaitSeconds);  // the token waits end: the failures are stored
    QVERIFY(waitUntil([&] { return detail::queuedFailures() == 0; }));
    useToken(std::nullopt);
    QCOMPARE(f.state().pending.at(0).count, maxCount);
  }

  // A process killed while it writes leaves the last whole file behind.
  void killDuringWrite() {
    QTemporaryDir dir;
    QString path = dir.filePath("records.json");
    RecordsMap big;
    for (int i = 0; i < 400; ++i) {
      State state;
      for (int j = 0; j < maxPending; ++j) {
        state.pending.append(Entry{iso(startTime), "event_" + QString::number(j), "sync",
                                   std::nullopt, 1, QString(60, 'c')});
      }
      big.insert(QString::number(i), state);
    }
    QVERIFY(!detail::writeFileAtomically(path, encodeRecords(big)));
    for (int round = 0; round < 5; ++round) {
      QProcess writer;
      QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
      environment.insert("RECORDS_TEST_WRITE_LOOP", path);
      writer.setProcessEnvironment(environment);
      writer.start(QCoreApplication::applicationFilePath(), {});
      QVERIFY(writer.waitForStarted());
      // Kill once a temporary file is being written, a little later each round.
      QVERIFY(
          waitUntil([&] { return !QDir(dir.path()).entryList({"records.json.tmp-*"}).isEmpty(); }));
      QTest::qWait(round * 3);
      writer.kill();
      QVERIFY(writer.waitForFinished());
      QCOMPARE(writer.exitStatus(), QProcess::CrashExit);
      std::optional<RecordsMap> read = decodeRecords(readAll(path));
      QVERIFY2(read && read->size() == 400, "the records file is whole after the kill");
      for (const QString& leftover : QDir(dir.path()).entryList({"records.json.tmp-*"})) {
        QFile::remove(dir.filePath(leftover));
      }
    }
  }
};

// The child of killDuringWrite: rewrites the big records file until it is killed.
int writeForever(const QString& path) {
  std::optional<RecordsMap> records = decodeRecords(readAll(path));
  for (int version = 0; records; ++version) {
    (*records)[QStringLiteral("0")].sentToday = version;
    detail::writeFileAtomically(path, encodeRecords(*records));
  }
  return 1;
}

// The children of the two-process tests: "failures" records 30 of a shared kind and 30 of its
// own, writing after each pair; "signal" records one and waits for a signal.
int recordingChild(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  Feedback::setAppKey("records-app");
  QString mode = qEnvironmentVariable("RECORDS_TEST_CHILD");
  QString event = qEnvironmentVariable("RECORDS_TEST_EVENT");
  if (mode == "signal") {
    Feedback::failed(FleetFeature::sync, {.reason = "E1", .event = event});
    FailureRecords::snapshot().waitForFinished();
    std::printf("stored\n");
    std::fflush(stdout);
    for (;;) {
      ::pause();
    }
  }
  for (int i = 0; i < 30; ++i) {
    Feedback::failed(FleetFeature::sync, {.reason = "E1", .event = "both"});
    Feedback::failed(FleetFeature::sync, {.reason = "E1", .event = event});
    FailureRecords::flush().waitForFinished();
  }
  return 0;
}

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsSet("RECORDS_TEST_WRITE_LOOP")) {
    return writeForever(qEnvironmentVariable("RECORDS_TEST_WRITE_LOOP"));
  }
  if (qEnvironmentVariableIsSet("RECORDS_TEST_CHILD")) {
    return recordingChild(argc, argv);
  }
  QCoreApplication app(argc, argv);
  StoreTests tests;
  return QTest::qExec(&tests, argc, argv);
}
#include "store_tests.moc"
