#include "continuity.hpp"

#include "add_row.hpp"
#include "look/look.hpp"

#include <QApplication>
#include <QImageReader>
#include <QMenu>
#include <QPainter>

namespace {

FeedbackContinuityProvider* gProvider = nullptr;

}  // namespace

void FeedbackContinuityProvider::install(FeedbackContinuityProvider* provider) {
  gProvider = provider;
}

FeedbackContinuityProvider* FeedbackContinuityProvider::installed() {
  return gProvider;
}

// ---- Receiver ---------------------------------------------------------------------------------

FeedbackContinuityView::FeedbackContinuityView(Reader read, QWidget* parent)
    : QWidget(parent), read_(std::move(read)) {
  setObjectName(QStringLiteral("feedback.attach.iphone.receiver"));
  setFixedSize(1, 1);
  setFocusPolicy(Qt::ClickFocus);
}

QMenu* FeedbackContinuityView::openMenu() {
  if (window() != nullptr) {
    setFocus(Qt::OtherFocusReason);
  }
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("feedback.attach.iphone.menu"));
  menu->setAttribute(Qt::WA_DeleteOnClose);
  if (FeedbackContinuityProvider* provider = FeedbackContinuityProvider::installed()) {
    provider->fill(menu, this);
  }
  if (menu->isEmpty()) {
    QAction* none = menu->addAction(QStringLiteral("No iPhone or iPad is available"));
    none->setEnabled(false);
  }
  // Escape or a choice gives the keys back to the button the menu came from.
  QPointer<QWidget> button = parentWidget();
  connect(menu, &QMenu::aboutToHide, this, [this, button] {
    if (button && (hasFocus() || QApplication::focusWidget() == nullptr)) {
      button->setFocus(Qt::PopupFocusReason);
    }
  });
  // Below the button, clear of it, so the person still sees what they pressed.
  const int below = button ? button->height() + 4 : height() + 30;
  menu->popup(mapToGlobal(QPoint(0, below)));
  return menu;
}

QObject* FeedbackContinuityView::validRequestor(const QString& sendType,
                                                const QString& returnType) {
  if (sendType.isEmpty() &&
      QImageReader::supportedMimeTypes().contains(returnType.toLatin1().toLower())) {
    return this;
  }
  return nullptr;
}

bool FeedbackContinuityView::readSelectionFromPasteboard(const QMimeData* content) {
  std::optional<QByteArray> picture = read_ ? read_(content) : std::nullopt;
  if (!picture) {
    return false;
  }
  if (received) {
    received(*picture);
  }
  return true;
}

// ---- Button -----------------------------------------------------------------------------------

FeedbackContinuityButton::FeedbackContinuityButton(std::function<void(QByteArray)> received,
                                                   FeedbackContinuityView::Reader read,
                                                   QWidget* parent)
    : QAbstractButton(parent), received_(std::move(received)), read_(std::move(read)) {
  setText(QStringLiteral("From iPhone"));
  setObjectName(QStringLiteral("feedback.attach.iphone"));
  setToolTip(
      QStringLiteral("Take a photo, scan, or sketch on your iPhone or iPad and it lands here"));
  setAccessibleName(QStringLiteral("Add a photo, scan or sketch from your iPhone or iPad"));
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  connect(this, &QAbstractButton::clicked, this, &FeedbackContinuityButton::pressed);
  makeAnchor();
}

void FeedbackContinuityButton::makeAnchor() {
  if (!anchor_.view) {
    anchor_.view = new FeedbackContinuityView(read_, this);
    anchor_.view->move(0, 0);
    anchor_.view->lower();
  }
  anchor_.view->received = received_;
}

void FeedbackContinuityButton::pressed() {
  if (anchor_.view) {
    anchor_.view->openMenu();
  }
}

QSize FeedbackContinuityButton::sizeHint() const {
  return FeedbackAddLabel{
      text(), QStringLiteral("iphone"), {}, FeedbackAddLabel::symbolOnlyOn(this)}
      .sizeHint();
}

void FeedbackContinuityButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  FeedbackAddLabel{text(), QStringLiteral("iphone"), FeedbackStyle::colors(this).accent,
                   FeedbackAddLabel::symbolOnlyOn(this)}
      .paint(painter, rect(), isDown(), hasFocus());
}
