#include "style.hpp"

#include "FeedbackComposer.hpp"

#include <QFontDatabase>
#include <QPainterPath>
#include <QWidget>

#include <cmath>

namespace FeedbackStyle {
namespace {

double pointSize(Text style) {
  switch (style) {
    case Text::title2:
      return 18;
    case Text::title3:
      return 16;
    case Text::body:
      return 13;
    case Text::callout:
      return 12.5;
    case Text::subheadline:
      return 12;
    case Text::footnote:
      return 11.5;
    case Text::caption:
      return 11;
  }
  return 13;
}

QString family(bool monospaced) {
  static const QString sans = [] {
    const QStringList families = QFontDatabase::families();
    for (const char* name : {"Noto Sans", "DejaVu Sans"}) {
      if (families.contains(QLatin1String(name)))
        return QString::fromLatin1(name);
    }
    return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
  }();
  static const QString mono = [] {
    const QStringList families = QFontDatabase::families();
    for (const char* name : {"Noto Sans Mono", "DejaVu Sans Mono"}) {
      if (families.contains(QLatin1String(name)))
        return QString::fromLatin1(name);
    }
    return QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
  }();
  return monospaced ? mono : sans;
}

// Damped spring from 0 to 1 (response = period of the undamped spring, damping = ratio), the
// curve sampled over the time it takes to settle.
struct Spring {
  double omega;
  double zeta;
  double settle;
  double at(double progress) const {
    const double t = progress * settle;
    if (zeta >= 1)
      return 1 - std::exp(-omega * t) * (1 + omega * t);
    const double wd = omega * std::sqrt(1 - zeta * zeta);
    return 1 -
           std::exp(-zeta * omega * t) * (std::cos(wd * t) + zeta * omega / wd * std::sin(wd * t));
  }
};

Spring springFor(double response, double damping) {
  const double omega = 2 * M_PI / response;
  return {omega, damping, std::log(1000.0) / (damping * omega)};
}

// QEasingCurve takes plain function pointers; the composer uses two springs.
qreal cardCurve(qreal progress) {
  return springFor(0.3, 0.75).at(progress);
}
qreal sealCurve(qreal progress) {
  return springFor(0.45, 0.6).at(progress);
}

Motion reducedOr(Motion motion) {
  if (FeedbackMotion::reduced())
    return {120, QEasingCurve(QEasingCurve::InOutQuad)};
  return motion;
}

Motion springMotion(double response, double damping, QEasingCurve::EasingFunction function) {
  QEasingCurve curve;
  curve.setCustomType(function);
  return reducedOr({qRound(springFor(response, damping).settle * 1000), curve});
}

}  // namespace

QFont font(Text style, QFont::Weight weight, bool monospaced) {
  QFont result(family(monospaced));
  result.setPixelSize(qRound(pointSize(style)));
  result.setWeight(weight);
  result.setHintingPreference(QFont::PreferNoHinting);
  return result;
}

Colors colors(const QWidget* widget) {
  const QPalette palette = widget->palette();
  Colors c;
  c.window = palette.color(QPalette::Window);
  c.dark = c.window.lightness() < 128;
  c.control = palette.color(QPalette::Base);
  c.primary = palette.color(QPalette::WindowText);
  c.secondary = palette.color(QPalette::PlaceholderText);
  c.accent = Feedback::accentColor().value_or(palette.color(QPalette::Highlight));
  c.accentInk = Feedback::accentInk(c.accent);
  c.orange = c.dark ? QColor::fromRgbF(1.0f, 0.624f, 0.039f) : QColor::fromRgbF(1.0f, 0.584f, 0.0f);
  return c;
}

QColor withOpacity(QColor color, double opacity) {
  color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
  return color;
}

void paintBox(QPainter& painter, const QRectF& rect, double radius, const QColor& fill,
              const QColor& border, double borderWidth) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath outer;
  outer.addRoundedRect(rect, radius, radius);
  painter.fillPath(outer, fill);
  if (borderWidth > 0 && border.alpha() > 0) {
    const double half = borderWidth / 2;
    QPen pen(border, borderWidth);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(rect.adjusted(half, half, -half, -half), radius - half, radius - half);
  }
  painter.restore();
}

Motion intentSpring() {
  return springMotion(0.3, 0.75, cardCurve);
}
Motion sealSpring() {
  return springMotion(0.45, 0.6, sealCurve);
}

Motion easeOut(double seconds) {
  return reducedOr({qRound(seconds * 1000), QEasingCurve(QEasingCurve::OutCubic)});
}

Motion standard() {
  return reducedOr({350, QEasingCurve(QEasingCurve::InOutCubic)});
}

}  // namespace FeedbackStyle
