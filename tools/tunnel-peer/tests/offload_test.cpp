// Segmentation of the kernel's TCP super-packets and merging of the tunnel's segments: every
// checksum the kernel would check, and a merge that splits back into exactly what went in.

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <vector>

#include "offload.hpp"

namespace tunnel_peer {
namespace {

using Packet = std::vector<std::uint8_t>;

constexpr std::uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01, kSyn = 0x02, kCwr = 0x80;

void put16(std::uint8_t* p, unsigned v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v & 0xffff);
}
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Ones' complement sum written independently of the code under test: 16-bit big-endian words.
std::uint16_t referenceSum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  // Carries pile up in the upper half and are folded at the end; the initial sum lets a
  // pseudo-header's result run on into the TCP part.
  for (std::size_t i = 0; i + 1 < n; i += 2)
    sum += std::uint32_t(p[i]) << 8 | p[i + 1];
  if (n % 2)
    sum += std::uint32_t(p[n - 1]) << 8;
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

bool ipChecksumValid(const Packet& p) {
  // With the checksum field included, an intact header sums to 0xffff, because the field is the
  // complement of all the rest. Only the first 20 bytes are read, so a bare header will do.
  return referenceSum(p.data(), 20) == 0xffff;
}

bool tcpChecksumValid(const Packet& p) {
  std::uint8_t pseudo[12] = {};
  std::memcpy(pseudo, p.data() + 12, 8);
  pseudo[9] = 6;
  put16(pseudo + 10, static_cast<unsigned>(p.size() - 20));
  return referenceSum(p.data() + 20, p.size() - 20, referenceSum(pseudo, 12)) == 0xffff;
}

// The template segment: 10.77.0.2:40000 -> 10.77.0.1:8080, timestamps, valid checksums.
struct Segment {
  std::uint32_t seq = 1000;
  std::uint32_t ack = 5000;
  std::uint8_t flags = kAck;
  std::size_t payload = 1368;
  std::uint16_t id = 7;
  std::uint16_t srcPort = 40000;
  std::uint32_t tsVal = 99;
  std::uint8_t fill = 0;
};

Packet build(const Segment& s) {
  // 20 bytes of IP header, then 20 of TCP header and 12 of options. The vector starts zeroed, so
  // both checksum fields count as nothing when they are summed below.
  Packet p(20 + 32 + s.payload);
  p[0] = 0x45;
  put16(&p[2], static_cast<unsigned>(p.size()));
  put16(&p[4], s.id);
  p[6] = 0x40;  // DF
  p[8] = 64;
  p[9] = 6;
  const std::uint8_t addresses[8] = {10, 77, 0, 2, 10, 77, 0, 1};
  std::memcpy(&p[12], addresses, 8);
  std::uint8_t* t = &p[20];
  put16(t, s.srcPort);
  put16(t + 2, 8080);
  put32(t + 4, s.seq);
  put32(t + 8, s.ack);
  t[12] = 8 << 4;
  t[13] = s.flags;
  put16(t + 14, 512);
  const std::uint8_t options[12] = {1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 3};
  std::memcpy(t + 20, options, 12);
  put32(t + 24, s.tsVal);
  for (std::size_t i = 0; i < s.payload; ++i)
    p[52 + i] = static_cast<std::uint8_t>(s.fill + i * 7);
  put16(&p[10], static_cast<unsigned>(~referenceSum(p.data(), 20) & 0xffff));
  std::uint8_t pseudo[12] = {};
  std::memcpy(pseudo, &p[12], 8);
  pseudo[9] = 6;
  put16(pseudo + 10, static_cast<unsigned>(p.size() - 20));
  // Comes last because the TCP sum covers the ports, options and payload written above.
  put16(t + 16,
        static_cast<unsigned>(~referenceSum(t, p.size() - 20, referenceSum(pseudo, 12)) & 0xffff));
  return p;
}

Packet frameOf(const Packet& packet, std::uint8_t flags, std::uint8_t gsoType, unsigned gsoSize,
               unsigned csumStart, unsigned csumOffset) {
  Packet f(kVirtioHeaderSize + packet.size());
  f[0] = flags;
  f[1] = gsoType;
  // Stored in host byte order, as readHeader expects; 52 is the header length of build's packets.
  const std::uint16_t header[4] = {52, static_cast<std::uint16_t>(gsoSize),
                                   static_cast<std::uint16_t>(csumStart),
                                   static_cast<std::uint16_t>(csumOffset)};
  std::memcpy(&f[2], header, sizeof header);
  std::copy(packet.begin(), packet.end(), f.begin() + kVirtioHeaderSize);
  return f;
}

// Takes the frame by value because splitFrame may complete a checksum in place. An empty result
// means refusal, since an accepted frame emits at least one packet. Each packet is copied, as a
// segment's view points into scratch, which the next segment overwrites.
std::vector<Packet> split(Packet frame) {
  std::vector<Packet> out;
  std::vector<std::uint8_t> scratch;
  const bool ok =
      splitFrame(frame, scratch, [&](Bytes p) { out.emplace_back(p.begin(), p.end()); });
  if (!ok)
    out.clear();
  return out;
}

TEST(Offload, OnesSumMatchesTheTextbookHeader) {
  // The IPv4 header of RFC 1071's era of examples: its checksum is 0xb861.
  const std::uint8_t header[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                   0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  // The words add up to 0x2479c, the carry folds to 0x479e and the complement is 0xb861. Looking
  // at the stored bytes keeps the test independent of the host's byte order.
  std::uint16_t sum = static_cast<std::uint16_t>(~onesSum(Bytes(header, 20)));
  std::uint8_t stored[2];
  std::memcpy(stored, &sum, 2);
  EXPECT_EQ(stored[0], 0xb8);
  EXPECT_EQ(stored[1], 0x61);
  const std::uint8_t odd[3] = {0x12, 0x34, 0x56};
  // The lone 0x56 counts as 0x5600, so the sum is 0x1234 + 0x5600 = 0x6834.
  sum = onesSum(Bytes(odd, 3));
  std::memcpy(stored, &sum, 2);
  EXPECT_EQ(referenceSum(stored, 2), referenceSum(odd, 3)) << "an odd byte is padded with zero";
}

TEST(Offload, SuperPacketIsCutIntoSegmentsWithTheirOwnHeaders) {
  Segment s;
  s.payload = 3000;
  s.flags = kAck | kPsh | kFin | kCwr;
  Packet super = build(s);
  std::memset(&super[10], 0, 2);  // the kernel leaves both checksums to the reader
  std::memset(&super[36], 0, 2);
  auto segments = split(frameOf(super, 1, 1, 1368, 20, 16));
  ASSERT_EQ(segments.size(), 3u);
  // Two full cuts take 2736 of the 3000 bytes and leave 264.
  const std::size_t sizes[] = {1368, 1368, 264};
  for (std::size_t i = 0; i < 3; ++i) {
    const Packet& p = segments[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(p.size(), 52 + sizes[i]);
    EXPECT_EQ((p[2] << 8 | p[3]), static_cast<int>(p.size())) << "IP total length";
    EXPECT_EQ((p[4] << 8 | p[5]), static_cast<int>(7 + i)) << "IP identifier advances";
    EXPECT_EQ(be32(&p[24]), 1000 + 1368 * i) << "sequence number advances";
    const int flags[] = {kAck | kCwr, kAck, kAck | kPsh | kFin};
    EXPECT_EQ(p[33], flags[i]) << "CWR on the first segment only, PSH and FIN on the last only";
    EXPECT_TRUE(ipChecksumValid(p));
    EXPECT_TRUE(tcpChecksumValid(p));
    EXPECT_EQ(std::memcmp(&p[52], &super[52 + 1368 * i], sizes[i]), 0) << "payload in order";
  }
}

TEST(Offload, PartialChecksumIsCompleted) {
  Packet p = build(Segment{});
  std::uint8_t pseudo[12] = {};
  std::memcpy(pseudo, &p[12], 8);
  pseudo[9] = 6;
  put16(pseudo + 10, static_cast<unsigned>(p.size() - 20));
  // Replaces the finished checksum with the uninverted pseudo-header sum, the state in which a
  // partial checksum arrives.
  put16(&p[36], referenceSum(pseudo, 12));
  auto out = split(frameOf(p, 1, 0, 0, 20, 16));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(tcpChecksumValid(out[0]));
  // csumStart is 1420 here, and 1420 + 16 + 2 lies past the packet's 1420 bytes.
  EXPECT_TRUE(split(frameOf(p, 1, 0, 0, static_cast<unsigned>(p.size()), 16)).empty())
      << "a checksum offset past the packet is refused";
  EXPECT_TRUE(split(frameOf(p, 0, 3, 1368, 20, 6)).empty()) << "an unknown offload is refused";
}

struct MergeCase {
  const char* what;
  std::vector<Segment> segments;
  std::vector<std::size_t> framesOf;  // segments in each written frame, in order
};

// Names each case in test listings by what it is about.
void PrintTo(const MergeCase& c, std::ostream* out) {
  *out << c.what;
}

Segment next(Segment s, std::size_t payload = 1368) {
  // Must run before payload is replaced: the following segment starts where the old payload ends.
  // The identifier advances by one to match the numbering splitTcpV4 gives, so segments can be
  // compared whole.
  s.seq += static_cast<std::uint32_t>(s.payload);
  s.id = static_cast<std::uint16_t>(s.id + 1);
  s.payload = payload;
  s.fill = static_cast<std::uint8_t>(s.fill + 31);
  return s;
}

class Merge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(Merge, FramesSplitBackIntoTheSegments) {
  const auto& c = GetParam();
  std::vector<Packet> frames;
  Coalescer coalescer([&](Bytes f) { frames.emplace_back(f.begin(), f.end()); });
  std::vector<Packet> sent;
  for (const auto& s : c.segments) {
    sent.push_back(build(s));
    coalescer.add(sent.back());
  }
  coalescer.flush();
  ASSERT_EQ(frames.size(), c.framesOf.size()) << c.what;
  std::size_t at = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Packet& f = frames[i];
    const std::uint8_t gsoType = f[1];
    EXPECT_EQ(gsoType, c.framesOf[i] > 1 ? 1 : 0) << c.what << ": frame " << i;
    if (c.framesOf[i] > 1) {
      // Bytes 10 to 29 of the frame are the IP header. The TCP checksum can only be judged after
      // the split, as a merged frame carries just the pseudo-header's sum.
      EXPECT_TRUE(ipChecksumValid(Packet(f.begin() + kVirtioHeaderSize, f.begin() + 30)))
          << c.what << ": the kernel checks a merged packet's IP header";
    }
    auto back = split(f);
    ASSERT_EQ(back.size(), c.framesOf[i]) << c.what << ": frame " << i;
    // Comparing whole packets also covers what merging drops and splitting rebuilds: identifiers,
    // lengths, sequence numbers, PSH and both checksums.
    for (const auto& p : back)
      EXPECT_EQ(p, sent[at++]) << c.what << ": segment " << at - 1 << " changed";
  }
}

// The variants below are built from base by initialisers that run in order of definition, so base
// must stay above them.
Segment base;
Segment withPsh = [] {
  Segment s = next(base);
  s.flags = kAck | kPsh;
  return s;
}();
Segment otherPort = [] {
  Segment s = next(base);
  s.srcPort = 40001;
  return s;
}();
Segment otherAck = [] {
  Segment s = next(base);
  s.ack += 1;
  return s;
}();
Segment gap = [] {
  Segment s = next(base);
  // The expected number is 2368; this one says 3736, as if one full segment were lost.
  s.seq += 1368;
  return s;
}();
Segment laterTimestamp = [] {
  Segment s = next(base);
  s.tsVal += 1;
  return s;
}();
Segment syn = [] {
  Segment s = next(base, 0);
  s.flags = kSyn;
  return s;
}();
Segment pureAck = next(base, 0);

// The segment after the short one is contiguous, yet starts a new frame because only the last
// segment of a frame may be shorter. The one after PSH finds nothing held, and as it copies the
// PSH flag it is written plain at once. SYN fails the flag test in mergeableHeaders and the bare
// ACK its payload test.
INSTANTIATE_TEST_SUITE_P(
    Cases, Merge,
    ::testing::Values(
        MergeCase{"contiguous segments merge", {base, next(base), next(next(base))}, {3}},
        MergeCase{"a shorter segment ends the merge",
                  {base, next(base, 100), next(next(base, 100))},
                  {2, 1}},
        MergeCase{"PSH is merged, then the frame leaves", {base, withPsh, next(withPsh)}, {2, 1}},
        MergeCase{"another connection is not merged", {base, otherPort}, {1, 1}},
        MergeCase{"another acknowledgement is not merged", {base, otherAck}, {1, 1}},
        MergeCase{"a gap in the sequence is not merged", {base, gap}, {1, 1}},
        MergeCase{"different options are not merged", {base, laterTimestamp}, {1, 1}},
        MergeCase{"SYN and a bare ACK go out alone", {base, syn, pureAck}, {1, 1, 1}},
        MergeCase{"a lone segment goes out as it came", {base}, {1}}));

TEST(Offload, MergedFrameStaysWithinAnIpPacket) {
  std::vector<Packet> frames;
  Coalescer coalescer([&](Bytes f) { frames.emplace_back(f.begin(), f.end()); });
  Segment s;
  // Sixty is below the limit of 64 segments, so the byte limit decides: 47 segments make 52 + 47 *
  // 1368 = 64348 bytes, a 48th would exceed 65535, and the other 13 go into a second frame.
  for (int i = 0; i < 60; ++i) {
    coalescer.add(build(s));
    s = next(s);
  }
  coalescer.flush();
  ASSERT_GE(frames.size(), 2u);
  for (const auto& f : frames)
    EXPECT_LE(f.size() - kVirtioHeaderSize, 65535u);
}

}  // namespace
}  // namespace tunnel_peer
