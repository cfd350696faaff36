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

#include "delivery/FeedbackDelivery.hpp"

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

// The pause before the single retry of a picture upload.
inline constexpr int kUploadRetryPauseMs = 700;

}  // namespace Feedback::detail
