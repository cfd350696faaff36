#pragma once
// Report delivery: the report document and its post (`reportPayload`, `postOutcome`,
// `sendOutcome`, `send`), pictures (capture, preparation, upload with one retry), the delivery
// of a report with its pictures and voice note (`deliverOutcome`), the outbox that keeps every
// report until the service has it (`FeedbackOutbox`, `startOutbox`, `flushOutbox`) and the
// reward texts (`Rewards`, `refreshRewards`).
//
// Asynchronous operations return a QFuture finished on the main thread (see settings.hpp).
// Nothing here throws; failures are values.

#include <QDateTime>
#include <QFuture>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <QVariantMap>
#include <optional>
#include <variant>

#include "settings/settings.hpp"

class QImage;
class QMimeData;
class QWidget;

// ---- SendOutcome --------------------------------------------------------------------------------

class SendOutcome {
 public:
  enum class Kind { sent, refused, failed };

  SendOutcome() = default;  // failed
  static SendOutcome sent(const QString& code) { return {Kind::sent, code}; }
  static SendOutcome refused(const QString& reply) { return {Kind::refused, reply}; }
  static SendOutcome failed() { return {}; }

  Kind kind() const { return kind_; }
  std::optional<QString> code() const;
  std::optional<QString> refusal() const;

  friend bool operator==(const SendOutcome&, const SendOutcome&) = default;

 private:
  SendOutcome(Kind kind, QString payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_ = Kind::failed;
  QString payload_;
};

// ---- ScreenshotUploadError ----------------------------------------------------------------------

class ScreenshotUploadError {
 public:
  // unprepared: a picture that preparation could not read or shrink; it is never sent.
  enum class Kind { http, transport, notConfigured, badResponse, unprepared };

  static ScreenshotUploadError http(int status) { return {Kind::http, status, {}}; }
  static ScreenshotUploadError transport(const QString& message) {
    return {Kind::transport, 0, message};
  }
  static ScreenshotUploadError notConfigured() { return {Kind::notConfigured, 0, {}}; }
  static ScreenshotUploadError badResponse() { return {Kind::badResponse, 0, {}}; }
  static ScreenshotUploadError unprepared() { return {Kind::unprepared, 0, {}}; }

  Kind kind() const { return kind_; }
  int status() const { return status_; }
  QString message() const { return message_; }
  // "HTTP 503", "network error (...)", "Feedback.appKey is not set",
  // "the hub answered without a screenshot id", "the picture could not be prepared".
  QString summary() const;
  // True for 408, 413, 429, 5xx, transport and badResponse.
  bool retryable() const;

  friend bool operator==(const ScreenshotUploadError&, const ScreenshotUploadError&) = default;

