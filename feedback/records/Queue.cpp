// The serial records queue: one worker thread with a task list and delayed tasks.
#include <pthread.h>
#include <cstdlib>
#include <future>

#include "records/RecordsInternal.hpp"

namespace FailureRecords::detail {

SerialQueue::SerialQueue() : worker_([this] { run(); }) {
  pthread_setname_np(worker_.native_handle(), "loomstead-rec");
}

SerialQueue::~SerialQueue() {
  stop();
}

void SerialQueue::async(std::function<void()> work) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(work));
    // Only a sleeping worker needs the (comparatively slow) wake-up call.
    wake = waiting_;
    waiting_ = false;
  }
  if (wake) {
    wake_.notify_one();
  }
}

void SerialQueue::asyncAfter(double seconds, std::function<void()> work) {
  auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::max(0.0, seconds)));
  {
    std::lock_guard lock(mutex_);
    timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(work));
    waiting_ = false;
  }
  wake_.notify_one();
}

void SerialQueue::sync(const std::function<void()>& work) {
  std::promise<void> done;
  async([&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

void SerialQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      return;
    }
    stopping_ = true;
  }
  wake_.notify_one();
  if (worker_.joinable() && !isCurrent()) {
    worker_.join();
  }
}

void SerialQueue::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    while (!timers_.empty() && timers_.begin()->first <= now) {
      tasks_.push_back(std::move(timers_.begin()->second));
      timers_.erase(timers_.begin());
    }
    if (tasks_.empty()) {
      if (stopping_) {
        return;
      }
      waiting_ = true;
      if (timers_.empty()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, timers_.begin()->first);
      }
      waiting_ = false;
      continue;
    }
    std::deque<std::function<void()>> batch;
    batch.swap(tasks_);
    lock.unlock();
    for (auto& task : batch) {
      task();
    }
    lock.lock();
  }
}

namespace {

// At exit: what is pending reaches the file (a stalled disk delays the exit by 2 s at most),
// then both threads end before the statics they use go away.
void endAtExit() {
  if (queue().isCurrent()) {
    writeNow();  // exit() called from a task: the queue cannot wait for itself
  } else {
    queue().sync([] { writeNow(); });
  }
  fileWriter().waitIdle(std::chrono::seconds(2));
  queue().stop();
}

}  // namespace

SerialQueue& queue() {
  // Never destroyed: static destructors must not race the worker.
  static SerialQueue* instance = [] {
    auto* created = new SerialQueue;
    std::atexit(endAtExit);
    return created;
  }();
  return *instance;
}

}  // namespace FailureRecords::detail
