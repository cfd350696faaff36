// The look of every feedback view: text styles, the light and dark palettes, the accent, the
// symbols drawn from one table (symbols.txt), motion and the painting of shapes.
#pragma once

#include <QColor>
#include <QEasingCurve>
#include <QFont>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QRectF>
#include <QString>

#include <optional>

class QWidget;

namespace FeedbackStyle {

enum class Text { title2, title3, body, callout, subheadline, footnote, caption };

QFont font(Text style, QFont::Weight weight = QFont::Normal, bool monospaced = false);

// Colours of one widget's palette, with the feedback accent resolved.
struct Colors {
  QColor window;     // window background
  QColor control;    // control background (fields, cards)
  QColor primary;    // primary label colour
  QColor secondary;  // secondary label colour
  QColor accent;
  QColor accentInk;
  QColor orange;
  bool dark = false;
};
Colors colors(const QWidget* widget);

// The feedback accent: Feedback.accentColor when set, else the palette's highlight.
QColor accent(const QPalette& palette);

QColor withOpacity(QColor color, double opacity);

// A rounded rectangle filled, with its border drawn inside the rectangle.
void paintBox(QPainter& painter, const QRectF& rect, double radius, const QColor& fill,
              const QColor& border, double borderWidth);

// Motion: durations and curves of the composer's animations, all replaced by a 0.12 s
// ease-in-out when the desktop asks for less motion.
struct Motion {
  int milliseconds;
  QEasingCurve curve;
};
Motion intentSpring();  // response 0.3, damping 0.75
Motion sealSpring();    // response 0.45, damping 0.6
Motion easeOut(double seconds);
Motion standard();  // the platform's default animation

}  // namespace FeedbackStyle

class QScrollBar;

namespace FeedbackStyle {

// Where a thin scroll bar sits: beside the content, taking its width from the viewport, or over
// the content's right margin, which must then be at least the bar's width (10).
enum class ScrollBarPlace { besideContent, overMargin };
inline constexpr int thinScrollBarWidth = 10;

// Gives a scroll bar the composer's thin, rounded look (no arrows, no groove).
void useThinScrollBar(QScrollBar* bar, ScrollBarPlace place = ScrollBarPlace::besideContent);

}  // namespace FeedbackStyle

// ---- Symbols ----------------------------------------------------------------------------------

namespace FeedbackSymbols {

// True when the symbol name (e.g. "lightbulb.fill") has a drawing in the built-in set.
bool has(const QString& symbol);
// The symbol drawn in one colour, `size` points square, for the given device pixel ratio.
QPixmap pixmap(const QString& symbol, const QColor& color, double size, double devicePixelRatio);

}  // namespace FeedbackSymbols

// ---- Appearance -------------------------------------------------------------------------------

namespace FeedbackPlatform {
struct DesktopAppearance;
}

namespace FeedbackAppearance {

// The composer's light or dark palette: window, control background, label colours. The system
// accent colour, where the desktop has one, is its highlight: the accent wherever
// Feedback.accentColor is not set.
QPalette palette(bool dark, std::optional<QColor> systemAccent = std::nullopt);
// Fusion style, the composer's fonts and the face the desktop asks for, followed while the
// application runs: dark or light as the desktop portal says, otherwise as the platform's own
// window colour.
void applyToApplication();
// The application palette for what the desktop says; open windows restyle on the palette change.
void applyDesktopAppearance(const FeedbackPlatform::DesktopAppearance& appearance);

}  // namespace FeedbackAppearance

// ---- Motion -----------------------------------------------------------------------------------

namespace FeedbackMotion {

// True when the desktop asks for less motion: FEEDBACK_REDUCE_MOTION=1 in the environment, or
// GNOME's org.gnome.desktop.interface enable-animations switched off.
bool reduced();
// Tests force the answer; std::nullopt goes back to asking the desktop.
void setReducedOverride(std::optional<bool> reduced);

}  // namespace FeedbackMotion
