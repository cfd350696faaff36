/*
 * Checks the touch log from the outside: how text is filtered, how times are formatted, and what
 * ends up in the log file on disk. Two fixtures pair a manually advanced clock with a temporary
 * folder, and the second also routes writes through a fake disk that can stall, refuse bytes or
 * run out of room. Log calls hand lines to a writer that works in the background, so the tests
 * flush or destroy the log before they read the file. Tests with a stalled disk wait until the
 * writer is parked in its write before they queue more lines.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "test_support.hpp"
#include "touch/core/touch_ready.hpp"

namespace touch {
namespace {

using testing::logMessages;
using testing::readFile;
using testing::TempDir;

// Passed to stop() as its time limit. The test that uses it allows 30 seconds for the call to
// return, so a slow machine does not fail it.
constexpr std::chrono::milliseconds kShortStop{100};

// One row of the filter table. max counts characters of the result, not bytes: three two-byte
// letters with max 2 give two letters, which is four bytes.
struct Filtering {
  const char* text;
  const char* allowed;
  std::size_t max;
  const char* expected;
};

TEST(KeepCharacters, KeepsUnicodeLettersDigitsAndTheAllowedSet) {
  // In the row with the format characters the literal is split before the b, because a hex escape
  // takes every hex digit that follows and would swallow the letter. The row with \xC3 before a
  // parenthesis checks that a broken sequence costs only its own bytes: the parenthesis goes
  // because it is not in the allowed set, and cd survives.
  const Filtering cases[] = {
      {"Sample App", "_-", 48, "SampleApp"},
      {"a\tb/c d", " ", 160, "abc d"},                     // tab and slash dropped
      {"ok \xF0\x9F\x98\x80 done", " ", 160, "ok  done"},  // emoji dropped
      {"Caf\xC3\xA9_\xE6\x97\xA5\xE6\x9C\xAC-9", "_-", 48,
       "Caf\xC3\xA9_\xE6\x97\xA5\xE6\x9C\xAC-9"},  // accented and CJK letters kept
      {"x=1:y.z_w-v", " _-.=:", 160, "x=1:y.z_w-v"},
      {"!!!...", "_-", 48, ""},
      {"ab\xFF\xC3(cd", "", 10, "abcd"},                        // invalid UTF-8 bytes dropped
      {"\xC0\xAF", "/", 10, ""},                                // an overlong slash is not a slash
      {"\xC3\xA9\xC3\xA9\xC3\xA9", "", 2, "\xC3\xA9\xC3\xA9"},  // cut counts characters
      // Marks and numbers of every kind are alphanumeric too.
      {"\xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\xA8\xE0\xA5\x8D\xE0\xA4\xA6\xE0\xA5\x80", "", 10,
       "\xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\xA8\xE0\xA5\x8D\xE0\xA4\xA6\xE0\xA5\x80"},  // Hindi
      {"Cafe\xCC\x81", "", 10, "Cafe\xCC\x81"},  // decomposed e + combining acute
      {"\xC2\xBD \xC2\xB2 \xE2\x85\xAB", " ", 10, "\xC2\xBD \xC2\xB2 \xE2\x85\xAB"},  // 1/2, ², Ⅻ
      {"\xF0\x9D\x90\x80\xF0\xA0\x80\x80", "", 10, "\xF0\x9D\x90\x80\xF0\xA0\x80\x80"},  // astral L
      {"a\xE2\x80\x8B\xC2\xA0"
       "b\xE2\x80\xAE",
       "", 10, "ab"},                                  // format and space characters
      {"\xEE\x80\x80\xF3\xB0\x80\x80x", "", 10, "x"},  // private use
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keepCharacters(c.text, c.allowed, c.max), c.expected) << "input: " << c.text;
  }
  EXPECT_EQ(keepCharacters(std::string(300, 'a'), " ", 160), std::string(160, 'a'));
}

TEST(KeepCharacters, DoesNotDependOnTheProcessLocale) {
  const std::string hindi =
      "\xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\xA8\xE0\xA5\x8D\xE0\xA4\xA6\xE0\xA5\x80";
  // The locale belongs to the whole process, so each pass changes it for real. A filter built on
  // the C library's character classes could give different answers under C and C.UTF-8.
  for (const char* locale : {"C", "POSIX", "C.UTF-8"}) {
    ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr) << locale;
    EXPECT_EQ(keepCharacters(hindi + " \xC2\xBD", " ", 160), hindi + " \xC2\xBD") << locale;
  }
  // Puts back the locale a C++ program starts with, so later tests in the same process do not
  // inherit C.UTF-8.
  std::setlocale(LC_ALL, "C");
}

TEST(Iso8601Utc, FormatsToTheSecond) {
  EXPECT_EQ(iso8601Utc(1797505372.0), "2026-12-17T11:02:52Z");
  // The fraction is cut off, not rounded: .999 still belongs to second 52.
  EXPECT_EQ(iso8601Utc(1797505372.999), "2026-12-17T11:02:52Z");
  EXPECT_EQ(iso8601Utc(0), "1970-01-01T00:00:00Z");
}

// Members are destroyed in reverse order, so the log goes first and can write its queued lines
// while the folder and the clock still exist. Keep log declared last.
class TouchLogTest : public ::testing::Test {
 protected:
  platform::ManualRuntime runtime;
  TempDir dir;
  TouchLog log{runtime, dir.path()};

  // Flushes first, because a line may still be queued when log() returns. The result holds the
  // messages without their times, so tests may advance the clock freely.
  std::vector<std::string> messages() {
    log.flush();
    return logMessages(log.logPath());
  }
};

TEST_F(TouchLogTest, PathUsesTheFilteredAppName) {
  EXPECT_EQ(log.logPath(), dir.path() + "/App/touch.log");
  log.setAppName("Sample App");
  EXPECT_EQ(log.logPath(), dir.path() + "/SampleApp/touch.log");
  // The slashes and dots are filtered out and the rest is cut to 48 characters, so neither a
  // parent path nor an overlong folder name is left.
  log.setAppName(std::string(60, 'x') + "/../etc");
  EXPECT_EQ(log.logPath(), dir.path() + "/" + std::string(48, 'x') + "/touch.log")
      << "an app name must never reach outside the state folder";
  // Nothing of this name survives the filter, so the file sits directly in the state folder.
  log.setAppName("?!. /");
  EXPECT_EQ(log.logPath(), dir.path() + "/touch.log");
}

// The expected time is the one the manual clock starts with, which other tests here rely on too.
TEST_F(TouchLogTest, LineIsTimeBlankMessageAndTheFolderIsCreated) {
  log.setAppName("Sample App");
  log.log("touch.tap view=NSButton window=key clicks=1");
  log.flush();
  EXPECT_EQ(readFile(log.logPath()),
            "2026-12-17T11:02:52Z touch.tap view=NSButton window=key clicks=1\n");
}

TEST_F(TouchLogTest, BusyKeysAreThinnedToOneLinePerSecond) {
  log.log("touch.drag view=A window=key");
  runtime.advance(0.4);
  log.log("touch.drag view=B window=key");  // dropped: 0.4 s after the first
  runtime.advance(0.8);
  log.log("touch.drag view=C window=key");  // 1.2 s after the first
  log.log("touch.scroll view=NSScrollView");
  runtime.advance(0.3);
  log.log("touch.scroll view=WKWebView");  // same key as the scroll line before
  log.log("touch.drag.claimed view=D window=key");
  log.log("touch.drag.claimed view=E window=key");  // a key of its own, never thinned
  log.log("touch.tap view=F window=key clicks=1");
  log.log("touch.tap view=G window=key clicks=1");
  log.log("touch.drag");  // a message without a blank is its own key
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "touch.drag view=A window=key",
                            "touch.drag view=C window=key",
                            "touch.scroll view=NSScrollView",
                            "touch.drag.claimed view=D window=key",
                            "touch.drag.claimed view=E window=key",
                            "touch.tap view=F window=key clicks=1",
                            "touch.tap view=G window=key clicks=1",
                        }));
}

TEST_F(TouchLogTest, FileLargerThanTheLimitRestartsWithTheNextLine) {
  std::filesystem::create_directories(dir.path() + "/App");
  {
    // The inner block closes the stream, so all bytes are on disk before the log looks at the
    // file. The log object already exists by then, so it has to notice the size of a file it did
    // not write itself.
    std::ofstream big(log.logPath(), std::ios::binary);
    big << std::string(600000, 'x');
  }
  log.log("touch.install app=App longPress=true dragScroll=true");
  EXPECT_EQ(messages(),
            std::vector<std::string>{"touch.install app=App longPress=true dragScroll=true"});
}

// The size is compared before a line is added, and a file exactly at the limit does not restart.
// It may therefore end past the limit by one line, here 21 + 36 + 1 = 58 bytes.
TEST_F(TouchLogTest, FileAtTheLimitIsKept) {
  std::filesystem::create_directories(dir.path() + "/App");
  {
    std::ofstream full(log.logPath(), std::ios::binary);
    full << std::string(TouchLog::kSizeLimit, 'x');
  }
  const std::string message = "touch.tap view=A window=key clicks=1";
  log.log(message);
  log.flush();
  EXPECT_EQ(
      std::filesystem::file_size(log.logPath()),
      TouchLog::kSizeLimit + std::string("2026-12-17T11:02:52Z ").size() + message.size() + 1);
}

TEST_F(TouchLogTest, RestartsWhileALongBurstIsWritten) {
  // 3000 lines of about 200 bytes cross the limit at least once: the file restarts and
  // its lines are still whole and in order.
  const std::string padding(170, 'p');
  // With time and newline a line takes at most 209 bytes, and all 3000 come to about 626 kB, more
  // than the file may hold.
  for (int i = 0; i < 3000; ++i) {
    log.log("touch.tap n=" + std::to_string(i) + " " + padding);
  }
  const auto lines = messages();
  ASSERT_FALSE(lines.empty());
  // The slack of 300 bytes covers the one line that may carry the file over the limit.
  EXPECT_LE(std::filesystem::file_size(log.logPath()), TouchLog::kSizeLimit + 300);
  // The prefix "touch.tap n=" is 12 characters long, and stoi stops at the blank before the
  // padding. The first surviving number is where the file restarted, and the loop below expects an
  // unbroken run from there.
  const int first = std::stoi(lines.front().substr(12));
  EXPECT_GT(first, 0) << "the file should have restarted";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i],
              "touch.tap n=" + std::to_string(first + static_cast<int>(i)) + " " + padding);
  }
}

TEST_F(TouchLogTest, KeepsOrderAndDropsNothingAcrossFlushes) {
  for (int i = 0; i < 500; ++i) {
    log.log("touch.tap n=" + std::to_string(i));
    // Flushes at 0, 97, 194, 291, 388 and 485, so batches of lines meet at uneven places where one
    // could be lost, repeated or reordered.
    if (i % 97 == 0) {
      log.flush();
    }
  }
  const auto lines = messages();
  ASSERT_EQ(lines.size(), 500u);
  for (int i = 0; i < 500; ++i) {
    EXPECT_EQ(lines[i], "touch.tap n=" + std::to_string(i));
  }
}

TEST_F(TouchLogTest, UnwritableFolderLosesTheLineQuietly) {
  {
    // With a plain file named App the folder cannot be created. The flush below must still return
    // although its line has nowhere to go.
    std::ofstream blocker(dir.path() + "/App");  // a file where the folder should be
  }
  log.log("touch.tap view=A window=key clicks=1");
  log.flush();
  EXPECT_FALSE(std::filesystem::exists(log.logPath()));
}

TEST_F(TouchLogTest, NeverWritesThroughASymlink) {
  // Where the state folder is shared (the /tmp fallback), someone else may put a link there.
  std::filesystem::create_directories(dir.path() + "/App");
  const std::string target = dir.path() + "/elsewhere";
  { std::ofstream(target) << "keep\n"; }
  std::filesystem::create_symlink(target, log.logPath());
  log.log("touch.tap view=A window=key clicks=1");
  log.flush();
  EXPECT_EQ(readFile(target), "keep\n");
}

TEST(TouchLogDestruction, WritesQueuedLinesBeforeGoingAway) {
  platform::ManualRuntime runtime;
  TempDir dir;
  std::string path;
  {
    // The inner scope ends the log without any flush, so the lines can only reach the file through
    // its destructor. The folder outlives it, and the path is copied out beforehand.
    TouchLog log(runtime, dir.path());
    path = log.logPath();
    for (int i = 0; i < 50; ++i) {
      log.log("touch.tap n=" + std::to_string(i));
    }
  }
  EXPECT_EQ(logMessages(path).size(), 50u);
}

// A disk behind the log's write seam: it can stall a write until released, and it can run
// out of room.
class Disk {
 public:
  ssize_t write(int fd, const char* data, std::size_t size) {
    std::unique_lock lock(mutex_);
    // Counted and announced under the lock, before the stall check. A thread in awaitCall() can go
    // on only once the lock is free, and during a stall that is when this write is already
    // waiting.
    ++calls;
    calls_.notify_all();
    if (stalled_) {
      // A stalled write only takes long; it is not refused.
      open_.wait(lock, [&] { return !stalled_; });
      // The held write skips the room, the refusals and the written total, so those describe only
      // the writes that come after it.
      return ::write(fd, data, size);
    }
    if (refuseBytes > 0) {
      // A call is refused whole even if fewer bytes are left to refuse: with 100 left, a 250-byte
      // write fails and brings the count to zero, and the next call goes through.
      refuseBytes -= std::min(refuseBytes, size);
      errno = ENOSPC;
      return -1;
    }
    // Writes what fits and reports the shorter count, as a real disk may. The caller sees ENOSPC
    // only on its next call, when no room is left.
    const std::size_t n = std::min(size, room);
    room -= n;
    if (n == 0) {
      errno = ENOSPC;
      return -1;
    }
    written += n;
    return ::write(fd, data, n);
  }
  std::size_t bytesWritten() {
    std::lock_guard lock(mutex_);
    return written;
  }
  void stall() {
    std::lock_guard lock(mutex_);
    stalled_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      stalled_ = false;
    }
    open_.notify_all();
  }
  // Waits until a write has started since the disk stalled.
  void awaitCall(int count) {
    // The count runs from the disk's construction, so awaitCall(1) fits a test that stalls the
    // disk before its first line.
    std::unique_lock lock(mutex_);
    calls_.wait(lock, [&] { return calls >= count; });
  }
  void set(std::size_t newRoom, std::size_t refuse = 0) {
    std::lock_guard lock(mutex_);
    room = newRoom;
    refuseBytes = refuse;
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_;
  std::condition_variable calls_;
  bool stalled_ = false;
  int calls = 0;
  std::size_t room = SIZE_MAX;
  std::size_t refuseBytes = 0;  // write calls fail until this many bytes were refused
  std::size_t written = 0;      // after a stall
};

class DiskLogTest : public ::testing::Test {
 protected:
  platform::ManualRuntime runtime;
  TempDir dir;
  std::shared_ptr<Disk> disk = std::make_shared<Disk>();
  // The lambda holds its own shared_ptr instead of pointing into the fixture, so a writer stuck in
  // a write keeps the disk alive even after the fixture has let go of it.
  TouchLog log{runtime, dir.path(), [disk = disk](int fd, const char* data, std::size_t size) {
                 return disk->write(fd, data, size);
               }};

  // Keeps the times and also returns an unterminated last line, so a leftover fragment shows up in
  // the comparison.
  std::vector<std::string> lines() {
    log.flush();
    std::vector<std::string> all;
    std::istringstream in(readFile(log.logPath()));
    for (std::string line; std::getline(in, line);) {
      all.push_back(line);
    }
    return all;
  }
};

TEST_F(DiskLogTest, FullDiskLeavesOnlyWholeLines) {
  const std::string stamp = "2026-12-17T11:02:52Z ";
  const std::string one = "touch.tap view=A window=key clicks=1";
  // Room for the first line and part of the second.
  disk->set(stamp.size() + one.size() + 1 + 10);
  log.log(one);
  log.log("touch.tap view=B window=key clicks=1");
  log.flush();
  disk->set(SIZE_MAX);
  log.log("touch.tap view=C window=key clicks=1");
  EXPECT_EQ(lines(),
            (std::vector<std::string>{stamp + one, stamp + "touch.tap view=C window=key clicks=1"}))
      << "a partial line must not stay behind for the next line to be glued to";
}

TEST_F(DiskLogTest, LinesThatWereNeverWrittenDoNotCountTowardsTheLimit) {
  // The writer is held in its first write while 600 kB of lines queue up behind it, so
  // they go out in one run; the disk refuses the first 590 kB of them.
  disk->stall();
  log.log("touch.install app=App longPress=true dragScroll=true");
  disk->awaitCall(1);
  const std::string padding(170, 'p');
  for (int i = 0; i < 3000; ++i) {
    log.log("touch.tap n=" + std::to_string(i) + " " + padding);
  }
  log.log("touch.tap after");
  // Set while the first write is still held. That write ignores refusals, so the install line
  // reaches the file and the refused bytes all come from the lines queued behind it.
  disk->set(SIZE_MAX, 590000);
  disk->release();
  const auto written = lines();
  ASSERT_GE(written.size(), 2u);
  EXPECT_EQ(written.front(),
            "2026-12-17T11:02:52Z touch.install app=App longPress=true "
            "dragScroll=true")
      << "the file must not restart for bytes that never reached it";
  EXPECT_EQ(written.back(), "2026-12-17T11:02:52Z touch.tap after");
}

TEST_F(DiskLogTest, LinesWaitingForAStalledDiskAreBounded) {
  disk->stall();
  log.log("touch.tap first");
  disk->awaitCall(1);
  const std::string line = "touch.tap " + std::string(90, 'p');  // 121 bytes with the time
  for (int i = 0; i < 30000; ++i) {                              // 3.6 MB
    log.log(line);
  }
  disk->release();
  log.flush();
  // The held first line is not in this total, so it measures just what waited in the queue. One
  // line is 122 bytes with its newline, so a full queue stops less than 200 bytes short of the
  // limit.
  EXPECT_LE(disk->bytesWritten(), TouchLog::kQueueLimit)
      << "lines past the limit must be dropped, not held in memory";
  EXPECT_GE(disk->bytesWritten(), TouchLog::kQueueLimit - 200) << "up to the limit, lines wait";
}

TEST_F(DiskLogTest, StopGivesUpOnAStalledDiskAndDropsWhatIsLeft) {
  disk->stall();
  log.log("touch.tap view=A window=key clicks=1");
  disk->awaitCall(1);
  log.log("touch.tap view=B window=key clicks=1");
  // Runs on another thread so that the test can put a time limit on the call.
  auto stopped = std::async(std::launch::async, [&] { return log.stop(kShortStop); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "stop must not wait for a stalled disk";
  EXPECT_FALSE(stopped.get()) << "the writer could not finish";
  // Logged after the stop, so it must not appear in the file, just like B, which was still queued.
  log.log("touch.tap view=C window=key clicks=1");
  std::weak_ptr<Disk> watched = disk;
  disk.reset();
  // The stalled writer still owns a reference, so lock() finds the disk, and the temporary pointer
  // keeps it alive through release(). Once the last reference is gone, watched expires, which
  // shows that the writer has ended.
  watched.lock()->release();
  // The writer goes away with the line it was writing and drops the rest.
  for (int i = 0; i < 6000 && !watched.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(watched.expired()) << "the writer never ended after the disk came back";
  EXPECT_EQ(logMessages(log.logPath()),
            std::vector<std::string>{"touch.tap view=A window=key clicks=1"});
}

}  // namespace
}  // namespace touch
