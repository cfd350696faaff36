// The HTTP/1.1 answer reader: status line, headers, Content-Length, chunked coding, bodies
// ended by the connection, interim answers, and the limits on each.
//
// Input: one byte choosing the size of the pieces the answer arrives in, then the answer.
#include <cstddef>
#include <cstdint>

#include "platform/HttpWire.hpp"

using FeedbackPlatform::detail::HttpAnswerReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const qsizetype piece = 1 + data[0] % 64;
  const QByteArrayView answer(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
  constexpr qint64 limit = 256;
  HttpAnswerReader reader(limit);
  for (qsizetype at = 0; at < answer.size() && reader.state() == HttpAnswerReader::State::reading;
       at += piece) {
    reader.feed(answer.sliced(at, std::min(piece, answer.size() - at)));
  }
  reader.finish();
  const bool complete = reader.state() == HttpAnswerReader::State::complete;
  if (complete &&
      (reader.status() < 200 || reader.status() > 999 || reader.body().size() > limit)) {
    __builtin_trap();  // an interim status or an oversized body came out as the answer
  }
  if (!complete && (reader.error().isEmpty() || !reader.body().isEmpty())) {
    __builtin_trap();  // a failed answer must say why and hand out no body
  }
  return 0;
}
