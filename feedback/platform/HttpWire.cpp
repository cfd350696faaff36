#include "platform/HttpWire.hpp"

#include <algorithm>
#include <cctype>

namespace FeedbackPlatform::detail {
namespace {

constexpr qsizetype kMaxChunkLineBytes = 1024;
constexpr int kMaxHeaders = 100;

bool isTokenCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken(QByteArrayView text) {
  return !text.isEmpty() && std::all_of(text.begin(), text.end(), isTokenCharacter);
}

bool isDigits(QByteArrayView text) {
  return !text.isEmpty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Headers whose framing the session writes itself.
bool isFramingHeader(const QByteArray& name) {
  for (const char* framing : {"host", "content-length", "transfer-encoding", "connection"}) {
    if (name.compare(framing, Qt::CaseInsensitive) == 0) {
      return true;
    }
  }
  return false;
}

QString megabytes(qint64 bytes) {
  return QString::number(double(bytes) / (1024 * 1024), 'g', 3) + QStringLiteral(" MB");
}

}  // namespace

std::optional<QByteArray> requestBytes(const HttpRequest& request) {
  const QUrl& url = request.url;
  const QString scheme = url.scheme();
  if ((scheme != QLatin1String("https") && scheme != QLatin1String("http")) ||
      url.host().isEmpty() || !isToken(request.method)) {
    return std::nullopt;
  }
  QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
  if (target.isEmpty()) {
    target = "/";
  }
  if (url.hasQuery()) {
    target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
  }
  QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
  if (host.contains(':')) {
    host = '[' + host + ']';
  }
  const int defaultPort = scheme == QLatin1String("https") ? 443 : 80;
  if (url.port(defaultPort) != defaultPort) {
    host += ':' + QByteArray::number(url.port());
  }
  QByteArray bytes = request.method + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const auto& [name, value] : request.headers) {
    if (!isToken(name) || value.contains('\r') || value.contains('\n') || value.contains('\0')) {
      return std::nullopt;
    }
    if (!isFramingHeader(name)) {
      bytes += name + ": " + value + "\r\n";
    }
  }
  if (!request.body.isEmpty() || (request.method != "GET" && request.method != "HEAD")) {
    bytes += "Content-Length: " + QByteArray::number(request.body.size()) + "\r\n";
  }
  bytes += "Connection: close\r\n\r\n";
  bytes += request.body;
  return bytes;
}

HttpAnswerReader::State HttpAnswerReader::feed(QByteArrayView bytes) {
  if (state_ != State::reading) {
    return state_;
  }
  pending_.append(bytes);
  step();
  // Drop what was read once it is the larger part, so the buffer never grows with the answer.
  if (consumed_ > 0 && consumed_ * 2 >= pending_.size()) {
    pending_.remove(0, consumed_);
    consumed_ = 0;
  }
  return state_;
}

HttpAnswerReader::State HttpAnswerReader::finish() {
  if (state_ != State::reading) {
    return state_;
  }
  if (part_ == Part::closeDelimitedBody) {
    takeBody(pending_.size() - consumed_);
    if (state_ == State::reading) {
      state_ = State::complete;
    }
  } else if (part_ == Part::statusLine && headerBytes_ == 0 && pending_.size() == consumed_) {
    fail(QStringLiteral("the connection closed without an answer"));
  } else {
    fail(QStringLiteral("the connection closed before the answer was complete"));
  }
  return state_;
}

void HttpAnswerReader::fail(const QString& why) {
  state_ = State::failed;
  error_ = why;
  body_.clear();
  pending_.clear();
  consumed_ = 0;
}

std::optional<QByteArray> HttpAnswerReader::takeLine() {
  const bool inHeader =
      part_ == Part::statusLine || part_ == Part::headers || part_ == Part::trailers;
  const qsizetype limit = inHeader ? kMaxHeaderBytes - headerBytes_ : kMaxChunkLineBytes;
  const qsizetype end = pending_.indexOf('\n', consumed_);
  const qsizetype length = (end < 0 ? pending_.size() : end + 1) - consumed_;
  if (length > limit) {
    fail(inHeader ? QStringLiteral("the answer's headers are larger than 64 KB")
                  : QStringLiteral("the answer's chunk framing is malformed"));
    return std::nullopt;
  }
  if (end < 0) {
    return std::nullopt;
  }
  QByteArray line = pending_.mid(consumed_, end - consumed_);
  consumed_ = end + 1;
  if (inHeader) {
    headerBytes_ += length;
  }
  if (line.endsWith('\r')) {
    line.chop(1);
  }
  return line;
}

void HttpAnswerReader::readStatusLine(const QByteArray& line) {
  // "HTTP/1.1 200 OK": the version, one blank, three digits, then a blank or nothing.
  const bool shaped = line.size() >= 12 && line.startsWith("HTTP/1.") && line[7] >= '0' &&
                      line[7] <= '9' && line[8] == ' ' &&
                      isDigits(QByteArrayView(line).sliced(9, 3)) &&
                      (line.size() == 12 || line[12] == ' ');
  const int status = shaped ? line.mid(9, 3).toInt() : 0;
  if (status < 100) {
    fail(QStringLiteral("the answer is not HTTP"));
    return;
  }
  status_ = status;
  headerLines_ = 0;
  contentLength_.reset();
  chunked_ = false;
  part_ = Part::headers;
}

void HttpAnswerReader::readHeader(const QByteArray& line) {
  const qsizetype colon = line.indexOf(':');
  const QByteArray name = colon > 0 ? line.left(colon) : QByteArray();
  if (!isToken(name)) {
    fail(QStringLiteral("the answer has a malformed header"));
    return;
  }
  const QByteArray value = line.mid(colon + 1).trimmed();
  if (name.compare("content-length", Qt::CaseInsensitive) == 0) {
    if (!isDigits(value) || value.size() > 15) {
      fail(QStringLiteral("the answer has a malformed Content-Length"));
      return;
    }
    const qint64 length = value.toLongLong();
    if (contentLength_ && *contentLength_ != length) {
      fail(QStringLiteral("the answer has conflicting Content-Length headers"));
      return;
    }
    contentLength_ = length;
  } else if (name.compare("transfer-encoding", Qt::CaseInsensitive) == 0) {
    const QList<QByteArray> codings = value.toLower().split(',');
    const QByteArray last = codings.last().trimmed();
    if (last == "chunked") {
      chunked_ = true;
    } else if (last != "identity") {
      fail(QStringLiteral("the answer uses an unsupported transfer coding"));
    }
  }
}

void HttpAnswerReader::startBody() {
  if (status_ == 101) {
    fail(QStringLiteral("the service switched protocols"));
    return;
  }
  if (status_ < 200) {
    part_ = Part::statusLine;  // an interim answer; the real one follows
    return;
  }
  if (status_ == 204 || status_ == 304) {
    part_ = Part::done;
  } else if (chunked_) {
    part_ = Part::chunkSize;
  } else if (contentLength_) {
    if (*contentLength_ > maxBodyBytes_) {
      fail(QStringLiteral("the answer is larger than ") + megabytes(maxBodyBytes_));
      return;
    }
    left_ = *contentLength_;
    part_ = left_ > 0 ? Part::fixedBody : Part::done;
  } else {
    part_ = Part::closeDelimitedBody;
  }
}

void HttpAnswerReader::readChunkSize(const QByteArray& line) {
  const qsizetype extension = line.indexOf(';');
  const QByteArray digits = (extension < 0 ? line : line.left(extension)).trimmed();
  bool ok =
      !digits.isEmpty() && digits.size() <= 15 &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(uchar(c)); });
  const qint64 size = ok ? digits.toLongLong(&ok, 16) : 0;
  if (!ok) {
    fail(QStringLiteral("the answer's chunk framing is malformed"));
    return;
  }
  if (size == 0) {
    part_ = Part::trailers;
    return;
  }
  left_ = size;
  part_ = Part::chunkData;
}

