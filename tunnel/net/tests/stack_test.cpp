// The Network as the WireGuard device sees it: packets out through the sink, packets in
// through deliverPacket, with a scripted peer answering in the test.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <map>

#include "net/dns.hpp"
#include "net/net.hpp"
#include "net/wire.hpp"

using namespace tunnel::net;
using namespace std::chrono_literals;
namespace flag = tunnel::net::wire::tcpflag;

namespace {

const auto kOurs = asio::ip::make_address("10.64.0.2");
const auto kDns1 = asio::ip::make_address("10.64.0.53");
const auto kDns2 = asio::ip::make_address("10.64.0.54");
const auto kServer = asio::ip::make_address("10.64.0.80");

struct Packet {
  wire::IpHeader ip;
  std::optional<wire::TcpSegmentView> tcp;
  std::optional<wire::UdpDatagramView> udp;
};

class StackTest : public ::testing::Test {
 protected:
  using Peer = std::function<void(const Packet&)>;

  void SetUp() override {
    InterfaceConfig config;
    config.addresses = {kOurs};
    config.dnsServers = {kDns1, kDns2};
    auto created = Network::create(io_.get_executor(), config);
    ASSERT_TRUE(created) << created.error();
    network_ = *created;
    network_->setPacketSink([this](std::span<const std::uint8_t> p) {
      ++sent_;
      // Answer later, as a real device would, never from inside the stack's own call.
      asio::post(io_, [this, bytes = std::vector<std::uint8_t>(p.begin(), p.end())] {
        const auto view = wire::parseIp(bytes);
        ASSERT_TRUE(view) << "the stack sent a packet that does not parse";
        Packet packet{view->ip, {}, {}};
        if (view->ip.protocol == wire::kProtoTcp)
          packet.tcp = wire::parseTcp(view->ip, view->payload);
        if (view->ip.protocol == wire::kProtoUdp)
          packet.udp = wire::parseUdp(view->ip, view->payload);
        ASSERT_TRUE(packet.tcp || packet.udp) << "bad transport checksum";
        if (peer_)
          peer_(packet);
      });
    });
  }

  void TearDown() override { network_->close(); }

  void reply(const wire::IpHeader& ip, const wire::TcpHeader& h) {
    std::vector<std::uint8_t> out(200);
    out.resize(wire::writeTcpPacket(out, ip, h, {}));
    network_->deliverPacket(out);
  }

  void replyUdp(const asio::ip::address& from, std::uint16_t fromPort, const asio::ip::address& to,
                std::uint16_t toPort, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out(600);
    out.resize(wire::writeUdpPacket(out, {from, to, wire::kProtoUdp}, fromPort, toPort, payload));
    network_->deliverPacket(out);
  }

  // SYN,ACK for a SYN, sent from the SYN's destination to the given address.
  void acceptSyn(const Packet& p, const asio::ip::address& to) {
    const auto& syn = p.tcp->header;
    wire::TcpHeader h;
    h.srcPort = syn.dstPort;
    h.dstPort = syn.srcPort;
    h.seq = 9000;
    h.ack = syn.seq + 1;
    h.flags = flag::kSyn | flag::kAck;
    h.window = 65535;
    h.options.mss = 1460;
    reply({p.ip.dst, to, wire::kProtoTcp}, h);
  }

  template <typename F>
  void run(F&& body) {
    bool done = false;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          co_await body();
          done = true;
          io_.stop();
        },
        asio::detached);
    io_.run_for(30s);
    ASSERT_TRUE(done) << "the scenario did not finish";
  }

  asio::io_context io_;
  std::shared_ptr<Network> network_;
  Peer peer_;
  int sent_ = 0;
};

