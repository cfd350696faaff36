#include "net/tcp.hpp"

#include <algorithm>
#include <asio/error.hpp>

namespace tunnel::net {

namespace {

using std::chrono::milliseconds;
using namespace wire::tcpflag;

constexpr milliseconds kDelayedAck{40};
// Received data is acknowledged at the end of each batch once two segments are unacknowledged
// (what an ACK in the middle of a batch tells would leave with the batch's own ACK anyway);
// out-of-order data at once beyond this many, so that a long batch with holes reports more
// blocks than one ACK holds.
constexpr std::size_t kAckAtOnceSegments = 16;
// RFC 6298 suggests one second; like common stacks we allow 200 ms so that a single loss at a
// short round trip does not stall the transfer for a whole second.
constexpr milliseconds kRtoMin{200};
constexpr milliseconds kRtoMax{60000};
constexpr milliseconds kTimeWait{60000};  // 2 * MSL
constexpr milliseconds kFinWait2Timeout{60000};
constexpr int kMaxSynRetries = 6;
constexpr int kMaxDataRetries = 12;
constexpr int kMaxPersistBackoff = 10;
// Pacing starts at round trips where bursts can fill a bottleneck queue; up to a quantum of
// time may go out at once so that timers stay rare.
constexpr std::chrono::microseconds kPacingMinRtt{2000};
constexpr std::chrono::microseconds kPacingQuantum{250};
// From this round trip up, probing would take seconds to climb from a rate that a receiver's
// window held; below it, a few hundred milliseconds.
constexpr milliseconds kSlowProbingRtt{10};
// At 1 % loss a 10 MB flight holds about 70 holes at once; past the limit, data that opens
// another range is dropped and has to be sent again.
constexpr std::size_t kMaxOutOfOrderRanges = 512;
constexpr int kChallengeAcksPerSecond = 10;
constexpr milliseconds kProbeMin{10};
// The least time that a later segment's arrival must lead before an earlier one counts lost.
constexpr milliseconds kReorderMin{1};
constexpr int kMaxReorderScale = 4;
constexpr int kReorderScaleRecoveries = 16;
// Allowance for a receiver that delays its ACK of a lone segment.
constexpr milliseconds kWorstDelayedAck{200};
// A peer's MSS below this (even zero) is not honoured: tiny segments only waste the path.
constexpr int kMinSendMss = 64;
// RFC 7323 5.5: a peer timestamp older than this may have wrapped and no longer orders segments.
constexpr std::chrono::hours kTsRecentValidity{24 * 24};

// Timestamps wrap as sequence numbers do (RFC 7323 5.2).
bool tsOlder(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) < 0;
}

template <typename R>
void insertRange(std::vector<R>& ranges, R r) {
  auto it = ranges.begin();
  while (it != ranges.end() && it->right < r.left)
    ++it;
  while (it != ranges.end() && it->left <= r.right) {
    r.left = Seq::min(r.left, it->left);
    r.right = Seq::max(r.right, it->right);
    it = ranges.erase(it);
  }
  ranges.insert(it, r);
}

template <typename R>
void dropBelow(std::vector<R>& ranges, Seq seq) {
  while (!ranges.empty() && ranges.front().right <= seq)
    ranges.erase(ranges.begin());
  if (!ranges.empty() && ranges.front().left < seq)
    ranges.front().left = seq;
}

// RFC 2883: a first block that starts below the cumulative ACK, or lies inside the second
// block, reports data that arrived twice, not new data.
bool reportsDuplicate(const wire::TcpOptions& o, Seq ack) {
  if (o.sackCount == 0)
    return false;
  const SeqRange first(o.sack[0].left, o.sack[0].right);
  if (first.left < ack)
    return true;
  if (o.sackCount < 2)
    return false;
  const SeqRange second(o.sack[1].left, o.sack[1].right);
  return second.left <= first.left && first.right <= second.right;
}

std::uint8_t windowShiftFor(std::size_t maxWindow) {
  std::uint8_t shift = 0;
  while (shift < 14 && (std::size_t(0xffff) << shift) < maxWindow)
    ++shift;
  return shift;
}

}  // namespace

const char* toString(TcpState state) {
  switch (state) {
    case TcpState::Closed:
      return "CLOSED";
    case TcpState::SynSent:
      return "SYN-SENT";
    case TcpState::SynReceived:
      return "SYN-RECEIVED";
    case TcpState::Established:
      return "ESTABLISHED";
    case TcpState::FinWait1:
      return "FIN-WAIT-1";
    case TcpState::FinWait2:
      return "FIN-WAIT-2";
    case TcpState::CloseWait:
      return "CLOSE-WAIT";
    case TcpState::Closing:
      return "CLOSING";
    case TcpState::LastAck:
      return "LAST-ACK";
    case TcpState::TimeWait:
      return "TIME-WAIT";
  }
  return "?";
}

Tcb::Tcb(TcpConfig config, TcpOutput& output) : config_(config), out_(output) {
  rcvLimit_ = reserveInitial(std::min(config_.receiveWindowInitial, config_.receiveWindowMax));
  sendLimit_ = reserveInitial(std::min(config_.sendBufferInitial, config_.sendBufferMax));
  rcvWscale_ = windowShiftFor(config_.receiveWindowMax);
}

std::size_t Tcb::reserveInitial(std::size_t wanted) {
  // Not taken from the budget (the rings take what they hold), but not promised beyond it.
  if (config_.budget && config_.budget->left() < wanted)
    return std::min(wanted, kTcpMinimumBuffer);
  return wanted;
}

bool Tcb::canHold(const ByteRing& ring, std::size_t n) const {
  const std::size_t grow = ring.capacityFor(n) - ring.capacity();
  return grow == 0 || !config_.budget || ring.capacityFor(n) <= kTcpMinimumBuffer ||
         config_.budget->left() >= grow;
}

bool Tcb::reserveRing(ByteRing& ring, std::size_t& charged, std::size_t n) {
  if (!canHold(ring, n))
    return false;
  const std::size_t grow = ring.capacityFor(n) - ring.capacity();
  // The smallest buffers are held even when the budget is spent: the stack opens no connection
  // without room for them.
  if (grow > 0 && config_.budget && config_.budget->take(grow))
    charged += grow;
  ring.reserve(n);
  return true;
}

void Tcb::releaseRing(ByteRing& ring, std::size_t& charged) {
  ring.release();
  if (config_.budget)
    config_.budget->give(charged);
  charged = 0;
}

Tcb::~Tcb() {
  if (config_.budget)
    config_.budget->give(sendCharged_ + recvCharged_);
}

// ---- opening ----------------------------------------------------------------------------------

void Tcb::open(time_point now) {
  iss_ = Seq(config_.iss);
  sndUna_ = iss_;
  sndNxt_ = iss_ + 1;
  sndBufSeq_ = iss_ + 1;
  recover_ = iss_;
  scoreboard_.start(iss_);
  state_ = TcpState::SynSent;
  sendSyn(now);
  timedAt_ = now;
  armRetransmit(now);
}

void Tcb::sendSyn(time_point now) {
  wire::TcpHeader h;
  h.srcPort = config_.localPort;
  h.dstPort = config_.remotePort;
  h.seq = iss_.value();
  h.flags = kSyn;
  h.window = static_cast<std::uint16_t>(std::min<std::size_t>(rcvLimit_, 0xffff));
  if (state_ == TcpState::SynReceived) {
    h.flags |= kAck;
    h.ack = rcvNxt_.value();
  }
  h.options.mss = config_.mss;
  h.options.windowScale = rcvWscale_;
  h.options.sackPermitted = true;
  h.options.hasTimestamps = state_ == TcpState::SynSent || tsEnabled_;
  h.options.tsVal = tsNow(now);
  h.options.tsEcr = tsRecent_;
  out_.transmit(h, {}, {});
}

