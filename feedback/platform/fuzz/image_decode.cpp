// The picture decoders behind every dropped, pasted or chosen picture: the header read, the
// JPEG decode at an eighth of its size with its orientation and profile, the JPEG passed on
// without its metadata, plain PNG inflated in one call and unfiltered, PNG shrunk a row at a
// time, HEIC and AVIF through libheif, and Qt's readers for the rest.
//
// Input: one byte choosing the longest edge asked for, then the picture's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/platform.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const int edge = 1 + data[0] * 8;
  const QByteArray bytes(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
  auto source = FeedbackPlatform::ImageSource::open(bytes);
  if (!source) {
    return 0;
  }
  (void)source->orientedSize();
  if (auto image = source->thumbnail(edge)) {
    if (image->isNull() || std::max(image->width(), image->height()) > edge) {
      __builtin_trap();  // a thumbnail is a picture within the edge asked for
    }
    if (edge <= 257 && !FeedbackPlatform::encodeJpeg(*image, 0.8)) {
      __builtin_trap();  // every decoded picture can be sent
    }
  }
  if (auto plain = source->jpegWithoutMetadata()) {
    if (plain->size() > bytes.size() || !plain->startsWith("\xff\xd8") ||
        !plain->endsWith("\xff\xd9")) {
      __builtin_trap();  // only ever segments taken away, the image whole
    }
  }
  return 0;
}
