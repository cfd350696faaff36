#include <QPainter>
#include <cmath>

#include "pictures/pictures.hpp"
#include "platform/platform.hpp"

namespace {

constexpr double exportQuality = 0.9;

}  // namespace

// ---- Inks -------------------------------------------------------------------------------------

namespace FeedbackMarkupInks {

QString rawValue(FeedbackMarkupInk ink) {
  switch (ink) {
    case FeedbackMarkupInk::red:
      return QStringLiteral("red");
    case FeedbackMarkupInk::yellow:
      return QStringLiteral("yellow");
    case FeedbackMarkupInk::blue:
      return QStringLiteral("blue");
    case FeedbackMarkupInk::white:
      return QStringLiteral("white");
    case FeedbackMarkupInk::black:
      return QStringLiteral("black");
  }
  return {};
}

QString name(FeedbackMarkupInk ink) {
  QString raw = rawValue(ink);
  if (!raw.isEmpty()) {
    raw[0] = raw[0].toUpper();
  }
  return raw;
}

QColor color(FeedbackMarkupInk ink) {
  switch (ink) {
    case FeedbackMarkupInk::red:
      return QColor::fromRgbF(1.0f, 0.23f, 0.19f);
    case FeedbackMarkupInk::yellow:
      return QColor::fromRgbF(1.0f, 0.84f, 0.04f);
    case FeedbackMarkupInk::blue:
      return QColor::fromRgbF(0.04f, 0.52f, 1.0f);
    case FeedbackMarkupInk::white:
      return QColor::fromRgbF(1.0f, 1.0f, 1.0f);
    case FeedbackMarkupInk::black:
      return QColor::fromRgbF(0.0f, 0.0f, 0.0f);
  }
  return Qt::red;
}

}  // namespace FeedbackMarkupInks

// ---- Rules ------------------------------------------------------------------------------------

