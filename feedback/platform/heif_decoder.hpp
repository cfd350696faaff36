#pragma once
// HEIC, HEIF and AVIF pictures through libheif: what ImageSource needs of them.

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QStringList>
#include <optional>

namespace FeedbackPlatform {

struct HeifHeader {
  QByteArray format;  // "heic", "heif" or "avif"
  QSize storedSize;   // before rotation and mirroring
  QSize orientedSize;
};

// The primary picture's header; absent when the bytes are no HEIF file this build decodes.
std::optional<HeifHeader> readHeifHeader(const QByteArray& bytes);

// The primary picture upright (its rotation and mirroring applied), in the colour space of its
// profile, at its own size. Absent when decoding fails, the data is cut short or corrupt, or
// the picture would take more than `maxBytes` of pixel memory.
std::optional<QImage> decodeHeif(const QByteArray& bytes, qint64 maxBytes);

// MIME types of the HEIF pictures this build has decoders for.
QStringList heifMimeTypes();

}  // namespace FeedbackPlatform
