/*
 * Checks how the reward amounts and texts are fetched, decoded, cached and read back.
 * refreshRewards makes a request on the scripted session and stores a good answer in the settings
 * under the current app key; rewards() then reads that entry, or gives the built-in values when
 * there is none. Most tests therefore run a refresh first and judge it by the base amount that
 * rewards() returns, where 10 means that the built-in values are still in force.
 */
#include <QUrlQuery>
#include <QtTest>

#include "test_environment.hpp"

namespace {

// Holds what decode asks for. Callers pass a base other than the built-in 10, so the amount read
// later tells which source it came from.
QJsonObject validRewards(int base) {
  return QJsonObject{{"base_usd", base},
                     {"max_usd", 80},
                     {"source", "service"},
                     {"copy", QJsonObject{{"settings_line", "s"},
                                          {"sheet_line", "h"},
                                          {"confirm_bug", "b"},
                                          {"confirm_idea", "i"}}}};
}

QByteArray bytesOf(const QJsonObject& object) {
  return QJsonDocument(object).toJson();
}

}  // namespace

class RewardsTests : public QObject {
  Q_OBJECT

  std::unique_ptr<TestEnvironment> env;

 private slots:
  void init() { env = std::make_unique<TestEnvironment>(); }
  // Drops the settings and session before the next row, so a cache filled by one test cannot
  // answer for another.
  void cleanup() { env.reset(); }

  void builtinWithoutCache() {
    Feedback::Rewards rewards = Feedback::rewards();
    QCOMPARE(rewards, Feedback::Rewards::builtin());
    QCOMPARE(rewards.source, QString("builtin"));
    QCOMPARE(rewards.baseUsd, 10);
    QCOMPARE(rewards.maxUsd, 50);
    QVERIFY(rewards.copy.confirmIdea.endsWith("lands at"));
  }

  void decodeIsStrict_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("valid");
    // Each bad row starts from a valid document and spoils one thing, so a rejection can have one
    // cause alone.
    QJsonObject noCopy = validRewards(20);
    noCopy.remove("copy");
    QJsonObject fractional = validRewards(20);
    fractional.insert("base_usd", 20.5);
    QJsonObject textBase = validRewards(20);
    textBase.insert("base_usd", "20");
    QJsonObject shortCopy = validRewards(20);
    // toObject returns a copy, so the shortened object has to be put back with insert to have an
    // effect.
    QJsonObject copy = shortCopy.value("copy").toObject();
    copy.remove("confirm_idea");
    shortCopy.insert("copy", copy);
    QTest::newRow("complete") << bytesOf(validRewards(20)) << true;
    // What encode writes must pass the same strict decode.
    QTest::newRow("round trip of builtin") << Feedback::Rewards::builtin().encode() << true;
    QTest::newRow("no copy") << bytesOf(noCopy) << false;
    QTest::newRow("copy missing a line") << bytesOf(shortCopy) << false;
    QTest::newRow("fractional dollars") << bytesOf(fractional) << false;
    QTest::newRow("dollars as text") << bytesOf(textBase) << false;
    QTest::newRow("not json") << QByteArray("{") << false;
    QTest::newRow("array") << QByteArray("[]") << false;
  }
  void decodeIsStrict() {
    QFETCH(QByteArray, json);
    QFETCH(bool, valid);
    QCOMPARE(Feedback::Rewards::decode(json).has_value(), valid);
  }

  void refreshRequest() {
    // The space and the ampersand test the escaping: an unescaped "&" would end the parameter, and
    // the service would see just "app one".
    Feedback::setAppKey("app one&two");
    env->session->script({httpAnswer(200, bytesOf(validRewards(20)))});
    QCOMPARE(awaitResult(Feedback::refreshRewards()), std::optional<bool>(true));
    QCOMPARE(env->session->requests.size(), 1);
    const auto& request = env->session->requests.first();
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.timeoutMs, 8000);
    QVERIFY(request.url.path().endsWith("/rewards"));
    QCOMPARE(QUrlQuery(request.url).queryItemValue("app", QUrl::FullyDecoded),
             QString("app one&two"));
    QVERIFY2(request.headers.isEmpty(), "no keys or tokens with the rewards fetch");
  }

  void answers_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("baseUsd");
    QJsonObject noCopy = validRewards(20);
    noCopy.remove("copy");
    QTest::newRow("200 valid is cached") << 200 << bytesOf(validRewards(20)) << 20;
    // Success is exactly 200 here, unlike a report post, where 201 is accepted too. The valid body
    // is ignored and the base stays 10.
    QTest::newRow("201 valid is ignored") << 201 << bytesOf(validRewards(20)) << 10;
    QTest::newRow("200 without copy is ignored") << 200 << bytesOf(noCopy) << 10;
    QTest::newRow("500") << 500 << QByteArray() << 10;
  }
  void answers() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, baseUsd);
    env->session->script({httpAnswer(status, body)});
    awaitResult(Feedback::refreshRewards());
    QCOMPARE(Feedback::rewards().baseUsd, baseUsd);
  }

  void badAnswerKeepsThePreviousCache() {
    // The answers are used in order: the first refresh caches 30, the second gets an object
    // without the needed fields.
    env->session->script({httpAnswer(200, bytesOf(validRewards(30))), httpAnswer(200, "{}")});
    awaitResult(Feedback::refreshRewards());
    awaitResult(Feedback::refreshRewards());
    QCOMPARE(Feedback::rewards().baseUsd, 30);
    env->session->script({{QString("offline"), 0, {}}});
    awaitResult(Feedback::refreshRewards());
    // Neither an undecodable answer nor a transport error may clear the cache, so the amount from
    // the first refresh is still read.
    QCOMPARE(Feedback::rewards().baseUsd, 30);
  }

  void cacheIsPerAppKey() {
    env->session->script({httpAnswer(200, bytesOf(validRewards(20)))});
    awaitResult(Feedback::refreshRewards());
    QVERIFY(env->defaults->value("orvanti.fb.rewards.app-one").isValid());
    Feedback::setAppKey("app-two");
    QCOMPARE(Feedback::rewards(), Feedback::Rewards::builtin());
    // Writes the entry directly, without a refresh, to show that rewards() looks in the settings
    // under the key in force at the time of the call.
    env->defaults->setValue("orvanti.fb.rewards.app-two", bytesOf(validRewards(40)));
    QCOMPARE(Feedback::rewards().baseUsd, 40);
    Feedback::setAppKey("app-one");
    QCOMPARE(Feedback::rewards().baseUsd, 20);
  }

  void fetchUsesTheSharedSessionOnly() {
    auto reports = std::make_shared<FakeSession>();
    // Replaces the session that reports use, while env->session stays the shared one. The answer
    // is queued on the shared session, which must receive the request.
    Feedback::setSession(reports);
    env->session->script({httpAnswer(200, bytesOf(validRewards(20)))});
    awaitResult(Feedback::refreshRewards());
    QVERIFY2(reports->requests.isEmpty(), "the report session never fetches rewards");
    QCOMPARE(env->session->requests.size(), 1);
  }

  void noAppKeyFetchesNothing() {
    Feedback::setAppKey("");
    // The outer optional says that the call finished, and the false inside it that nothing was
    // cached.
    QCOMPARE(awaitResult(Feedback::refreshRewards()), std::optional<bool>(false));
    QVERIFY(env->session->requests.isEmpty());
  }
};

// Makes this file a test program of its own, with moc's output included after it.
QTEST_MAIN(RewardsTests)
#include "rewards_tests.moc"
