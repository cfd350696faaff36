// Pure rules of the device: the replay window, message framing, TAI64N and "set" parsing.

#include <gtest/gtest.h>

#include "wg/message.hpp"
#include "wg/replay.hpp"
#include "wg/uapi.hpp"

namespace tunnel::wg {
namespace {

constexpr std::uint64_t W = ReplayWindow::kWindow;  // 8128

// Rows run in order against one window: counter, whether it is accepted.
TEST(ReplayWindow, TableOfCounters) {
  struct Row {
    std::uint64_t counter;
    bool accepted;
  };
  const Row rows[] = {
      {0, true},
      {0, false},
      {1, true},
      {1, false},
      {9, true},
      {8, true},
      {7, true},
      {7, false},
      {W, true},
      {W + 1, true},
      {W + 1, false},
      {1, false},
      {2, true},
      {3, true},
      {W + 3, true},
      {3, false},
      {4, true},
      {W * 3, true},
      {W * 2, false},
      {W * 3 - W + 1, true},
      {W * 3 - W, false},
      {W * 3 + 1, true},
      {W * 3 - 1, true},
      {kRejectAfterMessages - 1, true},
      {kRejectAfterMessages, false},
      {kRejectAfterMessages - 2, true},
  };
  ReplayWindow w;
  int i = 0;
  for (const auto& row : rows) {
    EXPECT_EQ(w.check(row.counter), row.accepted) << "row " << i << " counter " << row.counter;
    EXPECT_EQ(w.commit(row.counter), row.accepted) << "row " << i << " counter " << row.counter;
    ++i;
  }
}

TEST(ReplayWindow, CheckAloneDoesNotCommit) {
  ReplayWindow w;
  EXPECT_TRUE(w.check(5));
  EXPECT_TRUE(w.check(5)) << "an unverified packet must not use up its counter";
  EXPECT_TRUE(w.commit(5));
  EXPECT_FALSE(w.check(5));
}

TEST(Messages, SizesTypesAndReservedBytes) {
  struct Row {
    std::uint8_t type;
    std::size_t size;
    bool parses;
  };
  const Row rows[] = {
      {1, 148, true},  {1, 147, false}, {1, 149, false}, {2, 92, true},  {2, 93, false},
      {3, 64, true},   {3, 63, false},  {4, 32, true},   {4, 31, false}, {4, 1500, true},
      {0, 148, false}, {5, 64, false},  {4, 0, false},
  };
  for (const auto& row : rows) {
    std::vector<std::uint8_t> d(row.size, 0);
    if (!d.empty())
      d[0] = row.type;
    EXPECT_EQ(parseMessage(d).has_value(), row.parses)
        << "type " << int(row.type) << " size " << row.size;
    if (row.parses) {
      d[2] = 1;
      EXPECT_FALSE(parseMessage(d)) << "reserved byte set, type " << int(row.type);
    }
  }
}

TEST(Messages, RoundTripKeepsFields) {
  Initiation i;
  i.sender = 0x01020304;
  i.noise[0] = 9;
  auto bytes = writeInitiation(i);
  EXPECT_EQ(bytes[4], 0x04) << "indices are little-endian";
  auto parsed = std::get<Initiation>(*parseMessage(bytes));
  EXPECT_EQ(parsed.sender, i.sender);
  EXPECT_EQ(parsed.noise, i.noise);

  std::vector<std::uint8_t> t(48, 0);
  writeTransportHeader(7, 0x0102030405060708ull, t.data());
  auto tr = std::get<Transport>(*parseMessage(t));
  EXPECT_EQ(tr.receiver, 7u);
  EXPECT_EQ(tr.counter, 0x0102030405060708ull);
  EXPECT_EQ(tr.sealed.size(), 32u);
}

TEST(Tai64n, LabelIsTwoToTheSixtySecondPlusSecondsBigEndian) {
  auto t = tai64n(1, 2);
  std::array<std::uint8_t, 12> want{0x40, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2};
  EXPECT_EQ(t, want);
  EXPECT_LT(tai64n(100, 999'999'999), tai64n(101, 0)) << "later times compare greater";
}

TEST(SetConfig, ParsesTheTunnelConfiguration) {
  std::string hex(64, 'a');
  auto s = parseSetConfig("private_key=" + hex + "\npublic_key=" + std::string(64, 'b') +
                          "\nendpoint=[2001:db8::1]:51820\nallowed_ip=0.0.0.0/0\n"
                          "allowed_ip=::/0\npersistent_keepalive_interval=25\n");
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(s->privateKey);
  EXPECT_EQ(s->privateKey->bytes[0], 0xaa);
  ASSERT_EQ(s->peers.size(), 1u);
  EXPECT_EQ(s->peers[0].endpoint->port(), 51820);
  EXPECT_TRUE(s->peers[0].endpoint->address().is_v6());
  EXPECT_EQ(s->peers[0].allowedIps.size(), 2u);
  EXPECT_EQ(*s->peers[0].persistentKeepalive, 25u);
}

TEST(SetConfig, RefusesMalformedLinesWithoutEchoingKeys) {
  const std::string secret(64, 'c');
  const std::string bad[] = {
      "private_key=" + secret.substr(1) + "\n",
      "private_key=" + secret + "zz\n",
      secret + "\n",
      "endpoint=1.2.3.4:5\n",  // endpoint before any peer
      "public_key=" + secret + "\nendpoint=host:1\n",
      "public_key=" + secret + "\nallowed_ip=10.0.0.0/33\n",
      "public_key=" + secret + "\npersistent_keepalive_interval=-1\n",
      "listen_port=65536\n",
      "bogus=1\n",
  };
  for (const auto& text : bad) {
    auto s = parseSetConfig(text);
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error().find(secret.substr(0, 16)), std::string::npos) << s.error();
  }
}

TEST(Endpoint, LiteralAddressAndPortOnly) {
  struct Row {
    const char* text;
    bool ok;
  };
  const Row rows[] = {
      {"203.0.113.5:51820", true},  {"[2001:db8::1]:51820", true},    {"[::ffff:1.2.3.4]:1", true},
      {"2001:db8::1:51820", false}, {"vpn.example.com:51820", false}, {"203.0.113.5", false},
      {"203.0.113.5:", false},      {"203.0.113.5:65536", false},     {"203.0.113.5:-1", false},
      {" 203.0.113.5:1", false},    {"[fe80::1%eth0]:1", false},      {"", false}};
  for (const auto& row : rows) {
    auto ep = parseEndpoint(row.text);
    EXPECT_EQ(ep.has_value(), row.ok) << row.text;
    if (!ep) {
      EXPECT_FALSE(ep.error().empty());
    }
  }
}

TEST(AllowedIp, PrefixMatching) {
  AllowedIp all{asio::ip::make_address("0.0.0.0"), 0};
  AllowedIp net{asio::ip::make_address("10.64.0.0"), 24};
  AllowedIp v6{asio::ip::make_address("::"), 0};
  EXPECT_TRUE(all.contains(asio::ip::make_address("198.51.100.1")));
  EXPECT_FALSE(all.contains(asio::ip::make_address("2001:db8::1"))) << "families never mix";
  EXPECT_TRUE(net.contains(asio::ip::make_address("10.64.0.255")));
  EXPECT_FALSE(net.contains(asio::ip::make_address("10.64.1.0")));
  EXPECT_TRUE(v6.contains(asio::ip::make_address("2001:db8::1")));
}

}  // namespace
}  // namespace tunnel::wg
