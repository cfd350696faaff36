/*
 * Keeps the library's process-wide settings in one static record behind one mutex, next to the
 * fixed texts of the report kinds and the search for a contact address. Getters copy a field out
 * under the lock and setters replace it under the lock, so callers work on their own copy and
 * hooks run with the lock released. Product name, version and build are filled from the
 * application's metadata when first read. The observers of sent reports share the mutex but live
 * outside the record, which is why a reset leaves them registered.
 */
#include <QHashFunctions>
#include <QMutex>
#include <cmath>

#include "settings/settings.hpp"

// ---- FeedbackIntent ---------------------------------------------------------------------------

namespace {

struct IntentTexts {
  const char* raw;
  const char* label;
  const char* shortLabel;
  const char* icon;
  const char* prompt;
  const char* noun;
};

// The enum value is the row index, so the rows must follow the order of FeedbackIntent::Case: bug
// is 1 and picks "Report a bug". A new case needs its row at the same position.
const IntentTexts& textsOf(FeedbackIntent::Case c) {
  static const IntentTexts texts[] = {
      {"idea", "Share an idea", "Idea", "lightbulb.fill", "What would make this better for you?",
       "idea"},
      {"bug", "Report a bug", "Bug", "ladybug.fill",
       "What went wrong? What did you expect to happen instead?", "report"},
      {"praise", "Send feedback", "Feedback", "text.bubble.fill",
       "What's on your mind? We read every word.", "feedback"},
  };
  return texts[int(c)];
}

}  // namespace

std::optional<FeedbackIntent> FeedbackIntent::fromRawValue(const QString& raw) {
  // The comparison is exact, so "Bug" finds nothing. A new kind is recognised only once allCases()
  // lists it.
  for (FeedbackIntent intent : allCases()) {
    if (raw == intent.rawValue()) {
      return intent;
    }
  }
  return std::nullopt;
}

QString FeedbackIntent::rawValue() const {
  return QString::fromUtf8(textsOf(case_).raw);
}
QString FeedbackIntent::label() const {
  return QString::fromUtf8(textsOf(case_).label);
}
QString FeedbackIntent::shortLabel() const {
  return QString::fromUtf8(textsOf(case_).shortLabel);
}
QString FeedbackIntent::icon() const {
  return QString::fromUtf8(textsOf(case_).icon);
}
QString FeedbackIntent::prompt() const {
  return QString::fromUtf8(textsOf(case_).prompt);
}
QString FeedbackIntent::noun() const {
  return QString::fromUtf8(textsOf(case_).noun);
}

size_t qHash(FeedbackIntent intent, size_t seed) {
  return ::qHash(int(intent.value()), seed);
}

size_t qHash(const FeedbackSubject& subject, size_t seed) {
  // Hashes the same three fields that the defaulted operator== compares, so equal subjects get
  // equal hashes. A field that equality ignores must not be added here.
  return qHashMulti(seed, subject.appKey, subject.name, subject.version);
}

// ---- FeedbackVoiceNote
// ----------------------------------------------------------------------------

QVariantMap FeedbackVoiceNote::bundleFields(const QString& audioURL,
                                            const std::optional<QString>& uploadError) const {
  QVariantMap fields;
  // Rounds to tenths: 12.36 becomes 123.6, then 124, then 12.4.
  fields.insert(QStringLiteral("voice_note_seconds"), std::round(seconds * 10) / 10);
  fields.insert(QStringLiteral("voice_note_words"), words);
  if (!audioURL.isEmpty()) {
    fields.insert(QStringLiteral("voice_note_url"), audioURL);
  }
  // Independent of the address above, so a map may carry both entries, one or neither.
  if (uploadError) {
    fields.insert(QStringLiteral("voice_note_upload"), QStringLiteral("failed: ") + *uploadError);
  }
  return fields;
}

// ---- Feedback settings
// ----------------------------------------------------------------------------

