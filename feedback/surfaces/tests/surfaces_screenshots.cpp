// Writes the offer banner over a window, the idea nudge, the settings section and the contact
// row, light and dark at pixel ratio 2, to the folder given as the first argument, after layout
// has settled. Fails when a text is cut off or a control leaves its surface.
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPainter>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <cstdio>

#include "../../offers/banner_view.hpp"
#include "composer/composer.hpp"
#include "look/look.hpp"
#include "platform/platform.hpp"
#include "surfaces/surfaces.hpp"

namespace {

int faults = 0;

void fault(const QString& what) {
  fprintf(stderr, "screenshots: %s\n", qPrintable(what));
  ++faults;
}

// Every visible control inside its surface and every one-line text wide enough for itself.
void checkFits(QWidget* surface, const QString& name) {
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

void settle(QWidget* widget) {
  widget->show();
  if (!QTest::qWaitForWindowExposed(widget))
    fault("a window was not exposed");
  QApplication::processEvents();
  QTest::qWait(30);
}

void save(const QImage& image, const QString& folder, const QString& name) {
  if (!image.save(folder + '/' + name + ".png"))
    fault("cannot write " + name);
}

QImage grabbed(QWidget* widget) {
  return widget->grab().toImage();
}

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

    QWidget view;
    view.resize(560, 260);
    auto* nudge = new IdeaNudgeOverlay(&view);
    nudge->setWaits(std::chrono::milliseconds(0), std::chrono::milliseconds(60000));
    IdeaNudge::set("firstSeen", 1);
    IdeaNudge::set("sessions", 5);
    IdeaNudge::setShownAt({});
    settle(&view);
    QTest::qWait(50);
    if (!nudge->isVisible())
      fault("the nudge did not show");
    checkFits(nudge, "nudge-" + look);
    save(grabbed(&view), folder, "offers-nudge-" + look);

    QWidget settings;
    settings.setMinimumWidth(380);
    auto* layout = new QVBoxLayout(&settings);
    layout->setContentsMargins(0, 8, 0, 8);
    layout->addWidget(new FeedbackSettingsSection(&settings));
    settings.adjustSize();
    settle(&settings);
    checkFits(&settings, "settings-" + look);
    save(grabbed(&settings), folder, "surfaces-settings-" + look);

    QWidget contact;
    contact.setMinimumWidth(380);
    auto* contactLayout = new QVBoxLayout(&contact);
    contactLayout->setContentsMargins(0, 8, 0, 8);
    contactLayout->addWidget(new FeedbackContactUsRow(&contact));
    contact.adjustSize();
    settle(&contact);
    checkFits(&contact, "contact-" + look);
    save(grabbed(&contact), folder, "surfaces-contact-" + look);
  }
  return faults == 0 ? 0 : 1;
}
