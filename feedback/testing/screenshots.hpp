// Test support for the programs that write screenshots: a surface is shown and left to settle,
// checked for what is cut off or leaves it, and saved. Faults are counted for the exit status.
#pragma once

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QString>
#include <QTest>
#include <QToolButton>
#include <QWidget>

#include <cstdio>

namespace Screenshots {

inline int faults = 0;

inline void fault(const QString& what) {
  fprintf(stderr, "screenshots: %s\n", qPrintable(what));
  ++faults;
}

// Every visible control inside its surface and every one-line text wide enough for itself.
inline void checkFits(QWidget* surface, const QString& name) {
  for (QWidget* child : surface->findChildren<QWidget*>()) {
    if (!child->isVisible())
      continue;
    const QRect inSurface(child->mapTo(surface, QPoint(0, 0)), child->size());
    if (!surface->rect().contains(inSurface))
      fault(name + ": " + child->metaObject()->className() + " leaves its surface");
    if (auto* label = qobject_cast<QLabel*>(child);
        label && !label->wordWrap() && label->pixmap().isNull()) {
      if (label->width() < label->fontMetrics().horizontalAdvance(label->text()))
        fault(name + ": \"" + label->text() + "\" is cut off");
    }
    if (auto* button = qobject_cast<QToolButton*>(child)) {
      if (button->width() < button->sizeHint().width())
        fault(name + ": \"" + button->text() + "\" is cut off");
    }
  }
}

inline void settle(QWidget* widget) {
  widget->show();
  if (!QTest::qWaitForWindowExposed(widget))
    fault("a window was not exposed");
  QApplication::processEvents();
  QTest::qWait(30);
}

inline void save(const QImage& image, const QString& folder, const QString& name) {
  if (!image.save(folder + '/' + name + ".png"))
    fault("cannot write " + name);
}

inline QImage grabbed(QWidget* widget) {
  return widget->grab().toImage();
}

}  // namespace Screenshots
