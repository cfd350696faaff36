#pragma once
// Pictures for tests: encoded from generated pixels, plus hand-built files whose header claims
// more pixels than any decoder should allocate.

#include <jpeglib.h>
#include <zlib.h>
#include <QBuffer>
#include <QImage>
#include <QRandomGenerator>
#include <QtEndian>
#include <cstdio>  // jpeglib.h needs FILE
#include <cstdlib>
#include <functional>
#include <vector>

// Noise compresses badly, so the encoded sizes are those of a busy screenshot.
inline QImage noiseImage(int width, int height, quint32 seed = 7) {
  QImage image(width, height, QImage::Format_RGB32);
  QRandomGenerator random(seed);
  for (int y = 0; y < height; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < width; ++x) {
      line[x] = random.generate() | 0xff000000u;
    }
  }
  return image;
}

inline QImage gradientImage(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < width; ++x) {
      line[x] = qRgb(x * 255 / width, y * 255 / height, 128);
    }
  }
  return image;
}

inline QByteArray encoded(const QImage& image, const char* format, int quality = -1) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format, quality);
  return bytes;
}

// The JPEG with an EXIF segment that holds only the orientation tag (1 to 8).
inline QByteArray withExifOrientation(const QByteArray& jpeg, int orientation) {
  QByteArray exif("\xff\xe1", 2);
  const QByteArray body =
      QByteArray("Exif\0\0MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0", 25) +
      char(orientation) + QByteArray(6, '\0');
  exif += char((body.size() + 2) >> 8);
  exif += char((body.size() + 2) & 0xff);
  exif += body;
  return jpeg.left(2) + exif + jpeg.mid(2);
}

inline QSize decodedSize(const QByteArray& bytes) {
  return QImage::fromData(bytes).size();
}

