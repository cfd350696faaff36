#pragma once
// The TCP control block of one client connection (RFC 9293), free of I/O: segments come in
// through receive(), time is passed explicitly, and segments go out through TcpOutput. The
// stack drives it from packets and one timer; tests drive it with scripted segments.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "net/model.hpp"
#include "net/ring.hpp"
#include "net/wire.hpp"

namespace tunnel::net {

using TcpClock = std::chrono::steady_clock;

enum class TcpState {
  Closed,
  SynSent,
  SynReceived,
  Established,
  FinWait1,
  FinWait2,
  CloseWait,
  Closing,
  LastAck,
  TimeWait,
};
const char* toString(TcpState state);

class TcpOutput {
 public:
  virtual ~TcpOutput() = default;
  // Sends one segment whose payload is a followed by b (valid for the call only).
  virtual void transmit(const wire::TcpHeader& header, std::span<const std::uint8_t> a,
                        std::span<const std::uint8_t> b) = 0;
};

// A sequence number: arithmetic modulo 2^32, ordered between numbers less than 2^31 apart, so
// that comparisons hold across the wrap (RFC 9293 3.4).
class Seq {
 public:
  constexpr Seq() = default;
  constexpr explicit Seq(std::uint32_t value) : value_(value) {}
  constexpr std::uint32_t value() const { return value_; }

  constexpr Seq operator+(std::uint32_t n) const { return Seq(value_ + n); }
  constexpr Seq operator-(std::uint32_t n) const { return Seq(value_ - n); }
  constexpr Seq& operator+=(std::uint32_t n) { return *this = *this + n; }
  // How far this lies above other.
  constexpr std::uint32_t operator-(Seq other) const { return value_ - other.value_; }

  constexpr bool operator==(const Seq&) const = default;
  constexpr bool operator<(Seq other) const { return static_cast<std::int32_t>(*this - other) < 0; }
  constexpr bool operator<=(Seq other) const { return !(other < *this); }
  constexpr bool operator>(Seq other) const { return other < *this; }
  constexpr bool operator>=(Seq other) const { return !(*this < other); }

  static constexpr Seq max(Seq a, Seq b) { return a < b ? b : a; }
  static constexpr Seq min(Seq a, Seq b) { return a < b ? a : b; }

 private:
  std::uint32_t value_ = 0;
};

// Sequence numbers from left up to (not including) right.
struct SeqRange {
  Seq left;
  Seq right;
  constexpr SeqRange() = default;
  constexpr SeqRange(Seq l, Seq r) : left(l), right(r) {}
  // From a SACK block's raw values.
  constexpr SeqRange(std::uint32_t l, std::uint32_t r) : left(l), right(r) {}
  bool operator==(const SeqRange&) const = default;
};

// What a receiver holds above RCV.NXT (the bytes themselves sit in its ring), and the SACK
// blocks its ACKs report: a range that arrived twice first (RFC 2883), then the blocks most
// recently changed, the latest first, then the others from the highest down (RFC 2018 4).
class ReassemblyQueue {
 public:
  bool empty() const { return ranges_.empty(); }
  std::size_t ranges() const { return ranges_.size(); }
  // r touches or overlaps a range held, so that adding it opens no new one.
  bool joins(SeqRange r) const;
  // r lies wholly inside a range held.
  bool holds(SeqRange r) const;
  // r is inside or above the highest range held.
  bool inHighest(SeqRange r) const;
  void add(SeqRange r);
  // RCV.NXT has reached next: the ranges it now joins leave the queue; returns the RCV.NXT that
  // follows from them.
  Seq takeUpTo(Seq next);
  // Data that arrived twice, for the next ACK's first block.
  void noteDuplicate(SeqRange r) { duplicate_ = r; }
  // Fills up to room blocks (of the four the option has), and forgets the duplicate.
  void report(wire::TcpOptions& options, std::size_t room);