namespace Feedback {
namespace {

QColor defaultAccent() {
  return QColor::fromRgbF(0.784f, 0.659f, 0.447f, 1.0f);
}

// The order matters: resolveContactEmail() takes the first key that holds a plausible address.
QStringList defaultContactKeys() {
  return {QStringLiteral("orvanti.account.email"), QStringLiteral("orvantiAccountEmail"),
          QStringLiteral("account.email"), QStringLiteral("signedInEmail")};
}

// The initialisers here are the defaults, both at start and after resetForTesting(), which assigns
// a fresh record. A new setting needs its default only in this place.
struct Settings {
  QString appKey;
  QString ingestKey;
  std::optional<QString> productName;  // absent until first read or set
  std::optional<QString> version;
  std::optional<QString> build;
  std::optional<QColor> accentColor = defaultAccent();
  bool snapshotAttachedByDefault = true;
  bool snapshotOfferedWhenOff = false;
  // Three states: absent means the host made no choice, which differs from an explicit false.
  std::optional<bool> suppressPrompts;
  int screenshotMaxLongEdge = 1600;
  int screenshotMaxBytes = 1500000;
  std::shared_ptr<FeedbackPlatform::HttpSession> session;  // null: the shared session
  LogHandler logHandler;
  SnapshotProvider snapshotProvider;
  OffersPausedHook screenshotOffersPaused;
  DiagnosticsUploader diagnosticsUploader;
  DiagnosticsAttachment diagnosticsAttachment;
  BundleExtras bundleExtras;
  AccountToken accountToken;
  AccountTokenRefused accountTokenRefused;
  VoiceNoteRecorder voiceNoteRecorder;
  RecordCounts recordCounts;
  bool recordsEnabled = true;
  bool tracksSuccess = false;
  std::optional<QString> composerDiagCode;
  // Empty means nothing was assigned, and contactEmail() then searches the stores.
  QString assignedContact;
  QStringList contactEmailDefaultsKeys = defaultContactKeys();
};

// Settings are read from delivery work as well as the main thread; one lock keeps the values
// whole. It is never held while a hook runs.
QMutex& settingsMutex() {
  // Not recursive: code that holds it must not call a getter or setter of this namespace, or the
  // thread would wait for itself.
  static QMutex mutex;
  return mutex;
}

Settings& settings() {
  static Settings instance;
  return instance;
}

template <typename T>
T read(T Settings::*field) {
  // The copy is made before the lock is released, so the caller's value stays whole if another
  // thread replaces the setting.
  QMutexLocker lock(&settingsMutex());
  return settings().*field;
}

template <typename T, typename V>
void write(T Settings::*field, V&& value) {
  // The old value is replaced under the lock, so objects captured by a hook must not use these
  // settings in their destructors.
  QMutexLocker lock(&settingsMutex());
  settings().*field = std::forward<V>(value);
}

// Computes an identity value from the application's metadata on first read.
QString identity(std::optional<QString> Settings::*field,
                 QString (*compute)(const FeedbackPlatform::AppInfo&)) {
  {
    QMutexLocker lock(&settingsMutex());
    if (settings().*field) {
      return *(settings().*field);
    }
  }
  // Computed without the lock, so two threads may both get this far on a first read.
  QString computed = compute(FeedbackPlatform::appInfo());
  QMutexLocker lock(&settingsMutex());
  // Tested again because a setter or another reader may have filled the field in the meantime. The
  // value already there wins, so a name set by the host is not overwritten by the computed one.
  if (!(settings().*field)) {
    settings().*field = computed;
  }
  return *(settings().*field);
}

QString productFromInfo(const FeedbackPlatform::AppInfo& info) {
  if (!info.displayName.isEmpty()) {
    return info.displayName;
  }
  if (!info.name.isEmpty()) {
    return info.name;
  }
  // identity() stores this fallback like a real name, so it stays until a setter or a reset
  // replaces it.
  return QStringLiteral("this app");
}

QString versionFromInfo(const FeedbackPlatform::AppInfo& info) {
  // May be empty; identity() still stores it as present and does not compute it again.
  return info.shortVersion;
}
QString buildFromInfo(const FeedbackPlatform::AppInfo& info) {
  return info.build;
}

bool hasSpace(const QString& text) {
  // Covers tabs, line breaks and other Unicode white space as well as the plain space.
  return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isSpace(); });
}

}  // namespace

