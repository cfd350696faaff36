// The host link's line protocol, session state and pure owner rules, driven in-process.
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

#include "host/host.hpp"
#include "host/protocol.hpp"
#include "host/session.hpp"

using namespace FeedbackExternalHost;
using namespace FeedbackExternalHost::detail;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(std::optional<int32_t>)

namespace {

// A session whose outside world is recorded: written lines, configurations, compose calls and
// the host's focus words.
struct SessionFixture {
  QList<QByteArray> written;
  QList<ConfigureMessage> configured;
  int composes = 0;
  QList<bool> focus;
  int ends = 0;
  HostSession session;

  explicit SessionFixture(std::chrono::milliseconds wait = 3000ms)
      : session(
            {[this](const QByteArray& line) { written.append(line); },
             [this](const ConfigureMessage& c) { configured.append(c); }, [this] { ++composes; },
             [this](bool active) { focus.append(active); }, [this] { ++ends; }},
            4000, wait) {}
};

QVariantMap window(QVariant pid, QVariant x, QVariant y, QVariant width, QVariant height,
                   QVariant layer = 0, QVariant alpha = QVariant()) {
  QVariantMap info{
      {"kCGWindowOwnerPID", pid},
      {"kCGWindowLayer", layer},
      {"kCGWindowBounds", QVariantMap{{"X", x}, {"Y", y}, {"Width", width}, {"Height", height}}}};
  if (alpha.isValid())
    info.insert("kCGWindowAlpha", alpha);
  return info;
}

}  // namespace

class HostProtocolTests : public QObject {
  Q_OBJECT

 private slots:
  void framingHandlesEachCompleteLineOnceInOrder() {
    SessionFixture f;
    f.session.consume("{\"cmd\":\"compose\"}\n{\"config\":{}}\n");
    QCOMPARE(f.composes, 1);
    QCOMPARE(f.configured.size(), 1);
    f.session.consume("{\"config\":");
    f.session.consume("{\"appKey\":\"k\"}}");
    QCOMPARE(f.configured.size(), 1);  // no line feed yet: the message waits
    f.session.consume("\n");
    QCOMPARE(f.configured.size(), 2);
    QCOMPARE(*f.configured.last().appKey, QStringLiteral("k"));
  }

  void finalLineWithoutLineFeedIsNeverHandled() {
    SessionFixture f;
    f.session.consume("{\"cmd\":\"compose\"}");
    f.session.consume(QByteArray());
    QCOMPARE(f.composes, 0);
    QCOMPARE(f.ends, 1);
  }

  void linesSurviveAnyChunkingAndOverlongOnesAreDropped_data() {
    QTest::addColumn<int>("chunk");
    QTest::newRow("a byte at a time") << 1;
    QTest::newRow("seven bytes") << 7;
    QTest::newRow("everything at once") << 1000;
  }
  void linesSurviveAnyChunkingAndOverlongOnesAreDropped() {
    QFETCH(int, chunk);
    const QByteArray input = QByteArray(50, 'a') + "\n" + QByteArray(10, 'b') + "\n" +
                             QByteArray(100, 'c') + "\n" + QByteArray(64, 'd') + "\n" +
                             QByteArray(65, 'e') + "\n\n" + "tail";
    LineBuffer buffer(64);
    QList<QByteArray> lines;
    for (qsizetype at = 0; at < input.size(); at += chunk) {
      buffer.append(input.mid(at, chunk));
      while (auto line = buffer.takeLine())
        lines.append(*line);
    }
    // Lines of 100 and 65 bytes pass the limit of 64 and go; the ones around them stay whole.
    QCOMPARE(lines, (QList<QByteArray>{QByteArray(50, 'a'), QByteArray(10, 'b'),
                                       QByteArray(64, 'd'), QByteArray()}));
    QCOMPARE(buffer.pending(), qsizetype(4));
  }

  void malformedLinesAreDroppedSilently() {
    SessionFixture f;
    f.session.consume(
        "not json\n\n[1,2]\n\"text\"\n{\"cmd\":\"compose\"\n{\"cmd\":7}\n"
        "{\"unknown\":true}\n{\"id\":\"1\",\"snapshot\":\"AA==\"}\n"
        "{\"cmd\":\"Active\"}\n{\"cmd\":\"focus\"}\n{\"cmd\":true}\n");
    QVERIFY(f.written.isEmpty());
    QCOMPARE(f.composes, 0);
    QVERIFY(f.focus.isEmpty());
    QVERIFY(f.configured.isEmpty());
  }