namespace FeedbackMarkupRules {

QSizeF fitted(QSizeF image, QSizeF container) {
  if (image.width() <= 0 || image.height() <= 0 || container.width() <= 0 ||
      container.height() <= 0) {
    return {0, 0};
  }
  const double scale =
      std::min(container.width() / image.width(), container.height() / image.height());
  return {std::floor(image.width() * scale), std::floor(image.height() * scale)};
}

QSize exportSize(QSize pixels) {
  const int longSide = std::max(pixels.width(), pixels.height());
  if (longSide <= 0) {
    return {0, 0};
  }
  const int target = longSide < minLongSide ? minLongSide : std::min(longSide, maxLongSide);
  return {int(std::lround(double(pixels.width()) * target / longSide)),
          int(std::lround(double(pixels.height()) * target / longSide))};
}

double rescale(double from, double to) {
  return from > 0 && to > 0 ? to / from : 1;
}

QPointF unit(QPointF point, QSizeF shown) {
  auto along = [](double value, double side) {
    return side > 0 ? std::clamp(value / side, 0.0, 1.0) : 0.0;
  };
  return {along(point.x(), shown.width()), along(point.y(), shown.height())};
}

bool cancelAsksFirst(int strokes) {
  return strokes > 0;
}

QSize preview(QSizeF image) {
  if (image.width() <= 0 || image.height() <= 0) {
    return {previewMinWidth, previewHeight};
  }
  const double aspect = image.width() / image.height();
  const int width = std::max(int(std::lround(aspect * previewHeight)), previewMinWidth);
  if (width > previewMaxWidth) {
    return {previewMaxWidth, int(std::lround(previewMaxWidth / aspect))};
  }
  return {width, previewHeight};
}

QString joined(const QString& typed, const QString& spoken) {
  const QString words = spoken.trimmed();
  if (words.isEmpty()) {
    return typed;
  }
  const QString message = typed.trimmed();
  if (message.isEmpty()) {
    return words;
  }
  return message + QStringLiteral("\n\n") + words;
}

QString clock(double seconds) {
  const long long whole = std::max(0LL, std::llround(seconds));
  return QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace FeedbackMarkupRules

// ---- Paths and export -------------------------------------------------------------------------

namespace FeedbackMarkup {

QImage blankPage() {
  QImage page(FeedbackMarkupRules::sketchPage, QImage::Format_RGB32);
  page.fill(Qt::white);
  return page;
}

QPainterPath path(const FeedbackMarkupStroke& stroke, QSizeF size) {
  QPainterPath drawn;
  if (stroke.points.isEmpty()) {
    return drawn;
  }
  auto scaled = [&](QPointF p) { return QPointF(p.x() * size.width(), p.y() * size.height()); };
  const QPointF first = scaled(stroke.points.first());
  drawn.moveTo(first);
  if (stroke.points.size() == 1) {
    // A tap leaves a round dot through the round caps.
    drawn.lineTo(first + QPointF(0.01, 0.01));
    return drawn;
  }
  for (qsizetype i = 1; i < stroke.points.size(); ++i) {
    drawn.lineTo(scaled(stroke.points[i]));
  }
  return drawn;
}

QRectF unitRect(QPointF from, QPointF to) {
  auto clamped = [](QPointF p) {
    return QPointF(std::clamp(p.x(), 0.0, 1.0), std::clamp(p.y(), 0.0, 1.0));
  };
  return QRectF(clamped(from), clamped(to)).normalized();
}

QRectF cropFrame(const QList<FeedbackMarkupMark>& marks) {
  for (auto it = marks.rbegin(); it != marks.rend(); ++it) {
    if (const auto* crop = std::get_if<FeedbackMarkupCrop>(&*it)) {
      return crop->rect;
    }
  }
  return {0, 0, 1, 1};
}

std::optional<QByteArray> flatten(const QImage& image, const QList<FeedbackMarkupMark>& marks,
                                  QSizeF shown) {
  if (image.isNull()) {
    return std::nullopt;
  }
  const QRectF frame = cropFrame(marks);
  if (frame.width() <= 0 || frame.height() <= 0) {
    return std::nullopt;
  }
  const QRectF source(frame.x() * image.width(), frame.y() * image.height(),
                      frame.width() * image.width(), frame.height() * image.height());
  const QSize target = FeedbackMarkupRules::exportSize(
      QSize(int(std::lround(source.width())), int(std::lround(source.height()))));
  if (target.width() <= 0 || target.height() <= 0) {
    return std::nullopt;
  }
  QImage canvas(target, QImage::Format_RGB32);
  if (canvas.isNull()) {
    return std::nullopt;
  }
  canvas.fill(Qt::white);
  {
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawImage(QRectF(QPointF(0, 0), QSizeF(target)), image, source);

    // Marks are in unit coordinates of the whole picture; the export shows only the frame.
    const QSizeF whole(target.width() / frame.width(), target.height() / frame.height());
    painter.translate(-frame.x() * whole.width(), -frame.y() * whole.height());
    const double shownWidth = shown.width() * frame.width();
    const double width =
        FeedbackMarkupRules::penWidth * FeedbackMarkupRules::rescale(shownWidth, target.width());
    for (const FeedbackMarkupMark& mark : marks) {
      if (const auto* stroke = std::get_if<FeedbackMarkupStroke>(&mark)) {
        QPen pen(FeedbackMarkupInks::color(stroke->ink), width, Qt::SolidLine, Qt::RoundCap,
                 Qt::RoundJoin);
        pen.setMiterLimit(10);
        painter.strokePath(path(*stroke, whole), pen);
      } else if (const auto* redaction = std::get_if<FeedbackMarkupRedaction>(&mark)) {
        const QRectF r = redaction->rect;
        painter.fillRect(QRectF(r.x() * whole.width(), r.y() * whole.height(),
                                r.width() * whole.width(), r.height() * whole.height()),
                         Qt::black);
      }
    }
  }
  return FeedbackPlatform::encodeJpeg(canvas, exportQuality);
}

std::optional<QByteArray> flatten(const QImage& image, const QList<FeedbackMarkupStroke>& strokes,
                                  QSizeF shown) {
  QList<FeedbackMarkupMark> marks;
  marks.reserve(strokes.size());
  for (const FeedbackMarkupStroke& stroke : strokes) {
    marks.append(stroke);
  }
  return flatten(image, marks, shown);
}

}  // namespace FeedbackMarkup
