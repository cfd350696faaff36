#include "composer.hpp"

#include <QApplication>

namespace {

// The window the person is looking at: the active window, else the front-most visible window
// of the helper that is not the composer and is at least 280 x 120.
QWidget* anchorWindow() {
  if (QWidget* active = QApplication::activeWindow())
    return active;
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (!window->isVisible() || FeedbackComposerWindow::owns(window))
      continue;
    const Qt::WindowType type = window->windowType();
    if (type != Qt::Window && type != Qt::Dialog)
      continue;
    if (window->width() >= 280 && window->height() >= 120)
      return window;
  }
  return nullptr;
}

}  // namespace

QAction* FeedbackMenu::item(const QString& title, QObject* parent) {
  auto* action = new QAction(title, parent);
  action->setShortcut(QKeySequence());
  QObject::connect(action, &QAction::triggered, [] { open(); });
  return action;
}

void FeedbackMenu::open() {
  QWidget* anchor = anchorWindow();
  const std::optional<QByteArray> captured =
      anchor ? Feedback::captureWindowSnapshot(anchor) : std::nullopt;
  const auto provider = Feedback::snapshotProvider();
  if (!provider) {
    FeedbackComposerWindow::present(FeedbackIntent::idea, captured);
    return;
  }
  provider().then(qApp, [captured](const std::optional<QByteArray>& snapshot) {
    FeedbackComposerWindow::present(FeedbackIntent::idea, snapshot ? snapshot : captured);
  });
}
