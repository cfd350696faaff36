// The TCP control block driven by scripted segments. Segments are built from a template and
// changed only where a case is about something; time is passed explicitly.

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include <asio/error.hpp>

#include "net/tcp.hpp"

using namespace tunnel::net;
using namespace std::chrono_literals;
namespace flag = tunnel::net::wire::tcpflag;

namespace {

constexpr std::uint32_t kIss = 1000;
constexpr std::uint32_t kRemoteIss = 700000;
constexpr std::uint16_t kMss = 1380;  // MTU 1420 over IPv4

struct Sent {
  wire::TcpHeader header;
  std::vector<std::uint8_t> payload;
  bool has(std::uint8_t f) const { return (header.flags & f) != 0; }
};

struct Recorder : TcpOutput {
  std::vector<Sent> sent;
  void transmit(const wire::TcpHeader& h, std::span<const std::uint8_t> a,
                std::span<const std::uint8_t> b) override {
    Sent s{h, {a.begin(), a.end()}};
    s.payload.insert(s.payload.end(), b.begin(), b.end());
    sent.push_back(std::move(s));
  }
  std::vector<Sent> take() { return std::exchange(sent, {}); }
};

// What the scripted peer offers in its SYN,ACK.
struct Peer {
  bool timestamps = true;
  bool sack = true;
  std::optional<std::uint8_t> windowScale = 7;
  std::uint16_t mss = 1460;
};

class TcpTest : public ::testing::Test {
 protected:
  void SetUp() override { makeTcb({}); }

  void makeTcb(TcpConfig cfg) {
    cfg.localPort = 50000;
    cfg.remotePort = 80;
    cfg.mss = kMss;
    cfg.iss = kIss;
    tcb_.reset();
    tcb_ = std::make_unique<Tcb>(cfg, out_);
  }

  // A segment from the peer: in sequence, acknowledging everything we sent.
  wire::TcpHeader segment() const {
    wire::TcpHeader h;
    h.srcPort = 80;
    h.dstPort = 50000;
    h.seq = remoteNext_;
    h.ack = localAcked_;
    h.flags = flag::kAck;
    h.window = 0xffff;
    if (peer_.timestamps) {
      h.options.hasTimestamps = true;
      h.options.tsVal = peerClock_;
      h.options.tsEcr = lastTsVal_;
    }
    return h;
  }

  void deliver(const wire::TcpHeader& h, std::span<const std::uint8_t> payload = {}) {
    tcb_->receive(wire::TcpSegmentView{h, payload}, now_);
    for (const auto& s : out_.sent) {
      if (s.header.options.hasTimestamps)
        lastTsVal_ = s.header.options.tsVal;
    }
  }

  void advance(std::chrono::milliseconds d) {
    now_ += d;
    peerClock_ += static_cast<std::uint32_t>(d.count());
    tcb_->onTimer(now_);
  }

  // Runs the handshake and returns with the connection ESTABLISHED and nothing recorded.
  void establish(Peer peer = {}) {
    peer_ = peer;
    tcb_->open(now_);
    auto syn = out_.take();
    ASSERT_EQ(syn.size(), 1u);
    lastTsVal_ = syn[0].header.options.tsVal;
    ourWindowScale_ = syn[0].header.options.windowScale.value_or(0);
    now_ += handshakeRtt_;
    wire::TcpHeader h = segment();
    h.seq = kRemoteIss;
    h.ack = kIss + 1;
    h.flags = flag::kSyn | flag::kAck;
    h.options.mss = peer.mss;
    h.options.windowScale = peer.windowScale;
    h.options.sackPermitted = peer.sack;
    remoteNext_ = kRemoteIss + 1;
    localAcked_ = kIss + 1;
    deliver(h);
    ASSERT_EQ(tcb_->state(), TcpState::Established);
    out_.take();
  }

  std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed = 1) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
      v[i] = static_cast<std::uint8_t>(seed + i * 7);
    return v;
  }

  // Peer data at the next sequence; advances the peer's sequence.
  void peerSends(std::span<const std::uint8_t> data, std::uint8_t extra = 0) {
    wire::TcpHeader h = segment();
    h.flags |= extra;
    deliver(h, data);
    remoteNext_ += static_cast<std::uint32_t>(data.size()) + ((extra & flag::kFin) ? 1 : 0);
  }

  // Delivers segment i of a run of equal segments from base, in any order.
  void peerSendsNumbered(std::uint32_t base, std::uint32_t i, std::uint32_t size) {
    wire::TcpHeader h = segment();
    h.seq = base + i * size;
    deliver(h, bytes(size, static_cast<std::uint8_t>(i)));
  }

  // Writes segments full segments, lets the pacing send them all, and lets a round trip of
  // handshakeRtt_ pass with nothing recorded.
  void sendFlightAndWaitARoundTrip(std::uint32_t segments) {
    tcb_->write(bytes(segments * tcb_->sendMss()), now_);
    for (int i = 0; i < 40 && out_.sent.size() < segments; ++i)
      advance(1ms);
    out_.take();
    advance(handshakeRtt_);
  }

  // How many of the recorded segments carry data from seq on.
  long dataSentAt(std::uint32_t seq) const {
    return std::count_if(out_.sent.begin(), out_.sent.end(),
                         [&](const Sent& s) { return s.header.seq == seq && !s.payload.empty(); });
  }

  // Data segments are numbered from the first after the handshake, each a full segment.
  std::uint32_t segmentAt(std::uint32_t n) const { return kIss + 1 + n * tcb_->sendMss(); }
  wire::SackBlock segments(std::uint32_t from, std::uint32_t to) const {
    return {segmentAt(from), segmentAt(to)};
  }
  long resent(std::uint32_t n) const { return dataSentAt(segmentAt(n)); }

  // An ACK up to ack carrying these SACK blocks, in this order.
  void ackWithSacks(std::uint32_t ack, std::initializer_list<wire::SackBlock> blocks) {
    wire::TcpHeader h = segment();
    h.ack = ack;
    for (const auto& b : blocks)
      h.options.sack[h.options.sackCount++] = b;
    deliver(h);
  }

  // Ten segments in flight on a 40 ms path with 1, 3 and 5 lost: SACKs arrive for the rest and
  // each hole is retransmitted once.
  void retransmitHolesOneThreeAndFive() {
    handshakeRtt_ = 40ms;
    establish();
    sendFlightAndWaitARoundTrip(10);
    ackWithSacks(segmentAt(1), {segments(2, 3)});
    ackWithSacks(segmentAt(1), {segments(4, 5), segments(2, 3)});
    ackWithSacks(segmentAt(1), {segments(6, 10), segments(4, 5), segments(2, 3)});
    for (int i = 0; i < 10 && resent(5) == 0; ++i)
      advance(1ms);
    ASSERT_EQ(resent(1), 1);
    ASSERT_EQ(resent(3), 1);
    ASSERT_EQ(resent(5), 1) << "all three holes are retransmitted";
    out_.take();
  }

  std::uint32_t windowBytes(const Sent& s) const {
    return std::uint32_t(s.header.window) << (peer_.windowScale ? ourWindowScale_ : 0);
  }

  Recorder out_;
  std::uint8_t ourWindowScale_ = 0;
  std::unique_ptr<Tcb> tcb_;
  TcpClock::time_point now_ = TcpClock::time_point{} + 1000h;
  Peer peer_;
  std::chrono::milliseconds handshakeRtt_{0};
  std::uint32_t remoteNext_ = kRemoteIss + 1;
  std::uint32_t localAcked_ = kIss + 1;
  std::uint32_t peerClock_ = 424242;
  std::uint32_t lastTsVal_ = 0;
};

TEST(TcpSeq, OrderAndDistanceHoldAcrossTheWrap) {
  struct Case {
    std::uint32_t a, b;
    bool less;
  };
  const Case cases[] = {
      {1, 2, true},
      {2, 1, false},
      {7, 7, false},
      {0xffffffff, 0, true},     // the wrap
      {0xfffffff0, 0x10, true},  // across it
      {0x10, 0xfffffff0, false},
      {0, 0x7fffffff, true},  // the farthest still above
      {0x7fffffff, 0, false},
      {0x80000000, 0xffffffff, true},  // both above half the space
      {0xfffff000, 0x7fffefff, true},  // 2^31 - 1 ahead, across the wrap
  };
  for (const auto& c : cases) {
    const Seq a(c.a), b(c.b);
    SCOPED_TRACE(testing::Message() << c.a << " against " << c.b);
    EXPECT_EQ(a < b, c.less);
    EXPECT_EQ(b > a, c.less);
    EXPECT_EQ(a >= b, !c.less);
    EXPECT_EQ(a <= b, c.less || c.a == c.b);
    EXPECT_EQ(Seq::min(a, b), c.less ? a : b);
    EXPECT_EQ(Seq::max(a, b), c.less ? b : a);
    EXPECT_EQ(a + (b - a), b);
    if (c.less) {
      EXPECT_LT(b - a, 0x80000000u);
    }
  }
  EXPECT_EQ(Seq(5) - 10u, Seq(0xfffffffb));
}

std::vector<SeqRange> reported(ReassemblyQueue& queue, std::size_t room) {
  wire::TcpOptions options;
  queue.report(options, room);
  std::vector<SeqRange> blocks;
  for (std::size_t i = 0; i < options.sackCount; ++i)
    blocks.push_back({options.sack[i].left, options.sack[i].right});
  return blocks;
}

