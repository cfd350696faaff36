/*
 * Turns windows, files, clipboard or drag data and raw images into JPEG bytes for a report.
 * Pictures a user adds go through pictureForReport, which bounds the longer edge, whether they
 * come from a path or from mime data. Snapshots come from the app's own provider, with a rendering
 * of the window as the fallback. preparedScreenshot is a separate step that fits encoded bytes to
 * an edge limit and a byte limit. Failure is reported throughout as an absent value.
 */
#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMimeData>
#include <QPainter>
#include <QUrl>

#include "delivery/delivery_internal.hpp"

namespace Feedback {
namespace {

constexpr int reportPictureMaxEdge = 2048;
constexpr double reportPictureQuality = 0.9;
constexpr double windowSnapshotQuality = 0.8;
// Floors for the limits in preparedScreenshot: a caller passing 0 for both gets 64 pixels and
// 16000 bytes.
constexpr int minEdgeLimit = 64;
constexpr int minByteLimit = 16000;
constexpr int prepareAttempts = 5;
// Copied files larger than this are not read into memory as pictures.
constexpr qint64 maxPictureFileBytes = 256LL * 1024 * 1024;

}  // namespace

QFuture<std::optional<QByteArray>> captureSnapshot() {
  SnapshotProvider provider = snapshotProvider();
  if (!provider) {
    return detail::ready(captureWindowSnapshot());
  }
  detail::Resolver<std::optional<QByteArray>> resolve;
  detail::whenFinished<std::optional<QByteArray>>(
      provider(), [resolve](std::optional<std::optional<QByteArray>> answer) {
        // The outer optional comes from whenFinished and the inner one from the provider; if
        // either is absent, or the bytes are empty, the window is rendered instead.
        if (answer && *answer && !(*answer)->isEmpty()) {
          resolve(**answer);
        } else {
          resolve(captureWindowSnapshot());
        }
      });
  return resolve.future();
}

std::optional<QByteArray> captureWindowSnapshot(QWidget* window) {
  QWidget* target = window != nullptr ? window : FeedbackPlatform::keyWindow();
  if (target == nullptr) {
    return std::nullopt;
  }
  QImage image = FeedbackPlatform::renderWindow(target);
  if (image.isNull()) {
    return std::nullopt;
  }
  return FeedbackPlatform::encodeJpeg(image, windowSnapshotQuality);
}

// Compares a 32 by 32 reduction with its own first pixel, so any even colour counts as blank, not
// just white or black. A null image is reported as not blank.
bool snapshotIsBlank(const QImage& image, int tolerance) {
  if (image.isNull()) {
    return false;
  }
  QImage small(32, 32, QImage::Format_RGBA8888_Premultiplied);
  if (small.isNull()) {
    return false;
  }
  // A new QImage holds uninitialised memory, which would show through wherever the drawn image is
  // transparent.
  small.fill(Qt::transparent);
  {
    QPainter painter(&small);
    // Without smoothing, pixels are picked and not averaged, so contrasts are not blurred into one
    // even tone.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(QRect(0, 0, 32, 32), image);
  }
  const uchar* first = small.constBits();
  for (int y = 0; y < 32; ++y) {
    const uchar* row = small.constScanLine(y);
    for (int i = 0; i < 32 * 4; ++i) {
      // The remainder pairs each byte with the same channel of the first pixel. With a tolerance
      // of 3 and a first red of 100, a red of 103 passes and 104 ends the search.
      if (std::abs(int(row[i]) - int(first[i % 4])) > tolerance) {
        return false;
      }
    }
  }
  return true;
}

std::optional<QByteArray> pictureForReport(const QByteArray& bytes) {
  auto source = FeedbackPlatform::ImageSource::open(bytes);
  if (!source) {
    return std::nullopt;
  }
  auto image = source->thumbnail(reportPictureMaxEdge);
  if (!image) {
    return std::nullopt;
  }
  return FeedbackPlatform::encodeJpeg(*image, reportPictureQuality);
}

std::optional<QByteArray> pictureForReport(const QImage& image) {
  if (image.isNull()) {
    return std::nullopt;
  }
  // Only shrinks, never enlarges: 4096 by 1024 becomes 2048 by 512, while 800 by 600 is encoded at
  // its own size.
  const bool large = image.width() > reportPictureMaxEdge || image.height() > reportPictureMaxEdge;
  return FeedbackPlatform::encodeJpeg(
      large ? image.scaled(reportPictureMaxEdge, reportPictureMaxEdge, Qt::KeepAspectRatio,
                           Qt::SmoothTransformation)
            : image,
      reportPictureQuality);
}

std::optional<QByteArray> readPictureFile(const QString& path) {
  QFileInfo info(path);
  if (!info.isFile() || info.size() > maxPictureFileBytes) {
    return std::nullopt;
  }
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    return std::nullopt;
  }
  // The file may grow after the size was looked at.
  QByteArray bytes = file.read(maxPictureFileBytes + 1);
  // More than the limit can only mean that the extra byte was read, so the file is refused and not
  // cut off.
  if (bytes.size() > maxPictureFileBytes) {
    return std::nullopt;
  }
  return bytes;
}

