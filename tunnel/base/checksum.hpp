#pragma once
// The Internet checksum (RFC 1071), shared by the user-space stack and the test peer's offload.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace tunnel {

// One's-complement sum of 16-bit words in host order; feed it pieces of even length except the
// last. The folded, complemented result is stored as it is (host order bytes).
inline std::uint64_t checksumAdd(std::span<const std::uint8_t> data, std::uint64_t sum = 0) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  // Whole 64-bit words in two independent sums, each carry out counted and added back: in
  // one's complement arithmetic 2^64 is 1, so this is the sum of the 16-bit words.
  std::uint64_t a = 0, b = 0, carries = 0;
  while (n >= 16) {
    std::uint64_t v[2];
    std::memcpy(v, p, 16);
    a += v[0];
    carries += a < v[0];
    b += v[1];
    carries += b < v[1];
    p += 16;
    n -= 16;
  }
  for (std::uint64_t part : {a, b, carries}) {
    sum += part;
    sum += sum < part;
  }
  sum = (sum & 0xffffffffu) + (sum >> 32);
  while (n >= 2) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    sum += v;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    const std::uint8_t last[2] = {p[0], 0};
    std::uint16_t v;
    std::memcpy(&v, last, 2);
    sum += v;
  }
  return sum;
}

// Folds the sum to 16 bits and complements it: the value a header carries.
inline std::uint16_t checksumFinish(std::uint64_t sum) {
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

}  // namespace tunnel
