// Connections of the tunnel's user-space stack as relay upstreams.

#include "net/net.hpp"
#include "socks/socks.hpp"

namespace tunnel::socks {

namespace {

class NetUpstream final : public Upstream {
 public:
  explicit NetUpstream(net::TcpConnection connection) : connection_(std::move(connection)) {}

  asio::awaitable<Expected<std::size_t, std::error_code>> readSome(
      std::span<std::uint8_t> into) override {
    return connection_.readSome(into);
  }
  asio::awaitable<Expected<void, std::error_code>> waitReadable() override {
    return connection_.waitReadable();
  }
  asio::awaitable<Expected<void, std::error_code>> writeAll(
      std::span<const std::uint8_t> data) override {
    return connection_.writeAll(data);
  }
  void shutdownSend() override { connection_.shutdownSend(); }
  void close() override { connection_.close(); }
  void abort() override { connection_.abort(); }

 private:
  net::TcpConnection connection_;
};

}  // namespace

std::unique_ptr<Upstream> upstreamOf(net::TcpConnection connection) {
  return std::make_unique<NetUpstream>(std::move(connection));
}

asio::awaitable<Expected<std::unique_ptr<Upstream>, std::error_code>> dialThrough(
    net::Network& network, std::string_view hostPort, Clock::time_point deadline) {
  auto connection = co_await network.dial("tcp4", hostPort, deadline);
  if (!connection) {
    co_return unexpected(connection.error());
  }
  co_return upstreamOf(std::move(*connection));
}

}  // namespace tunnel::socks
