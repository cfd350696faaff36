// The banner follows the desktop's word: opened in one face and switched while open it looks
// exactly as the banner opened in the new face.
#include <QApplication>
#include <QTest>

#include "../banner_view.hpp"
#include "delivery/delivery.hpp"
#include "look/look.hpp"
#include "platform/platform.hpp"
#include "testing/face_switch.hpp"

using FeedbackPlatform::ColorScheme;
using FeedbackPlatform::DesktopAppearance;

Q_DECLARE_METATYPE(DesktopAppearance)

namespace {

std::shared_ptr<QWidget> banner() {
  auto view = std::make_shared<FeedbackOffersDetail::BannerView>();
  view->resize(528, 90);
  view->show();
  return view;
}

}  // namespace

class BannerAppearanceTests : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { FeedbackAppearance::applyToApplication(); }
  void init() {
    Feedback::resetForTesting();
    FeedbackPlatform::setStandardDefaults(FeedbackPlatform::makeMemoryStore());
    FeedbackPlatform::setCloudStore(FeedbackPlatform::makeMemoryStore());
    Feedback::setAppKey(QStringLiteral("appearance"));
    Feedback::setAccentColor(std::nullopt);  // the system accent shows
  }

  // The banner's capsule is dark in both faces: only the accent reaches it.
  void bannerSwitchesFaceLive() {
    const DesktopAppearance dark{ColorScheme::dark, {}},
        darkBlue{ColorScheme::dark, QColor::fromRgbF(0.2f, 0.4f, 1.0f)};
    verifyFaceSwitchesLive(banner, dark, darkBlue);
  }
};

QTEST_MAIN(BannerAppearanceTests)
#include "banner_appearance_tests.moc"
