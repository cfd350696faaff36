#pragma once
// One WireGuard peer: the handshake in both roles, the previous/current/next keypairs,
// transport encryption and the protocol timers. No I/O and no clock of its own: the device
// passes every datagram and every moment in, and takes datagrams out through a callback,
// so two peers can be run against each other in a test with time under control.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "wg/cookie.hpp"
#include "wg/noise.hpp"
#include "wg/replay.hpp"

namespace tunnel::wg {

using namespace std::chrono_literals;

inline constexpr auto kRekeyAfterTime = 120s;
inline constexpr auto kRejectAfterTime = 180s;
inline constexpr auto kRekeyAttemptTime = 90s;
inline constexpr auto kRekeyTimeout = 5s;
inline constexpr auto kKeepaliveTimeout = 10s;
inline constexpr auto kMaxJitter = 333ms;
inline constexpr std::size_t kMaxQueuedPackets = 1024;

struct Keypair {
  explicit Keypair(TransportKeys&& keys)
      : sealer(std::move(keys.send)), opener(std::move(keys.receive)) {}
  TransportCipher sealer;
  TransportCipher opener;
  std::uint64_t sendCounter = 0;
  ReplayWindow replay;
  std::uint32_t localIndex = 0;
  std::uint32_t remoteIndex = 0;
  Clock::time_point born;
  bool initiator = false;
};

struct PeerHooks {
  // Hands one datagram for the peer's endpoint to the UDP side.
  std::function<void(std::vector<std::uint8_t>&&)> sendDatagram;
  // A buffer to build the next data datagram in (of any size and contents), handed back by
  // the UDP side once sent so that its memory is reused; without it each gets a new one.
  std::function<std::vector<std::uint8_t>()> datagramBuffer;
  // Wall-clock time for TAI64N timestamps and the last handshake time.
  std::function<std::chrono::system_clock::time_point()> wallClock = [] {
    return std::chrono::system_clock::now();
  };
  // 0 to 333 ms added to each handshake retransmission.
  std::function<Clock::duration()> jitter;
};

// What one received datagram amounted to.
struct Received {
  bool authenticated = false;            // it came from the peer (roaming may follow)
  std::span<const std::uint8_t> packet;  // a decrypted IP packet to pass up; empty otherwise
};

class Peer {
 public:
  Peer(SecretKey localPrivate, const Bytes32& remotePublic, SecretKey psk, PeerHooks hooks);

  void setPersistentKeepalive(std::chrono::seconds interval, Clock::time_point now);
  void setMtu(int mtu) { mtu_ = mtu; }

  // An IP packet from the interface; queued while there is no usable session.
  void sendPacket(ByteSpan packet, Clock::time_point now);
  void sendKeepalive(Clock::time_point now);
  // source: address and port bytes of the sender, bound into cookies.
  Received receive(ByteSpan datagram, ByteSpan source, Clock::time_point now);
  // Runs whatever timers are due.
  void tick(Clock::time_point now);
  std::optional<Clock::time_point> nextTimer() const;

  std::optional<std::chrono::system_clock::time_point> lastHandshake() const {
    return lastHandshakeWall_;
  }
  std::uint64_t rxBytes() const { return rxBytes_; }
  std::uint64_t txBytes() const { return txBytes_; }
  bool hasCurrentKeypair() const { return current_ != nullptr; }
  // Marks this peer as flooded with handshakes: initiations then need a valid mac2.
  void setUnderLoad(bool underLoad) { underLoadForced_ = underLoad; }

 private:
  struct PendingHandshake {
    HandshakeState state;
    std::uint32_t localIndex = 0;
  };

  void initiateHandshake(Clock::time_point now, bool retry);
  void consumeInitiation(const struct Initiation& m, ByteSpan datagram, ByteSpan source,
                         Clock::time_point now, Received& out);
  void consumeResponse(const struct Response& m, ByteSpan datagram, ByteSpan source,
                       Clock::time_point now, Received& out);
  void consumeTransport(const struct Transport& m, ByteSpan datagram, Clock::time_point now,
                        Received& out);
  // source ends with the port's two bytes.
  bool admitHandshake(ByteSpan datagram, std::uint32_t sender, ByteSpan source, bool initiation,
                      Clock::time_point now);
  bool usable(const Keypair& kp, Clock::time_point now) const;
  bool encryptAndSend(ByteSpan packet, Clock::time_point now);
  void flushQueue(Clock::time_point now);
  void handshakeCompleted(Clock::time_point now);
  void anyPacketSent(Clock::time_point now);
  void anyPacketReceived(Clock::time_point now);
  std::uint32_t freshIndex() const;
  Keypair* keypairFor(std::uint32_t localIndex);
  void zeroKeys();

  SecretKey localPrivate_;
  Bytes32 localPublic_{};
  Bytes32 remotePublic_{};
  SecretKey psk_;
  PeerHooks hooks_;
  int mtu_ = 1420;

  CookieChecker checker_;
  CookieGenerator generator_;
  HandshakeLimiter limiter_;
  std::array<std::uint8_t, kTimestampSize> lastTimestamp_{};
  std::optional<PendingHandshake> pending_;
  std::unique_ptr<Keypair> previous_, current_, next_;
  std::deque<std::vector<std::uint8_t>> queue_;
  // The last decrypted packet; sending never touches it, since the stack may answer a
  // packet while still reading it.
  std::vector<std::uint8_t> rxPlain_;

  std::optional<Clock::time_point> lastInitiationSent_;
  std::optional<Clock::time_point> firstAttempt_;
  std::optional<Clock::time_point> retransmitAt_;
  std::optional<Clock::time_point> keepaliveAt_;
  std::optional<Clock::time_point> newHandshakeAt_;
  std::optional<Clock::time_point> persistentAt_;
  std::optional<Clock::time_point> lastHandshake_;
  std::optional<std::chrono::system_clock::time_point> lastHandshakeWall_;
  bool rekeyOnReceiveSent_ = false;
  std::chrono::seconds persistentInterval_{0};

  Clock::time_point loadWindowStart_{};
  int handshakesInWindow_ = 0;
  bool underLoadForced_ = false;

  std::uint64_t rxBytes_ = 0;
  std::uint64_t txBytes_ = 0;
};

}  // namespace tunnel::wg
