#include "net/net.hpp"

#include <asio/error.hpp>
#include <charconv>
#include <cstdlib>

#include "net/stack.hpp"

namespace tunnel::net {

namespace {

constexpr int kIpv4MinimumMtu = 576;
constexpr int kIpv6MinimumMtu = 1280;
constexpr int kMaximumMtu = 65535;

std::error_code notConnected() {
  return asio::error::not_connected;
}

bool parseUnit(std::string_view text, double& out) {
  std::string copy(text);
  char* end = nullptr;
  const double v = std::strtod(copy.c_str(), &end);
  if (copy.empty() || end != copy.c_str() + copy.size() || !(v >= 0 && v <= 1))
    return false;
  out = v;
  return true;
}

std::optional<PathImpairment> impairmentFromEnvironment() {
#if defined(TUNNEL_NET_TEST_HOOKS)
  if (const char* text = std::getenv("TUNNEL_PATH_IMPAIRMENT"))
    return parsePathImpairment(text);
#endif
  return std::nullopt;
}

}  // namespace

std::optional<PathImpairment> parsePathImpairment(std::string_view text) {
  PathImpairment out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos)
      return std::nullopt;
    const std::string_view key = item.substr(0, eq), value = item.substr(eq + 1);
    bool ok = false;
    if (key == "loss")
      ok = parseUnit(value, out.loss);
    if (key == "reorder")
      ok = parseUnit(value, out.reorder);
    if (key == "duplicate")
      ok = parseUnit(value, out.duplicate);
    if (key == "delay" || key == "late") {
      unsigned ms = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
      ok = !value.empty() && ec == std::errc() && end == value.data() + value.size();
      (key == "delay" ? out.delay : out.late) = std::chrono::milliseconds(ms);
    }
    if (key == "seed") {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out.seed);
      ok = !value.empty() && ec == std::errc() && end == value.data() + value.size();
    }
    if (!ok)
      return std::nullopt;
  }
  return out;
}

// ---- TcpConnection ----------------------------------------------------------------------------

TcpConnection::TcpConnection(std::shared_ptr<TcpConnectionImpl> impl) : impl_(std::move(impl)) {}

TcpConnection::~TcpConnection() {
  close();
}

asio::awaitable<Expected<void, std::error_code>> TcpConnection::waitReadable() {
  if (!impl_)
    co_return unexpected(notConnected());
  co_return co_await impl_->waitReadable();
}

asio::awaitable<Expected<std::size_t, std::error_code>> TcpConnection::readSome(
    std::span<std::uint8_t> into) {
  if (!impl_)
    co_return unexpected(notConnected());
  co_return co_await impl_->readSome(into);
}

asio::awaitable<Expected<void, std::error_code>> TcpConnection::writeAll(
    std::span<const std::uint8_t> data) {
  if (!impl_)
    co_return unexpected(notConnected());
  co_return co_await impl_->writeAll(data);
}

void TcpConnection::shutdownSend() {
  if (impl_)
    impl_->shutdownSend();
}

void TcpConnection::close() {
  if (impl_)
    impl_->close();
}

void TcpConnection::abort() {
  if (impl_)
    impl_->abort();
}

// ---- Network ----------------------------------------------------------------------------------

Expected<std::shared_ptr<Network>> Network::create(asio::any_io_executor executor,
                                                   InterfaceConfig config) {
  if (config.addresses.empty())
    return unexpected(std::string("interface needs an address"));
  bool hasV6 = false;
  for (const auto& a : config.addresses) {
    if (a.is_unspecified() || a.is_multicast())
      return unexpected("interface address " + a.to_string() + " is not a unicast address");
    hasV6 = hasV6 || a.is_v6();
  }
  const int minimum = hasV6 ? kIpv6MinimumMtu : kIpv4MinimumMtu;
  if (config.mtu < minimum || config.mtu > kMaximumMtu)
    return unexpected("mtu " + std::to_string(config.mtu) + " is outside " +
                      std::to_string(minimum) + ".." + std::to_string(kMaximumMtu));
  if (!config.impairment)
    config.impairment = impairmentFromEnvironment();
  return std::shared_ptr<Network>(
      new Network(std::make_unique<Stack>(std::move(executor), std::move(config))));
}

Network::Network(std::unique_ptr<Stack> stack) : stack_(std::move(stack)) {}
Network::~Network() = default;

void Network::setPacketSink(PacketSink sink) {
  stack_->setSink(std::move(sink));
}
void Network::deliverPacket(std::span<const std::uint8_t> packet) {
  stack_->deliver(packet);
}
void Network::deliveryBatchDone() {
  stack_->flushAcks();
}
int Network::mtu() const {
  return stack_->config().mtu;
}

asio::awaitable<Expected<TcpConnection, std::error_code>> Network::dial(
    std::string_view network, std::string_view hostPort, Clock::time_point deadline) {
  auto self = shared_from_this();  // the stack outlives this operation
  co_return co_await stack_->dial(std::string(network), std::string(hostPort), deadline);
}

asio::awaitable<Expected<std::vector<asio::ip::address_v4>, std::error_code>> Network::lookup(
    std::string_view host, Clock::time_point deadline) {
  auto self = shared_from_this();
  co_return co_await stack_->lookup(std::string(host), deadline);
}

bool Network::takeMemory(std::size_t bytes) {
  return stack_->budget().take(bytes);
}

void Network::giveMemory(std::size_t bytes) {
  stack_->budget().give(bytes);
}

void Network::close() {
  stack_->close();
}

}  // namespace tunnel::net
