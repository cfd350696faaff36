/*
 * Turns raw IPv4 and IPv6 packets into checked views and builds TCP and UDP packets in a caller's
 * buffer. On the way in, parseIp goes first, and its header and payload are then handed to the
 * TCP, UDP or unreachable parser, which needs the addresses for the checksum. Payloads in the
 * views point into the input, so that buffer must outlive them. On the way out, the length is
 * checked first, then headers and payload are written, and the transport checksum comes last
 * because it covers them all. The output buffer must have room for the whole packet.
 */
#include "net/wire.hpp"

namespace tunnel::net::wire {

namespace {

constexpr std::size_t kIpv4HeaderMin = 20;
constexpr std::size_t kIpv6Header = 40;
constexpr std::size_t kTcpHeaderMin = 20;
constexpr std::size_t kUdpHeader = 8;

// Adds the address in network byte order to a running sum that is not folded yet. Both sizes, 4
// and 16 bytes, are even, so whatever is added next stays aligned to 16-bit words.
std::uint64_t addressSum(const asio::ip::address& a, std::uint64_t sum) {
  if (a.is_v4()) {
    auto bytes = a.to_v4().to_bytes();
    return checksumAdd(bytes, sum);
  }
  auto bytes = a.to_v6().to_bytes();
  return checksumAdd(bytes, sum);
}

// The sum includes the stored checksum, so intact data folds to 0xffff and its complement is 0.
// For example, words adding up to 0xddf2 carry the checksum 0x220d, and 0xddf2 + 0x220d = 0xffff.
bool checksumValid(const IpHeader& ip, std::span<const std::uint8_t> upper) {
  return checksumFinish(checksumAdd(upper, pseudoHeaderSum(ip, upper.size()))) == 0;
}

// Walks the kind and length list and keeps what was read before any malformed entry, so bad
// options do not reject the segment. A known kind with an unexpected length is skipped like an
// unknown one.
void parseTcpOptions(std::span<const std::uint8_t> opts, TcpOptions& out) {
  std::size_t i = 0;
  while (i < opts.size()) {
    const std::uint8_t kind = opts[i];
    if (kind == 0)
      return;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= opts.size())
      return;
    const std::size_t len = opts[i + 1];
    // The length counts the kind and length bytes themselves, so less than 2 is invalid; a 0 would
    // keep i in place and loop forever. The second test keeps the reads through p inside opts.
    if (len < 2 || i + len > opts.size())
      return;
    const std::uint8_t* p = opts.data() + i + 2;
    switch (kind) {
      case 2:
        if (len == 4)
          out.mss = load16(p);
        break;
      case 3:
        if (len == 3)
          out.windowScale = p[0];
        break;
      case 4:
        if (len == 2)
          out.sackPermitted = true;
        break;
      case 5:
        if ((len - 2) % 8 == 0) {
          // Length 26 means (26 - 2) / 8 = 3 blocks. sackCount carries on across repeated SACK
          // options, so the bound is on the array and not on this option alone.
          for (std::size_t b = 0; b < (len - 2) / 8 && out.sackCount < out.sack.size(); ++b)
            out.sack[out.sackCount++] = {load32(p + 8 * b), load32(p + 8 * b + 4)};
        }
        break;
      case 8:
        if (len == 10) {
          out.hasTimestamps = true;
          out.tsVal = load32(p);
          out.tsEcr = load32(p + 4);
        }
        break;
      default:
        break;
    }
    i += len;
  }
}

// Each group is padded to a multiple of 4 bytes, since the data offset counts 32-bit words. The
// bytes written must match tcpOptionsLength, which has already fixed where the payload starts.
std::size_t writeTcpOptions(std::uint8_t* p, const TcpOptions& o) {
  std::uint8_t* start = p;
  if (o.mss) {
    p[0] = 2, p[1] = 4;
    store16(p + 2, *o.mss);
    p += 4;
  }
  // SACK-permitted is 2 bytes and timestamps are 10, so together they fill 12; without it, two
  // no-op bytes take its place.
  if (o.sackPermitted && o.hasTimestamps) {
    p[0] = 4, p[1] = 2, p += 2;
  } else if (o.hasTimestamps) {
    p[0] = 1, p[1] = 1, p += 2;
  } else if (o.sackPermitted) {
    p[0] = 1, p[1] = 1, p[2] = 4, p[3] = 2, p += 4;
  }
  if (o.hasTimestamps) {
    p[0] = 8, p[1] = 10;
    store32(p + 2, o.tsVal);
    store32(p + 6, o.tsEcr);
    p += 10;
  }
  if (o.windowScale) {
    p[0] = 1, p[1] = 3, p[2] = 3, p[3] = *o.windowScale;
    p += 4;
  }
  if (o.sackCount > 0) {
    p[0] = 1, p[1] = 1, p[2] = 5, p[3] = static_cast<std::uint8_t>(2 + 8 * o.sackCount);
    p += 4;
    for (std::size_t b = 0; b < o.sackCount; ++b) {
      store32(p, o.sack[b].left);
      store32(p + 4, o.sack[b].right);
      p += 8;
    }
  }
  return static_cast<std::size_t>(p - start);
}

// IPv4 counts its header in the 16-bit total length, IPv6 only the payload.
bool fitsLengthField(const IpHeader& ip, std::size_t payloadLength) {
  const std::size_t counted = ip.dst.is_v4() ? kIpv4HeaderMin + payloadLength : payloadLength;
  return counted <= 0xffff;
}

}  // namespace