TEST(TcpReassemblyQueue, SackBlocksTheDuplicateFirstThenTheLatestChanged) {
  struct Case {
    const char* what;
    std::vector<SeqRange> added;
    std::optional<SeqRange> duplicate;
    std::size_t room;
    std::vector<SeqRange> blocks;
  };
  const Case cases[] = {
      {"one block", {{100, 200}}, {}, 3, {{100, 200}}},
      {"the latest first",
       {{100, 200}, {300, 400}, {500, 600}},
       {},
       3,
       {{500, 600}, {300, 400}, {100, 200}}},
      {"a block changed again leads",
       {{100, 200}, {300, 400}, {500, 600}, {200, 250}},
       {},
       3,
       {{100, 250}, {500, 600}, {300, 400}}},
      {"blocks that merged count once", {{100, 200}, {300, 400}, {200, 300}}, {}, 3, {{100, 400}}},
      {"past the room, the latest only",
       {{100, 200}, {300, 400}, {500, 600}, {700, 800}, {900, 1000}},
       {},
       3,
       {{900, 1000}, {700, 800}, {500, 600}}},
      {"four without timestamps",
       {{100, 200}, {300, 400}, {500, 600}, {700, 800}, {900, 1000}},
       {},
       4,
       {{900, 1000}, {700, 800}, {500, 600}, {300, 400}}},
      {"data received twice leads",
       {{100, 200}, {300, 400}, {500, 600}},
       SeqRange{50, 80},
       3,
       {{50, 80}, {500, 600}, {300, 400}}},
      {"twice inside a block, which then follows",
       {{300, 400}, {100, 200}},
       SeqRange{120, 140},
       3,
       {{120, 140}, {100, 200}, {300, 400}}},
      {"across the wrap",
       {{0xffffff00, 0xffffff80}, {0x10, 0x80}},
       {},
       3,
       {{0x10, 0x80}, {0xffffff00, 0xffffff80}}},
      {"merged across the wrap", {{0xffffff00, 0}, {0, 0x80}}, {}, 3, {{0xffffff00, 0x80}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReassemblyQueue queue;
    for (const auto& r : c.added)
      queue.add(r);
    if (c.duplicate)
      queue.noteDuplicate(*c.duplicate);
    EXPECT_EQ(reported(queue, c.room), c.blocks);
    if (c.duplicate) {
      // Reported once: the next ACK has the blocks of a queue that never saw it.
      ReassemblyQueue plain;
      for (const auto& r : c.added)
        plain.add(r);
      EXPECT_EQ(reported(queue, c.room), reported(plain, c.room));
    }
  }
}

TEST(TcpReassemblyQueue, AnswersWhereARangeFallsAndGivesUpWhatRcvNxtReaches) {
  ReassemblyQueue queue;
  queue.add({100, 200});
  queue.add({300, 400});
  struct Where {
    SeqRange r;
    bool joins, holds, inHighest;
  };
  const Where wheres[] = {
      {{200, 250}, true, false, false},   // touches the lower range
      {{120, 180}, true, true, false},    // inside it
      {{250, 280}, false, false, false},  // a new hole between
      {{350, 380}, true, true, true},     // inside the highest
      {{450, 500}, false, false, true},   // above everything
  };
  for (const auto& w : wheres) {
    SCOPED_TRACE(testing::Message() << w.r.left.value() << "-" << w.r.right.value());
    EXPECT_EQ(queue.joins(w.r), w.joins);
    EXPECT_EQ(queue.holds(w.r), w.holds);
    EXPECT_EQ(queue.inHighest(w.r), w.inHighest);
  }

  struct Take {
    std::uint32_t next, reached;
    std::size_t left;
  };
  const Take takes[] = {
      {50, 50, 2},    // a hole still below both
      {100, 200, 1},  // up to the first range's end
      {150, 200, 1},  // overlapping it
      {300, 400, 0},  // both, the second once the first is taken
  };
  for (const auto& t : takes) {
    SCOPED_TRACE(t.next);
    ReassemblyQueue q;
    q.add({100, 200});
    q.add(t.next >= 300 ? SeqRange{200, 400} : SeqRange{300, 400});
    EXPECT_EQ(q.takeUpTo(Seq(t.next)), Seq(t.reached));
    EXPECT_EQ(q.ranges(), t.left);
  }
}

TEST(TcpLossScoreboard, TakesOnlyBlocksInsideTheFlightAndMergesThem) {
  struct Case {
    const char* what;
    std::uint32_t una, nxt;
    std::vector<SeqRange> blocks;
    std::uint32_t sacked, highestLeft, highestDelivered;
  };
  const Case cases[] = {
      {"none", 1000, 5000, {}, 0, 1000, 1000},
      {"one", 1000, 5000, {{2000, 3000}}, 1000, 2000, 3000},
      {"touching blocks merge", 1000, 5000, {{2000, 3000}, {3000, 3500}}, 1500, 2000, 3500},
      {"overlap counts once", 1000, 5000, {{2000, 3000}, {2500, 4000}}, 2000, 2000, 4000},
      {"two apart", 1000, 5000, {{3000, 3500}, {1500, 2000}}, 1000, 3000, 3500},
      {"empty and reversed blocks", 1000, 5000, {{2000, 2000}, {3000, 2500}}, 0, 1000, 1000},
      {"at or below SND.UNA", 1000, 5000, {{1000, 1500}, {500, 900}}, 0, 1000, 1000},
      {"up to SND.NXT, not past it", 1000, 5000, {{4000, 5000}, {4500, 5001}}, 1000, 4000, 5000},
      {"across the wrap",
       0xfffff000,
       0x1000,
       {{0xfffff800, 0x200}, {0x400, 0x800}},
       0xa00 + 0x400,
       0x400,
       0x800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LossScoreboard board;
    for (const auto& b : c.blocks)
      board.sack(b, Seq(c.una), Seq(c.nxt));
    EXPECT_EQ(board.anySacked(), c.sacked > 0);
    EXPECT_EQ(board.sackedBytes(), c.sacked);
    EXPECT_EQ(board.highestLeft(Seq(c.una)), Seq(c.highestLeft));
    EXPECT_EQ(board.highestDelivered(Seq(c.una)), Seq(c.highestDelivered));
  }
}

TEST(TcpLossScoreboard, FindsTheHolesAroundTheBlocks) {
  LossScoreboard board;
  board.sack({1100, 1200}, Seq(1000), Seq(2000));
  board.sack({1300, 1500}, Seq(1000), Seq(2000));
  struct Query {
    std::uint32_t seq, end;
    std::uint32_t skipped, holeEnd, sackedWithin;
    bool covered;
    std::vector<SeqRange> unsacked;
  };
  const Query queries[] = {
      {1000, 1100, 1000, 1100, 0, false, {{1000, 1100}}},
      {1000, 1600, 1000, 1100, 300, false, {{1000, 1100}, {1200, 1300}, {1500, 1600}}},
      {1120, 1180, 1200, 1180, 60, true, {}},
      {1100, 1200, 1200, 1200, 100, true, {}},
      {1200, 1250, 1200, 1250, 0, false, {{1200, 1250}}},
      {1200, 1400, 1200, 1300, 100, false, {{1200, 1300}}},
      {1150, 1350, 1200, 1300, 100, false, {{1200, 1300}}},
      {1300, 1500, 1500, 1500, 200, true, {}},
      {1500, 1700, 1500, 1700, 0, false, {{1500, 1700}}},
  };
  for (const auto& q : queries) {
    SCOPED_TRACE(testing::Message() << q.seq << "-" << q.end);
    EXPECT_EQ(board.skipSacked(Seq(q.seq)), Seq(q.skipped));
    EXPECT_EQ(board.holeEnd(Seq(q.seq), Seq(q.end)), Seq(q.holeEnd));
    EXPECT_EQ(board.sackedWithin(Seq(q.seq), Seq(q.end)), q.sackedWithin);
    EXPECT_EQ(board.covers({q.seq, q.end}), q.covered);
    std::vector<SeqRange> unsacked;
    board.appendUnsacked({q.seq, q.end}, unsacked);
    EXPECT_EQ(unsacked, q.unsacked);
  }
}

TEST(TcpLossScoreboard, AnAckTakesTheSendTimesAndTheBlocksBelowIt) {
  const LossScoreboard::time_point t0{};
  LossScoreboard board;
  board.sent(Seq(1100), t0 + 1ms);
  board.sent(Seq(1200), t0 + 2ms);
  board.sent(Seq(1300), t0 + 3ms);
  board.sack({1150, 1250}, Seq(1000), Seq(1300));

  EXPECT_FALSE(board.acked(Seq(1050))) << "no transmission ends below the ACK";
  ASSERT_NE(board.sentOnceFor(Seq(1050)), nullptr);
  EXPECT_EQ(board.sentOnceFor(Seq(1050))->at, t0 + 1ms);
  EXPECT_EQ(board.sentOnceFor(Seq(1250))->at, t0 + 3ms) << "the byte before 1250 left at 3 ms";
  EXPECT_EQ(board.sentOnceFor(Seq(1301)), nullptr);

  const auto newest = board.acked(Seq(1200));
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->end, Seq(1200)) << "the latest transmission the ACK covers";
  EXPECT_EQ(newest->at, t0 + 2ms);
  EXPECT_EQ(board.sackedBytes(), 50u) << "the block is cut at the ACK";
  EXPECT_EQ(board.highestLeft(Seq(1200)), Seq(1200));
  EXPECT_EQ(board.sentOnceFor(Seq(1150))->at, t0 + 3ms);

  board.forgetSacks();
  EXPECT_FALSE(board.anySacked());
  EXPECT_NE(board.sentOnceFor(Seq(1300)), nullptr) << "forgetting SACKs keeps the send times";
  board.clear();
  EXPECT_EQ(board.sentOnceFor(Seq(1300)), nullptr);
}

TEST(TcpLossScoreboard, SendsEachLostHoleAgainOnceInPiecesOfOneSegment) {
  struct Case {
    const char* what;
    std::uint32_t una, nxt;
    std::vector<SeqRange> blocks;
    std::uint32_t next, end, mss;
    std::uint32_t lost;  // before any is sent again
    std::vector<SeqRange> holes;
    std::uint32_t searchEnd;
  };
  const std::vector<SeqRange> twoBlocks{{1100, 1200}, {1300, 1500}};
  const Case cases[] = {
      {"every hole below the end, a segment at a time",
       1000,
       2000,
       twoBlocks,
       1000,
       1500,
       60,
       200,
       {{1000, 1060}, {1060, 1100}, {1200, 1260}, {1260, 1300}},
       1500},
      {"the end cuts a hole",
       1000,
       2000,
       twoBlocks,
       1000,
       1250,
       60,
       150,
       {{1000, 1060}, {1060, 1100}, {1200, 1250}},
       1250},
      {"holes below the search are not sent twice",
       1000,
       2000,
       twoBlocks,
       1200,
       1500,
       60,
       100,
       {{1200, 1260}, {1260, 1300}},
       1500},
      {"the search never starts below SND.UNA",
       1000,
       2000,
       twoBlocks,
       900,
       1150,
       200,
       100,
       {{1000, 1100}},
       1150},
      {"nothing at or above SND.NXT", 1000, 1050, {}, 1000, 2000, 100, 50, {{1000, 1050}}, 1050},
      {"nothing lost", 1000, 2000, twoBlocks, 1000, 1000, 60, 0, {}, 1000},
      {"across the wrap",
       0xffffff00,
       0x100,
       {{0xffffff80, 0x20}},
       0xffffff00,
       0x100,
       0x100,
       0x80 + 0xe0,
       {{0xffffff00, 0xffffff80}, {0x20, 0x100}},
       0x100},
  };
  const LossScoreboard::time_point t0{};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Seq una(c.una), nxt(c.nxt);
    LossScoreboard board;
    board.start(una);
    for (const auto& b : c.blocks)
      board.sack(b, una, nxt);
    board.lose(Seq(c.next), Seq(c.end));
    EXPECT_EQ(board.lostNotResent(una, nxt), c.lost);
    std::vector<SeqRange> holes;
    while (const auto hole = board.nextHole(una, nxt, c.mss)) {
      ASSERT_LT(holes.size(), 10u);
      holes.push_back(*hole);
      board.resent(*hole, hole->right, t0);
    }
    EXPECT_EQ(holes, c.holes);
    EXPECT_EQ(board.lostNotResent(una, nxt), 0u);
    EXPECT_EQ(board.resendNext(), Seq(c.searchEnd));
  }
}

TEST(TcpLossScoreboard, NoSendTimeCountsForDataThatMayHaveGoneTwice) {
  const LossScoreboard::time_point t0{};
  LossScoreboard board;
  board.start(Seq(1000));
  board.sent(Seq(1100), t0 + 1ms);
  board.sent(Seq(1200), t0 + 2ms);
  board.sent(Seq(1300), t0 + 3ms);
  board.sent(Seq(1400), t0 + 4ms);
  board.lose(Seq(1000), Seq(1100));
  const auto hole = board.nextHole(Seq(1000), Seq(1400), 100);
  ASSERT_EQ(hole, SeqRange(1000, 1100));
  board.resent(*hole, hole->right, t0 + 5ms);

  EXPECT_EQ(board.sentOnceFor(Seq(1100)), nullptr) << "its end went again";
  ASSERT_NE(board.sentOnceFor(Seq(1101)), nullptr);
  EXPECT_EQ(board.sentOnceFor(Seq(1101))->at, t0 + 2ms);
  EXPECT_FALSE(board.acked(Seq(1100))) << "Karn: no sample from the retransmitted segment";
  const auto newest = board.acked(Seq(1200));
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->at, t0 + 2ms);

  // A timeout sends everything again: nothing sent so far gives a sample any more.
  board.resendAll(Seq(1200), Seq(1400));
  EXPECT_EQ(board.lostNotResent(Seq(1200), Seq(1400)), 200u);
  EXPECT_EQ(board.sentOnceFor(Seq(1400)), nullptr);
  EXPECT_FALSE(board.acked(Seq(1400)));
}

