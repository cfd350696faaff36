/*
 * Keeps the pictures of a stored report in a folder beside it, so that uploads cut short can be
 * taken up by a later drain. The folder holds one numbered JPEG per picture and a JSON list whose
 * entry at the same position carries the address, the failure or neither. startKeepingPictures has
 * to come first, because the later writes do not create the folder; keepPicture and recordUpload
 * then fill and empty it. finishKeptPictures uploads what still waits, merges the results into the
 * report through withUploads and hands the merged bytes to its callback.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "delivery/delivery_internal.hpp"
#include "pictures/pictures.hpp"

namespace Feedback::detail {
namespace {

// The outbox's own limits: a kept picture is no larger than a stored report may be, and no
// more pictures are kept than a report can carry from the composer.
constexpr qint64 maxKeptPictureBytes = 16LL * 1024 * 1024;
constexpr qsizetype maxKeptPictures = 6;
constexpr qint64 maxUploadsFileBytes = 1024 * 1024;

// Stands in for a reason both when a slot is still open as the report is written and when its kept
// picture cannot be read.
const QString notFinished = QStringLiteral("the upload did not finish");

// Only the last suffix is replaced: "/o/a.json" gives "/o/a.pictures", and "/o/a.b.json" gives
// "/o/a.b.pictures".
QString folderOf(const QString& reportFile) {
  const QFileInfo report(reportFile);
  return report.path() + QLatin1Char('/') + report.completeBaseName() + QStringLiteral(".pictures");
}

QString uploadsFile(const QString& reportFile) {
  return folderOf(reportFile) + QStringLiteral("/uploads.json");
}

QString pictureFile(const QString& reportFile, qsizetype index) {
  return folderOf(reportFile) + QStringLiteral("/%1.jpg").arg(index);
}

// A regular file of this user read whole, never through a symbolic link nor from a FIFO, or
// absent.
std::optional<QByteArray> readBounded(const QString& path, qint64 limit) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the file type
  // can be checked.
  const int fd =
      ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    return std::nullopt;
  }
  QFile file;
  // Once this succeeds the QFile owns the descriptor, so the returns further down need no close of
  // their own.
  if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    return std::nullopt;
  }
  struct stat info {};
  // Checked on the open descriptor, not on the path, so the answer is about the very file that is
  // read next.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      info.st_size > limit) {
    return std::nullopt;
  }
  // The one extra byte tells a file that grew past the limit after fstat from one that just fits;
  // such a file is refused, not cut short.
  QByteArray bytes = file.read(limit + 1);
  if (bytes.size() > limit) {
    return std::nullopt;
  }
  return bytes;
}

// A waiting slot is written as an empty object, not left out: the position in the array is what
// ties an entry to its numbered picture. An upload, a failure and a waiting picture give
// [{"address":…},{"failure":…},{}].
QByteArray encodeUploads(const UploadSlots& uploads) {
  QJsonArray entries;
  for (const UploadSlot& slot : uploads) {
    QJsonObject entry;
    if (slot.address) {
      entry.insert(QStringLiteral("address"), *slot.address);
    } else if (slot.failure) {
      entry.insert(QStringLiteral("failure"), *slot.failure);
    }
    entries.append(entry);
  }
  return QJsonDocument(entries).toJson(QJsonDocument::Compact);
}

// Absent means there is no readable list, while an empty array gives an empty list. An entry that
// is not an object, or has neither string, becomes a waiting slot, so the entries after it keep
// their index.
std::optional<UploadSlots> keptUploads(const QString& reportFile) {
  const std::optional<QByteArray> bytes = readBounded(uploadsFile(reportFile), maxUploadsFileBytes);
  if (!bytes) {
    return std::nullopt;
  }
  const QJsonDocument document = QJsonDocument::fromJson(*bytes);
  if (!document.isArray()) {
    return std::nullopt;
  }
  UploadSlots uploads;
  for (const QJsonValue& value : document.array()) {
    const QJsonObject entry = value.toObject();
    UploadSlot slot;
    if (entry.value(QStringLiteral("address")).isString()) {
      slot.address = entry.value(QStringLiteral("address")).toString();
    } else if (entry.value(QStringLiteral("failure")).isString()) {
      slot.failure = entry.value(QStringLiteral("failure")).toString();
    }
    uploads.append(slot);
  }
  return uploads;
}

// Shared by the callbacks of all uploads of one report, which keep it alive. The slots and the
// count of open uploads have no lock, so answers must arrive one at a time.
struct Finishing {
  QString reportFile;
  QByteArray report;
  UploadSlots uploads;
  qsizetype open = 0;
  std::function<void(QByteArray)> done;
};

// Needs the report to be claimed, since the rewrite also moves the claim's lock to the new file.
// The folder goes only after the rewrite succeeded; otherwise the recorded addresses stay for the
// next drain. The callback gets the merged report in both cases.
void finish(const std::shared_ptr<Finishing>& work) {
  const QByteArray report = withUploads(work->report, work->uploads);
  if (rewriteClaimed(work->reportFile, report)) {
    forgetPictures(work->reportFile);
  }
  work->done(report);
}

// A picture still waiting counts as one whose upload did not finish.
void setPictureFields(QJsonObject& document, QJsonObject& bundle, const UploadSlots& uploads) {
  QStringList addresses;
  QStringList failures;
  for (const UploadSlot& slot : uploads) {
    if (slot.address) {
      addresses.append(*slot.address);
    } else {
      failures.append(slot.failure.value_or(notFinished));
    }
  }
  // With no address this writes an empty string, so the field is present either way.
  document.insert(QStringLiteral("screenshot_url"), addresses.value(0));
  // For an upload, a failure and a second upload, the single field holds the first address and the
  // list holds both. With fewer than two, a list left from an earlier merge is removed.
  if (addresses.size() >= 2) {
    document.insert(QStringLiteral("screenshot_urls"), QJsonArray::fromStringList(addresses));
  } else {
    document.remove(QStringLiteral("screenshot_urls"));
  }
  const std::optional<QString> summary =
      FeedbackPictureRules::uploadSummary(failures, int(uploads.size()));
  if (summary) {
    bundle.insert(QStringLiteral("screenshot_upload"), QStringLiteral("failed: ") + *summary);
  } else {
    bundle.remove(QStringLiteral("screenshot_upload"));
  }
}

}  // namespace

UploadSlot uploadSlot(const ScreenshotUploadResult& result) {
  if (const auto* address = std::get_if<QString>(&result)) {
    return {*address, std::nullopt};
  }
  return {std::nullopt, std::get<ScreenshotUploadError>(result).summary()};
}

// Returns the bytes untouched when there is nothing to merge or they do not hold a non-empty JSON
// object, so a damaged report is never replaced by a nearly empty one.
QByteArray withUploads(const QByteArray& report, const UploadSlots& uploads,
                       const QVariantMap& voiceFields) {
  QJsonObject document = QJsonDocument::fromJson(report).object();
  if (document.isEmpty() || (uploads.isEmpty() && voiceFields.isEmpty())) {
    return report;
  }
  QJsonObject bundle = document.value(QStringLiteral("bundle")).toObject();
  if (!uploads.isEmpty()) {
    setPictureFields(document, bundle, uploads);
  }
  if (!voiceFields.isEmpty()) {
    // Both go first: new fields that carry just one of the two must not leave the other behind
    // from an earlier state.
    bundle.remove(QStringLiteral("voice_note_url"));
    bundle.remove(QStringLiteral("voice_note_upload"));
    for (auto field = voiceFields.begin(); field != voiceFields.end(); ++field) {
      bundle.insert(field.key(), QJsonValue::fromVariant(field.value()));
    }
  }
  // The bundle edited above is a copy, so it has to be put back; a report without one gains it
  // here.
  document.insert(QStringLiteral("bundle"), bundle);
  return QJsonDocument(document).toJson(QJsonDocument::Compact);
}

bool startKeepingPictures(const QString& reportFile, const UploadSlots& uploads) {
  const QByteArray folder = QFile::encodeName(folderOf(reportFile));
  // A folder left by an earlier attempt is fine. The parent must exist already, as mkdir creates
  // one level only.
  if (::mkdir(folder.constData(), S_IRWXU) != 0 && errno != EEXIST) {
    return false;
  }
  struct stat info {};
  // An existing name is accepted only as a real directory of this user; lstat looks at a link
  // itself, so a link to a directory is refused.
  if (::lstat(folder.constData(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      info.st_uid != ::geteuid()) {
    return false;
  }
  return writeFileAtomically(uploadsFile(reportFile), encodeUploads(uploads));
}

// Indexes 0 to 5 are kept. A picture that is skipped or cannot be written is not reported here; if
// its slot is still waiting at the next drain, it is marked as not finished.
void keepPicture(const QString& reportFile, qsizetype index, const QByteArray& jpeg) {
  if (index < maxKeptPictures && jpeg.size() <= maxKeptPictureBytes) {
    writeFileAtomically(pictureFile(reportFile, index), jpeg);
  }
}

void recordUpload(const QString& reportFile, const UploadSlots& uploads, qsizetype index) {
  // Recorded before the bytes go: a picture is never lost between the two steps.
  if (writeFileAtomically(uploadsFile(reportFile), encodeUploads(uploads))) {
    // If the list could not be written the picture stays, and a later drain uploads it again.
    QFile::remove(pictureFile(reportFile, index));
  }
}

void forgetPictures(const QString& reportFile) {
  // Only a report's own folder: a stored file of another name has none.
  const QString base = QFileInfo(reportFile).completeBaseName();
  // The length check leaves only the plain hyphenated form, as a UUID in braces has 38 characters.
  if (base.size() != 36 || QUuid::fromString(base).isNull()) {
    return;
  }
  const QString folder = folderOf(reportFile);
  const QFileInfo info(folder);
  if (info.isDir() && !info.isSymLink()) {
    QDir(folder).removeRecursively();
  }
}

// Calls done once on each path, possibly before returning. Given an uploaded slot and two waiting
// ones, of which only the first still has its file, it starts one upload and marks the last slot
// as failed.
void finishKeptPictures(const QString& reportFile, const QByteArray& report,
                        std::function<void(QByteArray)> done) {
  std::optional<UploadSlots> uploads = keptUploads(reportFile);
  if (!uploads) {
    done(report);
    return;
  }
  auto work = std::make_shared<Finishing>(
      Finishing{reportFile, report, std::move(*uploads), 0, std::move(done)});
  QList<std::pair<qsizetype, QByteArray>> waiting;
  for (qsizetype index = 0; index < work->uploads.size(); ++index) {
    if (!work->uploads[index].waiting()) {
      continue;
    }
    if (auto picture = readBounded(pictureFile(reportFile, index), maxKeptPictureBytes)) {
      waiting.append({index, *picture});
    } else {
      work->uploads[index].failure = notFinished;
    }
  }
  // Set in full before the first upload starts, so an answer that comes at once cannot bring the
  // count to zero while others are still to be sent.
  work->open = waiting.size();
  if (waiting.isEmpty()) {
    finish(work);
    return;
  }
  for (const auto& [index, picture] : waiting) {
    uploadPrepared(picture, picture, [work, index](ScreenshotUploadResult result) {
      // The slot is filled before recording, because recordUpload writes the whole list.
      work->uploads[index] = uploadSlot(result);
      recordUpload(work->reportFile, work->uploads, index);
      if (--work->open == 0) {
        finish(work);
      }
    });
  }
}

}  // namespace Feedback::detail
