#include "session.hpp"

#include <QTimer>

namespace FeedbackExternalHost::detail {

HostSession::HostSession(HostActions actions, std::optional<int32_t> owner,
                         std::chrono::milliseconds wait)
    : actions_(std::move(actions)), owner_(owner), wait_(wait) {}

void HostSession::consume(const QByteArray& chunk) {
  if (chunk.isEmpty()) {
    actions_.endOfInput();
    return;
  }
  buffer_.append(chunk);
  while (const auto line = buffer_.takeLine()) {
    if (const auto message = parseLine(*line))
      handle(*message);
  }
}

void HostSession::handle(const QJsonObject& message) {
  const HostMessage decoded = classify(message);
  if (const auto* config = std::get_if<ConfigureMessage>(&decoded)) {
    if (config->ownerPID)
      owner_ = config->ownerPID;
    actions_.configure(*config);
    actions_.write(readyLine());
  } else if (std::holds_alternative<ComposeMessage>(decoded)) {
    actions_.compose();
  } else if (const auto* focus = std::get_if<FocusMessage>(&decoded)) {
    actions_.focus(focus->active);
  } else if (const auto* snapshot = std::get_if<SnapshotAnswer>(&decoded)) {
    answer(*snapshot);
  }
}

void HostSession::requestSnapshot(SnapshotCompletion completion) {
  const int64_t id = ++nextID_;
  waiting_.emplace(id, std::move(completion));
  actions_.write(snapshotRequestLine(id));
  QTimer::singleShot(wait_, &timers_, [this, id] { expire(id); });
}

void HostSession::answer(const SnapshotAnswer& answer) {
  const auto found = waiting_.find(answer.id);
  if (found == waiting_.end())
    return;
  SnapshotCompletion completion = std::move(found->second);
  waiting_.erase(found);
  completion(answer.snapshot);
}

void HostSession::expire(int64_t id) {
  const auto found = waiting_.find(id);
  if (found == waiting_.end())
    return;
  SnapshotCompletion completion = std::move(found->second);
  waiting_.erase(found);
  completion(std::nullopt);
}

}  // namespace FeedbackExternalHost::detail
