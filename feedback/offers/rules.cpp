// The pure rules of the screenshot watcher, the reporter and the banner's geometry.
#include "offers/offers.hpp"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace FeedbackOfferRules {
namespace {

double secondsBetween(const QDateTime& earlier, const QDateTime& later) {
  return double(earlier.msecsTo(later)) / 1000.0;
}

// A QDateTime that is invalid stands for the distant past.
double secondsSince(const QDateTime& then, const QDateTime& now) {
  return then.isValid() ? secondsBetween(then, now) : 1e12;
}

bool startsWith(const QByteArray& head, qsizetype offset, const char* magic, qsizetype length) {
  return head.size() >= offset + length && head.mid(offset, length) == QByteArray(magic, length);
}

QStringList tree(std::initializer_list<const char*> specific, bool movie) {
  QStringList types;
  for (const char* type : specific)
    types << QString::fromLatin1(type);
  if (movie)
    types << QStringLiteral("public.movie") << QStringLiteral("public.audiovisual-content");
  else
    types << QStringLiteral("public.image");
  return types << QStringLiteral("public.data") << QStringLiteral("public.item");
}

// ISO base media files: HEIF and AVIF pictures, otherwise MPEG-4 or QuickTime movies.
QStringList isoMediaTree(const QByteArray& head) {
  const QByteArray brand = head.mid(8, 4);
  if (brand == "heic" || brand == "heix" || brand == "mif1" || brand == "msf1")
    return tree({"public.heic"}, false);
  if (brand == "avif" || brand == "avis")
    return tree({"public.avif"}, false);
  if (brand == "qt  ")
    return tree({"com.apple.quicktime-movie"}, true);
  return tree({"public.mpeg-4"}, true);
}

}  // namespace

bool isFreshScreenshot(const std::optional<QString>& path, const std::optional<QDateTime>& created,
                       const QString& folder, const QDateTime& now) {
  if (!path || !created || !created->isValid())
    return false;
  if (QDir::cleanPath(QFileInfo(*path).path()) != folder)
    return false;
  const double age = secondsBetween(*created, now);
  return age >= -futureToleranceSeconds && age <= freshFileSeconds;
}

bool isStillCapture(const std::optional<QStringList>& contentTypes) {
  if (!contentTypes)
    return true;
  return !contentTypes->contains(QStringLiteral("public.movie")) &&
         !contentTypes->contains(QStringLiteral("public.audiovisual-content"));
}

QStringList contentTypeTree(const QByteArray& head) {
  if (startsWith(head, 0, "\x89PNG\r\n\x1a\n", 8))
    return tree({"public.png"}, false);
  if (startsWith(head, 0, "\xFF\xD8\xFF", 3))
    return tree({"public.jpeg"}, false);
  if (startsWith(head, 0, "GIF87a", 6) || startsWith(head, 0, "GIF89a", 6))
    return tree({"com.compuserve.gif"}, false);
  if (startsWith(head, 0, "II*\0", 4) || startsWith(head, 0, "MM\0*", 4))
    return tree({"public.tiff"}, false);
  if (startsWith(head, 0, "BM", 2) && head.size() >= 14)
    return tree({"com.microsoft.bmp"}, false);
  if (startsWith(head, 0, "RIFF", 4) && startsWith(head, 8, "WEBP", 4))
    return tree({"org.webmproject.webp"}, false);
  if (startsWith(head, 0, "RIFF", 4) && startsWith(head, 8, "AVI ", 4))
    return tree({"public.avi"}, true);
  if (startsWith(head, 4, "ftyp", 4))
    return isoMediaTree(head);
  if (startsWith(head, 0, "\x1A\x45\xDF\xA3", 4))
    return tree({"org.matroska.mkv"}, true);
  if (startsWith(head, 0, "OggS", 4))
    return tree({"org.xiph.ogg"}, true);
  return {QStringLiteral("public.data"), QStringLiteral("public.item")};
}

bool isImage(const QStringList& contentTypes) {
  return contentTypes.contains(QStringLiteral("public.image"));
}

bool capturedWhileActive(bool helperRunning, const QDateTime& helperGoneAt,
                         bool activeWhenHelperAppeared, bool ownerActiveNow, const QDateTime& now) {
  if (helperRunning || secondsSince(helperGoneAt, now) < helperGraceSeconds)
    return activeWhenHelperAppeared;
  return ownerActiveNow;
}

