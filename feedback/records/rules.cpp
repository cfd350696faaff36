// The pure rules of the failure records: names and codes, the account key, the stored values and
// their JSON forms, merging, batches, answers and the request bodies.
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <algorithm>
#include <cmath>
#include <tuple>

#include "records/records.hpp"

// ---- Vocabulary ---------------------------------------------------------------------------------

namespace {

// Looked up by int(feature), so the order has to follow the enumerators' values; a name out of
// place would file failures under another feature.
const char* const fleetFeatureNames[] = {
    "signin",     "onboarding", "open",  "sync",    "save",     "share",
    "purchase",   "search",     "ai",    "capture", "playback", "settings",
    "permission", "network",    "other", "import",  "export",
};

// Indexed by int(step) in the same way. These texts are also the keys of State::journey and the
// items of journeySent in the records file, so a step saved under a renamed text is dropped when
// State::fromJson reads it.
const char* const journeyStepNames[] = {"opened", "signed_in", "first_action", "first_success"};

}  // namespace

QString rawValue(FleetFeature feature) {
  return QString::fromLatin1(fleetFeatureNames[int(feature)]);
}

// Counts from 0 up to export_, so this holds only while the enumerators are contiguous and export_
// has the highest value.
QList<FleetFeature> allFleetFeatures() {
  QList<FleetFeature> all;
  for (int i = 0; i <= int(FleetFeature::export_); ++i) {
    all.append(FleetFeature(i));
  }
  return all;
}

QString rawValue(JourneyStep step) {
  return QString::fromLatin1(journeyStepNames[int(step)]);
}

// Exact, case-sensitive match. State::fromJson and keptBatch use it to tell known steps from
// foreign ones.
std::optional<JourneyStep> journeyStepFromRawValue(const QString& raw) {
  for (JourneyStep step : allJourneySteps()) {
    if (raw == rawValue(step)) {
      return step;
    }
  }
  return std::nullopt;
}

QList<JourneyStep> allJourneySteps() {
  return {JourneyStep::opened, JourneyStep::signed_in, JourneyStep::first_action,
          JourneyStep::first_success};
}

// The category's name becomes the domain: ENOENT in the generic category gives "generic" and 2,
// which code() turns into "generic.2".
FailureError::FailureError(const std::error_code& error)
    : domain(QString::fromUtf8(error.category().name())), code(error.value()) {}

// The kind's number becomes the code, so renumbering the kinds changes the meaning of codes
// already recorded.
FailureError::FailureError(const ScreenshotUploadError& error)
    : domain(QStringLiteral("Loomstead.ScreenshotUploadError")), code(qint64(error.kind())) {}

// ---- Stored values ------------------------------------------------------------------------------

