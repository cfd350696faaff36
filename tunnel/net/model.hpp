#pragma once
// The sender's model of the path: the bottleneck bandwidth (the highest delivery rate of the
// last ten round trips) and the shortest round trip measured. The congestion
// window and the pacing rate follow from them, so random loss, which leaves the delivery rate
// as it was, shrinks neither; a queue that overflows shows as a delivery rate that stops
// growing, and when a fifth of what gets through has to be sent again, the estimate comes down
// to what got through. Startup doubles the rate each round until it stops growing, drain empties
// the queue startup built, then the rate is probed 25 % up for one round trip in eight and 25 %
// down for the next. Once the shortest round trip is ten seconds old, the flight goes down to
// four segments for max(200 ms, one round trip) to measure it again (samples through a standing
// queue never replace it). Pure: time and counts are passed in. Internal to tunnel_net.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

namespace tunnel::net {

class RateModel {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  enum class Phase { Startup, Drain, ProbeBandwidth, ProbeRtt };

  RateModel(std::uint32_t mss, std::uint32_t initialWindow);

  // One acknowledgement. delivered counts every byte ever acknowledged or SACKed,
  // newlyDelivered what this ACK added; roundDone: data sent after the current round began
  // has now been delivered; inFlight: the pipe after this ACK; appLimited: the sender ran out
  // of data since the last ACK; retransmitted counts every byte sent again so far.
  void onAck(std::uint64_t delivered, std::uint32_t newlyDelivered, bool roundDone,
             std::uint32_t inFlight, bool appLimited, std::uint64_t retransmitted, time_point now);
  void onRttSample(std::chrono::microseconds rtt, time_point now);
  // The pipe was not full after all (the receiver's window had held the flight): the rate
  // doubles each round again until it stops growing.
  void resumeStartup();
  // A retransmission timeout: the flight starts again from one segment.
  void onTimeout();
  // Everything outstanding at the timeout has been delivered: the window returns.
  void onTimeoutRecovered();

  std::uint32_t window() const { return cwnd_; }
  // Bytes per second to pace at; 0 until a round has been measured.
  double pacingRate() const;
  double bandwidth() const;
  std::uint64_t bandwidthDelayProduct() const;
  Phase phase() const { return phase_; }
  // The shortest round trip since the last probe, without the floor (max() before a sample).
  std::chrono::microseconds minRtt() const { return minRtt_; }

 private:
  void endRound(std::uint64_t delivered, std::uint64_t retransmitted, time_point now);
  void advancePhase(std::uint32_t inFlight, time_point now);
  void probeRoundTrip(std::uint32_t inFlight, time_point now);
  double pacingGain() const;
  double windowGain() const;

  std::uint32_t mss_;
  std::uint32_t cwnd_;
  std::uint32_t priorCwnd_ = 0;
  Phase phase_ = Phase::Startup;
  // Per-round delivery rates (bytes/s) of the last rounds; the bandwidth is their maximum.
  std::array<double, 10> rates_{};
  std::uint64_t rounds_ = 0;
  bool roundStarted_ = false;
  time_point roundStart_{};
  double roundPacing_ = 0;  // the highest pacing rate of the current round
  std::uint64_t roundStartDelivered_ = 0;
  // Loss is judged over rounds that together delivered enough to tell chance from overflow.
  std::uint64_t lossStartDelivered_ = 0;
  std::uint64_t lossStartRetransmitted_ = 0;
  bool roundAppLimited_ = false;
  // Startup ends once the bandwidth has grown by less than a quarter for three rounds.
  double fullBandwidth_ = 0;
  int roundsWithoutGrowth_ = 0;
  bool filledPipe_ = false;
  std::chrono::microseconds minRtt_ = std::chrono::microseconds::max();
  time_point minRttAt_{};
  // The round-trip probe: the window before it, the shortest sample during it, and its end once
  // the flight is down.
  std::uint32_t probeRttCwnd_ = 0;
  std::chrono::microseconds probeRttMin_ = std::chrono::microseconds::max();
  std::optional<time_point> probeRttEnd_;
  std::size_t cycleIndex_ = 0;
  time_point cycleStart_{};
};

}  // namespace tunnel::net
