#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QSvgRenderer>
#include <cmath>
#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <png.h>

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

// ---- PNG a row at a time ----
// libpng reports errors by longjmp; the functions that call it hold only plain locals, so no
// destructor is ever skipped.

struct PngInput {
  const QByteArray* bytes;
  qsizetype offset = 0;
};

void readPngBytes(png_structp png, png_bytep out, png_size_t length) {
  auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
  if (input->bytes->size() - input->offset < qsizetype(length)) {
    png_error(png, "truncated");
  }
  std::memcpy(out, input->bytes->constData() + input->offset, length);
  input->offset += qsizetype(length);
}

void pngError(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

struct PngLayout {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  size_t rowBytes = 0;
};

// Every colour type comes out as 8-bit RGBA rows; interlaced files need whole passes and are
// refused.
bool readPngLayout(png_structp png, png_infop info, PngLayout* layout) {
  if (setjmp(png_jmpbuf(png))) {
    return false;
  }
  png_set_user_limits(png, 100000, 100000);
  png_read_info(png, info);
  if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) {
    return false;
  }
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  png_read_update_info(png, info);
  layout->width = png_get_image_width(png, info);
  layout->height = png_get_image_height(png, info);
  layout->rowBytes = png_get_rowbytes(png, info);
  return layout->width > 0 && layout->height > 0 && layout->rowBytes == size_t(layout->width) * 4;
}

bool readPngRow(png_structp png, png_bytep row) {
  if (setjmp(png_jmpbuf(png))) {
    return false;
  }
  png_read_row(png, row, nullptr);
  return true;
}

// Averages the PNG's pixels into `target` (an area average, alpha weighted) while reading it
// one row at a time: one source row and one row of sums, whatever the picture's size.
std::optional<QImage> shrinkPngByRows(const QByteArray& bytes, QSize target) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::nullopt;
  }
  PngInput input{&bytes};
  png_set_read_fn(png, &input, readPngBytes);
  PngLayout layout;
  std::optional<QImage> result;
  if (readPngLayout(png, info, &layout) && target.width() <= int(layout.width) &&
      target.height() <= int(layout.height)) {
    const int outWidth = target.width();
    std::vector<png_byte> row(layout.rowBytes);
    std::vector<int> column(layout.width);
    std::vector<quint64> columnShare(outWidth, 0);
    for (png_uint_32 x = 0; x < layout.width; ++x) {
      column[x] = int(quint64(x) * outWidth / layout.width);
      ++columnShare[column[x]];
    }
    std::vector<quint64> sums(size_t(outWidth) * 4, 0);
    QImage out(target, QImage::Format_ARGB32_Premultiplied);
    bool ok = !out.isNull();
    png_uint_32 rowsInSums = 0;
    for (png_uint_32 y = 0; ok && y < layout.height; ++y) {
      ok = readPngRow(png, row.data());
      for (png_uint_32 x = 0; ok && x < layout.width; ++x) {
        const png_byte* pixel = &row[size_t(x) * 4];
        quint64* sum = &sums[size_t(column[x]) * 4];
        sum[0] += quint64(pixel[0]) * pixel[3];
        sum[1] += quint64(pixel[1]) * pixel[3];
        sum[2] += quint64(pixel[2]) * pixel[3];
        sum[3] += pixel[3];
      }
      ++rowsInSums;
      const int outY = int(quint64(y) * target.height() / layout.height);
      const bool rowEnds =
          y + 1 == layout.height || int(quint64(y + 1) * target.height() / layout.height) != outY;
      if (ok && rowEnds) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(outY));
        for (int x = 0; x < outWidth; ++x) {
          const quint64 area = columnShare[x] * rowsInSums;
          const quint64* sum = &sums[size_t(x) * 4];
          line[x] = qRgba(int(sum[0] / (area * 255)), int(sum[1] / (area * 255)),
                          int(sum[2] / (area * 255)), int(sum[3] / area));
        }
        std::fill(sums.begin(), sums.end(), 0);
        rowsInSums = 0;
      }
    }
    if (ok) {
      result = out;
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return result;
}

// ---- JPEG at any eighth of its size ----
// libjpeg also reports errors by longjmp; the same holds for the functions that call it.

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

void jpegError(j_common_ptr jpeg) {
  std::longjmp(reinterpret_cast<JpegErrors*>(jpeg->err)->jump, 1);
}

void jpegMessage(j_common_ptr, int) {}

