// The owner-window lookup on a real X server (run by run_with_xvfb.sh): the helper's own window
// list is read back as window dictionaries, and frontWindowFrame finds a window by its process.
#include <QTest>
#include <QWidget>

#include <unistd.h>

#include "host/host.hpp"
#include "host/x11_windows.hpp"

using namespace FeedbackExternalHost;

class OwnerWindowX11Tests : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
      QSKIP("needs an X11 display");
  }

  void windowListCarriesPidLayerAndBounds() {
    QWidget small;
    small.setGeometry(40, 50, 279, 300);  // too narrow to count as the owner's window
    small.show();
    QWidget big;
    big.setGeometry(100, 120, 500, 300);
    big.show();
    QVERIFY(QTest::qWaitForWindowExposed(&big));
    QVERIFY(QTest::qWaitForWindowExposed(&small));
    QTest::qWait(100);

    const auto windows = detail::x11WindowDictionaries();
    QVERIFY(windows.has_value());
    const double screenHeight = QGuiApplication::primaryScreen()->geometry().height();
    const auto frame = frontWindowFrame(*windows, static_cast<int32_t>(::getpid()), screenHeight);
    QVERIFY2(frame.has_value(), "the helper's own window is found by its process id");
    QCOMPARE(frame->size(), QSizeF(500, 300));
    QCOMPARE(toTopLeftOrigin(*frame, screenHeight).topLeft(), QPointF(100, 120));
    QVERIFY(!frontWindowFrame(*windows, static_cast<int32_t>(::getpid()) + 100000, screenHeight));

    big.hide();
    QTest::qWait(100);
    const auto after = detail::x11WindowDictionaries();
    QVERIFY2(!frontWindowFrame(*after, static_cast<int32_t>(::getpid()), screenHeight),
             "an unmapped window and a 279-point one give no owner frame");
  }
};

QTEST_MAIN(OwnerWindowX11Tests)
#include "owner_window_x11_tests.moc"
