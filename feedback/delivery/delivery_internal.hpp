#pragma once
// Internal plumbing of the delivery module: one-shot promises, waiting on futures from the main
// thread, and the single picture post that uploads and voice notes share.

#include <QCoreApplication>
#include <QFuture>
#include <QFutureWatcher>
#include <QPromise>
#include <functional>
#include <memory>
#include <optional>

#include "delivery/delivery.hpp"

namespace Feedback::detail {

// The producing side of a QFuture; resolving it more than once is a programming error.
template <typename T>
class Resolver {
 public:
  Resolver() : promise_(std::make_shared<QPromise<T>>()) { promise_->start(); }
  QFuture<T> future() const { return promise_->future(); }
  void operator()(T value) const {
    promise_->addResult(std::move(value));
    promise_->finish();
  }

 private:
  std::shared_ptr<QPromise<T>> promise_;
};

template <typename T>
QFuture<T> ready(T value) {
  Resolver<T> resolve;
  resolve(std::move(value));
  return resolve.future();
}

// Calls `done` on the main thread once `future` finishes, with its result, or absent when it was
// cancelled without one.
template <typename T>
void whenFinished(const QFuture<T>& future, std::function<void(std::optional<T>)> done) {
  auto* watcher = new QFutureWatcher<T>();
  if (QCoreApplication::instance() != nullptr) {
    watcher->moveToThread(QCoreApplication::instance()->thread());
  }
  QObject::connect(watcher, &QFutureWatcherBase::finished, watcher,
                   [watcher, done = std::move(done)] {
                     QFuture<T> finished = watcher->future();
                     std::optional<T> value;
                     if (finished.resultCount() > 0) {
                       value = finished.result();
                     }
                     watcher->deleteLater();
                     done(std::move(value));
                   });
  watcher->setFuture(future);
}

// Runs `work` on the global thread pool and hands its result to `done` on the main thread.
void onWorkerThread(std::function<std::optional<QByteArray>()> work,
                    std::function<void(std::optional<QByteArray>)> done);

// Calls `action` on the main thread after `ms` milliseconds.
void after(int ms, std::function<void()> action);

// What the service's answer to a report post means.
SendOutcome interpretReportAnswer(const FeedbackPlatform::HttpResponse& response);
// What the service's answer to a picture or audio upload means.
ScreenshotUploadResult interpretScreenshotAnswer(const FeedbackPlatform::HttpResponse& response);

// What the outbox drain does with one stored file: the identifier to post its bytes under, or
// absent when the file is left alone (not a JSON object, another app's report, a name that is
// no report identifier).
std::optional<QUuid> sendableStoredReport(const QByteArray& bytes, const QString& fileName);
// Whether a file's bytes are a report the outbox stored: a JSON object with its identifier.
bool holdsStoredReport(const QByteArray& bytes);

// One POST of the bytes to the screenshot endpoint: no preparation, no retry, no key check.
void postScreenshot(const QByteArray& bytes, const QString& contentType,
                    std::function<void(ScreenshotUploadResult)> done);

// A prepared picture's upload with the single retry of Feedback::uploadScreenshotResult; the
// smaller copy after a 413 is made from `original`.
void uploadPrepared(const QByteArray& original, const QByteArray& prepared,
                    std::function<void(ScreenshotUploadResult)> done);

// ---- Reports kept before they are posted

// The report document serialised compactly; empty when it cannot be.
QByteArray reportBody(FeedbackIntent intent, const QString& message, const QString& contact,
                      const QString& screenshotURL, const QStringList& screenshotURLs,
                      const std::optional<QString>& screenshotError, const QUuid& id,
                      const QVariantMap& extraBundle,
                      const std::optional<FeedbackSubject>& subject);
// Saves the report to the outbox with its claim taken; logs when it could not be kept.
std::optional<QString> keepReport(const QByteArray& body, const QUuid& id);
// Posts a report under its identifier. When sent, its outbox file (if any) is deleted and the
// submission recorded; the claim is released either way.
QFuture<SendOutcome> postKept(const QByteArray& body, const QUuid& id,
                              const std::optional<QString>& file);
// Replaces the bytes of an outbox file this process has claimed, keeping the claim.
bool rewriteClaimed(const QString& file, const QByteArray& data);
// Writes a file whole or not at all (temporary file, flushed, renamed), owner-only.
bool writeFileAtomically(const QString& file, const QByteArray& data);

// ---- Pictures kept beside a report until they are uploaded
// "<report>.pictures/" holds "uploads.json" (one entry per picture: its address, its failure,
// or nothing while it waits) and "<index>.jpg" for each prepared picture still waiting.

struct UploadSlot {
  std::optional<QString> address;
  std::optional<QString> failure;
  bool waiting() const { return !address && !failure; }
};
using UploadSlots = QList<UploadSlot>;

UploadSlot uploadSlot(const ScreenshotUploadResult& result);
// The report with the picture fields these uploads give ("screenshot_url", "screenshot_urls",
// the bundle's "screenshot_upload"; a picture still waiting counts as one that did not
// finish), and the given voice fields in its bundle.
QByteArray withUploads(const QByteArray& report, const UploadSlots& uploads,
                       const QVariantMap& voiceFields = {});
// Starts keeping pictures for a stored report; false when the folder cannot be written.
bool startKeepingPictures(const QString& reportFile, const UploadSlots& uploads);
// Keeps a waiting picture's prepared bytes, within the outbox's limits.
void keepPicture(const QString& reportFile, qsizetype index, const QByteArray& jpeg);
// Records the uploads after one of them finished, and drops that picture's bytes.
void recordUpload(const QString& reportFile, const UploadSlots& uploads, qsizetype index);
// Deletes what is kept beside the report.
void forgetPictures(const QString& reportFile);
// Uploads the pictures still waiting beside a stored report, records them, and hands over the
// report with their addresses (stored again, the pictures forgotten). A report without kept
// pictures is handed over unchanged at once.
void finishKeptPictures(const QString& reportFile, const QByteArray& report,
                        std::function<void(QByteArray)> done);

// The pause before the single retry of a picture upload.
inline constexpr int uploadRetryPauseMs = 700;

}  // namespace Feedback::detail
