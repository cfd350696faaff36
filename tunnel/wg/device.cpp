#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "wg/peer.hpp"
#include "wg/uapi.hpp"
#include "wg/udp.hpp"
#include "wg/wg.hpp"

namespace tunnel::wg {

namespace {

std::optional<asio::ip::address> sourceOf(ByteSpan p) {
  if (p.size() >= 20 && (p[0] >> 4) == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(p.begin() + 12, p.begin() + 16, b.begin());
    return asio::ip::address_v4(b);
  }
  if (p.size() >= 40 && (p[0] >> 4) == 6) {
    asio::ip::address_v6::bytes_type b;
    std::copy(p.begin() + 8, p.begin() + 24, b.begin());
    return asio::ip::address_v6(b);
  }
  return std::nullopt;
}

std::optional<asio::ip::address> destinationOf(ByteSpan p) {
  if (p.size() >= 20 && (p[0] >> 4) == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(p.begin() + 16, p.begin() + 20, b.begin());
    return asio::ip::address_v4(b);
  }
  if (p.size() >= 40 && (p[0] >> 4) == 6) {
    asio::ip::address_v6::bytes_type b;
    std::copy(p.begin() + 24, p.begin() + 40, b.begin());
    return asio::ip::address_v6(b);
  }
  return std::nullopt;
}

// Address and port of a datagram's sender, as cookies bind them; built for every datagram.
struct SourceBytes {
  std::array<std::uint8_t, 18> bytes{};
  std::size_t size = 0;
  ByteSpan span() const { return ByteSpan(bytes.data(), size); }
};

SourceBytes sourceBytes(const asio::ip::udp::endpoint& ep) {
  SourceBytes out;
  if (ep.address().is_v4()) {
    auto b = ep.address().to_v4().to_bytes();
    out.size = std::copy(b.begin(), b.end(), out.bytes.begin()) - out.bytes.begin();
  } else {
    auto b = ep.address().to_v6().to_bytes();
    out.size = std::copy(b.begin(), b.end(), out.bytes.begin()) - out.bytes.begin();
  }
  out.bytes[out.size++] = static_cast<std::uint8_t>(ep.port() >> 8);
  out.bytes[out.size++] = static_cast<std::uint8_t>(ep.port());
  return out;
}

std::string endpointText(const asio::ip::udp::endpoint& ep) {
  std::string text = ep.address().to_string();
  if (ep.address().is_v6())
    text.insert(0, 1, '[').push_back(']');
  text.push_back(':');
  text.append(std::to_string(ep.port()));
  return text;
}

// The user-space network as the device's IP side.
class NetworkEndpoint final : public PacketEndpoint {
 public:
  explicit NetworkEndpoint(std::shared_ptr<net::Network> network) : network_(std::move(network)) {}
  void setPacketSink(Sink sink) override { network_->setPacketSink(std::move(sink)); }
  void deliverPacket(std::span<const std::uint8_t> packet) override {
    network_->deliverPacket(packet);
  }
  void deliveryBatchDone() override { network_->deliveryBatchDone(); }
  int mtu() const override { return network_->mtu(); }

 private:
  std::shared_ptr<net::Network> network_;
};

}  // namespace

// The peer's configuration, kept apart from its running state so that settings may arrive
// in any order and the running peer is rebuilt only when a key changes.
struct PeerConfig {
  Bytes32 publicKey{};
  SecretKey presharedKey;
  std::optional<asio::ip::udp::endpoint> endpoint;
  unsigned persistentKeepalive = 0;
  std::vector<AllowedIp> allowedIps;
};

class DeviceImpl : public std::enable_shared_from_this<DeviceImpl> {
 public:
  DeviceImpl(asio::any_io_executor executor, std::shared_ptr<PacketEndpoint> packets)
      : executor_(executor),
        packets_(std::move(packets)),
        udp_(
            executor, [this](ByteSpan d, const asio::ip::udp::endpoint& from) { receive(d, from); },
            [this] {
              packets_->deliveryBatchDone();
              rearm();
            }),
        timer_(executor) {}

  void attach() {
    std::weak_ptr<DeviceImpl> weak = weak_from_this();
    packets_->setPacketSink([weak](std::span<const std::uint8_t> packet) {
      if (auto self = weak.lock())
        self->send(packet);
    });
  }

  Expected<void> set(std::string_view text);
  std::string get() const;
  Expected<void> up();
  void close();

 private:
  void send(ByteSpan packet);
  void receive(ByteSpan datagram, const asio::ip::udp::endpoint& from);
  void rebuildPeer();
  void rearm();
  asio::awaitable<void> timerLoop(std::shared_ptr<DeviceImpl> self);
  bool allowed(const std::optional<asio::ip::address>& a) const;