QString appKey() {
  return read(&Settings::appKey);
}
void setAppKey(const QString& key) {
  write(&Settings::appKey, key);
}
QString ingestKey() {
  return read(&Settings::ingestKey);
}
void setIngestKey(const QString& key) {
  write(&Settings::ingestKey, key);
}
QString productName() {
  return identity(&Settings::productName, productFromInfo);
}
void setProductName(const QString& name) {
  write(&Settings::productName, std::optional<QString>(name));
}
QString version() {
  return identity(&Settings::version, versionFromInfo);
}
void setVersion(const QString& value) {
  write(&Settings::version, std::optional<QString>(value));
}
QString build() {
  return identity(&Settings::build, buildFromInfo);
}
void setBuild(const QString& value) {
  write(&Settings::build, std::optional<QString>(value));
}
QString versionWithBuild() {
  // Version "1.2" and build "34" give "1.2 (34)"; an empty build leaves "1.2 ()". The two parts
  // are read under separate locks.
  return version() + QStringLiteral(" (") + build() + QLatin1Char(')');
}

std::optional<QColor> accentColor() {
  return read(&Settings::accentColor);
}
void setAccentColor(std::optional<QColor> color) {
  write(&Settings::accentColor, color);
}

QColor accentInk(const QColor& color) {
  if (!color.isValid()) {
    return Qt::white;
  }
  QColor rgb = color.toRgb();
  // A weighted sum of the stored components, without linearising them first. The default accent
  // gives about 0.167 + 0.471 + 0.032 = 0.67 and gets dark ink; pure red gives 0.2126 and gets
  // white. Exactly 0.55 also gets white.
  double luminance = 0.2126 * rgb.redF() + 0.7152 * rgb.greenF() + 0.0722 * rgb.blueF();
  if (luminance > 0.55) {
    return QColor::fromRgbF(0.1f, 0.1f, 0.12f, 1.0f);
  }
  return Qt::white;
}

bool snapshotAttachedByDefault() {
  return read(&Settings::snapshotAttachedByDefault);
}
void setSnapshotAttachedByDefault(bool on) {
  write(&Settings::snapshotAttachedByDefault, on);
}
bool snapshotOfferedWhenOff() {
  return read(&Settings::snapshotOfferedWhenOff);
}
void setSnapshotOfferedWhenOff(bool on) {
  write(&Settings::snapshotOfferedWhenOff, on);
}
bool capturesSnapshot() {
  // Either setting is enough, since a snapshot that is merely offered must have been taken too.
  return snapshotAttachedByDefault() || snapshotOfferedWhenOff();
}
std::optional<bool> suppressPrompts() {
  return read(&Settings::suppressPrompts);
}
void setSuppressPrompts(std::optional<bool> suppress) {
  write(&Settings::suppressPrompts, suppress);
}
int screenshotMaxLongEdge() {
  return read(&Settings::screenshotMaxLongEdge);
}
void setScreenshotMaxLongEdge(int pixels) {
  write(&Settings::screenshotMaxLongEdge, pixels);
}
int screenshotMaxBytes() {
  return read(&Settings::screenshotMaxBytes);
}
void setScreenshotMaxBytes(int bytes) {
  write(&Settings::screenshotMaxBytes, bytes);
}

QUrl serviceBaseUrl() {
  return FeedbackPlatform::feedbackServiceUrl();
}

