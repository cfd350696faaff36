#pragma once
// Failure records and journey milestones per signed-in account (`FailureRecords`), their upload
// as struggle batches to the account service, and diagnostics bundles for the feedback service.
//
// An app that embeds the library calls Feedback::startRecords() when it starts,
// Feedback::failed() when something went wrong for the person, and Feedback::tried() /
// Feedback::succeeded() at milestones; it supplies the account token through
// Feedback::setAccountToken(). Every entry point returns at once: the work runs on one serial
// records queue (a worker thread), the file is written by a writer thread of its own, and the
// network requests go through Feedback::session(). The library's Qt event loop must run for the
// network answers and for token hooks that answer later.
//
// Asynchronous results (snapshot, uploadNow, diagnosticsBundle, flush) are QFutures finished on
// the records queue; continue with future.then(contextObject, ...). Nothing here throws.

#include <QDateTime>
#include <QFuture>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>

#include "delivery/delivery.hpp"

// ---- Vocabulary ---------------------------------------------------------------------------------

// The common feature names offered to callers, in the order of allFleetFeatures().
enum class FleetFeature {
  signin,
  onboarding,
  open,
  sync,
  save,
  share,
  purchase,
  search,
  ai,
  capture,
  playback,
  settings,
  permission,
  network,
  other,
  import_,  // "import"
  export_,  // "export"
};
QString rawValue(FleetFeature feature);
QList<FleetFeature> allFleetFeatures();

enum class JourneyStep { opened, signed_in, first_action, first_success };
QString rawValue(JourneyStep step);
std::optional<JourneyStep> journeyStepFromRawValue(const QString& raw);
QList<JourneyStep> allJourneySteps();

// A feature as callers pass it: a FleetFeature, any enumeration of the caller's own with a
// `QString rawValue(E)` found by argument-dependent lookup, or plain text.
class FeatureName {
 public:
  FeatureName(FleetFeature feature) : raw_(rawValue(feature)) {}  // NOLINT: implicit by design
  FeatureName(QString raw) : raw_(std::move(raw)) {}              // NOLINT
  FeatureName(const char* raw) : raw_(QString::fromUtf8(raw)) {}  // NOLINT
  template <typename E>
  requires std::is_enum_v<E> && requires(E e) {
    { rawValue(e) } -> std::convertible_to<QString>;
  }
  FeatureName(E feature) : raw_(rawValue(feature)) {}  // NOLINT

  const QString& raw() const { return raw_; }

 private:
  QString raw_;
};

// An error as failure codes name it: a domain and a number ("NSURLErrorDomain", -1009).
struct FailureError {
  QString domain;
  qint64 code = 0;

  FailureError(QString errorDomain, qint64 errorCode)
      : domain(std::move(errorDomain)), code(errorCode) {}
  // The category's name and the value ("generic", 28).
  FailureError(const std::error_code& error);  // NOLINT: implicit by design
  // "Loomstead.ScreenshotUploadError" and the kind's position: http 0, transport 1,
  // notConfigured 2, badResponse 3.
  FailureError(const ScreenshotUploadError& error);  // NOLINT
};

// ---- Stored values ------------------------------------------------------------------------------

// One aggregated failure record.
struct Entry {
  QString ts;  // first occurrence, e.g. "2026-12-18T20:30:00Z"
  QString event;
  QString feature;
  std::optional<QString> account_kind;
  int count = 1;  // 1 to 10,000
  QString code;

  // Same event, feature, account kind and code; ts and count do not take part.
  bool sameKind(const Entry& other) const;
  QJsonObject toJson() const;
  // Absent when a required key (ts, event, feature, count, code) is missing or of another type.
  // The values are held to the rules they were recorded with; a ts that is no time is left
  // empty (such an entry is not kept).
  static std::optional<Entry> fromJson(const QJsonValue& value);
  friend bool operator==(const Entry&, const Entry&) = default;
};

// One milestone.
struct Stamp {
  QString ts;
  std::optional<QString> feature;