TEST(TcpLossScoreboard, RetransmissionsAreAccountedForOrFoundLostAgainInTheOrderTheyLeft) {
  const LossScoreboard::time_point t0{};
  const Seq una(1000), nxt(2000);
  // Three retransmissions, 10 ms apart.
  const auto resent = [&](LossScoreboard& board) {
    board.start(una);
    board.resent({1000, 1100}, Seq(1100), t0 + 10ms);
    board.resent({1200, 1300}, Seq(1300), t0 + 20ms);
    board.resent({1400, 1500}, Seq(1500), t0 + 30ms);
  };

  struct Arrival {
    const char* what;
    std::uint32_t una;
    std::optional<SeqRange> block;
    std::chrono::milliseconds minAge;
    std::optional<std::chrono::milliseconds> latest;
    std::uint32_t stillOut;  // what later ones take for lost, once overdue
  };
  const Arrival arrivals[] = {
      {"none covered", 1000, std::nullopt, 0ms, std::nullopt, 300},
      {"a block covers one: when it left is when the path delivered", 1000, SeqRange{1150, 1350},
       5ms, 20ms, 200},
      {"covered too soon: its original arrived", 1000, SeqRange{1200, 1300}, 25ms, std::nullopt,
       200},
      {"the ACK covers two, the latest counts", 1300, std::nullopt, 5ms, 20ms, 100},
      {"partly covered stays out, and only the rest goes again", 1000, SeqRange{1400, 1450}, 0ms,
       std::nullopt, 250},
  };
  for (const auto& a : arrivals) {
    SCOPED_TRACE(a.what);
    LossScoreboard board;
    resent(board);
    if (a.block)
      board.sack(*a.block, una, nxt);
    const auto at = board.takeArrivedResends(Seq(a.una), t0 + 40ms, a.minAge);
    EXPECT_EQ(at, a.latest ? std::optional(t0 + *a.latest) : std::nullopt);
    EXPECT_FALSE(board.takeArrivedResends(Seq(a.una), t0 + 40ms, 0ms)) << "each counts once";
    board.loseResends(Seq(a.una), t0 + 40ms, 1ms, true);
    board.pruneRelost(Seq(a.una));
    EXPECT_EQ(board.relostBytes(), a.stillOut);
  }

  struct Judgement {
    std::chrono::milliseconds latest, window;
    bool passed;
    std::uint32_t relost;
    bool waiting;
    bool atHead;
  };
  const Judgement judgements[] = {
      {30ms, 5ms, false, 200, true, true},   // the last left within the window of the latest
      {30ms, 5ms, true, 300, false, true},   // the window has passed since it arrived
      {15ms, 5ms, false, 0, true, false},    // exactly the window is not yet more
      {15ms, 4ms, false, 100, false, true},  // later ones left after the latest delivered
      {5ms, 1ms, true, 0, false, false},     // all left after it
  };
  for (const auto& j : judgements) {
    SCOPED_TRACE(testing::Message() << j.latest.count() << " ms, window " << j.window.count());
    LossScoreboard board;
    resent(board);
    EXPECT_EQ(board.loseResends(una, t0 + j.latest, j.window, j.passed), j.waiting);
    board.pruneRelost(una);
    EXPECT_EQ(board.relostBytes(), j.relost);
    EXPECT_EQ(board.relostAt(una), j.atHead);
  }

  struct Resend {
    const char* what;
    std::uint32_t dataEnd;
    std::vector<SeqRange> pieces;
  };
  const Resend resends[] = {
      {"what is SACKed since is left out",
       2000,
       {{1000, 1030}, {1030, 1050}, {1250, 1280}, {1280, 1300}}},
      {"nothing past the data", 1260, {{1000, 1030}, {1030, 1050}, {1250, 1260}}},
  };
  for (const auto& r : resends) {
    SCOPED_TRACE(r.what);
    LossScoreboard board;
    resent(board);
    board.loseResends(una, t0 + 30ms, 5ms, false);  // the first two
    board.sack({1050, 1250}, una, nxt);
    board.pruneRelost(una);
    EXPECT_EQ(board.relostBytes(), 100u);
    std::vector<SeqRange> pieces;
    while (const auto piece = board.takeRelost(una, Seq(r.dataEnd), 30, t0 + 50ms)) {
      ASSERT_LT(pieces.size(), 10u);
      pieces.push_back(*piece);
    }
    EXPECT_EQ(pieces, r.pieces);
    EXPECT_EQ(board.relostBytes(), 0u);
    EXPECT_FALSE(board.relostAt(Seq(2000)));
    // Sent again, they are accounted for like any retransmission.
    board.sack({1000, 1050}, Seq(999), nxt);
    EXPECT_EQ(board.takeArrivedResends(una, t0 + 60ms, 0ms), t0 + 50ms);
  }
}

TEST(TcpLossScoreboard, TheHeadsRetransmissionIsLostOnceOvertakenOrOverdue) {
  const LossScoreboard::time_point t0{};
  struct Case {
    const char* what;
    std::uint32_t una;
    std::optional<SeqRange> block;
    std::chrono::milliseconds after;
    std::optional<std::chrono::microseconds> timeout;
    bool lost;
  };
  const Case cases[] = {
      {"no block: nothing arrives to tell", 1000, std::nullopt, 60ms, 50ms, false},
      {"overtaken by less than three segments", 1000, SeqRange{6000, 7999}, 40ms, 50ms, false},
      {"overtaken by three segments", 1000, SeqRange{6000, 8000}, 40ms, 50ms, true},
      {"overdue", 1000, SeqRange{6000, 7000}, 51ms, 50ms, true},
      {"not yet overdue", 1000, SeqRange{6000, 7000}, 50ms, 50ms, false},
      {"no round trip to be overdue by", 1000, SeqRange{6000, 7000}, 60s, std::nullopt, false},
      {"another head", 1100, SeqRange{6000, 8000}, 60ms, 50ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LossScoreboard board;
    board.start(Seq(1000));
    if (c.block)
      board.sack(*c.block, Seq(1000), Seq(9000));
    board.headResent(Seq(1000), Seq(5000), t0);
    EXPECT_EQ(board.headResendLost(Seq(c.una), 3000, t0 + c.after, c.timeout), c.lost);
  }

  // A hole sent again earlier becomes the head: its retransmission is watched from then on.
  LossScoreboard board;
  board.start(Seq(1000));
  board.lose(Seq(1000), Seq(1300));
  board.resent({1000, 1100}, Seq(1100), t0);
  board.resent({1200, 1300}, Seq(1300), t0);
  board.headResent(Seq(1000), Seq(1300), t0);
  EXPECT_FALSE(board.headUnwatched(Seq(1000)));
  board.acked(Seq(1200));
  EXPECT_EQ(board.takeArrivedResends(Seq(1200), t0 + 1ms, 0ms), t0);
  EXPECT_TRUE(board.headUnwatched(Seq(1200)));
  board.headResent(Seq(1200), Seq(1300), t0 + 1ms);
  EXPECT_FALSE(board.headUnwatched(Seq(1200)));
  EXPECT_FALSE(board.headUnwatched(Seq(1300))) << "not sent again";

  // Resending the head once more forgets the retransmission that carried it, and the search
  // returns to where it stood.
  EXPECT_EQ(board.rewindTo(Seq(1200)), Seq(1300));
  EXPECT_EQ(board.resendNext(), Seq(1200));
  EXPECT_FALSE(board.takeArrivedResends(Seq(1300), t0 + 2ms, 0ms));
}

TEST(TcpRttEstimator, FollowsTheSamplesWithinTheTimeoutsBounds) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    std::vector<milliseconds> samples;
    std::optional<microseconds> smoothed;
    microseconds variation;
    milliseconds rto;
  };
  const Case cases[] = {
      {"before any sample", {}, std::nullopt, 0us, 1000ms},
      {"the first sample", {100ms}, 100000us, 50000us, 300ms},
      {"a second one, 7/8 and 3/4 of the old", {100ms, 200ms}, 112500us, 62500us, 362ms},
      {"short round trips, the floor", {1ms}, 1000us, 500us, 200ms},
      {"long ones, the ceiling", {30000ms}, 30000000us, 15000000us, 60000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RttEstimator rtt;
    for (auto sample : c.samples)
      rtt.sample(sample);
    EXPECT_EQ(rtt.smoothed(), c.smoothed);
    EXPECT_EQ(rtt.variation(), c.variation);
    EXPECT_EQ(rtt.rto(), c.rto);
  }
  // Once the samples agree the variation fades, and the clock's granularity is what is left.
  RttEstimator steady;
  for (int i = 0; i < 40; ++i)
    steady.sample(300ms);
  EXPECT_EQ(steady.smoothed(), 300000us);
  EXPECT_EQ(steady.rto(), 301ms);
}

TEST_F(TcpTest, SynOffersMssFromTheMtuWindowScalingSackAndTimestamps) {
  tcb_->open(now_);
  ASSERT_EQ(out_.sent.size(), 1u);
  const auto& syn = out_.sent[0];
  EXPECT_EQ(syn.header.flags, flag::kSyn);
  EXPECT_EQ(syn.header.seq, kIss);
  EXPECT_EQ(syn.header.options.mss, kMss);
  EXPECT_TRUE(syn.header.options.windowScale.has_value());
  EXPECT_TRUE(syn.header.options.sackPermitted);
  EXPECT_TRUE(syn.header.options.hasTimestamps);
  EXPECT_EQ(tcb_->state(), TcpState::SynSent);
}

