#pragma once
// Internals of the failure records: the serial records queue, the records file (reading, setting
// an unreadable one aside, atomic writes on a writer thread) and the store's queue-owned state.

#include <QSet>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "records/records.hpp"

namespace FailureRecords::detail {

// One worker thread that runs tasks one at a time in the order they were given, and delayed
// tasks once their time has come. Giving work never blocks on the work itself.
class SerialQueue {
 public:
  SerialQueue();
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(std::function<void()> work);
  void asyncAfter(double seconds, std::function<void()> work);
  // Runs `work` on the queue and waits for it; never call it from the queue itself.
  void sync(const std::function<void()>& work);
  bool isCurrent() const { return std::this_thread::get_id() == worker_.get_id(); }
  // Lets the tasks given so far run, then ends the worker.
  void stop();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
  bool waiting_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

// The records queue ("com.orvanti.loomstead.records"); created on first use, ended at exit.
SerialQueue& queue();

// ---- The records file -------------------------------------------------------------------------

// A records file larger than this is not ours to read.
inline constexpr qint64 maxRecordsFileBytes = 32LL * 1024 * 1024;

struct LoadedRecords {
  RecordsMap records;
  // False when an unreadable file could not be set aside: the store then keeps to memory so
  // that the file is not overwritten.
  bool writable = true;
};
// The file's records; an unreadable one is renamed to records.unreadable-<time>.json (logged)
// and an empty map returned.
LoadedRecords loadRecordsFile(const QString& path, const QDateTime& now);

// Writes through a temporary file in the same folder: write, fsync, rename, fsync of the folder.
// The old file stays whole until the rename. The error text, or absent on success.
std::optional<QString> writeFileAtomically(const QString& path, const QByteArray& bytes);

// Writes the records file on a thread of its own so that a slow or stalled disk holds up neither
// callers nor the records queue. Each write holds an flock on records.json.lock beside the
// file, reads what another process of the app left there and merges this process's changes
// into it (mergeRecords), so that no process loses another's records.
class FileWriter {
 public:
  FileWriter();
  ~FileWriter();
  // `done` gets what was written, or absent when nothing could be; it runs on the writer thread.
  void submit(const QString& path, RecordsMap base, RecordsMap ours,
              std::function<void(std::optional<RecordsMap>)> done);
  // Calls `done` (on the writer thread, or here when idle) once everything submitted is written.
  void whenIdle(std::function<void()> done);
  // Waits up to `limit` for the writer to be idle; false when it was not.
  bool waitIdle(std::chrono::milliseconds limit);
  void stop();

 private:
  struct Job {
    QString path;
    RecordsMap base;
    RecordsMap ours;
    std::function<void(std::optional<RecordsMap>)> done;
  };
  void run();
  std::optional<RecordsMap> write(const Job& job, QString& error);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<Job> next_;
  bool busy_ = false;
  bool stopping_ = false;
  bool failureLogged_ = false;
  std::vector<std::function<void()>> idleWaiters_;
  std::thread worker_;
};
// How long a write waits for another process's lock before it gives up (and tries again later).
inline constexpr auto lockWait = std::chrono::seconds(2);
FileWriter& fileWriter();

// ---- The store's state, touched only on the records queue -----------------------------------

struct Capture {
  std::function<void(const QString& key)> body;
  std::optional<QString> key;  // set once the token is known
};

struct Store {
  // Which life of the store this is; timers armed in an earlier one (before resetForTesting)
  // find a different number and do nothing.
  quint64 life = 0;
  std::optional<RecordsMap> cached;
  RecordsMap base;              // what this process last read from or wrote to the file
  std::optional<QString> path;  // resolved with cached
  bool dirty = false;
  bool writeArmed = false;
  bool writing = false;  // one write at a time, so that each merges onto the one before
  std::vector<std::function<void()>> writtenWaiters;
  bool scheduled = false;
  bool uploading = false;
  QMap<QString, QString> sessionBundles;
  QSet<QString> sessionBundleTried;
  quint64 startedCaptures = 0;
  quint64 finishedCaptures = 0;
  std::map<quint64, Capture> captures;
  std::multimap<quint64, std::function<void()>> tailWaiters;
};
Store& store();

RecordsMap& loadAll();
State load(const QString& key);
void save(const QString& key, const State& state);
// Writes the map now when it changed since the last write.
void writeNow();
// Calls `done` on the queue once nothing is dirty and no write runs.
void whenWritten(std::function<void()> done);
// Failures handed over and not yet stored (bounded by maxQueuedFailures).
std::atomic<int>& queuedFailures();

// Runs `body` on the queue with the account key of the token hook as it is now, after every
// earlier capture's body.
void capture(std::function<void(const QString& key)> body);
// Calls `next` on the queue once every capture started so far has run.
void afterCaptures(std::function<void()> next);
// The hook's token, trimmed (empty counts as none), or none after tokenWaitSeconds; `done` runs
// on the queue.
void lookUpToken(const Feedback::AccountToken& hook,
                 std::function<void(std::optional<QString>)> done);
inline constexpr double tokenWaitSeconds = 20;

// Runs `work` on the main thread when there is an application, else at once.
void onMainThread(std::function<void()> work);
// Feedback::log from the main thread, so that the log handler is only ever called from there.
void logLine(const QString& text);

// Arms the one upload timer unless it is armed already. On the queue only.
void scheduleLocked(double seconds);

// The endpoints: the account service's "/api/app/struggle", the feedback service's
// "/diagnostics".
QUrl hubEndpoint();
QUrl diagnosticsEndpoint();
inline constexpr int requestTimeoutMs = 20000;   // without a byte moving
inline constexpr int requestDeadlineMs = 60000;  // the whole request
// Both services answer with a few bytes of JSON.
inline constexpr qint64 defaultMaxAnswerBytes = 64 * 1024;
inline constexpr double bundleHookWaitSeconds = 20;

}  // namespace FailureRecords::detail
