// The endpoint against a scripted tunnel: real loopback clients, destinations that are the far
// ends of socket pairs, so every byte the relay moves can be checked.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <deque>
#include <map>
#include <vector>

#include "socks/socks.hpp"

namespace tunnel::socks {
namespace {

using Bytes = std::vector<std::uint8_t>;
using asio::local::stream_protocol;
constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

class SocketUpstream final : public Upstream {
 public:
  SocketUpstream(stream_protocol::socket s, int& live, int& aborted, std::size_t& largestRead)
      : socket_(std::move(s)), live_(live), aborted_(aborted), largestRead_(largestRead) {
    ++live_;
  }
  ~SocketUpstream() override { --live_; }
  asio::awaitable<Expected<std::size_t, std::error_code>> readSome(
      std::span<std::uint8_t> into) override {
    largestRead_ = std::max(largestRead_, into.size());
    auto [ec, n] =
        co_await socket_.async_read_some(asio::buffer(into.data(), into.size()), kUseTuple);
    if (ec == asio::error::eof) {
      co_return std::size_t{0};
    }
    if (ec) {
      co_return unexpected(ec);
    }
    co_return n;
  }
  asio::awaitable<Expected<void, std::error_code>> waitReadable() override {
    auto [ec] = co_await socket_.async_wait(stream_protocol::socket::wait_read, kUseTuple);
    if (ec) {
      co_return unexpected(ec);
    }
    co_return Expected<void, std::error_code>{};
  }
  asio::awaitable<Expected<void, std::error_code>> writeAll(
      std::span<const std::uint8_t> data) override {
    auto [ec, n] =
        co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), kUseTuple);
    if (ec) {
      co_return unexpected(ec);
    }
    co_return Expected<void, std::error_code>{};
  }
  void shutdownSend() override {
    std::error_code ignored;
    socket_.shutdown(stream_protocol::socket::shutdown_send, ignored);
  }
  void close() override {
    std::error_code ignored;
    socket_.close(ignored);
  }
  void abort() override {
    if (socket_.is_open()) {
      ++aborted_;
    }
    close();
  }

 private:
  stream_protocol::socket socket_;
  int& live_;
  int& aborted_;
  std::size_t& largestRead_;
};

// Connects every destination unless told otherwise; keeps the far ends for the test.
class ScriptedTunnel final : public Tunnel {
 public:
  explicit ScriptedTunnel(asio::io_context& io) : io_(io) {}

  asio::awaitable<Expected<std::unique_ptr<Upstream>, std::error_code>> dial(
      std::string_view hostPort, Clock::time_point deadline) override {
    dialled.emplace_back(hostPort);
    deadlines.push_back(deadline);
    if (auto f = failures.find(std::string(hostPort)); f != failures.end()) {
      co_return unexpected(f->second);
    }
    stream_protocol::socket near(io_), far(io_);
    asio::local::connect_pair(near, far);
    destinations.push_back(std::move(far));
    co_return std::make_unique<SocketUpstream>(std::move(near), liveUpstreams, aborted,
                                               largestRead);
  }
  void countConnection() override { ++conns; }
  bool takeMemory(std::size_t bytes) override {
    if (bytes > memoryLeft) {
      return false;
    }
    memoryLeft -= bytes;
    memoryHeld += bytes;
    memoryHeldMost = std::max(memoryHeldMost, memoryHeld);
    return true;
  }
  void giveMemory(std::size_t bytes) override {
    memoryLeft += bytes;
    memoryHeld -= bytes;
  }

  std::size_t memoryLeft = std::size_t(1) << 40;
  std::size_t memoryHeld = 0;
  std::size_t memoryHeldMost = 0;
  std::size_t largestRead = 0;  // the relay's largest buffer toward the client
  std::map<std::string, std::error_code> failures;
  std::vector<std::string> dialled;
  std::vector<Clock::time_point> deadlines;
  std::deque<stream_protocol::socket> destinations;
  int conns = 0;
  int liveUpstreams = 0;
  int aborted = 0;  // upstreams ended with a reset

 private:
  asio::io_context& io_;
};

// Variadic rather than an initializer list: g++ 12 cannot keep initializer lists in coroutines.
template <typename... Parts>
Bytes concat(const Parts&... parts) {
  Bytes all;
  (all.insert(all.end(), parts.begin(), parts.end()), ...);
  return all;
}

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

