#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QMutex>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

#include "delivery/delivery_internal.hpp"

namespace FeedbackOutbox {

// A stored report is a small JSON document; anything larger is not ours to read.
constexpr qint64 maxReportBytes = 16LL * 1024 * 1024;

namespace {

struct State {
  QMutex directoryMutex;
  std::optional<QString> directory;
  QMutex lock;  // guards inFlight only; never held across file or network work
  // Claimed file names, each with the descriptor that holds its file lock (-1 while the file
  // does not exist yet).
  QHash<QString, int> inFlight;
};

State& state() {
  static State instance;
  return instance;
}

QString nameOf(const QString& file) {
  return QFileInfo(file).fileName();
}

// A file name that is a UUID in canonical hyphenated form (either case).
std::optional<QUuid> reportIdOf(const QString& file) {
  QString base = QFileInfo(file).completeBaseName();
  if (base.size() != 36) {
    return std::nullopt;
  }
  QUuid id = QUuid::fromString(base);
  if (id.isNull()) {
    return std::nullopt;
  }
  return id;
}

bool holdsReport(const QFileInfo& entry) {
  QFile file(entry.filePath());
  if (entry.size() > maxReportBytes || !file.open(QIODevice::ReadOnly)) {
    return false;
  }
  return Feedback::detail::holdsStoredReport(file.read(maxReportBytes));
}

// Expiry deletes only what the outbox itself stored: a regular file of this user, named by a
// report identifier or holding a report. Symbolic links never get here (the listing skips
// them), so nothing outside the folder is ever touched.
bool isStoredReport(const QFileInfo& entry) {
  return entry.isFile() && !entry.isSymLink() && entry.ownerId() == ::geteuid() &&
         (reportIdOf(entry.filePath()) || holdsReport(entry));
}

// What writeAtomically leaves when its process is killed mid-write: "." + report file + ".XXXXXX".
bool isLeftoverTemporary(const QFileInfo& entry) {
  const QString name = entry.fileName();
  return name.size() == 1 + 36 + 5 + 7 && name.startsWith(QLatin1Char('.')) &&
         name.mid(37, 6) == QLatin1String(".json.") && reportIdOf(name.mid(1, 41)) &&
         entry.isFile() && !entry.isSymLink() && entry.ownerId() == ::geteuid();
}

// Reports hold people's words and addresses: the folder is for its owner only, also when it
// was there before with wider permissions.
void restrictToOwner(const QString& folder) {
  struct stat info {};
  if (::lstat(QFile::encodeName(folder).constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
      info.st_uid == ::geteuid() && (info.st_mode & 07777) != 0700) {
    ::chmod(QFile::encodeName(folder).constData(), 0700);
  }
}

// The report file opened and locked against every other process, -1 when there is no file (yet),
// absent when another process holds it. A file replaced while the lock was awaited is opened
// again, so the lock always belongs to what the name now points at.
std::optional<int> lockFile(const QString& file) {
  const QByteArray path = QFile::encodeName(file);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
      return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::lstat(path.constData(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      return fd;
    }
    ::close(fd);
  }
  return std::nullopt;
}

bool writeAll(int fd, const QByteArray& data) {
  qsizetype done = 0;
  while (done < data.size()) {
    const ssize_t written = ::write(fd, data.constData() + done, size_t(data.size() - done));
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    done += written;
  }
  return true;
}

// Writes a temporary file beside `file`, flushes it to the disk and renames it over `file`: a
// reader sees the old bytes or all the new ones, and a short write or a failed flush (a full
// disk, a file size limit) keeps nothing. With `locked` the new file is locked before it gets
// its name and the descriptor holding the lock is returned; else -1.
std::optional<int> writeAtomically(const QString& file, const QByteArray& data, bool locked) {
  const QFileInfo target(file);
  QByteArray temporary =
      QFile::encodeName(target.path() + QStringLiteral("/.") + target.fileName()) + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  const bool kept = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 &&
                    (!locked || ::flock(fd, LOCK_EX | LOCK_NB) == 0) && writeAll(fd, data) &&
                    ::fsync(fd) == 0 &&
                    ::rename(temporary.constData(), QFile::encodeName(file).constData()) == 0;
  if (!kept) {
    ::unlink(temporary.constData());
    ::close(fd);
    return std::nullopt;
  }
  // The new name is only as durable as the folder that holds it.
  const int folder =
      ::open(QFile::encodeName(target.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  if (locked) {
    return fd;
  }
  ::close(fd);
  return -1;
}

// Hands the claim of `file` the descriptor that now holds its lock.
void holdLock(const QString& file, int fd) {
  int previous = -1;
  {
    QMutexLocker lock(&state().lock);
    auto entry = state().inFlight.find(nameOf(file));
    if (entry == state().inFlight.end()) {
      entry = state().inFlight.insert(nameOf(file), -1);
    }
    previous = *entry;
    *entry = fd;
  }
  if (previous >= 0) {
    ::close(previous);
  }
}

}  // namespace

QString directory() {
  QMutexLocker lock(&state().directoryMutex);
  if (!state().directory) {
    state().directory = FeedbackPlatform::dataHome() + QStringLiteral("/FeedbackOutbox");
  }
  return *state().directory;
}

void setDirectory(const QString& path) {
  QMutexLocker lock(&state().directoryMutex);
  state().directory = path;
}

bool claim(const QString& file) {
  const QString name = nameOf(file);
  {
    QMutexLocker lock(&state().lock);
    if (state().inFlight.contains(name)) {
      return false;
    }
    state().inFlight.insert(name, -1);
  }
  // Other processes sharing the folder (a second helper, a drain from the command line) are
  // kept out by the file lock.
  const std::optional<int> fd = lockFile(file);
  QMutexLocker lock(&state().lock);
  if (!fd) {
    state().inFlight.remove(name);
    return false;
  }
  state().inFlight[name] = *fd;
  return true;
}

void release(const QString& file) {
  int fd = -1;
  {
    QMutexLocker lock(&state().lock);
    fd = state().inFlight.take(nameOf(file));
  }
  if (fd >= 0) {
    ::close(fd);
  }
}

void remove(const std::optional<QString>& file) {
  if (file) {
    Feedback::detail::forgetPictures(*file);
    QFile::remove(*file);
  }
}

std::optional<QString> save(const QByteArray& data, const QUuid& id, bool sending) {
  QString folder = directory();
  QDir().mkpath(folder);
  restrictToOwner(folder);
  QString file = folder + QLatin1Char('/') + Feedback::reportIdString(id) + QStringLiteral(".json");
  if (sending && !claim(file)) {
    return std::nullopt;
  }
  // Owner-only whatever the umask, and whatever an older file of the same name allowed.
  const std::optional<int> written = writeAtomically(file, data, sending);
  if (!written) {
    if (sending) {
      release(file);
    }
    return std::nullopt;
  }
  if (sending) {
    holdLock(file, *written);
  }
  return file;
}

QStringList pending(const QDateTime& now) {
  QDir folder(directory());
  if (!folder.exists()) {
    return {};
  }
  // Symbolic links are not followed: only reports written here are sent or expired.
  const QFileInfoList entries = folder.entryInfoList(
      QDir::Files | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot, QDir::Name);
  QStringList files;
  for (const QFileInfo& entry : entries) {
    QDateTime modified = entry.lastModified();
    if (!modified.isValid()) {
      modified = now;
    }
    if (entry.suffix() != QLatin1String("json")) {
      if (modified.secsTo(now) > maxAge && isLeftoverTemporary(entry)) {
        QFile::remove(entry.filePath());
      }
      continue;
    }
    if (modified.secsTo(now) > maxAge && isStoredReport(entry)) {
      remove(entry.filePath());
      continue;
    }
    files.append(entry.filePath());
  }
  std::sort(files.begin(), files.end(),
            [](const QString& a, const QString& b) { return nameOf(a) < nameOf(b); });
  return files;
}

}  // namespace FeedbackOutbox

namespace Feedback {
namespace {

bool belongsToThisApp(const QJsonObject& report);

}  // namespace

namespace detail {

bool rewriteClaimed(const QString& file, const QByteArray& data) {
  const std::optional<int> fd = FeedbackOutbox::writeAtomically(file, data, true);
  if (fd) {
    FeedbackOutbox::holdLock(file, *fd);
  }
  return fd.has_value();
}

bool writeFileAtomically(const QString& file, const QByteArray& data) {
  return FeedbackOutbox::writeAtomically(file, data, false).has_value();
}

bool holdsStoredReport(const QByteArray& bytes) {
  const QJsonDocument document = QJsonDocument::fromJson(bytes);
  return document.isObject() &&
         document.object().value(QStringLiteral("client_report_id")).isString();
}

std::optional<QUuid> sendableStoredReport(const QByteArray& bytes, const QString& fileName) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject() ||
      !belongsToThisApp(document.object())) {
    return std::nullopt;
  }
  return FeedbackOutbox::reportIdOf(fileName);
}

}  // namespace detail

namespace {

struct Drain {
  QStringList files;
  qsizetype next = 0;
  int delivered = 0;
  detail::Resolver<int> resolve;
};

bool belongsToThisApp(const QJsonObject& report) {
  QJsonValue key = report.value(QStringLiteral("app_key"));
  if (key.isString() && key.toString() == appKey()) {
    return true;
  }
  QJsonValue via =
      report.value(QStringLiteral("bundle")).toObject().value(QStringLiteral("sent_via"));
  return via.isString() && via.toString() == appKey();
}

std::optional<QByteArray> readReport(const QString& file) {
  QFile in(file);
  if (in.size() > FeedbackOutbox::maxReportBytes || !in.open(QIODevice::ReadOnly)) {
    return std::nullopt;
  }
  // Bounded also when the file grows after its size was read.
  QByteArray bytes = in.read(FeedbackOutbox::maxReportBytes + 1);
  if (bytes.size() > FeedbackOutbox::maxReportBytes) {
    return std::nullopt;
  }
  return bytes;
}

void drainNext(std::shared_ptr<Drain> drain);

void finishFile(std::shared_ptr<Drain> drain, const QString& file) {
  FeedbackOutbox::release(file);
  drainNext(std::move(drain));
}

void drainNext(std::shared_ptr<Drain> drain) {
  while (drain->next < drain->files.size()) {
    QString file = drain->files[drain->next++];
    if (!FeedbackOutbox::claim(file)) {
      continue;
    }
    std::optional<QByteArray> bytes = readReport(file);
    std::optional<QUuid> id = bytes ? detail::sendableStoredReport(*bytes, file) : std::nullopt;
    if (!id) {
      FeedbackOutbox::release(file);
      continue;
    }
    // Pictures kept beside the report are uploaded first; the report then goes out with
    // their addresses, or with the note for those that could not be sent.
    detail::finishKeptPictures(file, *bytes, [drain, file, id = *id](QByteArray report) {
      detail::whenFinished<SendOutcome>(
          postOutcome(report, std::nullopt, reportIdString(id)),
          [drain, file](std::optional<SendOutcome> outcome) {
            if (outcome && outcome->kind() == SendOutcome::Kind::sent) {
              FeedbackOutbox::remove(file);
              ++drain->delivered;
            }
            finishFile(drain, file);
          });
    });
    return;
  }
  if (!drain->files.isEmpty()) {
    log(QStringLiteral("feedback: outbox delivered %1 of %2 stored reports")
            .arg(drain->delivered)
            .arg(drain->files.size()));
  }
  drain->resolve(drain->delivered);
}

struct LaunchDrain {
  QMutex mutex;
  std::optional<QFuture<int>> future;
};

LaunchDrain& launchDrain() {
  static LaunchDrain instance;
  return instance;
}

}  // namespace

QFuture<int> flushOutbox() {
  if (appKey().isEmpty() || ingestKey().isEmpty()) {
    return detail::ready(0);
  }
  auto drain = std::make_shared<Drain>();
  drain->files = FeedbackOutbox::pending();
  QFuture<int> future = drain->resolve.future();
  drainNext(drain);
  return future;
}

std::optional<QFuture<int>> startOutbox() {
  if (appKey().isEmpty() || ingestKey().isEmpty()) {
    return std::nullopt;
  }
  QMutexLocker lock(&launchDrain().mutex);
  if (!launchDrain().future) {
    launchDrain().future = flushOutbox();
  }
  return launchDrain().future;
}

}  // namespace Feedback
