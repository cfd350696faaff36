// The configuration protocol's "set" text, endpoints and allowed IPs.

#include <gtest/gtest.h>

#include "wg/uapi.hpp"
#include "wg/wg.hpp"

namespace tunnel::wg {
namespace {

// The public_key line opens a peer, and the lines after it fill that peer. Each pair of 'a' digits
// decodes to 0xaa, which the first key byte shows.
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
  // One default route per address family: allowed_ip lines add up instead of replacing each other.
  EXPECT_EQ(s->peers[0].allowedIps.size(), 2u);
  EXPECT_EQ(*s->peers[0].persistentKeepalive, 25u);
}

TEST(SetConfig, RefusesMalformedLinesWithoutEchoingKeys) {
  const std::string secret(64, 'c');
  // The first three rows put key digits where an error could quote them: 63 digits, 66 characters,
  // and a bare key without '='. Further down, 33 exceeds the 32 bits of IPv4 and 65536 does not
  // fit a 16-bit port.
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
    // Sixteen digits are enough to recognise a key, so a truncated quote fails as well.
    EXPECT_EQ(s.error().find(secret.substr(0, 16)), std::string::npos) << s.error();
  }
}

TEST(Endpoint, LiteralAddressAndPortOnly) {
  struct Row {
    const char* text;
    bool ok;
  };
  // The unbracketed IPv6 row splits at its last colon, which leaves colons in the host and gets it
  // refused. Host names fail because nothing is resolved, and a zone such as %eth0 is refused even
  // inside brackets.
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
