#include "uv_runtime.hpp"

#include <cmath>
#include <ctime>

namespace velloro {

using touch::platform::TimerId;

// Handles being closed, counted so that shutdown can tell when the last close callback ran.
struct UvRuntime::Closing {
  std::size_t pending = 0;
  std::function<void()> closed;  // set by shutdown
  bool shutDown = false;
};

struct UvRuntime::Timer {
  uv_timer_t handle;
  UvRuntime* owner;
  TimerId id;
  std::function<void()> callback;
  std::shared_ptr<Closing> closing;
};

struct UvRuntime::Async {
  uv_async_t handle;
  UvRuntime* owner;
  std::shared_ptr<Closing> closing;
};

namespace {

double clockSeconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

UvRuntime::UvRuntime(uv_loop_t* loop)
    : loop_(loop),
      mainThread_(std::this_thread::get_id()),
      closing_(std::make_shared<Closing>()),
      async_(new Async{{}, this, closing_}) {
  uv_async_init(loop_, &async_->handle, &UvRuntime::onAsync);
  async_->handle.data = async_;
  uv_unref(reinterpret_cast<uv_handle_t*>(&async_->handle));
}

template <typename Holder>
void UvRuntime::close(Holder* holder) {
  ++holder->closing->pending;
  uv_close(reinterpret_cast<uv_handle_t*>(&holder->handle), [](uv_handle_t* handle) {
    auto* closed = static_cast<Holder*>(handle->data);
    std::shared_ptr<Closing> closing = std::move(closed->closing);
    delete closed;
    if (--closing->pending == 0 && closing->shutDown && closing->closed) {
      std::function<void()> done = std::move(closing->closed);
      closing->closed = nullptr;
      done();
    }
  });
}

UvRuntime::~UvRuntime() {
  shutdown();
}

double UvRuntime::uptime() const {
  return clockSeconds(CLOCK_MONOTONIC);
}

double UvRuntime::wallClock() const {
  return clockSeconds(CLOCK_REALTIME);
}

TimerId UvRuntime::scheduleTimer(double seconds, std::function<void()> callback) {
  if (stopped_) {
    return 0;
  }
  auto* timer = new Timer{{}, this, nextTimer_++, std::move(callback), closing_};
  uv_timer_init(loop_, &timer->handle);
  timer->handle.data = timer;
  const double ms = std::ceil(std::max(seconds, 0.0) * 1000.0);
  // The loop's clock stands where this turn of the loop began; a long press must not fire
  // early by the time the current work has taken.
  uv_update_time(loop_);
  uv_timer_start(&timer->handle, &UvRuntime::onTimer, static_cast<uint64_t>(ms), 0);
  uv_unref(reinterpret_cast<uv_handle_t*>(&timer->handle));
  timers_.emplace(timer->id, timer);
  return timer->id;
}

void UvRuntime::cancelTimer(TimerId id) {
  auto found = timers_.find(id);
  if (found == timers_.end()) {
    return;
  }
  Timer* timer = found->second;
  timers_.erase(found);
  uv_timer_stop(&timer->handle);
  close(timer);
}

void UvRuntime::onTimer(uv_timer_t* handle) {
  auto* timer = static_cast<Timer*>(handle->data);
  UvRuntime* self = timer->owner;
  self->timers_.erase(timer->id);
  // The callback may schedule or cancel other timers; this one is already out of the table.
  std::function<void()> callback = std::move(timer->callback);
  close(timer);
  callback();
}

void UvRuntime::dispatchMain(std::function<void()> work) {
  std::lock_guard lock(queueLock_);
  if (!accepting_) {
    return;
  }
  queue_.push_back(std::move(work));
  uv_async_send(&async_->handle);
}

void UvRuntime::onAsync(uv_async_t* handle) {
  static_cast<Async*>(handle->data)->owner->runQueued();
}

void UvRuntime::runQueued() {
  // Work queued while this batch runs waits for the next turn of the loop.
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queueLock_);
    batch.swap(queue_);
  }
  for (auto& work : batch) {
    if (stopped_) {
      return;
    }
    work();
  }
}

void UvRuntime::shutdown(std::function<void()> closed) {
  if (stopped_) {
    return;
  }
  stopped_ = true;
  {
    std::lock_guard lock(queueLock_);
    accepting_ = false;
    queue_.clear();
  }
  for (auto& [id, timer] : timers_) {
    uv_timer_stop(&timer->handle);
    close(timer);
  }
  timers_.clear();
  closing_->closed = std::move(closed);
  closing_->shutDown = true;
  close(async_);
}

}  // namespace velloro
