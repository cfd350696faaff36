#pragma once
// TCP segmentation and receive offload between a TUN device (IFF_VNET_HDR) and the WireGuard
// device. The kernel hands over TCP super-packets of up to 64 KiB with a virtio net header;
// they are cut into segments of the size the header names before encryption. Segments that
// come out of the tunnel one after another are merged back into one super-packet, so the
// kernel's TCP takes one packet where there were dozens, as it would after a NIC's GRO.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace tunnel_peer {

using Bytes = std::span<const std::uint8_t>;
using Emit = std::function<void(Bytes packet)>;

// struct virtio_net_hdr as the TUN device reads and writes it, in host byte order.
constexpr std::size_t kVirtioHeaderSize = 10;
constexpr std::uint8_t kNeedsChecksum = 1;
constexpr std::uint8_t kGsoNone = 0;
constexpr std::uint8_t kGsoTcpV4 = 1;
constexpr std::uint8_t kGsoEcn = 0x80;

// Ones' complement sum of the bytes (folded to 16 bits, not inverted), in the byte order the
// bytes have in memory, so it may be stored back as it is.
std::uint16_t onesSum(Bytes bytes, std::uint32_t initial = 0);

// One frame read from the TUN device (virtio header, then the packet): each packet it holds,
// with every checksum complete, goes to emit. scratch holds a segment while emit runs.
// Returns false (nothing emitted) for a header that does not fit the packet.
bool splitFrame(std::span<std::uint8_t> frame, std::vector<std::uint8_t>& scratch,
                const Emit& emit);

// Merges consecutive IPv4 TCP segments of one connection (no IP options, ACK with or without
// PSH, payload, contiguous sequence numbers, every other header field equal) into one
// super-packet frame; anything else is written as it came. Frames go to write.
class Coalescer {
 public:
  explicit Coalescer(Emit write);
  void add(Bytes packet);
  // Writes what is held; the end of each received batch calls it.
  void flush();

 private:
  bool appendable(Bytes packet) const;
  void start(Bytes packet);
  void writePlain(Bytes packet);

  Emit write_;
  std::vector<std::uint8_t> frame_;  // virtio header, headers of the first segment, payloads
  std::vector<std::uint8_t> plain_;
  std::size_t headerLength_ = 0;  // IP and TCP headers
  std::size_t segmentSize_ = 0;   // payload of the first segment
  std::size_t lastSize_ = 0;      // payload of the last segment added
  std::uint32_t nextSeq_ = 0;
  int segments_ = 0;
};

}  // namespace tunnel_peer
