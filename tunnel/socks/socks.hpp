#pragma once
// The SOCKS5 endpoint of a tunnel (RFC 1928, CONNECT only, no authentication): an accept loop
// on the tunnel's loopback listener and one coroutine per client that dials the requested
// destination inside the tunnel and relays bytes both ways until both directions have ended.

#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "base/expected.hpp"

namespace tunnel::net {
class Network;
class TcpConnection;
}  // namespace tunnel::net

namespace tunnel::socks {

using Clock = std::chrono::steady_clock;

// One connection opened inside the tunnel, as the relay uses it. The relay reads and writes
// it from two coroutines at once (one reader, one writer).
class Upstream {
 public:
  virtual ~Upstream() = default;
  // Waits for at least one byte; 0 means the destination ended its sending side.
  virtual asio::awaitable<Expected<std::size_t, std::error_code>> readSome(
      std::span<std::uint8_t> into) = 0;
  // Waits until readSome() would not wait (data, the end, or a failure).
  virtual asio::awaitable<Expected<void, std::error_code>> waitReadable() = 0;
  virtual asio::awaitable<Expected<void, std::error_code>> writeAll(
      std::span<const std::uint8_t> data) = 0;
  // Ends the sending side after the queued bytes; reading goes on.
  virtual void shutdownSend() = 0;
  virtual void close() = 0;
  // Ends the connection at once with a reset, so the destination knows it was cut short.
  virtual void abort() = 0;
};

// What the endpoint needs from its tunnel.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Dials "tcp4" to "host:port" or "[v6]:port" inside the tunnel; a host name is resolved
  // through the tunnel's DNS servers only. The deadline's expiry must fail with
  // asio::error::timed_out: that is what tells REP 4 from REP 5.
  virtual asio::awaitable<Expected<std::unique_ptr<Upstream>, std::error_code>> dial(
      std::string_view hostPort, Clock::time_point deadline) = 0;
  // Called once for every client that received REP 0; implementations add one to the
  // tunnel's "conns" under the tunnel's own lock.
  virtual void countConnection() = 0;
  // Relay buffers beyond their first size come out of the tunnel's memory budget.
  virtual bool takeMemory(std::size_t bytes) = 0;
  virtual void giveMemory(std::size_t bytes) = 0;
};

// Dials "tcp4" through a tunnel's user-space network and wraps the connection for the relay.
// Implementations of Tunnel::dial over tunnel::net use this.
asio::awaitable<Expected<std::unique_ptr<Upstream>, std::error_code>> dialThrough(
    net::Network& network, std::string_view hostPort, Clock::time_point deadline);
std::unique_ptr<Upstream> upstreamOf(net::TcpConnection connection);

struct Limits {
  // Covers every read and write from the greeting up to the reply.
  std::chrono::milliseconds handshake{20'000};
  std::chrono::milliseconds dial{15'000};
};

// The accept loop: one handle() coroutine per accepted client. Ends when the listener is
// closed. The listener must outlive the loop (the tunnel record that owns both keeps it);
// the loop and every client hold `tunnel` while they run.
asio::awaitable<void> serve(asio::ip::tcp::acceptor& listener, std::shared_ptr<Tunnel> tunnel,
                            Limits limits = {});

// Carries one client from greeting to close.
asio::awaitable<void> handle(asio::ip::tcp::socket client, std::shared_ptr<Tunnel> tunnel,
                             Limits limits = {});

// --- Wire rules, pure ---

enum class Reply : std::uint8_t {
  Succeeded = 0,
  GeneralFailure = 1,
  NotAllowed = 2,
  HostUnreachable = 4,
  ConnectionRefused = 5,
  CommandNotSupported = 7,
  AddressTypeNotSupported = 8,
};

inline constexpr std::uint8_t kVersion = 5;
inline constexpr std::uint8_t kCommandConnect = 1;
inline constexpr std::uint8_t kAtypIpv4 = 1;
inline constexpr std::uint8_t kAtypDomain = 3;
inline constexpr std::uint8_t kAtypIpv6 = 4;

// The fixed 10-byte reply: VER 5, REP, RSV 0, ATYP 1, BND.ADDR 0.0.0.0, BND.PORT 0.
std::array<std::uint8_t, 10> replyBytes(Reply rep);

// The method choice sent whatever the client offered: version 5, no authentication.
inline constexpr std::array<std::uint8_t, 2> kMethodChoice{kVersion, 0};

std::string ipv4Text(std::span<const std::uint8_t, 4> bytes);
// RFC 5952 text; an IPv4-mapped address comes out in dotted IPv4 form.
std::string ipv6Text(std::span<const std::uint8_t, 16> bytes);
// "[host]:port" when the host text holds a colon, else "host:port".
std::string destinationText(std::string_view host, std::uint16_t port);

// The reply for a failed dial: REP 1 when the tunnel's memory is spent (no_buffer_space), REP 2
// for a destination no peer can be (access_denied), REP 4 for the expiry of the dial deadline,
// else REP 5.
Reply replyForDialError(std::error_code error);

}  // namespace tunnel::socks
