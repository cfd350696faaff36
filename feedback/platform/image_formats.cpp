#include <QImageReader>

#include "platform/heif_decoder.hpp"
#include "platform/platform.hpp"

namespace FeedbackPlatform {

QStringList decodedImageTypes() {
  // What ImageSource opens: the picture formats of the installed Qt readers, and libheif's.
  static const QStringList kept{QStringLiteral("image/bmp"),  QStringLiteral("image/gif"),
                                QStringLiteral("image/jpeg"), QStringLiteral("image/png"),
                                QStringLiteral("image/tiff"), QStringLiteral("image/webp")};
  QStringList types;
  for (const QByteArray& type : QImageReader::supportedMimeTypes()) {
    const QString name = QString::fromLatin1(type);
    if (kept.contains(name)) {
      types << name;
    }
  }
  return types + heifMimeTypes();
}

}  // namespace FeedbackPlatform
