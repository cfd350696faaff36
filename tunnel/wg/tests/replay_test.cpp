// The replay window: which counters pass, in order, and that a check alone uses none up.

#include <gtest/gtest.h>

#include "wg/replay.hpp"

namespace tunnel::wg {
namespace {

constexpr std::uint64_t kW = ReplayWindow::kWindow;  // 8128

// Rows run in order against one window: counter, whether it is accepted.
TEST(ReplayWindow, TableOfCounters) {
  struct Row {
    std::uint64_t counter;
    bool accepted;
  };
  const Row rows[] = {
      {0, true},
      {0, false},
      {1, true},
      {1, false},
      {9, true},
      {8, true},
      {7, true},
      {7, false},
      {kW, true},
      {kW + 1, true},
      {kW + 1, false},
      {1, false},
      {2, true},
      {3, true},
      {kW + 3, true},
      {3, false},
      {4, true},
      {kW * 3, true},
      {kW * 2, false},
      {kW * 3 - kW + 1, true},
      {kW * 3 - kW, false},
      {kW * 3 + 1, true},
      {kW * 3 - 1, true},
      {kRejectAfterMessages - 1, true},
      {kRejectAfterMessages, false},
      {kRejectAfterMessages - 2, true},
  };
  ReplayWindow w;
  int i = 0;
  for (const auto& row : rows) {
    EXPECT_EQ(w.check(row.counter), row.accepted) << "row " << i << " counter " << row.counter;
    EXPECT_EQ(w.commit(row.counter), row.accepted) << "row " << i << " counter " << row.counter;
    ++i;
  }
}

TEST(ReplayWindow, CheckAloneDoesNotCommit) {
  ReplayWindow w;
  EXPECT_TRUE(w.check(5));
  EXPECT_TRUE(w.check(5)) << "an unverified packet must not use up its counter";
  EXPECT_TRUE(w.commit(5));
  EXPECT_FALSE(w.check(5));
}

}  // namespace
}  // namespace tunnel::wg
