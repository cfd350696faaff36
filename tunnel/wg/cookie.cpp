#include "wg/cookie.hpp"

#include <algorithm>
#include <cstring>

namespace tunnel::wg {

namespace {
ByteSpan label(std::string_view s) {
  return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
}  // namespace

Bytes32 mac1KeyFor(const Bytes32& staticPublic) {
  return hash({label(kLabelMac1), staticPublic});
}
Bytes32 cookieKeyFor(const Bytes32& staticPublic) {
  return hash({label(kLabelCookie), staticPublic});
}

void CookieChecker::setLocalStatic(const Bytes32& localPublic) {
  mac1Key_ = mac1KeyFor(localPublic);
  cookieKey_ = cookieKeyFor(localPublic);
}

Bytes16 CookieChecker::cookieFor(ByteSpan source, Clock::time_point now) {
  if (!secretBorn_ || now - *secretBorn_ >= kCookieLifetime) {
    randomBytes(secret_.data(), 32);
    secretBorn_ = now;
  }
  return mac(secret_.bytes, source);
}

MacCheck CookieChecker::check(ByteSpan message, ByteSpan source, Clock::time_point now) {
  std::size_t n = message.size();
  Bytes16 m1 = mac(mac1Key_, message.first(mac1Offset(n)));
  if (!equalConstantTime(m1, message.subspan(mac1Offset(n), 16)))
    return MacCheck::Invalid;
  Bytes16 cookie = cookieFor(source, now);
  Bytes16 m2 = mac(cookie, message.first(mac2Offset(n)));
  if (!equalConstantTime(m2, message.subspan(mac2Offset(n), 16))) {
    return MacCheck::ValidMacNoCookie;
  }
  return MacCheck::ValidMacWithCookie;
}

std::vector<std::uint8_t> CookieChecker::createReply(ByteSpan message, std::uint32_t receiver,
                                                     ByteSpan source, Clock::time_point now) {
  CookieReply reply;
  reply.receiver = receiver;
  randomBytes(reply.nonce.data(), reply.nonce.size());
  Bytes16 cookie = cookieFor(source, now);
  ByteSpan m1 = message.subspan(mac1Offset(message.size()), 16);
  xaeadSeal(cookieKey_, reply.nonce.data(), cookie, m1, reply.sealedCookie.data());
  return writeCookieReply(reply);
}

void CookieGenerator::setRemoteStatic(const Bytes32& remotePublic) {
  mac1Key_ = mac1KeyFor(remotePublic);
  cookieKey_ = cookieKeyFor(remotePublic);
}

void CookieGenerator::addMacs(std::vector<std::uint8_t>& message, Clock::time_point now) {
  std::size_t n = message.size();
  Bytes16 m1 = mac(mac1Key_, ByteSpan(message).first(mac1Offset(n)));
  std::memcpy(&message[mac1Offset(n)], m1.data(), 16);
  lastMac1_ = m1;
  Bytes16 m2{};
  if (cookieBorn_ && now - *cookieBorn_ < kCookieLifetime) {
    m2 = mac(cookie_, ByteSpan(message).first(mac2Offset(n)));
  }
  std::memcpy(&message[mac2Offset(n)], m2.data(), 16);
}

bool CookieGenerator::consumeReply(const CookieReply& reply, Clock::time_point now) {
  if (!lastMac1_)
    return false;
  Bytes16 cookie{};
  if (!xaeadOpen(cookieKey_, reply.nonce.data(), reply.sealedCookie, *lastMac1_, cookie.data())) {
    return false;
  }
  cookie_ = cookie;
  cookieBorn_ = now;
  return true;
}

namespace {
constexpr Clock::duration kInitiationCost =
    std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) /
    HandshakeLimiter::kPerSecond;
constexpr Clock::duration kCreditMost = kInitiationCost * HandshakeLimiter::kBurst;
}  // namespace

bool HandshakeLimiter::allow(ByteSpan address, Clock::time_point now) {
  forgetIdle(now);
  std::string key(address.begin(), address.end());
  auto found = buckets_.find(key);
  if (found == buckets_.end()) {
    if (buckets_.size() >= kAddressesMost)
      return false;
    buckets_.emplace(std::move(key), Bucket{kCreditMost - kInitiationCost, now});
    return true;
  }
  Bucket& b = found->second;
  b.credit = std::min(kCreditMost, b.credit + (now - b.at));
  b.at = now;
  if (b.credit < kInitiationCost)
    return false;
  b.credit -= kInitiationCost;
  return true;
}

void HandshakeLimiter::forgetIdle(Clock::time_point now) {
  if (now - sweptAt_ < kIdleForgotten)
    return;
  sweptAt_ = now;
  std::erase_if(buckets_,
                [&](const auto& entry) { return now - entry.second.at >= kIdleForgotten; });
}

}  // namespace tunnel::wg