void Tcb::receiveInSynSent(const wire::TcpSegmentView& seg, time_point now) {
  const auto& h = seg.header;
  const Seq seq(h.seq), ack(h.ack);
  if ((h.flags & kAck) && (ack <= iss_ || ack > sndNxt_)) {
    if (!(h.flags & kRst))
      sendRst(ack);
    return;
  }
  if (h.flags & kRst) {
    if (h.flags & kAck)
      enterClosed(asio::error::connection_refused);
    return;
  }
  if (!(h.flags & kSyn))
    return;

  irs_ = seq;
  rcvNxt_ = seq + 1;
  const auto& o = h.options;
  if (o.windowScale) {
    sndWscale_ = std::min<std::uint8_t>(*o.windowScale, 14);
  } else {
    sndWscale_ = 0;
    rcvWscale_ = 0;
  }
  sackEnabled_ = o.sackPermitted;
  tsEnabled_ = o.hasTimestamps;
  if (tsEnabled_) {
    tsRecent_ = o.tsVal;
    tsRecentAt_ = now;
  }
  const int peerMss = o.mss.value_or(536);
  const int mss = std::min<int>(peerMss, config_.mss) - (tsEnabled_ ? 12 : 0);
  sndMss_ = static_cast<std::uint16_t>(std::clamp<int>(mss, kMinSendMss, config_.mss));
  sndWnd_ = h.window;
  maxSndWnd_ = sndWnd_;
  sndWl1_ = seq;
  sndWl2_ = ack;
  rcvAdvRight_ = rcvNxt_ + std::min<std::uint32_t>(rcvLimit_, 0xffff);

  if (h.flags & kAck) {
    if (backoff_ == 0)
      rtt_.sample(std::chrono::duration_cast<std::chrono::microseconds>(now - timedAt_));
    sndUna_ = ack;
    scoreboard_.lose(sndUna_, sndUna_);
    enterEstablished(seg, now);
    sendAck(now);
    output(now);
    return;
  }
  // Simultaneous open: answer with SYN,ACK and wait for its acknowledgement.
  state_ = TcpState::SynReceived;
  sendSyn(now);
  armRetransmit(now);
}

void Tcb::enterEstablished(const wire::TcpSegmentView&, time_point now) {
  state_ = TcpState::Established;
  wasEstablished_ = true;
  cwnd_ = std::min<std::uint32_t>(10u * sndMss_, std::max<std::uint32_t>(2u * sndMss_, 14600));
  model_.emplace(sndMss_, cwnd_);
  roundEnd_ = sndNxt_;
  backoff_ = 0;
  rtxAt_.reset();
  if (finQueued_)
    output(now);
}

// ---- receiving --------------------------------------------------------------------------------

bool Tcb::acceptable(const wire::TcpSegmentView& seg) const {
  const auto& h = seg.header;
  const Seq seq(h.seq);
  const std::uint32_t wnd = rcvAdvRight_ - rcvNxt_;
  std::uint32_t len = static_cast<std::uint32_t>(seg.payload.size());
  if (h.flags & kSyn)
    ++len;
  if (h.flags & kFin)
    ++len;
  const auto inWindow = [&](Seq s) { return rcvNxt_ <= s && s < rcvNxt_ + wnd; };
  if (len == 0)
    return wnd == 0 ? seq == rcvNxt_ : inWindow(seq);
  if (wnd == 0)
    return seq == rcvNxt_;  // ACK and window are still taken
  return inWindow(seq) || inWindow(seq + len - 1);
}

void Tcb::receive(const wire::TcpSegmentView& seg, time_point now) {
  const auto& h = seg.header;
  const Seq seq(h.seq);
  if (state_ == TcpState::Closed)
    return;
  if (state_ == TcpState::SynSent) {
    receiveInSynSent(seg, now);
    return;
  }
  const bool rst = h.flags & kRst;
  if (tsEnabled_ && h.options.hasTimestamps && !rst && tsOlder(h.options.tsVal, tsRecent_) &&
      now - tsRecentAt_ < kTsRecentValidity) {
    noteDuplicate(seg);
    sendAck(now);  // PAWS: an old duplicate
    return;
  }
  if (!acceptable(seg)) {
    if (!rst) {
      noteDuplicate(seg);
      sendAck(now);
    }
    // The peer did not get the ACK of its FIN: it still needs this side to wait.
    if (state_ == TcpState::TimeWait && (h.flags & kFin))
      timeWaitAt_ = now + kTimeWait;
    return;
  }
  if (rst) {
    // RFC 5961: only an exact match resets; any other in-window RST gets a challenge ACK.
    if (seq == rcvNxt_)
      enterClosed(state_ == TcpState::SynReceived ? asio::error::connection_refused
                                                  : asio::error::connection_reset);
    else
      challengeAck(now);
    return;
  }
  if (h.flags & kSyn) {
    challengeAck(now);
    return;
  }
  if (!(h.flags & kAck))
    return;
  if (!processAck(seg, now))
    return;
  if (tsEnabled_ && h.options.hasTimestamps && seq <= lastAckSent_) {
    tsRecent_ = h.options.tsVal;
    tsRecentAt_ = now;
  }

  if (!seg.payload.empty()) {
    if (closedByUser_) {
      abort(asio::error::connection_aborted);  // nobody will read it
      return;
    }
    const bool receiving = state_ == TcpState::Established || state_ == TcpState::FinWait1 ||
                           state_ == TcpState::FinWait2;
    if (receiving)
      processData(seg, now);
  }
  if (h.flags & kFin) {
    const Seq finSeq = seq + static_cast<std::uint32_t>(seg.payload.size());
    if (!finReceived_)
      peerFinSeq_ = finSeq;
  }
  if (peerFinSeq_ && !finReceived_ && *peerFinSeq_ == rcvNxt_)
    processFin(now);
  if (state_ != TcpState::Closed)
    output(now);
}

bool Tcb::processAck(const wire::TcpSegmentView& seg, time_point now) {
  const auto& h = seg.header;
  const Seq seq(h.seq), ack(h.ack);
  if (state_ == TcpState::SynReceived) {
    if (!(sndUna_ < ack && ack <= sndNxt_)) {
      sendRst(ack);
      return false;
    }
    sndUna_ = ack;
    scoreboard_.lose(sndUna_, sndUna_);
    sndWnd_ = std::uint32_t(h.window) << sndWscale_;
    sndWl1_ = seq;
    sndWl2_ = ack;
    enterEstablished(seg, now);
  }
  if (ack > sndNxt_) {
    sendAck(now);
    return false;
  }
  if (ack < sndUna_ - maxSndWnd_) {
    challengeAck(now);
    return false;
  }
  const std::uint32_t wnd = std::uint32_t(h.window) << sndWscale_;
  const Seq deliveredBefore = deliveredSeq();
  if (sackEnabled_) {
    const std::size_t first = reportsDuplicate(h.options, ack) ? 1 : 0;
    if (first == 1)
      onDuplicateReported();
    updateScoreboard(h.options, first);
    for (std::size_t i = first; i < h.options.sackCount; ++i)
      noteDeliveredSendTime(Seq(h.options.sack[i].right), now);
  }

  if (ack > sndUna_) {
    onNewAck(ack - sndUna_, seg, now);
  } else if (ack == sndUna_ && seg.payload.empty() && !(h.flags & kFin) && wnd == sndWnd_ &&
             flightSize() > 0) {
    onDupAck(now);
  }
  if (sndWl1_ < seq || (sndWl1_ == seq && sndWl2_ <= ack)) {
    sndWnd_ = wnd;
    sndWl1_ = seq;
    sndWl2_ = ack;
    maxSndWnd_ = std::max(maxSndWnd_, sndWnd_);
    if (sndWnd_ > 0 && persisting_) {
      persisting_ = false;
      backoff_ = 0;
      rtxAt_.reset();
      if (flightSize() > 0)
        armRetransmit(now);
    }
  }
  rackCheckAt_.reset();  // armed again below for whatever may yet be found lost
  judgeFirstTransmissions(now);
  if (retransmissionLost(now))
    resendLostHead(now);
  detectLostRetransmissions(now);
  updateModel(deliveredBefore, now);

  const bool finAcked = finSent_ && ack == sndNxt_;
  if (finAcked) {
    switch (state_) {
      case TcpState::FinWait1:
        state_ = TcpState::FinWait2;
        if (closedByUser_)
          finWait2At_ = now + kFinWait2Timeout;
        break;
      case TcpState::Closing:
        enterTimeWait(now);
        break;
      case TcpState::LastAck:
        enterClosed({});
        return false;
      default:
        break;
    }
  }
  return true;
}

