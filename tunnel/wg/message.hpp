#pragma once
// WireGuard's four message formats: parsed once at the edge into typed values with their
// exact sizes and zero reserved bytes, and written back out.

#include <array>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "wg/crypto.hpp"

namespace tunnel::wg {

inline constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr std::string_view kLabelMac1 = "mac1----";
inline constexpr std::string_view kLabelCookie = "cookie--";

enum class MessageType : std::uint8_t {
  Initiation = 1,
  Response = 2,
  CookieReply = 3,
  Transport = 4
};

inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kTransportHeaderSize = 16;
inline constexpr std::size_t kTransportMinSize = kTransportHeaderSize + kAeadTag;
inline constexpr std::size_t kTimestampSize = 12;

// Offsets of the two MACs at the end of both handshake messages.
constexpr std::size_t mac1Offset(std::size_t size) {
  return size - 32;
}
constexpr std::size_t mac2Offset(std::size_t size) {
  return size - 16;
}

struct Initiation {
  std::uint32_t sender = 0;
  // The Noise part: ephemeral (32), sealed static (48), sealed timestamp (28).
  std::array<std::uint8_t, 108> noise{};
};

struct Response {
  std::uint32_t sender = 0;
  std::uint32_t receiver = 0;
  // The Noise part: ephemeral (32), sealed empty payload (16).
  std::array<std::uint8_t, 48> noise{};
};

struct CookieReply {
  std::uint32_t receiver = 0;
  std::array<std::uint8_t, kXNonce> nonce{};
  std::array<std::uint8_t, 32> sealedCookie{};
};

struct Transport {
  std::uint32_t receiver = 0;
  std::uint64_t counter = 0;
  ByteSpan sealed;  // points into the parsed datagram
};

using Message = std::variant<Initiation, Response, CookieReply, Transport>;

// Nothing when the type is unknown, a reserved byte is set or the size is wrong.
std::optional<Message> parseMessage(ByteSpan datagram);

// Handshake messages are written with zero MACs; the cookie generator fills them in.
std::vector<std::uint8_t> writeInitiation(const Initiation& m);
std::vector<std::uint8_t> writeResponse(const Response& m);
std::vector<std::uint8_t> writeCookieReply(const CookieReply& m);
// The 16-byte transport header; the sealed payload follows it.
void writeTransportHeader(std::uint32_t receiver, std::uint64_t counter, std::uint8_t* out);

// TAI64N label of a wall-clock time: 2^62 + seconds, then nanoseconds, both big-endian.
std::array<std::uint8_t, kTimestampSize> tai64n(std::int64_t unixSeconds, std::uint32_t nanos);

}  // namespace tunnel::wg