namespace {

// A missing key and a value of another type, null included, both come back as absent.
std::optional<QString> stringAt(const QJsonObject& object, const QString& key) {
  QJsonValue value = object.value(key);
  return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
}

// JSON numbers arrive as doubles, which hold every integer exactly only up to 2^53, about
// 9.007e15. The limit lies just below that, which also keeps the cast to qint64 in range. 3
// passes; 3.5 and 1e16 are absent.
std::optional<qint64> integerAt(const QJsonObject& object, const QString& key) {
  QJsonValue value = object.value(key);
  if (!value.isDouble()) {
    return std::nullopt;
  }
  double number = value.toDouble();
  if (number != std::floor(number) || std::fabs(number) > 9.0e15) {
    return std::nullopt;
  }
  return qint64(number);
}

// An absent value leaves the key out instead of writing null.
void insertOptional(QJsonObject& object, const QString& key, const std::optional<QString>& text) {
  if (text) {
    object.insert(key, *text);
  }
}

// A time stamp as the store writes it, or empty for text that is no time.
QString normalisedTime(const QString& ts) {
  // Rewrites any offset as UTC: 10:00 at +02:00 becomes 08:00 with a Z. The empty result is a
  // signal to the callers: State::fromJson skips such an item, keptBatch refuses the whole body.
  QDateTime time = QDateTime::fromString(ts, Qt::ISODate);
  return time.isValid() ? FailureRecords::iso(time) : QString();
}

// Absent stays absent, while text that is present but malformed becomes "other".
std::optional<QString> sanitizedID(const std::optional<QString>& text) {
  return text ? std::optional<QString>(FailureRecords::sanitizeID(*text)) : std::nullopt;
}

// Identifiers and codes of the services: short and printable, else not kept.
std::optional<QString> boundedToken(const std::optional<QString>& text) {
  // Text that is too long is refused, not cut, since a shortened identifier would name something
  // else.
  if (!text || text->isEmpty() || text->size() > 128) {
    return std::nullopt;
  }
  // The range leaves out the space, control characters, DEL and everything beyond ASCII.
  bool printable = std::all_of(text->begin(), text->end(),
                               [](QChar c) { return c.unicode() > 0x20 && c.unicode() < 0x7f; });
  return printable ? text : std::nullopt;
}

// std::unique removes only neighbouring duplicates, hence the sort first. The fixed order also
// lets two lists of the same steps compare equal.
QStringList sortedUnique(QStringList names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

// The identity under which failures are counted together. The time and the count are left out, so
// addFailure, settle and the merge can match entries that differ in those alone.
bool Entry::sameKind(const Entry& other) const {
  return event == other.event && feature == other.feature && account_kind == other.account_kind &&
         code == other.code;
}

QJsonObject Entry::toJson() const {
  QJsonObject object{
      {"ts", ts}, {"event", event}, {"feature", feature}, {"count", count}, {"code", code}};
  insertOptional(object, QStringLiteral("account_kind"), account_kind);
  return object;
}

// Strict about shape, lenient about content: a missing or mistyped required field gives absent,
// while odd text or an out-of-range count is brought into the rules.
std::optional<Entry> Entry::fromJson(const QJsonValue& value) {
  QJsonObject object = value.toObject();
  auto ts = stringAt(object, "ts");
  auto event = stringAt(object, "event");
  auto feature = stringAt(object, "feature");
  auto count = integerAt(object, "count");
  auto code = stringAt(object, "code");
  // toObject() gives an empty object for a value of another type, so the lookups above are
  // harmless before this check.
  if (!value.isObject() || !ts || !event || !feature || !count || !code) {
    return std::nullopt;
  }
  // What comes from the file is held to the rules the store records with.
  int clamped = int(std::clamp<qint64>(*count, 1, FailureRecords::maxCount));
  // The count was clamped while still 64 bits wide, so narrowing it to int cannot wrap; a stored 0
  // becomes 1. The time may be empty here, and the caller has to look at it.
  return Entry{normalisedTime(*ts),
               FailureRecords::sanitizeID(*event),
               FailureRecords::sanitizeID(*feature),
               sanitizedID(stringAt(object, "account_kind")),
               clamped,
               FailureRecords::sanitize(*code)};
}

QJsonObject Stamp::toJson() const {
  QJsonObject object{{"ts", ts}};
  insertOptional(object, QStringLiteral("feature"), feature);
  return object;
}

// As with Entry::fromJson, an unreadable time still yields a stamp, with an empty ts.
std::optional<Stamp> Stamp::fromJson(const QJsonValue& value) {
  QJsonObject object = value.toObject();
  auto ts = stringAt(object, "ts");
  if (!value.isObject() || !ts) {
    return std::nullopt;
  }
  return Stamp{normalisedTime(*ts), sanitizedID(stringAt(object, "feature"))};
}

// The five keys in the initializer are written even when empty, because fromJson refuses a state
// that lacks one of them. The optional ones appear only when set.
QJsonObject State::toJson() const {
  QJsonArray pendingJson;
  for (const Entry& entry : pending) {
    pendingJson.append(entry.toJson());
  }
  QJsonObject journeyJson;
  for (auto it = journey.begin(); it != journey.end(); ++it) {
    journeyJson.insert(it.key(), it.value().toJson());
  }
  QJsonObject object{{"pending", pendingJson},
                     {"journey", journeyJson},
                     {"journeySent", QJsonArray::fromStringList(journeySent)},
                     {"sentDay", sentDay},
                     {"sentToday", sentToday}};
  insertOptional(object, QStringLiteral("uploadID"), uploadID);
  insertOptional(object, QStringLiteral("bundleUploadID"), bundleUploadID);
  insertOptional(object, QStringLiteral("bundleCode"), bundleCode);
  if (uploadBody) {
    object.insert(QStringLiteral("uploadBody"), *uploadBody);
  }
  return object;
}

// One item of the wrong shape makes the whole state absent, which decodeRecords then treats as not
// being a state. Well-formed items with an unknown step or an unreadable time are merely dropped.
std::optional<State> State::fromJson(const QJsonValue& value) {
  QJsonObject object = value.toObject();
  QJsonValue pendingJson = object.value("pending");
  QJsonValue journeyJson = object.value("journey");
  QJsonValue sentJson = object.value("journeySent");
  auto sentDay = stringAt(object, "sentDay");
  auto sentToday = integerAt(object, "sentToday");
  if (!value.isObject() || !pendingJson.isArray() || !journeyJson.isObject() ||
      !sentJson.isArray() || !sentDay || !sentToday) {
    return std::nullopt;
  }
  State state;
  for (const QJsonValue& item : pendingJson.toArray()) {
    auto entry = Entry::fromJson(item);
    if (!entry) {
      return std::nullopt;
    }
    if (!entry->ts.isEmpty()) {
      state.pending.append(*entry);
    }
  }
  // New kinds are appended at the end, so cutting from the front drops those that came in first.
  if (state.pending.size() > FailureRecords::maxPending) {
    state.pending.remove(0, state.pending.size() - FailureRecords::maxPending);
  }
  QJsonObject journey = journeyJson.toObject();
  for (auto it = journey.begin(); it != journey.end(); ++it) {
    auto stamp = Stamp::fromJson(it.value());
    if (!stamp) {
      return std::nullopt;
    }
    if (journeyStepFromRawValue(it.key()) && !stamp->ts.isEmpty()) {
      state.journey.insert(it.key(), *stamp);
    }
  }
  QStringList sent;
  for (const QJsonValue& item : sentJson.toArray()) {
    if (!item.isString()) {
      return std::nullopt;
    }
    if (journeyStepFromRawValue(item.toString())) {
      sent.append(item.toString());
    }
  }
  state.journeySent = sortedUnique(sent);
  state.uploadID = boundedToken(stringAt(object, "uploadID"));
  state.bundleUploadID = boundedToken(stringAt(object, "bundleUploadID"));
  state.bundleCode = boundedToken(stringAt(object, "bundleCode"));
  QJsonValue body = object.value("uploadBody");
  // A body without a usable uploadID is not kept: prepareBatch resends a body only together with
  // its id.
  if (state.uploadID && body.isObject()) {
    state.uploadBody = body.toObject();
  }
  state.sentDay = *sentDay;
  // The lower bound removes negative counts; the upper one leaves room for settle to add 1 without
  // overflowing int.
  state.sentToday = int(std::clamp<qint64>(*sentToday, 0, 1 << 30));
  return state;
}

namespace FailureRecords {

// ---- Names and codes
// ------------------------------------------------------------------------------

namespace {

// Compares ASCII ranges because QChar's own letter tests would also accept accented and other
// scripts' letters.
bool inCodeAlphabet(QChar c) {
  ushort u = c.unicode();
  return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' ||
         u == '.' || u == ':' || u == '/' || u == '-';
}

}  // namespace

// Whitespace marks text as prose, which is replaced whole: "disk full" gives "unspecified".
// Otherwise characters outside the alphabet are dropped, so "a+b" gives "ab" and "+++" gives
// "none". Applying it to its own result changes nothing, so codes survive being read back from the
// file.
QString sanitize(const QString& text) {
  if (std::any_of(text.begin(), text.end(), [](QChar c) { return c.isSpace(); })) {
    return QStringLiteral("unspecified");
  }
  QString kept;
  for (QChar c : text) {
    if (inCodeAlphabet(c)) {
      kept.append(c);
      // Counts kept characters, not those read, so dropped ones don't use up the 60.
      if (kept.size() == 60) {
        break;
      }
    }
  }
  return kept.isEmpty() ? QStringLiteral("none") : kept;
}

// Domain and number are sanitized as one text: a domain containing a space makes the whole code
// "unspecified", number included.
QString code(const std::optional<FailureError>& error) {
  if (!error) {
    return QStringLiteral("none");
  }
  return sanitize(error->domain + QLatin1Char('.') + QString::number(error->code));
}

// All or nothing, unlike sanitize: "save_2" passes, while "Save", "2nd" and anything over 40
// characters become "other". The empty test has to come first, since front() and begin() + 1 need
// a character.
QString sanitizeID(const QString& text) {
  auto lowerLetter = [](QChar c) { return c >= QLatin1Char('a') && c <= QLatin1Char('z'); };
  auto tail = [&](QChar c) {
    return lowerLetter(c) || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
           c == QLatin1Char('_');
  };
  bool matches = !text.isEmpty() && text.size() <= 40 && lowerLetter(text.front()) &&
                 std::all_of(text.begin() + 1, text.end(), tail);
  return matches ? text : QStringLiteral("other");
}

// Whole seconds in UTC with a trailing Z. The first ten characters are the UTC date, which
// prepareBatch takes as sentDay.
QString iso(const QDateTime& date) {
  return date.toUTC().toString(Qt::ISODate);
}

// Derives a stable key for the records map from the claims in the token's first part. The result
// is a SHA-256 digest in Base64, so the map is keyed without the claims themselves. Any token that
// does not fit the expected form gives absent.
std::optional<QString> accountKey(const std::optional<QString>& token) {
  if (!token) {
    return std::nullopt;
  }
  QStringList parts = token->split(QLatin1Char('.'), Qt::KeepEmptyParts);
  if (parts.size() != 2 || parts[1].isEmpty()) {
    return std::nullopt;
  }
  // Turns the URL-safe Base64 alphabet into the standard one and pads to a multiple of four: 10
  // characters get two '='.
  QByteArray encoded = parts[0].toLatin1().replace('-', '+').replace('_', '/');
  while (encoded.size() % 4 != 0) {
    encoded.append('=');
  }
  // Without the abort flag Qt skips invalid characters and decodes the rest, which could yield
  // different bytes instead of a failure.
  auto decoded = QByteArray::fromBase64Encoding(
      encoded, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) {
    return std::nullopt;
  }
  QJsonParseError error;
  QJsonDocument document = QJsonDocument::fromJson(*decoded, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) {
    return std::nullopt;
  }
  QJsonObject claims = document.object();
  // An empty claim counts as missing, so an empty "cid" falls through to "sub".
  auto nonEmpty = [&](const char* key) {
    auto text = stringAt(claims, QString::fromLatin1(key));
    return text && !text->isEmpty() ? text : std::nullopt;
  };
  auto typ = stringAt(claims, "typ");
  auto aud = nonEmpty("aud");
  auto identity = nonEmpty("cid");
  if (!identity) {
    identity = nonEmpty("sub");
  }
  // An absent typ compares unequal to the text, so it is refused here too.
  if (typ != QStringLiteral("acct") || !aud || !identity) {
    return std::nullopt;
  }
  // The zero byte keeps the two parts apart: "ab" with "c" and "a" with "bc" would otherwise hash
  // alike. Changing this material changes every key, and records stored under the old ones would
  // no longer be found.
  QByteArray material = aud->toUtf8() + '\0' + identity->toUtf8();
  return QString::fromLatin1(
      QCryptographicHash::hash(material, QCryptographicHash::Sha256).toBase64());
}

// ---- The records file's contents
// --------------------------------------------------------------------

std::optional<RecordsMap> decodeRecords(const QByteArray& bytes) {
  // Accepts two forms: an object of states by account key, or one bare state. Absent means neither
  // fits, which is different from an empty object, which gives an empty map.
  QJsonParseError error;
  QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) {
    return std::nullopt;
  }
  QJsonObject object = document.object();
  RecordsMap records;
  bool allStates = true;
  // Stops at the first value that is no state. In a bare state the values are arrays, texts and
  // numbers or objects lacking the required keys, so it ends up in the second attempt below.
  for (auto it = object.begin(); it != object.end() && allStates; ++it) {
    auto state = State::fromJson(it.value());
    allStates = state.has_value();
    if (state) {
      records.insert(it.key(), *state);
    }
  }
  if (allStates) {
    return records;
  }
  // A bare state names no account, so it goes under the empty key.
  if (auto bare = State::fromJson(object)) {
    return RecordsMap{{QString(), *bare}};
  }
  return std::nullopt;
}

QByteArray encodeRecords(const RecordsMap& records) {
  QJsonObject object;
  for (auto it = records.begin(); it != records.end(); ++it) {
    object.insert(it.key(), it.value().toJson());
  }
  return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// ---- Merging
// ------------------------------------------------------------------------------------------

void addFailure(State& state, const Entry& entry) {
  // A repeated kind adds to the entry already there, which keeps its first time and its place:
  // counts 3 and 1 become one entry of 4.
  auto same = std::find_if(state.pending.begin(), state.pending.end(),
                           [&](const Entry& pending) { return pending.sameKind(entry); });
  if (same != state.pending.end()) {
    same->count = std::min(same->count + entry.count, maxCount);
  } else {
    state.pending.append(entry);
    // When a new kind exceeds the limit, the one at the front is given up for it.
    if (state.pending.size() > maxPending) {
      state.pending.remove(0, state.pending.size() - maxPending);
    }
  }
  // Has an effect only while first_action has no stamp; addStep leaves an existing one alone.
  addStep(state, JourneyStep::first_action, Stamp{entry.ts, entry.feature});
}

// The first stamp of a step stands. The result tells whether the state changed.
bool addStep(State& state, JourneyStep step, const Stamp& stamp) {
  QString name = rawValue(step);
  if (state.journey.contains(name)) {
    return false;
  }
  state.journey.insert(name, stamp);
  return true;
}

// ---- Batches and answers
// ---------------------------------------------------------------------------

namespace {

// Also guards against a clock set back. With the 10th stored, the 11th starts a new day; the 9th
// does not, so the count survives a one-day slip; the 8th does, since a date far ahead would
// otherwise hold the daily limit until it came. Empty or unreadable text counts as a new day.
bool startsNewDay(const QString& sentDay, const QDate& today) {
  QDate sent = QDate::fromString(sentDay, Qt::ISODate);
  return !sent.isValid() || today > sent || today.daysTo(sent) > 1;
}

// The batch a kept body holds, read with the rules of the file; absent when it holds another
// upload or anything the store would not have written.
std::optional<Batch> keptBatch(const QJsonObject& body, const QString& uploadID) {
  QJsonValue events = body.value("events");
  QJsonValue journey = body.value("journey");
  if (body.value("upload_id").toString() != uploadID || !events.isArray() || !journey.isArray() ||
      events.toArray().size() > maxPending) {
    return std::nullopt;
  }
  // The kept body goes in unchanged beside the entries and steps read from it, so a repeat sends
  // the same content while settle can still subtract exactly what that content held.
  Batch batch{{}, {}, uploadID, body};
  for (const QJsonValue& item : events.toArray()) {
    std::optional<Entry> entry = Entry::fromJson(item);
    // Refuses the body where State::fromJson would skip the entry: a batch with fewer entries than
    // its body would leave sent failures pending.
    if (!entry || entry->ts.isEmpty()) {
      return std::nullopt;
    }
    batch.entries.append(*entry);
  }
  for (const QJsonValue& item : journey.toArray()) {
    QString step = item.toObject().value("step").toString();
    std::optional<Stamp> stamp = Stamp::fromJson(item);
    if (!journeyStepFromRawValue(step) || !stamp || stamp->ts.isEmpty()) {
      return std::nullopt;
    }
    batch.journey.append({step, *stamp});
  }
  return batch;
}

}  // namespace

// Picks what to send next, or absent when the daily limit is reached or there is nothing to send.
// The state may change even then, through new stamps, a new day or a dropped body, so it needs
// saving either way. Entries stay in pending until settle removes them.
std::optional<Batch> prepareBatch(State& state, const QDateTime& now, const QString& newUploadID) {
  QString ts = iso(now);
  // These stamps are journey items of their own, so a state that has sent nothing yet yields a
  // batch even without failures.
  addStep(state, JourneyStep::opened, Stamp{ts, std::nullopt});
  addStep(state, JourneyStep::signed_in, Stamp{ts, std::nullopt});
  // Both the comparison and the stored day use UTC, so a change of time zone does not reset the
  // count.
  if (startsNewDay(state.sentDay, now.toUTC().date())) {
    state.sentDay = ts.left(10);
    state.sentToday = 0;
  }
  if (state.sentToday >= maxUploadsPerDay) {
    return std::nullopt;
  }
  // An unfinished upload goes first, under its old id and with its old content; failures recorded
  // since then wait for a later batch.
  if (state.uploadID && state.uploadBody) {
    if (std::optional<Batch> kept = keptBatch(*state.uploadBody, *state.uploadID)) {
      return kept;
    }
    // The id is dropped along with the unusable body, so that different content does not go out
    // under it.
    state.uploadID.reset();
    state.uploadBody.reset();
  }
  Batch batch;
  for (auto it = state.journey.begin(); it != state.journey.end(); ++it) {
    if (!state.journeySent.contains(it.key())) {
      batch.journey.append({it.key(), it.value()});
    }
  }
  if (state.pending.isEmpty() && batch.journey.isEmpty()) {
    return std::nullopt;
  }
  // An id that is still set, with no body kept, is used again; settle is what clears it after an
  // answer.
  if (!state.uploadID) {
    state.uploadID = newUploadID;
  }
  batch.uploadID = *state.uploadID;
  batch.entries = state.pending.mid(0, maxPending);
  return batch;
}

// Applies the service's answer. 2xx means taken; 400 and 413 reject the content itself, so
// repeating it would not help and it is given up too. Any other status returns false and leaves
// the state untouched for another try.
bool settle(State& state, int status, const QList<Entry>& sent, const QStringList& steps) {
  bool settled = (status >= 200 && status <= 299) || status == 400 || status == 413;
  if (!settled) {
    return false;
  }
  // Subtracts instead of clearing, since failures may have been added during the upload: with 5
  // pending and 3 sent, 2 remain. A kind already pushed out by the size limit is skipped.
  for (const Entry& entry : sent) {
    auto pending = std::find_if(state.pending.begin(), state.pending.end(),
                                [&](const Entry& candidate) { return candidate.sameKind(entry); });
    if (pending == state.pending.end()) {
      continue;
    }
    if (pending->count > entry.count) {
      pending->count -= entry.count;
    } else {
      state.pending.erase(pending);
    }
  }
  state.journeySent = sortedUnique(state.journeySent + steps);
  // Clearing the id makes the next batch a new upload.
  state.uploadID.reset();
  state.uploadBody.reset();
  state.bundleUploadID.reset();
  state.bundleCode.reset();
  // Refused uploads count towards the daily limit as well.
  state.sentToday += 1;
  return true;
}

// ---- Two processes, one file
// -----------------------------------------------------------------------------

namespace {

// 0 stands for a kind that is not in the list.
int countOfKind(const QList<Entry>& entries, const Entry& kind) {
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const Entry& entry) { return entry.sameKind(kind); });
  return it == entries.end() ? 0 : it->count;
}

// Each kind moves by what this process added or settled since base.
QList<Entry> mergedPending(QList<Entry> disk, const QList<Entry>& base, const QList<Entry>& ours) {
  // Applies this process's change to the file's count instead of overwriting it: base 2, ours 5
  // and disk 4 give a change of 3 and a result of 7.
  QList<Entry> kinds = ours;
  // Kinds settled here are missing from ours, so they join with a count of 0 and give a negative
  // change: base 3 and disk 5 leave 2.
  for (const Entry& entry : base) {
    if (countOfKind(ours, entry) == 0) {
      kinds.append(Entry{entry.ts, entry.event, entry.feature, entry.account_kind, 0, entry.code});
    }
  }
  for (const Entry& kind : kinds) {
    int change = kind.count - countOfKind(base, kind);
    if (change == 0) {
      continue;
    }
    auto it = std::find_if(disk.begin(), disk.end(),
                           [&](const Entry& entry) { return entry.sameKind(kind); });
    if (it != disk.end()) {
      it->count = std::min(it->count + change, maxCount);
      // Reached when another process has also reduced the kind; nothing is left to report.
      if (it->count <= 0) {
        disk.erase(it);
      }
    } else if (change > 0) {
      // Only the gain is added: base 2 and ours 5 with nothing on disk gives 3. A loss has nothing
      // to be taken from and is ignored.
      Entry added = kind;
      added.count = std::min(change, maxCount);
      disk.append(added);
    }
  }
  if (disk.size() > maxPending) {
    disk.remove(0, disk.size() - maxPending);
  }
  return disk;
}

// A count belongs to its day; for another day it is worth 0.
int uploadsOn(const State& state, const QString& day) {
  return state.sentDay == day ? state.sentToday : 0;
}

// Starts from the file's state and lays this process's changes since base over it. Where both have
// stamped a step, the file's stamp stays.
State mergedState(State disk, const State& base, const State& ours) {
  disk.pending = mergedPending(disk.pending, base.pending, ours.pending);
  for (auto it = ours.journey.begin(); it != ours.journey.end(); ++it) {
    if (!disk.journey.contains(it.key())) {
      disk.journey.insert(it.key(), it.value());
    }
  }
  disk.journeySent = sortedUnique(disk.journeySent + ours.journeySent);
  // std::tie gives references, so the four fields can be compared and also assigned as one. They
  // describe a single upload and must move together, or an id could end up beside another upload's
  // body.
  auto batchOf = [](auto& state) {
    return std::tie(state.uploadID, state.uploadBody, state.bundleUploadID, state.bundleCode);
  };
  // When this process has not touched its upload, whatever the file holds stays, including one
  // begun by another process.
  if (batchOf(ours) != batchOf(base)) {
    batchOf(disk) = batchOf(ours);
  }
  // Dates in ISO form sort as text, so the greater string is the later day. Uploads are then
  // merged by difference: on one day, base 1, ours 2 and disk 3 give 4. If base and disk are still
  // on the day before, they count 0 and ours alone remains.
  QString day = std::max(disk.sentDay, ours.sentDay);
  int ourUploads = uploadsOn(ours, day) - uploadsOn(base, day);
  disk.sentToday = std::max(0, uploadsOn(disk, day) + ourUploads);
  disk.sentDay = day;
  return disk;
}

}  // namespace

// Accounts found only on disk, or unchanged here, pass through as the file has them. An account
// missing from ours is not removed.
RecordsMap mergeRecords(const RecordsMap& disk, const RecordsMap& base, const RecordsMap& ours) {
  RecordsMap merged = disk;
  for (auto it = ours.begin(); it != ours.end(); ++it) {
    // An account new since base gives a default State, so all its counts in ours are gains.
    State before = base.value(it.key());
    if (it.value() != before || !merged.contains(it.key())) {
      merged.insert(it.key(), mergedState(disk.value(it.key()), before, it.value()));
    }
  }
  return merged;
}

// ---- Bodies
// ---------------------------------------------------------------------------------------------

qint64 buildNumber(const QString& build) {
  // Takes an optional sign and plain digits: "+42" gives 42 and "-7" gives -7. Anything else, such
  // as "1.2.3" or a lone sign, gives 0.
  QStringView digits(build);
  bool negative = false;
  if (!digits.isEmpty() &&
      (digits.front() == QLatin1Char('+') || digits.front() == QLatin1Char('-'))) {
    negative = digits.front() == QLatin1Char('-');
    digits = digits.mid(1);
  }
  if (digits.isEmpty()) {
    return 0;
  }
  qint64 value = 0;
  for (QChar c : digits) {
    // The limit is tested before multiplying, so value * 10 plus a digit of up to 9 cannot
    // overflow; a number too large gives 0.
    if (c < QLatin1Char('0') || c > QLatin1Char('9') ||
        value > (std::numeric_limits<qint64>::max() - 9) / 10) {
      return 0;
    }
    value = value * 10 + (c.unicode() - '0');
  }
  return negative ? -value : value;
}

namespace {

// Narrower than sanitizeID in that digits are refused, and wider in that a leading underscore
// passes.
bool isCountKey(const QString& key) {
  return !key.isEmpty() && key.size() <= 40 && std::all_of(key.begin(), key.end(), [](QChar c) {
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || c == QLatin1Char('_');
  });
}

// Unlike Entry::toJson, this writes an explicit null for an absent account_kind. stringAt reads
// null as absent, so Entry::fromJson in keptBatch still gets the same entry back.
QJsonArray eventsJson(const QList<Entry>& events) {
  QJsonArray array;
  for (const Entry& entry : events.mid(0, maxPending)) {
    array.append(QJsonObject{
        {"ts", entry.ts},
        {"event", entry.event},
        {"feature", entry.feature},
        {"count", entry.count},
        {"code", entry.code},
        {"account_kind", entry.account_kind ? QJsonValue(*entry.account_kind) : QJsonValue()},
    });
  }
  return array;
}

}  // namespace

// Version, build and device are read when the body is built, so a body kept for a repeat goes on
// reporting those of its first attempt.
QJsonObject payload(const QList<Entry>& events, const QList<QPair<QString, Stamp>>& journey,
                    const QString& uploadID, const std::optional<QString>& bundle,
                    const QMap<QString, int>& counts) {
  QJsonArray journeyJson;
  for (const auto& [step, stamp] : journey) {
    QJsonObject item{{"step", step}, {"ts", stamp.ts}};
    insertOptional(item, QStringLiteral("feature"), stamp.feature);
    journeyJson.append(item);
  }
  QJsonObject body{
      {"schema", "orvanti.struggle.v1"},
      {"upload_id", uploadID},
      {"version", Feedback::version()},
      {"build", buildNumber(Feedback::build())},
      {"os", Device::os()},
      {"hw", Device::hardware()},
      {"signed_in", true},
      {"tracks_success", Feedback::tracksSuccess()},
      {"events", eventsJson(events)},
      {"journey", journeyJson},
  };
  insertOptional(body, QStringLiteral("bundle_id"), bundle);
  QJsonObject countsJson;
  // Keys that are skipped do not use up the limit. QMap iterates in key order, so when there are
  // too many the alphabetically first ones are sent.
  for (auto it = counts.begin(); it != counts.end() && countsJson.size() < maxCountKeys; ++it) {
    if (it.value() >= 0 && isCountKey(it.key())) {
      countsJson.insert(it.key(), it.value());
    }
  }
  if (!countsJson.isEmpty()) {
    body.insert("counts", countsJson);
  }
  return body;
}

// Reuses payload and then adjusts it: upload_id was only a placeholder and goes, and insert
// replaces the schema already there. The journey stays in the body as an empty array.
QJsonObject bundlePayload(const QString& reason, const QList<Entry>& events,
                          const QMap<QString, int>& counts) {
  QJsonObject body = payload(events, {}, QString(), std::nullopt, counts);
  body.remove("upload_id");
  body.insert("schema", "loomstead.failure-bundle.v1");
  body.insert("app", Feedback::appKey());
  body.insert("reason", reason);
  return body;
}

}  // namespace FailureRecords