void Tcb::onNewAck(std::uint32_t acked, const wire::TcpSegmentView& seg, time_point now) {
  const Seq ack(seg.header.ack);
  const Seq dataAck = Seq::min(ack, dataEnd());
  if (dataAck > sndBufSeq_) {
    sendRing_.consume(dataAck - sndBufSeq_);
    sndBufSeq_ = dataAck;
  }
  deliveredAcked_ += acked;
  sndUna_ = ack;
  const auto newest = scoreboard_.acked(sndUna_);
  // A hole retransmitted earlier is now the head: watch it like one retransmitted just now
  // (only data sent from here on proves its retransmission lost).
  // This holds after a timeout too, when the holes are resent outside a recovery.
  if (scoreboard_.headUnwatched(sndUna_))
    noteHeadRetransmit(sndUna_, now);

  if (newest) {
    noteDeliveredAt(newest->at, now);
    const auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(now - newest->at);
    rtt_.sample(rtt);
    if (model_)
      model_->onRttSample(rtt, now);
  }
  backoff_ = 0;
  if (timeoutRecovery_ && ack >= recover_) {
    timeoutRecovery_ = false;
    if (model_)
      model_->onTimeoutRecovered();
  }

  if (inRecovery_) {
    if (ack >= recover_) {
      inRecovery_ = false;
      dupAcks_ = 0;
      if (reorderScaleRecoveries_ > 0 && --reorderScaleRecoveries_ == 0)
        reorderScale_ = 1;
    } else if (!sackEnabled_) {
      // NewReno partial ACK: the next hole starts at the new SND.UNA.
      dupAcks_ = 0;
      scoreboard_.lose(sndUna_, sndUna_ + sndMss_);
      sendRetransmission(now);
    }
  } else {
    dupAcks_ = 0;
  }
  probeSent_ = false;
  growSendBuffer();
  if (flightSize() > 0)
    armRetransmit(now);
  else if (!persisting_)
    rtxAt_.reset();
}

void Tcb::onDupAck(time_point) {
  ++dupAcks_;
}

void Tcb::judgeFirstTransmissions(time_point now) {
  if (!inRecovery_ && flightSize() > 0 && sndUna_ >= recover_ && lossIndicated(now))
    enterRecovery(now);
  if (inRecovery_ && sackEnabled_)
    scoreboard_.loseBelow(lostBelow(now));
}

Seq Tcb::lostBelow(time_point now) {
  const Seq highest = highestSackLeft();
  // Until the path has shown that it reorders, every hole below a SACKed block is lost.
  if (!reorderSeen_ || !rtt_.smoothed())
    return highest;
  // Then time tells (RFC 8985), by the same rule as for retransmissions: a segment is lost once
  // one sent a reordering window after it has arrived, or that window has passed since the
  // latest arrival. Segments are judged in the order they left.
  const auto reorder = reorderWindow();
  Seq lost = sndUna_;
  for (const LossScoreboard::Sent& m : scoreboard_.sends()) {
    if (lost >= highest || m.at > rackXmit_)
      break;  // above every block, or nothing sent after it has arrived yet
    if (rackXmit_ - m.at > reorder || now - rackAckedAt_ >= reorder) {
      lost = m.end;
      continue;
    }
    const time_point due = rackAckedAt_ + reorder;
    if (!rackCheckAt_ || due < *rackCheckAt_)
      rackCheckAt_ = due;
    break;
  }
  return Seq::min(lost, highest);
}

bool Tcb::lossIndicated(time_point now) {
  if (dupAcks_ >= 3)
    return true;
  if (!sackEnabled_ || !scoreboard_.anySacked())
    return false;
  if (reorderSeen_ && !probeSent_ && lostBelow(now) <= sndUna_)
    return false;
  // Three segments SACKed above a hole; fewer when no more than that are in flight (early
  // retransmit, RFC 5827); and any SACK that answers a tail loss probe.
  const std::uint32_t flight = flightSize();
  const std::uint32_t threshold =
      std::min<std::uint32_t>(3u * sndMss_, flight > sndMss_ ? flight - sndMss_ : flight);
  return sackedBytes() >= threshold || probeSent_;
}

void Tcb::updateScoreboard(const wire::TcpOptions& o, std::size_t first) {
  for (std::size_t i = first; i < o.sackCount; ++i)
    scoreboard_.sack(Range(o.sack[i].left, o.sack[i].right), sndUna_, sndNxt_);
}

void Tcb::onDuplicateReported() {
  ++counters_.dsacks;
  if (dsackRoundEnd_ && sndUna_ < *dsackRoundEnd_)
    return;
  dsackRoundEnd_ = sndNxt_;
  reorderSeen_ = true;
  reorderScale_ = std::min(reorderScale_ + 1, kMaxReorderScale);
  reorderScaleRecoveries_ = kReorderScaleRecoveries;
}

std::chrono::microseconds Tcb::reorderWindow() const {
  const auto srtt = rtt_.smoothed();
  const auto base =
      std::max<std::chrono::microseconds>(srtt ? *srtt / 4 : kReorderMin, kReorderMin);
  return base * reorderScale_;
}

void Tcb::updateModel(Seq deliveredBefore, time_point now) {
  if (!model_)
    return;
  const Seq deliveredNow = deliveredSeq();
  const std::uint64_t delivered = deliveredTotal();
  const std::uint32_t fresh =
      delivered > lastDelivered_ ? static_cast<std::uint32_t>(delivered - lastDelivered_) : 0;
  lastDelivered_ = std::max(lastDelivered_, delivered);
  const bool roundDone = deliveredNow >= roundEnd_ && deliveredNow > deliveredBefore;
  if (roundDone)
    roundEnd_ = sndNxt_;
  const bool inStartup = model_->phase() == RateModel::Phase::Startup;
  model_->onAck(lastDelivered_, fresh, roundDone, pipe(), appLimited_, counters_.retransmittedBytes,
                now);
  appLimited_ = false;
  if (roundDone) {
    if (inStartup && model_->phase() != RateModel::Phase::Startup && peerWindowHeldRound_ &&
        model_->minRtt() >= kSlowProbingRtt)
      startupEndWindow_ = sndWnd_;
    peerWindowHeldRound_ = false;
  }
  resumeStartupIfThePeerWindowOpened();
  cwnd_ = model_->window();
}

void Tcb::resumeStartupIfThePeerWindowOpened() {
  // A receiver's window held behind a hole stays flat for a round trip or more, and three such
  // rounds look like a full pipe; probing would then take seconds to climb to the path's rate.
  // Each resumption needs the window half as large again, so there are few.
  if (!startupEndWindow_ || sndWnd_ < *startupEndWindow_ + *startupEndWindow_ / 2)
    return;
  startupEndWindow_.reset();
  model_->resumeStartup();
}

Seq Tcb::deliveredSeq() const {
  return scoreboard_.highestDelivered(sndUna_);
}

std::uint64_t Tcb::deliveredTotal() const {
  return deliveredAcked_ + sackedBytes();
}

void Tcb::enterRecovery(time_point now) {
  // Loss alone does not shrink the window: the model follows the delivery rate.
  ++counters_.recoveries;
  inRecovery_ = true;
  recover_ = sndNxt_;
  // Holes below the scoreboard's resendNext() were retransmitted in the recovery that just
  // ended (data sent during it was lost too) and are still on their way: the order of arrival
  // tells if they are lost.
  if (sackEnabled_)
    scoreboard_.lose(Seq::max(scoreboard_.resendNext(), sndUna_),
                     Seq::max(sndUna_ + 1, lostBelow(now)));
  else
    scoreboard_.lose(sndUna_, sndUna_ + sndMss_);
  sendRetransmission(now);  // fast retransmit goes out whatever the pipe says
}