const Bytes kGreeting{5, 1, 0};
const Bytes kChoice{5, 0};
Bytes reply(std::uint8_t rep) {
  return {5, rep, 0, 1, 0, 0, 0, 0, 0, 0};
}
Bytes connectV4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                std::uint16_t port) {
  return {5, 1, 0, 1, a, b, c, d, std::uint8_t(port >> 8), std::uint8_t(port)};
}
Bytes connectName(std::string_view name, std::uint16_t port) {
  return concat(Bytes{5, 1, 0, 3, std::uint8_t(name.size())}, text(name),
                Bytes{std::uint8_t(port >> 8), std::uint8_t(port)});
}

template <typename Stream>
asio::awaitable<Bytes> readN(Stream& s, std::size_t n) {
  Bytes b(n);
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(b), kUseTuple);
  b.resize(got);
  co_return b;
}

template <typename Stream>
asio::awaitable<Bytes> readToEnd(Stream& s) {
  Bytes all;
  std::vector<std::uint8_t> chunk(65536);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), kUseTuple);
    all.insert(all.end(), chunk.begin(), chunk.begin() + n);
    if (ec) {
      co_return all;
    }
  }
}

// What arrived before the stream ended, and how it ended (eof for a clean end).
template <typename Stream>
asio::awaitable<std::pair<Bytes, std::error_code>> readUntilError(Stream& s) {
  Bytes all;
  std::vector<std::uint8_t> chunk(65536);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), kUseTuple);
    all.insert(all.end(), chunk.begin(), chunk.begin() + n);
    if (ec) {
      co_return std::pair{all, ec};
    }
  }
}

template <typename Stream>
asio::awaitable<void> writeBytes(Stream& s, const Bytes& b) {
  co_await asio::async_write(s, asio::buffer(b), kUseTuple);
}

class SocksEndpoint : public ::testing::Test {
 public:
  SocksEndpoint() : listener_(io_, {asio::ip::address_v4::loopback(), 0}) {}

  // Runs `body` against a serving endpoint, then closes the listener and waits until the accept
  // loop and every relay have ended.
  template <typename Body>
  void run(Body body, Limits limits = {}) {
    bool served = false;
    bool bodyDone = false;
    asio::co_spawn(io_, serve(listener_, tunnel_, limits),
                   [&](std::exception_ptr) { served = true; });
    asio::co_spawn(io_, body(), [&](std::exception_ptr e) {
      EXPECT_FALSE(e) << "test body threw";
      bodyDone = true;
      listener_.close();
    });
    asio::co_spawn(io_, watchdog(bodyDone, served), asio::detached);
    io_.run();
    EXPECT_TRUE(served) << "accept loop did not end when its listener closed";
  }

  asio::awaitable<void> watchdog(const bool& bodyDone, const bool& served) {
    const auto limit = Clock::now() + std::chrono::seconds(20);
    asio::steady_timer tick(io_);
    while (!(bodyDone && served && tunnel_->liveUpstreams == 0)) {
      if (Clock::now() > limit) {
        ADD_FAILURE() << "hung: the test's client, a relay or the accept loop never ended";
        io_.stop();
        co_return;
      }
      tick.expires_after(std::chrono::milliseconds(5));
      co_await tick.async_wait(kUseTuple);
    }
  }

  asio::awaitable<asio::ip::tcp::socket> connectClient() {
    asio::ip::tcp::socket s(io_);
    co_await s.async_connect(listener_.local_endpoint(), kUseTuple);
    co_return s;
  }