TEST(NetworkCreate, RefusesUnusableInterfaces) {
  asio::io_context io;
  struct Case {
    const char* name;
    std::vector<asio::ip::address> addresses;
    int mtu;
  };
  const Case cases[] = {
      {"no address", {}, 1420},
      {"IPv4 MTU below 576", {kOurs}, 575},
      {"IPv6 MTU below 1280", {asio::ip::make_address("fd00::2")}, 1279},
      {"negative MTU", {kOurs}, -1},
  };
  for (const Case& c : cases) {
    InterfaceConfig config;
    config.addresses = c.addresses;
    config.mtu = c.mtu;
    const auto created = Network::create(io.get_executor(), config);
    EXPECT_FALSE(created) << c.name;
    if (!created) {
      EXPECT_FALSE(created.error().empty()) << c.name;
    }
  }
  InterfaceConfig ok;
  ok.addresses = {kOurs};
  ok.mtu = 1280;
  const auto created = Network::create(io.get_executor(), ok);
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)->mtu(), 1280);
}

TEST(PathImpairmentText, ParsesKnownKeysOnly) {
  const auto parsed = parsePathImpairment("loss=0.05,reorder=0.01,duplicate=0.002,seed=9,late=5");
  ASSERT_TRUE(parsed);
  EXPECT_DOUBLE_EQ(parsed->loss, 0.05);
  EXPECT_EQ(parsed->seed, 9u);
  EXPECT_EQ(parsed->late, std::chrono::milliseconds(5));
  EXPECT_FALSE(parsePathImpairment("loss=2"));
  EXPECT_FALSE(parsePathImpairment("jitter=1"));
  EXPECT_FALSE(parsePathImpairment("loss"));
}

TEST_F(StackTest, DialThatNobodyAnswersEndsWithTimedOutAtTheDeadline) {
  int syns = 0;
  peer_ = [&](const Packet& p) { syns += p.tcp && (p.tcp->header.flags & flag::kSyn); };
  run([&]() -> asio::awaitable<void> {
    const auto start = Clock::now();
    auto conn = co_await network_->dial("tcp4", "10.64.0.80:80", start + 300ms);
    EXPECT_FALSE(conn);
    if (!conn) {
      EXPECT_EQ(conn.error(), asio::error::timed_out);
    }
    EXPECT_GE(Clock::now() - start, 300ms);
  });
  EXPECT_GE(syns, 1);
}

TEST_F(StackTest, BadTargetsFailAtOnceAndNotAsTimeouts) {
  const char* targets[] = {"[2001:db8::1]:80", "10.64.0.80", "10.64.0.80:99999", "host:port",
                           "[::ffff:10.64.0.80"};
  run([&]() -> asio::awaitable<void> {
    for (const char* target : targets) {
      auto conn = co_await network_->dial("tcp4", target, Clock::now() + 5s);
      EXPECT_FALSE(conn) << target;
      if (!conn) {
        EXPECT_NE(conn.error(), asio::error::timed_out) << target;
      }
    }
    auto udp = co_await network_->dial("udp", "10.64.0.80:80", Clock::now() + 5s);
    EXPECT_FALSE(udp);
  });
  EXPECT_EQ(sent_, 0) << "nothing goes on the wire for a target that cannot be dialled";
}

// Nothing behind the tunnel answers for these: refused at once, nothing sent.
TEST_F(StackTest, DestinationsNoPeerCanBeAreRefusedAtOnce) {
  const char* targets[] = {"0.0.0.0:80",      "255.255.255.255:80", "127.0.0.1:80",
                           "127.200.3.4:443", "10.64.0.2:80",       "[::ffff:127.0.0.1]:80"};
  run([&]() -> asio::awaitable<void> {
    for (const char* target : targets) {
      const auto start = Clock::now();
      auto conn = co_await network_->dial("tcp4", target, start + 5s);
      EXPECT_FALSE(conn) << target;
      if (!conn) {
        EXPECT_EQ(conn.error(), asio::error::access_denied) << target;
      }
      EXPECT_LT(Clock::now() - start, 1s) << target;
    }
    EXPECT_EQ(sent_, 0) << "nothing goes into the tunnel for them";
    // Both sides of the loopback block and of the broadcast address are dialled as usual.
    for (const char* target : {"126.255.255.255:80", "128.0.0.0:80", "255.255.255.254:80"}) {
      auto conn = co_await network_->dial("tcp4", target, Clock::now() + 50ms);
      EXPECT_FALSE(conn) << target;
      if (!conn) {
        EXPECT_EQ(conn.error(), asio::error::timed_out) << target;
      }
    }
  });
}

