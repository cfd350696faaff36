// The banner's capsule: symbol, title, rewards line, the "Tell us" pill and the close cross.
#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QRegion>
#include <QWidget>

#include "offers/offers.hpp"

namespace FeedbackOffersDetail {

// A flat button that paints itself; accessible as a push button, so its press action is click().
class BannerButton : public QAbstractButton {
  Q_OBJECT

 public:
  enum class Look { pill, cross };
  BannerButton(Look look, QWidget* parent);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Look look_;
};

class BannerView : public QWidget {
  Q_OBJECT

 public:
  explicit BannerView(QWidget* parent = nullptr);

  void showTrigger(FeedbackReporter::Trigger trigger);
  // The capsule's rectangle inside the view.
  QRectF capsule() const;

  QLabel* title() const { return title_; }
  QLabel* line() const { return line_; }
  BannerButton* tellUs() const { return tellUs_; }
  BannerButton* close() const { return close_; }

 signals:
  // The buttons were pressed; the reporter answers its offer.
  void tellUsPressed();
  void closePressed();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void layoutRow();

  FeedbackReporter::Trigger trigger_ = FeedbackReporter::Trigger::screenshot;
  QLabel* symbol_;
  QLabel* title_;
  QLabel* line_;
  BannerButton* tellUs_;
  BannerButton* close_;
};

// The window shape of a capsule `box` in a window of `size` where nothing composites: the pixels
// the capsule covers at least half of, so that its ends read as round.
QRegion capsuleMask(const QSize& size, const QRectF& box);

}  // namespace FeedbackOffersDetail
