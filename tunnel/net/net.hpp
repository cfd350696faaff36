#pragma once
// The user-space TCP/IP network of one tunnel: an interface with its own addresses, DNS
// servers and MTU, whose IP packets are exchanged with the WireGuard device, and the TCP dial
// and name lookup that run inside the tunnel. One instance per tunnel; nothing is global.
// Every member runs on the executor given to create(); none is thread-safe on its own.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/expected.hpp"

namespace tunnel::net {

using Clock = std::chrono::steady_clock;

// Test hook for the packet path under the stack, applied to packets in both directions: each
// packet is lost, held back behind the next one (reordered) or sent twice with these
// probabilities. Decisions come from a generator seeded with seed, so runs repeat.
struct PathImpairment {
  double loss = 0;
  double reorder = 0;
  double duplicate = 0;
  std::uint64_t seed = 1;
  // Added to every packet in each direction (a round trip gains twice this).
  std::chrono::milliseconds delay{0};
  // When set, a reordered packet is held this long instead of behind the next one.
  std::chrono::milliseconds late{0};
};

// "loss=0.01,reorder=0.005,duplicate=0.001,seed=7,delay=20,late=5" (any subset of the keys;
// delay and late in milliseconds), or nothing when the text is malformed.
std::optional<PathImpairment> parsePathImpairment(std::string_view text);

struct InterfaceConfig {
  std::vector<asio::ip::address> addresses;
  std::vector<asio::ip::address> dnsServers;  // queried in this order
  int mtu = 1420;
  // When absent, development builds take it from the environment variable
  // TUNNEL_PATH_IMPAIRMENT (same syntax as parsePathImpairment); release builds never impair.
  std::optional<PathImpairment> impairment;
  // What the buffers of all connections hold comes from this budget (each keeps 16 KiB each
  // way even when it is spent); a dial that finds less than that left fails at once with
  // asio::error::no_buffer_space.
  std::size_t memoryBudget = 128 * 1024 * 1024;
};

// Called with each IP packet the interface sends toward the peer. The span is valid only
// for the duration of the call.
using PacketSink = std::function<void(std::span<const std::uint8_t> packet)>;

class TcpConnectionImpl;

// One TCP connection of the stack. Move-only; a default or moved-from connection is empty
// and every operation on it fails with asio::error::not_connected.
class TcpConnection {
 public:
  TcpConnection() = default;
  explicit TcpConnection(std::shared_ptr<TcpConnectionImpl> impl);
  TcpConnection(TcpConnection&&) noexcept = default;
  TcpConnection& operator=(TcpConnection&&) noexcept = default;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;
  ~TcpConnection();

  // Waits for at least one byte; 0 means the peer ended its sending side.
  asio::awaitable<Expected<std::size_t, std::error_code>> readSome(std::span<std::uint8_t> into);
  // Waits until readSome() would not wait: data, the peer's end, or a failure.
  asio::awaitable<Expected<void, std::error_code>> waitReadable();
  // Returns once every byte is queued in the send buffer (waits while the buffer is full).
  asio::awaitable<Expected<void, std::error_code>> writeAll(std::span<const std::uint8_t> data);
  // Sends FIN after the queued bytes; reading goes on.
  void shutdownSend();
  // Ends the connection (FIN if possible, RST when unread data would be lost).
  void close();
  // Ends the connection at once with RST: the peer learns the stream was cut short.
  void abort();

 private:
  std::shared_ptr<TcpConnectionImpl> impl_;
};

class Stack;

class Network : public std::enable_shared_from_this<Network> {
 public:
  // Fails with a message when the configuration cannot make an interface (no address,
  // MTU too small for IPv4 or IPv6 minimums).
  static Expected<std::shared_ptr<Network>> create(asio::any_io_executor executor,
                                                   InterfaceConfig config);
  ~Network();

  // Packet device side, for the WireGuard device.
  void setPacketSink(PacketSink sink);
  // Hands one decrypted IP packet from the peer to the stack.
  void deliverPacket(std::span<const std::uint8_t> packet);
  // The device has delivered a batch of packets: acknowledgements held for it go out now
  // (otherwise they go out once the executor has finished its current work).
  void deliveryBatchDone();
  int mtu() const;

  // Dials "tcp4" (or "tcp") to "host:port" or "[v6]:port" inside the tunnel; a host name is
  // looked up through the tunnel's DNS servers. The deadline's expiry fails with
  // asio::error::timed_out, which callers tell apart from every other failure; a destination
  // no peer can be (unspecified, broadcast, loopback, our own address) fails at once with
  // asio::error::access_denied.
  asio::awaitable<Expected<TcpConnection, std::error_code>> dial(std::string_view network,
                                                                 std::string_view hostPort,
                                                                 Clock::time_point deadline);
  // A records of a host name through the tunnel's DNS servers, in order, under a deadline
  // (asio::error::timed_out when it passes; asio::error::host_not_found for NXDOMAIN).
  asio::awaitable<Expected<std::vector<asio::ip::address_v4>, std::error_code>> lookup(
      std::string_view host, Clock::time_point deadline);

  // Memory that users of the network hold for its connections (relay buffers), from the same
  // budget as the connections' own buffers.
  bool takeMemory(std::size_t bytes);
  void giveMemory(std::size_t bytes);

  // Stops the stack: every connection is reset (the peer gets RST) and fails, and no packet is
  // sent any more.
  void close();

 private:
  explicit Network(std::unique_ptr<Stack> stack);
  std::unique_ptr<Stack> stack_;
};

}  // namespace tunnel::net
