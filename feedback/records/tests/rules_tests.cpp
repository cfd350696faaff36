// The pure rules of the failure records, with the numbers they are written with.
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <QTimeZone>

#include "records/records.hpp"

using namespace FailureRecords;

namespace {

// Checks the record rules as plain functions over values, without the queue, the file or a
// network: cleaning of codes and identifiers, account keys, decoding, merging, batching and the
// upload bodies. Most slots build a State, pass it through the functions in the order the store's
// data would take, and compare the whole result. Slots with a `_data` partner run once for each of
// its rows. This fixed time stands in entries and batches alike, so results do not depend on the
// day of the run. Slots that change the global Feedback settings reset them at their end.
const QDateTime noon = QDateTime(QDate(2026, 12, 18), QTime(12, 0, 0), Qt::UTC);

// Entries from here share time and feature, so two with the same event, code and account kind
// merge into one, and expected lists can be compared as whole values.
Entry entry(const QString& event, const QString& code = "none", int count = 1,
            std::optional<QString> account = std::nullopt) {
  return Entry{iso(noon), event, "sync", std::move(account), count, code};
}

// The text after the dot is arbitrary: the key tests below vary the payload and the number of
// parts, not the signature.
QString tokenWith(const QByteArray& payloadBase64Url) {
  return QString::fromLatin1(payloadBase64Url) + ".signature";
}

}  // namespace

// Qt Test calls the private slots one by one. Each builds its own values, so a slot can be moved,
// removed or run alone.
class RulesTests : public QObject {
  Q_OBJECT

