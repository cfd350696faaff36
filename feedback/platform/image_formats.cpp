#include <QImageReader>

#include "platform.hpp"

namespace FeedbackPlatform {

QStringList decodedImageTypes() {
  // ImageSource opens what the installed image readers recognise.
  QStringList types;
  for (const QByteArray& type : QImageReader::supportedMimeTypes()) {
    types << QString::fromLatin1(type);
  }
  return types;
}

}  // namespace FeedbackPlatform
