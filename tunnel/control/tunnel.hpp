#pragma once
// The tunnel record: what one "up" built, in the order it is torn down.

#include <mutex>

#include "control/control.hpp"
#include "net/net.hpp"
#include "socks/socks.hpp"
#include "wg/wg.hpp"

namespace tunnel::control {

class Tunnel : public socks::Tunnel {
 public:
  Tunnel(std::string name, std::string endpoint, std::shared_ptr<wg::Device> device,
         std::shared_ptr<net::Network> network, asio::ip::tcp::acceptor listener)
      : name_(std::move(name)),
        endpoint_(std::move(endpoint)),
        device_(std::move(device)),
        network_(std::move(network)),
        listener_(std::move(listener)) {}
  ~Tunnel() override;

  const std::string& name() const { return name_; }
  const std::string& endpoint() const { return endpoint_; }
  wg::Device& device() { return *device_; }
  net::Network& network() { return *network_; }
  std::shared_ptr<net::Network> networkHandle() { return network_; }
  asio::ip::tcp::acceptor& listener() { return listener_; }
  std::uint16_t port() const { return port_; }
  void setPort(std::uint16_t port) { port_ = port; }

  std::int64_t conns() {
    std::lock_guard lock(mutex_);
    return conns_;
  }
  // Closes the listener (ending the accept loop), then the stack (which resets every
  // connection through the device), then the device.
  void shutdown();
  bool closed() const { return closed_; }

  asio::awaitable<Expected<std::unique_ptr<socks::Upstream>, std::error_code>> dial(
      std::string_view hostPort, socks::Clock::time_point deadline) override;
  void countConnection() override {
    std::lock_guard lock(mutex_);
    ++conns_;
  }
  bool takeMemory(std::size_t bytes) override { return network_->takeMemory(bytes); }
  void giveMemory(std::size_t bytes) override { network_->giveMemory(bytes); }

 private:
  std::string name_;
  std::string endpoint_;
  std::shared_ptr<wg::Device> device_;
  std::shared_ptr<net::Network> network_;
  asio::ip::tcp::acceptor listener_;
  std::uint16_t port_ = 0;
  bool closed_ = false;
  std::mutex mutex_;  // guards conns_
  std::int64_t conns_ = 0;
};

}  // namespace tunnel::control
