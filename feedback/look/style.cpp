#include "look/look.hpp"

#include "platform/platform.hpp"
#include "settings/settings.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QPainterPath>
#include <QPointer>
#include <QProxyStyle>
#include <QScrollBar>
#include <QStyleFactory>
#include <QStyleOptionSlider>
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
  c.accent = accent(palette);
  c.accentInk = Feedback::accentInk(c.accent);
  c.orange = c.dark ? QColor::fromRgbF(1.0f, 0.624f, 0.039f) : QColor::fromRgbF(1.0f, 0.584f, 0.0f);
  return c;
}

QColor accent(const QPalette& palette) {
  return Feedback::accentColor().value_or(palette.color(QPalette::Highlight));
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

namespace FeedbackAppearance {

QPalette palette(bool dark, std::optional<QColor> systemAccent) {
  QPalette p;
  const QColor accent = systemAccent.value_or(QColor::fromRgbF(0.784f, 0.659f, 0.447f));
  const QColor window = dark ? QColor(0x25, 0x25, 0x28) : QColor(0xf3, 0xf3, 0xf5);
  const QColor control = dark ? QColor(0x32, 0x32, 0x36) : QColor(0xff, 0xff, 0xff);
  const QColor text = dark ? QColor(0xf2, 0xf2, 0xf5) : QColor(0x1d, 0x1d, 0x1f);
  const QColor secondary = dark ? QColor(235, 235, 245, 150) : QColor(60, 60, 67, 158);
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    p.setColor(group, QPalette::Window, window);
    p.setColor(group, QPalette::Base, control);
    p.setColor(group, QPalette::AlternateBase, control);
    p.setColor(group, QPalette::Button, control);
    p.setColor(group, QPalette::WindowText, text);
    p.setColor(group, QPalette::Text, text);
    p.setColor(group, QPalette::ButtonText, text);
    p.setColor(group, QPalette::PlaceholderText, secondary);
    p.setColor(group, QPalette::ToolTipBase, control);
    p.setColor(group, QPalette::ToolTipText, text);
    p.setColor(group, QPalette::Highlight, accent);
    p.setColor(group, QPalette::HighlightedText, Feedback::accentInk(accent));
    p.setColor(group, QPalette::Link, accent);
  }
  p.setColor(QPalette::Disabled, QPalette::Text, secondary);
  p.setColor(QPalette::Disabled, QPalette::WindowText, secondary);
  return p;
}

namespace {

// The platform theme's own choice, read before the first palette of ours replaces it.
bool platformPrefersDark() {
  static const bool dark = QApplication::palette().color(QPalette::Window).lightness() < 128;
  return dark;
}

}  // namespace

void applyDesktopAppearance(const FeedbackPlatform::DesktopAppearance& appearance) {
  using FeedbackPlatform::ColorScheme;
  const bool dark = appearance.colorScheme == ColorScheme::noPreference
                        ? platformPrefersDark()
                        : appearance.colorScheme == ColorScheme::dark;
  QApplication::setPalette(palette(dark, appearance.accent));
}

void applyToApplication() {
  platformPrefersDark();
  QApplication::setStyle(QStringLiteral("Fusion"));
  applyDesktopAppearance({});
  QApplication::setFont(FeedbackStyle::font(FeedbackStyle::Text::body));
  static QPointer<QObject> following;
  if (!following) {
    following = FeedbackPlatform::followDesktopAppearance(applyDesktopAppearance).release();
    following->setParent(qApp);
  }
}

}  // namespace FeedbackAppearance