  QJsonObject toJson() const;
  static std::optional<Stamp> fromJson(const QJsonValue& value);
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

// Everything kept for one account.
struct State {
  QList<Entry> pending;          // oldest first, at most maxPending
  QMap<QString, Stamp> journey;  // step raw value -> stamp; a step is never overwritten
  QStringList journeySent;       // sorted ascending, no duplicates
  std::optional<QString> uploadID;
  std::optional<QString> bundleUploadID;
  std::optional<QString> bundleCode;
  // The body sent under uploadID: a repeat carries it unchanged, so that a service that drops
  // repeats by identifier loses nothing; what came later goes in the next batch.
  std::optional<QJsonObject> uploadBody;
  QString sentDay;  // "YYYY-MM-DD" that sentToday counts
  int sentToday = 0;

  QJsonObject toJson() const;
  // pending, journey, journeySent, sentDay and sentToday are required.
  static std::optional<State> fromJson(const QJsonValue& value);
  friend bool operator==(const State&, const State&) = default;
};

// The records file: account key -> State.
using RecordsMap = QMap<QString, State>;

namespace FailureRecords {

inline constexpr int maxPending = 50;
inline constexpr int maxUploadsPerDay = 12;
inline constexpr int maxCount = 10000;
// Keys of Feedback::recordCounts that go into one body.
inline constexpr int maxCountKeys = 100;
// Failures handed to the queue and not yet stored; more are dropped (and logged once).
inline constexpr int maxQueuedFailures = 10000;
// Changes reach the file at most this long after they were made (all changes of the window
// in one write); flush() writes at once.
inline constexpr double writeDelay = 2.0;  // seconds

// Delay before an upload after a new record; 45 seconds unless set.
double debounce();
void setDebounce(double seconds);

// ---- Pure rules ---------------------------------------------------------------------------------

// "unspecified" for text with white space or line breaks; otherwise only the characters of
// "A-Za-z0-9_.:/-", the first 60 of them, or "none" when nothing is left.
QString sanitize(const QString& text);
// "none" without an error, else sanitize(domain + "." + code).
QString code(const std::optional<FailureError>& error);
// The text when it matches ^[a-z][a-z0-9_]{0,39}$, else "other".
QString sanitizeID(const QString& text);
// ISO 8601 in UTC with whole seconds and a trailing Z.
QString iso(const QDateTime& date);
// The account key of a bearer token: base64 of SHA-256(aud + NUL + (cid or sub)) from a
// two-part token whose payload has "typ" "acct"; absent for anything else.
std::optional<QString> accountKey(const std::optional<QString>& token);

// The whole file's contents: a map of states, else one bare state under "", else absent.
std::optional<RecordsMap> decodeRecords(const QByteArray& bytes);
QByteArray encodeRecords(const RecordsMap& records);

// A failure merged into (or appended to) the state, with the first_action milestone set when
// missing. `entry` is already sanitised; its count is added and capped at maxCount.
void addFailure(State& state, const Entry& entry);
// False when the step was already there (nothing changes).
bool addStep(State& state, JourneyStep step, const Stamp& stamp);

struct Batch {
  QList<Entry> entries;                  // the first maxPending pending entries
  QList<QPair<QString, Stamp>> journey;  // not yet sent, by step name ascending
  QString uploadID;
  std::optional<QJsonObject> keptBody;  // the body sent before under uploadID
};
// Prepares the state for an upload at `now` (opened and signed_in milestones, the day's count)
// and returns the batch, or absent when the daily cap is reached or there is nothing to send.
// `newUploadID` names the batch when the state has no uploadID yet; a batch kept with its body
// is that body again. A new day starts only when it is later than sentDay (or sentDay lies more
// than a day ahead, stamped by a clock that was wrong).
std::optional<Batch> prepareBatch(State& state, const QDateTime& now, const QString& newUploadID);
// Applies the service's status to the state: a settled batch (2xx, 400, 413) is removed (counts
// that arrived during the upload stay), its steps marked sent, the upload identifiers cleared and
// the day's count raised. True when the batch was settled.
bool settle(State& state, int status, const QList<Entry>& sent, const QStringList& steps);

// The records of this process (`ours`, made from `base`, what it last read or wrote) merged
// into what another process left in the file (`disk`): counts and the day's uploads add up by
// their changes since `base`, milestones and sent steps unite, the kept batch is ours when we
// changed it.
RecordsMap mergeRecords(const RecordsMap& disk, const RecordsMap& base, const RecordsMap& ours);

// The struggle body.
QJsonObject payload(const QList<Entry>& events, const QList<QPair<QString, Stamp>>& journey,
                    const QString& uploadID, const std::optional<QString>& bundle,
                    const QMap<QString, int>& counts);
// The diagnostics bundle body of the built-in upload.
QJsonObject bundlePayload(const QString& reason, const QList<Entry>& events,
                          const QMap<QString, int>& counts);
// Feedback::build() as a decimal integer (optional sign), 0 when it is not one.
qint64 buildNumber(const QString& build);

// ---- The device description ---------------------------------------------------------------------

namespace Device {
inline const QString platform = QStringLiteral("macos");  // what the services know clients by
// "Linux " + the kernel's major.minor.patch, e.g. "Linux 6.1.0".
QString os();
// SIMULATOR_MODEL_IDENTIFIER when set, else the DMI product name; empty when neither says.
QString model();
// {"ram_gb", "chip" (when known), "model" (when known)}.
QJsonObject hardware();

// The pure halves, from the texts of /proc/sys/kernel/osrelease, /proc/meminfo and
// /proc/cpuinfo.
QString osFromKernelRelease(const QString& release);
int ramGigabytes(const QString& meminfo);
QString chipFromCpuinfo(const QString& cpuinfo);
QJsonObject hardwareOf(int ramGB, const QString& chip, const QString& model);
}  // namespace Device

// ---- Time
// -----------------------------------------------------------------------------------------

// The store's clock: the current time and its timers. Tests install one they move by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual QDateTime now() = 0;
  // Calls `fire` once after `seconds` (from any thread, never inside this call).
  virtual void after(double seconds, std::function<void()> fire) = 0;
};
// The wall clock with timers on the records queue.
std::shared_ptr<Clock> systemClock();
void setClock(std::shared_ptr<Clock> clock);  // nullptr: the system clock
std::shared_ptr<Clock> clock();

// ---- Entry points -------------------------------------------------------------------------------

void record(const QString& event, const QString& feature, const std::optional<QString>& account,
            int count, const QString& code, const QDateTime& now);
void step(JourneyStep step, const std::optional<QString>& feature, const QDateTime& now);
void step(JourneyStep step, const std::optional<QString>& feature = std::nullopt);
void start(const QDateTime& now);

// The state of the current account once every earlier record is stored.
QFuture<State> snapshot();
// Sends the current account's batch; true only when the service accepted it (2xx).
QFuture<bool> uploadNow(const QDateTime& now);
// Builds and posts a diagnostics bundle, or asks Feedback::diagnosticsUploader when set (20 s at
// most); the reference code, or absent.
QFuture<std::optional<QString>> diagnosticsBundle(const QString& reason,
                                                  const QList<Entry>& events);

// Where the records are kept: <data home>/<application id, else the app key, else
// "app">/Loomstead/records.json; absent when there is no data home (memory only then).
std::optional<QString> recordsFilePath();
// Writes every change made so far to the file now.
QFuture<void> flush();
// Writes what is pending and waits for it (2 s at most): for a process about to end without
// exit(), e.g. through _exit(). SIGTERM, SIGINT and SIGHUP do this by themselves once the store
// has been used, then end the process as they would have.
void flushBeforeExit();

// Forgets this process's memory (as a restart would) after writing what is pending; the file
// stays. Settings and the clock are left alone.
void resetForTesting();

}  // namespace FailureRecords

// ---- The embedding interface --------------------------------------------------------------------

namespace Feedback {

struct Failure {
  std::optional<QString> reason = {};      // becomes the code through sanitize
  std::optional<FailureError> error = {};  // used when there is no reason, through code()
  QString event = QStringLiteral("action_failed");
  std::optional<QString> account = {};  // the kind of account
  int count = 1;
};

// The embedding surface started (once per start).
void startRecords();
// Something went wrong for the person, e.g. failed(FleetFeature::sync, {.reason = "E42"}).
void failed(const FeatureName& feature, const Failure& failure = {});
// The first_action and first_success milestones.
void tried(const FeatureName& feature);
void succeeded(const FeatureName& feature);

}  // namespace Feedback