TEST_F(TcpTest, HandshakeAgreesOnTheSmallerMssLessTimestampRoom) {
  establish({.mss = 1300});
  EXPECT_EQ(tcb_->sendMss(), 1300 - 12);
  EXPECT_STREQ(toString(tcb_->state()), "ESTABLISHED");
}

// A peer may offer any MSS, zero included; what we send must still be whole, sane segments.
TEST_F(TcpTest, TinyOrZeroPeerMssIsRaisedToASaneMinimum) {
  struct Case {
    std::uint16_t mss;
    bool timestamps;
  };
  for (const Case c : {Case{0, true}, Case{1, true}, Case{8, true}, Case{12, true}, Case{1, false},
                       Case{40, false}}) {
    SCOPED_TRACE(testing::Message() << "peer MSS " << c.mss << " timestamps " << c.timestamps);
    makeTcb({});
    out_.take();
    remoteNext_ = kRemoteIss + 1;
    localAcked_ = kIss + 1;
    establish({.timestamps = c.timestamps, .mss = c.mss});
    EXPECT_GE(tcb_->sendMss(), 64);
    EXPECT_LE(tcb_->sendMss(), kMss);
    ASSERT_EQ(tcb_->write(bytes(4096), now_), 4096u);
    ASSERT_FALSE(out_.sent.empty()) << "nothing delivered";
    for (const auto& s : out_.take())
      EXPECT_LE(s.payload.size(), tcb_->sendMss());
  }
}

TEST_F(TcpTest, SynSentAnswersToRstAndBadAcks) {
  struct Case {
    const char* name;
    std::uint8_t flags;
    std::uint32_t ack;
    TcpState state;
    bool rstSent;
  };
  const Case cases[] = {
      {"RST with our SYN acked is a refusal", flag::kRst | flag::kAck, kIss + 1, TcpState::Closed,
       false},
      {"RST without ACK is ignored", flag::kRst, 0, TcpState::SynSent, false},
      {"RST acking something else is ignored", flag::kRst | flag::kAck, kIss + 5, TcpState::SynSent,
       false},
      {"SYN,ACK acking a wrong sequence gets RST", flag::kSyn | flag::kAck, kIss + 9,
       TcpState::SynSent, true},
  };
  for (const Case& c : cases) {
    makeTcb({});
    tcb_->open(now_);
    out_.take();
    wire::TcpHeader h = segment();
    h.seq = kRemoteIss;
    h.flags = c.flags;
    h.ack = c.ack;
    deliver(h);
    EXPECT_EQ(tcb_->state(), c.state) << c.name;
    const bool rst = !out_.sent.empty() && out_.sent.back().has(flag::kRst);
    EXPECT_EQ(rst, c.rstSent) << c.name;
    if (c.rstSent) {
      EXPECT_EQ(out_.sent.back().header.seq, c.ack) << c.name;
    }
    if (c.state == TcpState::Closed) {
      EXPECT_EQ(tcb_->error(), asio::error::connection_refused) << c.name;
    }
    out_.take();
  }
}

TEST_F(TcpTest, SynIsRetransmittedWithBackoffThenTheOpenTimesOut) {
  tcb_->open(now_);
  out_.take();
  std::vector<std::chrono::milliseconds> gaps;
  auto last = now_;
  for (int i = 0; i < 200 && tcb_->state() == TcpState::SynSent; ++i) {
    advance(1000ms);
    if (!out_.take().empty()) {
      gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now_ - last));
      last = now_;
    }
  }
  ASSERT_GE(gaps.size(), 3u);
  EXPECT_EQ(gaps[0], 1000ms);
  EXPECT_EQ(gaps[1], 2000ms) << "the retransmission timer must back off";
  EXPECT_EQ(gaps[2], 4000ms);
  EXPECT_EQ(tcb_->state(), TcpState::Closed);
  EXPECT_EQ(tcb_->error(), asio::error::timed_out);
}

TEST_F(TcpTest, ResetsAndSynsAreCheckedAgainstTheWindow) {
  // The largest window the peer has offered: its SYN,ACK's, which is never scaled.
  constexpr std::int64_t kWindow = 0xffff;
  struct Case {
    const char* name;
    std::uint8_t flags;
    std::int64_t seqOffset;  // from RCV.NXT
    std::int64_t ackOffset;  // from SND.UNA
    int times;               // delivered this often within a second
    bool closes;
    int challengeAcks;
  };
  const Case cases[] = {
      {"RST at RCV.NXT resets", flag::kRst, 0, 0, 1, true, 0},
      {"RST inside the window gets a challenge ACK", flag::kRst, 1000, 0, 1, false, 1},
      {"RST outside the window is dropped", flag::kRst, 10'000'000, 0, 1, false, 0},
      {"SYN in a synchronized state gets a challenge ACK", flag::kSyn | flag::kAck, 0, 0, 1, false,
       1},
      {"ACK below SND.UNA less the window gets a challenge ACK", flag::kAck, 0, -kWindow - 10, 1,
       false, 1},
      {"ACK just inside that limit is an old duplicate", flag::kAck, 0, -kWindow + 10, 1, false, 0},
      {"challenge ACKs are limited to ten a second", flag::kRst, 1000, 0, 15, false, 10},
  };
  for (const Case& c : cases) {
    makeTcb({});
    establish();
    wire::TcpHeader h = segment();
    h.flags = c.flags;
    h.seq = remoteNext_ + static_cast<std::uint32_t>(c.seqOffset);
    h.ack = localAcked_ + static_cast<std::uint32_t>(c.ackOffset);
    for (int i = 0; i < c.times; ++i)
      deliver(h);
    EXPECT_EQ(tcb_->state() == TcpState::Closed, c.closes) << c.name;
    if (c.closes) {
      EXPECT_EQ(tcb_->error(), asio::error::connection_reset) << c.name;
    }
    const auto acks = std::count_if(out_.sent.begin(), out_.sent.end(), [&](const Sent& s) {
      return s.header.flags == flag::kAck && s.header.ack == remoteNext_;
    });
    EXPECT_EQ(acks, c.challengeAcks) << c.name;
    out_.take();
  }
}

TEST_F(TcpTest, AckForDataNeverSentIsAnsweredAndIgnored) {
  establish();
  wire::TcpHeader h = segment();
  h.ack = kIss + 50'000;
  deliver(h, bytes(10));
  ASSERT_EQ(out_.sent.size(), 1u);
  EXPECT_EQ(out_.sent[0].header.ack, remoteNext_) << "the data of such a segment must not count";
  EXPECT_EQ(tcb_->readable(), 0u);
}

TEST_F(TcpTest, SegmentsWithoutTimestampsAreAccepted) {
  establish();
  wire::TcpHeader h = segment();
  h.options.hasTimestamps = false;
  const auto data = bytes(100);
  deliver(h, data);
  EXPECT_EQ(tcb_->readable(), 100u);
}

TEST_F(TcpTest, DelayedAckWaitsForTheEndOfABatchWithTwoFullSegmentsOrTheTimer) {
  establish();
  const std::size_t full = kMss - 12;
  peerSends(bytes(full));
  EXPECT_TRUE(out_.sent.empty()) << "one segment alone is not acknowledged at once";
  advance(39ms);
  EXPECT_TRUE(out_.sent.empty());
  advance(1ms);
  ASSERT_EQ(out_.sent.size(), 1u);
  EXPECT_EQ(out_.sent[0].header.ack, remoteNext_);
  out_.take();
  peerSends(bytes(full));
  tcb_->flushAck(now_);
  EXPECT_TRUE(out_.sent.empty()) << "a batch of one segment waits for the timer";
  for (int i = 0; i < 5; ++i)
    peerSends(bytes(full));
  EXPECT_TRUE(out_.sent.empty()) << "within a batch segments are not acknowledged one by one";
  tcb_->flushAck(now_);
  ASSERT_EQ(out_.sent.size(), 1u) << "the end of the batch acknowledges all of it";
  EXPECT_EQ(out_.sent[0].header.ack, remoteNext_);
  out_.take();
  for (int i = 0; i < 64; ++i)
    peerSends(bytes(full));
  EXPECT_TRUE(out_.sent.empty()) << "an ACK within a batch would leave with the batch's own";
  tcb_->flushAck(now_);
  ASSERT_EQ(out_.sent.size(), 1u);
  EXPECT_EQ(out_.sent[0].header.ack, remoteNext_);
}

TEST_F(TcpTest, OutOfOrderDataIsSackedAndReassembled) {
  establish();
  const auto a = bytes(1000, 1), b = bytes(1000, 2), c = bytes(1000, 3);
  wire::TcpHeader h = segment();
  h.seq = remoteNext_ + 2000;
  deliver(h, c);
  ASSERT_EQ(out_.sent.size(), 1u) << "out-of-order data is acknowledged at once";
  const auto& dup = out_.sent[0].header;
  EXPECT_EQ(dup.ack, remoteNext_);
  ASSERT_EQ(dup.options.sackCount, 1);
  EXPECT_EQ(dup.options.sack[0].left, remoteNext_ + 2000);
  EXPECT_EQ(dup.options.sack[0].right, remoteNext_ + 3000);
  out_.take();

  h.seq = remoteNext_ + 1000;
  deliver(h, b);
  EXPECT_TRUE(out_.sent.empty()) << "data that extends a reported block waits for the batch";
  tcb_->flushAck(now_);
  ASSERT_EQ(out_.sent.size(), 1u);
  EXPECT_EQ(out_.sent[0].header.options.sack[0].left, remoteNext_ + 1000) << "blocks merge";
  out_.take();

  peerSends(a);
  ASSERT_EQ(out_.sent.size(), 1u) << "filling the hole is acknowledged at once";
  EXPECT_EQ(out_.sent[0].header.ack, remoteNext_ + 2000);
  EXPECT_EQ(out_.sent[0].header.options.sackCount, 0);
  std::vector<std::uint8_t> got(3000);
  ASSERT_EQ(tcb_->read(got, now_), 3000u);
  std::vector<std::uint8_t> want(a);
  want.insert(want.end(), b.begin(), b.end());
  want.insert(want.end(), c.begin(), c.end());
  EXPECT_EQ(got, want);
}

// The ACK at the end of a batch reports the newest block and the highest ones; a hole filled
// lower down (a retransmission) must be reported by one of its own, or the sender takes that
// retransmission for lost and sends it again.
TEST_F(TcpTest, HoleFilledBelowTheHighestBlockIsSackedAtOnce) {
  establish();
  const std::uint32_t full = kMss - 12;
  const std::uint32_t base = remoteNext_;
  const auto segment = [&](std::uint32_t i) { peerSendsNumbered(base, i, full); };
  for (std::uint32_t i = 1; i <= 11; i += 2)
    segment(i);  // six blocks, the even segments lost
  out_.take();
  segment(2);
  ASSERT_EQ(out_.sent.size(), 1u) << "filling the hole between the two lowest blocks is news";
  ASSERT_GE(out_.sent[0].header.options.sackCount, 1);
  EXPECT_EQ(out_.sent[0].header.options.sack[0].left, base + full);
  EXPECT_EQ(out_.sent[0].header.options.sack[0].right, base + 4 * full);
  out_.take();
  segment(12);
  EXPECT_TRUE(out_.sent.empty()) << "extending the highest block waits for the batch";
  tcb_->flushAck(now_);
  ASSERT_EQ(out_.sent.size(), 1u);
  EXPECT_EQ(out_.sent[0].header.options.sack[0].right, base + 13 * full);
}

