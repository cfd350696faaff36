#include "ProgressSession.hpp"

#include <cstdio>

namespace FeedbackSend {
namespace {

QString answerText(const FeedbackPlatform::HttpResponse& response) {
  if (response.transportError) {
    return QStringLiteral("no answer (%1)").arg(*response.transportError);
  }
  return QStringLiteral("HTTP %1").arg(response.status);
}

}  // namespace

void progress(const QString& text) {
  std::fprintf(stderr, "feedback-send: %s\n", text.toLocal8Bit().constData());
  std::fflush(stderr);
}

ProgressSession::ProgressSession(std::shared_ptr<FeedbackPlatform::HttpSession> inner,
                                 QUrl screenshotEndpoint, QUrl reportEndpoint)
    : inner_(std::move(inner)),
      screenshotEndpoint_(std::move(screenshotEndpoint)),
      reportEndpoint_(std::move(reportEndpoint)) {}

void ProgressSession::send(const FeedbackPlatform::HttpRequest& request,
                           std::function<void(FeedbackPlatform::HttpResponse)> done) {
  if (request.url == screenshotEndpoint_) {
    int number = ++uploadsStarted_;
    progress(
        QStringLiteral("upload %1: sending %2 KB").arg(number).arg(request.body.size() / 1024));
    inner_->send(request, [this, number, done = std::move(done)](auto response) {
      ++uploadsAnswered_;
      progress(QStringLiteral("upload %1: %2 (%3 of %4 answered)")
                   .arg(number)
                   .arg(answerText(response))
                   .arg(uploadsAnswered_)
                   .arg(uploadsStarted_));
      done(std::move(response));
    });
    return;
  }
  if (request.url == reportEndpoint_) {
    progress(QStringLiteral("posting the report"));
    inner_->send(request, [done = std::move(done)](auto response) {
      progress(QStringLiteral("report: %1").arg(answerText(response)));
      done(std::move(response));
    });
    return;
  }
  inner_->send(request, std::move(done));
}

}  // namespace FeedbackSend
