/*
 * Keeps at most one feedback composer on screen. present() either raises the open window or builds
 * a fixed-size one around a FeedbackView, paired with a holder object that watches it through an
 * event filter. The static functions share openComposer, which goes from present() to
 * windowWillClose(). Closing clears it, schedules the window and holder for deletion, and queues
 * the call that hands activation back.
 */
#include "composer.hpp"

#include <QAccessibleWidget>
#include <QApplication>
#include <QCloseEvent>
#include <QScreen>
#include <QVBoxLayout>

namespace {

FeedbackComposerWindow* openComposer = nullptr;
std::function<void()> handBack;
std::function<void(FeedbackComposerWindow*)> presentedObserver;

void bringForward(QWidget* window) {
  window->show();
  window->raise();
  window->activateWindow();
}

// A plain top-level widget reads as a filler to accessibility; the composer is a window.
QAccessibleInterface* composerWindowAccessible(const QString&, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (widget && widget->isWindow() && widget->objectName() == QLatin1String("feedback.window"))
    return new QAccessibleWidget(widget, QAccessible::Window);
  // Null means this factory has no answer, so Qt goes on to its other accessibility factories.
  return nullptr;
}

// The window needs its final size before this runs. An area of 1920 by 1040 at the origin has its
// centre at (959, 519), so a 600 by 400 window goes to (659, 319).
void centre(QWidget* window) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen)
    return;
  const QRect area = screen->availableGeometry();
  window->move(area.center() - QPoint(window->width() / 2, window->height() / 2));
}

}  // namespace

void FeedbackComposerWindow::present(FeedbackIntent intent, std::optional<QByteArray> screenshot,
                                     QList<FeedbackSubject> subjects,
                                     std::optional<FeedbackSubject> about) {
  // While a composer is open the new arguments are dropped and the report being written stays as
  // it is.
  if (isOpen()) {
    bringForward(openComposer->window_);
    return;
  }
  static const bool accessibleWindow = [] {
    QAccessible::installFactory(composerWindowAccessible);
    return true;
  }();
  Q_UNUSED(accessibleWindow);
  auto* holder = new FeedbackComposerWindow;
  openComposer = holder;

  auto* window = new QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                                          Qt::CustomizeWindowHint);
  window->setObjectName(QStringLiteral("feedback.window"));
  window->setWindowTitle(QStringLiteral("Send Feedback"));
  // windowWillClose() decides when the window is deleted, because the view may still hold a report
  // after closing.
  window->setAttribute(Qt::WA_DeleteOnClose, false);
  window->setFixedSize(FeedbackView::idealComposerSize);

  QPointer<QWidget> weakWindow(window);
  auto* view = new FeedbackView(intent, std::move(screenshot), std::move(subjects),
                                std::move(about), [weakWindow] {
                                  if (weakWindow)
                                    weakWindow->close();
                                });
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view);

  window->installEventFilter(holder);
  centre(window);
  // Set before the window is shown, so isOpen(), owns() and view() already answer in the observer.
  holder->window_ = window;
  bringForward(window);
  if (presentedObserver)
    presentedObserver(holder);
}

bool FeedbackComposerWindow::isOpen() {
  return openComposer && openComposer->window_;
}

bool FeedbackComposerWindow::owns(const QWidget* window) {
  return isOpen() && window && openComposer->window_ == window;
}

FeedbackComposerWindow* FeedbackComposerWindow::current() {
  return openComposer;
}

FeedbackView* FeedbackComposerWindow::view() const {
  return window_ ? window_->findChild<FeedbackView*>() : nullptr;
}

void FeedbackComposerWindow::setReturnToOwner(std::function<void()> returnToOwner) {
  handBack = std::move(returnToOwner);
}

void FeedbackComposerWindow::setPresentedObserver(
    std::function<void(FeedbackComposerWindow*)> observer) {
  presentedObserver = std::move(observer);
}

bool FeedbackComposerWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::Close)
    windowWillClose();
  // The close event is not consumed here, so the window still closes normally.
  return QObject::eventFilter(watched, event);
}

void FeedbackComposerWindow::windowWillClose() {
  if (openComposer == this)
    openComposer = nullptr;
  // The window is still in its close event: it and its holder go away once that is done, and
  // activation returns to the owner after the window has left the screen.
  window_->removeEventFilter(this);
  // A report that waits for its pictures is still held by the view: the window leaves the
  // screen now and goes away once the report has gone to delivery.
  FeedbackView* shown = view();
  // The connection runs from view to window and does not involve the holder, which is deleted
  // below in either case.
  if (shown && shown->awaitingPictures())
    connect(shown, &FeedbackView::handedOver, window_, &QObject::deleteLater, Qt::QueuedConnection);
  else
    window_->deleteLater();
  // Queued on qApp because the holder may be gone by then; handBack is read when the call runs.
  QMetaObject::invokeMethod(
      qApp,
      [] {
        if (handBack)
          handBack();
      },
      Qt::QueuedConnection);
  deleteLater();
}
