// The composer: its window, the form and success view (`FeedbackView`), the reward line, the
// menu item that opens it and the first-mouse host for views that act on the first click.
//
// Everything here runs on the main thread. Sizes are points (Qt device-independent pixels).
#pragma once

#include <QAction>
#include <QByteArray>
#include <QColor>
#include <QFuture>
#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "delivery/delivery.hpp"
#include "pictures/pictures.hpp"
#include "settings/settings.hpp"

// ---- Measurements -----------------------------------------------------------------------------

namespace FeedbackSheetLayout {

// Heights the one-column composer measures on screen (all 0 until measured).
struct Measurements {
  double formHeight = 0;
  double rowTop = 0;
  double messageBoxHeight = 0;
  friend bool operator==(const Measurements&, const Measurements&) = default;
};

}  // namespace FeedbackSheetLayout

// ---- Composer view ----------------------------------------------------------------------------

class FeedbackComposerState;

class FeedbackView : public QWidget {
  Q_OBJECT

 public:
  // The delivery the composer sends through; Feedback::deliverOutcome unless replaced.
  using Delivery = std::function<QFuture<DeliveryResult>(
      FeedbackIntent intent, const QString& message, const QString& contact,
      const QList<QByteArray>& screenshots)>;

  explicit FeedbackView(FeedbackIntent intent = FeedbackIntent::idea,
                        std::optional<QByteArray> screenshot = std::nullopt,
                        QList<FeedbackSubject> subjects = {},
                        std::optional<FeedbackSubject> about = std::nullopt,
                        std::function<void()> onClose = {}, QWidget* parent = nullptr);
  ~FeedbackView() override;

  static constexpr QSize minimumComposerSize{460, 560};
  static constexpr QSize idealComposerSize{460, 580};

  void setDelivery(Delivery delivery);

  // The composer's state, read by tests and by the presenter.
  FeedbackIntent intent() const;
  QString message() const;
  QString contact() const;
  bool sending() const;
  // Send was pressed and the report waits for pictures still being converted.
  bool awaitingPictures() const;
  std::optional<QString> code() const;
  std::optional<QString> errorText() const;
  std::optional<QString> screenshotNote() const;
  QList<FeedbackPicture> pictures() const;
  std::optional<QByteArray> offeredSnapshot() const;
  // The app the report is about (absent: the configured app) and the recorded voice note.
  std::optional<FeedbackSubject> subject() const;
  std::optional<FeedbackVoiceNote> voiceNote() const;
  bool copiedCode() const;
  bool composerFocused() const;
  FeedbackSheetLayout::Measurements measurements() const;

  QSize sizeHint() const override { return idealComposerSize; }
  QSize minimumSizeHint() const override { return minimumComposerSize; }

 signals:
  // The face changed: form, sending, error banner or the success view.
  void faceChanged();
  // The report went to delivery; from here on it no longer needs the view.
  void handedOver();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend class FeedbackComposerState;
  std::unique_ptr<FeedbackComposerState> state_;
};

// One line of the reward copy ("settings_line") in caption size.
class FeedbackRewardLine : public QWidget {
  Q_OBJECT

 public:
  // Without an ink the line uses the primary label colour at opacity 0.75.
  explicit FeedbackRewardLine(std::optional<QColor> ink = std::nullopt, QWidget* parent = nullptr);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void colourLabel();
  std::optional<QColor> ink_;
  class QLabel* label_;
};

// ---- Composer window --------------------------------------------------------------------------

// The one composer window. A second present only brings the open one forward; closing it hands
// activation back to the owner application.
class FeedbackComposerWindow : public QObject {
  Q_OBJECT

 public:
  static void present(FeedbackIntent intent, std::optional<QByteArray> screenshot,
                      QList<FeedbackSubject> subjects = {},
                      std::optional<FeedbackSubject> about = std::nullopt);
  static bool isOpen();
  static bool owns(const QWidget* window);
  // The open composer's holder, or nullptr.
  static FeedbackComposerWindow* current();

  QWidget* window() const { return window_; }
  FeedbackView* view() const;

  // Called after closing; the host link hands activation back to its owner here.
  static void setReturnToOwner(std::function<void()> returnToOwner);
  // Called each time a new composer window has been shown (test drivers, benchmarks).
  static void setPresentedObserver(std::function<void(FeedbackComposerWindow*)> observer);

 private:
  FeedbackComposerWindow() = default;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void windowWillClose();

  QPointer<QWidget> window_;
};

// ---- Menu item --------------------------------------------------------------------------------

class FeedbackMenu : public QObject {
  Q_OBJECT

 public:
  // A new menu action that opens the composer with a snapshot.
  static QAction* item(const QString& title = QStringLiteral("Send Feedback\u2026"),
                       QObject* parent = nullptr);
  // The action: a picture of the window the person looks at, then the snapshot provider's
  // picture when one is installed, then the composer.
  static void open();

 private:
  FeedbackMenu() = default;
};

// ---- First-mouse host -------------------------------------------------------------------------

// Hosts a view in a window that acts on the first click even while the helper is not the
// active application: it never takes activation on show and never asks for focus.
template <typename Root>
class FeedbackFirstMouseHost : public QWidget {
 public:
  explicit FeedbackFirstMouseHost(Root* root, QWidget* parent = nullptr)
      : QWidget(parent), root_(root) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setWindowFlag(Qt::WindowDoesNotAcceptFocus);
    root_->setParent(this);
  }
  bool acceptsFirstMouse() const { return true; }
  Root* rootView() const { return root_; }

 protected:
  void resizeEvent(QResizeEvent*) override { root_->setGeometry(rect()); }

 private:
  Root* root_;
};