 private:
  std::vector<SeqRange> ranges_;  // sorted, disjoint
  // A sequence number inside each of the ranges most recently changed, the latest first.
  std::vector<Seq> recent_;
  std::optional<SeqRange> duplicate_;
};

// The smoothed round trip and the retransmission timeout that follows from it (RFC 6298), fed
// with samples of data sent once.
class RttEstimator {
 public:
  void sample(std::chrono::microseconds rtt);
  // None before the first sample.
  std::optional<std::chrono::microseconds> smoothed() const { return srtt_; }
  std::chrono::microseconds variation() const { return rttvar_; }
  std::chrono::milliseconds rto() const { return rto_; }

 private:
  std::optional<std::chrono::microseconds> srtt_;
  std::chrono::microseconds rttvar_{0};
  std::chrono::milliseconds rto_{1000};  // RFC 6298 initial value, before any sample
};

// The receive window and the send buffer a connection gets at least, each.
inline constexpr std::size_t kTcpMinimumBuffer = 16 * 1024;

// Grants buffer memory to connections from one per-tunnel budget: what their rings hold.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t bytes) : left_(bytes) {}
  bool take(std::size_t bytes) {
    if (bytes > left_)
      return false;
    left_ -= bytes;
    return true;
  }
  void give(std::size_t bytes) { left_ += bytes; }
  std::size_t left() const { return left_; }

 private:
  std::size_t left_;
};

// What a connection has sent and received, for benchmarks and diagnostics.
struct TcpCounters {
  std::uint64_t dataSegments = 0;
  std::uint64_t retransmittedSegments = 0;
  std::uint64_t retransmittedBytes = 0;
  std::uint64_t recoveries = 0;
  std::uint64_t timeouts = 0;
  // D-SACK blocks (RFC 2883): data the peer received twice.
  std::uint64_t dsacks = 0;
  std::uint64_t acksSent = 0;  // segments without data
  // Sending stopped with data waiting: at the peer's window, or at the congestion window.
  std::uint64_t peerWindowStops = 0;
  std::uint64_t congestionWindowStops = 0;
  // Received data that reached the right edge of the advertised window: the window held the
  // peer back.
  std::uint64_t windowLimitedSegments = 0;
  std::uint64_t outOfOrderSegments = 0;
  std::uint64_t outOfOrderDropped = 0;   // no room for another out-of-order range
  std::uint64_t outOfMemoryDropped = 0;  // data the tunnel's memory budget could not hold
};

struct TcpConfig {
  std::uint16_t localPort = 0;
  std::uint16_t remotePort = 0;
  std::uint16_t mss = 1380;  // from the interface MTU
  std::uint32_t iss = 0;
  std::uint32_t tsOffset = 0;
  std::size_t receiveWindowInitial = 128 * 1024;
  // Behind a hole the data above it waits about two round trips for the retransmission:
  // 100 MiB/s at 80 ms with 1 % loss needs more than 8 MiB.
  std::size_t receiveWindowMax = 32 * 1024 * 1024;
  std::size_t sendBufferInitial = 256 * 1024;
  std::size_t sendBufferMax = 32 * 1024 * 1024;  // 3x the flight of 100 MiB/s at 80 ms
  // Optional: the rings' memory comes from it, and windows and send buffers grow only while it
  // could hold them.
  MemoryBudget* budget = nullptr;
};