void Tcb::processData(const wire::TcpSegmentView& seg, time_point now) {
  Seq seq(seg.header.seq);
  std::span<const std::uint8_t> data = seg.payload;
  if (seq < rcvNxt_) {
    const std::uint32_t skip = rcvNxt_ - seq;
    noteDuplicate(seg);
    if (skip >= data.size()) {
      sendAck(now);
      return;
    }
    data = data.subspan(skip);
    seq = rcvNxt_;
  }
  if (seq >= rcvAdvRight_) {
    sendAck(now);
    return;
  }
  if (seq + static_cast<std::uint32_t>(data.size()) > rcvAdvRight_)
    data = data.first(rcvAdvRight_ - seq);
  if (seq + static_cast<std::uint32_t>(data.size()) == rcvAdvRight_)
    ++counters_.windowLimitedSegments;

  if (seq != rcvNxt_) {
    // News goes out at once (a duplicate ACK with SACK): a new hole, or data below the highest
    // block, which the batch's one ACK may leave out of its few blocks, so that the sender would
    // take a retransmission there for lost. Data extending the highest block waits for that ACK.
    if (storeOutOfOrder(seq, data))
      sendAck(now);
    else
      noteDataReceived(data.size(), now, true);
    return;
  }
  if (!reserveRing(recvRing_, recvCharged_, recvRing_.size() + data.size())) {
    ++counters_.outOfMemoryDropped;
    sendAck(now);  // the tunnel's memory is spent: the peer sends it again
    return;
  }
  recvRing_.writeAt(recvRing_.size(), data);
  recvRing_.commit(data.size());
  rcvNxt_ += static_cast<std::uint32_t>(data.size());
  receivedSinceGrowth_ += data.size();
  const bool filledHole = !outOfOrder_.empty();
  const Seq reached = outOfOrder_.takeUpTo(rcvNxt_);
  recvRing_.commit(reached - rcvNxt_);
  rcvNxt_ = reached;
  if (filledHole || (seg.header.flags & kPsh)) {
    sendAck(now);
    return;
  }
  noteDataReceived(data.size(), now);
}

bool Tcb::storeOutOfOrder(Seq seq, std::span<const std::uint8_t> data) {
  if (data.empty())
    return true;
  const Range r{seq, seq + static_cast<std::uint32_t>(data.size())};
  const bool merges = outOfOrder_.joins(r);
  const bool duplicate = outOfOrder_.holds(r);
  if (duplicate)
    outOfOrder_.noteDuplicate(r);
  ++counters_.outOfOrderSegments;
  const std::size_t offset = recvRing_.size() + (seq - rcvNxt_);
  if (!merges && outOfOrder_.ranges() >= kMaxOutOfOrderRanges) {
    ++counters_.outOfOrderDropped;
    return true;
  }
  if (!reserveRing(recvRing_, recvCharged_, offset + data.size())) {
    ++counters_.outOfMemoryDropped;
    return true;
  }
  recvRing_.writeAt(offset, data);
  outOfOrder_.add(r);
  receivedSinceGrowth_ += data.size();
  return duplicate || !merges || !outOfOrder_.inHighest(r);
}

void Tcb::noteDataReceived(std::size_t bytes, time_point now, bool outOfOrder) {
  unackedBytes_ += bytes;
  if (outOfOrder && unackedBytes_ >= kAckAtOnceSegments * receiveMss()) {
    sendAck(now);
    return;
  }
  if (outOfOrder || unackedBytes_ >= 2u * receiveMss())
    ackDue_ = true;
  if (!delayedAckAt_)
    delayedAckAt_ = now + kDelayedAck;
}

void Tcb::flushAck(time_point now) {
  if (ackDue_)
    sendAck(now);
}

void Tcb::processFin(time_point now) {
  finReceived_ = true;
  rcvNxt_ += 1;
  rcvAdvRight_ = Seq::max(rcvAdvRight_, rcvNxt_);
  switch (state_) {
    case TcpState::Established:
      state_ = TcpState::CloseWait;
      break;
    case TcpState::FinWait1:
      state_ = TcpState::Closing;
      break;
    case TcpState::FinWait2:
      enterTimeWait(now);
      break;
    default:
      break;
  }
  sendAck(now);
}

void Tcb::challengeAck(time_point now) {
  if (now - challengeWindowStart_ >= std::chrono::seconds(1)) {
    challengeWindowStart_ = now;
    challengeCount_ = 0;
  }
  if (++challengeCount_ > kChallengeAcksPerSecond)
    return;
  sendAck(now);
}

// ---- sending ----------------------------------------------------------------------------------

Seq Tcb::dataEnd() const {
  return sndBufSeq_ + static_cast<std::uint32_t>(sendRing_.size());
}

std::size_t Tcb::sendSpace() const {
  if (finQueued_ || state_ == TcpState::Closed)
    return 0;
  const std::size_t size = sendRing_.size();
  if (sendLimit_ <= size)
    return 0;
  if (canHold(sendRing_, sendLimit_))
    return sendLimit_ - size;
  // The budget cannot grow the ring to the limit: what it holds now, or the smallest buffer.
  const std::size_t holdable = std::max(sendRing_.capacity(), kTcpMinimumBuffer);
  return holdable > size ? std::min(holdable, sendLimit_) - size : 0;
}

std::size_t Tcb::write(std::span<const std::uint8_t> data, time_point now) {
  const std::size_t n = std::min(data.size(), sendSpace());
  if (n == 0)
    return 0;
  reserveRing(sendRing_, sendCharged_, sendRing_.size() + n);  // sendSpace() made sure it can
  sendRing_.append(data.first(n));
  output(now);
  return n;
}

void Tcb::shutdownSend(time_point now) {
  if (finQueued_ || state_ == TcpState::Closed)
    return;
  finQueued_ = true;
  output(now);
}

void Tcb::close(time_point now) {
  if (closedByUser_)
    return;
  closedByUser_ = true;
  switch (state_) {
    case TcpState::Closed:
    case TcpState::TimeWait:
      releaseBuffers();
      return;
    case TcpState::SynSent:
      enterClosed(asio::error::operation_aborted);
      return;
    default:
      break;
  }
  if (recvRing_.size() > 0) {
    abort(asio::error::connection_aborted);
    return;
  }
  if (state_ == TcpState::FinWait2)
    finWait2At_ = now + kFinWait2Timeout;
  shutdownSend(now);
}

void Tcb::abort(std::error_code reason) {
  const bool synchronized =
      state_ != TcpState::Closed && state_ != TcpState::SynSent && state_ != TcpState::TimeWait;
  if (synchronized)
    sendRst(sndNxt_);
  enterClosed(reason);
}

void Tcb::drop(std::error_code reason) {
  enterClosed(reason);
}

void Tcb::fillAckFields(wire::TcpHeader& h, time_point now) {
  h.srcPort = config_.localPort;
  h.dstPort = config_.remotePort;
  h.ack = rcvNxt_.value();
  h.flags |= kAck;
  h.window = static_cast<std::uint16_t>(std::min<std::uint32_t>(windowToAdvertise(), 0xffff));
  if (tsEnabled_) {
    h.options.hasTimestamps = true;
    h.options.tsVal = tsNow(now);
    h.options.tsEcr = tsRecent_;
  }
  if (sackEnabled_)
    outOfOrder_.report(h.options, tsEnabled_ ? 3 : 4);
  lastAckSent_ = rcvNxt_;
  unackedBytes_ = 0;
  ackDue_ = false;
  delayedAckAt_.reset();
}

void Tcb::noteDuplicate(const wire::TcpSegmentView& seg) {
  const Seq seq(seg.header.seq);
  if (seg.payload.empty() || seq >= rcvNxt_)
    return;
  const auto len = static_cast<std::uint32_t>(seg.payload.size());
  outOfOrder_.noteDuplicate(Range{seq, Seq::min(seq + len, rcvNxt_)});
}