// The budget holds what the connections' buffers hold: idle ones take nothing from it, and once
// it could not give another connection its smallest buffers (16 KiB each way) a dial is refused
// at once instead of the process growing past it.
TEST(StackBudget, DialIsRefusedOnceTheBudgetCannotGiveAConnectionItsMinimum) {
  asio::io_context io;
  InterfaceConfig config;
  config.addresses = {kOurs};
  config.memoryBudget = 40 * 1024;
  auto network = *Network::create(io.get_executor(), config);
  int syns = 0;
  std::vector<std::pair<std::uint16_t, std::uint32_t>> opened;  // our port, our next sequence
  auto deliver = [&](const wire::IpHeader& ip, const wire::TcpHeader& h,
                     std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out(200 + payload.size());
    out.resize(wire::writeTcpPacket(out, ip, h, payload));
    asio::post(io, [network, out] { network->deliverPacket(out); });
  };
  network->setPacketSink([&](std::span<const std::uint8_t> p) {
    const auto view = wire::parseIp(p);
    if (!view || view->ip.protocol != wire::kProtoTcp)
      return;
    const auto tcp = wire::parseTcp(view->ip, view->payload);
    if (!tcp || !(tcp->header.flags & flag::kSyn))
      return;
    ++syns;
    opened.push_back({tcp->header.srcPort, tcp->header.seq + 1});
    wire::TcpHeader h;
    h.srcPort = tcp->header.dstPort;
    h.dstPort = tcp->header.srcPort;
    h.seq = 9000;
    h.ack = tcp->header.seq + 1;
    h.flags = flag::kSyn | flag::kAck;
    h.window = 65535;
    deliver({view->ip.dst, kOurs, wire::kProtoTcp}, h, {});
  });
  std::vector<std::error_code> results;
  std::vector<TcpConnection> open;
  auto dial = [&]() -> asio::awaitable<void> {
    auto conn = co_await network->dial("tcp4", "10.64.0.80:80", Clock::now() + 2s);
    results.push_back(conn ? std::error_code{} : conn.error());
    if (conn)
      open.push_back(std::move(*conn));
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i)
          co_await dial();  // idle: nothing taken
        // 16 KiB that nobody reads arrive on the first.
        wire::TcpHeader h;
        h.srcPort = 80;
        h.dstPort = opened.at(0).first;
        h.seq = 9001;
        h.ack = opened.at(0).second;
        h.flags = flag::kAck | flag::kPsh;
        h.window = 65535;
        deliver({kServer, kOurs, wire::kProtoTcp}, h, std::vector<std::uint8_t>(16 * 1024, 7));
        asio::steady_timer settle(io, 50ms);
        co_await settle.async_wait(asio::use_awaitable);
        co_await dial();       // 24 KiB left: refused
        open.front().abort();  // gone: its memory goes back
        open.erase(open.begin());
        co_await dial();
        io.stop();
      },
      asio::detached);
  io.run_for(10s);
  const std::vector<std::error_code> want = {{}, {}, {}, asio::error::no_buffer_space, {}};
  EXPECT_EQ(results, want);
  EXPECT_EQ(syns, 4) << "a refused dial sends nothing";
  network->close();
}

TEST_F(StackTest, PacketsForOtherAddressesAreDropped) {
  peer_ = [&](const Packet& p) {
    if (!p.tcp || !(p.tcp->header.flags & flag::kSyn))
      return;
    acceptSyn(p, asio::ip::make_address("10.64.0.3"));  // another host's address: ignored
    acceptSyn(p, kOurs);
  };
  int sentWhenEstablished = 0;
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await network_->dial("tcp4", "10.64.0.80:80", Clock::now() + 5s);
    EXPECT_TRUE(conn);
    sentWhenEstablished = sent_;
  });
  // Only the SYN and our ACK of the right SYN,ACK: a packet for 10.64.0.3 was not answered.
  EXPECT_EQ(sentWhenEstablished, 2);
}

