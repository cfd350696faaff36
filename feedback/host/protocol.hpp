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
// a line feed come out; a trailing fragment waits for more input.
class LineBuffer {
 public:
  void append(const QByteArray& chunk) { buffer_.append(chunk); }
  std::optional<QByteArray> takeLine();
  qsizetype pending() const { return buffer_.size(); }

 private:
  QByteArray buffer_;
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

struct SnapshotAnswer {
  int64_t id = 0;
  std::optional<QByteArray> snapshot;  // absent for a missing, non-string or bad base64 value
};

struct IgnoredMessage {};

using HostMessage = std::variant<ConfigureMessage, ComposeMessage, SnapshotAnswer, IgnoredMessage>;

// A line that is not JSON, or JSON that is not an object, gives no message at all.
std::optional<QJsonObject> parseLine(const QByteArray& line);

// Applies the precedence of the protocol: config object, then compose, then a snapshot answer.
HostMessage classify(const QJsonObject& message);

ConfigureMessage readConfigure(const QJsonObject& config);

// Standard base64 without white space or line breaks, padding required.
std::optional<QByteArray> decodeStrictBase64(const QString& text);

QByteArray readyLine();
QByteArray snapshotRequestLine(int64_t id);
QByteArray logLine(const QString& text);

}  // namespace FeedbackExternalHost::detail
