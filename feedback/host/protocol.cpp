#include "protocol.hpp"

#include <QJsonDocument>
#include <QJsonValue>

#include <cmath>
#include <limits>

namespace FeedbackExternalHost::detail {
namespace {

// JSON has one number type; an integer is a number without a fractional part that fits.
std::optional<int64_t> integerValue(const QJsonValue& value) {
  if (!value.isDouble())
    return std::nullopt;
  const double number = value.toDouble();
  constexpr double limit = 9007199254740992.0;  // 2^53: beyond it doubles skip integers
  if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > limit) {
    return std::nullopt;
  }
  return static_cast<int64_t>(number);
}

std::optional<QString> stringValue(const QJsonObject& object, const char* key) {
  const QJsonValue value = object.value(QLatin1String(key));
  if (!value.isString())
    return std::nullopt;
  return value.toString();
}

std::optional<QString> nonEmptyString(const QJsonObject& object, const char* key) {
  auto value = stringValue(object, key);
  if (!value || value->isEmpty())
    return std::nullopt;
  return value;
}

bool isBase64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

QByteArray compactLine(const QJsonObject& object) {
  QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact);
  line.append('\n');
  return line;
}

}  // namespace

void LineBuffer::append(const QByteArray& chunk) {
  if (!dropping_) {
    buffer_.append(chunk);
    return;
  }
  const qsizetype end = chunk.indexOf('\n');
  if (end >= 0) {
    dropping_ = false;
    buffer_.append(QByteArrayView(chunk).sliced(end + 1));
  }
}

void LineBuffer::startOver() {
  buffer_.clear();
  start_ = 0;
  searched_ = 0;
}

std::optional<QByteArray> LineBuffer::takeLine() {
  for (;;) {
    const qsizetype end = buffer_.indexOf('\n', start_ + searched_);
    if (end < 0) {
      searched_ = buffer_.size() - start_;
      if (searched_ > maxLineBytes_) {
        startOver();
        dropping_ = true;
      } else if (start_ > 0) {
        buffer_.remove(0, start_);  // once per read: only the unfinished line moves
        start_ = 0;
      }
      return std::nullopt;
    }
    const qsizetype length = end - start_;
    const qsizetype lineStart = start_;
    start_ = end + 1;
    searched_ = 0;
    if (length > maxLineBytes_)
      continue;
    QByteArray line = buffer_.mid(lineStart, length);
    if (start_ == buffer_.size())
      startOver();
    return line;
  }
}

std::optional<QJsonObject> parseLine(const QByteArray& line) {
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(line, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject())
    return std::nullopt;
  return document.object();
}

ConfigureMessage readConfigure(const QJsonObject& config) {
  ConfigureMessage message;
  message.appKey = stringValue(config, "appKey");
  message.ingestKey = stringValue(config, "ingestKey");
  message.productName = nonEmptyString(config, "productName");
  message.version = nonEmptyString(config, "version");
  message.build = nonEmptyString(config, "build");
  const auto owner = integerValue(config.value(QLatin1String("ownerPID")));
  if (owner && *owner >= 2 && *owner <= std::numeric_limits<int32_t>::max()) {
    message.ownerPID = static_cast<int32_t>(*owner);
  }
  return message;
}

HostMessage classify(const QJsonObject& message) {
  const QJsonValue config = message.value(QLatin1String("config"));
  if (config.isObject())
    return readConfigure(config.toObject());

  const QString cmd = message.value(QLatin1String("cmd")).toString();
  if (cmd == QLatin1String("compose"))
    return ComposeMessage{};
  if (cmd == QLatin1String("active") || cmd == QLatin1String("inactive"))
    return FocusMessage{cmd == QLatin1String("active")};

  if (const auto id = integerValue(message.value(QLatin1String("id")))) {
    SnapshotAnswer answer{*id, std::nullopt};
    if (const auto text = stringValue(message, "snapshot"))
      answer.snapshot = decodeStrictBase64(*text);
    return answer;
  }
  return IgnoredMessage{};
}

std::optional<QByteArray> decodeStrictBase64(const QString& text) {
  const QByteArray bytes = text.toLatin1();
  if (text.size() % 4 != 0)
    return std::nullopt;
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (isBase64Character(c))
      continue;
    // Padding only at the very end, at most two characters.
    const bool tail = i >= bytes.size() - 2;
    if (c == '=' && tail && (i == bytes.size() - 1 || bytes[i + 1] == '='))
      continue;
    return std::nullopt;
  }
  auto decoded = QByteArray::fromBase64Encoding(bytes, QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded)
    return std::nullopt;
  return *decoded;
}

QByteArray readyLine() {
  return compactLine(QJsonObject{{QStringLiteral("event"), QStringLiteral("ready")}});
}

QByteArray snapshotRequestLine(int64_t id) {
  return compactLine(QJsonObject{{QStringLiteral("want"), QStringLiteral("snapshot")},
                                 {QStringLiteral("id"), static_cast<qint64>(id)}});
}

QByteArray logLine(const QString& text) {
  return compactLine(QJsonObject{{QStringLiteral("log"), text}});
}

}  // namespace FeedbackExternalHost::detail
