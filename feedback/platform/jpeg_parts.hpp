#pragma once
// Large JPEGs are decoded and compressed in parts on threads of their own, as many as the
// machine's cores allow. These take the number of parts as given, so that the parts are the
// same on any machine.

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <optional>

namespace FeedbackPlatform {

// The JPEG decoded at the smallest eighth of its size that covers `target`, in `parts` parts
// (0: as many as the picture and the threads at hand allow). Absent when any part fails.
std::optional<QImage> decodeJpegInParts(const QByteArray& bytes, QSize target, int parts);

// encodeJpeg with the rows compressed in `strips` strips (0: as many as the picture's size and
// the threads at hand allow).
std::optional<QByteArray> encodeJpegInStrips(const QImage& image, double quality, int strips);

}  // namespace FeedbackPlatform