// Stores the checksum as it would go on the wire and reads it back, so bytes 22 0d give 0x220d
// whatever the host's byte order.
std::uint16_t internetChecksum(std::span<const std::uint8_t> data) {
  std::uint8_t bytes[2];
  storeChecksum(bytes, checksumFinish(checksumAdd(data)));
  return load16(bytes);
}

std::optional<IpPacketView> parseIp(std::span<const std::uint8_t> packet) {
  if (packet.empty())
    return std::nullopt;
  const int version = packet[0] >> 4;
  if (version == 4) {
    if (packet.size() < kIpv4HeaderMin)
      return std::nullopt;
    const std::size_t ihl = std::size_t(packet[0] & 0x0f) * 4;
    const std::size_t total = load16(&packet[2]);
    // Establishes 20 <= ihl <= total <= packet.size(), which the header sum and the payload
    // subspan below rely on. A buffer longer than total is accepted and the excess left out of the
    // view.
    if (ihl < kIpv4HeaderMin || total < ihl || total > packet.size())
      return std::nullopt;
    if (checksumFinish(checksumAdd(packet.first(ihl))) != 0)
      return std::nullopt;
    const std::uint16_t fragment = load16(&packet[6]);
    // The mask covers the more-fragments bit (0x2000) and the 13-bit offset but not
    // don't-fragment, so 0x4000 passes and 0x2000 is refused. A fragment lacks part of the data
    // its transport checksum covers.
    if ((fragment & 0x3fff) != 0)
      return std::nullopt;  // MF set or non-zero offset
    IpPacketView view;
    view.ip.protocol = packet[9];
    view.ip.src = asio::ip::address_v4(load32(&packet[12]));
    view.ip.dst = asio::ip::address_v4(load32(&packet[16]));
    view.payload = packet.subspan(ihl, total - ihl);
    return view;
  }
  if (version == 6) {
    if (packet.size() < kIpv6Header)
      return std::nullopt;
    const std::size_t length = load16(&packet[4]);
    if (kIpv6Header + length > packet.size())
      return std::nullopt;
    IpPacketView view;
    // This is the next-header field as it stands; extension headers are not walked, so one would
    // appear here as the protocol and stay in the payload.
    view.ip.protocol = packet[6];
    asio::ip::address_v6::bytes_type src, dst;
    std::memcpy(src.data(), &packet[8], 16);
    std::memcpy(dst.data(), &packet[24], 16);
    view.ip.src = asio::ip::address_v6(src);
    view.ip.dst = asio::ip::address_v6(dst);
    view.payload = packet.subspan(kIpv6Header, length);
    return view;
  }
  return std::nullopt;
}

std::size_t ipHeaderLength(const asio::ip::address& dst) {
  return dst.is_v4() ? kIpv4HeaderMin : kIpv6Header;
}

// Sums the addresses, protocol and upper length that transport checksums cover besides their own
// bytes. For 24 bytes of TCP over IPv4 the tail is 00 06 00 18; IPv6 uses a 32-bit length and puts
// the protocol last. The result stays unfolded so the segment can be added to it.
std::uint64_t pseudoHeaderSum(const IpHeader& ip, std::size_t upperLength) {
  std::uint64_t sum = addressSum(ip.dst, addressSum(ip.src, 0));
  std::uint8_t tail[8] = {};
  if (ip.src.is_v4()) {
    tail[1] = ip.protocol;
    store16(tail + 2, static_cast<std::uint16_t>(upperLength));
    return checksumAdd(std::span(tail, 4), sum);
  }
  store32(tail, static_cast<std::uint32_t>(upperLength));
  tail[7] = ip.protocol;
  return checksumAdd(std::span(tail, 8), sum);
}