// Picks the smallest scale of M/8 that still covers `target` and starts decoding; refuses
// colour spaces other than YCbCr, RGB and grey, and outputs over the allocation limit.
bool startJpeg(jpeg_decompress_struct* jpeg, JpegErrors* errors, const QByteArray& bytes,
               QSize target) {
  if (setjmp(errors->jump)) {
    return false;
  }
  jpeg_create_decompress(jpeg);
  jpeg_mem_src(jpeg, reinterpret_cast<const unsigned char*>(bytes.constData()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(jpeg, TRUE);
  if (jpeg->jpeg_color_space != JCS_YCbCr && jpeg->jpeg_color_space != JCS_RGB &&
      jpeg->jpeg_color_space != JCS_GRAYSCALE) {
    return false;
  }
  jpeg->out_color_space = JCS_EXT_BGRX;
  jpeg->scale_denom = 8;
  for (jpeg->scale_num = 1; jpeg->scale_num < 8; ++jpeg->scale_num) {
    jpeg_calc_output_dimensions(jpeg);
    if (int(jpeg->output_width) >= target.width() && int(jpeg->output_height) >= target.height()) {
      break;
    }
  }
  jpeg_calc_output_dimensions(jpeg);
  if (decodedBytes(QSize(int(jpeg->output_width), int(jpeg->output_height))) >
      qint64(kDecodeAllocationLimitMB) * 1024 * 1024) {
    return false;
  }
  jpeg_start_decompress(jpeg);
  return true;
}

bool readJpegRows(jpeg_decompress_struct* jpeg, JpegErrors* errors, QImage* out) {
  if (setjmp(errors->jump)) {
    return false;
  }
  while (jpeg->output_scanline < jpeg->output_height) {
    JSAMPROW row = out->scanLine(int(jpeg->output_scanline));
    jpeg_read_scanlines(jpeg, &row, 1);
  }
  jpeg_finish_decompress(jpeg);
  return true;
}

// The stored JPEG decoded at the smallest eighth of its size that covers `target`, for the
// price of the smaller picture (a 4000-pixel photo decodes at 5/8 for 2048); absent when
// libjpeg cannot take it this way.
std::optional<QImage> decodeJpegScaled(const QByteArray& bytes, QSize target) {
  jpeg_decompress_struct jpeg{};
  JpegErrors errors{};
  jpeg.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpegError;
  errors.manager.emit_message = jpegMessage;
  std::optional<QImage> result;
  if (startJpeg(&jpeg, &errors, bytes, target)) {
    QImage out(int(jpeg.output_width), int(jpeg.output_height), QImage::Format_RGB32);
    if (!out.isNull() && readJpegRows(&jpeg, &errors, &out)) {
      result = out;
    }
  }
  jpeg_destroy_decompress(&jpeg);
  return result;
}

// The stored picture turned as its EXIF orientation says: mirrored first, then turned a
// quarter clockwise, which also covers the half and three-quarter turns.
QImage oriented(const QImage& image, QImageIOHandler::Transformations transformation) {
  QImage turned = image.mirrored(transformation.testFlag(QImageIOHandler::TransformationMirror),
                                 transformation.testFlag(QImageIOHandler::TransformationFlip));
  if (transformation.testFlag(QImageIOHandler::TransformationRotate90)) {
    turned = turned.transformed(QTransform().rotate(90));
  }
  return turned;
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
  const bool overLimit =
      stored.isValid() && decodedBytes(stored) > qint64(kDecodeAllocationLimitMB) * 1024 * 1024;
  if (stored.isValid() && format_ == "jpeg") {
    // A large photo never needs its full-size pixels in memory, nor the time to decode them.
    const QSize target = fittedSize(stored, maxPixelSize);
    if (auto decoded = decodeJpegScaled(bytes_, target)) {
      const QImage image =
          decoded->size() == target
              ? *decoded
              : decoded->scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
      return oriented(image, reader.transformation());
    }
    // What libjpeg does not take that way, Qt's reader decodes at 1/2, 1/4 or 1/8.
    reader.setScaledSize(jpegDecodeSize(stored, maxPixelSize));
  } else if (overLimit && format_ == "png") {
    // Too large to hold whole: shrink it while reading, a row at a time.
    return shrinkPngByRows(bytes_, fittedSize(stored, maxPixelSize));
  } else if (overLimit) {
    // Other decoders that accept a scaled size only shrink after a full decode.
    return std::nullopt;
  }
  QImage image = reader.read();
  if (image.isNull()) {
    return std::nullopt;
  }
  return fitted(image, maxPixelSize);
}

QImage onWhite(const QImage& image) {
  if (!image.hasAlphaChannel()) {
    return image;
  }
  QImage opaque(image.size(), QImage::Format_RGB32);
  opaque.fill(Qt::white);
  QImage source = image;
  source.setDevicePixelRatio(1);
  QPainter painter(&opaque);
  painter.drawImage(0, 0, source);
  return opaque;
}

std::optional<QByteArray> encodeJpeg(const QImage& image, double quality) {
  if (image.isNull()) {
    return std::nullopt;
  }
  const QImage opaque = onWhite(image);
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

QPixmap renderSymbol(QByteArray svg, const QColor& color, double size, double devicePixelRatio) {
  const int side = qMax(1, qRound(size * devicePixelRatio));
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  if (!svg.isEmpty()) {
    svg.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
    QSvgRenderer renderer(svg);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(color.alphaF());
    renderer.render(&painter, QRectF(0, 0, side, side));
  }
  QPixmap pixmap = QPixmap::fromImage(image);
  pixmap.setDevicePixelRatio(devicePixelRatio);
  return pixmap;
}

}  // namespace FeedbackPlatform