void Tcb::emit(Seq seq, std::uint8_t flags, std::uint32_t offset, std::uint32_t len,
               time_point now) {
  wire::TcpHeader h;
  h.seq = seq.value();
  h.flags = flags;
  fillAckFields(h, now);
  if (len == 0)
    ++counters_.acksSent;
  if (len > 0) {
    ++counters_.dataSegments;
    if (seq < sndNxt_) {
      ++counters_.retransmittedSegments;
      counters_.retransmittedBytes += len;
    }
  }
  auto [a, b] = sendRing_.peek(offset, len);
  out_.transmit(h, a, b);
}

void Tcb::sendAck(time_point now) {
  if (state_ == TcpState::Closed || state_ == TcpState::SynSent)
    return;
  emit(sndNxt_, 0, 0, 0, now);
}

void Tcb::sendRst(Seq seq) {
  wire::TcpHeader h;
  h.srcPort = config_.localPort;
  h.dstPort = config_.remotePort;
  h.seq = seq.value();
  h.flags = kRst;
  out_.transmit(h, {}, {});
}

void Tcb::output(time_point now) {
  switch (state_) {
    case TcpState::Closed:
    case TcpState::SynSent:
    case TcpState::SynReceived:
    case TcpState::TimeWait:
      return;
    default:
      break;
  }
  while (true) {
    if (pipe() >= cwnd_) {
      if (sndNxt_ < dataEnd())
        ++counters_.congestionWindowStops;
      break;
    }
    if (scoreboard_.relostBytes() > 0) {
      if (paced(now) || !sendRelost(now))
        break;
      notePaced(sndMss_, now);
      continue;
    }
    if (lostNotRetransmitted() > 0) {
      // Retransmissions keep to the pacing too: a burst of them into the queue that just
      // overflowed would be lost again.
      if (paced(now) || !sendRetransmission(now))
        break;
      notePaced(sndMss_, now);
      continue;
    }
    if (!sendNewData(now))
      break;
  }
  const bool unsent = sndNxt_ < dataEnd() || (finQueued_ && !finSent_);
  // Rounds say little about the path once the application leaves room unfilled; a buffer full
  // of what is in flight (holes and what was SACKed above them) is the sender's limit instead.
  if (!unsent && pipe() < cwnd_ && sendRing_.size() < sendLimit_)
    appLimited_ = true;
  // Data waits and nothing is in flight (or only a zero-window probe): no ACK may come to move
  // it on, so the persist (override) timer must run. A window below one segment counts too.
  const bool stalled = flightSize() == 0 || (sndWnd_ == 0 && sndNxt_ <= sndUna_ + 1);
  if (unsent && stalled && !persisting_) {
    persisting_ = true;
    rtxAt_ = now + std::min(kRtoMax, rtt_.rto() * (1 << std::min(backoff_, 10)));
  }
}

bool Tcb::sendRetransmission(time_point now) {
  const auto hole = scoreboard_.nextHole(sndUna_, sndNxt_, sndMss_);
  if (!hole)
    return false;
  const Seq seq = hole->left, end = hole->right;
  const Seq dataStop = Seq::min(end, dataEnd());
  std::uint8_t flags = 0;
  if (finSent_ && end == dataEnd() + 1)
    flags |= kFin;
  const std::uint32_t len = seq < dataStop ? dataStop - seq : 0;
  if (len == 0 && !(flags & kFin)) {
    scoreboard_.skipTo(end);
    return false;
  }
  emit(seq, flags, seq - sndBufSeq_, len, now);
  scoreboard_.resent({seq, seq + len}, end, now);
  if (seq == sndUna_)
    noteHeadRetransmit(seq, now);
  return true;
}

bool Tcb::paced(time_point now) {
  if (pacedUntil_ <= now + kPacingQuantum)
    return false;
  // Not as soon as one segment may go but once half a quantum may: one wake-up then sends a
  // run of segments, and the other half covers the timer's lateness without losing rate.
  pacingAt_ = pacedUntil_ - kPacingQuantum / 2;
  return true;
}

void Tcb::notePaced(std::uint32_t bytes, time_point now) {
  // At the model's rate once it has one, whatever the round trip: the window does not shrink
  // for loss, so a burst into a full queue (a slow peer's socket) would only be lost again.
  // Before that, from 2 ms of round trip up, twice the window per round trip.
  double rate = model_ ? model_->pacingRate() : 0;
  const auto srtt = rtt_.smoothed();
  if (rate <= 0 && srtt && *srtt >= kPacingMinRtt)
    rate = 2.0 * cwnd_ / std::chrono::duration<double>(*srtt).count();
  if (rate <= 0)
    return;
  const auto spacing =
      std::chrono::duration_cast<TcpClock::duration>(std::chrono::duration<double>(bytes / rate));
  pacedUntil_ = std::max(pacedUntil_, now) + spacing;
}

bool Tcb::sendNewData(time_point now) {
  const std::uint32_t avail = sndNxt_ < dataEnd() ? dataEnd() - sndNxt_ : 0;
  const Seq wndEdge = sndUna_ + sndWnd_;
  const std::uint32_t usable = wndEdge > sndNxt_ ? wndEdge - sndNxt_ : 0;
  if (avail > usable && usable < sndMss_)
    peerWindowHeldRound_ = true;
  if (paced(now))
    return false;
  const std::uint32_t p = pipe();
  const std::uint32_t cwndRoom = cwnd_ > p ? cwnd_ - p : 0;
  std::uint32_t len = std::min({avail, std::uint32_t(sndMss_), usable, cwndRoom});
  if (avail > 0 && usable == 0)
    ++counters_.peerWindowStops;
  if (len < avail && len < sndMss_) {
    // Sender-side silly window avoidance: wait for a full segment unless the peer's window
    // will not get bigger than this.
    if (len == cwndRoom || len < maxSndWnd_ / 2)
      return false;
  }
  const bool canFin = finQueued_ && !finSent_ && len == avail &&
                      (state_ == TcpState::Established || state_ == TcpState::CloseWait);
  if (len == 0 && !canFin)
    return false;
  std::uint8_t flags = 0;
  if (len > 0 && len == avail)
    flags |= kPsh;
  if (canFin)
    flags |= kFin;
  emit(sndNxt_, flags, sndNxt_ - sndBufSeq_, len, now);
  sndNxt_ += len;
  if (canFin) {
    finSent_ = true;
    sndNxt_ += 1;
    state_ = state_ == TcpState::Established ? TcpState::FinWait1 : TcpState::LastAck;
  }
  scoreboard_.sent(sndNxt_, now);
  notePaced(len, now);
  persisting_ = false;  // an ACK is due now
  // The probe timeout depends on the flight, so it follows each transmission.
  if (!rtxAt_ || probePending_ || flightSize() - len <= sndMss_)
    armRetransmit(now);
  return true;
}

bool Tcb::retransmissionLost(time_point now) const {
  // Data sent after the retransmission of the first hole arrived, but the hole is still open:
  // the retransmission itself was lost. Without this only the RTO would find out. When no new
  // data could follow it (a full send buffer or window), time tells instead: ACKs still come
  // but none for it well over a round trip later (RFC 8985 allows a quarter round trip for
  // reordering).
  std::optional<std::chrono::microseconds> timeout;
  if (const auto srtt = rtt_.smoothed())
    timeout = *srtt + *srtt / 4 * reorderScale_ + kPacingQuantum;
  return scoreboard_.headResendLost(sndUna_, 3u * sndMss_, now, timeout);
}

void Tcb::noteHeadRetransmit(Seq seq, time_point now) {
  scoreboard_.headResent(seq, sndNxt_, now);
  headLossCheckAt_.reset();
  if (const auto srtt = rtt_.smoothed())
    headLossCheckAt_ =
        now + *srtt + *srtt / 4 * reorderScale_ + kPacingQuantum + std::chrono::microseconds(1);
}

void Tcb::resendLostHead(time_point now) {
  if (scoreboard_.relostAt(sndUna_)) {
    sendRelost(now);  // already found lost by the order of retransmissions
    return;
  }
  const Seq resume = scoreboard_.rewindTo(sndUna_);
  sendRetransmission(now);
  scoreboard_.skipTo(resume);
}

