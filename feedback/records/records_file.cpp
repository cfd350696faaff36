// The records file: where it lives, reading it (an unreadable one is set aside), and atomic
// writes on a writer thread.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <cerrno>
#include <cstring>

#include "records/records_internal.hpp"

namespace FailureRecords {
namespace {

// A folder name that stays one folder: never empty, ".", ".." or holding a separator.
bool isPlainFolderName(const QString& name) {
  // A NUL is refused as well, since the path later goes to C calls that end a name at the first
  // NUL.
  return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
         !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

// The application's reverse-DNS identifier stands where the bundle identifier stands.
QString applicationFolderName() {
  // The first usable name wins: a desktop file name such as "a/b" is passed over and the app key
  // tried next. Another choice means another folder, so records kept under the earlier name are no
  // longer found.
  for (const QString& candidate : {QGuiApplication::desktopFileName(), Feedback::appKey()}) {
    if (isPlainFolderName(candidate)) {
      return candidate;
    }
  }
  return QStringLiteral("app");
}

}  // namespace

std::optional<QString> recordsFilePath() {
  QString home = FeedbackPlatform::dataHome();
  if (home.isEmpty()) {
    return std::nullopt;
  }
  return home + QLatin1Char('/') + applicationFolderName() +
         QStringLiteral("/Loomstead/records.json");
}

}  // namespace FailureRecords

namespace FailureRecords::detail {
namespace {

// Shared by the writer, which appends a random suffix, and the cleanup, which matches on it; the
// two must agree.
const QString tempPrefix = QStringLiteral("records.json.tmp-");

// Temporary files of writes that never finished (the process was killed); a younger one may
// still belong to another process of the same app.
void removeStaleTempFiles(const QString& folder, const QDateTime& now) {
  QDir dir(folder);
  const QFileInfoList leftovers = dir.entryInfoList({tempPrefix + QLatin1Char('*')}, QDir::Files);
  for (const QFileInfo& file : leftovers) {
    // Ten minutes: a file 601 seconds old goes, while one stamped in the future gives a negative
    // age and stays.
    if (file.lastModified().secsTo(now) > 600) {
      QFile::remove(file.filePath());
    }
  }
}

// Renames the file out of the way; the new name, or absent when that failed.
std::optional<QString> setAside(const QString& path, const QDateTime& now) {
  QFileInfo info(path);
  QString stamp = now.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
  // The first try uses the bare time stamp, later ones add "-1" to "-99", so files set aside
  // within the same second do not replace one another.
  for (int attempt = 0; attempt < 100; ++attempt) {
    QString name = QStringLiteral("records.unreadable-") + stamp +
                   (attempt > 0 ? QStringLiteral("-%1").arg(attempt) : QString()) +
                   QStringLiteral(".json");
    QString target = info.dir().filePath(name);
    if (!QFileInfo::exists(target) && QFile::rename(path, target)) {
      return name;
    }
  }
  return std::nullopt;
}

}  // namespace

LoadedRecords loadRecordsFile(const QString& path, const QDateTime& now) {
  removeStaleTempFiles(QFileInfo(path).path(), now);
  QFile file(path);
  if (!file.exists()) {
    return {};
  }
  QString problem;
  if (!file.open(QIODevice::ReadOnly)) {
    problem = QStringLiteral("cannot be opened: ") + file.errorString();
  } else if (file.size() > maxRecordsFileBytes) {
    problem = QStringLiteral("is larger than 32 MiB");
  } else if (auto records = decodeRecords(file.read(maxRecordsFileBytes))) {
    // The second value is true here and false only when a bad file remains under its own name.
    return {*records, true};
  } else {
    problem = QStringLiteral("holds no records");
  }
  file.close();
  if (auto name = setAside(path, now)) {
    logLine(QStringLiteral("records: records.json ") + problem + QStringLiteral("; set aside as ") +
            *name + QStringLiteral(", starting afresh"));
    return {};
  }
  logLine(QStringLiteral("records: records.json ") + problem +
          QStringLiteral(" and could not be set aside; records stay in memory"));
  return {{}, false};
}

// Returns nothing on success and the failed step with its error text otherwise. The bytes go to a
// temporary file that is renamed over the target, so a reader finds either the old contents or the
// new, not a mixture.
std::optional<QString> writeFileAtomically(const QString& path, const QByteArray& bytes) {
  QFileInfo info(path);
  QByteArray folder = QFile::encodeName(info.path());
  // In the target's own folder, because rename() cannot cross file systems. mkstemp() replaces the
  // X's in this buffer, which then holds the real name for the rename and the unlink.
  QByteArray temp = QFile::encodeName(info.dir().filePath(tempPrefix)) + "XXXXXX";
  auto failure = [&](const char* step) {
    QString text = QString::fromLatin1(step) + QStringLiteral(": ") +
                   QString::fromLocal8Bit(std::strerror(errno));
    ::unlink(temp.constData());
    return std::optional<QString>(text);
  };
  int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    return QString::fromLatin1("create: ") + QString::fromLocal8Bit(std::strerror(errno));
  }
  ::fchmod(fd, 0600);
  qsizetype written = 0;
  // write() may take only part: with 10 bytes and 4 taken, the next round starts at offset 4 and
  // asks for 6.
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // Zero counts as a failure too; otherwise the loop could spin without progress.
    if (n <= 0) {
      ::close(fd);
      return failure("write");
    }
    written += n;
  }
  // The data must be on disk before the rename, or a power loss could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) {
    ::close(fd);
    return failure("fsync");
  }
  if (::close(fd) != 0) {
    return failure("close");
  }
  if (::rename(temp.constData(), QFile::encodeName(path).constData()) != 0) {
    return failure("rename");
  }
  // The rename itself reaches the disk with the folder.
  int dirFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return std::nullopt;
}