  asio::any_io_executor executor_;
  std::shared_ptr<PacketEndpoint> packets_;
  UdpBind udp_;
  asio::steady_timer timer_;
  std::optional<Clock::time_point> armedFor_;
  std::optional<SecretKey> privateKey_;
  std::uint16_t listenPort_ = 0;
  std::optional<PeerConfig> peerConfig_;
  std::unique_ptr<Peer> peer_;
  const asio::ip::udp::endpoint* receivingFrom_ = nullptr;
  bool up_ = false;
  bool closed_ = false;
};

Expected<void> DeviceImpl::set(std::string_view text) {
  if (closed_)
    return unexpected(std::string("device closed"));
  auto parsed = parseSetConfig(text);
  if (!parsed)
    return unexpected(parsed.error());
  auto& s = *parsed;
  bool rebuild = false;
  if (s.privateKey) {
    privateKey_ = std::move(s.privateKey);
    rebuild = true;
  }
  if (s.listenPort)
    listenPort_ = *s.listenPort;
  if (s.replacePeers && peerConfig_) {
    peerConfig_.reset();
    rebuild = true;
  }
  for (auto& p : s.peers) {
    bool same = peerConfig_ && equalConstantTime(peerConfig_->publicKey, p.publicKey);
    if (p.remove) {
      if (same) {
        peerConfig_.reset();
        rebuild = true;
      }
      continue;
    }
    if (!same && p.updateOnly)
      continue;
    if (!same && peerConfig_)
      return unexpected(std::string("this device holds only one peer"));
    if (!same) {
      peerConfig_.emplace();
      peerConfig_->publicKey = p.publicKey;
      rebuild = true;
    }
    if (p.presharedKey) {
      peerConfig_->presharedKey = std::move(*p.presharedKey);
      rebuild = true;
    }
    if (p.endpoint)
      peerConfig_->endpoint = p.endpoint;
    if (p.replaceAllowedIps)
      peerConfig_->allowedIps.clear();
    for (auto& ip : p.allowedIps)
      peerConfig_->allowedIps.push_back(ip);
    if (p.persistentKeepalive) {
      peerConfig_->persistentKeepalive = *p.persistentKeepalive;
      if (peer_ && !rebuild && up_) {
        peer_->setPersistentKeepalive(std::chrono::seconds(*p.persistentKeepalive), Clock::now());
      }
    }
  }
  if (rebuild)
    rebuildPeer();
  rearm();
  return {};
}

void DeviceImpl::rebuildPeer() {
  peer_.reset();
  if (!privateKey_ || !peerConfig_)
    return;
  PeerHooks hooks;
  hooks.sendDatagram = [this](std::vector<std::uint8_t>&& d) {
    // While a datagram is being handled, whatever it causes goes back where it came from:
    // handshake answers and cookie replies to their sender, data to a roamed peer (the peer
    // sends nothing for a datagram that does not authenticate, except a cookie reply).
    if (receivingFrom_) {
      udp_.queue(std::move(d), *receivingFrom_);
    } else if (peerConfig_ && peerConfig_->endpoint) {
      udp_.queue(std::move(d), *peerConfig_->endpoint);
    }
  };
  hooks.datagramBuffer = [this] { return udp_.spareBuffer(); };
  // The device keeps both keys for the next rebuild; the peer gets its own.
  peer_ = std::make_unique<Peer>(privateKey_->copy(), peerConfig_->publicKey,
                                 peerConfig_->presharedKey.copy(), std::move(hooks));
  peer_->setMtu(packets_->mtu());
  if (up_) {
    peer_->setPersistentKeepalive(std::chrono::seconds(peerConfig_->persistentKeepalive),
                                  Clock::now());
  }
}

// Built without streams: the first stream constructed sets up the C++ locale, which faults in
// a few hundred KiB of library code that nothing else uses.
std::string DeviceImpl::get() const {
  std::string out;
  const auto line = [&out](std::string_view key, std::string_view value) {
    out.append(key).append("=").append(value).append("\n");
  };
  if (privateKey_)
    line("private_key", toHex(privateKey_->bytes));
  line("listen_port", std::to_string(up_ ? udp_.port() : listenPort_));
  if (peerConfig_) {
    const auto& p = *peerConfig_;
    line("public_key", toHex(p.publicKey));
    line("preshared_key", toHex(p.presharedKey.bytes));
    line("protocol_version", "1");
    if (p.endpoint)
      line("endpoint", endpointText(*p.endpoint));
    std::int64_t sec = 0, nsec = 0;
    if (peer_ && peer_->lastHandshake()) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    peer_->lastHandshake()->time_since_epoch())
                    .count();
      sec = ns / 1'000'000'000;
      nsec = ns % 1'000'000'000;
    }
    line("last_handshake_time_sec", std::to_string(sec));
    line("last_handshake_time_nsec", std::to_string(nsec));
    line("tx_bytes", std::to_string(peer_ ? peer_->txBytes() : 0));
    line("rx_bytes", std::to_string(peer_ ? peer_->rxBytes() : 0));
    line("persistent_keepalive_interval", std::to_string(p.persistentKeepalive));
    for (const auto& ip : p.allowedIps)
      line("allowed_ip", ip.address.to_string() + "/" + std::to_string(ip.prefix));
  }
  return out;
}