 private slots:
  void sanitizeCodes_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("kept") << "E_42:net/timeout-1.5"
                          << "E_42:net/timeout-1.5";
    // Whitespace anywhere condemns the whole text, which is then taken for prose and not for a
    // code. Other foreign characters are merely dropped, as the hash row shows.
    QTest::newRow("space") << "disk full"
                           << "unspecified";
    QTest::newRow("line break") << "disk\nfull"
                                << "unspecified";
    // Unicode whitespace counts as well, so a check for the ASCII space alone would fail here.
    QTest::newRow("no-break space") << QString("a") + QChar(0x00A0) + "b"
                                    << "unspecified";
    QTest::newRow("hash dropped") << "E42#7"
                                  << "E427";
    // When dropping leaves nothing, the result is the same as for an empty text.
    QTest::newRow("only foreign") << "#%&!"
                                  << "none";
    QTest::newRow("empty") << ""
                           << "none";
    QTest::newRow("non-ASCII letters dropped") << QString::fromUtf8("ünïcode") << "ncode";
    QTest::newRow("first 60") << QString(70, 'x') << QString(60, 'x');
    // The cut comes after the dropping. Cutting first would keep the hash and 59 letters and so
    // end with 59 instead of 60.
    QTest::newRow("60 after dropping") << QString("#") + QString(65, 'y') << QString(60, 'y');
  }
  void sanitizeCodes() {
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(sanitize(text), expected);
  }

  void codesOfErrors() {
    QCOMPARE(code(std::nullopt), QString("none"));
    QCOMPARE(code(FailureError("NSURLErrorDomain", -1009)), QString("NSURLErrorDomain.-1009"));
    // The generic category's name and the errno value make up the code; 28 is ENOSPC on Linux.
    QCOMPARE(code(FailureError(std::make_error_code(std::errc::no_space_on_device))),
             QString("generic.28"));
    // The number is that of the kind of error, not the HTTP status: http(503) gives 0 and
    // badResponse() gives 3.
    QCOMPARE(code(FailureError(ScreenshotUploadError::http(503))),
             QString("Loomstead.ScreenshotUploadError.0"));
    QCOMPARE(code(FailureError(ScreenshotUploadError::badResponse())),
             QString("Loomstead.ScreenshotUploadError.3"));
    // A domain with a space falls under the same whitespace rule as any other code text.
    QCOMPARE(code(FailureError("My Domain", 1)), QString("unspecified"));
  }

  void identifiers_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain") << "action_failed"
                           << "action_failed";
    QTest::newRow("digits") << "sync2_retry"
                            << "sync2_retry";
    // One letter and 39 more characters make 40, the longest identifier that is kept.
    QTest::newRow("40 characters") << "a" + QString(39, '9') << "a" + QString(39, '9');
    // A longer identifier is replaced as a whole, not shortened, unlike a code.
    QTest::newRow("41 characters") << "a" + QString(40, 'b') << "other";
    QTest::newRow("upper case") << "Action"
                                << "other";
    QTest::newRow("hyphen") << "save-file"
                            << "other";
    // Digits and underscores are fine later on, but the first character has to be a lower-case
    // letter.
    QTest::newRow("leading digit") << "9lives"
                                   << "other";
    QTest::newRow("leading underscore") << "_x"
                                        << "other";
    QTest::newRow("empty") << ""
                           << "other";
  }
  void identifiers() {
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(sanitizeID(text), expected);
  }

  void isoTimes() {
    // The fraction is cut off, not rounded: 7.890 seconds become 07.
    QCOMPARE(iso(QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 890), Qt::UTC)),
             QString("2026-03-04T05:06:07Z"));
    // Times are converted to UTC first, so 01:00 at two hours east falls on the previous day at
    // 23:00.
    QCOMPARE(iso(QDateTime(QDate(2026, 3, 4), QTime(1, 0), QTimeZone(3600 * 2))),
             QString("2026-03-03T23:00:00Z"));
  }

  // Keys computed independently (Python hashlib over the same bytes).
  void accountKeys_data() {
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("expected");
    QTest::newRow("sub") << tokenWith(
                                "eyJ0eXAiOiJhY2N0IiwiYXVkIjoidmVsbG9ybyIsInN1YiI6InVzZXItMSJ9")
                         << "ZZ8wxW8RvsqzkDf4fwgY5QDf5LXM11wOwpD1bpDSPOA=";
    QTest::newRow("cid wins") << tokenWith(
                                     "eyJ0eXAiOiJhY2N0IiwiYXVkIjoidmVsbG9ybyIsInN1YiI6InVzZXItMSIsI"
                                     "mNpZCI6ImRldmljZS03In0")
                              << "hZWCIljXnD+FCQo8FWvG84GtKgoO17FItB75cveUsQ8=";
    // The expected key equals that of the first row, so an empty cid counts as no cid at all.
    QTest::newRow("empty cid falls back to sub")
        << tokenWith("eyJ0eXAiOiJhY2N0IiwiYXVkIjoidmVsbG9ybyIsInN1YiI6InVzZXItMSIsImNpZCI6IiJ9")
        << "ZZ8wxW8RvsqzkDf4fwgY5QDf5LXM11wOwpD1bpDSPOA=";
    QTest::newRow("base64url alphabet, unicode")
        << tokenWith(
               "eyJ0eXAiOiJhY2N0IiwiYXVkIjoiXHUwMGZjblx1MDBlZmNvZGUiLCJzdWIiOiJcdTAwZmM_Pj4ifQ")
        << "IEjvFNH0tqChTMsBQP5zejhB66XU8zZ2Bf7elrlTy6E=";
    // Builds a payload without padding in the base64url alphabet, so a row made with it is refused
    // for its claims and not for its encoding.
    auto claims = [](const QJsonObject& object) {
      return tokenWith(
          QJsonDocument(object)
              .toJson(QJsonDocument::Compact)
              .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    };
    // Stands for "no key": the slot turns an absent key into an empty string before it compares.
    const QString none;
    // A token has exactly two parts and neither may be empty. This row and the next two break that
    // in turn, with one part too many, an empty one and one too few.
    QTest::newRow("three parts")
        << "eyJ0eXAiOiJhY2N0IiwiYXVkIjoidmVsbG9ybyIsInN1YiI6InVzZXItMSJ9.a.b" << none;
    QTest::newRow("empty second part")
        << "eyJ0eXAiOiJhY2N0IiwiYXVkIjoidmVsbG9ybyIsInN1YiI6InVzZXItMSJ9." << none;
    QTest::newRow("one part") << "eyJ0eXAiOiJhY2N0In0" << none;
    QTest::newRow("typ id") << claims({{"typ", "id"}, {"aud", "v"}, {"sub", "u"}}) << none;
    // A claim of the wrong type is refused like a wrong value; the number is not converted to
    // text.
    QTest::newRow("typ not a string") << claims({{"typ", 1}, {"aud", "v"}, {"sub", "u"}}) << none;
    QTest::newRow("empty aud") << claims({{"typ", "acct"}, {"aud", ""}, {"sub", "u"}}) << none;
    QTest::newRow("no identity") << claims({{"typ", "acct"}, {"aud", "v"}, {"sub", ""}}) << none;
    QTest::newRow("not base64") << "e$y.sig" << none;
    // From here on the payload decodes as base64 but is no JSON object, first as plain text, then
    // as an array.
    QTest::newRow("not JSON") << tokenWith(QByteArray("hello").toBase64()) << none;
    QTest::newRow("JSON array") << tokenWith(QByteArray("[1]").toBase64()) << none;
  }
  void accountKeys() {
    QFETCH(QString, token);
    QFETCH(QString, expected);
    QCOMPARE(accountKey(token).value_or(QString()), expected);
  }

  void recordsFileForms() {
    State state;
    state.pending = {entry("action_failed", "E1", 3, "pro"), entry("load_failed")};
    state.journey = {{"opened", Stamp{iso(noon), std::nullopt}},
                     {"first_action", Stamp{iso(noon), "sync"}}};
    state.journeySent = {"opened"};
    state.uploadID = "A1";
    state.sentDay = "2026-12-18";
    state.sentToday = 2;
    // The second record has an empty key and a default State, so the round trip also covers the
    // record kept without an account.
    RecordsMap records{{"key-one", state}, {"", State()}};
    QCOMPARE(decodeRecords(encodeRecords(records)), std::optional<RecordsMap>(records));

    // One bare state, as older files hold it, is the state of the empty key.
    QByteArray bare = QJsonDocument(state.toJson()).toJson(QJsonDocument::Compact);
    QCOMPARE(decodeRecords(bare), std::optional<RecordsMap>(RecordsMap{{"", state}}));

    // An empty object is a valid file without records. That differs from the absent result below,
    // which means the content could not be read.
    QCOMPARE(decodeRecords("{}"), std::optional<RecordsMap>(RecordsMap()));
    // Five bytes less leave the JSON unfinished, and the whole file is refused; no readable part
    // of it is handed back.
    QVERIFY2(!decodeRecords(encodeRecords(records).chopped(5)), "a truncated file is not records");
    QVERIFY(!decodeRecords("not json"));
    QVERIFY(!decodeRecords("[]"));
  }

  // Lists which keys a stored State or Entry cannot do without. A new field that older files lack
  // has to decode when missing, so it belongs with the rows marked true.
  void requiredKeys_data() {
    QTest::addColumn<QString>("remove");  // "state.KEY" or "entry.KEY"
    QTest::addColumn<bool>("decodes");
    for (const char* key : {"pending", "journey", "journeySent", "sentDay", "sentToday"}) {
      QTest::addRow("state %s", key) << QString("state.") + key << false;
    }
    // These are optional fields, so a missing key reads as an absent value.
    for (const char* key : {"uploadID", "bundleUploadID", "bundleCode"}) {
      QTest::addRow("state %s", key) << QString("state.") + key << true;
    }
    for (const char* key : {"ts", "event", "feature", "count", "code"}) {
      QTest::addRow("entry %s", key) << QString("entry.") + key << false;
    }
    QTest::newRow("entry account_kind") << "entry.account_kind" << true;
  }
  void requiredKeys() {
    QFETCH(QString, remove);
    QFETCH(bool, decodes);
    State state;
    state.pending = {entry("action_failed", "E1", 2, "pro")};
    // The optional fields are filled so that removing one really takes a key out of the JSON.
    state.uploadID = state.bundleUploadID = state.bundleCode = "X";
    QJsonObject json = state.toJson();
    // Takes what follows the first dot: "entry.code" gives "code".
    QString key = remove.section('.', 1);
    if (remove.startsWith("state.")) {
      json.remove(key);
    } else {
      QJsonObject item = json["pending"].toArray()[0].toObject();
      item.remove(key);
      // QJsonObject and QJsonArray have value semantics, so the changed item has to be written
      // back into the document.
      json["pending"] = QJsonArray{item};
    }
    QCOMPARE(State::fromJson(json).has_value(), decodes);
  }

  void wrongTypesAndOddValues() {
    QJsonObject json = State().toJson();
    json["sentToday"] = "3";
    QVERIFY2(!State::fromJson(json), "a count as text is not a count");
    QJsonObject item = entry("a").toJson();
    // A fraction makes the entry unreadable, while whole numbers outside the range are clamped, as
    // the next lines show.
    item["count"] = 2.5;
    QVERIFY(!Entry::fromJson(item));
    // Too large for a 32-bit int, so the limit has to be applied before the number is narrowed.
    item["count"] = 1e12;
    QCOMPARE(Entry::fromJson(item)->count, maxCount);
    item["count"] = -4;
    QCOMPARE(Entry::fromJson(item)->count, 1);
    item["count"] = 1;
    // A wrong type in an optional field costs that field, not the entry.
    item["account_kind"] = 7;
    QCOMPARE(Entry::fromJson(item)->account_kind, std::nullopt);
    json = State().toJson();
    // An unknown step name is left out, and the rest of the state still decodes.
    json["journey"] = QJsonObject{{"teleported", Stamp{"t", std::nullopt}.toJson()}};
    // The list comes back sorted and without duplicates, so comparing two states does not depend
    // on the order in which steps were sent.
    json["journeySent"] = QJsonArray{"signed_in", "opened", "opened"};
    std::optional<State> read = State::fromJson(json);
    QVERIFY(read && read->journey.isEmpty());
    QCOMPARE(read->journeySent, QStringList({"opened", "signed_in"}));
  }

  void mergeAndCap() {
    State state;
    Entry first = entry("action_failed", "E1", 1);
    Entry later = first;
    later.ts = "2026-12-18T13:00:00Z";
    // Time is not part of what makes two failures equal: 1 + 1 + 1 end up as one entry with count
    // 3, which keeps the time of the first.
    addFailure(state, first);
    addFailure(state, later);
    addFailure(state, later);
    QCOMPARE(state.pending.size(), 1);
    QCOMPARE(state.pending[0].count, 3);
    QCOMPARE(state.pending[0].ts, first.ts);

    // The account kind does take part, so the same failure under another kind gets its own entry.
    Entry otherKind = first;
    otherKind.account_kind = "pro";
    addFailure(state, otherKind);
    QCOMPARE(state.pending.size(), 2);

    // The sum of 3 and maxCount stops at maxCount and does not run past it.
    later.count = maxCount;
    addFailure(state, later);
    QCOMPARE(state.pending[0].count, maxCount);

    // Two entries are there already, so adding maxPending new ones pushes out the two oldest. What
    // remains runs from event_0 to event_49.
    for (int i = 0; i < maxPending; ++i) {
      addFailure(state, entry("event_" + QString::number(i)));
    }
    QCOMPARE(state.pending.size(), maxPending);
    QCOMPARE(state.pending.front().event, QString("event_0"));
    QCOMPARE(state.pending.back().event, QString("event_49"));
  }

  void firstActionComesFromTheFirstFailure() {
    State state;
    Entry failure = entry("action_failed");
    failure.feature = "save";
    // Recording a failure also fills first_action when it is still missing, with the failure's
    // time and feature, since whoever fails at something has tried it.
    addFailure(state, failure);
    QCOMPARE(state.journey.value("first_action"), (Stamp{failure.ts, "save"}));
    QVERIFY2(!addStep(state, JourneyStep::first_action, Stamp{"later", "open"}),
             "a milestone is never overwritten");
    QCOMPARE(state.journey.value("first_action").feature, std::optional<QString>("save"));
  }

  void batches() {
    State state;
    // The state is empty, yet a batch comes out, because the two milestones are supplied when they
    // have not been sent.
    std::optional<Batch> batch = prepareBatch(state, noon, "ID-1");
    QVERIFY2(batch, "a first upload sends the opened and signed_in milestones");
    QCOMPARE(batch->entries.size(), 0);
    QCOMPARE(batch->journey.size(), 2);
    QCOMPARE(batch->journey[0].first, QString("opened"));
    QCOMPARE(batch->journey[1].first, QString("signed_in"));
    QCOMPARE(batch->uploadID, QString("ID-1"));
    // Settling notes both milestones as sent, which is why the next call has nothing to offer.
    QVERIFY(settle(state, 200, batch->entries, {"opened", "signed_in"}));
    QVERIFY2(!prepareBatch(state, noon, "ID-2"), "nothing new, nothing to send");

    // Appended directly because addFailure() would hold the list at maxPending; the batch itself
    // must take no more than that from the 55.
    for (int i = 0; i < maxPending + 5; ++i) {
      state.pending.append(entry("event_" + QString::number(i)));
    }
    batch = prepareBatch(state, noon, "ID-3");
    QCOMPARE(batch->entries.size(), maxPending);
    // The identifier offered first stays in the state until the batch is settled, so a repeated
    // upload carries the same one and "ID-4" is ignored.
    QCOMPARE(prepareBatch(state, noon, "ID-4")->uploadID, QString("ID-3"));

    state.sentToday = maxUploadsPerDay;
    QVERIFY2(!prepareBatch(state, noon, "ID-5"), "the thirteenth batch of a day waits");
    // prepareBatch() changes the state it is given: the later day is stored and the count starts
    // again at 0.
    QVERIFY2(prepareBatch(state, noon.addDays(1), "ID-5"), "the next UTC day sends again");
    QCOMPARE(state.sentToday, 0);
    QCOMPARE(state.sentDay, QString("2026-12-19"));
  }

  // A new day only when it is later: a clock set back a day keeps the day's count; a day more
  // than one ahead was stamped by a clock that was wrong.
  void dailyCapFollowsTheLaterDay_data() {
    QTest::addColumn<int>("days");
    QTest::addColumn<bool>("sends");
    QTest::addColumn<QString>("sentDay");
    QTest::newRow("same day") << 0 << false << "2026-12-18";
    QTest::newRow("a day back") << -1 << false << "2026-12-18";
    // Seen from here the stored day lies two days ahead, more than the one day allowed, so it is
    // dropped and this day takes its place.
    QTest::newRow("two days back") << -2 << true << "2026-12-16";
    QTest::newRow("next day") << 1 << true << "2026-12-19";
  }
  void dailyCapFollowsTheLaterDay() {
    QFETCH(int, days);
    QFETCH(bool, sends);
    QFETCH(QString, sentDay);
    State state;
    state.pending = {entry("a")};
    state.sentDay = "2026-12-18";
    state.sentToday = maxUploadsPerDay;
    QCOMPARE(prepareBatch(state, noon.addDays(days), "ID").has_value(), sends);
    QCOMPARE(state.sentDay, sentDay);
    // Preparing a batch does not count it. The count rises in settle(), so a fresh day still shows
    // 0 here.
    QCOMPARE(state.sentToday, sends ? 0 : maxUploadsPerDay);
  }

  // A repeat of a kept upload identifier carries its first body; what came later waits for the
  // next batch.
  void keptIdentifierKeepsItsBody() {
    State state;
    state.pending = {entry("a")};
    std::optional<Batch> first = prepareBatch(state, noon, "ID-1");
    // The body is built from the batch and then put into the state, as is needed for a repeat to
    // find it.
    QJsonObject body = payload(first->entries, first->journey, first->uploadID, "B-1", {});
    state.uploadBody = body;
    // The first batch holds "a" once; the state now has it twice and "b" once.
    addFailure(state, entry("a"));
    addFailure(state, entry("b"));
    State stored = *State::fromJson(state.toJson());  // as a restart reads it
    QCOMPARE(stored, state);
    std::optional<Batch> again = prepareBatch(stored, noon, "ID-2");
    QCOMPARE(again->uploadID, QString("ID-1"));
    QCOMPARE(again->keptBody, std::optional<QJsonObject>(body));
    // The entries match the kept body and not the current state, so settling takes off what was
    // really sent.
    QCOMPARE(again->entries, first->entries);
    // Takes one "a" off the two, which leaves one "a" and one "b" for the next batch, and clears
    // the identifier along with the body.
    QVERIFY(settle(stored, 200, again->entries, {"opened", "signed_in"}));
    QCOMPARE(stored.uploadBody, std::nullopt);
    std::optional<Batch> next = prepareBatch(stored, noon, "ID-3");
    QCOMPARE(next->uploadID, QString("ID-3"));
    QCOMPARE(next->keptBody, std::nullopt);
    QCOMPARE(next->entries, QList<Entry>({entry("a"), entry("b")}));

    // A kept body that is not what the store wrote is given up with its identifier.
    state.uploadBody->insert("upload_id", "ID-other");
    QCOMPARE(prepareBatch(state, noon, "ID-4")->uploadID, QString("ID-4"));
  }

  // What is read back from the file is held to the rules used when recording.
  void readBackHeldToTheRules() {
    QJsonObject json = State().toJson();
    QJsonArray pending;
    QJsonObject odd = entry("a").toJson();
    // Three million characters come back as 60, so a damaged or edited file cannot bring an
    // oversized code into memory or an upload.
    odd["code"] = QString(3'000'000, 'c');
    odd["event"] = "Bad Event Name!";
    odd["feature"] = "../../etc";
    odd["account_kind"] = "Pro Plan";
    pending.append(odd);
    QJsonObject timeless = entry("b").toJson();
    // An entry whose time cannot be read is dropped, whereas bad names are replaced by "other".
    timeless["ts"] = "not a time";
    pending.append(timeless);
    // Together with the two above this makes 52 entries for 50 places. The oldest go, so the list
    // read back starts at c0.
    for (int i = 0; i < maxPending; ++i) {
      pending.append(entry("c" + QString::number(i)).toJson());
    }
    json["pending"] = pending;
    json["journey"] = QJsonObject{{"opened", Stamp{"yesterday", std::nullopt}.toJson()},
                                  {"first_action", Stamp{iso(noon), "Up/Down"}.toJson()}};
    json["journeySent"] = QJsonArray{"opened", "teleported"};
    json["uploadID"] = QString(129, 'u');
    json["bundleCode"] = "code with spaces";
    json["sentDay"] = "not a day";
    std::optional<State> read = State::fromJson(json);
    QVERIFY(read);
    QCOMPARE(read->pending.size(), maxPending);
    QCOMPARE(read->pending.first().event, QString("c0"));
    // The odd entry was pushed out above, so a shorter list is needed to see how its fields are
    // cleaned.
    QJsonObject two = json;
    two["pending"] = QJsonArray{odd, timeless};
    State kept = *State::fromJson(two);
    const Entry held{iso(noon), "other", "other", "other", 1, QString(60, 'c')};
    QCOMPARE(kept.pending, QList<Entry>{held});
    // `opened` is missing because its time cannot be read; first_action stays and has its feature
    // replaced.
    QCOMPARE(read->journey.keys(), QStringList({"first_action"}));
    QCOMPARE(read->journey["first_action"].feature, std::optional<QString>("other"));
    QCOMPARE(read->journeySent, QStringList({"opened"}));
    // An identifier of 129 characters is dropped and not cut, since a shortened one would be a
    // different identifier. 128, tested at the end, is still accepted.
    QCOMPARE(read->uploadID, std::nullopt);
    QCOMPARE(read->bundleCode, std::nullopt);
    QVERIFY2(prepareBatch(*read, noon, "ID"), "a day that is no date starts a new one");
    json["uploadID"] = QString(128, 'u');
    QCOMPARE(State::fromJson(json)->uploadID, std::optional<QString>(QString(128, 'u')));
  }

  // The counts hook is read up to maxCountKeys valid keys.
  void countsBounded_data() {
    QTest::addColumn<int>("keys");
    QTest::addColumn<int>("sent");
    QTest::newRow("at the bound") << maxCountKeys << maxCountKeys;
    QTest::newRow("one over") << maxCountKeys + 1 << maxCountKeys;
    // Far more keys than are sent, to show that the bound holds however much the hook returns.
    QTest::newRow("200,000") << 200'000 << maxCountKeys;
  }
  void countsBounded() {
    QFETCH(int, keys);
    QFETCH(int, sent);
    QMap<QString, int> counts;
    for (int i = 0; i < keys; ++i) {
      QString key;
      // Writes i in base 26 with the lowest digit first, so the keys are distinct and valid: 0
      // gives "a", 25 gives "z", 26 gives "ab". The isEmpty() test makes 0 yield a letter too.
      for (int n = i; key.isEmpty() || n > 0; n /= 26) {
        key.append(QChar('a' + n % 26));
      }
      counts.insert(key, i);
    }
    // Sorts before the lower-case keys in the map, so it is met first. It must not use up one of
    // the places, or the row at the bound would come out one short.
    counts.insert("Invalid", 1);
    QCOMPARE(payload({}, {}, "U", std::nullopt, counts)["counts"].toObject().size(), sent);
    QCOMPARE(bundlePayload("r", {}, counts)["counts"].toObject().size(), sent);
  }

  // Two processes share the file: each one's changes since it last read or wrote the file are
  // merged into what the other left there.
  void mergeTwoProcesses() {
    State base;
    base.pending = {entry("settled", "E1", 3), entry("both", "E1", 2)};
    base.journey = {{"opened", Stamp{iso(noon), std::nullopt}}};
    base.sentDay = "2026-12-18";
    base.sentToday = 2;
    State disk = base;  // the other process: two more "both", one "theirs", an upload
    disk.pending = {entry("settled", "E1", 3), entry("both", "E1", 4), entry("theirs")};
    disk.journey.insert("signed_in", Stamp{iso(noon), std::nullopt});
    disk.sentToday = 3;
    disk.uploadID = "THEIRS";
    State ours = base;  // this process: settled "settled", three more "both", one "ours"
    ours.pending = {entry("both", "E1", 5), entry("ours")};
    ours.journey.insert("first_action", Stamp{iso(noon), "sync"});
    ours.journeySent = {"opened"};
    ours.sentToday = 3;
    RecordsMap merged =
        mergeRecords({{"k", disk}, {"other", State()}}, {{"k", base}}, {{"k", ours}});
    State got = merged.value("k");
    // "both" is 4 in the file plus the 5 - 2 added here, so 7. "settled" loses the 3 that were
    // removed here and disappears. Entries new on this side come after those from the file.
    QCOMPARE(got.pending, QList<Entry>({entry("both", "E1", 7), entry("theirs"), entry("ours")}));
    QCOMPARE(got.journey.keys(), QStringList({"first_action", "opened", "signed_in"}));
    QCOMPARE(got.journeySent, QStringList({"opened"}));
    // The file says 3 and this process added 3 - 2 = 1, so 4 uploads count for the day.
    QCOMPARE(got.sentToday, 4);
    // This process left the identifier as it was in the base, so the other one's change stands.
    QCOMPARE(got.uploadID, std::optional<QString>("THEIRS"));
    QVERIFY(merged.contains("other"));

    // Now both sides changed it, and this process's value wins.
    ours.uploadID = "OURS";
    // On a later day the counts are not added: the later day and its own count of 1 replace the 3
    // of the day before.
    ours.sentDay = "2026-12-19";
    ours.sentToday = 1;
    got = mergeRecords({{"k", disk}}, {{"k", base}}, {{"k", ours}}).value("k");
    QCOMPARE(got.uploadID, std::optional<QString>("OURS"));
    QCOMPARE(got.sentDay, QString("2026-12-19"));
    QCOMPARE(got.sentToday, 1);
    // With no file and no base, this process's state comes through unchanged.
    QCOMPARE(mergeRecords({}, {}, {{"k", ours}}).value("k"), ours);
  }

  void answers_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("settled");
    // 400 and 413 settle a batch just like success does: it is taken out and not sent again, so a
    // body the service refuses cannot block those behind it.
    for (int status : {200, 204, 299, 400, 413}) {
      QTest::addRow("%d", status) << status << true;
    }
    // After these answers the batch stays for another try, including the authorization errors and
    // 429.
    for (int status : {0, 199, 300, 401, 403, 404, 429, 500, 503}) {
      QTest::addRow("%d", status) << status << false;
    }
  }
  void answers() {
    QFETCH(int, status);
    QFETCH(bool, settled);
    State state;
    state.pending = {entry("a", "E1", 5), entry("b"), entry("c")};
    state.journeySent = {"opened"};
    state.uploadID = state.bundleUploadID = state.bundleCode = "U";
    State before = state;
    // Differs from the pending list on purpose: fewer of "a" than are pending, no "c", and one
    // entry that is no longer there.
    QList<Entry> sent = {entry("a", "E1", 3), entry("b"), entry("gone")};
    QCOMPARE(settle(state, status, sent, {"signed_in", "first_action"}), settled);
    if (!settled) {
      // Nothing may change, above all not the identifier, because the repeat has to carry the same
      // one.
      QCOMPARE(state, before);
      return;
    }
    // Of "a" 5 - 3 = 2 remain, "b" is gone and "c", which was not sent, stays. The sent entry
    // without a counterpart is ignored.
    QCOMPARE(state.pending, (QList<Entry>{entry("a", "E1", 2), entry("c")}));
    QCOMPARE(state.journeySent, QStringList({"first_action", "opened", "signed_in"}));
    QCOMPARE(state.uploadID, std::nullopt);
    QCOMPARE(state.bundleUploadID, std::nullopt);
    QCOMPARE(state.bundleCode, std::nullopt);
    QCOMPARE(state.sentToday, 1);
  }

  void buildNumbers_data() {
    QTest::addColumn<QString>("build");
    QTest::addColumn<qint64>("number");
    QTest::newRow("digits") << "2410" << qint64(2410);
    QTest::newRow("plus") << "+7" << qint64(7);
    QTest::newRow("minus") << "-3" << qint64(-3);
    // The whole text must be a number; leading digits do not count, so this is 0 and not 24.
    QTest::newRow("letter") << "24a" << qint64(0);
    QTest::newRow("empty") << "" << qint64(0);
    QTest::newRow("sign only") << "-" << qint64(0);
    QTest::newRow("space") << " 24" << qint64(0);
    // Twenty digits exceed what a qint64 can hold, and the result is 0, not a wrapped or clamped
    // number.
    QTest::newRow("overflow") << "99999999999999999999" << qint64(0);
  }
  void buildNumbers() {
    QFETCH(QString, build);
    QFETCH(qint64, number);
    QCOMPARE(buildNumber(build), number);
  }

  void struggleBody() {
    Feedback::setVersion("2.4");
    Feedback::setBuild("2410");
    QList<Entry> events = {entry("a", "E1", 2, "pro"), entry("b")};
    QList<QPair<QString, Stamp>> journey = {{"first_action", Stamp{iso(noon), "sync"}},
                                            {"opened", Stamp{iso(noon), std::nullopt}}};
    // One of the three survives: "Upper" is not a valid identifier and the second count is
    // negative.
    QMap<QString, int> counts{{"Upper", 1}, {"valid_minus", -1}, {"docs_open", 2}};
    QJsonObject body = payload(events, journey, "U-1", QString("DG-1"), counts);
    QCOMPARE(body["schema"].toString(), QString("orvanti.struggle.v1"));
    QCOMPARE(body["upload_id"].toString(), QString("U-1"));
    QCOMPARE(body["version"].toString(), QString("2.4"));
    // The build was set as text and is sent as a number.
    QCOMPARE(body["build"].toInteger(), 2410);
    QVERIFY(body["os"].toString().startsWith("Linux "));
    QVERIFY(body["hw"].toObject().contains("ram_gb"));
    QCOMPARE(body["signed_in"].toBool(), true);
    QCOMPARE(body["tracks_success"].toBool(), false);
    QCOMPARE(body["bundle_id"].toString(), QString("DG-1"));
    QCOMPARE(body["counts"].toObject(), (QJsonObject{{"docs_open", 2}}));
    QJsonArray sent = body["events"].toArray();
    QCOMPARE(sent[0].toObject()["account_kind"].toString(), QString("pro"));
    QVERIFY2(sent[1].toObject()["account_kind"].isNull(), "no account kind is sent as null");
    // The full key list shows that account_kind is present with a null value and that nothing else
    // is sent along.
    QCOMPARE(sent[1].toObject().keys(),
             QStringList({"account_kind", "code", "count", "event", "feature", "ts"}));
    QJsonArray steps = body["journey"].toArray();
    QCOMPARE(steps[0].toObject(),
             (QJsonObject{{"step", "first_action"}, {"ts", iso(noon)}, {"feature", "sync"}}));
    // A step without a feature leaves the key out, unlike the null account kind in events.
    QCOMPARE(steps[1].toObject(), (QJsonObject{{"step", "opened"}, {"ts", iso(noon)}}));

    body = payload(events, {}, "U-1", std::nullopt, {{"Bad", 1}});
    QVERIFY(!body.contains("bundle_id"));
    QVERIFY2(!body.contains("counts"), "only invalid counts: no counts key");
    // Version and build are global to the process and would otherwise leak into later slots.
    Feedback::resetForTesting();
  }

  void bundleBody() {
    Feedback::setAppKey("app-one");
    QJsonObject body = bundlePayload("failure:save", {entry("a")}, {{"docs", 1}});
    QCOMPARE(body["schema"].toString(), QString("loomstead.failure-bundle.v1"));
    QCOMPARE(body["app"].toString(), QString("app-one"));
    QCOMPARE(body["reason"].toString(), QString("failure:save"));
    // A bundle carries neither identifier, although it shares events, journey and counts with the
    // body above.
    QVERIFY(!body.contains("upload_id"));
    QVERIFY(!body.contains("bundle_id"));
    QCOMPARE(body["journey"].toArray().size(), 0);
    QCOMPARE(body["events"].toArray().size(), 1);
    QCOMPARE(body["counts"].toObject(), (QJsonObject{{"docs", 1}}));
    Feedback::resetForTesting();
  }

  void device() {
    QCOMPARE(Device::osFromKernelRelease("6.1.0-18-amd64"), QString("Linux 6.1.0"));
    // A missing third number is filled with 0, and a release without any numbers becomes 0.0.0.
    QCOMPARE(Device::osFromKernelRelease("5.15"), QString("Linux 5.15.0"));
    QCOMPARE(Device::osFromKernelRelease("weird"), QString("Linux 0.0.0"));
    // 32795404 kB divided by 1024 twice is about 31.3, reported as 31. Without a MemTotal line the
    // answer is 0.
    QCOMPARE(Device::ramGigabytes("MemTotal:       32795404 kB\nMemFree: 1 kB\n"), 31);
    QCOMPARE(Device::ramGigabytes("MemFree: 1 kB\n"), 0);
    QString cpuinfo = "processor\t: 0\nmodel name\t: Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz\n";
    QCOMPARE(Device::chipFromCpuinfo(cpuinfo), QString("Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz"));
    QJsonObject hardware =
        Device::hardwareOf(31, Device::chipFromCpuinfo(cpuinfo), "Standard PC (Q35 + ICH9, 2009)");
    // The two names are cleaned by different rules. The chip keeps spaces and parentheses and
    // loses the "@", which leaves two spaces side by side; the model loses its spaces, parentheses
    // and the plus sign but keeps the comma.
    QCOMPARE(hardware, (QJsonObject{{"ram_gb", 31},
                                    {"chip", "Intel(R) Core(TM) i7-8650U CPU  1.90GHz"},
                                    {"model", "StandardPCQ35ICH9,2009"}}));
    // A name with nothing left after cleaning is omitted, not sent as an empty text.
    QCOMPARE(Device::hardwareOf(8, "@@", "").keys(), QStringList({"ram_gb"}));
    QCOMPARE(Device::hardwareOf(8, QString(50, 'c'), "")["chip"].toString().size(), 40);
  }

  void vocabulary() {
    QStringList names;
    for (FleetFeature feature : allFleetFeatures()) {
      names.append(rawValue(feature));
    }
    // Pins both spelling and order, so renaming, moving or adding a feature fails here until the
    // list is changed as well.
    QCOMPARE(names, QStringList({"signin", "onboarding", "open", "sync", "save", "share",
                                 "purchase", "search", "ai", "capture", "playback", "settings",
                                 "permission", "network", "other", "import", "export"}));
    QCOMPARE(journeyStepFromRawValue("signed_in"), std::optional(JourneyStep::signed_in));
    // Raw values are matched with regard to case.
    QCOMPARE(journeyStepFromRawValue("Signed_in"), std::nullopt);
  }
};

// Runs the slots with a core application and no display. The moc include after it is needed
// because a class with Q_OBJECT is defined in a .cpp file.
QTEST_GUILESS_MAIN(RulesTests)
#include "rules_tests.moc"
