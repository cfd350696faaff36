#pragma once
// An HTTP session that tells the person on stderr how the uploads and the report post are
// going, and otherwise passes every request through unchanged. It names endpoints, sizes and
// statuses only; header values (the ingest key among them) are never printed.

#include <QUrl>
#include <memory>

#include "platform/platform.hpp"

namespace FeedbackSend {

class ProgressSession final : public FeedbackPlatform::HttpSession {
 public:
  ProgressSession(std::shared_ptr<FeedbackPlatform::HttpSession> inner, QUrl screenshotEndpoint,
                  QUrl reportEndpoint);

  void send(const FeedbackPlatform::HttpRequest& request,
            std::function<void(FeedbackPlatform::HttpResponse)> done) override;

 private:
  std::shared_ptr<FeedbackPlatform::HttpSession> inner_;
  QUrl screenshotEndpoint_;
  QUrl reportEndpoint_;
  int uploadsStarted_ = 0;
  int uploadsAnswered_ = 0;
};

// One progress line on stderr, prefixed with the program's name.
void progress(const QString& text);

}  // namespace FeedbackSend
