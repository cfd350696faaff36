// Writes the offer banner over a window, light and dark, wide and small, at pixel ratio 2, to
// the folder given as the first argument, after layout has settled. Fails when a text is cut
// off, a control leaves the banner or its side margins differ.
#include <QApplication>
#include <QDir>
#include <QPainter>

#include "../banner_view.hpp"
#include "delivery/delivery.hpp"
#include "look/look.hpp"
#include "offers/offers.hpp"
#include "platform/platform.hpp"
#include "testing/screenshots.hpp"

using namespace Screenshots;

namespace {

// A stand-in host window: a tool bar and page text.
class PageWindow : public QWidget {
 public:
  explicit PageWindow(bool dark) : dark_(dark) { resize(900, 320); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), dark_ ? QColor(30, 31, 34) : QColor(250, 250, 252));
    painter.fillRect(QRect(0, 0, width(), 44), dark_ ? QColor(44, 45, 50) : QColor(232, 233, 238));
    painter.setPen(dark_ ? QColor(220, 220, 225) : QColor(40, 40, 48));
    QFont font = painter.font();
    font.setPixelSize(22);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(QRect(40, 150, width() - 80, 40), Qt::AlignLeft, "A page in the browser");
  }

 private:
  bool dark_;
};

void bannerOverWindow(bool dark, const QString& folder, const QString& suffix, double width) {
  PageWindow page(dark);
  page.resize(int(width), 320);
  settle(&page);
  FeedbackBannerPanel& panel = FeedbackBannerPanel::shared();
  const QRectF frame = FeedbackOfferRules::bannerFrameOverOwner(QRectF(0, 0, width, 320));
  panel.resize(int(frame.width()), int(frame.height()));
  panel.view()->showTrigger(FeedbackReporter::Trigger::screenshot);
  settle(&panel);
  checkFits(panel.view(), "banner" + suffix);
  const QRectF capsule = panel.view()->capsule();
  if (capsule.left() != frame.width() - capsule.right())
    fault("banner" + suffix + ": uneven side margins");
  QImage shot = grabbed(&page);
  QPainter painter(&shot);
  // Panel top at 34 - 12 points below the window's top, centred.
  painter.drawImage(QPointF((width - frame.width()) / 2, 22), grabbed(&panel));
  painter.end();
  save(shot, folder, "offers-banner-" + suffix);
  panel.hide();
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_SCALE_FACTOR", "2");
  QApplication app(argc, argv);
  const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots");
  QDir().mkpath(folder);
  FeedbackPlatform::setStandardDefaults(FeedbackPlatform::makeMemoryStore());
  Feedback::setAppKey(QStringLiteral("screenshots"));
  FeedbackAppearance::applyToApplication();

  for (const bool dark : {false, true}) {
    QApplication::setPalette(FeedbackAppearance::palette(dark));
    const QString look = dark ? QStringLiteral("dark") : QStringLiteral("light");
    bannerOverWindow(dark, folder, look, 900);
    bannerOverWindow(dark, folder, look + "-small", 300);
  }
  return faults == 0 ? 0 : 1;
}