TEST_F(StackTest, NameIsResolvedByTheSecondServerWhenTheFirstIsSilent) {
  std::vector<asio::ip::address> asked;
  std::set<std::uint16_t> sourcePorts;
  peer_ = [&](const Packet& p) {
    if (p.udp) {
      asked.push_back(p.ip.dst);
      sourcePorts.insert(p.udp->srcPort);
      if (p.ip.dst != kDns2)
        return;
      const std::uint16_t id = wire::load16(p.udp->payload.data());
      auto answer = std::vector<std::uint8_t>(p.udp->payload.begin(), p.udp->payload.end());
      answer[2] |= 0x80;
      answer[3] = 0x80;
      answer[7] = 1;
      const std::uint8_t record[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 64, 0, 80};
      answer.insert(answer.end(), record, record + sizeof record);
      auto forged = answer;
      forged[0] ^= 0xff;  // wrong id
      replyUdp(kDns2, 53, kOurs, p.udp->srcPort, forged);
      replyUdp(kDns1, 53, kOurs, p.udp->srcPort, answer);  // right id, wrong server
      forged = answer;
      forged.back() = 66;
      wire::store16(forged.data(), id);
      replyUdp(kDns2, 53, kOurs, p.udp->srcPort, answer);
      replyUdp(kDns2, 53, kOurs, p.udp->srcPort, forged);  // too late: the first answer won
      return;
    }
    if (p.tcp && (p.tcp->header.flags & flag::kSyn)) {
      EXPECT_EQ(p.ip.dst, kServer) << "the dial goes to the address DNS gave";
      acceptSyn(p, kOurs);
    }
  };
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await network_->dial("tcp4", "www.Example.com:80", Clock::now() + 10s);
    EXPECT_TRUE(conn) << conn.error().message();
  });
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], kDns1) << "servers are asked in their order";
  EXPECT_EQ(asked[1], kDns2);
  EXPECT_EQ(sourcePorts.size(), 2u) << "each query has a source port of its own";
}

TEST_F(StackTest, TruncatedAnswerIsAskedAgainOverTcpThroughTheTunnel) {
  const std::uint8_t record[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 64, 0, 80};
  std::vector<asio::ip::address> overTcp;
  peer_ = [&](const Packet& p) {
    if (p.udp) {
      auto answer = std::vector<std::uint8_t>(p.udp->payload.begin(), p.udp->payload.end());
      answer[2] |= 0x80 | 0x02;  // response, truncated: no room for the records
      answer[3] = 0x80;
      replyUdp(p.ip.dst, 53, kOurs, p.udp->srcPort, answer);
      return;
    }
    if (!p.tcp || p.tcp->header.dstPort != 53)
      return;
    const auto& h = p.tcp->header;
    if (h.flags & flag::kSyn) {
      overTcp.push_back(p.ip.dst);
      acceptSyn(p, kOurs);
      return;
    }
    const auto& query = p.tcp->payload;
    if (query.size() < 2 || wire::load16(query.data()) != query.size() - 2)
      return;  // the query arrives whole, behind its length
    std::vector<std::uint8_t> answer(query.begin() + 2, query.end());
    answer[2] |= 0x80;
    answer[3] = 0x80;
    answer[7] = 1;
    answer.insert(answer.end(), record, record + sizeof record);
    std::vector<std::uint8_t> framed(2);
    wire::store16(framed.data(), static_cast<std::uint16_t>(answer.size()));
    framed.insert(framed.end(), answer.begin(), answer.end());
    wire::TcpHeader r;
    r.srcPort = 53;
    r.dstPort = h.srcPort;
    r.seq = 9001;
    r.ack = h.seq + static_cast<std::uint32_t>(query.size());
    r.flags = flag::kAck | flag::kPsh;
    r.window = 65535;
    std::vector<std::uint8_t> out(200 + framed.size());
    out.resize(wire::writeTcpPacket(out, {p.ip.dst, kOurs, wire::kProtoTcp}, r, framed));
    network_->deliverPacket(out);
  };
  run([&]() -> asio::awaitable<void> {
    auto found = co_await network_->lookup("big.example", Clock::now() + 5s);
    EXPECT_TRUE(found) << found.error().message();
    if (found) {
      EXPECT_EQ(*found, std::vector{asio::ip::make_address_v4("10.64.0.80")});
    }
  });
  EXPECT_EQ(overTcp, std::vector<asio::ip::address>{kDns1}) << "the same server, over TCP";
}