  // Sends greeting and request in one write and reads the method choice and the reply.
  asio::awaitable<asio::ip::tcp::socket> open(const Bytes& request, const Bytes& early = {}) {
    auto s = co_await connectClient();
    co_await writeBytes(s, concat(kGreeting, request, early));
    const Bytes got1 = co_await readN(s, 12);
    EXPECT_EQ(got1, concat(kChoice, reply(0)));
    co_return s;
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor listener_;
  std::shared_ptr<ScriptedTunnel> tunnel_ = std::make_shared<ScriptedTunnel>(io_);
};

struct RequestCase {
  std::string name;
  Bytes sent;
  Bytes answer;         // everything the client receives before the end of stream
  std::string dialled;  // empty: no dial
};

// Each client sends its bytes, ends its side and reads until the endpoint closes.
TEST_F(SocksEndpoint, RequestsGetTheirReplyAndDialTheRightDestination) {
  const Bytes v6{5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80};
  Bytes cutPort = concat(kGreeting, connectName("a.test", 80));
  cutPort.pop_back();
  const std::vector<RequestCase> cases = {
      {"refused port", concat(kGreeting, connectV4(10, 64, 0, 1, 9)), concat(kChoice, reply(5)),
       "10.64.0.1:9"},
      {"dial deadline passes", concat(kGreeting, connectName("silent.test", 80)),
       concat(kChoice, reply(4)), "silent.test:80"},
      {"ipv6 destination", concat(kGreeting, v6), concat(kChoice, reply(5)), "[2001:db8::1]:80"},
      {"empty name", concat(kGreeting, connectName("", 80)), concat(kChoice, reply(5)), ":80"},
      {"only username/password offered", concat(Bytes{5, 1, 2}, connectV4(10, 64, 0, 1, 9)),
       concat(kChoice, reply(5)), "10.64.0.1:9"},
      {"no methods at all", concat(Bytes{5, 0}, connectV4(10, 64, 0, 1, 9)),
       concat(kChoice, reply(5)), "10.64.0.1:9"},
      {"BIND", concat(kGreeting, Bytes{5, 2, 0, 1, 10, 64, 0, 1, 0, 80}), concat(kChoice, reply(7)),
       ""},
      {"UDP ASSOCIATE", concat(kGreeting, Bytes{5, 3, 0, 1, 0, 0, 0, 0, 0, 0}),
       concat(kChoice, reply(7)), ""},
      {"unknown address type", concat(kGreeting, Bytes{5, 1, 0, 2, 1, 2, 3, 4, 0, 80}),
       concat(kChoice, reply(8)), ""},
      {"SOCKS4 greeting", Bytes{4, 1, 0, 80, 10, 64, 0, 1, 0}, Bytes{}, ""},
      {"request version 4", concat(kGreeting, Bytes{4, 1, 0, 1, 10, 64, 0, 1, 0, 80}), kChoice, ""},
      {"greeting cut short", Bytes{5, 3, 0}, Bytes{}, ""},
      {"request cut in the address", concat(kGreeting, Bytes{5, 1, 0, 1, 10, 64}), kChoice, ""},
      {"request cut in the port", cutPort, kChoice, ""},
  };
  tunnel_->failures["10.64.0.1:9"] = make_error_code(asio::error::connection_refused);
  tunnel_->failures["silent.test:80"] = make_error_code(asio::error::timed_out);
  tunnel_->failures["[2001:db8::1]:80"] =
      make_error_code(asio::error::address_family_not_supported);
  tunnel_->failures[":80"] = make_error_code(asio::error::host_not_found);

  std::vector<std::string> wantDialled;
  run([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      auto s = co_await connectClient();
      co_await writeBytes(s, c.sent);
      s.shutdown(asio::ip::tcp::socket::shutdown_send);
      const Bytes got2 = co_await readToEnd(s);
      EXPECT_EQ(got2, c.answer) << c.name;
      if (!c.dialled.empty()) {
        wantDialled.push_back(c.dialled);
      }
    }
  });
  EXPECT_EQ(tunnel_->dialled, wantDialled);
  EXPECT_EQ(tunnel_->conns, 0) << "connections without REP 0 must not count";
}

TEST_F(SocksEndpoint, Ipv4MappedDestinationIsDialledAsIpv4) {
  const Bytes mapped{5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 64, 0, 1, 0, 80};
  run([&]() -> asio::awaitable<void> {
    auto s = co_await open(mapped);
    s.close();
    tunnel_->destinations.back().close();
  });
  EXPECT_EQ(tunnel_->dialled, std::vector<std::string>{"10.64.0.1:80"});
}

TEST_F(SocksEndpoint, DialsUnderAFifteenSecondDeadline) {
  Clock::time_point before;
  run([&]() -> asio::awaitable<void> {
    before = Clock::now();
    auto s = co_await open(connectV4(10, 64, 0, 1, 80));
    s.close();
    tunnel_->destinations.back().close();
  });
  ASSERT_EQ(tunnel_->deadlines.size(), 1u);
  const auto lead = tunnel_->deadlines[0] - before;
  EXPECT_GE(lead, std::chrono::seconds(15));
  EXPECT_LT(lead, std::chrono::seconds(16));
}

