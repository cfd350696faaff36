// Symbols are lucide-static drawings compiled into the resource file under their symbol names
// (see symbols.txt); they are drawn in one colour by replacing the drawings' "currentColor".
#include "look/look.hpp"

#include <QFile>
#include <QHash>
#include <QPainter>
#include "platform/platform.hpp"

// The drawings live in a static library; its resource has to be registered by hand.
static void registerSymbolResource() {
  Q_INIT_RESOURCE(feedback_symbols);
}

namespace FeedbackSymbols {
namespace {

QString resourcePath(const QString& symbol) {
  return QStringLiteral(":/feedback/symbols/%1.svg").arg(symbol);
}

QByteArray drawing(const QString& symbol) {
  static QHash<QString, QByteArray> cache;
  static const bool registered = (registerSymbolResource(), true);
  Q_UNUSED(registered);
  auto found = cache.find(symbol);
  if (found == cache.end()) {
    QFile file(resourcePath(symbol));
    found = cache.insert(symbol, file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray());
  }
  return *found;
}

}  // namespace

bool has(const QString& symbol) {
  return !drawing(symbol).isEmpty();
}

QPixmap pixmap(const QString& symbol, const QColor& color, double size, double devicePixelRatio) {
  return FeedbackPlatform::renderSymbol(drawing(symbol), color, size, devicePixelRatio);
}

}  // namespace FeedbackSymbols