// ---- FileWriter -----------------------------------------------------------------------------

FileWriter::FileWriter() : worker_([this] { run(); }) {}

FileWriter::~FileWriter() {
  stop();
}

// Only one job waits at a time. A newer one replaces it and the replaced job's callback is not
// called, so the newer maps must also cover the earlier changes.
void FileWriter::submit(const QString& path, RecordsMap base, RecordsMap ours,
                        std::function<void(std::optional<RecordsMap>)> done) {
  {
    std::lock_guard lock(mutex_);
    next_ = Job{path, std::move(base), std::move(ours), std::move(done)};
  }
  wake_.notify_one();
}

// Runs `done` at once on the caller's thread when nothing is queued or in progress, else later on
// the writer thread; the mutex is free in both cases.
void FileWriter::whenIdle(std::function<void()> done) {
  {
    std::lock_guard lock(mutex_);
    if (busy_ || next_) {
      idleWaiters_.push_back(std::move(done));
      return;
    }
  }
  done();
}

bool FileWriter::waitIdle(std::chrono::milliseconds limit) {
  // Shared with the callback, which may still run after this call has timed out and returned.
  auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto idle = std::make_shared<bool>(false);
  whenIdle([state, idle] {
    std::lock_guard lock(state->first);
    *idle = true;
    state->second.notify_all();
  });
  std::unique_lock lock(state->first);
  return state->second.wait_for(lock, limit, [&] { return *idle; });
}

// A job already queued is still written, since run() looks for one before it ends. The thread
// check keeps the writer from joining itself.
void FileWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (worker_.joinable() && std::this_thread::get_id() != worker_.get_id()) {
    worker_.join();
  }
}

namespace {

// An exclusive flock on the lock file beside the records, held while the descriptor is open.
class FileLock {
 public:
  explicit FileLock(const QString& recordsPath) {
    // A separate file, because each write replaces the records file by rename, and a lock on the
    // old one would not stop a process opening the new one.
    QByteArray name = QFile::encodeName(recordsPath + QStringLiteral(".lock"));
    fd_ = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      return;
    }
    auto deadline = std::chrono::steady_clock::now() + lockWait;
    // Polled without blocking, because flock() has no time limit of its own.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() > deadline) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~FileLock() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// What another process left in the file; absent when there is nothing readable.
std::optional<RecordsMap> readForMerge(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly) || file.size() > maxRecordsFileBytes) {
    return std::nullopt;
  }
  return decodeRecords(file.read(maxRecordsFileBytes));
}

}  // namespace

std::optional<RecordsMap> FileWriter::write(const Job& job, QString& error) {
  // The folder has to exist before the lock file can be created in it.
  QDir().mkpath(QFileInfo(job.path).path());
  ::chmod(QFile::encodeName(QFileInfo(job.path).path()).constData(), 0700);
  // Held until this method returns, so no other process taking the lock can write between the
  // read, the merge and the rename.
  FileLock lock(job.path);
  if (!lock.held()) {
    error = QStringLiteral("lock: ") + QString::fromLocal8Bit(std::strerror(errno));
    return std::nullopt;
  }
  // Without a readable file, `base` stands in for it and only our own changes apply. By the merge
  // rule, a count of 3 in base, 5 in ours and 4 on disk becomes 6.
  RecordsMap merged = mergeRecords(readForMerge(job.path).value_or(job.base), job.base, job.ours);
  if (std::optional<QString> failed = writeFileAtomically(job.path, encodeRecords(merged))) {
    error = *failed;
    return std::nullopt;
  }
  return merged;
}

void FileWriter::run() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);  // signals go to threads that may wait for us
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return next_.has_value() || stopping_; });
    // Reached without a job only when stopping.
    if (!next_) {
      return;
    }
    Job job = std::move(*next_);
    // A moved-from optional still has a value; without the reset the same job would be taken
    // again.
    next_.reset();
    busy_ = true;
    lock.unlock();
    QString error;
    std::optional<RecordsMap> written = write(job, error);
    // Only the first failure is logged, however many follow.
    if (!written && !failureLogged_) {
      failureLogged_ = true;
      logLine(QStringLiteral("records: the records file could not be written (") + error +
              QStringLiteral("); records stay in memory and the next write tries again"));
    }
    // Called unlocked, so it may submit again; `busy_` is still set, so idle waiters hold on until
    // that job is finished too.
    job.done(std::move(written));
    lock.lock();
    busy_ = false;
    if (!next_) {
      // Taken out under the lock and called without it, so that a waiter can use the writer
      // itself.
      auto waiters = std::move(idleWaiters_);
      idleWaiters_.clear();
      lock.unlock();
      for (auto& waiter : waiters) {
        waiter();
      }
      lock.lock();
    }
  }
}

FileWriter& fileWriter() {
  static FileWriter* instance = new FileWriter;  // never destroyed, like the queue
  return *instance;
}

}  // namespace FailureRecords::detail
