// Transfers between our stack and the Linux kernel's TCP, through a TUN device in a network
// namespace of the test's own, with and without impairment of the packet path.
//
//   this process, in its own network namespace (unshare; gone when the process ends)
//   +--------------------------+        TUN fd         +-----------------------------+
//   | tunnel::net::Network     | <-------------------> | kernel: tnetN 10.77.0.1/24  |
//   | interface 10.77.0.2 and  |   IP packets both     |   and fd77::1/64            |
//   | fd77::2 (client only)    |   ways                | TCP listeners, UDP DNS :53  |
//   +--------------------------+                       +-----------------------------+

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
// after net/if.h, whose definitions linux/if.h would repeat
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstring>

#include "net/dns.hpp"
#include "net/net.hpp"
#include "net/testing/kernel_tun.hpp"
#include "net/wire.hpp"

using namespace tunnel::net;
using namespace std::chrono_literals;

namespace {

const auto kKernelAddress = asio::ip::make_address_v4("10.77.0.1");
const auto kOurAddress = asio::ip::make_address_v4("10.77.0.2");
const auto kKernelAddress6 = asio::ip::make_address_v6("fd77::1");
const auto kOurAddress6 = asio::ip::make_address_v6("fd77::2");

std::uint8_t patternByte(std::size_t i) {
  return static_cast<std::uint8_t>((i * 2654435761u) >> 13);
}

bool addIpv6Address(const char* name, const asio::ip::address_v6& address) {
  // nodad: usable at once, without waiting for duplicate address detection.
  const std::string command =
      "ip -6 addr add " + address.to_string() + "/64 dev " + name + " nodad 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

// The TUN device and the stack wired to it.
class KernelPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[IFNAMSIZ];
    std::snprintf(name, sizeof name, "tnet%d", getpid() % 100000);
    tunFd_ = test_support::openKernelTun(name, kKernelAddress.to_uint());
    ASSERT_GE(tunFd_, 0) << "cannot set up the TUN device " << name << ": " << std::strerror(errno);
    ipv6_ = addIpv6Address(name, kKernelAddress6);
    tun_.emplace(io_, tunFd_);
  }

  void TearDown() override {
    if (network_)
      network_->close();
    tun_.reset();  // closes the descriptor, which removes the device
  }

  void startNetwork(std::optional<PathImpairment> impairment, int mtu = 1420) {
    InterfaceConfig config;
    config.addresses = {kOurAddress, kOurAddress6};
    config.dnsServers = {kKernelAddress};
    config.mtu = mtu;
    config.impairment = impairment;
    auto created = Network::create(io_.get_executor(), config);
    ASSERT_TRUE(created) << created.error();
    network_ = *created;
    network_->setPacketSink([fd = tunFd_](std::span<const std::uint8_t> p) {
      (void)!::write(fd, p.data(), p.size());  // a full queue drops, like a lossy link
    });
    asio::co_spawn(io_, pumpFromKernel(), asio::detached);
  }

  asio::awaitable<void> pumpFromKernel() {
    std::vector<std::uint8_t> buf(65536);
    auto network = network_;
    while (true) {
      std::error_code ec;
      const std::size_t n = co_await tun_->async_read_some(
          asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec)
        co_return;
      network->deliverPacket(std::span(buf.data(), n));
    }
  }

  template <typename F>
  void run(F&& body, std::chrono::seconds limit = 120s) {
    bool done = false;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          co_await body();
          done = true;
          io_.stop();
        },
        asio::detached);
    io_.run_for(limit);
    ASSERT_TRUE(done) << "the scenario did not finish in time";
  }

  asio::io_context io_;
  bool ipv6_ = false;
  int tunFd_ = -1;
  std::optional<asio::posix::stream_descriptor> tun_;
  std::shared_ptr<Network> network_;
};