  void precedence_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("kind");  // index into HostMessage
    QTest::newRow("config and compose only configures")
        << QByteArray(R"({"config":{},"cmd":"compose"})") << 0;
    QTest::newRow("config that is not an object falls through to compose")
        << QByteArray(R"({"config":"x","cmd":"compose"})") << 1;
    QTest::newRow("active") << QByteArray(R"({"cmd":"active"})") << 2;
    QTest::newRow("inactive with an id is the focus word")
        << QByteArray(R"({"cmd":"inactive","id":3,"snapshot":"AA=="})") << 2;
    QTest::newRow("config and active only configures")
        << QByteArray(R"({"config":{},"cmd":"active"})") << 0;
    QTest::newRow("other cmd with id answers a snapshot")
        << QByteArray(R"({"cmd":"other","id":3,"snapshot":"AA=="})") << 3;
    QTest::newRow("fractional id is not an id") << QByteArray(R"({"id":3.5})") << 4;
    QTest::newRow("string id is not an id") << QByteArray(R"({"id":"3"})") << 4;
    QTest::newRow("compose in another case") << QByteArray(R"({"cmd":"Compose"})") << 4;
  }
  void precedence() {
    QFETCH(QByteArray, line);
    QFETCH(int, kind);
    const auto message = parseLine(line);
    QVERIFY(message);
    QCOMPARE(static_cast<int>(classify(*message).index()), kind);
  }

  void focusWordsReachTheirActionInOrder() {
    SessionFixture f;
    f.session.consume("{\"cmd\":\"active\"}\n{\"cmd\":\"inactive\"}\n{\"cmd\":\"active\"}\n");
    QCOMPARE(f.focus, (QList<bool>{true, false, true}));
    QVERIFY(f.written.isEmpty());  // no answer to a focus word
  }

  void configureKeys() {
    const auto config = readConfigure(
        QJsonDocument::fromJson(
            R"({"appKey":"","ingestKey":7,"productName":"","version":"1.2","build":"","x":1})")
            .object());
    QCOMPARE(config.appKey, std::optional<QString>(QString()));  // empty app key is applied
    QVERIFY(!config.ingestKey);                                  // wrong type counts as absent
    QVERIFY(!config.productName);                                // empty name leaves it alone
    QCOMPARE(*config.version, QStringLiteral("1.2"));
    QVERIFY(!config.build);
  }

  void ownerPIDRange_data() {
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<std::optional<int32_t>>("owner");
    QTest::newRow("1 keeps the parent") << QByteArray("1") << std::optional<int32_t>();
    QTest::newRow("2 is the first accepted") << QByteArray("2") << std::optional<int32_t>(2);
    QTest::newRow("4242") << QByteArray("4242") << std::optional<int32_t>(4242);
    QTest::newRow("largest pid") << QByteArray("2147483647") << std::optional<int32_t>(2147483647);
    QTest::newRow("beyond 32 bits") << QByteArray("2147483648") << std::optional<int32_t>();
    QTest::newRow("negative") << QByteArray("-5") << std::optional<int32_t>();
    QTest::newRow("string") << QByteArray("\"4242\"") << std::optional<int32_t>();
    QTest::newRow("fraction") << QByteArray("4242.5") << std::optional<int32_t>();
  }
  void ownerPIDRange() {
    QFETCH(QByteArray, value);
    QFETCH(std::optional<int32_t>, owner);
    SessionFixture f;
    f.session.consume("{\"config\":{\"ownerPID\":" + value + "}}\n");
    QCOMPARE(f.session.owner(), owner.value_or(4000));
    QCOMPARE(f.written, QList<QByteArray>{"{\"event\":\"ready\"}\n"});
  }

  void everyConfigurationGetsItsOwnReady() {
    SessionFixture f;
    f.session.consume("{\"config\":{\"ownerPID\":4242}}\n{\"config\":{}}\n{\"config\":{}}\n");
    QCOMPARE(f.written.size(), 3);
    QCOMPARE(f.session.owner(), 4242);  // a later config without ownerPID keeps it
  }

  void strictBase64_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("padded") << "aGk=" << true;
    QTest::newRow("two pad") << "aA==" << true;
    QTest::newRow("no padding") << "aGk" << false;
    QTest::newRow("line break") << "aG\nk=" << false;
    QTest::newRow("blank") << "aG k" << false;
    QTest::newRow("url alphabet") << "a-_k" << false;
    QTest::newRow("pad in the middle") << "a=Gk" << false;
    QTest::newRow("three pads") << "a===" << false;
    QTest::newRow("non-ASCII") << QString::fromUtf8("aGk\u00e9") << false;
  }
  void strictBase64() {
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QCOMPARE(decodeStrictBase64(text).has_value(), valid);
  }

  void snapshotIdsStartAtOneAndAnswersComplete() {
    SessionFixture f;
    QList<std::optional<QByteArray>> results;
    f.session.requestSnapshot([&](auto r) { results.append(r); });
    f.session.requestSnapshot([&](auto r) { results.append(r); });
    QCOMPARE(f.written, (QList<QByteArray>{"{\"id\":1,\"want\":\"snapshot\"}\n",
                                           "{\"id\":2,\"want\":\"snapshot\"}\n"}));
    f.session.consume("{\"id\":2,\"snapshot\":\"aGk=\"}\n{\"id\":1,\"snapshot\":\"%%%\"}\n");
    f.session.consume("{\"id\":2,\"snapshot\":\"aGk=\"}\n");  // already answered: ignored
    QCOMPARE(results.size(), 2);
    QCOMPARE(results[0], std::optional<QByteArray>("hi"));
    QCOMPARE(results[1], std::optional<QByteArray>());  // bad base64: no snapshot
    QCOMPARE(f.session.waitingCount(), 0);
  }

  void unansweredRequestTimesOutOnceAndLateAnswerIsIgnored() {
    SessionFixture f(50ms);
    int calls = 0;
    std::optional<QByteArray> result = QByteArray("unset");
    f.session.requestSnapshot([&](auto r) {
      ++calls;
      result = r;
    });
    QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 2000);
    QCOMPARE(result, std::optional<QByteArray>());
    f.session.consume("{\"id\":1,\"snapshot\":\"aGk=\"}\n");
    QTest::qWait(80);
    QCOMPARE(calls, 1);
  }

  void answeredRequestIsNotCompletedAgainByItsTimer() {
    SessionFixture f(30ms);
    int calls = 0;
    f.session.requestSnapshot([&](auto) { ++calls; });
    f.session.consume("{\"id\":1}\n");  // no snapshot key: completes with nothing
    QTest::qWait(80);
    QCOMPARE(calls, 1);
  }

  void outgoingLinesAreCompactJson() {
    QCOMPARE(readyLine(), QByteArray("{\"event\":\"ready\"}\n"));
    QCOMPARE(logLine("a \"b\"\nc"), QByteArray("{\"log\":\"a \\\"b\\\"\\nc\"}\n"));
  }

  void reopenRule_data() {
    QTest::addColumn<bool>("active");
    QTest::addColumn<std::optional<int32_t>>("frontmost");
    QTest::addColumn<std::optional<int32_t>>("sender");
    QTest::addColumn<std::optional<int32_t>>("owner");
    QTest::addColumn<bool>("forward");
    using P = std::optional<int32_t>;
    QTest::newRow("active helper") << true << P() << P() << P() << true;
    QTest::newRow("no owner") << false << P(10) << P(10) << P() << false;
    QTest::newRow("owner pid 1") << false << P(1) << P(1) << P(1) << false;
    QTest::newRow("owner in front") << false << P(10) << P(99) << P(10) << true;
    QTest::newRow("sent by owner") << false << P(99) << P(10) << P(10) << true;
    QTest::newRow("other program in front, sent by it")
        << false << P(99) << P(99) << P(10) << false;
    QTest::newRow("nothing known") << false << P() << P() << P(10) << false;
  }
  void reopenRule() {
    QFETCH(bool, active);
    QFETCH(std::optional<int32_t>, frontmost);
    QFETCH(std::optional<int32_t>, sender);
    QFETCH(std::optional<int32_t>, owner);
    QFETCH(bool, forward);
    QCOMPARE(reopenMayComeForward(active, frontmost, sender, owner), forward);
  }

  void frontWindowFrameChoosesTheFirstQualifyingWindow_data() {
    QTest::addColumn<QList<QVariantMap>>("windows");
    QTest::addColumn<QRectF>("frame");  // null when absent
    QTest::newRow("converted to bottom-left origin")
        << QList<QVariantMap>{window(42, 100, 50, 800, 600)}
        << QRectF(100, 1000 - 50 - 600, 800, 600);
    QTest::newRow("279 wide is too small")
        << QList<QVariantMap>{window(42, 0, 0, 279, 600)} << QRectF();
    QTest::newRow("119 high is too small")
        << QList<QVariantMap>{window(42, 0, 0, 800, 119)} << QRectF();
    QTest::newRow("smallest size that counts")
        << QList<QVariantMap>{window(42, 0, 0, 280, 120)} << QRectF(0, 880, 280, 120);
    QTest::newRow("other owner, other layer and transparent windows are skipped")
        << QList<QVariantMap>{window(7, 0, 0, 800, 600), window(42, 0, 0, 800, 600, 3),
                              window(42, 0, 0, 800, 600, 0, 0.0),
                              window(42, 10, 20, 300, 200, 0, 0.5)}
        << QRectF(10, 780, 300, 200);
    QTest::newRow("missing alpha does not disqualify")
        << QList<QVariantMap>{window(42, 1, 2, 300, 200)} << QRectF(1, 798, 300, 200);
    QTest::newRow("non-number values are skipped")
        << QList<QVariantMap>{window("42", 0, 0, 800, 600), window(42, "0", 0, 800, 600),
                              window(42, 5, 5, 400, 300, "0")}
        << QRectF();
  }
  void frontWindowFrameChoosesTheFirstQualifyingWindow() {
    QFETCH(QList<QVariantMap>, windows);
    QFETCH(QRectF, frame);
    const auto found = frontWindowFrame(windows, 42, 1000);
    QCOMPARE(found.has_value(), !frame.isNull());
    if (found)
      QCOMPARE(*found, frame);
  }

  void windowWithoutBoundsIsSkipped() {
    QVariantMap broken = window(42, 0, 0, 800, 600);
    broken.remove("kCGWindowBounds");
    QVariantMap noHeight = window(42, 0, 0, 800, 600);
    noHeight["kCGWindowBounds"] = QVariantMap{{"X", 0}, {"Y", 0}, {"Width", 800}};
    QVERIFY(!frontWindowFrame({broken, noHeight}, 42, 1000));
  }
};

QTEST_GUILESS_MAIN(HostProtocolTests)
#include "host_protocol_tests.moc"
