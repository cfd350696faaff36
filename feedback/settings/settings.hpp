#pragma once
// The process-wide settings of the feedback library (`Feedback`), the kind of a report
// (`FeedbackIntent`), the app a report is about (`FeedbackSubject`) and a recorded voice note
// (`FeedbackVoiceNote`).
//
// Settings are plain process-wide values: written on the main thread (host link, composer), read
// from the main thread and from delivery work. Hooks are optional functions; an empty
// std::function means "not set".
//
// Asynchronous results: every asynchronous operation of the library returns a QFuture that is
// finished on the main thread; attach work with future.then(contextObject, ...). Hooks that are
// asynchronous return a QFuture as well.

#include <QByteArray>
#include <QColor>
#include <QFuture>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

#include "platform/platform.hpp"

class QWidget;

// ---- FeedbackIntent ---------------------------------------------------------------------------

class FeedbackIntent {
 public:
  enum Case { idea, bug, praise };

  constexpr FeedbackIntent(Case c) : case_(c) {}  // NOLINT: implicit like an enum
  // Accepts exactly "idea", "bug" and "praise".
  static std::optional<FeedbackIntent> fromRawValue(const QString& raw);
  static QList<FeedbackIntent> allCases() { return {idea, bug, praise}; }

  constexpr Case value() const { return case_; }
  QString rawValue() const;
  QString id() const { return rawValue(); }
  QString label() const;
  QString shortLabel() const;
  QString icon() const;  // symbol name, e.g. "lightbulb.fill"
  QString prompt() const;
  QString noun() const;

  friend constexpr bool operator==(FeedbackIntent a, FeedbackIntent b) = default;

 private:
  Case case_;
};
size_t qHash(FeedbackIntent intent, size_t seed = 0);

// ---- FeedbackSubject ----------------------------------------------------------------------------

struct FeedbackSubject {
  QString appKey;
  QString name;
  QString version;  // empty when the app is not installed

  QString id() const { return appKey; }
  friend bool operator==(const FeedbackSubject&, const FeedbackSubject&) = default;
};
size_t qHash(const FeedbackSubject& subject, size_t seed = 0);

// ---- FeedbackVoiceNote
// ----------------------------------------------------------------------------

struct FeedbackVoiceNote {
  std::optional<QString> audio;  // path of the recorded MPEG-4 audio file
  QString words;
  double seconds = 0;

  // "voice_note_seconds" (to one decimal), "voice_note_words", and "voice_note_url" when
  // audioURL is not empty, "voice_note_upload" = "failed: " + uploadError when one is given.
  QVariantMap bundleFields(const QString& audioURL,
                           const std::optional<QString>& uploadError) const;

  friend bool operator==(const FeedbackVoiceNote&, const FeedbackVoiceNote&) = default;
};

// ---- Feedback: settings -------------------------------------------------------------------------

