#pragma once
// What the store tests stand on: the local HTTPS feedback service (also the account service) in a
// child process, a clock moved by hand, test tokens and a fresh library state per test.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <map>
#include <mutex>

#include "records/records.hpp"
#include "testing/local_service.hpp"

// Spins the event loop until the future finishes; absent on time-out.
template <typename T>
std::optional<T> awaitResult(const QFuture<T>& future, int timeoutMs = 15000) {
  QDeadlineTimer deadline(timeoutMs);
  while (!future.isFinished() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QTest::qWait(1);
  }
  if (!future.isFinished() || future.resultCount() == 0) {
    return std::nullopt;
  }
  return future.result();
}

inline void awaitDone(const QFuture<void>& future) {
  QDeadlineTimer deadline(15000);
  while (!future.isFinished() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QTest::qWait(1);
  }
}

// Timers fire only when the test moves the clock.
class ManualClock final : public FailureRecords::Clock {
 public:
  explicit ManualClock(QDateTime start) : now_(std::move(start)) {}

  QDateTime now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void after(double seconds, std::function<void()> fire) override {
    std::lock_guard lock(mutex_);
    timers_.emplace(now_.addMSecs(qint64(seconds * 1000)), std::move(fire));
  }
  // Delays (from now) of the timers still armed.
  QList<double> armed() {
    std::lock_guard lock(mutex_);
    QList<double> delays;
    for (const auto& [due, fire] : timers_) {
      delays.append(now_.msecsTo(due) / 1000.0);
    }
    return delays;
  }
  void advance(double seconds) {
    QDateTime target;
    {
      std::lock_guard lock(mutex_);
      target = now_.addMSecs(qint64(seconds * 1000));
    }
    for (;;) {
      std::function<void()> fire;
      {
        std::lock_guard lock(mutex_);
        if (timers_.empty() || timers_.begin()->first > target) {
          now_ = target;
          return;
        }
        now_ = std::max(now_, timers_.begin()->first);
        fire = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
      }
      fire();
    }
  }

 private:
  std::mutex mutex_;
  QDateTime now_;
  std::multimap<QDateTime, std::function<void()>> timers_;
};

// An unsigned account token of the form the account service hands out.
inline QString accountToken(const QString& audience, const QString& subject,
                            const QString& signature = QStringLiteral("sig")) {
  QJsonObject claims{{"typ", "acct"}, {"aud", audience}, {"sub", subject}};
  return QString::fromLatin1(
             QJsonDocument(claims)
                 .toJson(QJsonDocument::Compact)
                 .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) +
         QLatin1Char('.') + signature;
}

inline void useToken(const std::optional<QString>& token) {
  Feedback::setAccountToken([token] { return QtFuture::makeReadyFuture(token); });
}

// Bodies of the requests to `path` after the first `skip` requests.
inline QList<QJsonObject> bodiesTo(const QList<QJsonObject>& requests, const QString& path) {
  QList<QJsonObject> bodies;
  for (const QJsonObject& request : requests) {
    if (request["path"].toString() == path) {
      QJsonObject body = QJsonDocument::fromJson(request["body"].toString().toUtf8()).object();
      body["_headers"] = request["headers"];
      bodies.append(body);
    }
  }
  return bodies;
}

inline QString header(const QJsonObject& body, const QString& name) {
  QJsonObject headers = body["_headers"].toObject();
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (it.key().compare(name, Qt::CaseInsensitive) == 0) {
      return it.value().toString();
    }
  }
  return {};
}