TEST_F(SocksEndpoint, BytesSentAheadOfTheReplyAreForwardedFirst) {
  run([&]() -> asio::awaitable<void> {
    auto s = co_await open(connectName("web.test", 80), text("GET / HTTP/1.0\r\n\r\n"));
    co_await writeBytes(s, text("tail"));
    s.shutdown(asio::ip::tcp::socket::shutdown_send);
    auto& destination = tunnel_->destinations.back();
    const Bytes got3 = co_await readToEnd(destination);
    EXPECT_EQ(got3, text("GET / HTTP/1.0\r\n\r\ntail"));
    destination.close();
    const Bytes got4 = co_await readToEnd(s);
    EXPECT_EQ(got4, Bytes{});
  });
}

TEST_F(SocksEndpoint, ClientHalfCloseReachesTheDestinationWhileRepliesFlow) {
  run([&]() -> asio::awaitable<void> {
    auto s = co_await open(connectV4(10, 64, 0, 1, 80));
    auto& destination = tunnel_->destinations.back();
    co_await writeBytes(s, text("upload"));
    s.shutdown(asio::ip::tcp::socket::shutdown_send);
    const Bytes got5 = co_await readToEnd(destination);
    EXPECT_EQ(got5, text("upload")) << "destination saw no end of stream";
    co_await writeBytes(destination, text("answer after the client finished"));
    destination.shutdown(stream_protocol::socket::shutdown_send);
    const Bytes got6 = co_await readToEnd(s);
    EXPECT_EQ(got6, text("answer after the client finished"));
  });
  EXPECT_EQ(tunnel_->conns, 1);
}

TEST_F(SocksEndpoint, DestinationHalfCloseReachesTheClientWhileUploadsFlow) {
  run([&]() -> asio::awaitable<void> {
    auto s = co_await open(connectV4(10, 64, 0, 1, 80));
    auto& destination = tunnel_->destinations.back();
    co_await writeBytes(destination, text("banner"));
    destination.shutdown(stream_protocol::socket::shutdown_send);
    const Bytes got7 = co_await readToEnd(s);
    EXPECT_EQ(got7, text("banner")) << "client saw no end of stream";
    co_await writeBytes(s, text("sent after the destination finished"));
    s.shutdown(asio::ip::tcp::socket::shutdown_send);
    const Bytes got8 = co_await readToEnd(destination);
    EXPECT_EQ(got8, text("sent after the destination finished"));
  });
}

// A reset on either side is passed on as a reset, never as a clean end: a truncated transfer
// must not look complete to the other side.
TEST_F(SocksEndpoint, DestinationResetReachesTheClientAsAReset) {
  run([&]() -> asio::awaitable<void> {
    auto s = co_await open(connectV4(10, 64, 0, 1, 80));
    auto& destination = tunnel_->destinations.back();
    co_await writeBytes(s, text("left unread"));
    while (destination.available() < 11) {
      asio::steady_timer tick(io_, std::chrono::milliseconds(2));
      co_await tick.async_wait(kUseTuple);
    }
    co_await writeBytes(destination, text("first part"));
    destination.close();  // with unread bytes: a reset
    const auto [got, ec] = co_await readUntilError(s);
    EXPECT_EQ(ec, asio::error::connection_reset) << "the client saw " << ec.message();
  });
}

TEST_F(SocksEndpoint, ClientResetReachesTheDestinationAsAReset) {
  run([&]() -> asio::awaitable<void> {
    auto s = co_await open(connectV4(10, 64, 0, 1, 80));
    auto& destination = tunnel_->destinations.back();
    co_await writeBytes(s, text("first part"));
    EXPECT_EQ(co_await readN(destination, 10), text("first part"));
    s.set_option(asio::socket_base::linger(true, 0));
    s.close();
    (void)co_await readUntilError(destination);
  });
  EXPECT_EQ(tunnel_->aborted, 1) << "the destination was not reset";
}

// 8 MiB each way at once through one relay.
void transferBothWays(SocksEndpoint& t) {
  Bytes up(8 << 20), down(8 << 20);
  for (std::size_t i = 0; i < up.size(); ++i) {
    up[i] = std::uint8_t(i * 7 + (i >> 13));
    down[i] = std::uint8_t(i * 13 + (i >> 11));
  }
  t.run([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto s = co_await t.open(connectV4(10, 64, 0, 1, 80));
    auto& destination = t.tunnel_->destinations.back();
    auto send = [](auto& stream, const Bytes& b) -> asio::awaitable<void> {
      co_await writeBytes(stream, b);
      stream.shutdown(std::decay_t<decltype(stream)>::shutdown_send);
    };
    auto [atDestination, atClient] = co_await ((send(s, up) && readToEnd(destination)) &&
                                               (send(destination, down) && readToEnd(s)));
    EXPECT_TRUE(atDestination == up) << "upload corrupted, " << atDestination.size() << " bytes";
    EXPECT_TRUE(atClient == down) << "download corrupted, " << atClient.size() << " bytes";
  });
}

