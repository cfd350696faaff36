#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "touch/core/touch_ready.hpp"

namespace touch {

std::string iso8601Utc(double unixSeconds) {
  const std::time_t seconds = static_cast<std::time_t>(std::floor(unixSeconds));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, length);
}

namespace {

std::string defaultStateHome() {
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && xdg[0] == '/') {
    return xdg;
  }
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    return std::string(home) + "/.local/state";
  }
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) {
    return std::string(entry->pw_dir) + "/.local/state";
  }
  return "/tmp";
}

struct LogFile {
  std::string folder;
  std::string path;
};

// Appends lines to one log file, deleting the file first whenever it has grown past the
// size limit before a line, so that line starts a new file. Lines are gathered and written in
// few calls. Every failure is swallowed: a line that cannot be written is lost.
class AppendSession {
 public:
  explicit AppendSession(const LogFile& file) : file_(file) {
    std::error_code ignored;
    std::filesystem::create_directories(file.folder, ignored);
    open();
  }
  ~AppendSession() {
    flush();
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  AppendSession(const AppendSession&) = delete;
  AppendSession& operator=(const AppendSession&) = delete;

  void add(const std::string& line) {
    if (size_ > TouchLog::kSizeLimit) {
      restart();
    }
    buffer_.append(line);
    size_ += line.size();
    if (buffer_.size() >= kFlushBytes) {
      flush();
    }
  }

 private:
  static constexpr std::size_t kFlushBytes = 64 * 1024;

  void open() {
    fd_ = ::open(file_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    struct stat info {};
    size_ = fd_ >= 0 && fstat(fd_, &info) == 0 ? static_cast<std::uintmax_t>(info.st_size) : 0;
  }

  void restart() {
    flush();
    if (fd_ >= 0) {
      close(fd_);
    }
    unlink(file_.path.c_str());
    open();
  }

  void flush() {
    const char* data = buffer_.data();
    std::size_t left = fd_ >= 0 ? buffer_.size() : 0;
    while (left > 0) {
      const ssize_t written = write(fd_, data, left);
      if (written < 0 && errno == EINTR) {
        continue;
      }
      if (written <= 0) {
        break;
      }
      data += written;
      left -= static_cast<std::size_t>(written);
    }
    buffer_.clear();
  }

  const LogFile& file_;
  int fd_ = -1;
  std::uintmax_t size_ = 0;
  std::string buffer_;
};

}  // namespace

// Lines go to one writer thread in the order they were logged, so lines written close
// together keep their order and never interleave.
struct TouchLog::Impl {
  static constexpr std::chrono::milliseconds kGatherTime{2};

  struct Job {
    std::shared_ptr<const LogFile> file;
    std::string line;
  };

  const platform::Runtime& runtime;
  std::string stateHome;
  std::shared_ptr<const LogFile> file;
  // When the last line of each busy key was written. Only busy keys are ever thinned, so only
  // they are remembered: keys of the host's own messages cannot pile up.
  std::optional<double> lastScrollLine;
  std::optional<double> lastDragLine;
  std::int64_t stampSecond = INT64_MIN;
  std::string stamp;

  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable written;
  std::deque<Job> jobs;
  std::uint64_t queuedCount = 0;
  std::uint64_t writtenCount = 0;
  bool writerWaiting = false;
  bool stopping = false;
  std::thread writer;

  Impl(const platform::Runtime& rt, std::string home)
      : runtime(rt), stateHome(home.empty() ? defaultStateHome() : std::move(home)) {
    setAppName("App");
    writer = std::thread([this] { run(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_one();
    writer.join();
  }

  void setAppName(std::string_view appName) {
    auto next = std::make_shared<LogFile>();
    const std::string folder = keepCharacters(appName, "_-", 48);
    next->folder = folder.empty() ? stateHome : stateHome + "/" + folder;
    next->path = next->folder + "/touch.log";
    file = std::move(next);
  }

  const std::string& timestamp() {
    const double now = runtime.wallClock();
    const auto second = static_cast<std::int64_t>(std::floor(now));
    if (second != stampSecond) {
      stampSecond = second;
      stamp = iso8601Utc(now);
    }
    return stamp;
  }

  // Busy keys get one line per second; every other key passes.
  bool thinnedOut(std::string_view key) {
    std::optional<double>* last = key == "touch.scroll" ? &lastScrollLine
                                  : key == "touch.drag" ? &lastDragLine
                                                        : nullptr;
    if (!last) {
      return false;
    }
    const double now = runtime.uptime();
    if (*last && now - **last < 1.0) {
      return true;
    }
    *last = now;
    return false;
  }

  void log(std::string_view message) {
    const std::string_view key = message.substr(0, message.find(' '));
    if (thinnedOut(key)) {
      return;
    }
    const std::string& time = timestamp();
    Job job{file, {}};
    job.line.reserve(time.size() + message.size() + 2);
    job.line.append(time).append(1, ' ').append(message).append(1, '\n');
    bool notify;
    {
      std::lock_guard lock(mutex);
      jobs.push_back(std::move(job));
      ++queuedCount;
      notify = writerWaiting;
    }
    if (notify) {
      wake.notify_one();
    }
  }

  void flush() {
    std::unique_lock lock(mutex);
    const std::uint64_t target = queuedCount;
    written.wait(lock, [&] { return writtenCount >= target; });
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      writerWaiting = true;
      wake.wait(lock, [&] { return stopping || !jobs.empty(); });
      writerWaiting = false;
      if (jobs.empty() && stopping) {
        return;
      }
      if (!stopping) {
        // Lines come in bursts while a finger moves: gathering them a moment spares the
        // main thread a wake-up per line and the disk a write per line.
        lock.unlock();
        std::this_thread::sleep_for(kGatherTime);
        lock.lock();
      }
      std::deque<Job> batch;
      batch.swap(jobs);
      lock.unlock();
      writeBatch(batch);
      lock.lock();
      writtenCount += batch.size();
      written.notify_all();
    }
  }

  // One append session per run of lines for the same file.
  static void writeBatch(const std::deque<Job>& batch) {
    for (std::size_t i = 0; i < batch.size();) {
      const LogFile& file = *batch[i].file;
      AppendSession session(file);
      for (; i < batch.size() && batch[i].file.get() == &file; ++i) {
        session.add(batch[i].line);
      }
    }
  }
};

TouchLog::TouchLog(const platform::Runtime& runtime, std::string stateHome)
    : impl_(std::make_unique<Impl>(runtime, std::move(stateHome))) {}

TouchLog::~TouchLog() = default;

void TouchLog::setAppName(std::string_view appName) {
  impl_->setAppName(appName);
}

std::string TouchLog::logPath() const {
  return impl_->file->path;
}

void TouchLog::log(std::string_view message) {
  impl_->log(message);
}

void TouchLog::flush() {
  impl_->flush();
}

}  // namespace touch
