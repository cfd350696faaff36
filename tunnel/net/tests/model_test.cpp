// The path model against a simulated bottleneck: one ACK per round trip that delivers what
// the window allows, up to the bottleneck's rate times the round trip.

#include <gtest/gtest.h>

#include "net/model.hpp"

using namespace tunnel::net;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kMss = 1368;

class ModelTest : public ::testing::Test {
 protected:
  // Runs rounds over a bottleneck of rate bytes/s; appLimited rounds deliver a tenth of it.
  // A share loss of what gets through is sent again.
  void runRounds(int rounds, double rate, bool appLimited = false, double loss = 0) {
    for (int i = 0; i < rounds; ++i) {
      now_ += rtt_;
      const double pathBdp = rate * std::chrono::duration<double>(rtt_).count();
      const double window = appLimited ? pathBdp / 10 : double(model_.window());
      const auto fresh = static_cast<std::uint32_t>(std::min(window, pathBdp));
      delivered_ += fresh;
      retransmitted_ += static_cast<std::uint64_t>(loss * fresh);
      model_.onRttSample(std::chrono::duration_cast<std::chrono::microseconds>(rtt_), now_);
      model_.onAck(delivered_, fresh, true, static_cast<std::uint32_t>(std::min(window, pathBdp)),
                   appLimited, retransmitted_, now_);
    }
  }

  RateModel model_{kMss, 10 * kMss};
  RateModel::time_point now_{};
  std::chrono::milliseconds rtt_{40};
  std::uint64_t delivered_ = 0;
  std::uint64_t retransmitted_ = 0;
};

TEST_F(ModelTest, StartupFindsTheBottleneckAndTheWindowSettlesAtTwiceItsBandwidthDelayProduct) {
  struct Case {
    std::chrono::milliseconds rtt;
    double rate;
  };
  for (const Case c : {Case{40ms, 100e6}, Case{10ms, 20e6}, Case{80ms, 5e6}}) {
    SCOPED_TRACE(c.rtt.count());
    model_ = RateModel(kMss, 10 * kMss);
    rtt_ = c.rtt;
    runRounds(40, c.rate);
    EXPECT_EQ(model_.phase(), RateModel::Phase::ProbeBandwidth);
    EXPECT_NEAR(model_.bandwidth(), c.rate, c.rate * 0.05);
    const double bdp = c.rate * std::chrono::duration<double>(c.rtt).count();
    EXPECT_NEAR(double(model_.window()), 2 * bdp, 0.1 * bdp);
    // Over one probing cycle the pacing rate goes a quarter above and below the bandwidth.
    double highest = 0, lowest = 1e18;
    for (int i = 0; i < 8; ++i) {
      runRounds(1, c.rate);
      highest = std::max(highest, model_.pacingRate());
      lowest = std::min(lowest, model_.pacingRate());
    }
    EXPECT_NEAR(highest, 1.25 * c.rate, 0.1 * c.rate);
    EXPECT_NEAR(lowest, 0.75 * c.rate, 0.1 * c.rate);
  }
}

// A queue that stands at the bottleneck raises every sample: the shortest round trip is kept
// until a probe with a few segments in flight for max(200 ms, one round trip) measures it again.
TEST_F(ModelTest, ShortestRoundTripIsProbedAfterTenSecondsAndKeptUntilThen) {
  runRounds(40, 100e6);
  ASSERT_EQ(model_.minRtt(), 40ms);
  rtt_ = 60ms;  // a standing queue
  int rounds = 0;
  while (model_.phase() != RateModel::Phase::ProbeRtt && rounds < 400) {
    runRounds(1, 100e6);
    ++rounds;
  }
  ASSERT_EQ(model_.phase(), RateModel::Phase::ProbeRtt);
  EXPECT_GE(rounds * rtt_, 10s) << "probed before the minimum was ten seconds old";
  EXPECT_LE(rounds * rtt_, 10s + 2 * rtt_);
  EXPECT_EQ(model_.minRtt(), 40ms) << "a sample through the queue replaced the minimum";
  EXPECT_LE(model_.window(), 4 * kMss) << "the flight goes down to a few segments";
  rtt_ = 41ms;  // the queue has drained
  rounds = 0;
  while (model_.phase() == RateModel::Phase::ProbeRtt && rounds < 40) {
    runRounds(1, 100e6);
    ++rounds;
  }
  EXPECT_EQ(model_.phase(), RateModel::Phase::ProbeBandwidth);
  EXPECT_GE(rounds * rtt_, 200ms);
  EXPECT_LE(rounds * rtt_, 200ms + 2 * rtt_);
  EXPECT_EQ(model_.minRtt(), 41ms) << "the probe's samples are the new minimum";
  EXPECT_NEAR(model_.bandwidth(), 100e6, 5e6) << "the probe's short flight says nothing of it";
  runRounds(1, 100e6);
  EXPECT_GT(double(model_.window()), 1.5 * 100e6 * 0.041) << "the window comes back";
}

TEST_F(ModelTest, AQuietSenderKeepsTheEstimateAndANarrowerBottleneckIsFollowed) {
  runRounds(40, 100e6);
  runRounds(8, 100e6, true);
  EXPECT_NEAR(model_.bandwidth(), 100e6, 5e6) << "rounds short of data say nothing of the path";
  runRounds(12, 30e6);
  EXPECT_NEAR(model_.bandwidth(), 30e6, 3e6) << "within ten rounds the old maximum is gone";
  EXPECT_LT(model_.window(), 3 * 30e6 * 0.04);
}

TEST_F(ModelTest, RandomLossLeavesTheEstimateAndAnOverflowingQueueBringsItDown) {
  runRounds(40, 100e6);
  runRounds(20, 100e6, false, 0.05);
  EXPECT_NEAR(model_.bandwidth(), 100e6, 5e6) << "5 % loss is not taken for congestion";
  runRounds(1, 40e6, false, 0.5);
  EXPECT_GT(model_.bandwidth(), 80e6) << "one lossy round brings it down by a sixth at most";
  runRounds(20, 40e6, false, 0.5);
  EXPECT_NEAR(model_.bandwidth(), 40e6, 4e6) << "lasting loss brings it to what gets through";
}

TEST_F(ModelTest, TimeoutRestartsFromOneSegmentAndTheWindowReturnsOnceRecovered) {
  runRounds(40, 100e6);
  const std::uint32_t before = model_.window();
  model_.onTimeout();
  EXPECT_EQ(model_.window(), kMss);
  model_.onTimeoutRecovered();
  EXPECT_EQ(model_.window(), before) << "not what the pipe held at the timeout";
}

}  // namespace