namespace Feedback {

// Identity and keys. productName, version and build are computed from the application's own
// metadata on first read; a value set before that replaces the computed one for good.
QString appKey();
void setAppKey(const QString& key);
QString ingestKey();
void setIngestKey(const QString& key);
QString productName();
void setProductName(const QString& name);
QString version();
void setVersion(const QString& version);
QString build();
void setBuild(const QString& build);
// version + " (" + build + ")", as reports and uploads carry it.
QString versionWithBuild();

// Appearance.
std::optional<QColor> accentColor();  // default sRGB (0.784, 0.659, 0.447)
void setAccentColor(std::optional<QColor> color);
// Near-black (0.1, 0.1, 0.12) on light accents (luminance above 0.55), otherwise white.
QColor accentInk(const QColor& color);

// Snapshots, prompts and picture limits.
bool snapshotAttachedByDefault();  // default true
void setSnapshotAttachedByDefault(bool on);
bool snapshotOfferedWhenOff();  // default false
void setSnapshotOfferedWhenOff(bool on);
bool capturesSnapshot();
std::optional<bool> suppressPrompts();
void setSuppressPrompts(std::optional<bool> suppress);
int screenshotMaxLongEdge();  // default 1600
void setScreenshotMaxLongEdge(int pixels);
int screenshotMaxBytes();  // default 1,500,000
void setScreenshotMaxBytes(int bytes);

// Network: the three endpoints share the feedback service's base address.
QUrl serviceBaseUrl();
QUrl reportEndpoint();
QUrl screenshotEndpoint();
QUrl rewardsEndpoint();
// Used for report posts and picture uploads; the shared session unless replaced.
std::shared_ptr<FeedbackPlatform::HttpSession> session();
void setSession(std::shared_ptr<FeedbackPlatform::HttpSession> session);

// Hooks.
using LogHandler = std::function<void(const QString&)>;
using SnapshotProvider = std::function<QFuture<std::optional<QByteArray>>()>;
using OffersPausedHook = std::function<std::optional<QString>()>;
using DiagnosticsUploader =
    std::function<void(const QString& reason, std::function<void(std::optional<QString>)> done)>;
using DiagnosticsAttachment = std::function<std::optional<QString>()>;
using BundleExtras = std::function<QVariantMap()>;
using AccountToken = std::function<QFuture<std::optional<QString>>()>;
using AccountTokenRefused = std::function<void()>;
// Builds the recorder view; `done` receives the note, `cancel` closes it (both main thread).
using VoiceNoteRecorder = std::function<QWidget*(std::function<void(FeedbackVoiceNote)> done,
                                                 std::function<void()> cancel)>;
using RecordCounts = std::function<QMap<QString, int>()>;

LogHandler logHandler();
void setLogHandler(LogHandler handler);
SnapshotProvider snapshotProvider();
void setSnapshotProvider(SnapshotProvider provider);
OffersPausedHook screenshotOffersPaused();
void setScreenshotOffersPaused(OffersPausedHook hook);
DiagnosticsUploader diagnosticsUploader();
void setDiagnosticsUploader(DiagnosticsUploader uploader);
DiagnosticsAttachment diagnosticsAttachment();
void setDiagnosticsAttachment(DiagnosticsAttachment hook);
BundleExtras bundleExtras();
void setBundleExtras(BundleExtras hook);
AccountToken accountToken();
void setAccountToken(AccountToken hook);
AccountTokenRefused accountTokenRefused();
void setAccountTokenRefused(AccountTokenRefused hook);
VoiceNoteRecorder voiceNoteRecorder();
void setVoiceNoteRecorder(VoiceNoteRecorder recorder);
RecordCounts recordCounts();
void setRecordCounts(RecordCounts hook);

// Failure records.
bool recordsEnabled();  // default true
void setRecordsEnabled(bool on);
bool tracksSuccess();  // default false
void setTracksSuccess(bool on);

// Reference code of the diagnostics bundle uploaded for the composer now open.
std::optional<QString> composerDiagCode();
void setComposerDiagCode(std::optional<QString> code);

// Contact address. Reading: the address assigned in this process when not empty, else
// resolveContactEmail() over the standard user defaults.
QString contactEmail();
void setContactEmail(const QString& address);
QStringList contactEmailDefaultsKeys();
void setContactEmailDefaultsKeys(const QStringList& keys);
inline const QString rememberedContactKey = QStringLiteral("feedback.contact.email");
// The cloud store's remembered address first, then `keys` (default: the remembered key followed
// by contactEmailDefaultsKeys()) from `defaults`; the first plausible one, trimmed, else "".
QString resolveContactEmail(const FeedbackPlatform::KeyValueStore& defaults,
                            const std::optional<QStringList>& keys = std::nullopt);
// Contains "@" and ".", no space, does not start with "@" (after trimming).
bool isPlausibleContact(const QString& address);
// Stores a trimmed address that has "@" and "." and no space in the user defaults and the cloud
// store and assigns it for this process; anything else is ignored.
void rememberContact(const QString& address);

// Told on the main thread after each report the service took. The library's own followers (the
// idea nudge) register once per process; resetForTesting() keeps them.
using ReportSentObserver = std::function<void()>;
void addReportSentObserver(ReportSentObserver observer);
void reportSent();

// Passes the line to logHandler() when set, else drops it. Never give it a key or token.
void log(const QString& text);

// Every setting back to its default and every hook cleared (tests).
void resetForTesting();

}  // namespace Feedback