// First in, first out, on a vector: nothing is allocated until the first push (a std::deque
// allocates when it is made, which thousands of idle connections would pay for).
template <typename T>
class Fifo {
 public:
  bool empty() const { return head_ == items_.size(); }
  const T& front() const { return items_[head_]; }
  void push_back(const T& item) { items_.push_back(item); }
  void pop_front() {
    if (++head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    } else if (head_ >= 1024 && 2 * head_ >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  void clear() {
    std::vector<T>().swap(items_);
    head_ = 0;
  }
  auto begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  auto end() const { return items_.end(); }

 private:
  std::vector<T> items_;
  std::size_t head_ = 0;
};

// What a sender knows of its flight (RFC 6675, RFC 8985): the ranges the peer has SACKed,
// within (SND.UNA, SND.NXT], and when each first transmission left, in the order sent; and what
// goes again: the holes taken as lost, each retransmission until it is accounted for, and the
// ranges found lost again.
class LossScoreboard {
 public:
  using time_point = TcpClock::time_point;
  struct Sent {
    Seq end;  // the transmission ended before this
    time_point at;
  };

  // A first transmission up to end left at at.
  void sent(Seq end, time_point at) { sent_.push_back({end, at}); }
  // Takes a SACK block unless it is empty or outside (una, nxt].
  void sack(SeqRange block, Seq una, Seq nxt);
  // Everything below ack has arrived (nothing below it is lost any more): returns the latest
  // transmission that this delivered, unless data up to its end may have been sent again
  // (Karn: no round-trip sample from it).
  std::optional<Sent> acked(Seq ack);
  // The first transmission that carried the byte before right, if one is still outstanding and
  // nothing up to right may have been sent again.
  const Sent* sentOnceFor(Seq right) const;
  // The receiver may have dropped what it SACKed: forget it (the send times stay).
  void forgetSacks() { sacked_.clear(); }
  // Forgets the flight and every retransmission (where the search for holes stands stays).
  void clear();

  bool anySacked() const { return !sacked_.empty(); }
  std::uint32_t sackedBytes() const;
  // The bytes SACKed within [from, to).
  std::uint32_t sackedWithin(Seq from, Seq to) const;
  // The left edge of the highest block, or una without one.
  Seq highestLeft(Seq una) const { return sacked_.empty() ? una : sacked_.back().left; }
  // The highest sequence known to have arrived.
  Seq highestDelivered(Seq una) const {
    return sacked_.empty() ? una : Seq::max(una, sacked_.back().right);
  }
  // seq, or the end of the block it falls in.
  Seq skipSacked(Seq seq) const;
  // end, or the first block's left edge above seq and below end.
  Seq holeEnd(Seq seq, Seq end) const;
  // r lies inside one block.
  bool covers(SeqRange r) const;
  // Appends the parts of r that no block covers, in order.
  void appendUnsacked(SeqRange r, std::vector<SeqRange>& out) const;
  const Fifo<Sent>& sends() const { return sent_; }

  // A connection whose first sequence is iss: nothing is lost and nothing was sent twice.
  void start(Seq iss);
  // The holes from next up to end are lost, and none of them has been sent again.
  void lose(Seq next, Seq end) {
    resendNext_ = next;
    lostEnd_ = end;
  }
  // The holes below end are lost too.
  void loseBelow(Seq end) { lostEnd_ = Seq::max(lostEnd_, end); }
  // Where the search for the next hole to send again starts.
  Seq resendNext() const { return resendNext_; }
  // The next lost hole from resendNext() and una on, at most mss long; without one the search
  // moves to the end of what is lost.
  std::optional<SeqRange> nextHole(Seq una, Seq nxt, std::uint32_t mss);
  // The search goes on from seq at the earliest.
  void skipTo(Seq seq) { resendNext_ = Seq::max(resendNext_, seq); }
  // The start of a hole up to holeEnd went again at at (sent is empty for a FIN alone).
  void resent(SeqRange sent, Seq holeEnd, time_point at);
  // The lost bytes in [una, nxt) neither sent again nor SACKed.
  std::uint32_t lostNotResent(Seq una, Seq nxt) const;
  // After a timeout: everything below nxt goes again from una, and no retransmission so far
  // counts.
  void resendAll(Seq una, Seq nxt);
  // Forgets the retransmissions that carried una and restarts the search there: returns where
  // it stood.
  Seq rewindTo(Seq una);

  // A hole sent again earlier has become the head at una, and its retransmission is not yet
  // watched as the head's.
  bool headUnwatched(Seq una) const { return una < resendNext_ && (!head_ || head_->seq != una); }
  // The head at una went again at at, with SND.NXT at nxt.
  void headResent(Seq una, Seq nxt, time_point at) { head_ = Head{una, nxt, at}; }
  // The head's latest retransmission was lost: data up to overtaking bytes past SND.NXT at
  // the time arrived, or it left more than timeout ago while blocks still arrive.
  bool headResendLost(Seq una, std::uint32_t overtaking, time_point now,
                      std::optional<std::chrono::microseconds> timeout) const;

  // Retransmissions now acknowledged or inside a block leave the record: returns the latest
  // send time among those at least minAge old (younger ones were overtaken by their original).
  std::optional<time_point> takeArrivedResends(Seq una, time_point now,
                                               std::chrono::microseconds minAge);
  // Retransmissions that left more than window before latest (or before it at all, once the
  // window has passed) are lost again: returns whether one that left before latest is still
  // within the window.
  bool loseResends(Seq una, time_point latest, std::chrono::microseconds window, bool passed);
  // Drops from what was lost again whatever is acknowledged or SACKed since.
  void pruneRelost(Seq una);
  std::uint32_t relostBytes() const { return relostBytes_; }
  // What was lost again starts at or below una.
  bool relostAt(Seq una) const { return !relost_.empty() && relost_.front().left <= una; }
  // The next piece of what was lost again, up to mss and below dataEnd, taken as sent at at.
  std::optional<SeqRange> takeRelost(Seq una, Seq dataEnd, std::uint32_t mss, time_point at);

 private:
  struct Resent {
    Seq left;
    Seq right;
    time_point at;
  };
  struct Head {
    Seq seq;
    Seq sentBefore;
    time_point at;
  };

  std::vector<SeqRange> sacked_;  // sorted, disjoint
  Fifo<Sent> sent_;
  // Holes in [resendNext_, lostEnd_) are lost and not yet sent again.
  Seq resendNext_;
  Seq lostEnd_;
  Seq resentUpTo_;  // nothing above this was sent twice
  std::optional<Head> head_;
  std::vector<Resent> resent_;     // unaccounted for, in the order they left
  std::vector<SeqRange> relost_;   // found lost again, not yet sent again; sorted, disjoint
  std::uint32_t relostBytes_ = 0;  // in relost_ and not SACKed
};

class Tcb {
 public:
  using time_point = TcpClock::time_point;

  Tcb(TcpConfig config, TcpOutput& output);
  ~Tcb();
  Tcb(const Tcb&) = delete;
  Tcb& operator=(const Tcb&) = delete;

  // Active open: sends SYN.
  void open(time_point now);
  void receive(const wire::TcpSegmentView& segment, time_point now);
  // Runs whatever timers are due.
  void onTimer(time_point now);
  std::optional<time_point> nextTimer() const;
  // An acknowledgement that waits for the end of the batch of segments being received, so
  // that a batch is answered by one ACK; flushAck() sends it.
  bool ackDue() const { return ackDue_; }
  void flushAck(time_point now);

  // Queues bytes for sending; returns how many fit into the send buffer.
  std::size_t write(std::span<const std::uint8_t> data, time_point now);
  std::size_t read(std::span<std::uint8_t> into, time_point now);
  // FIN after the queued bytes.
  void shutdownSend(time_point now);
  // The application has let go: FIN, or RST when received data would be lost unread.
  void close(time_point now);
  // Sends RST (unless nothing was ever sent) and enters CLOSED.
  void abort(std::error_code reason);
  // Enters CLOSED without a word (the network is gone).
  void drop(std::error_code reason);

  TcpState state() const { return state_; }
  std::error_code error() const { return error_; }
  std::size_t readable() const { return recvRing_.size(); }
  bool receivedFin() const { return finReceived_; }
  bool sendShut() const { return finQueued_; }
  std::size_t sendSpace() const;
  // The handshake completed at some point.
  bool connected() const { return wasEstablished_; }
  std::size_t receiveWindowLimit() const { return rcvLimit_; }
  std::uint32_t advertisedWindow() const { return rcvAdvRight_ - rcvNxt_; }
  std::uint32_t congestionWindow() const { return cwnd_; }
  std::uint16_t sendMss() const { return sndMss_; }
  std::chrono::milliseconds rto() const { return rtt_.rto(); }
  const TcpCounters& counters() const { return counters_; }
  // The path model's bottleneck bandwidth in bytes per second (0 before it has one).
  double bandwidthEstimate() const { return model_ ? model_->bandwidth() : 0; }

 private:
  using Range = SeqRange;

  void sendSyn(time_point now);
  void sendControl(std::uint8_t flags, Seq seq, time_point now);
  void sendAck(time_point now);
  void sendRst(Seq seq);
  void emit(Seq seq, std::uint8_t flags, std::uint32_t offset, std::uint32_t len, time_point now);
  void fillAckFields(wire::TcpHeader& h, time_point now);
  void output(time_point now);
  bool sendRetransmission(time_point now);
  bool sendNewData(time_point now);
  bool paced(time_point now);
  void notePaced(std::uint32_t bytes, time_point now);

  void receiveInSynSent(const wire::TcpSegmentView& seg, time_point now);
  bool acceptable(const wire::TcpSegmentView& seg) const;
  bool processAck(const wire::TcpSegmentView& seg, time_point now);
  void processData(const wire::TcpSegmentView& seg, time_point now);
  void processFin(time_point now);
  void challengeAck(time_point now);
  void enterEstablished(const wire::TcpSegmentView& seg, time_point now);
  void enterClosed(std::error_code reason);
  void enterTimeWait(time_point now);
  void releaseBuffers();
  std::size_t reserveInitial(std::size_t wanted);
  bool canHold(const ByteRing& ring, std::size_t n) const;
  bool reserveRing(ByteRing& ring, std::size_t& charged, std::size_t n);
  void releaseRing(ByteRing& ring, std::size_t& charged);

  void onNewAck(std::uint32_t acked, const wire::TcpSegmentView& seg, time_point now);
  void onDupAck(time_point now);
  bool lossIndicated(time_point now);
  // Enters recovery when loss shows, and takes the holes found lost for retransmission.
  void judgeFirstTransmissions(time_point now);
  // Holes below this are lost (arms the check for the next one that may be).
  Seq lostBelow(time_point now);
  bool retransmissionLost(time_point now) const;
  void noteHeadRetransmit(Seq seq, time_point now);
  void noteDeliveredSendTime(Seq right, time_point now);
  void noteDeliveredAt(time_point sentAt, time_point now);
  void detectLostRetransmissions(time_point now);
  bool sendRelost(time_point now);
  void resendLostHead(time_point now);
  void updateScoreboard(const wire::TcpOptions& options, std::size_t first);
  void onDuplicateReported();
  std::chrono::microseconds reorderWindow() const;
  void enterRecovery(time_point now);
  void onRetransmitTimer(time_point now);
  void sendTailLossProbe(time_point now);
  void updateModel(Seq deliveredBefore, time_point now);
  // The highest sequence known to have arrived, and every byte delivered so far.
  Seq deliveredSeq() const;
  std::uint64_t deliveredTotal() const;
  void onPersistTimer(time_point now);
  void armRetransmit(time_point now);
  std::uint32_t sackedBytes() const;
  std::uint32_t pipe() const;
  std::uint32_t lostNotRetransmitted() const;
  Seq highestSackLeft() const;
  std::uint16_t receiveMss() const;
  std::uint32_t flightSize() const { return sndNxt_ - sndUna_; }
  Seq dataEnd() const;  // sequence after the last queued byte (before FIN)

  // Returns whether the data needs an ACK at once: a block of its own, a block below the
  // highest, or no room to keep it.
  bool storeOutOfOrder(Seq seq, std::span<const std::uint8_t> data);
  // Data below RCV.NXT arrived again: reported by the next ACK's first SACK block.
  void noteDuplicate(const wire::TcpSegmentView& seg);
  void noteDataReceived(std::size_t bytes, time_point now, bool outOfOrder = false);
  std::uint32_t windowToAdvertise();
  void maybeGrowReceiveWindow();
  void growSendBuffer();
  void resumeStartupIfThePeerWindowOpened();
  std::uint32_t tsNow(time_point now) const;

  TcpConfig config_;
  TcpOutput& out_;
  TcpCounters counters_;
  TcpState state_ = TcpState::Closed;
  std::error_code error_;

  // Send side: sndUna_ <= sndNxt_ (the highest sequence sent so far); the ring holds the
  // unacknowledged and unsent bytes, the first of them at sequence sndBufSeq_.
  Seq iss_;
  Seq sndUna_;
  Seq sndNxt_;
  std::uint32_t sndWnd_ = 0;
  Seq sndWl1_;
  Seq sndWl2_;
  std::uint32_t maxSndWnd_ = 0;
  Seq sndBufSeq_;
  ByteRing sendRing_;
  std::size_t sendLimit_ = 0;
  bool finQueued_ = false;
  bool finSent_ = false;
  std::uint8_t sndWscale_ = 0;
  std::uint16_t sndMss_ = 536;

  // Receive side: data up to rcvNxt_ is readable; the peer may send up to rcvAdvRight_.
  Seq irs_;
  Seq rcvNxt_;
  Seq rcvAdvRight_;
  std::uint8_t rcvWscale_ = 0;
  ByteRing recvRing_;
  ReassemblyQueue outOfOrder_;  // above rcvNxt_
  std::size_t rcvLimit_ = 0;
  std::size_t receivedSinceGrowth_ = 0;
  std::optional<Seq> peerFinSeq_;
  bool finReceived_ = false;
  bool closedByUser_ = false;
  bool wasEstablished_ = false;
  // What each ring took from the budget (its capacity, but for a smallest buffer held while
  // the budget was spent).
  std::size_t sendCharged_ = 0;
  std::size_t recvCharged_ = 0;

  // Options agreed in the handshake.
  bool tsEnabled_ = false;
  bool sackEnabled_ = false;
  std::uint32_t tsRecent_ = 0;
  time_point tsRecentAt_{};
  Seq lastAckSent_;

  // Acknowledgement policy.
  std::size_t unackedBytes_ = 0;
  bool ackDue_ = false;
  std::optional<time_point> delayedAckAt_;

  // Congestion control: a model of the path (model.hpp) sets the window and the pacing rate;
  // loss recovery is SACK-based (NewReno partial ACKs without SACK).
  std::uint32_t cwnd_ = 0;
  std::optional<RateModel> model_;
  Seq roundEnd_;                      // a round ends once data up to here was delivered
  std::uint64_t deliveredAcked_ = 0;  // bytes cumulatively acknowledged so far
  std::uint64_t lastDelivered_ = 0;
  bool appLimited_ = false;
  bool peerWindowHeldRound_ = false;  // the peer's window held data back in the current round
  // Startup ended while the peer's window held the flight: the window it then offered, so that
  // startup resumes once the window has grown by half.
  std::optional<std::uint32_t> startupEndWindow_;
  bool timeoutRecovery_ = false;  // after an RTO, until everything then outstanding is acked
  int dupAcks_ = 0;
  bool inRecovery_ = false;
  Seq recover_;
  // The SACKed ranges, when each new segment left (for round-trip samples at the clock's
  // resolution, since the timestamp option only has milliseconds, and for judging holes by
  // time), and what goes again. Samples never come from retransmitted data.
  LossScoreboard scoreboard_;
  // Tail loss probe (RFC 8985): the first expiry after new data probes instead of backing off.
  bool probePending_ = false;
  bool probeSent_ = false;
  // When the head's retransmission counts as lost if no ACK has come for it; checked by the
  // timer too, since the ACKs stop once everything else is SACKed.
  std::optional<time_point> headLossCheckAt_;
  // Time-ordered loss detection for retransmissions (RFC 8985): one that left before a
  // segment since delivered, by more than a reordering window, or that is overdue, was lost
  // again.
  time_point rackXmit_{};     // when the latest segment known to be delivered left
  time_point rackAckedAt_{};  // and when we learnt of it
  std::optional<time_point> rackCheckAt_;
  // D-SACKs show retransmissions that were not needed: the reordering window grows by its base
  // for each round trip that brings one (RFC 8985), and returns after 16 recoveries without.
  int reorderScale_ = 1;
  bool reorderSeen_ = false;  // a D-SACK came: first transmissions too are judged by time
  int reorderScaleRecoveries_ = 0;
  std::optional<Seq> dsackRoundEnd_;

  RttEstimator rtt_;
  int backoff_ = 0;
  std::optional<time_point> rtxAt_;
  bool persisting_ = false;
  time_point timedAt_{};  // when the SYN left
  std::optional<time_point> timeWaitAt_;
  time_point pacedUntil_{};  // new data is not sent before this, less a quantum
  std::optional<time_point> pacingAt_;
  std::optional<time_point> finWait2At_;

  // Challenge ACKs are rate-limited per connection.
  time_point challengeWindowStart_{};
  int challengeCount_ = 0;
};

}  // namespace tunnel::net