void Tcb::noteDeliveredSendTime(Seq right, time_point now) {
  // Only data sent once tells which transmission arrived.
  if (const auto* mark = scoreboard_.sentOnceFor(right))
    noteDeliveredAt(mark->at, now);
}

void Tcb::noteDeliveredAt(time_point sentAt, time_point now) {
  if (sentAt <= rackXmit_)
    return;
  rackXmit_ = sentAt;
  rackAckedAt_ = now;
}

void Tcb::detectLostRetransmissions(time_point now) {
  if (!sackEnabled_)
    return;  // without SACK only partial ACKs tell, and NewReno acts on those
  // A retransmission that arrived tells when the path last delivered, unless it was covered
  // sooner than half the shortest round trip after it left: then the original arrived (its
  // SACK was late), and taking the retransmission's send time would judge everything resent
  // shortly before it lost.
  const auto minRtt = model_ && model_->minRtt() != std::chrono::microseconds::max()
                          ? model_->minRtt()
                          : std::chrono::microseconds(0);
  if (const auto at = scoreboard_.takeArrivedResends(sndUna_, now, minRtt / 2))
    noteDeliveredAt(*at, now);
  if (rtt_.smoothed()) {
    // Only the order of arrival counts, never a delay alone: a queue that grows delays
    // everything alike, and taking that for loss would fill it with copies.
    const auto reorder = reorderWindow();
    if (scoreboard_.loseResends(sndUna_, rackXmit_, reorder, now - rackAckedAt_ >= reorder)) {
      const time_point due = rackAckedAt_ + reorder;
      if (!rackCheckAt_ || due < *rackCheckAt_)
        rackCheckAt_ = due;
    }
  }
  scoreboard_.pruneRelost(sndUna_);
}

bool Tcb::sendRelost(time_point now) {
  const auto r = scoreboard_.takeRelost(sndUna_, dataEnd(), sndMss_, now);
  if (!r)
    return false;
  emit(r->left, 0, r->left - sndBufSeq_, r->right - r->left, now);
  if (r->left == sndUna_)
    noteHeadRetransmit(r->left, now);
  return true;
}

std::uint32_t Tcb::sackedBytes() const {
  if (!sackEnabled_)
    return std::min<std::uint32_t>(std::uint32_t(dupAcks_) * sndMss_, flightSize());
  return scoreboard_.sackedBytes();
}

std::uint32_t Tcb::lostNotRetransmitted() const {
  return scoreboard_.lostNotResent(sndUna_, sndNxt_);
}

Seq Tcb::highestSackLeft() const {
  return scoreboard_.highestLeft(sndUna_);
}

std::uint32_t Tcb::pipe() const {
  const std::uint32_t gone = sackedBytes() + lostNotRetransmitted() + scoreboard_.relostBytes();
  return flightSize() > gone ? flightSize() - gone : 0;
}

// ---- timers -----------------------------------------------------------------------------------

std::optional<Tcb::time_point> Tcb::nextTimer() const {
  std::optional<time_point> next;
  for (const auto& t : {delayedAckAt_, rtxAt_, timeWaitAt_, finWait2At_, pacingAt_,
                        headLossCheckAt_, rackCheckAt_}) {
    if (t && (!next || *t < *next))
      next = t;
  }
  return next;
}

void Tcb::onTimer(time_point now) {
  if (pacingAt_ && now >= *pacingAt_) {
    pacingAt_.reset();
    output(now);
  }
  if (delayedAckAt_ && now >= *delayedAckAt_)
    sendAck(now);
  if (rackCheckAt_ && now >= *rackCheckAt_) {
    rackCheckAt_.reset();
    judgeFirstTransmissions(now);
    detectLostRetransmissions(now);
    output(now);
  }
  if (headLossCheckAt_ && now >= *headLossCheckAt_) {
    headLossCheckAt_.reset();
    if (retransmissionLost(now))
      resendLostHead(now);
  }
  if (rtxAt_ && now >= *rtxAt_) {
    rtxAt_.reset();
    if (persisting_)
      onPersistTimer(now);
    else if (probePending_ && flightSize() > 0)
      sendTailLossProbe(now);
    else
      onRetransmitTimer(now);
  }
  if (timeWaitAt_ && now >= *timeWaitAt_)
    enterClosed({});
  if (finWait2At_ && now >= *finWait2At_ && state_ == TcpState::FinWait2)
    enterClosed({});
}

void Tcb::armRetransmit(time_point now) {
  const auto rto = std::min(kRtoMax, rtt_.rto() * (1 << std::min(backoff_, 10)));
  probePending_ = false;
  const auto srtt = rtt_.smoothed();
  const bool probe = srtt && !probeSent_ && !inRecovery_ && backoff_ == 0 &&
                     (state_ == TcpState::Established || state_ == TcpState::CloseWait);
  if (probe) {
    std::chrono::microseconds pto = std::max<std::chrono::microseconds>(2 * *srtt, kProbeMin);
    if (flightSize() <= sndMss_)
      pto = std::max<std::chrono::microseconds>(pto, *srtt * 3 / 2 + kWorstDelayedAck);
    if (pto < rto) {
      probePending_ = true;
      rtxAt_ = now + pto;
      return;
    }
  }
  rtxAt_ = now + rto;
}

void Tcb::sendTailLossProbe(time_point now) {
  probePending_ = false;
  probeSent_ = true;
  const std::uint32_t avail = sndNxt_ < dataEnd() ? dataEnd() - sndNxt_ : 0;
  const std::uint32_t usable = sndUna_ + sndWnd_ > sndNxt_ ? sndUna_ + sndWnd_ - sndNxt_ : 0;
  const std::uint32_t fresh = std::min({avail, usable, std::uint32_t(sndMss_)});
  if (fresh > 0) {
    emit(sndNxt_, fresh == avail ? kPsh : 0, sndNxt_ - sndBufSeq_, fresh, now);
    sndNxt_ += fresh;
  } else {
    // Resend the last segment: its ACK tells what else went missing.
    const Seq end = Seq::min(sndNxt_, dataEnd());
    const std::uint32_t len = std::min<std::uint32_t>(end - Seq::min(sndUna_, end), sndMss_);
    const Seq seq = end - len;
    const bool fin = finSent_;
    emit(fin && len == 0 ? dataEnd() : seq, fin ? kFin : 0, seq - sndBufSeq_, len, now);
  }
  rtxAt_ = now + std::min(kRtoMax, rtt_.rto());
}

void Tcb::onRetransmitTimer(time_point now) {
  if (state_ == TcpState::SynSent || state_ == TcpState::SynReceived) {
    if (++backoff_ > kMaxSynRetries) {
      enterClosed(asio::error::timed_out);
      return;
    }
    sendSyn(now);
    armRetransmit(now);
    return;
  }
  if (flightSize() == 0 || state_ == TcpState::Closed || state_ == TcpState::TimeWait)
    return;
  if (++backoff_ > kMaxDataRetries) {
    abort(asio::error::timed_out);
    return;
  }
  // The flight starts again from one segment; once everything outstanding now is delivered
  // the window returns to what it was, not to what the pipe held at this moment (with most
  // of the flight SACKed that is a segment or two).
  ++counters_.timeouts;
  if (model_) {
    model_->onTimeout();
    cwnd_ = model_->window();
  }
  timeoutRecovery_ = true;
  inRecovery_ = false;
  dupAcks_ = 0;
  recover_ = sndNxt_;
  // The receiver may have dropped what it SACKed, but that is rare: the first timeout keeps
  // the scoreboard so that data already delivered is not sent again; a second one in a row
  // drops it.
  if (backoff_ > 1)
    scoreboard_.forgetSacks();
  scoreboard_.resendAll(sndUna_, sndNxt_);  // everything unSACKed is sent again from the start
  rackCheckAt_.reset();
  sendRetransmission(now);
  armRetransmit(now);
}