inline quint32 pngCrc(const QByteArray& data) {
  quint32 crc = 0xffffffffu;
  for (char byte : data) {
    crc ^= quint8(byte);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

inline QByteArray pngChunk(const char* type, const QByteArray& payload) {
  QByteArray chunk(4, '\0');
  qToBigEndian<quint32>(quint32(payload.size()), chunk.data());
  QByteArray typed = QByteArray(type) + payload;
  chunk += typed;
  QByteArray crc(4, '\0');
  qToBigEndian<quint32>(pngCrc(typed), crc.data());
  return chunk + crc;
}

// An RGB PNG claiming width x height pixels whose data holds only its first rows.
inline QByteArray hugePng(quint32 width, quint32 height) {
  QByteArray header(13, '\0');
  qToBigEndian<quint32>(width, header.data());
  qToBigEndian<quint32>(height, header.data() + 4);
  header[8] = 8;  // bits per sample
  header[9] = 2;  // RGB
  QByteArray rows(2 * (qsizetype(width) * 3 + 1), '\0');
  QByteArray zlib = qCompress(rows).mid(4);  // qCompress prefixes the length
  return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) + pngChunk("IDAT", zlib) +
         pngChunk("IEND", {});
}

// The zlib stream of `height` rows, each the contents of `row` after `fillRow(y)`, deflated as
// they come so no more than one row is held.
inline QByteArray deflatedRows(quint32 height, QByteArray& row,
                               const std::function<void(quint32)>& fillRow) {
  QByteArray compressed;
  z_stream stream{};
  deflateInit(&stream, 1);
  char out[1 << 16];
  for (quint32 y = 0; y <= height; ++y) {
    const bool last = y == height;
    if (!last) {
      fillRow(y);
    }
    stream.next_in = reinterpret_cast<Bytef*>(row.data());
    stream.avail_in = last ? 0 : uInt(row.size());
    do {
      stream.next_out = reinterpret_cast<Bytef*>(out);
      stream.avail_out = sizeof out;
      deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
      compressed.append(out, qsizetype(sizeof out - stream.avail_out));
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  return compressed;
}

// A complete PNG of width x height made one row at a time, so the test itself never holds the
// decoded pixels: the left half darkens from top to bottom, the right half brightens.
// colorType 0 is grey, 2 is RGB; eight bits a sample.
inline QByteArray gradientPng(quint32 width, quint32 height, int colorType) {
  const int channels = colorType == 2 ? 3 : 1;
  QByteArray header(13, '\0');
  qToBigEndian<quint32>(width, header.data());
  qToBigEndian<quint32>(height, header.data() + 4);
  header[8] = 8;
  header[9] = char(colorType);
  QByteArray row(1 + qsizetype(width) * channels, '\0');
  const QByteArray compressed = deflatedRows(height, row, [&](quint32 y) {
    const char dark = char(255 - y * 255 / (height - 1));
    const qsizetype half = 1 + qsizetype(width / 2) * channels;
    std::fill(row.begin() + 1, row.begin() + half, dark);
    std::fill(row.begin() + half, row.end(), char(255 - quint8(dark)));
    row[0] = 0;  // no filter
  });
  return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) +
         pngChunk("IDAT", compressed) + pngChunk("IEND", {});
}

// A JPEG segment: marker, big-endian length, payload.
inline QByteArray jpegSegment(quint8 marker, const QByteArray& payload) {
  QByteArray segment(4, '\0');
  segment[0] = char(0xff);
  segment[1] = char(marker);
  qToBigEndian<quint16>(quint16(payload.size() + 2), segment.data() + 2);
  return segment + payload;
}

// The markers of a JPEG's segments up to its first scan.
inline QList<quint8> jpegMarkers(const QByteArray& jpeg) {
  QList<quint8> markers;
  qsizetype at = 2;
  while (at + 4 <= jpeg.size() && quint8(jpeg[at]) == 0xff) {
    const quint8 marker = quint8(jpeg[at + 1]);
    markers.append(marker);
    if (marker == 0xda) {
      break;
    }
    at += 2 + qFromBigEndian<quint16>(jpeg.constData() + at + 2);
  }
  return markers;
}

// An RGB PNG of one colour made a row at a time, with the ICC profile in an iCCP chunk.
inline QByteArray solidPngWithProfile(quint32 width, quint32 height, QRgb colour,
                                      const QByteArray& profile) {
  QByteArray header(13, '\0');
  qToBigEndian<quint32>(width, header.data());
  qToBigEndian<quint32>(height, header.data() + 4);
  header[8] = 8;
  header[9] = 2;
  QByteArray row(1 + qsizetype(width) * 3, '\0');
  for (quint32 x = 0; x < width; ++x) {
    row[1 + x * 3] = char(qRed(colour));
    row[2 + x * 3] = char(qGreen(colour));
    row[3 + x * 3] = char(qBlue(colour));
  }
  const QByteArray compressed = deflatedRows(height, row, [](quint32) {});
  const QByteArray iccp = QByteArray("icc\0\0", 5) + qCompress(profile).mid(4);
  return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) + pngChunk("iCCP", iccp) +
         pngChunk("IDAT", compressed) + pngChunk("IEND", {});
}

// A CMYK JPEG as print tools write it (Adobe marker, inverted ink values) of one colour, with a
// comment segment.
inline QByteArray cmykJpeg(int width, int height, const QByteArray& comment) {
  jpeg_compress_struct jpeg{};
  jpeg_error_mgr errors{};
  jpeg.err = jpeg_std_error(&errors);
  jpeg_create_compress(&jpeg);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&jpeg, &out, &size);
  jpeg.image_width = JDIMENSION(width);
  jpeg.image_height = JDIMENSION(height);
  jpeg.input_components = 4;
  jpeg.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&jpeg);
  jpeg_set_quality(&jpeg, 90, TRUE);
  jpeg_start_compress(&jpeg, TRUE);
  jpeg_write_marker(&jpeg, JPEG_COM, reinterpret_cast<const JOCTET*>(comment.constData()),
                    unsigned(comment.size()));
  // Inverted: 255 is no ink. Cyan and a little black: a teal.
  std::vector<JSAMPLE> row(size_t(width) * 4);
  for (int x = 0; x < width; ++x) {
    row[size_t(x) * 4 + 0] = 255 - 200;
    row[size_t(x) * 4 + 1] = 255 - 40;
    row[size_t(x) * 4 + 2] = 255 - 90;
    row[size_t(x) * 4 + 3] = 255 - 30;
  }
  while (jpeg.next_scanline < jpeg.image_height) {
    JSAMPROW line = row.data();
    jpeg_write_scanlines(&jpeg, &line, 1);
  }
  jpeg_finish_compress(&jpeg);
  jpeg_destroy_compress(&jpeg);
  QByteArray bytes(reinterpret_cast<const char*>(out), qsizetype(size));
  std::free(out);
  return bytes;
}
