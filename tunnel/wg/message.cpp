#include "wg/message.hpp"

#include <cstring>

namespace tunnel::wg {

namespace {

std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
std::uint64_t load64(const std::uint8_t* p) {
  return std::uint64_t(load32(p)) | std::uint64_t(load32(p + 4)) << 32;
}
void store32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void store64(std::uint8_t* p, std::uint64_t v) {
  store32(p, static_cast<std::uint32_t>(v));
  store32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

std::vector<std::uint8_t> header(MessageType type, std::size_t size) {
  std::vector<std::uint8_t> out(size, 0);
  out[0] = static_cast<std::uint8_t>(type);
  return out;
}

}  // namespace

std::optional<Message> parseMessage(ByteSpan d) {
  if (d.size() < 4 || d[1] != 0 || d[2] != 0 || d[3] != 0)
    return std::nullopt;
  switch (static_cast<MessageType>(d[0])) {
    case MessageType::Initiation: {
      if (d.size() != kInitiationSize)
        return std::nullopt;
      Initiation m;
      m.sender = load32(&d[4]);
      std::memcpy(m.noise.data(), &d[8], m.noise.size());
      return m;
    }
    case MessageType::Response: {
      if (d.size() != kResponseSize)
        return std::nullopt;
      Response m;
      m.sender = load32(&d[4]);
      m.receiver = load32(&d[8]);
      std::memcpy(m.noise.data(), &d[12], m.noise.size());
      return m;
    }
    case MessageType::CookieReply: {
      if (d.size() != kCookieReplySize)
        return std::nullopt;
      CookieReply m;
      m.receiver = load32(&d[4]);
      std::memcpy(m.nonce.data(), &d[8], m.nonce.size());
      std::memcpy(m.sealedCookie.data(), &d[32], m.sealedCookie.size());
      return m;
    }
    case MessageType::Transport: {
      if (d.size() < kTransportMinSize)
        return std::nullopt;
      Transport m;
      m.receiver = load32(&d[4]);
      m.counter = load64(&d[8]);
      m.sealed = d.subspan(kTransportHeaderSize);
      return m;
    }
  }
  return std::nullopt;
}

std::vector<std::uint8_t> writeInitiation(const Initiation& m) {
  auto out = header(MessageType::Initiation, kInitiationSize);
  store32(&out[4], m.sender);
  std::memcpy(&out[8], m.noise.data(), m.noise.size());
  return out;
}

std::vector<std::uint8_t> writeResponse(const Response& m) {
  auto out = header(MessageType::Response, kResponseSize);
  store32(&out[4], m.sender);
  store32(&out[8], m.receiver);
  std::memcpy(&out[12], m.noise.data(), m.noise.size());
  return out;
}

std::vector<std::uint8_t> writeCookieReply(const CookieReply& m) {
  auto out = header(MessageType::CookieReply, kCookieReplySize);
  store32(&out[4], m.receiver);
  std::memcpy(&out[8], m.nonce.data(), m.nonce.size());
  std::memcpy(&out[32], m.sealedCookie.data(), m.sealedCookie.size());
  return out;
}

void writeTransportHeader(std::uint32_t receiver, std::uint64_t counter, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(MessageType::Transport);
  out[1] = out[2] = out[3] = 0;
  store32(out + 4, receiver);
  store64(out + 8, counter);
}

std::array<std::uint8_t, kTimestampSize> tai64n(std::int64_t unixSeconds, std::uint32_t nanos) {
  std::array<std::uint8_t, kTimestampSize> out{};
  std::uint64_t label = (std::uint64_t(1) << 62) + static_cast<std::uint64_t>(unixSeconds);
  for (int i = 0; i < 8; ++i)
    out[i] = static_cast<std::uint8_t>(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i)
    out[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

}  // namespace tunnel::wg
