/*
 * Rewrites lengths, sequence numbers, flags and checksums in raw header bytes so that TCP packets
 * can be cut apart or joined. splitFrame keeps no state: it cuts a super-packet through the
 * caller's scratch buffer, or completes a single packet's checksum in place. Coalescer keeps state
 * between calls: add extends the super-packet held in frame_, or writes it out and begins anew,
 * and flush fills in the length and checksums that appending left stale. A held segment stays
 * unwritten until a later add or flush releases it, so a run of add calls has to end with flush.
 */
#include "offload.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/byte_order.hpp"
#include "base/checksum.hpp"

namespace tunnel_peer {

namespace {

using tunnel::load16;
using tunnel::load32;
using tunnel::store16;
using tunnel::store32;

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kFin = 0x01;
constexpr std::uint8_t kPsh = 0x08;
constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kCwr = 0x80;
constexpr std::size_t kIpv4MostLength = 65535;
// Segments per super-packet; the kernel's own GRO stops at about this many too.
constexpr int kMostSegments = 64;

// csumStart counts from the first byte of the packet, after this header; csumOffset counts from
// csumStart to the checksum field.
struct VirtioHeader {
  std::uint8_t flags = 0;
  std::uint8_t gsoType = 0;
  std::uint16_t hdrLen = 0;
  std::uint16_t gsoSize = 0;
  std::uint16_t csumStart = 0;
  std::uint16_t csumOffset = 0;
};

VirtioHeader readHeader(const std::uint8_t* p) {
  VirtioHeader h;
  h.flags = p[0];
  h.gsoType = p[1];
  std::memcpy(&h.hdrLen, p + 2, 2);
  std::memcpy(&h.gsoSize, p + 4, 2);
  std::memcpy(&h.csumStart, p + 6, 2);
  std::memcpy(&h.csumOffset, p + 8, 2);
  return h;
}

void writeHeader(const VirtioHeader& h, std::uint8_t* p) {
  p[0] = h.flags;
  p[1] = h.gsoType;
  std::memcpy(p + 2, &h.hdrLen, 2);
  std::memcpy(p + 4, &h.gsoSize, 2);
  std::memcpy(p + 6, &h.csumStart, 2);
  std::memcpy(p + 8, &h.csumOffset, 2);
}

void putSum(std::uint8_t* at, std::uint16_t sum) {
  std::memcpy(at, &sum, 2);
}

// The TCP pseudo-header's sum for an IPv4 packet whose TCP part is tcpLength bytes.
std::uint16_t pseudoSum(const std::uint8_t* ip, std::size_t tcpLength) {
  // Source and destination addresses (8 bytes), a zero byte, the protocol, then the TCP length.
  std::array<std::uint8_t, 12> pseudo{};
  std::memcpy(pseudo.data(), ip + 12, 8);
  pseudo[9] = kTcp;
  store16(pseudo.data() + 10, static_cast<std::uint16_t>(tcpLength));
  return onesSum(pseudo);
}

void fillIpv4Checksum(std::uint8_t* ip, std::size_t ihl) {
  // The field lies within the summed bytes, so an old value left here would spoil the result.
  putSum(ip + 10, 0);
  putSum(ip + 10, static_cast<std::uint16_t>(~onesSum(Bytes(ip, ihl))));
}

void fillTcpChecksum(std::uint8_t* ip, std::size_t ihl, std::size_t length) {
  std::uint8_t* tcp = ip + ihl;
  putSum(tcp + 16, 0);
  // Starting from the pseudo-header's sum covers the addresses and TCP length too. The TCP header
  // and payload must be final by now.
  const std::uint16_t sum = onesSum(Bytes(tcp, length - ihl), pseudoSum(ip, length - ihl));
  putSum(tcp + 16, static_cast<std::uint16_t>(~sum));
}

// Cuts an IPv4 TCP super-packet into segments of gsoSize payload bytes, as the kernel's own
// segmentation would: sequence numbers and IP identifiers advance, FIN and PSH stay on the
// last segment, CWR on the first.
bool splitTcpV4(std::span<std::uint8_t> packet, std::size_t gsoSize,
                std::vector<std::uint8_t>& scratch, const Emit& emit) {
  if (packet.size() < 40 || (packet[0] >> 4) != 4 || packet[9] != kTcp || gsoSize == 0)
    return false;
  const std::size_t ihl = std::size_t(packet[0] & 15) * 4;
  if (ihl < 20 || packet.size() < ihl + 20)
    return false;
  // The data offset counts 4-byte words: 8 of them after a 20-byte IP header give 52. The check
  // below refuses fewer than 5 words and headers running past the packet, which keeps the payload
  // subtraction from wrapping.
  const std::size_t headers = ihl + std::size_t(packet[ihl + 12] >> 4) * 4;
  if (headers < ihl + 20 || headers > packet.size())
    return false;
  const std::size_t payload = packet.size() - headers;
  const std::uint32_t seq = load32(packet.data() + ihl + 4);
  const std::uint16_t id = load16(packet.data() + 4);
  const std::uint8_t flags = packet[ihl + 13];
  // Rounds up: 3000 payload bytes with gsoSize 1400 give segments of 1400, 1400 and 200 bytes. An
  // empty payload still gives one segment, headers only.
  const std::size_t count = payload == 0 ? 1 : (payload + gsoSize - 1) / gsoSize;
  // One buffer serves every segment, so the bytes passed to emit hold only until the next one is
  // built.
  scratch.resize(headers + gsoSize);
  for (std::size_t index = 0; index < count; ++index) {
    const std::size_t offset = index * gsoSize;
    const std::size_t n = std::min(gsoSize, payload - offset);
    std::copy_n(packet.data(), headers, scratch.data());
    std::copy_n(packet.data() + headers + offset, n, scratch.data() + headers);
    std::uint8_t* ip = scratch.data();
    // Length and identifier are set before the IP checksum that covers them; the TCP checksum
    // likewise waits for the sequence number and flags.
    store16(ip + 2, static_cast<std::uint16_t>(headers + n));
    store16(ip + 4, static_cast<std::uint16_t>(id + index));
    fillIpv4Checksum(ip, ihl);
    std::uint8_t* tcp = ip + ihl;
    store32(tcp + 4, seq + static_cast<std::uint32_t>(offset));
    std::uint8_t f = flags;
    if (index + 1 < count)
      f &= static_cast<std::uint8_t>(~(kFin | kPsh));
    if (index > 0)
      f &= static_cast<std::uint8_t>(~kCwr);
    tcp[13] = f;
    fillTcpChecksum(ip, ihl, headers + n);
    emit(Bytes(scratch.data(), headers + n));
  }
  return true;
}

}  // namespace

std::uint16_t onesSum(Bytes bytes, std::uint32_t initial) {
  return static_cast<std::uint16_t>(~tunnel::checksumFinish(tunnel::checksumAdd(bytes, initial)));
}

bool splitFrame(std::span<std::uint8_t> frame, std::vector<std::uint8_t>& scratch,
                const Emit& emit) {
  if (frame.size() < kVirtioHeaderSize)
    return false;
  const VirtioHeader h = readHeader(frame.data());
  std::span<std::uint8_t> packet = frame.subspan(kVirtioHeaderSize);
  // The ECN bit is masked off so that super-packets carrying it take the same path.
  const std::uint8_t gso = h.gsoType & static_cast<std::uint8_t>(~kGsoEcn);
  if (gso == kGsoTcpV4)
    return splitTcpV4(packet, h.gsoSize, scratch, emit);
  if (gso != kGsoNone)
    return false;
  if (h.flags & kNeedsChecksum) {
    // The field holds the pseudo-header's sum; the rest is summed from csumStart on.
    if (std::size_t(h.csumStart) + h.csumOffset + 2 > packet.size())
      return false;
    const std::uint16_t sum = onesSum(Bytes(packet).subspan(h.csumStart));
    putSum(packet.data() + h.csumStart + h.csumOffset, static_cast<std::uint16_t>(~sum));
  }
  emit(packet);
  return true;
}

Coalescer::Coalescer(Emit write) : write_(std::move(write)) {
  frame_.reserve(kVirtioHeaderSize + kIpv4MostLength);
}

namespace {

// The TCP payload's offset when the packet is a segment that may be merged, else 0.
std::size_t mergeableHeaders(Bytes p) {
  // 0x45 means IPv4 with a 20-byte header, which fixes the TCP offsets used from here on. The mask
  // 0x3fff catches fragments but lets DF through.
  if (p.size() < 40 || p[0] != 0x45 || p[9] != kTcp || (load16(p.data() + 6) & 0x3fff) != 0)
    return 0;
  const std::uint8_t flags = p[33];
  if ((flags & ~kPsh) != kAck)
    return 0;
  const std::size_t headers = 20 + std::size_t(p[32] >> 4) * 4;
  // Refuses segments without payload, and packets whose stated length differs from their size, so
  // trailing bytes never count as payload.
  if (headers < 40 || headers >= p.size() || load16(p.data() + 2) != p.size())
    return 0;
  return headers;
}

}  // namespace

bool Coalescer::appendable(Bytes p) const {
  // Only the last segment may be shorter than segmentSize_, so a short one closes the
  // super-packet.
  if (segments_ == 0 || segments_ >= kMostSegments || lastSize_ != segmentSize_)
    return false;
  const std::size_t headers = mergeableHeaders(p);
  const std::size_t payload = p.size() - headers;
  // An unmergeable packet has headers 0 and fails here, before its fields are read. With 52 header
  // bytes and 1368-byte payloads, 47 segments make 64348 bytes; a 48th would make 65716, too many
  // for the 16-bit length.
  if (headers != headerLength_ || payload > segmentSize_ ||
      frame_.size() - kVirtioHeaderSize + payload > kIpv4MostLength)
    return false;
  const std::uint8_t* first = frame_.data() + kVirtioHeaderSize;
  if (load32(p.data() + 24) != nextSeq_)
    return false;
  // Same TOS, DF, TTL, protocol, addresses; ports, ACK, data offset, window, urgent, options.
  const bool sameIp = p[1] == first[1] && p[6] == first[6] && p[8] == first[8] &&
                      std::memcmp(p.data() + 12, first + 12, 8) == 0;
  // The TCP checksum at 36 is skipped because it differs between segments.
  const bool sameTcp = std::memcmp(p.data() + 20, first + 20, 4) == 0 &&
                       std::memcmp(p.data() + 28, first + 28, 5) == 0 &&
                       std::memcmp(p.data() + 34, first + 34, 2) == 0 &&
                       std::memcmp(p.data() + 38, first + 38, headers - 38) == 0;
  return sameIp && sameTcp;
}

void Coalescer::add(Bytes packet) {
  if (appendable(packet)) {
    const std::size_t payload = packet.size() - headerLength_;
    frame_.insert(frame_.end(), packet.begin() + static_cast<std::ptrdiff_t>(headerLength_),
                  packet.end());
    // The first segment's header stands for all of them, so a PSH has to be copied into it.
    frame_[kVirtioHeaderSize + 33] |= packet[33] & kPsh;
    nextSeq_ += static_cast<std::uint32_t>(payload);
    lastSize_ = payload;
    ++segments_;
    if (packet[33] & kPsh)
      flush();
    return;
  }
  // What is held goes out first, which keeps packets in arrival order.
  flush();
  // A segment with PSH would be flushed at once, so holding it gains nothing.
  if (mergeableHeaders(packet) && !(packet[33] & kPsh)) {
    start(packet);
  } else {
    writePlain(packet);
  }
}

void Coalescer::start(Bytes packet) {
  headerLength_ = mergeableHeaders(packet);
  segmentSize_ = lastSize_ = packet.size() - headerLength_;
  nextSeq_ = load32(packet.data() + 24) + static_cast<std::uint32_t>(segmentSize_);
  // A zeroed virtio header asks for no offload, so a segment that stays alone goes out with its
  // own checksums.
  frame_.assign(kVirtioHeaderSize, 0);
  frame_.insert(frame_.end(), packet.begin(), packet.end());
  segments_ = 1;
}

void Coalescer::flush() {
  if (segments_ == 0)
    return;
  if (segments_ > 1) {
    std::uint8_t* ip = frame_.data() + kVirtioHeaderSize;
    const std::size_t length = frame_.size() - kVirtioHeaderSize;
    store16(ip + 2, static_cast<std::uint16_t>(length));
    fillIpv4Checksum(ip, 20);
    // The kernel finishes the checksum: the field holds the pseudo-header's sum.
    putSum(ip + 36, pseudoSum(ip, length - 20));
    VirtioHeader h;
    h.flags = kNeedsChecksum;
    h.gsoType = kGsoTcpV4;
    h.hdrLen = static_cast<std::uint16_t>(headerLength_);
    h.gsoSize = static_cast<std::uint16_t>(segmentSize_);
    // 20 + 16 is the field at ip + 36 filled above.
    h.csumStart = 20;
    h.csumOffset = 16;
    writeHeader(h, frame_.data());
  }
  write_(frame_);
  segments_ = 0;
}

void Coalescer::writePlain(Bytes packet) {
  plain_.assign(kVirtioHeaderSize, 0);
  plain_.insert(plain_.end(), packet.begin(), packet.end());
  write_(plain_);
}

}  // namespace tunnel_peer
