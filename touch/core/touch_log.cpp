#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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
// few calls. Every failure is swallowed: a line that cannot be written is lost, whole.
class AppendSession {
 public:
  AppendSession(const LogFile& file, const LogWrite& write, const std::atomic<bool>& dropping)
      : file_(file), write_(write), dropping_(dropping) {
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
    if (size_ + buffer_.size() > TouchLog::kSizeLimit) {
      flush();
      if (size_ > TouchLog::kSizeLimit) {
        restart();
      }
    }
    buffer_.append(line);
    if (buffer_.size() >= kFlushBytes) {
      flush();
    }
  }

 private:
  static constexpr std::size_t kFlushBytes = 64 * 1024;

  void open() {
    // Never through a link: in a shared folder it could point at someone's file.
    fd_ = ::open(file_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    struct stat info {};
    size_ = fd_ >= 0 && fstat(fd_, &info) == 0 ? static_cast<std::uintmax_t>(info.st_size) : 0;
  }

  void restart() {
    if (fd_ >= 0) {
      close(fd_);
    }
    unlink(file_.path.c_str());
    open();
  }

  void flush() {
    if (fd_ < 0 || dropping_) {
      buffer_.clear();
      return;
    }
    std::size_t done = 0;
    while (done < buffer_.size()) {
      const ssize_t written = write_(fd_, buffer_.data() + done, buffer_.size() - done);
      if (written < 0 && errno == EINTR) {
        continue;
      }
      if (written <= 0) {
        break;
      }
      done += static_cast<std::size_t>(written);
    }
    if (done < buffer_.size()) {
      done = keepWholeLines(done);
    }
    size_ += done;
    buffer_.clear();
  }

  // After a short write (a full disk): cuts the file back to the end of the last whole line
  // that reached it, so the next line does not continue a partial one. Returns the bytes kept.
  std::size_t keepWholeLines(std::size_t written) {
    const std::size_t lastEnd = buffer_.rfind('\n', written == 0 ? 0 : written - 1);
    const std::size_t whole = written == 0 || lastEnd == std::string::npos ? 0 : lastEnd + 1;
    if (whole == written) {
      return whole;
    }
    // With O_APPEND the offset stands after the bytes this write put at the end.
    const off_t end = lseek(fd_, 0, SEEK_CUR);
    if (end < 0 || ftruncate(fd_, end - static_cast<off_t>(written - whole)) != 0) {
      // The partial line stays; write nothing more into this file, so nothing joins it.
      close(fd_);
      fd_ = -1;
    }
    return whole;
  }

  const LogFile& file_;
  const LogWrite& write_;
  const std::atomic<bool>& dropping_;
  int fd_ = -1;
  std::uintmax_t size_ = 0;  // bytes in the file, as far as this session knows
  std::string buffer_;
};

ssize_t systemWrite(int fd, const char* data, std::size_t size) {
  return ::write(fd, data, size);
}

struct Job {
  std::shared_ptr<const LogFile> file;
  std::string line;
};

// What the writer thread works on. The thread holds it too, so a writer left behind on a
// stalled disk never touches a log that has gone away.
struct Writer {
  explicit Writer(LogWrite w) : write(w ? std::move(w) : LogWrite(systemWrite)) {}

