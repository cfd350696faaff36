#pragma once
// Ready-made pieces through which an app that carries the feedback library opens the composer:
// window-modal sheets (`FeedbackSheet`, driven by `FeedbackSheetPresenter` or
// `FeedbackSheetItemPresenter`), their sizes (`FeedbackPageSizing`), a settings section
// (`FeedbackSettingsSection`), a contact row (`FeedbackContactUsRow`) and the idea nudge's prompt
// (`IdeaNudgeOverlay`).
//
// This module never reaches the composer itself: its owner installs the composer view with
// FeedbackSurfaces::setComposerFactory. Main thread only.

#include <QAbstractButton>
#include <QDialog>
#include <QFuture>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>

#include "offers/offers.hpp"
#include "settings/settings.hpp"

namespace FeedbackSurfaces {

// The composer view for a sheet: kind, optional screenshot; it closes itself through its window.
using ComposerFactory =
    std::function<QWidget*(FeedbackIntent intent, std::optional<QByteArray> screenshot)>;
void setComposerFactory(ComposerFactory factory);

// The picture a sheet opens with: none when neither snapshotAttachedByDefault nor
// snapshotOfferedWhenOff is on; otherwise the snapshot provider's, else the key window's.
QFuture<std::optional<QByteArray>> sheetSnapshot();

}  // namespace FeedbackSurfaces

namespace FeedbackPageSizing {

struct Detent {
  enum class Kind { height, large } kind;
  double height = 0;  // for Kind::height
  friend bool operator==(const Detent&, const Detent&) = default;
};

inline constexpr bool isPad = false;
inline constexpr double fixedHeight = 680;

// A fixed 680 points and the large height; on a pad the large height alone.
QList<Detent> detents(bool pad = isPad);
// The sheet's height over a window that high: the first detent that fits, else the large one.
double sheetHeight(double windowHeight, bool pad = isPad);

}  // namespace FeedbackPageSizing

// A window-modal sheet over `over`'s window, showing the composer for one presentation.
class FeedbackSheet : public QDialog {
  Q_OBJECT

 public:
  FeedbackSheet(QWidget* over, const FeedbackPresentation& presentation);
  const FeedbackPresentation& presentation() const { return presentation_; }
  QWidget* content() const { return content_; }

 private:
  FeedbackPresentation presentation_;
  QWidget* content_ = nullptr;
};

// Shows a sheet while `isPresented` is true, with a fixed kind.
class FeedbackSheetPresenter : public QObject {
  Q_OBJECT

 public:
  FeedbackSheetPresenter(QWidget* over, FeedbackIntent intent);
  ~FeedbackSheetPresenter() override;

  bool isPresented() const { return isPresented_; }
  void setPresented(bool presented);
  // What the sheet shows now; absent while no sheet is up or its picture is still awaited.
  std::optional<FeedbackPresentation> presented() const;
  FeedbackSheet* sheet() const { return sheet_; }

 signals:
  void isPresentedChanged(bool presented);
  void sheetShown();

 private:
  friend class FeedbackSheetItemPresenter;
  void request(std::optional<FeedbackIntent> kind);
  void show(FeedbackIntent intent, std::optional<QByteArray> snapshot);
  void sheetGone();

  QPointer<QWidget> over_;
  FeedbackIntent intent_;
  bool isPresented_ = false;
  QPointer<FeedbackSheet> sheet_;
  int generation_ = 0;
  std::function<void()> reset_;
};

// Shows a sheet while `item` holds a kind, with that kind preselected.
class FeedbackSheetItemPresenter : public QObject {
  Q_OBJECT

 public:
  explicit FeedbackSheetItemPresenter(QWidget* over);

  std::optional<FeedbackIntent> item() const { return item_; }
  void setItem(std::optional<FeedbackIntent> item);
  std::optional<FeedbackPresentation> presented() const { return sheets_.presented(); }
  FeedbackSheet* sheet() const { return sheets_.sheet(); }

 signals:
  void itemChanged(std::optional<FeedbackIntent> item);
  void sheetShown();

 private:
  std::optional<FeedbackIntent> item_;
  FeedbackSheetPresenter sheets_;
};

// The settings screen's "Feedback" section: "Report a bug", "Share an idea", "Contact Us" and the
// rewards line. Presents its own sheet, or hands the kind to the caller's binding.
class FeedbackSettingsSection : public QWidget {
  Q_OBJECT

 public:
  using IntentBinding = std::function<void(FeedbackIntent)>;
  explicit FeedbackSettingsSection(QWidget* parent = nullptr);
  explicit FeedbackSettingsSection(IntentBinding intent, QWidget* parent = nullptr);

  void open(FeedbackIntent intent);
  FeedbackSheet* sheet() const { return sheet_; }

 signals:
  void sheetShown();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  IntentBinding external_;
  QPointer<FeedbackSheet> sheet_;
  QLabel* rewards_;
};

// A single "Contact Us" row that opens the composer for praise in its own sheet.
class FeedbackContactUsRow : public QWidget {
  Q_OBJECT

 public:
  explicit FeedbackContactUsRow(QWidget* parent = nullptr);
  FeedbackSheet* sheet() const { return sheet_; }

 signals:
  void sheetShown();

 private:
  QPointer<FeedbackSheet> sheet_;
};

// The idea nudge's prompt at the bottom of `view`: counts the session, waits 8 s, shows itself
// for 25 s when the rules allow.
class IdeaNudgeOverlay : public QWidget {
  Q_OBJECT

 public:
  explicit IdeaNudgeOverlay(QWidget* view);

  // Test seams: the clock and the two waits.
  void setClock(std::function<QDateTime()> clock) { clock_ = std::move(clock); }
  void setWaits(std::chrono::milliseconds before, std::chrono::milliseconds shown);
  // Counts the session and starts the wait (done once the overlay is first shown on screen).
  void begin();

  FeedbackSheet* sheet() const { return sheet_; }
  QAbstractButton* shareButton() const { return share_; }
  QAbstractButton* closeButton() const { return close_; }

 signals:
  void sheetShown();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QDateTime now() const;
  void place();
  void decide();
  void reveal(bool visible);

  std::function<QDateTime()> clock_;
  QTimer wait_;
  QTimer shown_;
  bool begun_ = false;
  QLabel* title_;
  QLabel* rewards_;
  QAbstractButton* share_;
  QAbstractButton* close_;
  QPointer<FeedbackSheet> sheet_;
};