// The length is cut to 16 bits here, so callers check fitsLengthField first. The destination picks
// the family and the source must match it, because asio's to_v4 and to_v6 throw on the other kind.
std::size_t writeIpHeader(std::span<std::uint8_t> out, const IpHeader& ip,
                          std::size_t payloadLength, std::uint16_t id) {
  std::uint8_t* p = out.data();
  if (ip.dst.is_v4()) {
    p[0] = 0x45;
    p[1] = 0;
    store16(p + 2, static_cast<std::uint16_t>(kIpv4HeaderMin + payloadLength));
    store16(p + 4, id);
    store16(p + 6, 0x4000);  // don't fragment
    p[8] = 64;
    p[9] = ip.protocol;
    p[10] = p[11] = 0;
    store32(p + 12, ip.src.to_v4().to_uint());
    store32(p + 16, ip.dst.to_v4().to_uint());
    storeChecksum(p + 10, checksumFinish(checksumAdd(std::span(p, kIpv4HeaderMin))));
    return kIpv4HeaderMin;
  }
  store32(p, 0x60000000u);
  store16(p + 4, static_cast<std::uint16_t>(payloadLength));
  p[6] = ip.protocol;
  p[7] = 64;
  auto src = ip.src.to_v6().to_bytes();
  auto dst = ip.dst.to_v6().to_bytes();
  std::memcpy(p + 8, src.data(), 16);
  std::memcpy(p + 24, dst.data(), 16);
  return kIpv6Header;
}

std::optional<TcpSegmentView> parseTcp(const IpHeader& ip, std::span<const std::uint8_t> segment) {
  if (segment.size() < kTcpHeaderMin)
    return std::nullopt;
  const std::size_t offset = std::size_t(segment[12] >> 4) * 4;
  if (offset < kTcpHeaderMin || offset > segment.size())
    return std::nullopt;
  // The segment's size goes into the pseudo header, so the caller must pass exactly the IP
  // payload, without trailing bytes.
  if (!checksumValid(ip, segment))
    return std::nullopt;
  TcpSegmentView view;
  TcpHeader& h = view.header;
  h.srcPort = load16(&segment[0]);
  h.dstPort = load16(&segment[2]);
  h.seq = load32(&segment[4]);
  h.ack = load32(&segment[8]);
  h.flags = segment[13] & 0x3f;
  h.window = load16(&segment[14]);
  parseTcpOptions(segment.subspan(kTcpHeaderMin, offset - kTcpHeaderMin), h.options);
  view.payload = segment.subspan(offset);
  return view;
}

std::size_t tcpOptionsLength(const TcpOptions& o) {
  std::size_t n = 0;
  if (o.mss)
    n += 4;
  // The 12 bytes already include SACK-permitted or the padding in its place, so it costs extra
  // only without timestamps.
  if (o.hasTimestamps)
    n += 12;
  else if (o.sackPermitted)
    n += 4;
  if (o.windowScale)
    n += 4;
  if (o.sackCount > 0)
    n += 4 + 8 * std::size_t(o.sackCount);
  return n;
}

// Writes a and then b as one payload; either may be empty. Returns the full packet length, or 0
// with out untouched when the length field cannot hold it.
std::size_t writeTcpPacket(std::span<std::uint8_t> out, const IpHeader& ip, const TcpHeader& h,
                           std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t headerLength = kTcpHeaderMin + tcpOptionsLength(h.options);
  const std::size_t tcpLength = headerLength + a.size() + b.size();
  if (!fitsLengthField(ip, tcpLength))
    return 0;
  const std::size_t ipLength = writeIpHeader(out, ip, tcpLength, 0);
  std::uint8_t* p = out.data() + ipLength;
  store16(p, h.srcPort);
  store16(p + 2, h.dstPort);
  store32(p + 4, h.seq);
  store32(p + 8, h.ack);
  // The upper 4 bits hold the header length in 32-bit words: 24 bytes give 6, stored as 0x60. The
  // limit is 15 words, so the options must not exceed 40 bytes.
  p[12] = static_cast<std::uint8_t>((headerLength / 4) << 4);
  p[13] = h.flags;
  store16(p + 14, h.window);
  p[16] = p[17] = p[18] = p[19] = 0;
  writeTcpOptions(p + kTcpHeaderMin, h.options);
  if (!a.empty())
    std::memcpy(p + headerLength, a.data(), a.size());
  if (!b.empty())
    std::memcpy(p + headerLength + a.size(), b.data(), b.size());
  const std::uint64_t sum = checksumAdd(std::span(p, tcpLength), pseudoHeaderSum(ip, tcpLength));
  storeChecksum(p + 16, checksumFinish(sum));
  return ipLength + tcpLength;
}

