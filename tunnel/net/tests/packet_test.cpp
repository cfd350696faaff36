// Packet views and builders against packets whose checksums were computed independently.

#include <gtest/gtest.h>

#include "net/ring.hpp"
#include "net/wire.hpp"

using namespace tunnel::net;

namespace {

std::vector<std::uint8_t> fromHex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// IPv4 SYN 10.64.0.2:50000 -> 93.184.216.34:80, seq 1000, window 65535, MSS 1380.
const auto kSyn = fromHex(
    "4500002c000040004006faaf0a4000025db8d822c3500050000003e8000000006002ffff90d1000002040564");
// IPv6 UDP [2001:db8::2]:5353 -> [2001:db8::1]:53 carrying "hello".
const auto kUdp6 = fromHex(
    "60000000000d114020010db800000000000000000000000220010db800000000000000000000000114e90035000d"
    "4b6f68656c6c6f");

TEST(Checksum, MatchesTheRfc1071ExampleAndOddLengths) {
  const std::uint8_t rfc1071[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(wire::internetChecksum(rfc1071), 0x220d);
  const std::uint8_t odd[] = {0x01, 0x02, 0x03};  // 0x0102 + 0x0300
  EXPECT_EQ(wire::internetChecksum(odd), static_cast<std::uint16_t>(~0x0402));
  // The header checksum of a well-known IPv4 header.
  const auto header = fromHex("450000730000400040110000c0a80001c0a800c7");
  EXPECT_EQ(wire::internetChecksum(header), 0xb861);
}

// Word by word with the end-around carry at every step, as RFC 1071 describes it.
std::uint16_t checksumWordByWord(std::span<const std::uint8_t> data) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < data.size(); i += 2) {
    sum += static_cast<std::uint32_t>(data[i]) << 8 | (i + 1 < data.size() ? data[i + 1] : 0);
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(~sum);
}

TEST(Checksum, LongDataWithManyCarriesMatchesTheWordByWordSum) {
  std::vector<std::uint8_t> noise(9001);
  std::uint32_t x = 12345;
  for (auto& b : noise) {
    x = x * 1103515245 + 12345;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  const std::vector<std::uint8_t> ones(9001, 0xff), nearlyOnes(9001, 0xfe);
  for (const auto* data :
       std::array<const std::vector<std::uint8_t>*, 3>{&noise, &ones, &nearlyOnes}) {
    for (std::size_t length : {15u, 16u, 17u, 31u, 32u, 33u, 63u, 1419u, 1420u, 9000u, 9001u}) {
      const auto part = std::span(*data).first(length);
      EXPECT_EQ(wire::internetChecksum(part), checksumWordByWord(part)) << "length " << length;
    }
  }
}

TEST(Wire, BuildsTheKnownSynByteForByte) {
  wire::IpHeader ip{asio::ip::make_address("10.64.0.2"), asio::ip::make_address("93.184.216.34"),
                    wire::kProtoTcp};
  wire::TcpHeader h;
  h.srcPort = 50000;
  h.dstPort = 80;
  h.seq = 1000;
  h.flags = wire::tcpflag::kSyn;
  h.window = 65535;
  h.options.mss = 1380;
  std::vector<std::uint8_t> out(128);
  const std::size_t n = wire::writeTcpPacket(out, ip, h, {});
  out.resize(n);
  EXPECT_EQ(out, kSyn);
}

TEST(Wire, ParsesTheKnownSyn) {
  const auto view = wire::parseIp(kSyn);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->ip.src, asio::ip::make_address("10.64.0.2"));
  EXPECT_EQ(view->ip.dst, asio::ip::make_address("93.184.216.34"));
  const auto seg = wire::parseTcp(view->ip, view->payload);
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->header.srcPort, 50000);
  EXPECT_EQ(seg->header.seq, 1000u);
  EXPECT_EQ(seg->header.flags, wire::tcpflag::kSyn);
  EXPECT_EQ(seg->header.options.mss, 1380);
  EXPECT_TRUE(seg->payload.empty());
}

TEST(Wire, RejectsDamagedOrUnusablePackets) {
  struct Case {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
    bool ipParses;
  };
  const Case cases[] = {
      {"IP header checksum broken", 10, 0x00, false},
      {"total length beyond the buffer", 3, 0xff, false},
      {"fragment (more fragments set)", 6, 0x20, false},
      {"TCP checksum broken", 37, 0x00, true},
      {"TCP payload byte changed", 40, 0x99, true},
  };
  for (const Case& c : cases) {
    auto p = kSyn;
    p[c.offset] = c.value;
    if (c.offset < 20 && c.offset != 10) {
      p[10] = p[11] = 0;  // keep the header checksum right so only the case's fault shows
      wire::storeChecksum(&p[10], wire::checksumFinish(wire::checksumAdd(std::span(p).first(20))));
    }
    const auto view = wire::parseIp(p);
    EXPECT_EQ(view.has_value(), c.ipParses) << c.name;
    if (view) {
      EXPECT_FALSE(wire::parseTcp(view->ip, view->payload)) << c.name;
    }
  }
}