// A lossy long path keeps dozens of holes open at once; every segment above them is kept.
TEST_F(TcpTest, HundredsOfHolesAtOnceKeepEverySegmentAboveThem) {
  establish();
  // Small segments, so that all of them fit the initial window.
  const std::uint32_t size = 100, holes = 300;
  const std::uint32_t base = remoteNext_;
  const auto segment = [&](std::uint32_t i) { peerSendsNumbered(base, i, size); };
  for (std::uint32_t i = 1; i < 2 * holes; i += 2)
    segment(i);
  for (std::uint32_t i = 0; i < 2 * holes; i += 2)
    segment(i);
  EXPECT_EQ(tcb_->counters().outOfOrderDropped, 0u);
  EXPECT_EQ(tcb_->readable(), std::size_t(2 * holes) * size);
  EXPECT_EQ(out_.sent.back().header.ack, base + 2 * holes * size);
}

TEST_F(TcpTest, EachNewHoleIsSackedAtOnceAndTheRestOfABatchByOneAck) {
  establish();
  const std::uint32_t full = kMss - 12;
  const std::uint32_t base = remoteNext_;
  const auto segment = [&](std::uint32_t i) { peerSendsNumbered(base, i, full); };
  for (std::uint32_t i = 1; i <= 5; ++i)
    segment(i);  // segment 0 was lost
  ASSERT_EQ(out_.sent.size(), 1u) << "the first segment above the hole tells of it";
  EXPECT_EQ(out_.sent[0].header.ack, base);
  ASSERT_EQ(out_.sent[0].header.options.sackCount, 1);
  EXPECT_EQ(out_.sent[0].header.options.sack[0].right, base + 2 * full);
  out_.take();
  segment(7);  // and segment 6
  ASSERT_EQ(out_.sent.size(), 1u) << "a second hole is news too";
  ASSERT_EQ(out_.sent[0].header.options.sackCount, 2);
  EXPECT_EQ(out_.sent[0].header.options.sack[0].left, base + 7 * full);
  EXPECT_EQ(out_.sent[0].header.options.sack[1].left, base + full);
  EXPECT_EQ(out_.sent[0].header.options.sack[1].right, base + 6 * full);
  out_.take();
  tcb_->flushAck(now_);
  EXPECT_TRUE(out_.sent.empty()) << "nothing new since that ACK";
  for (std::uint32_t i = 8; i < 8 + 15; ++i)
    segment(i);
  EXPECT_TRUE(out_.sent.empty());
  tcb_->flushAck(now_);
  ASSERT_EQ(out_.sent.size(), 1u) << "the end of the batch reports what it added";
  EXPECT_EQ(out_.sent[0].header.options.sack[0].right, base + 23 * full);
  out_.take();
  for (std::uint32_t i = 23; i < 23 + 16; ++i)
    segment(i);
  EXPECT_EQ(out_.sent.size(), 1u) << "a long batch is reported before it ends";
  out_.take();
  segment(0);
  segment(6);
  ASSERT_FALSE(out_.sent.empty()) << "filled holes are acknowledged at once";
  EXPECT_EQ(out_.sent.back().header.ack, base + 39 * full);
  EXPECT_EQ(out_.sent.back().header.options.sackCount, 0);
}

// RFC 2018 4: the block of the segment that caused the ACK first, then the blocks most
// recently reported, whatever their place in the sequence space.
TEST_F(TcpTest, SackBlocksGoMostRecentlyChangedFirst) {
  establish();
  const std::uint32_t full = kMss - 12;
  const std::uint32_t base = remoteNext_;
  struct Step {
    std::uint32_t arrives;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> reported;  // segments [from, to)
  };
  const Step steps[] = {
      {6, {{6, 7}}},
      {2, {{2, 3}, {6, 7}}},
      {4, {{4, 5}, {2, 3}, {6, 7}}},
      {8, {{8, 9}, {4, 5}, {2, 3}}},  // three fit beside the timestamps: the least recent goes
      {10, {{10, 11}, {8, 9}, {4, 5}}},
      {3, {{2, 5}, {10, 11}, {8, 9}}},  // joins two blocks
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.arrives);
    peerSendsNumbered(base, step.arrives, full);
    ASSERT_EQ(out_.sent.size(), 1u);
    const auto& o = out_.sent[0].header.options;
    std::vector<wire::SackBlock> got(o.sack.begin(), o.sack.begin() + o.sackCount), want;
    for (auto [from, to] : step.reported)
      want.push_back({base + from * full, base + to * full});
    EXPECT_EQ(got, want);
    out_.take();
  }
}

// RFC 2883: data received twice is reported once, in the first block of the next ACK; a
// duplicate inside an out-of-order block is followed by that block.
TEST_F(TcpTest, DataReceivedTwiceIsReportedByADsackBlock) {
  establish();
  const std::uint32_t base = remoteNext_;
  peerSends(bytes(1000), flag::kPsh);
  out_.take();
  wire::TcpHeader h = segment();
  h.seq = base;
  deliver(h, bytes(1000));
  ASSERT_EQ(out_.sent.size(), 1u) << "a duplicate is answered at once";
  EXPECT_EQ(out_.sent[0].header.ack, base + 1000);
  ASSERT_EQ(out_.sent[0].header.options.sackCount, 1);
  EXPECT_EQ(out_.sent[0].header.options.sack[0], (wire::SackBlock{base, base + 1000}));
  out_.take();

  h.seq = base + 500;  // half old, half new
  deliver(h, bytes(1000));
  tcb_->flushAck(now_);
  advance(500ms);
  ASSERT_EQ(out_.sent.size(), 1u);
  ASSERT_EQ(out_.sent[0].header.options.sackCount, 1);
  EXPECT_EQ(out_.sent[0].header.options.sack[0], (wire::SackBlock{base + 500, base + 1000}));
  out_.take();

  h.seq = base + 3000;  // above a hole, then again, in part
  deliver(h, bytes(2000));
  out_.take();
  h.seq = base + 4000;
  deliver(h, bytes(500));
  ASSERT_EQ(out_.sent.size(), 1u);
  ASSERT_EQ(out_.sent[0].header.options.sackCount, 2);
  EXPECT_EQ(out_.sent[0].header.options.sack[0], (wire::SackBlock{base + 4000, base + 4500}));
  EXPECT_EQ(out_.sent[0].header.options.sack[1], (wire::SackBlock{base + 3000, base + 5000}));
  out_.take();
  h.seq = base + 1500;  // new data
  h.flags |= flag::kPsh;
  deliver(h, bytes(10));
  ASSERT_EQ(out_.sent.size(), 1u);
  ASSERT_EQ(out_.sent[0].header.options.sackCount, 1) << "each duplicate is reported once";
  EXPECT_EQ(out_.sent[0].header.options.sack[0], (wire::SackBlock{base + 3000, base + 5000}));
}

TEST_F(TcpTest, OurHalfCloseGoesThroughFinWaitAndTimeWait) {
  establish();
  tcb_->shutdownSend(now_);
  ASSERT_EQ(out_.sent.size(), 1u);
  EXPECT_TRUE(out_.sent[0].has(flag::kFin));
  EXPECT_EQ(tcb_->state(), TcpState::FinWait1);
  out_.take();
  localAcked_ = kIss + 2;
  deliver(segment());
  EXPECT_EQ(tcb_->state(), TcpState::FinWait2);
  peerSends(bytes(10));  // the peer still sends; we still receive
  EXPECT_EQ(tcb_->readable(), 10u);
  peerSends({}, flag::kFin);
  EXPECT_EQ(tcb_->state(), TcpState::TimeWait);
  EXPECT_TRUE(tcb_->receivedFin());
  EXPECT_EQ(out_.sent.back().header.ack, remoteNext_);
  advance(59s);
  EXPECT_EQ(tcb_->state(), TcpState::TimeWait);
  advance(1s);
  EXPECT_EQ(tcb_->state(), TcpState::Closed);
  EXPECT_FALSE(tcb_->error());
}

TEST_F(TcpTest, RetransmittedFinRestartsTimeWait) {
  establish();
  tcb_->shutdownSend(now_);
  localAcked_ = kIss + 2;
  peerSends({}, flag::kFin);
  ASSERT_EQ(tcb_->state(), TcpState::TimeWait);
  out_.take();
  advance(30s);
  // Our ACK of its FIN was lost: the peer sends the FIN again.
  wire::TcpHeader fin = segment();
  fin.seq = remoteNext_ - 1;
  fin.flags |= flag::kFin;
  deliver(fin);
  ASSERT_EQ(out_.sent.size(), 1u);
  EXPECT_EQ(out_.sent[0].header.ack, remoteNext_) << "the FIN is acknowledged again";
  advance(59s);
  EXPECT_EQ(tcb_->state(), TcpState::TimeWait) << "TIME-WAIT was not restarted";
  advance(1s);
  EXPECT_EQ(tcb_->state(), TcpState::Closed);
}

// A peer timestamp that seems older than the stored one is an old duplicate (PAWS), unless the
// connection sat idle so long that the peer's clock may have wrapped past it.
TEST_F(TcpTest, StoredPeerTimestampExpiresAfterTwentyFourDaysIdle) {
  struct Case {
    std::chrono::hours idle;
    bool accepted;
  };
  for (const Case c : {Case{24h, false}, Case{23 * 24h, false}, Case{25 * 24h, true}}) {
    SCOPED_TRACE(testing::Message() << "idle " << c.idle.count() << " h");
    makeTcb({});
    out_.take();
    remoteNext_ = kRemoteIss + 1;
    localAcked_ = kIss + 1;
    establish();
    peerSends(bytes(10), flag::kPsh);
    std::vector<std::uint8_t> sink(100);
    ASSERT_EQ(tcb_->read(sink, now_), 10u);
    now_ += c.idle;
    peerClock_ -= 1000;  // behind the stored value as seen modulo 2^32
    peerSends(bytes(20), flag::kPsh);
    EXPECT_EQ(tcb_->readable(), c.accepted ? 20u : 0u);
  }
}

