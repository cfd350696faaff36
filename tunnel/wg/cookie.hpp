#pragma once
// mac1/mac2 and cookie replies, the two sides of WireGuard's denial-of-service defence.
// Times are steady-clock readings passed in by the caller.

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "wg/crypto.hpp"
#include "wg/message.hpp"

namespace tunnel::wg {

using Clock = std::chrono::steady_clock;
inline constexpr auto kCookieLifetime = std::chrono::seconds(120);

enum class MacCheck { Invalid, ValidMacNoCookie, ValidMacWithCookie };

// Our side as receiver of handshake messages: checks their MACs against our static key and
// makes cookie replies while we are under load.
class CookieChecker {
 public:
  void setLocalStatic(const Bytes32& localPublic);
  // source: the sender's address and port bytes as the cookie binds them.
  MacCheck check(ByteSpan message, ByteSpan source, Clock::time_point now);
  std::vector<std::uint8_t> createReply(ByteSpan message, std::uint32_t receiver, ByteSpan source,
                                        Clock::time_point now);

 private:
  Bytes16 cookieFor(ByteSpan source, Clock::time_point now);
  Bytes32 mac1Key_{};
  Bytes32 cookieKey_{};
  SecretKey secret_;
  std::optional<Clock::time_point> secretBorn_;
};

// Our side as sender of handshake messages to a peer: adds mac1 and, with a fresh cookie
// from that peer, mac2; takes the peer's cookie replies.
class CookieGenerator {
 public:
  void setRemoteStatic(const Bytes32& remotePublic);
  void addMacs(std::vector<std::uint8_t>& message, Clock::time_point now);
  // False when the reply does not open with the mac1 we last sent.
  bool consumeReply(const CookieReply& reply, Clock::time_point now);

 private:
  Bytes32 mac1Key_{};
  Bytes32 cookieKey_{};
  std::optional<Bytes16> lastMac1_;
  Bytes16 cookie_{};
  std::optional<Clock::time_point> cookieBorn_;
};

// Under load, what one source address may send in handshake initiations that cost us a
// Diffie-Hellman operation: a token bucket per address. Buckets left idle refill, so they are
// forgotten after a second; the table holds a bounded number of addresses (only addresses
// that answered a cookie reply get this far), and a new one beyond it is refused.
class HandshakeLimiter {
 public:
  static constexpr int kPerSecond = 20;
  static constexpr int kBurst = 5;
  static constexpr std::size_t kAddressesMost = 4096;
  static constexpr auto kIdleForgotten = std::chrono::seconds(1);

  // address: the sender's address bytes, without the port.
  bool allow(ByteSpan address, Clock::time_point now);
  std::size_t addresses() const { return buckets_.size(); }

 private:
  struct Bucket {
    Clock::duration credit;  // time's worth of initiations, one costing 1 s / kPerSecond
    Clock::time_point at;
  };
  void forgetIdle(Clock::time_point now);
  std::unordered_map<std::string, Bucket> buckets_;
  Clock::time_point sweptAt_{};
};

// mac1 and cookie keys derived from a static public key.
Bytes32 mac1KeyFor(const Bytes32& staticPublic);
Bytes32 cookieKeyFor(const Bytes32& staticPublic);

}  // namespace tunnel::wg
