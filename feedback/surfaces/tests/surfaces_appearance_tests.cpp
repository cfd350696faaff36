// The surfaces follow the desktop's word: each opened in one face and switched while open looks
// exactly as the same surface opened in the new face.
#include <QApplication>
#include <QTest>
#include <QVBoxLayout>

#include "composer/composer.hpp"
#include "look/look.hpp"
#include "platform/platform.hpp"
#include "surfaces/surfaces.hpp"
#include "testing/face_switch.hpp"

using FeedbackPlatform::ColorScheme;
using FeedbackPlatform::DesktopAppearance;

Q_DECLARE_METATYPE(DesktopAppearance)

namespace {

// The column becomes the parent of the content, so the one returned pointer keeps both alive and
// frees both. It is sized from its layout before it is shown, so two openings of the same surface
// give pictures that can be compared pixel by pixel.
std::shared_ptr<QWidget> inColumn(QWidget* content) {
  auto column = std::make_shared<QWidget>();
  column->setMinimumWidth(380);
  auto* layout = new QVBoxLayout(column.get());
  content->setParent(column.get());
  layout->addWidget(content);
  column->adjustSize();
  column->show();
  return column;
}

std::shared_ptr<QWidget> settingsSection() {
  return inColumn(new FeedbackSettingsSection);
}

std::shared_ptr<QWidget> contactRow() {
  return inColumn(new FeedbackContactUsRow);
}

// The counters are set before view->show(), because the overlay counts the session and starts its
// wait once it is first on screen. No wait before and 60 s of showing keep the prompt up through
// the two 300 ms settling pauses of a switched view. Each row opens this twice, so the record of
// showings is emptied every time.
std::shared_ptr<QWidget> nudge() {
  auto view = std::make_shared<QWidget>();
  view->resize(560, 260);
  auto* overlay = new IdeaNudgeOverlay(view.get());
  overlay->setWaits(std::chrono::milliseconds(0), std::chrono::milliseconds(60000));
  IdeaNudge::set("firstSeen", 1);
  IdeaNudge::set("sessions", 5);
  IdeaNudge::setShownAt({});
  view->show();
  return view;
}

}  // namespace

class SurfacesAppearanceTests : public QObject {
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

  // Three surfaces times three switches give nine rows. The accent row stays dark and changes the
  // accent alone, and since the check also demands that the two faces differ, each surface has to
  // show the accent somewhere. Row names end up in picture names with spaces replaced, as in
  // "contact_row,_dark_to_light-fresh.png".
  void openSurfacesSwitchFaceLive_data() {
    QTest::addColumn<Opener>("open");
    QTest::addColumn<DesktopAppearance>("from");
    QTest::addColumn<DesktopAppearance>("to");
    const QColor blue = QColor::fromRgbF(0.2f, 0.4f, 1.0f);
    const DesktopAppearance dark{ColorScheme::dark, {}}, light{ColorScheme::light, {}},
        darkBlue{ColorScheme::dark, blue};
    struct Surface {
      const char* name;
      Opener open;
    };
    const Surface surfaces[] = {
        {"settings section", settingsSection}, {"contact row", contactRow}, {"idea nudge", nudge}};
    for (const auto& [name, open] : surfaces) {
      QTest::addRow("%s, dark to light", name) << open << dark << light;
      QTest::addRow("%s, light to dark", name) << open << light << dark;
      QTest::addRow("%s, a new system accent", name) << open << dark << darkBlue;
    }
  }
  // The checks inside the helper return from the helper alone when they fail, so a step added
  // after this call would still run on a failed row.
  void openSurfacesSwitchFaceLive() {
    QFETCH(Opener, open);
    QFETCH(DesktopAppearance, from);
    QFETCH(DesktopAppearance, to);

    verifyFaceSwitchesLive(open, from, to);
  }
};

QTEST_MAIN(SurfacesAppearanceTests)
#include "surfaces_appearance_tests.moc"