Expected<void> DeviceImpl::up() {
  if (closed_)
    return unexpected(std::string("device closed"));
  if (up_)
    return {};
  auto opened = udp_.open(listenPort_, weak_from_this());
  if (!opened)
    return opened;
  up_ = true;
  asio::co_spawn(executor_, timerLoop(shared_from_this()), asio::detached);
  if (peer_ && peerConfig_) {
    peer_->setPersistentKeepalive(std::chrono::seconds(peerConfig_->persistentKeepalive),
                                  Clock::now());
  }
  rearm();
  return {};
}

void DeviceImpl::close() {
  if (closed_)
    return;
  closed_ = true;
  up_ = false;
  packets_->setPacketSink(nullptr);
  udp_.close();
  timer_.cancel();
  peer_.reset();
  privateKey_.reset();
  peerConfig_.reset();
}

bool DeviceImpl::allowed(const std::optional<asio::ip::address>& a) const {
  if (!a || !peerConfig_)
    return false;
  for (const auto& ip : peerConfig_->allowedIps) {
    if (ip.contains(*a))
      return true;
  }
  return false;
}

void DeviceImpl::send(ByteSpan packet) {
  if (!up_ || !peer_ || !allowed(destinationOf(packet)))
    return;
  peer_->sendPacket(packet, Clock::now());
  rearm();
}

void DeviceImpl::receive(ByteSpan datagram, const asio::ip::udp::endpoint& from) {
  if (!up_ || !peer_)
    return;
  auto source = sourceBytes(from);
  receivingFrom_ = &from;
  Received r = peer_->receive(datagram, source.span(), Clock::now());
  receivingFrom_ = nullptr;
  if (!r.authenticated)
    return;
  // Roaming: answers go to wherever the peer last spoke from.
  if (peerConfig_)
    peerConfig_->endpoint = from;
  if (!r.packet.empty() && allowed(sourceOf(r.packet)))
    packets_->deliverPacket(r.packet);
}

void DeviceImpl::rearm() {
  if (!up_ || !peer_)
    return;
  auto next = peer_->nextTimer();
  if (next && (!armedFor_ || *next < *armedFor_))
    timer_.cancel();
}

asio::awaitable<void> DeviceImpl::timerLoop([[maybe_unused]] std::shared_ptr<DeviceImpl> self) {
  while (!closed_) {
    auto next = peer_ ? peer_->nextTimer() : std::nullopt;
    armedFor_ = next;
    timer_.expires_at(next ? *next : Clock::now() + std::chrono::hours(1));
    std::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closed_)
      break;
    armedFor_.reset();
    if (peer_)
      peer_->tick(Clock::now());
  }
}

Expected<std::shared_ptr<Device>> Device::create(asio::any_io_executor executor,
                                                 std::shared_ptr<PacketEndpoint> packets) {
  if (!cryptoInit())
    return unexpected(std::string("cryptographic libraries unavailable"));
  if (!packets)
    return unexpected(std::string("no network interface"));
  auto impl = std::make_shared<DeviceImpl>(executor, std::move(packets));
  impl->attach();
  return std::shared_ptr<Device>(new Device(std::move(impl)));
}

Expected<std::shared_ptr<Device>> Device::create(asio::any_io_executor executor,
                                                 std::shared_ptr<net::Network> network) {
  if (!network)
    return unexpected(std::string("no network interface"));
  return create(executor, std::make_shared<NetworkEndpoint>(std::move(network)));
}

Device::Device(std::shared_ptr<DeviceImpl> impl) : impl_(std::move(impl)) {}
Device::~Device() {
  impl_->close();
}
Expected<void> Device::ipcSet(std::string_view config) {
  return impl_->set(config);
}
Expected<std::string> Device::ipcGet() const {
  return impl_->get();
}
Expected<void> Device::up() {
  return impl_->up();
}
void Device::close() {
  impl_->close();
}

}  // namespace tunnel::wg
