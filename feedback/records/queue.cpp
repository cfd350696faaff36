// The serial records queue: one worker thread with a task list and delayed tasks.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <future>

#include "records/records_internal.hpp"

namespace FailureRecords::detail {

namespace {

// Process signals go to threads that do not wait for the records queue.
void blockSignals() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

}  // namespace

SerialQueue::SerialQueue()
    : worker_([this] {
        blockSignals();
        run();
      }) {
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

// Writes what is pending and waits for the file, `limit` at most.
void writePendingAndWait(std::chrono::milliseconds limit) {
  if (queue().isCurrent()) {
    writeNow();  // called from a task: the queue cannot wait for itself
    fileWriter().waitIdle(limit);
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> written = done->get_future();
  queue().async([done] {
    writeNow();
    whenWritten([done] { done->set_value(); });
  });
  written.wait_for(limit);
}

// At exit: what is pending reaches the file (a stalled disk delays the exit by 2 s at most),
// then both threads end before the statics they use go away.
void endAtExit() {
  writePendingAndWait(std::chrono::seconds(2));
  queue().stop();
}

// SIGTERM, SIGINT and SIGHUP: the handler wakes a thread of its own that writes what is pending,
// waits for it (2 s at most, with poll, which a handler may call), then does what the signal
// did before: the earlier handler, or the default action.
constexpr int endSignals[] = {SIGTERM, SIGINT, SIGHUP};
int wakePipe[2] = {-1, -1};
int donePipe[2] = {-1, -1};
struct sigaction earlier[NSIG];

void onEndSignal(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  char byte = 1;
  if (::write(wakePipe[1], &byte, 1) == 1) {
    pollfd done{donePipe[0], POLLIN, 0};
    if (::poll(&done, 1, 2500) == 1) {
      [[maybe_unused]] ssize_t drained = ::read(donePipe[0], &byte, 1);
    }
  }
  const struct sigaction& before = earlier[signal];
  if (before.sa_flags & SA_SIGINFO) {
    before.sa_sigaction(signal, info, context);
  } else if (before.sa_handler == SIG_DFL) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);  // delivered with the default action once this handler returns
  } else if (before.sa_handler != SIG_IGN) {
    before.sa_handler(signal);
  }
  errno = savedErrno;
}

void flushOnSignals() {
  while (true) {
    char byte = 0;
    ssize_t got = ::read(wakePipe[0], &byte, 1);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got != 1) {
      return;
    }
    writePendingAndWait(std::chrono::seconds(2));
    [[maybe_unused]] ssize_t sent = ::write(donePipe[1], &byte, 1);
  }
}

void installSignalFlush() {
  if (::pipe2(wakePipe, O_CLOEXEC) != 0 || ::pipe2(donePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    return;
  }
  std::thread([] {
    blockSignals();
    pthread_setname_np(pthread_self(), "loomstead-sig");
    flushOnSignals();
  }).detach();
  for (int signal : endSignals) {
    struct sigaction current {};
    ::sigaction(signal, nullptr, &current);
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) {
      continue;  // an ignored signal stays ignored
    }
    earlier[signal] = current;
    struct sigaction ours {};
    ours.sa_sigaction = onEndSignal;
    ours.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&ours.sa_mask);
    ::sigaction(signal, &ours, nullptr);
  }
}

}  // namespace

SerialQueue& queue() {
  // Never destroyed: static destructors must not race the worker.
  static SerialQueue* instance = [] {
    auto* created = new SerialQueue;
    std::atexit(endAtExit);
    installSignalFlush();
    return created;
  }();
  return *instance;
}

}  // namespace FailureRecords::detail

namespace FailureRecords {

void flushBeforeExit() {
  detail::writePendingAndWait(std::chrono::seconds(2));
}

}  // namespace FailureRecords