std::optional<QByteArray> pictureFromFile(const QString& path) {
  const std::optional<QByteArray> bytes = readPictureFile(path);
  return bytes ? pictureForReport(*bytes) : std::nullopt;
}

// Tries local files, then encoded image data, then a decoded image, and returns the first that can
// be turned into a JPEG. A file that is no picture does not end the search.
std::optional<QByteArray> pictureData(const QMimeData* mime) {
  if (mime == nullptr) {
    return std::nullopt;
  }
  const QList<QUrl> urls = mime->urls();
  for (const QUrl& url : urls) {
    if (!url.isLocalFile()) {
      continue;
    }
    if (auto picture = pictureFromFile(url.toLocalFile())) {
      return picture;
    }
  }
  for (const char* type : {"image/png", "image/tiff", "image/jpeg", "image/heic"}) {
    QByteArray data = mime->data(QString::fromLatin1(type));
    if (data.isEmpty()) {
      continue;
    }
    if (auto picture = pictureForReport(data)) {
      return picture;
    }
  }
  if (mime->hasImage()) {
    QImage image = qvariant_cast<QImage>(mime->imageData());
    // PNG is lossless, so the detour through encoded bytes costs no quality before the JPEG step.
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    if (!image.isNull() && image.save(&buffer, "PNG")) {
      return pictureForReport(encoded);
    }
  }
  return std::nullopt;
}

// The byte limit is a goal, not a promise: if no attempt meets it, the smallest result is
// returned. Absent means the bytes could not be opened or the first attempt failed.
std::optional<QByteArray> preparedScreenshot(const QByteArray& bytes,
                                             std::optional<int> maxLongEdge,
                                             std::optional<int> maxBytes) {
  const int edgeLimit = std::max(maxLongEdge.value_or(screenshotMaxLongEdge()), minEdgeLimit);
  const qint64 byteLimit = std::max(maxBytes.value_or(screenshotMaxBytes()), minByteLimit);
  auto source = FeedbackPlatform::ImageSource::open(bytes);
  if (!source) {
    return std::nullopt;
  }
  const int longest = std::max(source->pixelSize().width(), source->pixelSize().height());
  if (source->format() == "jpeg" && longest > 0 && longest <= edgeLimit &&
      bytes.size() <= byteLimit) {
    // Small enough already: sent without its metadata, the pixels as they are.
    if (auto plain = source->jpegWithoutMetadata()) {
      return plain;
    }
  }
  // Starts at the picture's own size when that is below the limit; an unknown size, given as 0,
  // starts at the limit.
  int edge = (longest > 0 && longest < edgeLimit) ? longest : edgeLimit;
  double quality = 0.8;
  std::optional<QByteArray> smallest;
  for (int attempt = 0; attempt < prepareAttempts; ++attempt) {
    auto image = source->thumbnail(edge);
    if (!image) {
      // Leaves the loop without discarding earlier attempts, whose smallest result is still
      // returned.
      break;
    }
    auto encoded = FeedbackPlatform::encodeJpeg(*image, quality);
    if (!encoded) {
      break;
    }
    if (!smallest || encoded->size() < smallest->size()) {
      smallest = encoded;
    }
    if (encoded->size() <= byteLimit) {
      return encoded;
    }
    // Takes three quarters of the edge: a start at 2048 goes on to 1536, 1152, 864 and 648, while
    // quality drops from 0.8 to 0.5 and stays there. The 1280 stops the shrinking at 320, so 400
    // is followed by 320 and not 300.
    edge = std::max(3 * edge, 1280) / 4;
    quality = std::max(quality - 0.1, 0.5);
  }
  return smallest;
}

}  // namespace Feedback