TEST_F(TcpTest, TimeWaitHoldsNoBufferMemory) {
  MemoryBudget budget(64u * 1024 * 1024);
  TcpConfig cfg;
  cfg.budget = &budget;
  makeTcb(cfg);
  establish();
  const auto chunk = bytes(1368);
  std::vector<std::uint8_t> sink(64 * 1024);
  for (std::size_t total = 0; total < 4u * 1024 * 1024; total += chunk.size()) {
    peerSends(chunk);
    tcb_->read(sink, now_);
  }
  ASSERT_LT(budget.left(), 64u * 1024 * 1024) << "the window should have grown";
  tcb_->close(now_);
  localAcked_ = kIss + 2;
  peerSends({}, flag::kFin);
  ASSERT_EQ(tcb_->state(), TcpState::TimeWait);
  EXPECT_EQ(budget.left(), 64u * 1024 * 1024)
      << "a connection waiting out TIME-WAIT must not keep its grown windows";
}

TEST_F(TcpTest, PeersHalfCloseLeavesOurSideOpenUntilLastAck) {
  establish();
  peerSends(bytes(5), flag::kFin);
  EXPECT_EQ(tcb_->state(), TcpState::CloseWait);
  EXPECT_TRUE(tcb_->receivedFin());
  out_.take();
  const auto reply = bytes(300);
  EXPECT_EQ(tcb_->write(reply, now_), 300u);
  ASSERT_EQ(out_.sent.size(), 1u);
  EXPECT_EQ(out_.sent[0].payload, reply);
  tcb_->shutdownSend(now_);
  EXPECT_EQ(tcb_->state(), TcpState::LastAck);
  localAcked_ = kIss + 1 + 300 + 1;
  deliver(segment());
  EXPECT_EQ(tcb_->state(), TcpState::Closed);
  EXPECT_FALSE(tcb_->error());
}

TEST_F(TcpTest, SimultaneousFinsGoThroughClosing) {
  establish();
  tcb_->shutdownSend(now_);
  peerSends({}, flag::kFin);  // their FIN does not yet ack ours
  EXPECT_EQ(tcb_->state(), TcpState::Closing);
  localAcked_ = kIss + 2;
  deliver(segment());
  EXPECT_EQ(tcb_->state(), TcpState::TimeWait);
}

TEST_F(TcpTest, ClosingWithUnreadDataResets) {
  establish();
  peerSends(bytes(10));
  out_.take();
  tcb_->close(now_);
  ASSERT_FALSE(out_.sent.empty());
  EXPECT_TRUE(out_.sent.back().has(flag::kRst)) << "unread data would be lost silently";
  EXPECT_EQ(tcb_->state(), TcpState::Closed);
}

// A receiver's window that holds the flight for three round trips looks like a full pipe; once
// it opens, the flight has to double each round trip again, not creep up by probing.
TEST_F(TcpTest, StartupResumesWhenAWindowThatHeldItOpens) {
  handshakeRtt_ = 40ms;
  establish();
  const auto chunk = bytes(64 * 1024);
  std::deque<std::pair<TcpClock::time_point, std::uint32_t>> inFlight;  // sent at, end
  std::uint32_t windowSegments = 40;
  // A peer 40 ms away that acknowledges every 100 us what has reached it by then, offering
  // windowSegments; returns the data segments sent during one round trip.
  const auto roundTrip = [&] {
    std::uint32_t sent = 0;
    for (int step = 0; step < 400; ++step) {
      while (tcb_->write(chunk, now_) > 0) {
      }
      for (const Sent& s : out_.take()) {
        if (!s.payload.empty()) {
          ++sent;
          inFlight.emplace_back(now_, s.header.seq + std::uint32_t(s.payload.size()));
        }
      }
      bool arrived = false;
      while (!inFlight.empty() && now_ - inFlight.front().first >= 40ms) {
        localAcked_ = inFlight.front().second;
        inFlight.pop_front();
        arrived = true;
      }
      if (arrived) {
        wire::TcpHeader h = segment();
        h.window = static_cast<std::uint16_t>(std::min<std::uint32_t>(
            (windowSegments * tcb_->sendMss()) >> *peer_.windowScale, 0xffff));
        deliver(h);
      }
      now_ += 100us;
      peerClock_ += step % 10 == 9 ? 1 : 0;
      tcb_->onTimer(now_);
    }
    return sent;
  };
  for (int i = 0; i < 10; ++i)
    roundTrip();
  EXPECT_LE(roundTrip(), windowSegments);
  const std::uint32_t held = windowSegments;
  windowSegments = 100000;
  std::uint32_t sent = 0;
  for (int i = 0; i < 5; ++i)
    sent = roundTrip();
  EXPECT_GE(sent, 6 * held) << "probing would allow twice the flight that the window held";
}

TEST_F(TcpTest, StartupEndsAtAnOverflowingQueueWhenTheSendBufferIsTheLimit) {
  // A sender whose buffer is full of what is in flight is not short of data from its
  // application; were its rounds taken for that, startup would never end and would go on
  // sending at three times the bottleneck's rate.
  TcpConfig cfg;
  cfg.sendBufferInitial = cfg.sendBufferMax = 128 * 1024;
  makeTcb(cfg);
  handshakeRtt_ = 1ms;
  establish();
  const auto chunk = bytes(64 * 1024);
  // A bottleneck of 7 segments per 100 us (about 95 MB/s) behind a queue of 30 segments, then
  // 0.5 ms to a receiver that acknowledges what it holds every 100 us, SACKing three ranges.
  std::deque<std::pair<std::uint32_t, std::uint32_t>> queue;
  std::deque<std::pair<TcpClock::time_point, std::pair<std::uint32_t, std::uint32_t>>> onTheWay;
  std::map<std::uint32_t, std::uint32_t> held;  // received ranges above the cumulative ACK
  long sent = 0, dropped = 0;
  for (int step = 0; step < 5000; ++step) {
    while (tcb_->write(chunk, now_) > 0) {
    }
    for (const Sent& s : out_.take()) {
      if (s.payload.empty())
        continue;
      const bool counted = step >= 2500;  // the second quarter second
      sent += counted;
      if (queue.size() >= 30)
        dropped += counted;
      else
        queue.emplace_back(s.header.seq, s.header.seq + std::uint32_t(s.payload.size()));
    }
    for (int i = 0; i < 7 && !queue.empty(); ++i) {
      onTheWay.emplace_back(now_ + 500us, queue.front());
      queue.pop_front();
    }
    bool arrived = false;
    while (!onTheWay.empty() && onTheWay.front().first <= now_) {
      const auto [left, right] = onTheWay.front().second;
      onTheWay.pop_front();
      arrived = true;
      if (right > localAcked_) {
        std::uint32_t& end = held[std::max(left, localAcked_)];
        end = std::max(end, right);
      }
    }
    for (auto it = held.begin(); it != held.end() && it->first <= localAcked_;) {
      localAcked_ = std::max(localAcked_, it->second);
      it = held.erase(it);
    }
    if (arrived) {
      wire::TcpHeader h = segment();
      for (auto it = held.rbegin(); it != held.rend() && h.options.sackCount < 3; ++it)
        h.options.sack[h.options.sackCount++] = {it->first, it->second};
      deliver(h);
    }
    now_ += 100us;
    peerClock_ += step % 10 == 9 ? 1 : 0;
    tcb_->onTimer(now_);
  }
  EXPECT_GT(sent, 15000) << "the bottleneck stays busy";
  EXPECT_LT(dropped, sent / 10) << "the rate came down to what the queue lets through";
}

