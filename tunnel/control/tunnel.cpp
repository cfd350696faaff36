#include "control/tunnel.hpp"

#include <sodium.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tunnel::control {

namespace {

// Looked up during the handshake wait only to put DNS traffic into the tunnel.
constexpr std::string_view kProbeHost = "one.one.one.one";

void wipe(std::string& s) {
  sodium_memzero(s.data(), s.size());
  s.clear();
}

}  // namespace

Tunnel::~Tunnel() {
  shutdown();
}

void Tunnel::shutdown() {
  if (closed_)
    return;
  closed_ = true;
  std::error_code ec;
  listener_.close(ec);
  // The stack resets its connections through the device, which sends them before it closes.
  network_->close();
  device_->close();
}

asio::awaitable<Expected<std::unique_ptr<socks::Upstream>, std::error_code>> Tunnel::dial(
    std::string_view hostPort, socks::Clock::time_point deadline) {
  co_return co_await socks::dialThrough(*network_, hostPort, deadline);
}

Expected<std::shared_ptr<Tunnel>> up(asio::any_io_executor executor, const Request& request) {
  auto settings = validateUp(request);
  if (!settings)
    return unexpected(settings.error());
  net::InterfaceConfig config;
  config.addresses = {settings->address};
  config.dnsServers = settings->dns;
  config.mtu = settings->mtu;
  auto network = net::Network::create(executor, std::move(config));
  if (!network)
    return unexpected(network.error());
  auto device = wg::Device::create(executor, *network);
  if (!device) {
    (*network)->close();
    return unexpected(device.error());
  }
  auto fail = [&](std::string message) -> Expected<std::shared_ptr<Tunnel>> {
    (*device)->close();
    (*network)->close();
    return unexpected(std::move(message));
  };
  std::string text = deviceConfig(*settings, request.endpoint);
  auto configured = (*device)->ipcSet(text);
  wipe(text);
  wipe(settings->privateKeyHex);
  if (!configured)
    return fail(configured.error());
  if (auto started = (*device)->up(); !started)
    return fail(started.error());

  asio::ip::tcp::acceptor listener(executor);
  std::error_code ec;
  asio::ip::tcp::endpoint local(asio::ip::address_v4::loopback(), 0);
  listener.open(local.protocol(), ec);
  if (!ec)
    listener.bind(local, ec);
  if (!ec)
    listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return fail("listen tcp 127.0.0.1:0: " + ec.message());
  std::uint16_t port = listener.local_endpoint(ec).port();

  auto tunnel = std::make_shared<Tunnel>(request.name, request.endpoint, *device, *network,
                                         std::move(listener));
  tunnel->setPort(port);
  asio::co_spawn(executor, socks::serve(tunnel->listener(), tunnel), asio::detached);
  return tunnel;
}

asio::awaitable<bool> waitHandshake(std::shared_ptr<Tunnel> tunnel,
                                    std::chrono::milliseconds duration) {
  auto executor = co_await asio::this_coro::executor;
  auto deadline = net::Clock::now() + duration;
  asio::co_spawn(
      executor,
      [network = tunnel->networkHandle(), deadline]() -> asio::awaitable<void> {
        co_await network->lookup(kProbeHost, deadline);
      },
      asio::detached);
  asio::steady_timer timer(executor);
  while (net::Clock::now() < deadline && !tunnel->closed()) {
    if (status(*tunnel).lastHandshakeSec > 0)
      co_return true;
    timer.expires_after(std::chrono::milliseconds(100));
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return status(*tunnel).lastHandshakeSec > 0;
}

TunnelStatus status(Tunnel& tunnel) {
  TunnelStatus s;
  s.port = tunnel.port();
  s.endpoint = tunnel.endpoint();
  if (auto dump = tunnel.device().ipcGet()) {
    auto counters = parseDump(*dump);
    wipe(*dump);
    s.rxBytes = counters.rxBytes;
    s.txBytes = counters.txBytes;
    s.lastHandshakeSec = counters.lastHandshakeSec;
  }
  s.conns = tunnel.conns();
  return s;
}

void close(Tunnel& tunnel) {
  tunnel.shutdown();
}

}  // namespace tunnel::control