std::optional<UdpDatagramView> parseUdp(const IpHeader& ip,
                                        std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kUdpHeader)
    return std::nullopt;
  const std::size_t length = load16(&datagram[4]);
  if (length < kUdpHeader || length > datagram.size())
    return std::nullopt;
  // Bytes past the UDP length must go before the check, because the datagram's size feeds the
  // pseudo header.
  datagram = datagram.first(length);
  // Over IPv4 a zero field means the sender computed no checksum; over IPv6 a zero gets no such
  // exemption.
  const bool checksumAbsent = ip.src.is_v4() && load16(&datagram[6]) == 0;
  if (!checksumAbsent && !checksumValid(ip, datagram))
    return std::nullopt;
  return UdpDatagramView{load16(&datagram[0]), load16(&datagram[2]), datagram.subspan(kUdpHeader)};
}

std::size_t writeUdpPacket(std::span<std::uint8_t> out, const IpHeader& ip, std::uint16_t srcPort,
                           std::uint16_t dstPort, std::span<const std::uint8_t> payload) {
  const std::size_t udpLength = kUdpHeader + payload.size();
  if (!fitsLengthField(ip, udpLength))
    return 0;
  const std::size_t ipLength = writeIpHeader(out, ip, udpLength, 0);
  std::uint8_t* p = out.data() + ipLength;
  store16(p, srcPort);
  store16(p + 2, dstPort);
  store16(p + 4, static_cast<std::uint16_t>(udpLength));
  p[6] = p[7] = 0;
  if (!payload.empty())
    std::memcpy(p + kUdpHeader, payload.data(), payload.size());
  std::uint16_t checksum =
      checksumFinish(checksumAdd(std::span(p, udpLength), pseudoHeaderSum(ip, udpLength)));
  // 0 and 0xffff are equal in one's complement arithmetic, so the receiver's check still comes out
  // right.
  if (checksum == 0)
    checksum = 0xffff;  // zero means "no checksum" on the wire
  storeChecksum(p + 6, checksum);
  return ipLength + udpLength;
}

std::optional<Unreachable> parseUnreachable(const IpHeader& ip,
                                            std::span<const std::uint8_t> icmp) {
  // Any protocol other than kProtoIcmp is handled as ICMPv6, so the caller must pass only these
  // two.
  const bool v4 = ip.protocol == kProtoIcmp;
  if (icmp.size() < 8)
    return std::nullopt;
  // The ICMPv4 checksum covers the message alone, while the ICMPv6 one includes the pseudo header.
  if (v4 ? checksumFinish(checksumAdd(icmp)) != 0 : !checksumValid(ip, icmp))
    return std::nullopt;
  if (icmp[0] != (v4 ? 3 : 1))
    return std::nullopt;
  std::span<const std::uint8_t> quoted = icmp.subspan(8);
  if (quoted.empty())
    return std::nullopt;
  Unreachable u;
  u.code = icmp[1];
  // The quoted packet is usually cut short, so its length fields are not checked.
  if ((quoted[0] >> 4) == 4 && v4) {
    const std::size_t ihl = std::size_t(quoted[0] & 0x0f) * 4;
    // Eight bytes past the quoted header are enough to hold the ports of TCP or UDP, which
    // identify the flow the error is about.
    if (ihl < kIpv4HeaderMin || quoted.size() < ihl + 8)
      return std::nullopt;
    u.quoted.protocol = quoted[9];
    u.quoted.src = asio::ip::address_v4(load32(&quoted[12]));
    u.quoted.dst = asio::ip::address_v4(load32(&quoted[16]));
    u.quotedPayload = quoted.subspan(ihl);
    return u;
  }
  if ((quoted[0] >> 4) == 6 && !v4 && quoted.size() >= kIpv6Header + 8) {
    u.quoted.protocol = quoted[6];
    asio::ip::address_v6::bytes_type src, dst;
    std::memcpy(src.data(), &quoted[8], 16);
    std::memcpy(dst.data(), &quoted[24], 16);
    u.quoted.src = asio::ip::address_v6(src);
    u.quoted.dst = asio::ip::address_v6(dst);
    u.quotedPayload = quoted.subspan(kIpv6Header);
    return u;
  }
  return std::nullopt;
}

}  // namespace tunnel::net::wire
