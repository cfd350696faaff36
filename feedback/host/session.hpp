// The main-thread state of the host link: input framing, dispatch, owner and snapshot requests.
// Everything outside (settings, composer, output, exit) is reached through HostActions so that
// the protocol can be driven in-process by tests.
#pragma once

#include "host.hpp"
#include "protocol.hpp"

#include <QObject>

#include <chrono>
#include <map>

namespace FeedbackExternalHost::detail {

struct HostActions {
  std::function<void(const QByteArray& line)> write;                // one complete protocol line
  std::function<void(const ConfigureMessage& settings)> configure;  // settings, provider, reporter
  std::function<void()> compose;
  std::function<void(bool active)> focus;  // the host's windows came to the front or went back
  std::function<void()> endOfInput;
};

class HostSession {
 public:
  static constexpr std::chrono::milliseconds snapshotWait{3000};

  HostSession(HostActions actions, std::optional<int32_t> owner,
              std::chrono::milliseconds wait = snapshotWait);

  // One chunk read from standard input; an empty chunk is the end of input.
  void consume(const QByteArray& chunk);

  void requestSnapshot(SnapshotCompletion completion);

  std::optional<int32_t> owner() const { return owner_; }
  qsizetype waitingCount() const { return static_cast<qsizetype>(waiting_.size()); }

 private:
  void handle(const QJsonObject& message);
  void answer(const SnapshotAnswer& answer);
  void expire(int64_t id);

  HostActions actions_;
  std::optional<int32_t> owner_;
  std::chrono::milliseconds wait_;
  LineBuffer buffer_;
  std::map<int64_t, SnapshotCompletion> waiting_;
  int64_t nextID_ = 0;
  QObject timers_;  // context of the time-out timers: they die with the session
};

}  // namespace FeedbackExternalHost::detail
