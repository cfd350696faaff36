#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "touch/core/touch_ready.hpp"

namespace touch {
namespace {

// Decodes one UTF-8 sequence at `text[i]`; returns its length, 0 for an invalid sequence.
std::size_t decodeUtf8(std::string_view text, std::size_t i, char32_t& out) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = byte(0);
  std::size_t length;
  char32_t cp;
  if (lead < 0x80) {
    out = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) {
      return 0;
    }
    cp = (cp << 6) | (byte(k) & 0x3F);
  }
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kSmallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  out = cp;
  return length;
}

struct CodePointRange {
  char32_t low;
  char32_t high;
};

constexpr CodePointRange kAlphanumeric[] = {
#include "alphanumeric_ranges.inc"
};

// Unicode letters, marks and numbers (general categories L, M and N).
bool isAlphanumeric(char32_t cp) {
  const auto* end = std::end(kAlphanumeric);
  const auto* range =
      std::upper_bound(std::begin(kAlphanumeric), end, cp,
                       [](char32_t c, const CodePointRange& r) { return c < r.low; });
  return range != std::begin(kAlphanumeric) && cp <= std::prev(range)->high;
}

}  // namespace

std::string keepCharacters(std::string_view text, std::string_view alsoAllowed,
                           std::size_t maxCharacters) {
  std::string kept;
  kept.reserve(text.size());
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size() && characters < maxCharacters;) {
    char32_t cp = 0;
    const std::size_t length = decodeUtf8(text, i, cp);
    if (length == 0) {
      ++i;
      continue;
    }
    const bool allowed =
        isAlphanumeric(cp) ||
        (cp < 0x80 && alsoAllowed.find(static_cast<char>(cp)) != std::string_view::npos);
    if (allowed) {
      kept.append(text.substr(i, length));
      ++characters;
    }
    i += length;
  }
  return kept;
}

}  // namespace touch
