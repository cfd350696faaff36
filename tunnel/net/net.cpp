#include "net/net.hpp"

#include <asio/error.hpp>

namespace tunnel::net {

class TcpConnectionImpl {};

class Stack {
 public:
  Stack(asio::any_io_executor executor, InterfaceConfig config)
      : executor_(std::move(executor)), config_(std::move(config)) {}
  asio::any_io_executor executor_;
  InterfaceConfig config_;
  PacketSink sink_;
};

TcpConnection::TcpConnection(std::shared_ptr<TcpConnectionImpl> impl) : impl_(std::move(impl)) {}
TcpConnection::~TcpConnection() = default;

asio::awaitable<Expected<std::size_t, std::error_code>> TcpConnection::readSome(
    std::span<std::uint8_t>) {
  co_return unexpected(std::error_code(asio::error::not_connected));
}
asio::awaitable<Expected<void, std::error_code>> TcpConnection::writeAll(
    std::span<const std::uint8_t>) {
  co_return unexpected(std::error_code(asio::error::not_connected));
}
void TcpConnection::shutdownSend() {}
void TcpConnection::close() {}

Expected<std::shared_ptr<Network>> Network::create(asio::any_io_executor executor,
                                                   InterfaceConfig config) {
  if (config.addresses.empty()) return unexpected(std::string("interface needs an address"));
  return std::shared_ptr<Network>(
      new Network(std::make_unique<Stack>(std::move(executor), std::move(config))));
}
Network::Network(std::unique_ptr<Stack> stack) : stack_(std::move(stack)) {}
Network::~Network() = default;
void Network::setPacketSink(PacketSink sink) { stack_->sink_ = std::move(sink); }
void Network::deliverPacket(std::span<const std::uint8_t>) {}
int Network::mtu() const { return stack_->config_.mtu; }
asio::awaitable<Expected<TcpConnection, std::error_code>> Network::dial(std::string_view,
                                                                        std::string_view,
                                                                        Clock::time_point) {
  co_return unexpected(std::error_code(asio::error::operation_not_supported));
}
asio::awaitable<Expected<std::vector<asio::ip::address_v4>, std::error_code>> Network::lookup(
    std::string_view, Clock::time_point) {
  co_return unexpected(std::error_code(asio::error::operation_not_supported));
}
void Network::close() {}

}  // namespace tunnel::net