TEST_F(StackTest, NxdomainIsReportedAsHostNotFound) {
  peer_ = [&](const Packet& p) {
    if (!p.udp)
      return;
    auto answer = std::vector<std::uint8_t>(p.udp->payload.begin(), p.udp->payload.end());
    answer[2] |= 0x80;
    answer[3] = 0x83;
    replyUdp(p.ip.dst, 53, kOurs, p.udp->srcPort, answer);
  };
  run([&]() -> asio::awaitable<void> {
    auto found = co_await network_->lookup("missing.example", Clock::now() + 5s);
    EXPECT_FALSE(found);
    if (!found) {
      EXPECT_EQ(found.error(), asio::error::host_not_found);
    }
    auto literal = co_await network_->lookup("192.0.2.7", Clock::now() + 5s);
    EXPECT_TRUE(literal);
    if (literal) {
      EXPECT_EQ(*literal, std::vector{asio::ip::make_address_v4("192.0.2.7")});
    }
  });
}

TEST_F(StackTest, LookupNobodyAnswersTimesOut) {
  run([&]() -> asio::awaitable<void> {
    auto found = co_await network_->lookup("example.com", Clock::now() + 400ms);
    EXPECT_FALSE(found);
    if (!found) {
      EXPECT_EQ(found.error(), asio::error::timed_out);
    }
  });
}

TEST_F(StackTest, CloseFailsPendingWorkAndSilencesTheStack) {
  run([&]() -> asio::awaitable<void> {
    asio::steady_timer later(io_, 50ms);
    later.async_wait([&](std::error_code) { network_->close(); });
    auto conn = co_await network_->dial("tcp4", "10.64.0.80:80", Clock::now() + 5s);
    EXPECT_FALSE(conn);
    if (!conn) {
      EXPECT_NE(conn.error(), asio::error::timed_out);
    }
    const int before = sent_;
    auto again = co_await network_->dial("tcp4", "10.64.0.80:80", Clock::now() + 5s);
    EXPECT_FALSE(again);
    EXPECT_EQ(sent_, before) << "a closed stack sends nothing";
  });
}

}  // namespace

TEST_F(StackTest, CloseResetsEveryConnectionBeforeFallingSilent) {
  std::map<std::uint16_t, std::uint32_t> nextSeq;  // our port -> our next sequence
  std::vector<wire::TcpHeader> resets;
  peer_ = [&](const Packet& p) {
    if (!p.tcp)
      return;
    const auto& h = p.tcp->header;
    if (h.flags & flag::kSyn) {
      nextSeq[h.srcPort] = h.seq + 1;
      acceptSyn(p, kOurs);
    }
    if (h.flags & flag::kRst)
      resets.push_back(h);
  };
  std::vector<TcpConnection> open;
  run([&]() -> asio::awaitable<void> {
    for (const char* target : {"10.64.0.80:80", "10.64.0.80:443"}) {
      auto conn = co_await network_->dial("tcp4", target, Clock::now() + 5s);
      EXPECT_TRUE(conn) << target;
      if (conn)
        open.push_back(std::move(*conn));
    }
  });
  ASSERT_EQ(open.size(), 2u);
  network_->close();
  io_.restart();
  io_.poll();
  ASSERT_EQ(resets.size(), 2u) << "the server would keep a half-open connection";
  for (const auto& rst : resets) {
    ASSERT_TRUE(nextSeq.contains(rst.srcPort));
    EXPECT_EQ(rst.seq, nextSeq[rst.srcPort]) << "a reset out of the window is ignored";
  }
  const int before = sent_;
  for (auto& conn : open)
    conn.close();
  EXPECT_EQ(sent_, before) << "a closed stack sends nothing";
}
