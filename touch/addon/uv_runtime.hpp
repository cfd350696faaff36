// The touch platform's runtime on the host's libuv event loop: timers, main-queue work and
// the clocks, all on the loop's thread.
#pragma once

#include <uv.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "touch/platform/platform.hpp"

namespace velloro {

class UvRuntime final : public touch::platform::Runtime {
 public:
  // Binds to `loop`, which the calling thread runs. None of the runtime's handles keep the
  // loop alive: the host decides when its process ends.
  explicit UvRuntime(uv_loop_t* loop);
  ~UvRuntime() override;
  UvRuntime(const UvRuntime&) = delete;
  UvRuntime& operator=(const UvRuntime&) = delete;

  double uptime() const override;
  double wallClock() const override;
  touch::platform::TimerId scheduleTimer(double seconds, std::function<void()> callback) override;
  void cancelTimer(touch::platform::TimerId id) override;
  void dispatchMain(std::function<void()> work) override;
  bool isMainThread() const override { return std::this_thread::get_id() == mainThread_; }

  // Closes every handle before the loop goes away. Afterwards timers never fire and queued
  // or newly dispatched work is dropped. `closed` runs on the loop once the close callback of
  // every handle the runtime ever closed has run: from then on the loop holds nothing of this
  // code. Main thread only; the runtime itself may be gone by then.
  void shutdown(std::function<void()> closed = {});

 private:
  struct Closing;
  struct Timer;
  struct Async;
  template <typename Holder>
  static void close(Holder* holder);
  static void onTimer(uv_timer_t* handle);
  static void onAsync(uv_async_t* handle);
  void runQueued();

  uv_loop_t* loop_;
  std::thread::id mainThread_;
  std::shared_ptr<Closing> closing_;
  Async* async_;  // freed by its close callback
  touch::platform::TimerId nextTimer_ = 1;
  std::unordered_map<touch::platform::TimerId, Timer*> timers_;
  bool stopped_ = false;  // main thread only

  std::mutex queueLock_;
  std::deque<std::function<void()>> queue_;  // guarded by queueLock_
  bool accepting_ = true;                    // guarded by queueLock_
};

}  // namespace velloro
