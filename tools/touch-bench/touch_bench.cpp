// Costs of the touch handling on the main thread: `handle` for the events it passes at once,
// a touch press on a crowded window, and `log` as its caller pays for it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "touch/core/touch_ready.hpp"

namespace {

using namespace touch;
using namespace touch::platform;

// A handler on a virtual clock, writing its log into a scratch folder.
struct Bench {
  std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "touch-bench-XXXXXX").string();
    return mkdtemp(pattern.data()) ? pattern : std::string("/tmp");
  }();
  ManualRuntime runtime;
  Application app{runtime};
  TouchLog log{runtime, folder};
  TouchHandler handler{app, log};

  ~Bench() {
    log.flush();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  Event event(EventType type, int subtype, std::int64_t number, Point at = {10, 10},
              int windowNumber = 0) {
    Event e = *makeMouseEvent({type, at, 0, runtime.uptime(), windowNumber, number});
    e.subtype = subtype;
    return e;
  }
};

void BM_HandleScrollWheel(benchmark::State& state) {
  Bench b;
  const Event wheel = makeScrollWheelEvent(-3, 0, 0, {10, 10}, b.runtime.uptime());
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.handler.handle(wheel));
  }
}
BENCHMARK(BM_HandleScrollWheel);

void BM_HandleMouseEvent(benchmark::State& state) {
  Bench b;
  const Event press = b.event(EventType::LeftMouseDown, kSubtypeMouse, 7);
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.handler.handle(press));
  }
}
BENCHMARK(BM_HandleMouseEvent);

// Taps replay their press and release; the time is what handling those costs when they
// come back through the monitor.
void BM_HandleRedeliveredEvent(benchmark::State& state) {
  constexpr int kTaps = 8;
  Bench b;
  std::vector<Event> returning;
  std::int64_t number = 1;
  for (auto _ : state) {
    returning.clear();
    for (int i = 0; i < kTaps; ++i) {
      b.runtime.advance(0.2);  // slower than the loop guard's limit
      const Event press = b.event(EventType::LeftMouseDown, kSubtypeTouch, ++number);
      b.runtime.advance(0.01);
      const Event release = b.event(EventType::LeftMouseUp, kSubtypeTouch, number);
      b.handler.handle(press);
      b.handler.handle(release);
      returning.push_back(press);
      returning.push_back(release);
    }
    const auto start = std::chrono::steady_clock::now();
    for (const Event& e : returning) {
      benchmark::DoNotOptimize(b.handler.handle(e));
    }
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count() / returning.size());
    b.runtime.runPending();  // the queued copies go to no window
  }
}
BENCHMARK(BM_HandleRedeliveredEvent)->UseManualTime();

// A press on the view that hit-testing reaches last among 1000 siblings.
void BM_TouchPressOn1000Views(benchmark::State& state) {
  Bench b;
  auto window = b.app.makeWindow({Rect{{0, 0}, {1000, 1000}}});
  window->makeKey();
  for (int i = 0; i < 1000; ++i) {
    window->contentView().addSubview(
        std::make_shared<View>(Rect{{(i % 40) * 25.0, (i / 40) * 25.0}, {25, 25}}));
  }
  std::int64_t number = 1;
  for (auto _ : state) {
    const Event press =
        b.event(EventType::LeftMouseDown, kSubtypeTouch, ++number, {5, 5}, window->number());
    benchmark::DoNotOptimize(b.handler.handle(press));
  }
}
BENCHMARK(BM_TouchPressOn1000Views);

void BM_Log(benchmark::State& state) {
  Bench b;
  b.log.setAppName("Bench");
  for (auto _ : state) {
    b.log.log("touch.tap view=NSButton window=key clicks=1");
  }
}
BENCHMARK(BM_Log);

}  // namespace

BENCHMARK_MAIN();