TEST_F(SocksEndpoint, LargeTransfersBothWaysAtOnceArriveIntact) {
  transferBothWays(*this);
  EXPECT_GT(tunnel_->largestRead, 4096u) << "bulk relay buffers grow";
  EXPECT_GT(tunnel_->memoryHeldMost, 0u) << "out of the tunnel's memory";
  EXPECT_EQ(tunnel_->memoryHeld, 0u) << "a relay that ended gives its memory back";
}

// Relay buffers beyond their first size come out of the tunnel's memory budget.
TEST_F(SocksEndpoint, RelayBuffersDoNotGrowOnceTheTunnelsMemoryIsSpent) {
  tunnel_->memoryLeft = 0;
  transferBothWays(*this);
  EXPECT_LE(tunnel_->largestRead, 4096u);
}

TEST_F(SocksEndpoint, StalledClientIsDroppedAtTheHandshakeDeadline) {
  Limits limits;
  limits.handshake = std::chrono::milliseconds(200);
  run(
      [&]() -> asio::awaitable<void> {
        auto greetingOnly = co_await connectClient();
        co_await writeBytes(greetingOnly, kGreeting);
        auto silent = co_await connectClient();
        const Bytes got9 = co_await readToEnd(greetingOnly);
        EXPECT_EQ(got9, kChoice);
        const Bytes got10 = co_await readToEnd(silent);
        EXPECT_EQ(got10, Bytes{});
      },
      limits);
  EXPECT_TRUE(tunnel_->dialled.empty());
}

TEST_F(SocksEndpoint, RelayHasNoDeadlineAfterTheReply) {
  Limits limits;
  limits.handshake = std::chrono::milliseconds(100);
  run(
      [&]() -> asio::awaitable<void> {
        auto s = co_await open(connectV4(10, 64, 0, 1, 80));
        asio::steady_timer wait(io_, std::chrono::milliseconds(400));
        co_await wait.async_wait(kUseTuple);
        co_await writeBytes(s, text("late"));
        s.shutdown(asio::ip::tcp::socket::shutdown_send);
        auto& destination = tunnel_->destinations.back();
        const Bytes got11 = co_await readToEnd(destination);
        EXPECT_EQ(got11, text("late"));
        destination.close();
        (void)co_await readToEnd(s);
      },
      limits);
}

TEST_F(SocksEndpoint, EachConnectionThatReachedTheRelayCountsOnceAndStaysCounted) {
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto s = co_await open(connectV4(10, 64, 0, 1, 80));
      s.close();
      tunnel_->destinations.back().close();
    }
  });
  EXPECT_EQ(tunnel_->conns, 3);
}

// Running out of descriptors is passing: the endpoint must serve again once some are free.
TEST_F(SocksEndpoint, AcceptLoopOutlivesRunningOutOfDescriptors) {
  tunnel_->failures["10.64.0.1:9"] = make_error_code(asio::error::connection_refused);
  run([&]() -> asio::awaitable<void> {
    asio::ip::tcp::socket s(io_);
    s.open(asio::ip::tcp::v4());
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    const int lowestFree = ::open("/dev/null", O_RDONLY);
    ::close(lowestFree);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    setrlimit(RLIMIT_NOFILE, &tight);
    co_await s.async_connect(listener_.local_endpoint(), kUseTuple);
    asio::steady_timer wait(io_, std::chrono::milliseconds(300));
    co_await wait.async_wait(kUseTuple);  // the endpoint cannot accept during this time
    setrlimit(RLIMIT_NOFILE, &old);
    co_await writeBytes(s, concat(kGreeting, connectV4(10, 64, 0, 1, 9)));
    s.shutdown(asio::ip::tcp::socket::shutdown_send);
    const Bytes got = co_await readToEnd(s);
    EXPECT_EQ(got, concat(kChoice, reply(5))) << "accept loop gave up while descriptors ran out";
  });
}

}  // namespace
}  // namespace tunnel::socks
