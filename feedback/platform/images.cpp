#include <QBuffer>
#include <QColorSpace>
#include <QImageReader>
#include <QPainter>
#include <QSvgRenderer>
#include <QtEndian>
#include <atomic>
#include <cmath>
#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include <sys/mman.h>

#include <jpeglib.h>
#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <jerror.h>  // after jpeglib.h, whose version decides the warning codes

#include "platform/heif_decoder.hpp"
#include "platform/jpeg_parts.hpp"
#include "platform/platform.hpp"

namespace FeedbackPlatform {
namespace {

// Qt checks every decoder allocation against this process-wide limit; set it once, before the
// first decode.
void applyAllocationLimit() {
  static const bool applied = [] {
    QImageReader::setAllocationLimit(decodeAllocationLimitMB);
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

qint64 decodedBytes(QSize size) {
  return qint64(size.width()) * size.height() * 4;
}

// Memory that the kernel may back with 2 MiB pages. Written once right after it is allocated, a
// decode of many megabytes otherwise takes a page fault for every 4 KiB: a fifth of what a
// process that prepares one camera photo spends.
void adviseHugePages(void* data, qsizetype bytes) {
  constexpr quintptr hugePage = quintptr(2) << 20;
  const auto start = reinterpret_cast<quintptr>(data);
  const quintptr first = (start + hugePage - 1) & ~(hugePage - 1);
  const quintptr end = (start + quintptr(bytes)) & ~(hugePage - 1);
  if (end > first) {
    madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);  // advice only
  }
}

// A picture's pixels in such memory.
QImage pixelBuffer(QSize size, QImage::Format format) {
  QImage image(size, format);
  if (!image.isNull()) {
    adviseHugePages(image.bits(), image.sizeInBytes());
  }
  return image;
}

constexpr qint64 allocationLimitBytes = qint64(decodeAllocationLimitMB) * 1024 * 1024;

bool isHeif(const QByteArray& format) {
  return format == "heic" || format == "heif" || format == "avif";
}

// Of what Qt's readers open, the pictures people send, told by their signatures. Readers
// that guess from a few header fields (TGA and the like) would take other files for pictures,
// and asking every reader loads every plugin with its libraries: most of a cold first picture.
QByteArray formatBySignature(const QByteArray& bytes) {
  if (bytes.startsWith("\x89PNG\r\n\x1a\n")) {
    return "png";
  }
  if (bytes.startsWith("\xff\xd8\xff")) {
    return "jpeg";
  }
  if (bytes.startsWith("GIF87a") || bytes.startsWith("GIF89a")) {
    return "gif";
  }
  if (bytes.startsWith("BM")) {
    return "bmp";
  }
  if (bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WEBP") {
    return "webp";
  }
  if (bytes.startsWith(QByteArray("II*\0", 4)) || bytes.startsWith(QByteArray("MM\0*", 4))) {
    return "tiff";
  }
  return {};
}

// Qt's reader of the one format, never any other.
void openReader(QImageReader* reader, QBuffer* buffer, const QByteArray& bytes,
                const QByteArray& format) {
  buffer->setData(bytes);
  buffer->open(QIODevice::ReadOnly);
  reader->setAutoDetectImageFormat(false);
  reader->setFormat(format);
  reader->setDevice(buffer);
}

// ---- PNG in one inflate ----
// Screenshots are 8-bit RGB or RGBA PNGs without interlacing or colour chunks. Their IDAT data
// is inflated in one call by libdeflate, six times as fast as zlib through libpng, and
// unfiltered here. Every other PNG, and any that does not read cleanly this way, goes to Qt's
// reader, which also gives the errors.

struct PlainPng {
  quint32 width = 0;
  quint32 height = 0;
  int channels = 0;  // 3 for RGB, 4 for RGBA
  bool sRgb = false;
  QByteArray idat;
};

// Chunks that change nothing in the pixels or their colours.
bool isPlainChunk(const uchar* type) {
  for (const char* plain : {"pHYs", "tEXt", "zTXt", "iTXt", "tIME"}) {
    if (std::memcmp(type, plain, 4) == 0) {
      return true;
    }
  }
  return false;
}

// The PNG's header and image data when it is of the plain kind and every chunk's CRC holds.
std::optional<PlainPng> readPlainPng(const QByteArray& bytes) {
  const auto* data = reinterpret_cast<const uchar*>(bytes.constData());
  const qsizetype size = bytes.size();
  if (!bytes.startsWith("\x89PNG\r\n\x1a\n")) {
    return std::nullopt;
  }
  PlainPng png;
  for (qsizetype at = 8; size - at >= 12;) {
    const quint32 length = qFromBigEndian<quint32>(data + at);
    const uchar* type = data + at + 4;
    if (length > quint32(size - at - 12)) {
      return std::nullopt;
    }
    const uchar* body = type + 4;
    if (crc32(crc32(0, type, 4), body, length) != qFromBigEndian<quint32>(body + length)) {
      return std::nullopt;
    }
    const bool first = at == 8;
    at += 12 + qsizetype(length);
    if (first != (std::memcmp(type, "IHDR", 4) == 0)) {
      return std::nullopt;
    }
    if (first) {
      // 8 bits a sample, RGB (2) or RGBA (6), deflate, standard filters, not interlaced.
      if (length != 13 || body[8] != 8 || (body[9] != 2 && body[9] != 6) || body[10] != 0 ||
          body[11] != 0 || body[12] != 0) {
        return std::nullopt;
      }
      png.width = qFromBigEndian<quint32>(body);
      png.height = qFromBigEndian<quint32>(body + 4);
      png.channels = body[9] == 6 ? 4 : 3;
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      png.idat.append(reinterpret_cast<const char*>(body), qsizetype(length));
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      const bool sized =
          png.width > 0 && png.height > 0 && png.width <= 100000 && png.height <= 100000;
      return sized && !png.idat.isEmpty() ? std::optional<PlainPng>(std::move(png)) : std::nullopt;
    } else if (std::memcmp(type, "sRGB", 4) == 0) {
      png.sRgb = true;
    } else if (!isPlainChunk(type)) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The Paeth predictor, its three distances written so that the compiler needs no branch.
uchar paeth(int left, int up, int upLeft) {
  const int toLeft = std::abs(up - upLeft);
  const int toUp = std::abs(left - upLeft);
  const int toUpLeft = std::abs(left + up - 2 * upLeft);
  const int nearer = toUp <= toUpLeft ? up : upLeft;
  return uchar(toLeft <= toUp && toLeft <= toUpLeft ? left : nearer);
}

// Undoes the row's filter in place against the row above (all zeros above the first row).
template <int channels>
bool unfilterRow(uchar filter, uchar* row, const uchar* above, size_t length) {
  switch (filter) {
    case 0:
      return true;
    case 1:
      for (size_t i = channels; i < length; ++i) {
        row[i] = uchar(row[i] + row[i - channels]);
      }
      return true;
    case 2:
      for (size_t i = 0; i < length; ++i) {
        row[i] = uchar(row[i] + above[i]);
      }
      return true;
    case 3:
      for (size_t i = 0; i < length; ++i) {
        const int left = i >= channels ? row[i - channels] : 0;
        row[i] = uchar(row[i] + ((left + above[i]) >> 1));
      }
      return true;
    case 4:
      for (size_t i = 0; i < channels; ++i) {
        row[i] = uchar(row[i] + above[i]);
      }
      for (size_t i = channels; i < length; ++i) {
        row[i] = uchar(row[i] + paeth(row[i - channels], above[i], above[i - channels]));
      }
      return true;
    default:
      return false;
  }
}

template <int channels>
bool unfilterInto(uchar* raw, QImage* out) {
  const int width = out->width();
  const int height = out->height();
  const size_t length = size_t(width) * channels;
  const std::vector<uchar> zeros(length, 0);
  const uchar* above = zeros.data();
  for (int y = 0; y < height; ++y) {
    uchar* row = raw + size_t(y) * (length + 1);
    if (!unfilterRow<channels>(row[0], row + 1, above, length)) {
      return false;
    }
    ++row;
    auto* line = reinterpret_cast<QRgb*>(out->scanLine(y));
    for (int x = 0; x < width; ++x, row += channels) {
      line[x] = qRgba(row[0], row[1], row[2], channels == 4 ? row[3] : 0xff);
    }
    above = row - length;
  }
  return true;
}

// The plain PNG decoded as Qt's reader would give it (RGB32, or ARGB32 with alpha); absent
// when it is not plain, would not fit the allocation limit with its inflated rows, or does not
// inflate to exactly its rows.
std::optional<QImage> decodePlainPng(const QByteArray& bytes) {
  std::optional<PlainPng> png = readPlainPng(bytes);
  if (!png) {
    return std::nullopt;
  }
  const size_t rawBytes = size_t(png->height) * (1 + size_t(png->width) * png->channels);
  const QSize size(int(png->width), int(png->height));
  if (qint64(rawBytes) + decodedBytes(size) > allocationLimitBytes) {
    return std::nullopt;
  }
  QImage out = pixelBuffer(size, png->channels == 4 ? QImage::Format_ARGB32 : QImage::Format_RGB32);
  std::unique_ptr<uchar[]> raw(new (std::nothrow) uchar[rawBytes]);
  if (out.isNull() || raw == nullptr) {
    return std::nullopt;
  }
  adviseHugePages(raw.get(), qsizetype(rawBytes));
  libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
  size_t inflated = 0;
  const bool whole =
      inflater != nullptr &&
      libdeflate_zlib_decompress(inflater, png->idat.constData(), size_t(png->idat.size()),
                                 raw.get(), rawBytes, &inflated) == LIBDEFLATE_SUCCESS &&
      inflated == rawBytes;
  libdeflate_free_decompressor(inflater);
  const bool unfiltered = whole && (png->channels == 4 ? unfilterInto<4>(raw.get(), &out)
                                                       : unfilterInto<3>(raw.get(), &out));
  if (!unfiltered) {
    return std::nullopt;
  }
  if (png->sRgb) {
    out.setColorSpace(QColorSpace(QColorSpace::SRgb));
  }
  return out;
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

// The colour space of the PNG's iCCP chunk; invalid when it has none that Qt can use.
QColorSpace pngProfile(png_structp png, png_infop info) {
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 length = 0;
  if (png_get_iCCP(png, info, &name, &compression, &profile, &length) != PNG_INFO_iCCP ||
      length == 0) {
    return {};
  }
  return QColorSpace::fromIccProfile(
      QByteArray(reinterpret_cast<const char*>(profile), qsizetype(length)));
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
    const QColorSpace profile = pngProfile(png, info);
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
      if (profile.isValid()) {
        out.setColorSpace(profile);
      }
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
  bool lostPixels = false;
};

void jpegError(j_common_ptr jpeg) {
  std::longjmp(reinterpret_cast<JpegErrors*>(jpeg->err)->jump, 1);
}

// Where the data is corrupt or ends early libjpeg warns and carries on with grey. Its other
// warnings (padding between segments, an unknown JFIF revision or Adobe transform, a bad ICC
// marker) are common in camera files whose pixels all decode.
bool meansLostPixels(int code) {
  switch (code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_MUST_RESYNC:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_BOGUS_PROGRESSION:
      return true;
    default:
      return false;
  }
}

void jpegMessage(j_common_ptr jpeg, int level) {
  if (level < 0 && meansLostPixels(jpeg->err->msg_code)) {
    reinterpret_cast<JpegErrors*>(jpeg->err)->lostPixels = true;
  }
}

// Picks the smallest scale of M/8 that still covers `target` and starts decoding; refuses
// outputs over the allocation limit. Four-channel files (CMYK, YCCK) come out as CMYK.
bool startJpeg(jpeg_decompress_struct* jpeg, JpegErrors* errors, const QByteArray& bytes,
               QSize target, QByteArray* iccProfile) {
  if (setjmp(errors->jump)) {
    return false;
  }
  jpeg_create_decompress(jpeg);
  jpeg_mem_src(jpeg, reinterpret_cast<const unsigned char*>(bytes.constData()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_save_markers(jpeg, JPEG_APP0 + 2, 0xffff);
  jpeg_read_header(jpeg, TRUE);
  JOCTET* icc = nullptr;
  unsigned int iccLength = 0;
  if (jpeg_read_icc_profile(jpeg, &icc, &iccLength)) {
    *iccProfile = QByteArray(reinterpret_cast<const char*>(icc), qsizetype(iccLength));
    std::free(icc);
  }
  const bool fourChannels =
      jpeg->jpeg_color_space == JCS_CMYK || jpeg->jpeg_color_space == JCS_YCCK;
  jpeg->out_color_space = fourChannels ? JCS_CMYK : JCS_EXT_BGRX;
  jpeg->scale_denom = 8;
  for (jpeg->scale_num = 1; jpeg->scale_num < 8; ++jpeg->scale_num) {
    jpeg_calc_output_dimensions(jpeg);
    if (int(jpeg->output_width) >= target.width() && int(jpeg->output_height) >= target.height()) {
      break;
    }
  }
  jpeg_calc_output_dimensions(jpeg);
  if (decodedBytes(QSize(int(jpeg->output_width), int(jpeg->output_height))) >
      allocationLimitBytes) {
    return false;
  }
  jpeg_start_decompress(jpeg);
  return true;
}

// CMYK as stored by the programs that write it (Adobe's inverted form) turned into RGB.
void cmykToRgb(const JSAMPLE* cmyk, QRgb* out, JDIMENSION width) {
  for (JDIMENSION x = 0; x < width; ++x, cmyk += 4) {
    const int k = cmyk[3];
    out[x] = qRgb(k * cmyk[0] / 255, k * cmyk[1] / 255, k * cmyk[2] / 255);
  }
}

// Rows [from, to) of the started decode into `out`. Rows above `from` are skipped, which still
// reads their data (a cut or corrupt file is found whichever part holds the damage) but spares
// their inverse DCT and colour conversion; the part that ends the picture also reads its end.
bool readJpegRows(jpeg_decompress_struct* jpeg, JpegErrors* errors, QImage* out, JSAMPLE* cmykRow,
                  JDIMENSION from, JDIMENSION to) {
  if (setjmp(errors->jump)) {
    return false;
  }
  if (from > 0 && jpeg_skip_scanlines(jpeg, from) != from) {
    return false;
  }
  while (jpeg->output_scanline < to && !errors->lostPixels) {
    auto* line = reinterpret_cast<QRgb*>(out->scanLine(int(jpeg->output_scanline)));
    JSAMPROW row = cmykRow != nullptr ? cmykRow : reinterpret_cast<JSAMPLE*>(line);
    jpeg_read_scanlines(jpeg, &row, 1);
    if (cmykRow != nullptr) {
      cmykToRgb(cmykRow, line, jpeg->output_width);
    }
  }
  if (errors->lostPixels) {
    return false;
  }
  if (to == jpeg->output_height) {
    jpeg_finish_decompress(jpeg);
  }
  return !errors->lostPixels;
}

// A decompressor with its error handling, destroyed on every path.
struct JpegDecoder {
  jpeg_decompress_struct jpeg{};
  JpegErrors errors{};
  JpegDecoder() {
    jpeg.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jpegError;
    errors.manager.emit_message = jpegMessage;
  }
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;
  ~JpegDecoder() { jpeg_destroy_decompress(&jpeg); }
};

// Rows [from, to) of the picture that `out` was sized for, by a decoder of their own.
bool decodeJpegPart(const QByteArray& bytes, QSize target, QImage* out, JDIMENSION from,
                    JDIMENSION to) {
  JpegDecoder decoder;
  QByteArray iccProfile;
  if (!startJpeg(&decoder.jpeg, &decoder.errors, bytes, target, &iccProfile) ||
      int(decoder.jpeg.output_width) != out->width() ||
      int(decoder.jpeg.output_height) != out->height()) {
    return false;
  }
  std::vector<JSAMPLE> cmykRow(
      decoder.jpeg.out_color_space == JCS_CMYK ? decoder.jpeg.output_width * 4 : 0);
  return readJpegRows(&decoder.jpeg, &decoder.errors, out,
                      cmykRow.empty() ? nullptr : cmykRow.data(), from, to);
}

// Threads one large decode or compression may share: up to three, leaving a core for the rest
// (a tile's decode runs beside a report's conversion), none on two cores.
int pictureThreads() {
  static const int threads = std::clamp(int(std::thread::hardware_concurrency()) - 1, 1, 3);
  return threads;
}

// Threads beyond its own that a decode or compression borrows, from one budget for the process:
// six pictures converted at once share the same few, and never crowd the window's thread off
// the cores.
class BorrowedThreads {
 public:
  explicit BorrowedThreads(int wanted) {
    int left = spare().load();
    do {
      count_ = std::clamp(wanted, 0, left);
    } while (count_ > 0 && !spare().compare_exchange_weak(left, left - count_));
  }
  BorrowedThreads(const BorrowedThreads&) = delete;
  BorrowedThreads& operator=(const BorrowedThreads&) = delete;
  ~BorrowedThreads() { spare() += count_; }
  int count() const { return count_; }

 private:
  static std::atomic<int>& spare() {
    static std::atomic<int> threads(pictureThreads() - 1);
    return threads;
  }
  int count_ = 0;
};

// Runs parts 1 to count - 1 of `work` on threads of their own and part 0 on this one, and
// returns once all are done; a part whose thread cannot be started runs here as well.
void runInParts(int count, const std::function<void(int)>& work) {
  std::vector<std::jthread> others;
  for (int part = 1; part < count; ++part) {
    try {
      others.emplace_back(work, part);
    } catch (const std::exception&) {
      work(part);
    }
  }
  work(0);
}

// How many threads share a decode. At 3, 5, 6 and 7 eighths libjpeg's inverse DCTs are plain C
// and cost as much as reading the data, and a part that skips the rows above it reads them at
// about half the price: three parts take two thirds of the time. At the other scales the SIMD
// transforms leave little to share, and a progressive file is read whole before its first row.
int jpegDecodeParts(const jpeg_decompress_struct& jpeg) {
  const bool plainTransform =
      jpeg.scale_num != 1 && jpeg.scale_num != 2 && jpeg.scale_num != 4 && jpeg.scale_num != 8;
  const bool large = qint64(jpeg.output_width) * jpeg.output_height >= 1000000;
  return plainTransform && large && !jpeg.progressive_mode ? pictureThreads() : 1;
}

// The stored JPEG decoded at the smallest eighth of its size that covers `target`, for the
// price of the smaller picture (a 4000-pixel photo decodes at 5/8 for 2048), in the colour space
// of its embedded profile. Absent when libjpeg fails or finds pixels missing: a file cut short or
// corrupt is refused rather than shown with grey where its data ends. `fixedParts` fixes the number
// of parts the decode runs in; 0 takes as many as the picture and the threads at hand allow.
std::optional<QImage> decodeJpegScaled(const QByteArray& bytes, QSize target, int fixedParts = 0) {
  JpegDecoder first;
  QByteArray iccProfile;
  if (!startJpeg(&first.jpeg, &first.errors, bytes, target, &iccProfile)) {
    return std::nullopt;
  }
  QImage out = pixelBuffer(QSize(int(first.jpeg.output_width), int(first.jpeg.output_height)),
                           QImage::Format_RGB32);
  if (out.isNull()) {
    return std::nullopt;
  }
  const BorrowedThreads borrowed(fixedParts > 0 ? 0 : jpegDecodeParts(first.jpeg) - 1);
  const int parts =
      fixedParts > 0 ? std::min(fixedParts, int(first.jpeg.output_height)) : 1 + borrowed.count();
  const JDIMENSION height = first.jpeg.output_height;
  auto partStart = [&](int part) { return JDIMENSION(quint64(height) * part / parts); };
  std::vector<char> decoded(size_t(parts), 0);
  runInParts(parts, [&](int part) {
    if (part > 0) {
      decoded[size_t(part)] =
          decodeJpegPart(bytes, target, &out, partStart(part), partStart(part + 1));
      return;
    }
    std::vector<JSAMPLE> cmykRow(
        first.jpeg.out_color_space == JCS_CMYK ? first.jpeg.output_width * 4 : 0);
    decoded[0] = readJpegRows(&first.jpeg, &first.errors, &out,
                              cmykRow.empty() ? nullptr : cmykRow.data(), 0, partStart(1));
  });
  if (std::find(decoded.begin(), decoded.end(), 0) != decoded.end()) {
    return std::nullopt;
  }
  const QColorSpace profile =
      iccProfile.isEmpty() ? QColorSpace() : QColorSpace::fromIccProfile(iccProfile);
  if (profile.isValid()) {
    out.setColorSpace(profile);
  }
  return out;
}

// Rows [from, to) of `image` compressed as a JPEG of their own, in 4:2:0 (libjpeg's default,
// which the strips below rely on).
bool compressJpeg(jpeg_compress_struct* jpeg, JpegErrors* errors, const QImage& image, int from,
                  int to, int quality, unsigned char** out, unsigned long* size) {
  if (setjmp(errors->jump)) {
    return false;
  }
  jpeg_create_compress(jpeg);
  jpeg_mem_dest(jpeg, out, size);
  jpeg->image_width = JDIMENSION(image.width());
  jpeg->image_height = JDIMENSION(to - from);
  jpeg->input_components = 4;
  jpeg->in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(jpeg);
  jpeg_set_quality(jpeg, quality, TRUE);
  if (jpeg->comp_info[0].h_samp_factor != 2 || jpeg->comp_info[0].v_samp_factor != 2) {
    return false;
  }
  // Only the pixels go out: the JFIF header, no comment, no EXIF, no profile.
  jpeg_start_compress(jpeg, TRUE);
  while (jpeg->next_scanline < jpeg->image_height) {
    JSAMPROW row = const_cast<JSAMPLE*>(image.constScanLine(from + int(jpeg->next_scanline)));
    jpeg_write_scanlines(jpeg, &row, 1);
  }
  jpeg_finish_compress(jpeg);
  return true;
}

std::optional<QByteArray> encodeJpegRows(const QImage& pixels, int from, int to, int quality) {
  jpeg_compress_struct jpeg{};
  JpegErrors errors{};
  jpeg.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpegError;
  errors.manager.emit_message = jpegMessage;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const bool written = compressJpeg(&jpeg, &errors, pixels, from, to, quality, &out, &size);
  jpeg_destroy_compress(&jpeg);
  std::optional<QByteArray> bytes;
  if (written && size > 0) {
    bytes = QByteArray(reinterpret_cast<const char*>(out), qsizetype(size));
  }
  std::free(out);
  return bytes;
}

// Where the JPEG's segment with `marker` starts, looking only at the header segments before its
// scan; -1 when there is none.
qsizetype headerSegment(const QByteArray& jpeg, uchar marker) {
  const auto* data = reinterpret_cast<const uchar*>(jpeg.constData());
  for (qsizetype at = 2; at + 4 <= jpeg.size() && data[at] == 0xff;) {
    if (data[at + 1] == marker) {
      return at;
    }
    if (data[at + 1] == 0xda) {
      return -1;
    }
    at += 2 + qsizetype(qFromBigEndian<quint16>(data + at + 2));
  }
  return -1;
}

// Strips of a picture (each a whole number of 16-row MCU rows but the last, all with the same
// tables) joined into one JPEG: the first strip's headers with the whole height and a restart
// interval of one strip, then each strip's scan data after a restart marker. A restart resets
// the decoder's DC predictions and byte-aligns the data, as a strip's own encoder started and
// ended it, so the picture decodes exactly as if it had been encoded in one go.
std::optional<QByteArray> joinedStrips(const std::vector<QByteArray>& strips, int height,
                                       int mcusPerStrip) {
  std::vector<QByteArrayView> scans;
  for (const QByteArray& strip : strips) {
    const qsizetype sos = headerSegment(strip, 0xda);
    if (sos < 0 || !strip.endsWith("\xff\xd9")) {
      return std::nullopt;
    }
    const qsizetype data =
        sos + 2 + qsizetype(qFromBigEndian<quint16>(strip.constData() + sos + 2));
    scans.emplace_back(strip.constData() + data, strip.size() - 2 - data);
  }
  const QByteArray& first = strips.front();
  const qsizetype frame = headerSegment(first, 0xc0);
  const qsizetype sos = headerSegment(first, 0xda);
  if (frame < 0 || sos < 0) {
    return std::nullopt;
  }
  QByteArray joined = first.left(sos);
  joined[frame + 5] = char(height >> 8);
  joined[frame + 6] = char(height & 0xff);
  joined += QByteArray("\xff\xdd\x00\x04", 4);
  joined += char(mcusPerStrip >> 8);
  joined += char(mcusPerStrip & 0xff);
  joined += QByteArrayView(first).sliced(sos, scans.front().data() - first.constData() - sos);
  for (size_t i = 0; i < scans.size(); ++i) {
    if (i > 0) {
      joined += char(0xff);
      joined += char(0xd0 + (i - 1) % 8);
    }
    joined += scans[i];
  }
  return joined + QByteArray("\xff\xd9", 2);
}

// A large picture is compressed in strips on up to three threads at once; its size and tables
// are those of a compression in one go. `fixedStrips` fixes how many strips the rows are cut into;
// 0 takes as many as the picture's size and the threads at hand allow.
std::optional<QByteArray> encodeJpegPixels(const QImage& pixels, int quality, int fixedStrips = 0) {
  constexpr int mcuRows = 16;
  const int height = pixels.height();
  const bool large = qint64(pixels.width()) * height >= 1000000 && height <= JPEG_MAX_DIMENSION;
  const BorrowedThreads borrowed(fixedStrips > 0 || !large ? 0 : pictureThreads() - 1);
  const int threads = fixedStrips > 0 ? fixedStrips : 1 + borrowed.count();
  const int rowsPerStrip = (height / threads + mcuRows - 1) / mcuRows * mcuRows;
  const int mcusPerStrip = rowsPerStrip / mcuRows * ((pixels.width() + 15) / 16);
  if (threads < 2 || rowsPerStrip >= height || mcusPerStrip > 0xffff) {
    return encodeJpegRows(pixels, 0, height, quality);
  }
  const int count = (height + rowsPerStrip - 1) / rowsPerStrip;
  std::vector<std::optional<QByteArray>> strips(static_cast<size_t>(count));
  runInParts(count, [&](int strip) {
    strips[size_t(strip)] = encodeJpegRows(pixels, strip * rowsPerStrip,
                                           std::min(height, (strip + 1) * rowsPerStrip), quality);
  });
  std::vector<QByteArray> encoded;
  for (auto& strip : strips) {
    if (strip) {
      encoded.push_back(std::move(*strip));
    }
  }
  std::optional<QByteArray> joined =
      encoded.size() == strips.size() ? joinedStrips(encoded, height, mcusPerStrip) : std::nullopt;
  return joined ? joined : encodeJpegRows(pixels, 0, height, quality);
}

// ---- JPEG metadata removed without decoding ----

bool isMetadataSegment(uchar marker) {
  // APP1 to APP13 and APP15 (EXIF, XMP, ICC, multi-picture, IPTC, ...) and comments. APP0
  // (JFIF) and APP14 (Adobe's colour transform) tell a decoder how to read the pixels.
  return marker == 0xfe || (marker >= 0xe1 && marker <= 0xed) || marker == 0xef;
}

// SOF0 to SOF15 but DHT, JPG and DAC.
bool isFrameHeader(uchar marker) {
  return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

// The JPEG's segments without its metadata, the entropy-coded data copied as it is; absent
// when the segments do not parse up to the end of the image or the frame has four channels.
// Anything after the end of the image is dropped.
std::optional<QByteArray> withoutMetadataSegments(const QByteArray& jpeg) {
  const auto* data = reinterpret_cast<const uchar*>(jpeg.constData());
  const qsizetype size = jpeg.size();
  if (size < 4 || data[0] != 0xff || data[1] != 0xd8) {
    return std::nullopt;
  }
  QByteArray out = jpeg.left(2);
  qsizetype at = 2;
  while (at + 1 < size) {
    if (data[at] != 0xff) {
      return std::nullopt;
    }
    const uchar marker = data[at + 1];
    if (marker == 0xff) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xd9) {
      return out + jpeg.mid(at, 2);
    }
    if (at + 3 >= size) {
      return std::nullopt;
    }
    const qsizetype end = at + 2 + qsizetype(qFromBigEndian<quint16>(data + at + 2));
    if (end < at + 4 || end > size) {
      return std::nullopt;
    }
    if (isFrameHeader(marker) && (end - at < 10 || data[at + 9] == 4)) {
      return std::nullopt;  // CMYK goes out as RGB, so re-encoded
    }
    if (!isMetadataSegment(marker)) {
      out.append(jpeg.constData() + at, end - at);
    }
    at = end;
    if (marker != 0xda) {
      continue;
    }
    // A scan's data runs to the next marker other than a stuffed zero or a restart marker.
    const qsizetype scan = at;
    while (at + 1 < size && !(data[at] == 0xff && data[at + 1] != 0 &&
                              (data[at + 1] < 0xd0 || data[at + 1] > 0xd7))) {
      ++at;
    }
    out.append(jpeg.constData() + scan, at - scan);
  }
  return std::nullopt;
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
  const QByteArray format = formatBySignature(bytes);
  if (!format.isEmpty()) {
    QBuffer buffer;
    QImageReader reader;
    openReader(&reader, &buffer, bytes, format);
    if (!reader.canRead()) {
      return std::nullopt;
    }
    QSize size = reader.size();
    return ImageSource(bytes, format, size.isValid() ? size : QSize());
  }
  if (auto heif = readHeifHeader(bytes)) {
    return ImageSource(bytes, heif->format, heif->storedSize);
  }
  return std::nullopt;
}

QSize ImageSource::orientedSize() const {
  if (isHeif(format_)) {
    const auto heif = readHeifHeader(bytes_);
    return heif ? heif->orientedSize : QSize();
  }
  QBuffer buffer;
  QImageReader reader;
  openReader(&reader, &buffer, bytes_, format_);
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
  if (isHeif(format_)) {
    // libheif turns and mirrors the picture as its file says.
    auto decoded = decodeHeif(bytes_, allocationLimitBytes);
    return decoded ? std::optional<QImage>(fitted(*decoded, maxPixelSize)) : std::nullopt;
  }
  QBuffer buffer;
  QImageReader reader;
  openReader(&reader, &buffer, bytes_, format_);
  reader.setAutoTransform(true);
  QSize stored = reader.size();
  const bool overLimit = stored.isValid() && decodedBytes(stored) > allocationLimitBytes;
  if (format_ == "jpeg") {
    // A large photo never needs its full-size pixels in memory, nor the time to decode them.
    if (!stored.isValid()) {
      return std::nullopt;
    }
    const QSize target = fittedSize(stored, maxPixelSize);
    auto decoded = decodeJpegScaled(bytes_, target);
    if (!decoded) {
      return std::nullopt;
    }
    const QImage image = decoded->size() == target ? *decoded
                                                   : decoded->scaled(target, Qt::IgnoreAspectRatio,
                                                                     Qt::SmoothTransformation);
    return oriented(image, reader.transformation());
  } else if (overLimit && format_ == "png") {
    // Too large to hold whole: shrink it while reading, a row at a time.
    return shrinkPngByRows(bytes_, fittedSize(stored, maxPixelSize));
  } else if (overLimit) {
    // Other decoders that accept a scaled size only shrink after a full decode.
    return std::nullopt;
  } else if (format_ == "png") {
    if (auto plain = decodePlainPng(bytes_)) {
      return fitted(*plain, maxPixelSize);
    }
  }
  // Qt's readers fill an image of the size and format they report in place.
  QImage image = stored.isValid() ? pixelBuffer(stored, reader.imageFormat()) : QImage();
  if (!reader.read(&image) || image.isNull()) {
    return std::nullopt;
  }
  return fitted(image, maxPixelSize);
}

std::optional<QByteArray> ImageSource::jpegWithoutMetadata() const {
  if (format_ != "jpeg") {
    return std::nullopt;
  }
  QBuffer buffer;
  QImageReader reader;
  openReader(&reader, &buffer, bytes_, format_);
  if (reader.transformation() != QImageIOHandler::TransformationNone) {
    return std::nullopt;
  }
  // Decoding at an eighth still reads every coefficient: a file cut short is found.
  const std::optional<QImage> check = decodeJpegScaled(bytes_, QSize(1, 1));
  if (!check) {
    return std::nullopt;
  }
  const QColorSpace profile = check->colorSpace();
  if (profile.isValid() && profile != QColorSpace(QColorSpace::SRgb)) {
    return std::nullopt;
  }
  return withoutMetadataSegments(bytes_);
}

QImage onWhite(const QImage& image) {
  if (!image.hasAlphaChannel()) {
    return image;
  }
  QImage opaque(image.size(), QImage::Format_RGB32);
  opaque.setColorSpace(image.colorSpace());
  opaque.fill(Qt::white);
  QImage source = image;
  source.setDevicePixelRatio(1);
  QPainter painter(&opaque);
  painter.drawImage(0, 0, source);
  return opaque;
}

std::optional<QByteArray> encodeJpeg(const QImage& image, double quality) {
  return encodeJpegInStrips(image, quality, 0);
}

std::optional<QByteArray> encodeJpegInStrips(const QImage& image, double quality, int strips) {
  if (image.isNull()) {
    return std::nullopt;
  }
  QImage pixels = onWhite(image).convertToFormat(QImage::Format_RGB32);
  // Viewers take a JPEG without a profile as sRGB; other profiles are applied to the pixels.
  const QColorSpace sRgb(QColorSpace::SRgb);
  if (pixels.colorSpace().isValid() && pixels.colorSpace() != sRgb) {
    pixels.convertToColorSpace(sRgb);
  }
  const int level = std::clamp(int(std::lround(quality * 100)), 0, 100);
  return encodeJpegPixels(pixels, level, strips);
}

std::optional<QImage> decodeJpegInParts(const QByteArray& bytes, QSize target, int parts) {
  return decodeJpegScaled(bytes, target, parts);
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
