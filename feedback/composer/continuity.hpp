// Pictures from a nearby phone or tablet: the button of the add row, the invisible receiver
// behind it that takes a picture handed over as clipboard-style content, and the menu of
// devices. Devices come from a provider; without one the menu says so.
#pragma once

#include <QAbstractButton>
#include <QByteArray>
#include <QMimeData>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class QMenu;

// Capture actions of nearby devices ("Take Photo", "Scan Documents", ...) for the import menu.
class FeedbackContinuityProvider {
 public:
  virtual ~FeedbackContinuityProvider() = default;
  // Adds the devices' capture actions to the menu; the chosen action later hands its picture to
  // the receiver through readSelectionFromPasteboard().
  virtual void fill(QMenu* menu, class FeedbackContinuityView* receiver) = 0;
  static void install(FeedbackContinuityProvider* provider);  // nullptr removes it
  static FeedbackContinuityProvider* installed();
};

class FeedbackContinuityView : public QWidget {
  Q_OBJECT

 public:
  // `read` turns offered content into the report's picture bytes, or nothing.
  using Reader = std::function<std::optional<QByteArray>(const QMimeData*)>;
  FeedbackContinuityView(Reader read, QWidget* parent = nullptr);

  std::function<void(QByteArray)> received;

  // Shows the import menu below the button the view sits in; returns it (tests look inside).
  QMenu* openMenu();
  // The receiver for content of a type: itself for pictures coming back, nobody otherwise.
  QObject* validRequestor(const QString& sendType, const QString& returnType);
  // Takes the picture out of the content; false when it holds none.
  bool readSelectionFromPasteboard(const QMimeData* content);

 private:
  Reader read_;
};

// Holds the receiver currently on screen; forgets it when it goes away.
struct FeedbackContinuityAnchorRef {
  QPointer<FeedbackContinuityView> view;
};

class FeedbackContinuityButton : public QAbstractButton {
  Q_OBJECT

 public:
  FeedbackContinuityButton(std::function<void(QByteArray)> received,
                           FeedbackContinuityView::Reader read, QWidget* parent = nullptr);
  FeedbackContinuityAnchorRef& anchor() { return anchor_; }
  // Makes the receiver again after it went away (and gives it the current action).
  void makeAnchor();
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void pressed();

  std::function<void(QByteArray)> received_;
  FeedbackContinuityView::Reader read_;
  FeedbackContinuityAnchorRef anchor_;
};