TEST(Wire, TcpOptionsRoundTrip) {
  wire::IpHeader ip{asio::ip::make_address("2001:db8::2"), asio::ip::make_address("2001:db8::1"),
                    wire::kProtoTcp};
  wire::TcpHeader h;
  h.srcPort = 1, h.dstPort = 2, h.seq = 0xfffffff0u, h.ack = 7;
  h.flags = wire::tcpflag::kAck | wire::tcpflag::kPsh;
  h.window = 1234;
  h.options.hasTimestamps = true;
  h.options.tsVal = 0xdeadbeef;
  h.options.tsEcr = 42;
  h.options.sackCount = 3;
  h.options.sack = {{{1, 2}, {3, 4}, {5, 6}, {}}};
  ASSERT_EQ(wire::tcpOptionsLength(h.options), 40u) << "three SACK blocks fill the option space";
  const std::uint8_t a[] = {1, 2, 3};
  const std::uint8_t b[] = {4, 5};
  std::vector<std::uint8_t> out(200);
  out.resize(wire::writeTcpPacket(out, ip, h, a, b));
  const auto view = wire::parseIp(out);
  ASSERT_TRUE(view);
  const auto seg = wire::parseTcp(view->ip, view->payload);
  ASSERT_TRUE(seg) << "checksum over the IPv6 pseudo header";
  const auto& o = seg->header.options;
  EXPECT_TRUE(o.hasTimestamps);
  EXPECT_EQ(o.tsVal, 0xdeadbeefu);
  EXPECT_EQ(o.tsEcr, 42u);
  ASSERT_EQ(o.sackCount, 3);
  EXPECT_EQ(o.sack[2].left, 5u);
  EXPECT_EQ(std::vector(seg->payload.begin(), seg->payload.end()),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
}

TEST(Wire, UdpOverIpv6MatchesTheKnownPacket) {
  wire::IpHeader ip{asio::ip::make_address("2001:db8::2"), asio::ip::make_address("2001:db8::1"),
                    wire::kProtoUdp};
  const std::string hello = "hello";
  std::vector<std::uint8_t> out(100);
  out.resize(wire::writeUdpPacket(
      out, ip, 5353, 53, std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), 5)));
  EXPECT_EQ(out, kUdp6);
  const auto view = wire::parseIp(kUdp6);
  ASSERT_TRUE(view);
  const auto udp = wire::parseUdp(view->ip, view->payload);
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->srcPort, 5353);
  EXPECT_EQ(std::string(udp->payload.begin(), udp->payload.end()), "hello");
  auto broken = kUdp6;
  broken.back() ^= 1;
  EXPECT_FALSE(wire::parseUdp(view->ip, wire::parseIp(broken)->payload));
}

// A length field is 16 bits: a packet that would not fit it is refused, never written with
// its length wrapped.
TEST(Wire, PacketsTooLongForTheLengthFieldAreNotWritten) {
  const wire::IpHeader v4{asio::ip::make_address("10.64.0.2"), asio::ip::make_address("10.64.0.1"),
                          wire::kProtoTcp};
  const wire::IpHeader v6{asio::ip::make_address("2001:db8::2"),
                          asio::ip::make_address("2001:db8::1"), wire::kProtoTcp};
  struct Case {
    const wire::IpHeader& ip;
    std::size_t payload;
    bool written;
  };
  for (const Case c :
       {Case{v4, 65535 - 40, true}, Case{v4, 65535 - 39, false}, Case{v4, 70000, false},
        Case{v6, 65535 - 20, true}, Case{v6, 65535 - 19, false}}) {
    SCOPED_TRACE(testing::Message() << c.ip.dst << " payload " << c.payload);
    const std::vector<std::uint8_t> payload(c.payload, 0x5a);
    std::vector<std::uint8_t> out(c.payload + 100);
    const std::vector<std::uint8_t> datagram(c.payload + 12, 0x5a);  // the same upper length
    const std::size_t n = wire::writeTcpPacket(out, c.ip, wire::TcpHeader{}, payload);
    EXPECT_EQ(n != 0, c.written);
    if (n != 0) {
      const auto view = wire::parseIp(std::span(out.data(), n));
      ASSERT_TRUE(view);
      EXPECT_EQ(view->payload.size(), c.payload + 20);
    }
    wire::IpHeader udp = c.ip;
    udp.protocol = wire::kProtoUdp;
    const std::size_t u = wire::writeUdpPacket(out, udp, 1, 2, datagram);
    EXPECT_EQ(u != 0, c.written);
  }
}

TEST(Ring, KeepsOutOfOrderBytesAcrossGrowthAndWrap) {
  ByteRing ring;
  std::vector<std::uint8_t> a(3000, 1), b(3000, 2);
  ring.append(a);
  std::vector<std::uint8_t> sink(2500);
  ring.read(sink);  // head moves so that later writes wrap
  ring.reserve(ring.size() + 6000);
  ring.writeAt(ring.size() + 3000, b);  // ahead of time, like out-of-order data
  ring.reserve(64 * 1024);              // growth keeps both the readable and the early bytes
  ring.writeAt(ring.size(), a);
  ring.commit(6000);
  std::vector<std::uint8_t> all(ring.size());
  ASSERT_EQ(ring.read(all), 6500u);
  EXPECT_EQ(all[499], 1);
  EXPECT_EQ(all[500], 1);
  EXPECT_EQ(all[3499], 1);
  EXPECT_EQ(all[3500], 2);
  EXPECT_EQ(all[6499], 2);
}

}  // namespace