 private:
  ScreenshotUploadError(Kind kind, int status, QString message)
      : kind_(kind), status_(status), message_(std::move(message)) {}
  Kind kind_;
  int status_;
  QString message_;
};

// The picture's address on success, else why it failed.
using ScreenshotUploadResult = std::variant<QString, ScreenshotUploadError>;

// ---- Delivery results
// -----------------------------------------------------------------------------

struct DeliveryResult {
  SendOutcome outcome;
  std::optional<QString> screenshotNote;
};

struct DeliveredCode {
  std::optional<QString> code;
  std::optional<QString> screenshotNote;
};

namespace Feedback {

// ---- Report document and send ------------------------------------------------------------------

// Canonical upper-case hyphenated form, as reports, idempotency keys and outbox names use it.
QString reportIdString(const QUuid& id);

// The report document, bundle included, built in its fixed order.
QJsonObject reportPayload(FeedbackIntent intent, const QString& message, const QString& contact,
                          const QString& screenshotURL, const QStringList& screenshotURLs,
                          const std::optional<QString>& screenshotError, const QUuid& reportID,
                          const QVariantMap& extra, const std::optional<FeedbackSubject>& subject);

// "testflight", "appstore" or "unknown" from the store receipt's path.
QString distributionChannel(const std::optional<QString>& receiptPath);

// Builds the report, keeps it in the outbox, posts it, and deletes it once the service confirms.
QFuture<SendOutcome> sendOutcome(FeedbackIntent intent, const QString& message,
                                 const QString& contact, const QString& screenshotURL,
                                 const QStringList& screenshotURLs = {},
                                 const std::optional<QString>& screenshotError = std::nullopt,
                                 const QVariantMap& extraBundle = {},
                                 const std::optional<FeedbackSubject>& subject = std::nullopt);

// sendOutcome without further pictures, extras or subject; the code of a sent report.
QFuture<std::optional<QString>> send(FeedbackIntent intent, const QString& message,
                                     const QString& contact = {}, const QString& screenshotURL = {},
                                     const std::optional<QString>& screenshotError = std::nullopt);

// One POST to the report endpoint with the ingest key and the given idempotency key.
QFuture<SendOutcome> postOutcome(const QByteArray& body, const std::optional<QString>& token,
                                 const QString& idempotencyKey);

// The accountToken hook's answer, trimmed; absent when unset, missing or empty.
QFuture<std::optional<QString>> currentAccountToken();

// ---- Pictures
// -------------------------------------------------------------------------------------

inline const QString screenshotNotAttachedNote =
    QStringLiteral("Screenshot didn't upload; your words were sent.");

// The snapshot provider's picture, else a capture of the key window (main thread).
QFuture<std::optional<QByteArray>> captureSnapshot();
// JPEG (quality 0.8) of the window's contents; the key window when none is given.
std::optional<QByteArray> captureWindowSnapshot(QWidget* window = nullptr);
// Every pixel of the image scaled to 32 x 32 within `tolerance` of the first one.
bool snapshotIsBlank(const QImage& image, int tolerance = 3);
// Decoded, oriented, at most 2048 pixels on the long edge, as JPEG at quality 0.9.
std::optional<QByteArray> pictureForReport(const QByteArray& bytes);
// An already decoded picture, shrunk and encoded by the same rule.
std::optional<QByteArray> pictureForReport(const QImage& image);
// The bytes of a local file taken as a picture; absent when it is not a regular file, larger
// than 256 MB or unreadable.
std::optional<QByteArray> readPictureFile(const QString& path);
// A local file's picture for a report; absent when readPictureFile finds nothing or the bytes
// are not a picture.
std::optional<QByteArray> pictureFromFile(const QString& path);
// Copied files first, then PNG, TIFF, JPEG, HEIC data, then the clipboard's image.
std::optional<QByteArray> pictureData(const QMimeData* mime);
// Shrinks and re-encodes as JPEG for upload (up to five attempts); a small JPEG passes unchanged.
std::optional<QByteArray> preparedScreenshot(const QByteArray& bytes,
                                             std::optional<int> maxLongEdge = std::nullopt,
                                             std::optional<int> maxBytes = std::nullopt);
// Prepares and uploads one picture, with one retry for passing failures and a smaller copy after
// a 413.
QFuture<ScreenshotUploadResult> uploadScreenshotResult(const QByteArray& bytes,
                                                       const QString& contentType);
// The address, or absent on any failure.
QFuture<std::optional<QString>> uploadScreenshot(
    const QByteArray& bytes, const QString& contentType = QStringLiteral("image/png"));

// ---- Delivery
// -------------------------------------------------------------------------------------

// Uploads all pictures concurrently, then the voice note's audio, then sends the report with the
// addresses that uploaded. `screenshots` are in the order the composer shows them. The report is
// in the outbox before the first upload, as it would go out if no upload finished, with the
// prepared pictures beside it; a later drain uploads what still waits and posts it under the
// same identifier.
QFuture<DeliveryResult> deliverOutcome(FeedbackIntent intent, const QString& message,
                                       const QString& contact, const QList<QByteArray>& screenshots,
                                       const std::optional<FeedbackVoiceNote>& voiceNote,
                                       const std::optional<FeedbackSubject>& subject);
QFuture<DeliveryResult> deliverOutcome(FeedbackIntent intent, const QString& message,
                                       const QString& contact,
                                       const std::optional<QByteArray>& screenshot,
                                       const std::optional<FeedbackVoiceNote>& voiceNote,
                                       const std::optional<FeedbackSubject>& subject);
QFuture<DeliveredCode> deliver(FeedbackIntent intent, const QString& message,
                               const QString& contact, const std::optional<QByteArray>& screenshot);

// ---- Outbox drain
// ---------------------------------------------------------------------------------

// The one drain of this process: absent while a key is empty, else started on the first call
// and the same future afterwards. Finishes with the number of reports delivered.
std::optional<QFuture<int>> startOutbox();
// Posts every pending report of this app once, after uploading the pictures kept beside it;
// finishes with the number delivered.
QFuture<int> flushOutbox();

// ---- Diagnostics hand-off
// ---------------------------------------------------------------------------------

// For a composer opened from the offer banner, after composerDiagCode was cleared: asks
// diagnosticsUploader (when set) with the reason "user-report". Its code becomes
// composerDiagCode on the main thread and is logged; no code logs the failure. Only the first
// answer of the uploader counts, and an answer to an earlier hand-off is logged but labels no
// report. False when no uploader is set.
bool handOffComposerDiagnostics();

// ---- Rewards
// --------------------------------------------------------------------------------------

struct Rewards {
  struct Copy {
    QString settingsLine;  // "settings_line"
    QString sheetLine;     // "sheet_line"
    QString confirmBug;    // "confirm_bug"
    QString confirmIdea;   // "confirm_idea"
    friend bool operator==(const Copy&, const Copy&) = default;
  };

  int baseUsd = 10;  // "base_usd"
  int maxUsd = 50;   // "max_usd"
  QString source;    // "source"
  Copy copy;         // "copy"

  static Rewards builtin();
  // Strict: every key present with its JSON type, else absent.
  static std::optional<Rewards> decode(const QByteArray& json);
  QByteArray encode() const;

  friend bool operator==(const Rewards&, const Rewards&) = default;
};

// The cached answer for the current app key, else the built-in texts. Read afresh every time.
Rewards rewards();
// Fetches the texts in the background and caches a valid 200 answer. The future finishes with
// true when the cache was updated (callers need not wait).
QFuture<bool> refreshRewards();

}  // namespace Feedback

// ---- FeedbackOutbox
// -------------------------------------------------------------------------------

// One JSON file per report in $XDG_DATA_HOME/FeedbackOutbox, named by its identifier. A claim set
// under a lock keeps two senders of this process from posting the same file at once, and a file
// lock (flock) held with each claim keeps other processes sharing the folder out.
namespace FeedbackOutbox {

inline constexpr qint64 maxAge = 604800;  // seconds

// The folder, computed on first use; may be changed before use.
QString directory();
void setDirectory(const QString& path);

// Writes the report atomically under "<id>.json", flushed to the disk before it gets its name.
// With sending, the file is claimed first and nothing is written when it already was. Returns
// the file's path, absent on failure (nothing is kept then, not even part of the report).
std::optional<QString> save(const QByteArray& data, const QUuid& id = QUuid::createUuid(),
                            bool sending = false);
// True when this call added the file to the claim set and no other process holds it.
bool claim(const QString& file);
void release(const QString& file);
// Deletes the file when given; errors ignored.
void remove(const std::optional<QString>& file);
// The ".json" files to send, sorted by name; deletes those older than maxAge.
QStringList pending(const QDateTime& now = QDateTime::currentDateTimeUtc());

}  // namespace FeedbackOutbox