asio::awaitable<void> sendPattern(asio::ip::tcp::socket socket, std::size_t total) {
  std::vector<std::uint8_t> chunk(64 * 1024);
  for (std::size_t sent = 0; sent < total;) {
    const std::size_t n = std::min(chunk.size(), total - sent);
    for (std::size_t i = 0; i < n; ++i)
      chunk[i] = patternByte(sent + i);
    std::error_code ec;
    co_await asio::async_write(socket, asio::buffer(chunk.data(), n),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
      co_return;
    sent += n;
  }
  socket.shutdown(asio::ip::tcp::socket::shutdown_send);
  std::array<std::uint8_t, 16> drain{};
  std::error_code ec;
  co_await socket.async_read_some(asio::buffer(drain),
                                  asio::redirect_error(asio::use_awaitable, ec));
}

// Reads until end of stream and checks every byte against the pattern.
asio::awaitable<std::size_t> readPattern(TcpConnection& conn, bool& intact) {
  std::vector<std::uint8_t> buf(48 * 1024);
  std::size_t total = 0;
  intact = true;
  while (true) {
    auto n = co_await conn.readSome(buf);
    if (!n || *n == 0)
      co_return total;
    for (std::size_t i = 0; i < *n; ++i) {
      if (buf[i] != patternByte(total + i))
        intact = false;
    }
    total += *n;
  }
}

struct PathCase {
  const char* name;
  PathImpairment impairment;
};

class KernelTransfer : public KernelPeer, public ::testing::WithParamInterface<PathCase> {};

TEST_P(KernelTransfer, DownloadArrivesIntactAndInOrder) {
  startNetwork(GetParam().impairment);
  asio::ip::tcp::acceptor acceptor(io_, {kKernelAddress, 0});
  const auto port = acceptor.local_endpoint().port();
  constexpr std::size_t kSize = 6 * 1024 * 1024;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        co_await sendPattern(std::move(socket), kSize);
      },
      asio::detached);
  run([&]() -> asio::awaitable<void> {
    auto conn =
        co_await network_->dial("tcp4", "10.77.0.1:" + std::to_string(port), Clock::now() + 10s);
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn)
      co_return;
    bool intact = false;
    const std::size_t got = co_await readPattern(*conn, intact);
    EXPECT_EQ(got, kSize);
    EXPECT_TRUE(intact) << "bytes differ from what the kernel sent";
    conn->close();
  });
}

TEST_P(KernelTransfer, UploadArrivesIntactAndEndOfStreamIsSeen) {
  startNetwork(GetParam().impairment);
  asio::ip::tcp::acceptor acceptor(io_, {kKernelAddress, 0});
  const auto port = acceptor.local_endpoint().port();
  constexpr std::size_t kSize = 4 * 1024 * 1024;
  std::size_t received = 0;
  bool intact = true;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        std::vector<std::uint8_t> buf(64 * 1024);
        while (true) {
          std::error_code ec;
          const std::size_t n = co_await socket.async_read_some(
              asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
          if (ec)
            break;
          for (std::size_t i = 0; i < n; ++i)
            intact = intact && buf[i] == patternByte(received + i);
          received += n;
        }
        const std::string reply = "got " + std::to_string(received);
        co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
      },
      asio::detached);
  run([&]() -> asio::awaitable<void> {
    auto conn =
        co_await network_->dial("tcp4", "10.77.0.1:" + std::to_string(port), Clock::now() + 10s);
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn)
      co_return;
    std::vector<std::uint8_t> chunk(100 * 1000);
    for (std::size_t sent = 0; sent < kSize;) {
      const std::size_t n = std::min(chunk.size(), kSize - sent);
      for (std::size_t i = 0; i < n; ++i)
        chunk[i] = patternByte(sent + i);
      auto ok = co_await conn->writeAll(std::span(chunk.data(), n));
      EXPECT_TRUE(ok);
      if (!ok)
        co_return;
      sent += n;
    }
    conn->shutdownSend();  // half-close: the reply direction keeps working
    std::string reply;
    std::array<std::uint8_t, 64> buf{};
    while (true) {
      auto n = co_await conn->readSome(buf);
      if (!n || *n == 0)
        break;
      reply.append(buf.begin(), buf.begin() + *n);
    }
    EXPECT_EQ(reply, "got " + std::to_string(kSize));
  });
  EXPECT_EQ(received, kSize);
  EXPECT_TRUE(intact) << "the kernel received bytes that differ from what we wrote";
}

INSTANTIATE_TEST_SUITE_P(Paths, KernelTransfer,
                         ::testing::Values(PathCase{"clean", {}},
                                           PathCase{"loss1", {0.01, 0, 0, 11}},
                                           PathCase{"loss5", {0.05, 0, 0, 12}},
                                           PathCase{"reorderDuplicate", {0.0, 0.02, 0.02, 13}},
                                           PathCase{"everything", {0.03, 0.01, 0.01, 14}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KernelPeer, ClosedPortIsRefusedAndIpv6LiteralFailsForTcp4) {
  startNetwork(std::nullopt);
  asio::ip::tcp::acceptor acceptor(io_, {kKernelAddress, 0});
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();  // nobody listens there now
  run([&]() -> asio::awaitable<void> {
    auto refused =
        co_await network_->dial("tcp4", "10.77.0.1:" + std::to_string(port), Clock::now() + 5s);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error(), asio::error::connection_refused);
    }
    auto v6 = co_await network_->dial("tcp4", "[2001:db8::1]:80", Clock::now() + 5s);
    EXPECT_FALSE(v6);
    if (!v6) {
      EXPECT_NE(v6.error(), asio::error::timed_out) << "an IPv6 literal must fail at once";
    }
  });
}

