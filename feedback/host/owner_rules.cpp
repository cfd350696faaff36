// The pure rules of the host link: reopen admission and the owner-window choice.
#include "host.hpp"

namespace FeedbackExternalHost {
namespace {

constexpr double minimumOwnerWidth = 280;
constexpr double minimumOwnerHeight = 120;

// A number of any numeric variant type; strings and other values do not count.
std::optional<double> numberIn(const QVariantMap& map, const char* key) {
  const auto found = map.constFind(QLatin1String(key));
  if (found == map.constEnd())
    return std::nullopt;
  switch (found->typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
      return found->toDouble();
    default:
      return std::nullopt;
  }
}

std::optional<QRectF> boundsOf(const QVariantMap& window) {
  const auto found = window.constFind(QStringLiteral("kCGWindowBounds"));
  if (found == window.constEnd() || found->typeId() != QMetaType::QVariantMap)
    return std::nullopt;
  const QVariantMap bounds = found->toMap();
  const auto x = numberIn(bounds, "X");
  const auto y = numberIn(bounds, "Y");
  const auto width = numberIn(bounds, "Width");
  const auto height = numberIn(bounds, "Height");
  if (!x || !y || !width || !height)
    return std::nullopt;
  return QRectF(*x, *y, *width, *height);
}

bool qualifies(const QVariantMap& window, int32_t ownerPID) {
  const auto pid = numberIn(window, "kCGWindowOwnerPID");
  if (!pid || *pid != ownerPID)
    return false;
  const auto layer = numberIn(window, "kCGWindowLayer");
  if (!layer || *layer != 0)
    return false;
  if (const auto alpha = numberIn(window, "kCGWindowAlpha"); alpha && *alpha <= 0)
    return false;
  return true;
}

}  // namespace

bool reopenMayComeForward(bool appIsActive, std::optional<int32_t> frontmostPID,
                          std::optional<int32_t> senderPID, std::optional<int32_t> ownerPID) {
  if (appIsActive)
    return true;
  if (!ownerPID || *ownerPID <= 1)
    return false;
  if (frontmostPID == ownerPID)
    return true;
  return senderPID == ownerPID;
}

std::optional<QRectF> frontWindowFrame(const QList<QVariantMap>& windows, int32_t ownerPID,
                                       double primaryScreenHeight) {
  for (const QVariantMap& window : windows) {
    if (!qualifies(window, ownerPID))
      continue;
    const auto bounds = boundsOf(window);
    if (!bounds)
      continue;
    if (bounds->width() < minimumOwnerWidth || bounds->height() < minimumOwnerHeight)
      continue;
    return QRectF(bounds->x(), primaryScreenHeight - bounds->y() - bounds->height(),
                  bounds->width(), bounds->height());
  }
  return std::nullopt;
}

QRectF toTopLeftOrigin(const QRectF& frame, double primaryScreenHeight) {
  return QRectF(frame.x(), primaryScreenHeight - frame.y() - frame.height(), frame.width(),
                frame.height());
}

}  // namespace FeedbackExternalHost
