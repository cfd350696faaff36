#pragma once
// HTTP/1.1 on the wire for the HTTPS session: the request's bytes, and an incremental reader of
// the service's answer that never holds more than its limits allow. Pure code without sockets,
// so the answer framing can be tested and fuzzed on its own.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

#include "platform/FeedbackPlatform.hpp"

namespace FeedbackPlatform::detail {

// The request as it goes out on one fresh connection ("Connection: close"), or absent when
// the address cannot be put into a request line (no host, not http or https).
std::optional<QByteArray> requestBytes(const HttpRequest& request);

// Reads one answer from bytes as they arrive. Interim 1xx answers are skipped; the body is
// framed by Content-Length, chunked coding, or the end of the connection.
class HttpAnswerReader {
 public:
  enum class State { reading, complete, failed };

  // Status line and headers together may take this many bytes.
  static constexpr qsizetype kMaxHeaderBytes = 64 * 1024;

  explicit HttpAnswerReader(qint64 maxBodyBytes) : maxBodyBytes_(maxBodyBytes) {}

  State feed(QByteArrayView bytes);
  // The connection ended: an answer framed by the end of the connection is complete now, any
  // other unfinished answer has failed.
  State finish();

  State state() const { return state_; }
  int status() const { return status_; }
  const QByteArray& body() const { return body_; }
  // Why the answer failed, in words for a log or an upload summary.
  const QString& error() const { return error_; }

 private:
  enum class Part {
    statusLine,
    headers,
    fixedBody,
    chunkSize,
    chunkData,
    chunkEnd,
    trailers,
    closeDelimitedBody,
    done
  };

  void step();
  std::optional<QByteArray> takeLine();
  void readStatusLine(const QByteArray& line);
  void readHeader(const QByteArray& line);
  void startBody();
  void readChunkSize(const QByteArray& line);
  void takeBody(qint64 wanted);
  void fail(const QString& why);

  qint64 maxBodyBytes_;
  State state_ = State::reading;
  Part part_ = Part::statusLine;
  QByteArray pending_;      // bytes received and not yet consumed
  qsizetype consumed_ = 0;  // consumed prefix of pending_
  qsizetype headerBytes_ = 0;
  int headerLines_ = 0;
  int status_ = 0;
  std::optional<qint64> contentLength_;
  bool chunked_ = false;
  qint64 left_ = 0;  // bytes still expected in a fixed body or the current chunk
  QByteArray body_;
  QString error_;
};

}  // namespace FeedbackPlatform::detail
