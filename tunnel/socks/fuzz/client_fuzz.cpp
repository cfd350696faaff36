// SOCKS5 client bytes into the endpoint: greeting, request and relayed data, against a tunnel
// whose dial and connection behave as the first input byte says.

#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "socks/socks.hpp"

namespace {

using namespace tunnel;

enum Behaviour : std::uint8_t {
  kDialRefused = 1,
  kDialTimesOut = 2,
  kReadFails = 4,
  kWriteFails = 8,
};

class FakeUpstream final : public socks::Upstream {
 public:
  explicit FakeUpstream(std::uint8_t behaviour) : behaviour_(behaviour) {}
  asio::awaitable<Expected<std::size_t, std::error_code>> readSome(
      std::span<std::uint8_t> into) override {
    if (sent_) {
      if (behaviour_ & kReadFails)
        co_return unexpected(std::error_code(asio::error::connection_reset));
      co_return std::size_t{0};
    }
    sent_ = true;
    const std::size_t n = std::min<std::size_t>(into.size(), 5);
    std::copy_n("hello", n, into.begin());
    co_return n;
  }
  asio::awaitable<Expected<void, std::error_code>> waitReadable() override {
    co_return Expected<void, std::error_code>{};
  }
  asio::awaitable<Expected<void, std::error_code>> writeAll(
      std::span<const std::uint8_t>) override {
    if (behaviour_ & kWriteFails)
      co_return unexpected(std::error_code(asio::error::connection_reset));
    co_return Expected<void, std::error_code>{};
  }
  void shutdownSend() override {}
  void close() override {}
  void abort() override {}

 private:
  std::uint8_t behaviour_;
  bool sent_ = false;
};

class FakeTunnel final : public socks::Tunnel {
 public:
  explicit FakeTunnel(std::uint8_t behaviour) : behaviour_(behaviour) {}
  asio::awaitable<Expected<std::unique_ptr<socks::Upstream>, std::error_code>> dial(
      std::string_view, socks::Clock::time_point) override {
    if (behaviour_ & kDialRefused)
      co_return unexpected(std::error_code(asio::error::connection_refused));
    if (behaviour_ & kDialTimesOut)
      co_return unexpected(std::error_code(asio::error::timed_out));
    co_return std::make_unique<FakeUpstream>(behaviour_);
  }
  void countConnection() override {}
  bool takeMemory(std::size_t) override { return true; }
  void giveMemory(std::size_t) override {}

 private:
  std::uint8_t behaviour_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 65536)
    return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
    return 0;
  // The endpoint only reads, writes and shuts down its socket, which a socket pair serves as
  // well as TCP, without using up loopback ports.
  for (std::size_t done = 1; done < size;) {
    const ssize_t n = ::write(fds[1], data + done, size - done);
    if (n <= 0)
      break;
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  asio::io_context io;
  asio::ip::tcp::socket endpointSide(io);
  endpointSide.assign(asio::ip::tcp::v4(), fds[0]);
  auto tunnel = std::make_shared<FakeTunnel>(data[0]);
  asio::co_spawn(io, socks::handle(std::move(endpointSide), tunnel), asio::detached);
  io.run();
  ::close(fds[1]);
  return 0;
}
