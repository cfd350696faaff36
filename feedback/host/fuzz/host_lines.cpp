// Host lines as they arrive on standard input: framing across arbitrary chunks, JSON decoding,
// precedence, configuration keys, snapshot answers and strict base64.
//
// Input: one byte choosing the chunk size, then the bytes the host writes.
#include <cstddef>
#include <cstdint>

#include "host/protocol.hpp"
#include "host/session.hpp"

using namespace FeedbackExternalHost::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const qsizetype chunk = 1 + data[0];
  const QByteArray input(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

  HostSession session(
      {[](const QByteArray&) {}, [](const ConfigureMessage&) {}, [] {}, [](bool) {}, [] {}}, 4000);
  // A small limit as well, so overlong lines are dropped within the fuzzer's input sizes.
  LineBuffer small(64);
  for (qsizetype at = 0; at < input.size(); at += chunk) {
    const QByteArray piece = input.mid(at, chunk);
    session.consume(piece);
    small.append(piece);
    while (const auto line = small.takeLine()) {
      if (line->size() > 64 || line->contains('\n')) {
        __builtin_trap();  // a line over the limit or two lines in one came out
      }
    }
  }
  return 0;
}
