#pragma once
// Packet views and builders for IPv4, IPv6, TCP and UDP. Bytes are parsed once into typed
// headers here; checksums are verified on parse and computed on build. Internal to tunnel_net.

#include <array>
#include <asio/ip/address.hpp>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "base/byte_order.hpp"
#include "base/checksum.hpp"

namespace tunnel::net::wire {

using tunnel::load16;
using tunnel::load32;
using tunnel::store16;
using tunnel::store32;

using tunnel::checksumAdd;
using tunnel::checksumFinish;
inline void storeChecksum(std::uint8_t* p, std::uint16_t checksum) {
  std::memcpy(p, &checksum, 2);
}
// The Internet checksum (RFC 1071) of data, as the big-endian value a header carries.
std::uint16_t internetChecksum(std::span<const std::uint8_t> data);

enum : std::uint8_t { kProtoIcmp = 1, kProtoTcp = 6, kProtoUdp = 17, kProtoIcmpv6 = 58 };

struct IpHeader {
  asio::ip::address src;
  asio::ip::address dst;
  std::uint8_t protocol = 0;
};

struct IpPacketView {
  IpHeader ip;
  std::span<const std::uint8_t> payload;
};

// Accepts an unfragmented IPv4 packet with a valid header checksum, or an IPv6 packet without
// extension headers; the payload is cut to the length the header states.
std::optional<IpPacketView> parseIp(std::span<const std::uint8_t> packet);

std::size_t ipHeaderLength(const asio::ip::address& dst);
// Sum of the pseudo header that TCP, UDP and ICMPv6 checksums cover.
std::uint64_t pseudoHeaderSum(const IpHeader& ip, std::size_t upperLength);
// Writes an IPv4 or IPv6 header for a payload of the given length; returns its length.
std::size_t writeIpHeader(std::span<std::uint8_t> out, const IpHeader& ip,
                          std::size_t payloadLength, std::uint16_t id);

namespace tcpflag {
inline constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;
}

struct SackBlock {
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  bool operator==(const SackBlock&) const = default;
};

struct TcpOptions {
  std::optional<std::uint16_t> mss;
  std::optional<std::uint8_t> windowScale;
  bool sackPermitted = false;
  bool hasTimestamps = false;
  std::uint32_t tsVal = 0;
  std::uint32_t tsEcr = 0;
  std::array<SackBlock, 4> sack{};
  std::uint8_t sackCount = 0;
};

struct TcpHeader {
  std::uint16_t srcPort = 0;
  std::uint16_t dstPort = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  TcpOptions options;
};

struct TcpSegmentView {
  TcpHeader header;
  std::span<const std::uint8_t> payload;
};

// Parses the TCP segment an IP packet carries and verifies its checksum.
std::optional<TcpSegmentView> parseTcp(const IpHeader& ip, std::span<const std::uint8_t> segment);
std::size_t tcpOptionsLength(const TcpOptions& options);
// Writes IP header, TCP header and the payload pieces a then b into out; returns the packet
// length, or 0 (nothing written) when the packet is too long for the IP length field. out
// must hold ipHeaderLength + 20 + options + payload bytes.
std::size_t writeTcpPacket(std::span<std::uint8_t> out, const IpHeader& ip, const TcpHeader& tcp,
                           std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {});

struct UdpDatagramView {
  std::uint16_t srcPort = 0;
  std::uint16_t dstPort = 0;
  std::span<const std::uint8_t> payload;
};

std::optional<UdpDatagramView> parseUdp(const IpHeader& ip, std::span<const std::uint8_t> datagram);
// Like writeTcpPacket: 0 when the datagram is too long for the length fields.
std::size_t writeUdpPacket(std::span<std::uint8_t> out, const IpHeader& ip, std::uint16_t srcPort,
                           std::uint16_t dstPort, std::span<const std::uint8_t> payload);

// An ICMP or ICMPv6 "destination unreachable" report and the start of the packet it quotes.
struct Unreachable {
  std::uint8_t code = 0;
  IpHeader quoted;
  std::span<const std::uint8_t> quotedPayload;  // at least the first 8 bytes of the quoted L4
};
std::optional<Unreachable> parseUnreachable(const IpHeader& ip, std::span<const std::uint8_t> icmp);

}  // namespace tunnel::net::wire