bool fireGuardAllows(const QDateTime& lastFired, const QDateTime& now) {
  return secondsSince(lastFired, now) > fireGuardSeconds;
}

bool muted(std::optional<bool> suppressPrompts, bool envMuted) {
  return suppressPrompts.value_or(envMuted);
}

bool envMuted(const QByteArray& variable, const QStringList& arguments) {
  return variable == "1" || arguments.contains(QStringLiteral("-FeedbackQAMute"));
}

bool envOffers(const QByteArray& variable, const QStringList& arguments) {
  return variable == "1" || arguments.contains(QStringLiteral("-FeedbackQAOffer"));
}

bool heldBack(const OfferRecord& record, const QDateTime& now) {
  return record.quietUntil && now < *record.quietUntil;
}

OfferRecord recordShown(OfferRecord record) {
  ++record.shown;
  return record;
}

OfferRecord recordClosed(OfferRecord record, const QDateTime& now, double quietPeriodSeconds) {
  ++record.closed;
  ++record.closedInRow;
  if (record.closedInRow >= closesBeforeQuiet) {
    record.quietUntil = now.addMSecs(qint64(quietPeriodSeconds * 1000));
    record.closedInRow = 0;
  }
  return record;
}

OfferRecord recordActed(OfferRecord record) {
  ++record.acted;
  record.closedInRow = 0;
  record.quietUntil.reset();
  return record;
}

OfferDecision decideOffer(bool muted, bool composerOpen, const QDateTime& lastOfferedAt,
                          const OfferRecord& record, const QDateTime& now) {
  if (muted)
    return OfferDecision::muted;
  if (composerOpen)
    return OfferDecision::composerOpen;
  if (secondsSince(lastOfferedAt, now) <= reofferGuardSeconds)
    return OfferDecision::tooSoon;
  if (heldBack(record, now))
    return OfferDecision::heldBack;
  return OfferDecision::offer;
}

double bannerPanelWidth(double anchorWidth) {
  const double room = anchorWidth - 24;
  return room >= 280 ? std::min(room, 460.0) + 2 * shadowSide : 280 + 2 * shadowSide;
}

QRectF bannerFrameOverOwner(const QRectF& ownerFrame) {
  const double width = bannerPanelWidth(ownerFrame.width());
  const double x = ownerFrame.center().x() - width / 2;
  const double y = ownerFrame.y() + ownerFrame.height() - 34 + shadowTop - panelHeight;
  return {x, y, width, panelHeight};
}

QRectF bannerFrameOverWindow(const QRectF& frame, const QRectF& content) {
  const double capsuleTop = frame.y() + content.y() + content.height() - 6;
  const double width = bannerPanelWidth(frame.width());
  const double x = frame.center().x() - width / 2;
  return {x, capsuleTop + shadowTop - panelHeight, width, panelHeight};
}

QRectF bannerFrameOnScreen(const std::optional<QRectF>& visibleFrame) {
  const QRectF screen = visibleFrame.value_or(QRectF(0, 0, 1440, 900));
  const double capsuleTop = screen.y() + screen.height() - 8;
  const double width = 528;
  const double x = screen.x() + screen.width() - width - 12 + shadowSide;
  return {x, capsuleTop + shadowTop - panelHeight, width, panelHeight};
}

QRectF bannerFrameWithin(const QRectF& frame, const QRectF& visibleArea) {
  const QRectF capsule(frame.x() + shadowSide, frame.y() + shadowBottom,
                       frame.width() - 2 * shadowSide, capsuleHeight);
  // Bottom-left origin: the area's top edge is its largest y.
  const double areaTop = visibleArea.y() + visibleArea.height();
  const double areaRight = visibleArea.x() + visibleArea.width();
  double dx = std::min(0.0, areaRight - (capsule.x() + capsule.width()));
  dx = std::max(dx, visibleArea.x() - capsule.x());
  double dy = std::max(0.0, visibleArea.y() - capsule.y());
  dy = std::min(dy, areaTop - (capsule.y() + capsule.height()));
  return frame.translated(dx, dy);
}

}  // namespace FeedbackOfferRules
