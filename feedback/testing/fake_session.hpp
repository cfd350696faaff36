/*
 * Stands in for the network in tests: send() records the request, picks its answer at once and
 * delivers it from a later turn of the event loop. Answers come from a responder if one is set,
 * otherwise from the scripted list. While holding is on, chosen answers are parked until
 * releaseHeld() queues them. Delivery needs a running QCoreApplication event loop, so a test has
 * to wait for it.
 */
#pragma once
// An in-process HTTP session for tests: records every request and answers from a script of
// responses (the last one repeats), always asynchronously like the network session.

#include <QCoreApplication>
#include <QList>
#include <QTimer>
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>

#include "platform/platform.hpp"

class FakeSession final : public FeedbackPlatform::HttpSession {
 public:
  using Responder =
      std::function<FeedbackPlatform::HttpResponse(const FeedbackPlatform::HttpRequest&)>;

  // Answers every request with `responder`.
  void answerWith(Responder responder) { responder_ = std::move(responder); }
  // Answers the next requests in order; the last one repeats.
  void script(std::deque<FeedbackPlatform::HttpResponse> responses) {
    responses_ = std::move(responses);
    nextResponse_ = 0;
    // next() asks the responder first, so a script takes effect only once the responder is gone.
    responder_ = nullptr;
  }
  // Holds answers until release() (requests still recorded).
  void hold(bool on) { holding_ = on; }
  // Holding stays as it was, so requests sent later are still parked if it is on. With lastFirst
  // the newest answer is queued first, which lets a test see replies arrive out of order.
  void releaseHeld(bool lastFirst = false) {
    auto held = std::move(held_);
    held_.clear();
    if (lastFirst) {
      std::reverse(held.begin(), held.end());
    }
    for (auto& answer : held) {
      QTimer::singleShot(0, QCoreApplication::instance(), answer);
    }
  }

  void send(const FeedbackPlatform::HttpRequest& request,
            std::function<void(FeedbackPlatform::HttpResponse)> done) override {
    requests.append(request);
    // The answer is fixed here, not at release, so a script changed while a request is held does
    // not alter its reply.
    auto response = std::make_shared<const FeedbackPlatform::HttpResponse>(next(request));
    auto answer = [done = std::move(done), response] { done(*response); };
    if (holding_) {
      held_.push_back(answer);
      return;
    }
    QTimer::singleShot(0, QCoreApplication::instance(), answer);
  }

  // Names compare without regard to case and the first match wins. An absent header and an empty
  // one both give an empty value; hasHeader() tells them apart.
  QByteArray header(qsizetype index, const QByteArray& name) const {
    for (const auto& [key, value] : requests.at(index).headers) {
      if (key.compare(name, Qt::CaseInsensitive) == 0) {
        return value;
      }
    }
    return {};
  }
  bool hasHeader(qsizetype index, const QByteArray& name) const {
    for (const auto& header : requests.at(index).headers) {
      if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
        return true;
      }
    }
    return false;
  }

  QList<FeedbackPlatform::HttpRequest> requests;

 private:
  FeedbackPlatform::HttpResponse next(const FeedbackPlatform::HttpRequest& request) {
    if (responder_) {
      return responder_(request);
    }
    if (responses_.empty()) {
      return {QStringLiteral("no answer scripted"), 0, {}};
    }
    // The counter keeps rising while the index stops at the last entry: with two responses, four
    // requests get 0, 1, 1, 1.
    qsizetype index = std::min(nextResponse_++, qsizetype(responses_.size()) - 1);
    return responses_[size_t(index)];
  }

  Responder responder_;
  std::deque<FeedbackPlatform::HttpResponse> responses_;
  qsizetype nextResponse_ = 0;
  bool holding_ = false;
  std::vector<std::function<void()>> held_;
};

inline FeedbackPlatform::HttpResponse httpAnswer(int status, const QByteArray& body = {}) {
  return {std::nullopt, status, body};
}
