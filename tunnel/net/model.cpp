#include "net/model.hpp"

#include <algorithm>

namespace tunnel::net {

namespace {

using std::chrono::microseconds;

// 2/ln 2: the smallest gain that still doubles the delivery rate each round.
constexpr double kStartupGain = 2.885;
constexpr double kProbeWindowGain = 2.0;
constexpr std::array<double, 8> kProbeCycle{1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr double kFullGrowth = 1.25;
constexpr int kFullRounds = 3;
constexpr std::chrono::seconds kMinRttWindow{10};
// Probing the round trip: this many segments in flight for max(kProbeRttTime, one round trip).
constexpr std::uint32_t kProbeRttSegments = 4;
constexpr std::chrono::milliseconds kProbeRttTime{200};
// Below this the round trip is the hosts' own batching, not a queue on the path; a window
// from it would leave the pipe empty between batches.
constexpr microseconds kRttFloor{2000};
constexpr std::uint32_t kMinimumSegments = 4;
// Random loss on a link rarely reaches this share of what gets through; a queue that the rate
// overflows does. It is judged over at least this many segments' worth of rounds.
constexpr double kCongestionLoss = 0.2;
constexpr std::uint32_t kLossSampleSegments = 200;
constexpr double kCongestionCut = 0.85;

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

RateModel::RateModel(std::uint32_t mss, std::uint32_t initialWindow)
    : mss_(mss), cwnd_(initialWindow) {}

double RateModel::bandwidth() const {
  return *std::max_element(rates_.begin(), rates_.end());
}

std::uint64_t RateModel::bandwidthDelayProduct() const {
  if (minRtt_ == microseconds::max())
    return 0;
  return static_cast<std::uint64_t>(bandwidth() * seconds(std::max(minRtt_, kRttFloor)));
}

double RateModel::pacingGain() const {
  switch (phase_) {
    case Phase::Startup:
      return kStartupGain;
    case Phase::Drain:
      return 1 / kStartupGain;
    case Phase::ProbeBandwidth:
      return kProbeCycle[cycleIndex_];
    case Phase::ProbeRtt:
      return 1;
  }
  return 1;
}

double RateModel::windowGain() const {
  return phase_ == Phase::ProbeBandwidth ? kProbeWindowGain : kStartupGain;
}

double RateModel::pacingRate() const {
  return pacingGain() * bandwidth();
}

void RateModel::onRttSample(microseconds rtt, time_point now) {
  // Samples through a standing queue never replace the minimum; only a probe renews it.
  if (rtt <= minRtt_) {
    minRtt_ = rtt;
    minRttAt_ = now;
  }
  if (phase_ == Phase::ProbeRtt)
    probeRttMin_ = std::min(probeRttMin_, rtt);
}

void RateModel::endRound(std::uint64_t delivered, std::uint64_t retransmitted, time_point now) {
  const auto span = now - roundStart_;
  if (roundStarted_ && span.count() > 0) {
    // Nothing can be delivered faster than it was sent: ACKs that arrive bunched, or a
    // cumulative ACK over data whose SACKs were never seen, do not raise the estimate beyond
    // the pacing rate of the round.
    double rate = double(delivered - roundStartDelivered_) / seconds(span);
    if (roundPacing_ > 0)
      rate = std::min(rate, roundPacing_);
    // A round that ran out of data says little about the path, unless it was faster still.
    double& slot = rates_[rounds_ % rates_.size()];
    if ((!roundAppLimited_ && phase_ != Phase::ProbeRtt) || rate > bandwidth())
      slot = rate;
    const std::uint64_t judged = delivered - lossStartDelivered_;
    if (judged >= std::uint64_t(kLossSampleSegments) * mss_) {
      const double lost = double(retransmitted - lossStartRetransmitted_);
      if (lost > kCongestionLoss * double(judged) && phase_ == Phase::ProbeBandwidth) {
        // The rate overflows a queue: the estimate comes down towards what got through, by a
        // sixth at most each time (one burst of loss says little of the rate that fits).
        rates_.fill(std::max(rate, kCongestionCut * bandwidth()));
      }
      lossStartDelivered_ = delivered;
      lossStartRetransmitted_ = retransmitted;
    }
    ++rounds_;
    if (phase_ == Phase::Startup && !roundAppLimited_) {
      if (bandwidth() >= fullBandwidth_ * kFullGrowth) {
        fullBandwidth_ = bandwidth();
        roundsWithoutGrowth_ = 0;
      } else if (++roundsWithoutGrowth_ >= kFullRounds) {
        filledPipe_ = true;
        phase_ = Phase::Drain;
      }
    }
  }
  roundStarted_ = true;
  roundStart_ = now;
  roundStartDelivered_ = delivered;
  roundPacing_ = pacingRate();
  roundAppLimited_ = false;
}

void RateModel::probeRoundTrip(std::uint32_t inFlight, time_point now) {
  if (phase_ != Phase::ProbeRtt) {
    if (!filledPipe_ || minRtt_ == microseconds::max() || now - minRttAt_ <= kMinRttWindow)
      return;
    phase_ = Phase::ProbeRtt;
    probeRttCwnd_ = cwnd_;
    probeRttMin_ = microseconds::max();
    probeRttEnd_.reset();
    return;
  }
  if (!probeRttEnd_) {
    if (inFlight <= kProbeRttSegments * mss_)
      probeRttEnd_ = now + std::max<microseconds>(kProbeRttTime, minRtt_);
    return;
  }
  if (now < *probeRttEnd_)
    return;
  if (probeRttMin_ != microseconds::max())
    minRtt_ = probeRttMin_;
  minRttAt_ = now;
  phase_ = Phase::ProbeBandwidth;
  cycleIndex_ = 2;  // cruise: the probe left no queue to drain
  cycleStart_ = now;
  cwnd_ = std::max(cwnd_, probeRttCwnd_);
}

void RateModel::advancePhase(std::uint32_t inFlight, time_point now) {
  probeRoundTrip(inFlight, now);
  const std::uint64_t bdp = bandwidthDelayProduct();
  if (phase_ == Phase::Drain && inFlight <= bdp) {
    phase_ = Phase::ProbeBandwidth;
    cycleIndex_ = 1;  // start by draining what startup may have left queued
    cycleStart_ = now;
    return;
  }
  if (phase_ != Phase::ProbeBandwidth)
    return;
  const auto phaseLength = std::max(minRtt_, kRttFloor);
  const bool elapsed = now - cycleStart_ >= phaseLength;
  // The downward phase ends early once the queue is gone.
  const bool drained = kProbeCycle[cycleIndex_] < 1 && inFlight <= bdp;
  if (elapsed || drained) {
    cycleIndex_ = (cycleIndex_ + 1) % kProbeCycle.size();
    cycleStart_ = now;
  }
}

void RateModel::onAck(std::uint64_t delivered, std::uint32_t newlyDelivered, bool roundDone,
                      std::uint32_t inFlight, bool appLimited, std::uint64_t retransmitted,
                      time_point now) {
  roundAppLimited_ = roundAppLimited_ || appLimited;
  roundPacing_ = std::max(roundPacing_, pacingRate());
  if (roundDone)
    endRound(delivered, retransmitted, now);
  advancePhase(inFlight, now);
  const std::uint64_t target = std::max<std::uint64_t>(
      static_cast<std::uint64_t>(windowGain() * double(bandwidthDelayProduct())),
      kMinimumSegments * mss_);
  if (phase_ == Phase::ProbeRtt) {
    cwnd_ = std::min(cwnd_, kProbeRttSegments * mss_);
    return;
  }
  std::uint64_t cwnd = cwnd_;
  if (filledPipe_)
    cwnd = std::min<std::uint64_t>(cwnd + newlyDelivered, target);
  else if (cwnd < target || bandwidth() == 0)
    cwnd += newlyDelivered;  // startup grows the window with what was delivered
  cwnd_ = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(cwnd, kMinimumSegments * mss_, std::uint64_t(1) << 30));
}

void RateModel::resumeStartup() {
  phase_ = Phase::Startup;
  filledPipe_ = false;
  fullBandwidth_ = bandwidth();
  roundsWithoutGrowth_ = 0;
}

void RateModel::onTimeout() {
  priorCwnd_ = std::max(priorCwnd_, cwnd_);
  cwnd_ = mss_;
}

void RateModel::onTimeoutRecovered() {
  cwnd_ = std::max(cwnd_, priorCwnd_);
  priorCwnd_ = 0;
}

}  // namespace tunnel::net