void Tcb::onPersistTimer(time_point now) {
  if (sndWnd_ != 0) {
    // The override: what the window takes goes now, even below one segment.
    persisting_ = false;
    backoff_ = 0;
    const std::uint32_t avail = sndNxt_ < dataEnd() ? dataEnd() - sndNxt_ : 0;
    const std::uint32_t usable = sndUna_ + sndWnd_ > sndNxt_ ? sndUna_ + sndWnd_ - sndNxt_ : 0;
    const std::uint32_t len = std::min({avail, usable, std::uint32_t(sndMss_)});
    if (len > 0 && flightSize() == 0) {
      emit(sndNxt_, len == avail ? kPsh : 0, sndNxt_ - sndBufSeq_, len, now);
      sndNxt_ += len;
      scoreboard_.sent(sndNxt_, now);
      armRetransmit(now);
    }
    output(now);
    return;
  }
  if (closedByUser_ && backoff_ >= kMaxPersistBackoff) {
    abort(asio::error::timed_out);  // nobody waits for this data; the peer may never read it
    return;
  }
  // The probe carries one byte: receivers do not answer empty probes reliably.
  if (sndNxt_ == sndUna_ && sndNxt_ < dataEnd()) {
    emit(sndNxt_, 0, sndNxt_ - sndBufSeq_, 1, now);
    sndNxt_ += 1;
  } else if (sndUna_ < dataEnd()) {
    emit(sndUna_, 0, sndUna_ - sndBufSeq_, 1, now);
  } else if (finQueued_ && !finSent_) {
    persisting_ = false;
    output(now);
    return;
  }
  backoff_ = std::min(backoff_ + 1, kMaxPersistBackoff);
  rtxAt_ = now + std::min(kRtoMax, rtt_.rto() * (1 << backoff_));
}

void LossScoreboard::sack(SeqRange block, Seq una, Seq nxt) {
  if (block.right <= block.left || block.left <= una || block.right > nxt)
    return;
  insertRange(sacked_, block);
}

std::optional<LossScoreboard::Sent> LossScoreboard::acked(Seq ack) {
  if (resendNext_ < ack)
    resendNext_ = ack;
  if (lostEnd_ < ack)
    lostEnd_ = ack;
  dropBelow(sacked_, ack);
  std::optional<Sent> newest;
  while (!sent_.empty() && sent_.front().end <= ack) {
    newest = sent_.front();
    sent_.pop_front();
  }
  if (newest && newest->end <= resentUpTo_)
    return std::nullopt;
  return newest;
}

const LossScoreboard::Sent* LossScoreboard::sentOnceFor(Seq right) const {
  if (right <= resentUpTo_)
    return nullptr;
  const auto it = std::lower_bound(sent_.begin(), sent_.end(), right,
                                   [](const Sent& s, Seq r) { return s.end < r; });
  return it == sent_.end() ? nullptr : &*it;
}

void LossScoreboard::clear() {
  sacked_.clear();
  sent_.clear();
  resent_.clear();
  relost_.clear();
  relostBytes_ = 0;
}

std::uint32_t LossScoreboard::sackedBytes() const {
  std::uint32_t sum = 0;
  for (const SeqRange& r : sacked_)
    sum += r.right - r.left;
  return sum;
}

std::uint32_t LossScoreboard::sackedWithin(Seq from, Seq to) const {
  std::uint32_t sum = 0;
  for (const SeqRange& r : sacked_) {
    const Seq l = Seq::max(r.left, from), rr = Seq::min(r.right, to);
    if (l < rr)
      sum += rr - l;
  }
  return sum;
}

Seq LossScoreboard::skipSacked(Seq seq) const {
  for (const SeqRange& r : sacked_) {
    if (r.left <= seq && seq < r.right)
      seq = r.right;
  }
  return seq;
}

Seq LossScoreboard::holeEnd(Seq seq, Seq end) const {
  for (const SeqRange& r : sacked_) {
    if (seq < r.left && r.left < end)
      end = r.left;
  }
  return end;
}

bool LossScoreboard::covers(SeqRange r) const {
  return std::any_of(sacked_.begin(), sacked_.end(),
                     [&](const SeqRange& s) { return s.left <= r.left && r.right <= s.right; });
}

void LossScoreboard::appendUnsacked(SeqRange r, std::vector<SeqRange>& out) const {
  Seq from = r.left;
  for (const SeqRange& s : sacked_) {
    if (s.right <= from || r.right <= s.left)
      continue;
    if (from < s.left)
      out.push_back({from, s.left});
    from = Seq::max(from, s.right);
  }
  if (from < r.right)
    out.push_back({from, r.right});
}

void LossScoreboard::start(Seq iss) {
  resendNext_ = lostEnd_ = resentUpTo_ = iss;
}

std::optional<SeqRange> LossScoreboard::nextHole(Seq una, Seq nxt, std::uint32_t mss) {
  const Seq seq = skipSacked(Seq::max(resendNext_, una));
  const Seq limit = Seq::min(lostEnd_, nxt);
  if (seq >= limit) {
    resendNext_ = Seq::max(resendNext_, limit);
    return std::nullopt;
  }
  return SeqRange{seq, holeEnd(seq, Seq::min(limit, seq + mss))};
}

void LossScoreboard::resent(SeqRange sent, Seq holeEnd, time_point at) {
  if (sent.left < sent.right)
    resent_.push_back({sent.left, sent.right, at});
  resendNext_ = holeEnd;
  resentUpTo_ = Seq::max(resentUpTo_, holeEnd);
}

std::uint32_t LossScoreboard::lostNotResent(Seq una, Seq nxt) const {
  const Seq start = Seq::max(resendNext_, una);
  const Seq end = Seq::min(lostEnd_, nxt);
  if (start >= end)
    return 0;
  return end - start - sackedWithin(start, end);
}

void LossScoreboard::resendAll(Seq una, Seq nxt) {
  resentUpTo_ = nxt;
  resendNext_ = una;
  lostEnd_ = nxt;
  resent_.clear();
  relost_.clear();
  relostBytes_ = 0;
}

Seq LossScoreboard::rewindTo(Seq una) {
  std::erase_if(resent_, [&](const Resent& r) { return r.left <= una && una < r.right; });
  const Seq was = resendNext_;
  resendNext_ = una;
  return was;
}

bool LossScoreboard::headResendLost(Seq una, std::uint32_t overtaking, time_point now,
                                    std::optional<std::chrono::microseconds> timeout) const {
  if (!head_ || head_->seq != una || !anySacked())
    return false;
  if (highestDelivered(una) >= head_->sentBefore + overtaking)
    return true;
  return timeout && now - head_->at > *timeout;
}

std::optional<LossScoreboard::time_point> LossScoreboard::takeArrivedResends(
    Seq una, time_point now, std::chrono::microseconds minAge) {
  std::optional<time_point> latest;
  std::erase_if(resent_, [&](const Resent& r) {
    if (r.right > una && !covers(SeqRange{Seq::max(r.left, una), r.right}))
      return false;
    if (now - r.at >= minAge && (!latest || r.at > *latest))
      latest = r.at;
    return true;
  });
  return latest;
}

bool LossScoreboard::loseResends(Seq una, time_point latest, std::chrono::microseconds window,
                                 bool passed) {
  bool waiting = false;
  std::erase_if(resent_, [&](const Resent& r) {
    if (r.at > latest)
      return false;  // nothing sent after it has arrived yet
    if (latest - r.at > window || passed) {
      insertRange(relost_, SeqRange{Seq::max(r.left, una), r.right});
      return true;
    }
    waiting = true;
    return false;
  });
  return waiting;
}

void LossScoreboard::pruneRelost(Seq una) {
  dropBelow(relost_, una);
  relostBytes_ = 0;
  std::vector<SeqRange> left;
  for (const SeqRange& r : relost_)
    appendUnsacked(r, left);
  for (const SeqRange& r : left)
    relostBytes_ += r.right - r.left;
  relost_ = std::move(left);
}