TEST_F(TcpTest, InitialWindowIsTenSegmentsAndNoNagle) {
  establish();
  const auto data = bytes(100'000);
  EXPECT_EQ(tcb_->write(data, now_), data.size());
  EXPECT_EQ(out_.sent.size(), 10u);
  for (const auto& s : out_.sent)
    EXPECT_EQ(s.payload.size(), tcb_->sendMss());
  out_.take();
  makeTcb({});
  establish();
  tcb_->write(bytes(3), now_);
  ASSERT_EQ(out_.sent.size(), 1u) << "a small write goes out at once";
  tcb_->write(bytes(3), now_);
  EXPECT_EQ(out_.sent.size(), 2u) << "even with unacknowledged data in flight";
}

TEST_F(TcpTest, NewDataIsPacedOverTheRoundTripAtLongRoundTrips) {
  handshakeRtt_ = 40ms;
  establish();
  tcb_->write(bytes(10 * 1368), now_);
  EXPECT_LT(out_.sent.size(), 10u) << "a whole window at once would burst into the bottleneck";
  for (int i = 0; i < 40 && out_.sent.size() < 10; ++i)
    advance(1ms);
  EXPECT_EQ(out_.sent.size(), 10u) << "the window goes out within half a round trip";
  EXPECT_LE(now_ - (TcpClock::time_point{} + 1000h + 40ms), 25ms);
}

TEST_F(TcpTest, LostSegmentIsRetransmittedAfterTheRtoWithBackoff) {
  establish();  // a round trip of zero: the RTO is at its floor of 200 ms
  tcb_->write(bytes(500), now_);
  out_.take();
  advance(199ms);
  EXPECT_TRUE(out_.sent.empty());
  advance(1ms);
  ASSERT_EQ(out_.sent.size(), 1u);
  EXPECT_EQ(out_.sent[0].header.seq, kIss + 1);
  EXPECT_EQ(out_.sent[0].payload.size(), 500u);
  out_.take();
  advance(399ms);
  EXPECT_TRUE(out_.sent.empty()) << "the second timeout is twice as long";
  advance(1ms);
  EXPECT_EQ(out_.sent.size(), 1u);
}

TEST_F(TcpTest, SackedHoleIsRetransmittedAtOnce) {
  establish();
  tcb_->write(bytes(10 * 1368), now_);
  ASSERT_EQ(out_.sent.size(), 10u);
  const auto segs = out_.take();
  const std::uint32_t mss = tcb_->sendMss();
  // The first segment is lost; the peer SACKs the next three.
  for (int i = 1; i <= 3; ++i) {
    wire::TcpHeader h = segment();
    h.options.sackCount = 1;
    h.options.sack[0] = {kIss + 1 + mss, kIss + 1 + mss * (i + 1)};
    deliver(h);
  }
  ASSERT_FALSE(out_.sent.empty()) << "three segments SACKed above a hole mean it is lost";
  EXPECT_EQ(out_.sent[0].header.seq, kIss + 1);
  EXPECT_EQ(out_.sent[0].payload, segs[0].payload);
  EXPECT_GE(tcb_->congestionWindow(), 10 * mss) << "one loss leaves the window as it was";
}

TEST_F(TcpTest, TailLossIsProbedLongBeforeTheRto) {
  establish();
  const std::uint32_t mss = tcb_->sendMss();
  tcb_->write(bytes(3 * mss), now_);
  out_.take();
  advance(10ms);  // the probe timeout: twice the (tiny) smoothed round trip, at least 10 ms
  ASSERT_EQ(out_.sent.size(), 1u) << "a tail loss probe, not silence until the RTO";
  EXPECT_EQ(out_.sent[0].header.seq, kIss + 1 + 2 * mss) << "the probe resends the last segment";
  out_.take();
  // Its ACK SACKs the probe: the first two segments are lost.
  wire::TcpHeader h = segment();
  h.options.sackCount = 1;
  h.options.sack[0] = {kIss + 1 + 2 * mss, kIss + 1 + 3 * mss};
  deliver(h);
  ASSERT_FALSE(out_.sent.empty());
  EXPECT_EQ(out_.sent[0].header.seq, kIss + 1) << "recovery starts at once";
}

TEST_F(TcpTest, LostRetransmissionIsSentAgainWithoutWaitingForTheRto) {
  establish();
  const std::uint32_t mss = tcb_->sendMss();
  tcb_->write(bytes(40 * mss), now_);
  out_.take();
  const auto sack = [&](std::uint32_t segments) {
    wire::TcpHeader h = segment();
    h.options.sackCount = 1;
    h.options.sack[0] = {kIss + 1 + mss, kIss + 1 + mss * (segments + 1)};
    deliver(h);
  };
  const auto resent = [&] {
    return std::count_if(out_.sent.begin(), out_.sent.end(),
                         [](const Sent& s) { return s.header.seq == kIss + 1; });
  };
  for (std::uint32_t i = 1; i <= 3; ++i)
    sack(i);  // the first segment is lost
  ASSERT_EQ(resent(), 1) << "fast retransmit";
  out_.take();
  // New data keeps being sent and SACKed while the hole stays open: the retransmission
  // was lost as well.
  for (std::uint32_t i = 4; i <= 20; ++i)
    sack(i);
  EXPECT_EQ(resent(), 1) << "the head of the queue is retransmitted a second time, once";
}

TEST_F(TcpTest, LostRetransmissionOfALaterHoleIsFoundWhenItBecomesTheHead) {
  establish();
  const std::uint32_t mss = tcb_->sendMss();
  tcb_->write(bytes(60 * mss), now_);
  out_.take();
  const std::uint32_t base = kIss + 1;
  // Segments 0 and 2 are lost; 1 and 3.. arrive.
  const auto ackWith = [&](std::uint32_t ack, std::uint32_t upTo) {
    wire::TcpHeader h = segment();
    h.ack = ack;
    h.options.sackCount = 0;
    if (ack < base + mss)
      h.options.sack[h.options.sackCount++] = {base + mss, base + 2 * mss};
    h.options.sack[h.options.sackCount++] = {base + 3 * mss, base + upTo * mss};
    deliver(h);
  };
  for (std::uint32_t i = 4; i <= 6; ++i)
    ackWith(base, i);
  const auto resent = [&](std::uint32_t segment) {
    return std::count_if(out_.sent.begin(), out_.sent.end(), [&](const Sent& s) {
      return s.header.seq == base + segment * mss && !s.payload.empty();
    });
  };
  ASSERT_EQ(resent(0), 1);
  ASSERT_EQ(resent(2), 1) << "both holes are retransmitted";
  out_.take();
  ackWith(base + 2 * mss, 7);  // segment 0's retransmission arrived; 2's was lost
  // Data sent after segment 2 became the head is SACKed: its retransmission was lost.
  for (std::uint32_t i = 8; i <= 30; ++i)
    ackWith(base + 2 * mss, i);
  EXPECT_GE(resent(2), 1) << "the second hole is sent again without waiting for the RTO";
}

TEST_F(TcpTest, LostRetransmissionIsFoundByTimeWhenNothingNewCanFollowIt) {
  handshakeRtt_ = 40ms;
  establish();
  const std::uint32_t mss = tcb_->sendMss(), base = kIss + 1;
  tcb_->write(bytes(10 * mss), now_);  // all of it leaves at once: nothing new can follow
  out_.take();
  const auto sackUpTo = [&](std::uint32_t segments) {
    wire::TcpHeader h = segment();
    h.options.sackCount = 1;
    h.options.sack[0] = {base + mss, base + segments * mss};
    deliver(h);
  };
  const auto resent = [&] {
    return std::count_if(out_.sent.begin(), out_.sent.end(),
                         [&](const Sent& s) { return s.header.seq == base; });
  };
  advance(40ms);
  for (std::uint32_t i = 2; i <= 4; ++i)
    sackUpTo(i);
  ASSERT_EQ(resent(), 1) << "fast retransmit";
  out_.take();
  advance(30ms);
  sackUpTo(8);
  EXPECT_EQ(resent(), 0) << "within a round trip the retransmission may still arrive";
  advance(25ms);
  sackUpTo(10);
  EXPECT_EQ(resent(), 1) << "well over a round trip later it is taken as lost, before the RTO";
}

// The head is lost and so is its fast retransmission, while everything behind it is SACKed:
// no ACK comes any more, so only a timer can notice.
TEST_F(TcpTest, LostRetransmissionOfAFullySackedFlightIsFoundByTimeAndTheTimeoutKeepsTheWindow) {
  handshakeRtt_ = 40ms;
  establish();
  const std::uint32_t mss = tcb_->sendMss(), base = kIss + 1;
  sendFlightAndWaitARoundTrip(10);
  wire::TcpHeader h = segment();
  h.options.sackCount = 1;
  h.options.sack[0] = {base + mss, base + 10 * mss};
  deliver(h);
  ASSERT_EQ(dataSentAt(base), 1) << "fast retransmit";
  out_.take();
  advance(40ms);
  EXPECT_EQ(dataSentAt(base), 0) << "within a round trip the retransmission may still arrive";
  for (int i = 0; i < 20 && dataSentAt(base) == 0; ++i)
    advance(1ms);
  EXPECT_EQ(dataSentAt(base), 1) << "resent a little over a round trip later, long before the RTO";

  // Nothing gets through until the timeout, which starts the flight again from one segment.
  for (int i = 0; i < 400 && tcb_->congestionWindow() > mss; ++i)
    advance(1ms);
  ASSERT_EQ(tcb_->congestionWindow(), mss) << "the RTO fired";
  // Once the head arrives, the window is what the whole flight was before the timeout, not
  // the one segment left in the pipe at that moment.
  h = segment();
  h.ack = base + 10 * mss;
  deliver(h);
  EXPECT_GE(tcb_->congestionWindow(), 10 * mss);
}

// Holes 1, 3 and 5; the retransmissions of 1 and 3 are lost, 5's arrives. 3 is not the head,
// so only the order in which the retransmissions left shows that it was lost again.
TEST_F(TcpTest, LostRetransmissionBehindTheHeadIsFoundByALaterRetransmissionArriving) {
  ASSERT_NO_FATAL_FAILURE(retransmitHolesOneThreeAndFive());
  advance(40ms);
  ackWithSacks(segmentAt(1), {segments(4, 10), segments(2, 3)});  // 5's retransmission arrived
  EXPECT_EQ(resent(3), 0) << "within the reordering window it may still arrive";
  for (int i = 0; i < 15 && resent(3) == 0; ++i)
    advance(1ms);
  EXPECT_EQ(resent(3), 1) << "sent again without waiting to become the head";
  EXPECT_EQ(resent(1), 1) << "the head is found lost by time as before";
  EXPECT_EQ(resent(5), 0);
}

TEST_F(TcpTest, FirstTimeoutKeepsWhatWasSackedBeyondTheBlocksAnAckCanCarry) {
  establish();
  const std::uint32_t mss = tcb_->sendMss(), base = kIss + 1;
  tcb_->write(bytes(10 * mss), now_);
  out_.take();
  // Segments 0, 2, 4, 6 and 8 are lost; the receiver has reported every block once.
  for (const auto& block :
       {segments(1, 2), segments(3, 4), segments(5, 6), segments(7, 8), segments(9, 10)}) {
    wire::TcpHeader h = segment();
    h.options.sackCount = 1;
    h.options.sack[0] = block;
    deliver(h);
  }
  // The retransmissions are lost too, and so is the tail loss probe: the RTO fires.
  advance(1000ms);
  advance(1000ms);
  out_.take();
  // Segment 0 arrives now; the ACK has room for three blocks and leaves out segment 3.
  wire::TcpHeader h = segment();
  h.ack = base + 2 * mss;
  h.options.sackCount = 3;
  h.options.sack[0] = segments(9, 10);
  h.options.sack[1] = segments(7, 8);
  h.options.sack[2] = segments(5, 6);
  deliver(h);
  EXPECT_EQ(resent(2), 1);
  EXPECT_EQ(resent(3), 0) << "delivered data is not sent again after a timeout";
}

TEST_F(TcpTest, ThreeDuplicateAcksWithoutSackRetransmit) {
  establish({.sack = false});
  deliver(segment());  // the peer's first scaled window; only unchanged windows count as dups
  tcb_->write(bytes(10 * 1368), now_);
  out_.take();
  for (int i = 0; i < 3; ++i)
    deliver(segment());
  ASSERT_EQ(out_.sent.size(), 1u);
  EXPECT_EQ(out_.sent[0].header.seq, kIss + 1);
}

TEST_F(TcpTest, ZeroWindowIsProbedWithOneByte) {
  establish();
  wire::TcpHeader h = segment();
  h.window = 0;
  deliver(h);
  tcb_->write(bytes(5000), now_);
  EXPECT_TRUE(out_.sent.empty()) << "nothing may be sent into a zero window";
  advance(1000ms);
  ASSERT_EQ(out_.sent.size(), 1u);
  EXPECT_EQ(out_.sent[0].payload.size(), 1u) << "an empty probe is not answered by every peer";
  EXPECT_EQ(out_.sent[0].header.seq, kIss + 1);
  out_.take();
  advance(2000ms);
  ASSERT_EQ(out_.sent.size(), 1u) << "probes continue with backoff";
  EXPECT_EQ(out_.sent[0].header.seq, kIss + 1);
  out_.take();
  localAcked_ = kIss + 2;
  deliver(segment());  // the window opens and takes the probe byte
  ASSERT_FALSE(out_.sent.empty());
  EXPECT_EQ(out_.sent[0].header.seq, kIss + 2);
}

// A window below one segment with nothing in flight: silly window avoidance holds the data,
// and if the update that opens the window is lost only the override timer moves it on.
TEST_F(TcpTest, WindowBelowOneSegmentIsFilledWhenTheOverrideTimerRunsOut) {
  for (std::uint16_t scaled : {1, 4, 10}) {  // 128, 512 and 1280 bytes: all below one segment
    SCOPED_TRACE(scaled);
    makeTcb({});
    establish();
    wire::TcpHeader h = segment();
    h.window = scaled;
    deliver(h);
    tcb_->write(bytes(5000), now_);
    EXPECT_TRUE(out_.sent.empty()) << "a segment this small waits for the window to open";
    for (int i = 0; i < 30 && out_.sent.empty(); ++i)
      advance(100ms);
    ASSERT_EQ(out_.sent.size(), 1u) << "no timer runs: a lost window update hangs the connection";
    EXPECT_EQ(out_.sent[0].header.seq, kIss + 1);
    EXPECT_EQ(out_.sent[0].payload.size(), scaled << 7u) << "the window, and no more";
    out_.take();
    localAcked_ = kIss + 1 + (scaled << 7u);
    deliver(segment());  // the window opens
    std::size_t carried = 0;
    for (int i = 0; i < 10 && carried < 5000u - (scaled << 7u); ++i) {
      for (const auto& sent : out_.take())
        carried += sent.payload.size();
      advance(1ms);
    }
    EXPECT_EQ(carried, 5000u - (scaled << 7u)) << "the rest goes once the window is open";
  }
}

TEST_F(TcpTest, SlowReaderShrinksTheWindowAndReadingReopensIt) {
  establish();
  const std::uint32_t initial = tcb_->advertisedWindow();
  const auto chunk = bytes(1368);
  while (tcb_->advertisedWindow() >= chunk.size())
    peerSends(chunk);
  advance(40ms);
  ASSERT_FALSE(out_.sent.empty());
  EXPECT_LT(windowBytes(out_.sent.back()), chunk.size()) << "a full buffer closes the window";
  EXPECT_LE(tcb_->readable(), initial) << "memory stays within the advertised window";
  out_.take();
  std::vector<std::uint8_t> sink(initial);
  tcb_->read(std::span(sink).first(500), now_);
  EXPECT_TRUE(out_.sent.empty()) << "no window update for less than a segment (silly window)";
  tcb_->read(sink, now_);
  ASSERT_EQ(out_.sent.size(), 1u) << "freeing the buffer sends a window update";
  EXPECT_GE(windowBytes(out_.sent[0]), initial / 2);
}

TEST_F(TcpTest, WindowGrowsForAReaderThatKeepsUp) {
  establish();
  const auto chunk = bytes(1368);
  std::vector<std::uint8_t> sink(64 * 1024);
  for (std::size_t total = 0; total < 64u * 1024 * 1024; total += chunk.size()) {
    peerSends(chunk);
    tcb_->read(sink, now_);
    out_.take();
  }
  EXPECT_GE(tcb_->receiveWindowLimit(), 4u * 1024 * 1024);
  EXPECT_GE(tcb_->advertisedWindow(), 4u * 1024 * 1024);
}

// A window that stood still behind a hole held a sender in slow start at one window per round
// trip, which a rate-based sender takes for a full pipe.
TEST_F(TcpTest, WindowDoublesOnceHalfOfItHasArrivedHolesOrNot) {
  establish();
  const std::size_t initial = tcb_->receiveWindowLimit();
  const std::uint32_t size = 1368;
  const std::uint32_t half = static_cast<std::uint32_t>(initial / 2 / size) + 1;
  std::vector<std::uint8_t> sink(16 * 1024);
  for (std::uint32_t i = 1; i <= half; ++i)
    peerSendsNumbered(remoteNext_, i, size);
  peerSendsNumbered(remoteNext_, 0, size);
  while (tcb_->read(sink, now_) > 0) {
  }
  EXPECT_EQ(tcb_->receiveWindowLimit(), 2 * initial)
      << "half a window that arrived behind a hole, then read at once";
}

TEST_F(TcpTest, MemoryBudgetBoundsWindowsAndTheirGrowth) {
  MemoryBudget budget(64 * 1024);
  TcpConfig cfg;
  cfg.budget = &budget;
  makeTcb(cfg);
  establish();
  EXPECT_LE(tcb_->advertisedWindow(), 16u * 1024) << "a spent budget leaves the minimum window";
  const auto chunk = bytes(1368);
  std::vector<std::uint8_t> sink(64 * 1024);
  for (std::size_t total = 0; total < 8u * 1024 * 1024; total += chunk.size()) {
    peerSends(chunk);
    tcb_->read(sink, now_);
  }
  EXPECT_LE(tcb_->receiveWindowLimit(), 16u * 1024 + 64 * 1024);
  tcb_.reset();
  EXPECT_EQ(budget.left(), 64u * 1024) << "a closed connection gives its memory back";
}

TEST_F(TcpTest, WindowIsUnscaledWhenThePeerDoesNotScale) {
  establish({.windowScale = std::nullopt});
  peerSends(bytes(100), flag::kPsh);
  ASSERT_FALSE(out_.sent.empty());
  EXPECT_LE(out_.sent.back().header.window, 0xffff);
  EXPECT_EQ(tcb_->advertisedWindow(), out_.sent.back().header.window);
}

TEST_F(TcpTest, RetransmissionSackedSoonerThanARoundTripDoesNotJudgeEarlierOnesLost) {
  ASSERT_NO_FATAL_FAILURE(retransmitHolesOneThreeAndFive());
  // 3 had arrived after all (its SACK was late): the block covering it comes a few
  // milliseconds after the retransmission left, far sooner than a round trip.
  advance(3ms);
  ackWithSacks(segmentAt(1), {segments(2, 4), segments(6, 10), segments(4, 5)});
  for (int i = 0; i < 30; ++i)
    advance(1ms);
  EXPECT_EQ(resent(1), 0) << "1's retransmission is not overdue yet";
  EXPECT_EQ(resent(3), 0);
}

// Holes in data sent during a recovery are retransmitted in that recovery; the next one, which
// begins as soon as the first ends, must not send them a second time.
TEST_F(TcpTest, NextRecoveryDoesNotResendHolesTheLastOneRetransmitted) {
  handshakeRtt_ = 40ms;
  establish();
  const std::uint32_t mss = tcb_->sendMss(), base = kIss + 1;
  sendFlightAndWaitARoundTrip(10);
  tcb_->write(bytes(30 * mss), now_);
  const auto at = [&](std::uint32_t segment) { return base + segment * mss; };
  std::uint32_t highest = 10;  // segments sent so far
  const auto ack = [&](std::uint32_t una, std::initializer_list<wire::SackBlock> blocks) {
    wire::TcpHeader h = segment();
    h.ack = una;
    for (const auto& b : blocks)
      h.options.sack[h.options.sackCount++] = b;
    deliver(h);
    for (const Sent& s : out_.sent)
      if (!s.payload.empty() && s.header.seq == at(highest))
        ++highest;
  };
  // 0 is lost: its fast retransmission starts a recovery that ends at segment 10.
  ack(base, {{at(1), at(4)}});
  ASSERT_EQ(dataSentAt(base), 1);
  // 11, sent during that recovery, is lost too: the SACKs beyond it get it retransmitted.
  for (int i = 0; i < 40 && highest < 16; ++i) {
    advance(1ms);
    if (highest > 12)
      ack(base, {{at(12), at(highest)}, {at(1), at(11)}});
    else
      ack(base, {{at(1), at(highest)}});
  }
  ASSERT_GE(highest, 16u);
  ack(base, {{at(12), at(16)}, {at(1), at(11)}});
  for (int i = 0; i < 5 && dataSentAt(at(11)) < 2; ++i)
    advance(1ms);
  ASSERT_EQ(dataSentAt(at(11)), 2) << "sent and retransmitted";
  out_.take();
  const auto retransmitted = tcb_->counters().retransmittedSegments;
  // 0's retransmission arrives: the first recovery is over, and the SACKs above 11 start the
  // next at once. 11's retransmission left only milliseconds ago.
  advance(5ms);
  ack(at(11), {{at(12), at(16)}});
  for (int i = 0; i < 20; ++i)
    advance(1ms);
  EXPECT_EQ(dataSentAt(at(11)), 0) << "its retransmission is still on its way";
  EXPECT_EQ(tcb_->counters().retransmittedSegments, retransmitted) << "nothing is sent again";
}

TEST_F(TcpTest, DuplicateSackBlocksAreCountedAndNotTakenForNewData) {
  handshakeRtt_ = 40ms;
  establish();
  const std::uint32_t mss = tcb_->sendMss(), base = kIss + 1;
  sendFlightAndWaitARoundTrip(10);
  struct Case {
    const char* what;
    std::uint32_t ackedSegments;
    std::vector<wire::SackBlock> blocks;
    std::uint64_t dsacks;
  };
  const Case cases[] = {
      {"plain blocks", 1, {segments(3, 4), segments(5, 6)}, 0},
      {"first block below the cumulative ACK", 2, {segments(0, 1), segments(5, 6)}, 1},
      {"first block inside the second", 2, {segments(5, 6), segments(5, 7)}, 2},
      {"first block overlapping the ACK", 2, {segments(1, 3), segments(5, 7)}, 3},
  };
  for (const Case& c : cases) {
    wire::TcpHeader h = segment();
    h.ack = base + c.ackedSegments * mss;
    for (const auto& b : c.blocks)
      h.options.sack[h.options.sackCount++] = b;
    deliver(h);
    EXPECT_EQ(tcb_->counters().dsacks, c.dsacks) << c.what;
  }
}

// Once the path has shown that it reorders (a D-SACK), a hole among SACKed segments is lost
// only when a segment sent a reordering window after it has arrived, or that window has passed
// since the latest arrival: a segment a few milliseconds late is not sent twice, a lost one is
// sent again well before the RTO.
TEST_F(TcpTest, FirstTransmissionsAreJudgedLostByTimeOnceThePathReorders) {
  handshakeRtt_ = 40ms;
  establish();
  sendFlightAndWaitARoundTrip(10);
  ackWithSacks(segmentAt(0), {segments(1, 4)});  // 0 is late
  ASSERT_EQ(resent(0), 1) << "with no reordering seen, three SACKed above a hole mean loss";
  out_.take();
  ackWithSacks(segmentAt(10), {segments(0, 1)});  // 0 arrived twice
  ASSERT_EQ(tcb_->counters().dsacks, 1u);
  out_.take();

  sendFlightAndWaitARoundTrip(10);
  ackWithSacks(segmentAt(10), {segments(11, 14)});  // 10 is late
  advance(5ms);
  EXPECT_EQ(resent(10), 0) << "reordering within the window taken for loss";
  ackWithSacks(segmentAt(20), {});
  out_.take();

  sendFlightAndWaitARoundTrip(10);
  ackWithSacks(segmentAt(20), {segments(21, 30)});  // 20 is lost
  EXPECT_EQ(resent(20), 0) << "lost before the reordering window has passed";
  for (int i = 0; i < 60 && resent(20) == 0; ++i)
    advance(1ms);
  EXPECT_EQ(resent(20), 1) << "once it has, long before the RTO";
}

TEST_F(TcpTest, DuplicateSackWidensTheReorderingWindowForLostRetransmissions) {
  ASSERT_NO_FATAL_FAILURE(retransmitHolesOneThreeAndFive());
  advance(40ms);
  // 5's retransmission arrived, and the peer reports 2 as received twice.
  ackWithSacks(segmentAt(1), {segments(2, 3), segments(2, 3), segments(4, 10)});
  EXPECT_EQ(tcb_->counters().dsacks, 1u);
  for (int i = 0; i < 18; ++i)
    advance(1ms);
  EXPECT_EQ(resent(3), 0) << "the window is twice what it was without the D-SACK";
  for (int i = 0; i < 30 && resent(3) == 0; ++i)
    advance(1ms);
  EXPECT_EQ(resent(3), 1) << "and still well short of the RTO";
}
}  // namespace
