// The composer follows the desktop's word: each view opened in one face and switched while open
// looks exactly as the same view opened in the new face.
#include <QApplication>
#include <QDialog>
#include <QPromise>
#include <QTest>

#include "composer/composer.hpp"
#include "composer/markup_view.hpp"
#include "look/look.hpp"
#include "platform/platform.hpp"
#include "test_images.hpp"
#include "testing/face_switch.hpp"

using FeedbackPlatform::ColorScheme;
using FeedbackPlatform::DesktopAppearance;

Q_DECLARE_METATYPE(DesktopAppearance)

namespace {

const QColor systemBlue = QColor::fromRgbF(0.2f, 0.4f, 1.0f);

std::shared_ptr<QWidget> composer() {
  auto view = std::make_shared<FeedbackView>(
      FeedbackIntent::bug, encoded(gradientImage(320, 200), "PNG"), QList<FeedbackSubject>{});
  view->resize(460, 580);
  view->show();
  return view;
}

// The composer's face after a report was accepted: seal, code and Done.
std::shared_ptr<QWidget> sentComposer() {
  auto view =
      std::make_shared<FeedbackView>(FeedbackIntent::idea, std::nullopt, QList<FeedbackSubject>{});
  view->setDelivery([](FeedbackIntent, const QString&, const QString&, const QList<QByteArray>&) {
    QPromise<DeliveryResult> promise;
    promise.start();
    promise.addResult(DeliveryResult{SendOutcome::sent(QStringLiteral("FB-7Q2K")), std::nullopt});
    promise.finish();
    return promise.future();
  });
  view->resize(460, 580);
  view->show();
  QTest::keyClicks(view->findChild<QWidget*>(QStringLiteral("feedback.message.editor")), "Hi");
  QTest::mouseClick(view->findChild<QWidget*>(QStringLiteral("feedback.send")), Qt::LeftButton);
  if (!QTest::qWaitFor([&] { return view->code().has_value(); }))
    return nullptr;
  return view;
}

std::shared_ptr<QWidget> rewardLine() {
  auto line = std::make_shared<FeedbackRewardLine>();
  line->resize(300, 60);
  line->show();
  return line;
}

std::shared_ptr<QWidget> markupEditor() {
  QDialog* sheet =
      FeedbackWidgets::presentMarkupSheet(nullptr, gradientImage(320, 200), false, {}, {});
  return std::shared_ptr<QWidget>(sheet, [](QWidget* sheet) { delete sheet; });
}

}  // namespace

class AppearanceFollowTests : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    FeedbackAppearance::applyToApplication();
    FeedbackMotion::setReducedOverride(true);
  }
  void init() {
    Feedback::resetForTesting();
    FeedbackPlatform::setStandardDefaults(FeedbackPlatform::makeMemoryStore());
    FeedbackPlatform::setCloudStore(FeedbackPlatform::makeMemoryStore());
    Feedback::setProductName(QStringLiteral("Velloro"));
  }

  void desktopWordChoosesTheFace_data() {
    QTest::addColumn<DesktopAppearance>("appearance");
    QTest::addColumn<bool>("dark");
    QTest::addColumn<bool>("productAccent");
    QTest::addColumn<QColor>("accent");
    const QColor product = QColor::fromRgbF(0.784f, 0.659f, 0.447f);
    // Offscreen Qt's own palette is light: no preference keeps it.
    QTest::newRow("prefer dark") << DesktopAppearance{ColorScheme::dark, {}} << true << true
                                 << product;
    QTest::newRow("prefer light") << DesktopAppearance{ColorScheme::light, {}} << false << true
                                  << product;
    QTest::newRow("no preference: the platform's")
        << DesktopAppearance{} << false << true << product;
    QTest::newRow("system accent, product accent set")
        << DesktopAppearance{ColorScheme::dark, systemBlue} << true << true << product;
    QTest::newRow("system accent, no product accent")
        << DesktopAppearance{ColorScheme::dark, systemBlue} << true << false << systemBlue;
    QTest::newRow("neither accent: the default")
        << DesktopAppearance{ColorScheme::light, {}} << false << false << product;
  }
  void desktopWordChoosesTheFace() {
    QFETCH(DesktopAppearance, appearance);
    QFETCH(bool, dark);
    QFETCH(bool, productAccent);
    QFETCH(QColor, accent);
    if (!productAccent)
      Feedback::setAccentColor(std::nullopt);
    FeedbackAppearance::applyDesktopAppearance(appearance);
    QWidget widget;
    const auto c = FeedbackStyle::colors(&widget);
    QCOMPARE(c.dark, dark);
    QCOMPARE(c.accent, accent);
    QCOMPARE(c.accentInk, Feedback::accentInk(accent));
  }

  void openViewsSwitchFaceLive_data() {
    QTest::addColumn<Opener>("open");
    QTest::addColumn<DesktopAppearance>("from");
    QTest::addColumn<DesktopAppearance>("to");
    const DesktopAppearance dark{ColorScheme::dark, {}}, light{ColorScheme::light, {}},
        darkBlue{ColorScheme::dark, systemBlue};
    // The markup editor is dark in both faces; the reward line has no accent.
    struct View {
      const char* name;
      Opener open;
      bool followsScheme;
      bool showsAccent;
    };
    const View views[] = {{"composer", composer, true, true},
                          {"sent composer", sentComposer, true, true},
                          {"reward line", rewardLine, true, false},
                          {"markup editor", markupEditor, false, true}};
    for (const auto& [name, open, followsScheme, showsAccent] : views) {
      if (followsScheme) {
        QTest::addRow("%s, dark to light", name) << open << dark << light;
        QTest::addRow("%s, light to dark", name) << open << light << dark;
      }
      if (showsAccent)
        QTest::addRow("%s, a new system accent", name) << open << dark << darkBlue;
    }
  }
  void openViewsSwitchFaceLive() {
    QFETCH(Opener, open);
    QFETCH(DesktopAppearance, from);
    QFETCH(DesktopAppearance, to);
    Feedback::setAccentColor(std::nullopt);  // the system accent shows

    verifyFaceSwitchesLive(open, from, to);
  }
};

QTEST_MAIN(AppearanceFollowTests)
#include "appearance_follow_tests.moc"
