// Writes the idea nudge, the settings section and the contact row, light and dark at pixel
// ratio 2, to the folder given as the first argument, after layout has settled. Fails when a
// text is cut off or a control leaves its surface.
#include <QApplication>
#include <QDir>
#include <QTest>
#include <QVBoxLayout>

#include "composer/composer.hpp"
#include "look/look.hpp"
#include "platform/platform.hpp"
#include "surfaces/surfaces.hpp"
#include "testing/screenshots.hpp"

using namespace Screenshots;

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
