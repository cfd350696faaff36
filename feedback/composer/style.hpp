// The composer's look: text styles, palette roles, accent and the painting of its shapes.
#pragma once

#include <QColor>
#include <QEasingCurve>
#include <QFont>
#include <QPainter>
#include <QRectF>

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
