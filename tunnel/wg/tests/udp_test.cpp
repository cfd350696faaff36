// UdpBind over loopback: bursts separated by quiet gaps exercise both ways the receive loop
// resumes (the hold after a busy read, and the one-shot wake-up after an empty one).

#include "wg/udp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <numeric>
#include <thread>

#include <sys/socket.h>

namespace tunnel::wg {
namespace {

using namespace std::chrono_literals;

constexpr int kBursts = 8;
// A burst is sent whole before the loop reads, so it must fit a default-sized receive buffer.
constexpr int kPerBurst = 60;

// Each row: how long after the previous row the timer fired, what the pace then allows, and
// how many of those were sent.
TEST(ClosingPace, KeepsItsRateWhenTimersFireLate) {
  struct Row {
    std::chrono::microseconds after;
    std::size_t allowed;
    std::size_t sent;
  };
  const Row rows[] = {
      {0us, 16, 16},      // the close sends one millisecond's share at once
      {0us, 0, 0},        // a flush straight after sends nothing more
      {1000us, 16, 16},   // on time
      {1900us, 30, 30},   // late: what the 0.9 ms owed is carried, not lost
      {500us, 8, 8},      // early: only what is due
      {1600us, 26, 20},   // the socket took fewer than allowed ...
      {100us, 7, 7},      // ... and the rest stays due
      {10000us, 32, 32},  // a long pause ends in one burst at most
      {100us, 1, 1},
  };
  auto now = ClosingPace::Clock::now();
  ClosingPace pace(now);
  int line = 0;
  for (const Row& row : rows) {
    now += row.after;
    EXPECT_EQ(pace.allowed(now), row.allowed) << "row " << line;
    pace.spend(row.sent);
    ++line;
  }
}

std::vector<std::uint8_t> numbered(std::uint32_t n) {
  std::vector<std::uint8_t> d(64 + n % 512, static_cast<std::uint8_t>(n));
  std::memcpy(d.data(), &n, sizeof n);
  return d;
}

std::uint32_t numberOf(ByteSpan d) {
  std::uint32_t n = 0;
  std::memcpy(&n, d.data(), sizeof n);
  return n;
}

struct Collected {
  std::vector<std::uint32_t> numbers;
  bool intact = true;
  int batches = 0;
};

class UdpBindTest : public ::testing::TestWithParam<asio::ip::address> {
 protected:
  asio::io_context io;
  std::shared_ptr<int> owner = std::make_shared<int>(0);
  Collected got;
  UdpBind bind{io.get_executor(),
               [this](ByteSpan d, const asio::ip::udp::endpoint&) {
                 const auto want = numbered(d.size() >= 4 ? numberOf(d) : 0);
                 got.intact =
                     got.intact && std::equal(d.begin(), d.end(), want.begin(), want.end());
                 got.numbers.push_back(numberOf(d));
                 if (got.numbers.size() == kBursts * kPerBurst)
                   io.stop();
               },
               [this] { ++got.batches; }};

  asio::awaitable<void> sendBursts(asio::ip::udp::endpoint to) {
    asio::ip::udp::socket sender(io, asio::ip::udp::endpoint(to.protocol(), 0));
    asio::steady_timer gap(io);
    std::uint32_t next = 0;
    for (int burst = 0; burst < kBursts; ++burst) {
      for (int i = 0; i < kPerBurst; ++i) {
        auto d = numbered(next++);
        sender.send_to(asio::buffer(d), to);
      }
      // Longer than the hold, so the loop finds nothing and goes back to waiting.
      gap.expires_after(3ms);
      co_await gap.async_wait(asio::use_awaitable);
    }
  }

  bool hasFamily() {
    asio::ip::udp::socket probe(io);
    std::error_code ec;
    probe.open(GetParam().is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
    if (!ec)
      probe.bind({GetParam(), 0}, ec);
    return !ec;
  }
};

TEST_P(UdpBindTest, BurstsArriveWholeAndInOrder) {
  if (!hasFamily())
    GTEST_SKIP() << "no " << GetParam().to_string() << " on this host";
  ASSERT_TRUE(bind.open(0, owner));
  asio::co_spawn(io, sendBursts({GetParam(), bind.port()}), asio::detached);
  io.run_for(20s);
  std::vector<std::uint32_t> expected(kBursts * kPerBurst);
  std::iota(expected.begin(), expected.end(), 0u);
  EXPECT_EQ(got.numbers, expected);
  EXPECT_TRUE(got.intact);
  EXPECT_GT(got.batches, 0);
}

TEST_P(UdpBindTest, CloseDuringHoldEndsTheLoop) {
  if (!hasFamily())
    GTEST_SKIP() << "no " << GetParam().to_string() << " on this host";
  ASSERT_TRUE(bind.open(0, owner));
  asio::ip::udp::socket sender(io, asio::ip::udp::endpoint(GetParam(), 0));
  for (std::uint32_t n = 0; n < 10; ++n)
    sender.send_to(asio::buffer(numbered(n)), asio::ip::udp::endpoint(GetParam(), bind.port()));
  // The first read finds several datagrams and holds; closing then must end the loop, so that
  // nothing keeps the owner or the io_context alive.
  while (got.batches == 0)
    io.run_one_for(1s);
  bind.close();
  sender.close();
  io.run_for(1s);
  EXPECT_TRUE(io.stopped());
  EXPECT_EQ(owner.use_count(), 1);
}

// A closing tunnel resets all its connections in one turn, thousands of datagrams, and closes
// its device straight after: every one of them must still leave, and at a pace that a peer
// with a default-sized socket buffer (as wireguard-go has) takes without dropping any.
TEST_P(UdpBindTest, EverythingQueuedBeforeCloseLeaves) {
  if (!hasFamily())
    GTEST_SKIP() << "no " << GetParam().to_string() << " on this host";
  constexpr std::uint32_t kQueued = 3000;
  ASSERT_TRUE(bind.open(0, owner));
  asio::ip::udp::socket receiver(io, asio::ip::udp::endpoint(GetParam(), 0));
  const int room = 212992;
  ::setsockopt(receiver.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
  const timeval quiet{1, 0};
  ::setsockopt(receiver.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
  std::uint32_t received = 0;
  std::thread reader([&] {
    std::array<std::uint8_t, 2048> buffer;
    while (received<kQueued&& ::recv(receiver.native_handle(), buffer.data(), buffer.size(), 0)> 0)
      ++received;
  });
  const asio::ip::udp::endpoint to = receiver.local_endpoint();
  for (std::uint32_t n = 0; n < kQueued; ++n)
    bind.queue(std::vector<std::uint8_t>(64, static_cast<std::uint8_t>(n)), to);
  bind.close();
  io.run_for(2s);
  reader.join();
  EXPECT_EQ(received, kQueued);
  EXPECT_TRUE(io.stopped()) << "the closed bind still holds the loop";
  EXPECT_EQ(owner.use_count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Loopback, UdpBindTest,
                         ::testing::Values(asio::ip::make_address("127.0.0.1"),
                                           asio::ip::make_address("::1")),
                         [](const auto& info) { return info.param.is_v4() ? "v4" : "v6"; });

}  // namespace
}  // namespace tunnel::wg
