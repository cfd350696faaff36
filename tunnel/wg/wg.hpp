#pragma once
// A user-space WireGuard device with one peer. Its IP side is a packet endpoint: the tunnel's
// user-space network, or anything else that exchanges IP packets. It is configured with WireGuard's
// cross-platform configuration protocol: "set" text (key=value lines) and the "get" dump. UDP goes
// over the operating system's sockets, in batches. Every member runs on the executor given to
// create(); the device logs nothing.

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "net/net.hpp"

namespace tunnel::wg {

class DeviceImpl;

// A peer endpoint: a literal IPv4 address and port, or an IPv6 address in brackets and a port.
Expected<asio::ip::udp::endpoint> parseEndpoint(std::string_view text);

// The IP side of a device. The device hands it every decrypted packet from the peer and says
// when a received batch is over, so that what the batch caused can leave together; it hands
// the device every packet bound for the peer through the sink the device registers.
class PacketEndpoint {
 public:
  using Sink = std::function<void(std::span<const std::uint8_t> packet)>;
  virtual ~PacketEndpoint() = default;
  // Set when the device is created and cleared (nullptr) when it closes. The span passed to
  // the sink is read during the call only.
  virtual void setPacketSink(Sink sink) = 0;
  // The span is valid only during the call.
  virtual void deliverPacket(std::span<const std::uint8_t> packet) = 0;
  virtual void deliveryBatchDone() = 0;
  virtual int mtu() const = 0;
};

class Device {
 public:
  // Fails only when the cryptographic libraries cannot start.
  static Expected<std::shared_ptr<Device>> create(asio::any_io_executor executor,
                                                  std::shared_ptr<PacketEndpoint> packets);
  // Over the tunnel's user-space network.
  static Expected<std::shared_ptr<Device>> create(asio::any_io_executor executor,
                                                  std::shared_ptr<net::Network> network);
  ~Device();

  // Applies a "set" configuration: private_key, listen_port, replace_peers, public_key,
  // preshared_key, endpoint, persistent_keepalive_interval, replace_allowed_ips, allowed_ip,
  // remove, update_only, protocol_version. The device holds at most one peer.
  Expected<void> ipcSet(std::string_view config);
  // The "get" dump: device lines, then the peer's lines (keys, endpoint, last handshake,
  // byte counters, keepalive interval, allowed IPs).
  Expected<std::string> ipcGet() const;
  // Opens the UDP sockets and starts the peer.
  Expected<void> up();
  // Stops everything: sockets, timers, the packet path. Key material is wiped.
  void close();

 private:
  explicit Device(std::shared_ptr<DeviceImpl> impl);
  std::shared_ptr<DeviceImpl> impl_;
};

}  // namespace tunnel::wg