void HttpAnswerReader::takeBody(qint64 wanted) {
  const qint64 available = pending_.size() - consumed_;
  const qint64 taken = std::min(available, wanted);
  if (body_.size() + taken > maxBodyBytes_) {
    fail(QStringLiteral("the answer is larger than ") + megabytes(maxBodyBytes_));
    return;
  }
  body_.append(pending_.constData() + consumed_, taken);
  consumed_ += taken;
  if (part_ != Part::closeDelimitedBody) {
    left_ -= taken;
  }
}

void HttpAnswerReader::step() {
  while (state_ == State::reading) {
    switch (part_) {
      case Part::statusLine:
      case Part::headers:
      case Part::trailers: {
        const std::optional<QByteArray> line = takeLine();
        if (!line) {
          return;
        }
        if (part_ == Part::statusLine) {
          readStatusLine(*line);
        } else if (line->isEmpty()) {
          if (part_ == Part::trailers) {
            part_ = Part::done;
          } else {
            startBody();
          }
        } else if (++headerLines_ > kMaxHeaders) {
          fail(QStringLiteral("the answer has too many headers"));
        } else if (part_ == Part::headers) {
          readHeader(*line);
        }
        break;
      }
      case Part::fixedBody:
      case Part::chunkData:
        takeBody(left_);
        if (state_ != State::reading || left_ > 0) {
          return;
        }
        part_ = part_ == Part::fixedBody ? Part::done : Part::chunkEnd;
        break;
      case Part::chunkSize:
      case Part::chunkEnd: {
        const std::optional<QByteArray> line = takeLine();
        if (!line) {
          return;
        }
        if (part_ == Part::chunkSize) {
          readChunkSize(*line);
        } else if (!line->isEmpty()) {
          fail(QStringLiteral("the answer's chunk framing is malformed"));
        } else {
          part_ = Part::chunkSize;
        }
        break;
      }
      case Part::closeDelimitedBody:
        takeBody(pending_.size() - consumed_);
        return;
      case Part::done:
        state_ = State::complete;
        return;
    }
  }
}

}  // namespace FeedbackPlatform::detail