namespace {
QUrl endpoint(const char* path) {
  QUrl url = serviceBaseUrl();
  // Extends the path and keeps the rest of the base address: a base path "/v1" with "/report"
  // gives "/v1/report". The argument must start with a slash.
  url.setPath(url.path() + QLatin1String(path));
  return url;
}
}  // namespace

QUrl reportEndpoint() {
  return endpoint("/report");
}
QUrl screenshotEndpoint() {
  return endpoint("/screenshot");
}
QUrl rewardsEndpoint() {
  return endpoint("/rewards");
}

std::shared_ptr<FeedbackPlatform::HttpSession> session() {
  auto chosen = read(&Settings::session);
  // Chosen anew on each call, so a replacement applies to later calls, and setting null returns to
  // the shared session. The returned pointer keeps a replaced session alive while its caller holds
  // it.
  return chosen ? chosen : FeedbackPlatform::sharedSession();
}
void setSession(std::shared_ptr<FeedbackPlatform::HttpSession> value) {
  write(&Settings::session, std::move(value));
}

LogHandler logHandler() {
  // As with the other hooks, the caller gets a copy and must test it for empty before calling.
  // Replacing the hook does not disturb a call already running on a copy.
  return read(&Settings::logHandler);
}
void setLogHandler(LogHandler handler) {
  write(&Settings::logHandler, std::move(handler));
}
SnapshotProvider snapshotProvider() {
  return read(&Settings::snapshotProvider);
}
void setSnapshotProvider(SnapshotProvider provider) {
  write(&Settings::snapshotProvider, std::move(provider));
}
OffersPausedHook screenshotOffersPaused() {
  return read(&Settings::screenshotOffersPaused);
}
void setScreenshotOffersPaused(OffersPausedHook hook) {
  write(&Settings::screenshotOffersPaused, std::move(hook));
}
DiagnosticsUploader diagnosticsUploader() {
  return read(&Settings::diagnosticsUploader);
}
void setDiagnosticsUploader(DiagnosticsUploader uploader) {
  write(&Settings::diagnosticsUploader, std::move(uploader));
}
DiagnosticsAttachment diagnosticsAttachment() {
  return read(&Settings::diagnosticsAttachment);
}
void setDiagnosticsAttachment(DiagnosticsAttachment hook) {
  write(&Settings::diagnosticsAttachment, std::move(hook));
}
BundleExtras bundleExtras() {
  return read(&Settings::bundleExtras);
}
void setBundleExtras(BundleExtras hook) {
  write(&Settings::bundleExtras, std::move(hook));
}
AccountToken accountToken() {
  return read(&Settings::accountToken);
}
void setAccountToken(AccountToken hook) {
  write(&Settings::accountToken, std::move(hook));
}
AccountTokenRefused accountTokenRefused() {
  return read(&Settings::accountTokenRefused);
}
void setAccountTokenRefused(AccountTokenRefused hook) {
  write(&Settings::accountTokenRefused, std::move(hook));
}
VoiceNoteRecorder voiceNoteRecorder() {
  return read(&Settings::voiceNoteRecorder);
}
void setVoiceNoteRecorder(VoiceNoteRecorder recorder) {
  write(&Settings::voiceNoteRecorder, std::move(recorder));
}
RecordCounts recordCounts() {
  return read(&Settings::recordCounts);
}
void setRecordCounts(RecordCounts hook) {
  write(&Settings::recordCounts, std::move(hook));
}

bool recordsEnabled() {
  // uploadNow() reads this once before it creates a run, so switching it off does not stop a run
  // that is already queued.
  return read(&Settings::recordsEnabled);
}
void setRecordsEnabled(bool on) {
  write(&Settings::recordsEnabled, on);
}
bool tracksSuccess() {
  return read(&Settings::tracksSuccess);
}
void setTracksSuccess(bool on) {
  write(&Settings::tracksSuccess, on);
}

std::optional<QString> composerDiagCode() {
  return read(&Settings::composerDiagCode);
}
void setComposerDiagCode(std::optional<QString> code) {
  write(&Settings::composerDiagCode, std::move(code));
}

