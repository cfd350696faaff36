// UvRuntime on a private libuv loop: timers, cancellation, cross-thread work and shutdown.
#include "uv_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace velloro {
namespace {

class UvRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(uv_loop_init(&loop_), 0); }
  void TearDown() override {
    runtime_.reset();
    // Every handle must be closed by now, or the loop refuses to close.
    uv_run(&loop_, UV_RUN_DEFAULT);
    EXPECT_EQ(uv_loop_close(&loop_), 0) << "the runtime left a handle open";
  }
  UvRuntime& runtime() {
    if (!runtime_) {
      runtime_ = std::make_unique<UvRuntime>(&loop_);
    }
    return *runtime_;
  }
  // The runtime's handles do not keep the loop alive, so a test holds it open with a timer
  // of its own for `ms`.
  void runFor(uint64_t ms) {
    uv_timer_t keepAlive;
    uv_timer_init(&loop_, &keepAlive);
    uv_timer_start(
        &keepAlive, [](uv_timer_t*) {}, ms, 0);
    uv_run(&loop_, UV_RUN_DEFAULT);
    uv_close(reinterpret_cast<uv_handle_t*>(&keepAlive), nullptr);
    uv_run(&loop_, UV_RUN_DEFAULT);
  }

  uv_loop_t loop_{};
  std::unique_ptr<UvRuntime> runtime_;
};

TEST_F(UvRuntimeTest, TimersFireOnceInDueOrderAndCancelledOnesNever) {
  std::vector<int> fired;
  runtime().scheduleTimer(0.03, [&] { fired.push_back(2); });
  runtime().scheduleTimer(0.01, [&] { fired.push_back(1); });
  touch::platform::TimerId cancelled = runtime().scheduleTimer(0.02, [&] { fired.push_back(99); });
  runtime().cancelTimer(cancelled);
  runtime().cancelTimer(cancelled);  // a second cancel is harmless
  runFor(80);
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
}

TEST_F(UvRuntimeTest, TimerCallbackMayCancelAndScheduleOthers) {
  std::vector<int> fired;
  touch::platform::TimerId later = runtime().scheduleTimer(0.04, [&] { fired.push_back(99); });
  runtime().scheduleTimer(0.01, [&] {
    fired.push_back(1);
    runtime().cancelTimer(later);
    runtime().scheduleTimer(0.01, [&] { fired.push_back(2); });
  });
  runFor(80);
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
}

TEST_F(UvRuntimeTest, WorkFromAnotherThreadRunsOnTheLoopThreadInOrder) {
  std::vector<int> order;
  std::atomic<bool> allOnLoop = true;
  UvRuntime& rt = runtime();
  EXPECT_TRUE(rt.isMainThread());
  std::thread other([&] {
    EXPECT_FALSE(rt.isMainThread());
    for (int i = 0; i < 100; ++i) {
      rt.dispatchMain([&, i] {
        allOnLoop = allOnLoop && rt.isMainThread();
        order.push_back(i);
      });
    }
  });
  other.join();
  runFor(20);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(order[i], i);
  }
  EXPECT_TRUE(allOnLoop);
}

TEST_F(UvRuntimeTest, WorkQueuedByWorkRunsAfterTheCurrentBatch) {
  std::vector<int> order;
  runtime().dispatchMain([&] {
    order.push_back(1);
    runtime().dispatchMain([&] { order.push_back(3); });
  });
  runtime().dispatchMain([&] { order.push_back(2); });
  runFor(20);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(UvRuntimeTest, AfterShutdownNothingRuns) {
  bool ran = false;
  runtime().scheduleTimer(0.01, [&] { ran = true; });
  runtime().dispatchMain([&] { ran = true; });
  runtime().shutdown();
  EXPECT_EQ(runtime().scheduleTimer(0.0, [&] { ran = true; }), 0u);
  runtime().dispatchMain([&] { ran = true; });
  runFor(30);
  EXPECT_FALSE(ran);
}

// The add-on's code may be unloaded once `closed` has run: no close callback may be left.
TEST_F(UvRuntimeTest, ShutdownTellsWhenTheLastCloseCallbackRan) {
  const touch::platform::TimerId cancelled = runtime().scheduleTimer(10, [] {});
  runtime().cancelTimer(cancelled);  // its close callback is still pending
  runtime().scheduleTimer(10, [] {});
  int closedCalls = 0;
  runtime().shutdown([&] {
    ++closedCalls;
    int handles = 0;
    uv_walk(
        &loop_, [](uv_handle_t*, void* count) { ++*static_cast<int*>(count); }, &handles);
    EXPECT_EQ(handles, 0) << "a handle of the runtime is still closing";
  });
  runtime_.reset();  // the runtime may go before the loop has run
  EXPECT_EQ(closedCalls, 0) << "close callbacks run on the loop, not before";
  uv_run(&loop_, UV_RUN_DEFAULT);
  EXPECT_EQ(closedCalls, 1);
}

TEST_F(UvRuntimeTest, ClocksMove) {
  const double uptime = runtime().uptime();
  const double wall = runtime().wallClock();
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  EXPECT_GE(runtime().uptime() - uptime, 0.015);
  EXPECT_GT(wall, 1.7e9) << "wall clock is Unix seconds";
}

}  // namespace
}  // namespace velloro