std::optional<SeqRange> LossScoreboard::takeRelost(Seq una, Seq dataEnd, std::uint32_t mss,
                                                   time_point at) {
  while (!relost_.empty()) {
    SeqRange& r = relost_.front();
    const Seq seq = Seq::max(r.left, una);
    const Seq end = Seq::min(Seq::min(r.right, seq + mss), dataEnd);
    if (seq >= end) {
      relostBytes_ -= std::min(relostBytes_, r.right - r.left);
      relost_.erase(relost_.begin());
      continue;
    }
    resent_.push_back({seq, end, at});
    relostBytes_ -= std::min(relostBytes_, end - r.left);
    r.left = end;
    if (r.left >= r.right)
      relost_.erase(relost_.begin());
    return SeqRange{seq, end};
  }
  return std::nullopt;
}

bool ReassemblyQueue::joins(SeqRange r) const {
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [&](const SeqRange& o) { return o.left <= r.right && r.left <= o.right; });
}

bool ReassemblyQueue::holds(SeqRange r) const {
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [&](const SeqRange& o) { return o.left <= r.left && r.right <= o.right; });
}

bool ReassemblyQueue::inHighest(SeqRange r) const {
  return !ranges_.empty() && ranges_.back().left <= r.left;
}

void ReassemblyQueue::add(SeqRange r) {
  insertRange(ranges_, r);
  const auto block = std::upper_bound(ranges_.begin(), ranges_.end(), r.left,
                                      [](Seq s, const SeqRange& b) { return s < b.left; });
  const SeqRange merged = *std::prev(block);
  std::erase_if(recent_, [&](Seq s) { return merged.left <= s && s < merged.right; });
  recent_.insert(recent_.begin(), r.left);
  if (recent_.size() > 4)
    recent_.pop_back();
}

Seq ReassemblyQueue::takeUpTo(Seq next) {
  while (!ranges_.empty() && ranges_.front().left <= next) {
    next = Seq::max(next, ranges_.front().right);
    ranges_.erase(ranges_.begin());
  }
  return next;
}

void ReassemblyQueue::report(wire::TcpOptions& o, std::size_t room) {
  if (duplicate_)
    o.sack[o.sackCount++] = {duplicate_->left.value(), duplicate_->right.value()};
  auto add = [&](const SeqRange& r) {
    for (std::size_t i = duplicate_ ? 1 : 0; i < o.sackCount; ++i) {
      if (Seq(o.sack[i].left) == r.left)
        return;
    }
    o.sack[o.sackCount++] = {r.left.value(), r.right.value()};
  };
  for (Seq seq : recent_) {
    if (o.sackCount == room)
      break;
    auto r = std::upper_bound(ranges_.begin(), ranges_.end(), seq,
                              [](Seq s, const SeqRange& b) { return s < b.left; });
    if (r != ranges_.begin() && seq < std::prev(r)->right)
      add(*std::prev(r));
  }
  // Blocks not changed lately, the highest first.
  for (auto it = ranges_.rbegin(); it != ranges_.rend() && o.sackCount < room; ++it)
    add(*it);
  duplicate_.reset();
}

void RttEstimator::sample(std::chrono::microseconds r) {
  using std::chrono::microseconds;
  if (!srtt_) {
    srtt_ = r;
    rttvar_ = r / 2;
  } else {
    const microseconds delta = *srtt_ > r ? *srtt_ - r : r - *srtt_;
    rttvar_ = (3 * rttvar_ + delta) / 4;
    srtt_ = (7 * *srtt_ + r) / 8;
  }
  const microseconds rto = *srtt_ + std::max(microseconds(1000), 4 * rttvar_);
  rto_ = std::clamp(std::chrono::duration_cast<milliseconds>(rto), kRtoMin, kRtoMax);
}

void Tcb::releaseBuffers() {
  // Nothing more is sent, and what was received is only kept for a reader still holding on.
  sendRing_.consume(sendRing_.size());
  releaseRing(sendRing_, sendCharged_);
  scoreboard_.clear();
  rackCheckAt_.reset();
  if (closedByUser_) {
    recvRing_.consume(recvRing_.size());
    releaseRing(recvRing_, recvCharged_);
  }
}

void Tcb::enterTimeWait(time_point now) {
  releaseBuffers();
  state_ = TcpState::TimeWait;
  rtxAt_.reset();
  pacingAt_.reset();
  headLossCheckAt_.reset();
  persisting_ = false;
  finWait2At_.reset();
  timeWaitAt_ = now + kTimeWait;
}

void Tcb::enterClosed(std::error_code reason) {
  if (!error_ && reason)
    error_ = reason;
  releaseBuffers();
  state_ = TcpState::Closed;
  rtxAt_.reset();
  delayedAckAt_.reset();
  ackDue_ = false;
  timeWaitAt_.reset();
  finWait2At_.reset();
  pacingAt_.reset();
  headLossCheckAt_.reset();
  persisting_ = false;
}

// ---- windows ----------------------------------------------------------------------------------

std::uint16_t Tcb::receiveMss() const {
  return static_cast<std::uint16_t>(config_.mss - (tsEnabled_ ? 12 : 0));
}

std::uint32_t Tcb::windowToAdvertise() {
  const std::size_t free =
      std::min<std::size_t>(rcvLimit_ > recvRing_.size() ? rcvLimit_ - recvRing_.size() : 0,
                            std::size_t(0xffff) << rcvWscale_);
  const Seq potential = rcvNxt_ + static_cast<std::uint32_t>(free);
  const std::uint32_t threshold =
      std::min<std::uint32_t>(static_cast<std::uint32_t>(rcvLimit_ / 2), receiveMss());
  if (potential > rcvAdvRight_ && potential - rcvAdvRight_ >= threshold)
    rcvAdvRight_ = potential;
  // Rounding down may show the peer an edge a little short of one shown before; data up to
  // rcvAdvRight_ is still taken, so nothing it sent in good faith is dropped.
  return std::min<std::uint32_t>((rcvAdvRight_ - rcvNxt_) >> rcvWscale_, 0xffff);
}

std::size_t Tcb::read(std::span<std::uint8_t> into, time_point now) {
  const std::size_t n = recvRing_.read(into);
  if (n == 0)
    return 0;
  const bool receiving = state_ == TcpState::Established || state_ == TcpState::FinWait1 ||
                         state_ == TcpState::FinWait2;
  if (!receiving)
    return n;
  maybeGrowReceiveWindow();
  const std::uint32_t current = rcvAdvRight_ - rcvNxt_;
  const std::size_t free = rcvLimit_ > recvRing_.size() ? rcvLimit_ - recvRing_.size() : 0;
  const std::uint32_t threshold =
      std::min<std::uint32_t>(static_cast<std::uint32_t>(rcvLimit_ / 2), receiveMss());
  if (free >= 2u * current && free - current >= threshold)
    sendAck(now);  // window update
  return n;
}

void Tcb::maybeGrowReceiveWindow() {
  // Counting arrivals, holes or not, and doubling at half a window keeps the window ahead of a
  // sender in slow start. Grown by in-order data only, it stood still behind each hole for a
  // round trip, which a rate-based sender takes for a full pipe and stops its startup.
  if (receivedSinceGrowth_ < rcvLimit_ / 2 || rcvLimit_ >= config_.receiveWindowMax)
    return;
  if (recvRing_.size() > rcvLimit_ / 4)
    return;  // the reader is not keeping up; asked again after its next read
  receivedSinceGrowth_ = 0;
  const std::size_t grow = std::min(rcvLimit_, config_.receiveWindowMax - rcvLimit_);
  if (config_.budget && config_.budget->left() < grow)
    return;  // a window the tunnel's memory could not hold
  rcvLimit_ += grow;
}

void Tcb::growSendBuffer() {
  const std::size_t target = std::min<std::size_t>(2u * std::size_t(cwnd_), config_.sendBufferMax);
  if (target <= sendLimit_)
    return;
  if (config_.budget && config_.budget->left() < target - sendLimit_)
    return;
  sendLimit_ = target;
}

std::uint32_t Tcb::tsNow(time_point now) const {
  const auto ms = std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count();
  return static_cast<std::uint32_t>(ms) + config_.tsOffset;
}

}  // namespace tunnel::net
