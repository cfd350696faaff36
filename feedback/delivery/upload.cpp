#include <QJsonDocument>
#include <QJsonObject>
#include <QThreadPool>
#include <QTimer>

#include "delivery/delivery_internal.hpp"

// ---- ScreenshotUploadError ----------------------------------------------------------------------

QString ScreenshotUploadError::summary() const {
  switch (kind_) {
    case Kind::http:
      return QStringLiteral("HTTP %1").arg(status_);
    case Kind::transport:
      return QStringLiteral("network error (") + message_ + QLatin1Char(')');
    case Kind::notConfigured:
      return QStringLiteral("Feedback.appKey is not set");
    case Kind::badResponse:
      return QStringLiteral("the hub answered without a screenshot id");
    case Kind::unprepared:
      return QStringLiteral("the picture could not be prepared");
  }
  return {};
}

bool ScreenshotUploadError::retryable() const {
  switch (kind_) {
    case Kind::http:
      return status_ == 408 || status_ == 413 || status_ == 429 || status_ >= 500;
    case Kind::transport:
    case Kind::badResponse:
      return true;
    case Kind::notConfigured:
    case Kind::unprepared:
      return false;
  }
  return false;
}

namespace Feedback {
namespace detail {

void onWorkerThread(std::function<std::optional<QByteArray>()> work,
                    std::function<void(std::optional<QByteArray>)> done) {
  QObject* mainContext = QCoreApplication::instance();
  QThreadPool::globalInstance()->start(
      [work = std::move(work), done = std::move(done), mainContext]() mutable {
        std::optional<QByteArray> result = work();
        QMetaObject::invokeMethod(
            mainContext, [done = std::move(done), result = std::move(result)] { done(result); },
            Qt::QueuedConnection);
      });
}

void after(int ms, std::function<void()> action) {
  QTimer::singleShot(ms, QCoreApplication::instance(), std::move(action));
}

namespace {

constexpr int screenshotTimeoutMs = 45000;
constexpr int screenshotDeadlineMs = 120000;

}  // namespace

ScreenshotUploadResult interpretScreenshotAnswer(const FeedbackPlatform::HttpResponse& response) {
  if (response.transportError) {
    return ScreenshotUploadError::transport(*response.transportError);
  }
  if (response.status < 200 || response.status > 299) {
    return ScreenshotUploadError::http(response.status);
  }
  QJsonParseError error{};
  QJsonDocument document = QJsonDocument::fromJson(response.body, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) {
    return ScreenshotUploadError::badResponse();
  }
  QJsonValue id = document.object().value(QStringLiteral("id"));
  if (!id.isString() || id.toString().isEmpty()) {
    return ScreenshotUploadError::badResponse();
  }
  // The id comes from the service; encoded so that it stays one path segment.
  return serviceBaseUrl().toString() + QStringLiteral("/screenshot/") +
         QString::fromLatin1(QUrl::toPercentEncoding(id.toString()));
}

void postScreenshot(const QByteArray& bytes, const QString& contentType,
                    std::function<void(ScreenshotUploadResult)> done) {
  FeedbackPlatform::HttpRequest request;
  request.method = "POST";
  request.url = screenshotEndpoint();
  request.timeoutMs = screenshotTimeoutMs;
  request.deadlineMs = screenshotDeadlineMs;
  request.headers = {{"Content-Type", contentType.toUtf8()},
                     {"X-App", appKey().toUtf8()},
                     {"X-Purpose", "debug"},
                     {"X-App-Version", versionWithBuild().toUtf8()}};
  request.body = bytes;
  session()->send(request, [done = std::move(done)](FeedbackPlatform::HttpResponse response) {
    done(interpretScreenshotAnswer(response));
  });
}

}  // namespace detail

namespace {

using Done = std::function<void(ScreenshotUploadResult)>;

void retryLater(const QByteArray& body, const QString& type, Done done) {
  detail::after(detail::uploadRetryPauseMs, [body, type, done = std::move(done)]() mutable {
    detail::postScreenshot(body, type, std::move(done));
  });
}

// The single retry after a failed first post.
void retry(const ScreenshotUploadError& error, const QByteArray& original, const QByteArray& body,
           const QString& type, Done done) {
  if (error.kind() == ScreenshotUploadError::Kind::http && error.status() == 413) {
    const int edge = screenshotMaxLongEdge() / 2;
    const int bytes = screenshotMaxBytes() / 3;
    detail::onWorkerThread(
        [original, edge, bytes] { return preparedScreenshot(original, edge, bytes); },
        [body, type, done = std::move(done)](std::optional<QByteArray> smaller) mutable {
          if (smaller) {
            detail::postScreenshot(*smaller, QStringLiteral("image/jpeg"), std::move(done));
          } else {
            retryLater(body, type, std::move(done));
          }
        });
    return;
  }
  if (error.retryable()) {
    retryLater(body, type, std::move(done));
    return;
  }
  done(error);
}

}  // namespace

namespace detail {

void uploadPrepared(const QByteArray& original, const QByteArray& prepared,
                    std::function<void(ScreenshotUploadResult)> done) {
  const QString type = QStringLiteral("image/jpeg");
  postScreenshot(prepared, type,
                 [original, prepared, type, done = std::move(done)](ScreenshotUploadResult first) {
                   if (std::holds_alternative<QString>(first)) {
                     done(first);
                     return;
                   }
                   retry(std::get<ScreenshotUploadError>(first), original, prepared, type, done);
                 });
}

}  // namespace detail

QFuture<ScreenshotUploadResult> uploadScreenshotResult(const QByteArray& bytes,
                                                       const QString& contentType) {
  if (appKey().isEmpty()) {
    return detail::ready<ScreenshotUploadResult>(ScreenshotUploadError::notConfigured());
  }
  detail::Resolver<ScreenshotUploadResult> resolve;
  const int edge = screenshotMaxLongEdge();
  const int limit = screenshotMaxBytes();
  detail::onWorkerThread(
      [bytes, edge, limit] { return preparedScreenshot(bytes, edge, limit); },
      [bytes, contentType, resolve](std::optional<QByteArray> prepared) {
        auto finished = [resolve](ScreenshotUploadResult result) { resolve(result); };
        if (prepared) {
          detail::uploadPrepared(bytes, *prepared, finished);
          return;
        }
        // Bytes go out only under a type they are: prepared pictures are JPEG, and a picture
        // that could not be prepared is not sent at all.
        if (contentType.startsWith(QLatin1String("image/"))) {
          resolve(ScreenshotUploadError::unprepared());
          return;
        }
        detail::postScreenshot(
            bytes, contentType, [bytes, contentType, finished](ScreenshotUploadResult first) {
              if (std::holds_alternative<QString>(first)) {
                finished(first);
                return;
              }
              retry(std::get<ScreenshotUploadError>(first), bytes, bytes, contentType, finished);
            });
      });
  return resolve.future();
}

QFuture<std::optional<QString>> uploadScreenshot(const QByteArray& bytes,
                                                 const QString& contentType) {
  detail::Resolver<std::optional<QString>> resolve;
  detail::whenFinished<ScreenshotUploadResult>(
      uploadScreenshotResult(bytes, contentType),
      [resolve](std::optional<ScreenshotUploadResult> result) {
        if (result && std::holds_alternative<QString>(*result)) {
          resolve(std::get<QString>(*result));
        } else {
          resolve(std::nullopt);
        }
      });
  return resolve.future();
}

}  // namespace Feedback
