// Line protocol between the helper and its host: framing, message decoding and the lines the
// helper writes. Pure functions and small value types, so the rules can be tested without a
// process or an event loop.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace FeedbackExternalHost::detail {

// Bytes read from standard input that do not yet form a complete line. Only lines terminated by
// a line feed come out; a trailing fragment waits for more input. Each byte is searched once,
// however the line is split into chunks. A line longer than the limit is dropped like any
// other line that is not a message, up to and including its line feed.
class LineBuffer {
 public:
  // Room for the base64 of the largest picture a snapshot answer may carry.
  static constexpr qsizetype defaultMaxLineBytes = qsizetype(256) * 1024 * 1024;

  explicit LineBuffer(qsizetype maxLineBytes = defaultMaxLineBytes) : maxLineBytes_(maxLineBytes) {}

  void append(const QByteArray& chunk);
  std::optional<QByteArray> takeLine();
  qsizetype pending() const { return buffer_.size() - start_; }

 private:
  void startOver();

  qsizetype maxLineBytes_;
  QByteArray buffer_;
  qsizetype start_ = 0;     // first byte of the line not yet taken
  qsizetype searched_ = 0;  // bytes from start_ known to hold no line feed
  bool dropping_ = false;   // inside an overlong line: bytes go until its line feed
};

// Settings carried by one "config" message; a key that is absent or of the wrong type stays empty.
struct ConfigureMessage {
  std::optional<QString> appKey;
  std::optional<QString> ingestKey;
  std::optional<QString> productName;  // only when not empty
  std::optional<QString> version;      // only when not empty
  std::optional<QString> build;        // only when not empty
  std::optional<int32_t> ownerPID;     // only when in 2 ... 2147483647
};

struct ComposeMessage {};

// The host's word on whether its windows are in front ("active") or behind others ("inactive").
struct FocusMessage {
  bool active = false;
};

struct SnapshotAnswer {
  int64_t id = 0;
  std::optional<QByteArray> snapshot;  // absent for a missing, non-string or bad base64 value
};

struct IgnoredMessage {};

using HostMessage =
    std::variant<ConfigureMessage, ComposeMessage, FocusMessage, SnapshotAnswer, IgnoredMessage>;

// A line that is not JSON, or JSON that is not an object, gives no message at all.
std::optional<QJsonObject> parseLine(const QByteArray& line);

// Applies the precedence of the protocol: config object, then a command (compose, active,
// inactive), then a snapshot answer.
HostMessage classify(const QJsonObject& message);

ConfigureMessage readConfigure(const QJsonObject& config);

// Standard base64 without white space or line breaks, padding required.
std::optional<QByteArray> decodeStrictBase64(const QString& text);

QByteArray readyLine();
QByteArray snapshotRequestLine(int64_t id);
QByteArray logLine(const QString& text);

}  // namespace FeedbackExternalHost::detail