QString contactEmail() {
  // An assigned address is returned as it is, untrimmed and without a plausibility test. Assigning
  // an empty one brings back the search.
  QString assigned = read(&Settings::assignedContact);
  if (!assigned.isEmpty()) {
    return assigned;
  }
  return resolveContactEmail(*FeedbackPlatform::standardDefaults());
}
void setContactEmail(const QString& address) {
  write(&Settings::assignedContact, address);
}
QStringList contactEmailDefaultsKeys() {
  return read(&Settings::contactEmailDefaultsKeys);
}
void setContactEmailDefaultsKeys(const QStringList& keys) {
  write(&Settings::contactEmailDefaultsKeys, keys);
}

bool isPlausibleContact(const QString& address) {
  QString trimmed = address.trimmed();
  return trimmed.contains(QLatin1Char('@')) && trimmed.contains(QLatin1Char('.')) &&
         !trimmed.startsWith(QLatin1Char('@')) && !hasSpace(trimmed);
}

QString resolveContactEmail(const FeedbackPlatform::KeyValueStore& defaults,
                            const std::optional<QStringList>& keys) {
  // The cloud address wins even when the caller passes its own keys.
  QString cloud = FeedbackPlatform::cloudStore()->value(rememberedContactKey).toString().trimmed();
  if (isPlausibleContact(cloud)) {
    return cloud;
  }
  QStringList order = keys ? *keys : QStringList{rememberedContactKey} + contactEmailDefaultsKeys();
  for (const QString& key : order) {
    QVariant stored = defaults.value(key);
    // Only text and byte arrays are considered. A missing key, a number or a list is passed over,
    // and an implausible text does not end the search either.
    if (stored.typeId() != QMetaType::QString && stored.typeId() != QMetaType::QByteArray) {
      continue;
    }
    QString candidate = stored.toString().trimmed();
    if (isPlausibleContact(candidate)) {
      return candidate;
    }
  }
  return {};
}

void rememberContact(const QString& address) {
  QString trimmed = address.trimmed();
  if (!trimmed.contains(QLatin1Char('@')) || !trimmed.contains(QLatin1Char('.')) ||
      hasSpace(trimmed)) {
    return;
  }
  FeedbackPlatform::standardDefaults()->setValue(rememberedContactKey, trimmed);
  // The cloud copy has to be updated as well, because resolveContactEmail() asks it first and an
  // older address there would win over the new one in the defaults.
  auto cloud = FeedbackPlatform::cloudStore();
  cloud->setValue(rememberedContactKey, trimmed);
  cloud->synchronize();
  setContactEmail(trimmed);
}

void log(const QString& text) {
  // Works on a copy with the lock released, so the handler may itself read or change settings. It
  // runs on the thread that called log().
  LogHandler handler = logHandler();
  if (handler) {
    handler(text);
  }
}

namespace {

QList<ReportSentObserver>& reportSentObservers() {
  static QList<ReportSentObserver> observers;
  return observers;
}

}  // namespace

void addReportSentObserver(ReportSentObserver observer) {
  QMutexLocker lock(&settingsMutex());
  // Duplicates are not filtered: an observer added twice is called twice per report.
  reportSentObservers().append(std::move(observer));
}

void reportSent() {
  QList<ReportSentObserver> observers;
  {
    QMutexLocker lock(&settingsMutex());
    // The list is copied so the observers run without the lock and may register others; one added
    // during this round is first called for the next report. They run in the order they were
    // added.
    observers = reportSentObservers();
  }
  for (const auto& observer : observers)
    observer();
}

void resetForTesting() {
  QMutexLocker lock(&settingsMutex());
  // One assignment under the lock, so no reader sees a half-reset record. The identity values
  // become absent and are computed again on their next read.
  settings() = Settings{};
}

}  // namespace Feedback