  const LogWrite write;
  std::atomic<bool> dropping{false};  // set when the log gave up waiting
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable written;
  std::deque<Job> jobs;
  std::size_t queuedBytes = 0;  // of the lines in `jobs`
  std::uint64_t queuedCount = 0;
  std::uint64_t writtenCount = 0;
  bool writerWaiting = false;
  bool stopping = false;
  bool finished = false;
};

constexpr std::chrono::milliseconds kGatherTime{2};

// One append session per run of lines for the same file.
void writeBatch(Writer& writer, const std::deque<Job>& batch) {
  for (std::size_t i = 0; i < batch.size() && !writer.dropping;) {
    const LogFile& file = *batch[i].file;
    AppendSession session(file, writer.write, writer.dropping);
    for (; i < batch.size() && batch[i].file.get() == &file && !writer.dropping; ++i) {
      session.add(batch[i].line);
    }
  }
}

void runWriter(const std::shared_ptr<Writer>& writer) {
  Writer& w = *writer;
  std::unique_lock lock(w.mutex);
  for (;;) {
    w.writerWaiting = true;
    w.wake.wait(lock, [&] { return w.stopping || !w.jobs.empty(); });
    w.writerWaiting = false;
    if (w.jobs.empty() || w.dropping) {
      break;
    }
    if (!w.stopping) {
      // Lines come in bursts while a finger moves: gathering them a moment spares the
      // main thread a wake-up per line and the disk a write per line.
      lock.unlock();
      std::this_thread::sleep_for(kGatherTime);
      lock.lock();
    }
    std::deque<Job> batch;
    batch.swap(w.jobs);
    w.queuedBytes = 0;
    lock.unlock();
    writeBatch(w, batch);
    lock.lock();
    w.writtenCount += batch.size();
    w.written.notify_all();
  }
  w.finished = true;
  w.written.notify_all();
}

}  // namespace

// Lines go to one writer thread in the order they were logged, so lines written close
// together keep their order and never interleave.
struct TouchLog::Impl {
  const platform::Runtime& runtime;
  std::string stateHome;
  std::shared_ptr<const LogFile> file;
  // When the last line of each busy key was written. Only busy keys are ever thinned, so only
  // they are remembered: keys of the host's own messages cannot pile up.
  std::optional<double> lastScrollLine;
  std::optional<double> lastDragLine;
  std::int64_t stampSecond = INT64_MIN;
  std::string stamp;

  std::shared_ptr<Writer> writer;  // none once stopped
  std::thread thread;

  Impl(const platform::Runtime& rt, std::string home, LogWrite write)
      : runtime(rt),
        stateHome(home.empty() ? defaultStateHome() : std::move(home)),
        writer(std::make_shared<Writer>(std::move(write))) {
    setAppName("App");
    thread = std::thread([w = writer] { runWriter(w); });
  }

  ~Impl() { stop(kStopLimit); }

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
    if (!writer || thinnedOut(key)) {
      return;
    }
    const std::string& time = timestamp();
    Job job{file, {}};
    job.line.reserve(time.size() + message.size() + 2);
    job.line.append(time).append(1, ' ').append(message).append(1, '\n');
    bool notify;
    {
      std::lock_guard lock(writer->mutex);
      // The host may log faster than a slow or stalled disk takes the lines.
      if (writer->queuedBytes + job.line.size() > kQueueLimit) {
        return;
      }
      writer->queuedBytes += job.line.size();
      writer->jobs.push_back(std::move(job));
      ++writer->queuedCount;
      notify = writer->writerWaiting;
    }
    if (notify) {
      writer->wake.notify_one();
    }
  }

  bool flush(std::chrono::milliseconds limit) {
    if (!writer) {
      return true;
    }
    std::unique_lock lock(writer->mutex);
    const std::uint64_t target = writer->queuedCount;
    return writer->written.wait_for(lock, limit, [&] { return writer->writtenCount >= target; });
  }

  bool stop(std::chrono::milliseconds limit) {
    if (!writer) {
      return true;
    }
    std::shared_ptr<Writer> w = std::move(writer);
    bool finished;
    {
      std::unique_lock lock(w->mutex);
      w->stopping = true;
      w->wake.notify_one();
      finished = w->written.wait_for(lock, limit, [&] { return w->finished; });
      if (!finished) {
        w->dropping = true;
        w->jobs.clear();
      }
    }
    if (finished) {
      thread.join();
    } else {
      thread.detach();
    }
    return finished;
  }
};

TouchLog::TouchLog(const platform::Runtime& runtime, std::string stateHome, LogWrite write)
    : impl_(std::make_unique<Impl>(runtime, std::move(stateHome), std::move(write))) {}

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

bool TouchLog::flush(std::chrono::milliseconds limit) {
  return impl_->flush(limit);
}

bool TouchLog::stop(std::chrono::milliseconds limit) {
  return impl_->stop(limit);
}

}  // namespace touch