TEST_F(KernelPeer, PeerHalfCloseLeavesOurSendingSideOpen) {
  startNetwork(std::nullopt);
  asio::ip::tcp::acceptor acceptor(io_, {kKernelAddress, 0});
  const auto port = acceptor.local_endpoint().port();
  std::string heard;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        co_await asio::async_write(socket, asio::buffer(std::string("bye")), asio::use_awaitable);
        socket.shutdown(asio::ip::tcp::socket::shutdown_send);
        std::array<char, 64> buf{};
        std::error_code ec;
        while (!ec) {
          const std::size_t n = co_await socket.async_read_some(
              asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
          heard.append(buf.data(), n);
        }
      },
      asio::detached);
  run([&]() -> asio::awaitable<void> {
    auto conn =
        co_await network_->dial("tcp4", "10.77.0.1:" + std::to_string(port), Clock::now() + 5s);
    EXPECT_TRUE(conn);
    if (!conn)
      co_return;
    std::array<std::uint8_t, 16> buf{};
    std::string got;
    while (true) {
      auto n = co_await conn->readSome(buf);
      if (!n || *n == 0)
        break;
      got.append(buf.begin(), buf.begin() + *n);
    }
    EXPECT_EQ(got, "bye");
    const std::string answer = "still here";
    auto ok = co_await conn->writeAll(
        std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
    EXPECT_TRUE(ok) << "writing after the peer's FIN must work";
    conn->shutdownSend();
    asio::steady_timer pause(io_, 300ms);
    co_await pause.async_wait(asio::use_awaitable);
  });
  EXPECT_EQ(heard, "still here");
}

TEST_F(KernelPeer, Ipv6ConnectionCarriesDataBothWays) {
  if (!ipv6_)
    GTEST_SKIP() << "IPv6 is not available in the test namespace";
  startNetwork(std::nullopt, 1280);
  asio::ip::tcp::acceptor acceptor(io_, {kKernelAddress6, 0});
  const auto port = acceptor.local_endpoint().port();
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        std::vector<std::uint8_t> buf(4096);
        std::error_code ec;
        while (!ec) {  // echo until end of stream
          const std::size_t n = co_await socket.async_read_some(
              asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
          if (n > 0)
            co_await asio::async_write(socket, asio::buffer(buf.data(), n), asio::use_awaitable);
        }
        socket.shutdown(asio::ip::tcp::socket::shutdown_send);
      },
      asio::detached);
  run([&]() -> asio::awaitable<void> {
    auto conn =
        co_await network_->dial("tcp", "[fd77::1]:" + std::to_string(port), Clock::now() + 5s);
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn)
      co_return;
    std::vector<std::uint8_t> data(300 * 1000);
    for (std::size_t i = 0; i < data.size(); ++i)
      data[i] = patternByte(i);
    EXPECT_TRUE(co_await conn->writeAll(data));
    conn->shutdownSend();
    bool intact = false;
    EXPECT_EQ(co_await readPattern(*conn, intact), data.size());
    EXPECT_TRUE(intact);
  });
}

TEST_F(KernelPeer, NameIsLookedUpThroughTheTunnelsDnsServer) {
  startNetwork(PathImpairment{0.0, 0.0, 0.3, 21});
  asio::ip::udp::socket dns(io_, {kKernelAddress, 53});
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 512> buf{};
        asio::ip::udp::endpoint from;
        const std::size_t n =
            co_await dns.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
        // Answer with the question and one A record 10.77.0.1 (name compressed to offset 12).
        std::vector<std::uint8_t> reply(buf.begin(), buf.begin() + n);
        reply[2] = 0x81, reply[3] = 0x80;
        reply[7] = 1;
        const std::uint8_t record[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 77, 0, 1};
        reply.insert(reply.end(), record, record + sizeof record);
        co_await dns.async_send_to(asio::buffer(reply), from, asio::use_awaitable);
      },
      asio::detached);
  run([&]() -> asio::awaitable<void> {
    auto found = co_await network_->lookup("Peer.Example.", Clock::now() + 5s);
    EXPECT_TRUE(found) << found.error().message();
    if (!found)
      co_return;
    EXPECT_EQ(*found, std::vector{kKernelAddress});
  });
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (geteuid() != 0) {
    std::puts("SKIP: needs root for a network namespace and a TUN device");
    return 77;
  }
  if (unshare(CLONE_NEWNET) != 0 || !test_support::configureInterface("lo", 0)) {
    std::puts("SKIP: cannot create a network namespace");
    return 77;
  }
  return RUN_ALL_TESTS();
}