namespace FeedbackStyle {
namespace {

class ThinScrollBarStyle : public QProxyStyle {
 public:
  explicit ThinScrollBarStyle(ScrollBarPlace place)
      : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))), place_(place) {}

  int pixelMetric(PixelMetric metric, const QStyleOption* option,
                  const QWidget* widget) const override {
    if (metric == PM_ScrollBarExtent)
      return thinScrollBarWidth;
    // Over the content, the bar takes no width from the viewport: it floats in the margin.
    if (metric == PM_ScrollView_ScrollBarOverlap)
      return place_ == ScrollBarPlace::overMargin ? thinScrollBarWidth : 0;
    if (metric == PM_ScrollBarSliderMin)
      return 28;
    return QProxyStyle::pixelMetric(metric, option, widget);
  }

  QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                       const QWidget* widget) const override {
    const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
    if (control != CC_ScrollBar || !bar) {
      return QProxyStyle::subControlRect(control, option, sub, widget);
    }
    const QRect groove = bar->rect;
    const bool vertical = bar->orientation == Qt::Vertical;
    const int length = vertical ? groove.height() : groove.width();
    const int range = bar->maximum - bar->minimum;
    const int handle =
        range <= 0 ? length
                   : std::max(pixelMetric(PM_ScrollBarSliderMin, option, widget),
                              int(qint64(length) * bar->pageStep / (range + bar->pageStep)));
    const int start = sliderPositionFromValue(bar->minimum, bar->maximum, bar->sliderPosition,
                                              length - handle, bar->upsideDown);
    const QRect slider = vertical ? QRect(groove.x(), groove.y() + start, groove.width(), handle)
                                  : QRect(groove.x() + start, groove.y(), handle, groove.height());
    switch (sub) {
      case SC_ScrollBarSlider:
        return slider;
      case SC_ScrollBarGroove:
        return groove;
      case SC_ScrollBarSubPage:
        return vertical ? QRect(groove.topLeft(), QPoint(groove.right(), slider.top() - 1))
                        : QRect(groove.topLeft(), QPoint(slider.left() - 1, groove.bottom()));
      case SC_ScrollBarAddPage:
        return vertical ? QRect(QPoint(groove.left(), slider.bottom() + 1), groove.bottomRight())
                        : QRect(QPoint(slider.right() + 1, groove.top()), groove.bottomRight());
      default:
        return {};
    }
  }

  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                          QPainter* painter, const QWidget* widget) const override {
    if (control != CC_ScrollBar) {
      QProxyStyle::drawComplexControl(control, option, painter, widget);
      return;
    }
    const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
    if (!bar || bar->maximum <= bar->minimum)
      return;
    const QRectF slider = QRectF(subControlRect(control, option, SC_ScrollBarSlider, widget))
                              .adjusted(2.5, 2, -2.5, -2);
    const bool active = bar->state & (State_MouseOver | State_Sunken);
    QColor color = option->palette.color(QPalette::WindowText);
    color.setAlphaF(active ? 0.45f : 0.28f);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(color);
    const double radius = std::min(slider.width(), slider.height()) / 2;
    painter->drawRoundedRect(slider, radius, radius);
    painter->restore();
  }

  SubControl hitTestComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                                   const QPoint& point, const QWidget* widget) const override {
    if (control != CC_ScrollBar) {
      return QProxyStyle::hitTestComplexControl(control, option, point, widget);
    }
    for (SubControl sub : {SC_ScrollBarSlider, SC_ScrollBarSubPage, SC_ScrollBarAddPage}) {
      if (subControlRect(control, option, sub, widget).contains(point))
        return sub;
    }
    return SC_None;
  }

 private:
  ScrollBarPlace place_;
};

}  // namespace

void useThinScrollBar(QScrollBar* bar, ScrollBarPlace place) {
  static ThinScrollBarStyle* beside = new ThinScrollBarStyle(ScrollBarPlace::besideContent);
  static ThinScrollBarStyle* over = new ThinScrollBarStyle(ScrollBarPlace::overMargin);
  bar->setStyle(place == ScrollBarPlace::overMargin ? over : beside);
  bar->setAttribute(Qt::WA_OpaquePaintEvent, false);
  bar->setAutoFillBackground(false);
  bar->setMouseTracking(true);
}

}  // namespace FeedbackStyle
