#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <cmath>

#include "platform/FeedbackPlatform.hpp"

namespace FeedbackPlatform {
namespace {

// Qt checks every decoder allocation against this process-wide limit; set it once, before the
// first decode.
void applyAllocationLimit() {
  static const bool applied = [] {
    QImageReader::setAllocationLimit(kDecodeAllocationLimitMB);
    return true;
  }();
  (void)applied;
}

bool swapsEdges(QImageIOHandler::Transformations transformation) {
  return transformation.testFlag(QImageIOHandler::TransformationRotate90);
}

QSize fittedSize(QSize size, int maxPixelSize) {
  int longest = std::max(size.width(), size.height());
  if (longest <= maxPixelSize) {
    return size;
  }
  double scale = double(maxPixelSize) / longest;
  return QSize(std::max(1, int(std::lround(size.width() * scale))),
               std::max(1, int(std::lround(size.height() * scale))));
}

QImage fitted(const QImage& image, int maxPixelSize) {
  QSize target = fittedSize(image.size(), maxPixelSize);
  if (target == image.size()) {
    return image;
  }
  return image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// The smallest DCT scale (1, 1/2, 1/4, 1/8) that still covers the fitted size.
QSize jpegDecodeSize(QSize stored, int maxPixelSize) {
  QSize target = fittedSize(stored, maxPixelSize);
  int denominator = 1;
  while (denominator < 8) {
    int next = denominator * 2;
    int width = (stored.width() + next - 1) / next;
    int height = (stored.height() + next - 1) / next;
    if (width < target.width() || height < target.height()) {
      break;
    }
    denominator = next;
  }
  return QSize((stored.width() + denominator - 1) / denominator,
               (stored.height() + denominator - 1) / denominator);
}

qint64 decodedBytes(QSize size) {
  return qint64(size.width()) * size.height() * 4;
}

}  // namespace

ImageSource::ImageSource(QByteArray bytes, QByteArray format, QSize size)
    : bytes_(std::move(bytes)), format_(std::move(format)), size_(size) {}

std::optional<ImageSource> ImageSource::open(const QByteArray& bytes) {
  applyAllocationLimit();
  if (bytes.isEmpty()) {
    return std::nullopt;
  }
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  if (!reader.canRead()) {
    return std::nullopt;
  }
  QSize size = reader.size();
  return ImageSource(bytes, reader.format().toLower(), size.isValid() ? size : QSize());
}

QSize ImageSource::orientedSize() const {
  QBuffer buffer;
  buffer.setData(bytes_);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  QSize size = reader.size();
  if (!size.isValid()) {
    return {};
  }
  return swapsEdges(reader.transformation()) ? size.transposed() : size;
}

std::optional<QImage> ImageSource::thumbnail(int maxPixelSize) const {
  applyAllocationLimit();
  if (maxPixelSize < 1) {
    return std::nullopt;
  }
  QBuffer buffer;
  buffer.setData(bytes_);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAutoTransform(true);
  QSize stored = reader.size();
  if (stored.isValid() && format_ == "jpeg") {
    // JPEG decodes at 1/2, 1/4 or 1/8 of its size for the price of the smaller picture, so a
    // large photo never needs its full-size pixels in memory. Other decoders that accept a
    // scaled size only shrink after a full decode, and more slowly than QImage does.
    reader.setScaledSize(jpegDecodeSize(stored, maxPixelSize));
  } else if (stored.isValid() &&
             decodedBytes(stored) > qint64(kDecodeAllocationLimitMB) * 1024 * 1024) {
    return std::nullopt;
  }
  QImage image = reader.read();
  if (image.isNull()) {
    return std::nullopt;
  }
  return fitted(image, maxPixelSize);
}

std::optional<QByteArray> encodeJpeg(const QImage& image, double quality) {
  if (image.isNull()) {
    return std::nullopt;
  }
  QImage opaque = image;
  if (image.hasAlphaChannel()) {
    // JPEG has no alpha: transparent parts become white rather than black.
    opaque = QImage(image.size(), QImage::Format_RGB32);
    opaque.fill(Qt::white);
    QImage source = image;
    source.setDevicePixelRatio(1);
    QPainter painter(&opaque);
    painter.drawImage(0, 0, source);
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  writer.setQuality(std::clamp(int(std::lround(quality * 100)), 0, 100));
  if (!writer.write(opaque) || bytes.isEmpty()) {
    return std::nullopt;
  }
  return bytes;
}

}  // namespace FeedbackPlatform
