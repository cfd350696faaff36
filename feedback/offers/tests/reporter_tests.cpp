// The reporter and its banner: the offer rules as the person meets them (mute, composer open,
// re-offer guard, quiet period), the picture that replaces the snapshot, the automatic dismiss,
// the handler, and the banner window: where it sits, that it never takes the focus, that its
// buttons act on a click, and that nothing in it is cut off.
#include <QApplication>
#include <QImage>
#include <QPromise>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include "test_images.hpp"

#include <algorithm>
#include <cmath>

#include "fake_session.hpp"

#include "../banner_view.hpp"
#include "offers/offers.hpp"
#include "platform/platform.hpp"

namespace {

// A solid colour is enough here: the tests compare the encoded bytes and don't look at the picture
// itself.
QByteArray pngBytes(QColor color) {
  QImage image(40, 30, QImage::Format_RGB32);
  image.fill(color);
  return encoded(image, "PNG");
}

// Flips a rectangle measured from the bottom left of the primary screen into Qt's top-left
// coordinates. On a screen 800 high, y 100 with height 400 becomes 800 - 100 - 400 = 300. The full
// screen height is used, not the available area.
QRectF topLeft(const QRectF& bottomLeft) {
  const double height = QGuiApplication::primaryScreen()->geometry().height();
  return {bottomLeft.x(), height - bottomLeft.y() - bottomLeft.height(), bottomLeft.width(),
          bottomLeft.height()};
}

}  // namespace

// QTest runs each private slot as a test, in order of declaration, with init before it and cleanup
// after it. The reporter and the panel are shared objects that outlive a test, so whatever a test
// changes in them has to be put back there.
class ReporterTests : public QObject {
  Q_OBJECT

  QStringList logs;
  // Deliberately not reset in init: it only moves forward from test to test, so offers made by an
  // earlier test lie in the past.
  QDateTime clock = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
  // One call to the composer link, with what the reporter handed over.
  struct Presented {
    FeedbackIntent intent = FeedbackIntent::idea;
    std::optional<QByteArray> screenshot;
  };
  QList<Presented> presented;
  bool composerOpen = false;
  // Held by the test so that it decides when the host's picture arrives, before or after the offer
  // has ended.
  std::shared_ptr<QPromise<std::optional<QByteArray>>> hostPicture;

  FeedbackReporter& reporter() { return FeedbackReporter::shared(); }
  FeedbackBannerPanel& panel() { return FeedbackBannerPanel::shared(); }
  // Moves only the injected clock, which the offer rules read. The banner's display time runs on
  // real time and is not affected. Fractions are kept to the millisecond: 1.5 becomes 1500.
  void advance(double seconds) { clock = clock.addMSecs(qint64(seconds * 1000)); }

 private slots:
  void init() {
    logs.clear();
    presented.clear();
    composerOpen = false;
    hostPicture.reset();
    advance(60);  // well past the previous test's offers
    Feedback::resetForTesting();
    Feedback::setAppKey("reporter-app");
    Feedback::setSuppressPrompts(false);
    Feedback::setLogHandler([this](const QString& line) { logs.append(line); });
    // A fresh store for each test, so the offer record starts with no banners shown and no closes.
    // The exact counts checked below depend on it.
    FeedbackPlatform::setStandardDefaults(FeedbackPlatform::makeMemoryStore());
    // With no owner frame the banner is placed by an anchor window or, failing that, by the
    // screen.
    FeedbackBannerPanel::setOwnerWindowFrame({});
    FeedbackReporter::setComposerLink(
        {[this] { return composerOpen; },
         [this](FeedbackIntent intent, std::optional<QByteArray> shot) {
           presented.append({intent, std::move(shot)});
         },
         [](const QWidget*) { return false; }});
    reporter().setClock([this] { return clock; });
    // Puts back the normal time after timesOut has shortened it.
    reporter().setDisplayTime(std::chrono::milliseconds(8000));
  }
  void cleanup() {
    // Ends any offer while this test's log handler and memory store are still in place. The reason
    // matters: closes by "user" lead to a quiet period, while the "test" reasons used here do not.
    reporter().dismiss("test over");
    reporter().setHandler("test", {});
    Feedback::resetForTesting();
    FeedbackPlatform::setStandardDefaults(nullptr);
  }

  void mutedAndComposerOpen() {
    Feedback::setSuppressPrompts(true);
    reporter().offer(FeedbackReporter::Trigger::screenshot);
    QCOMPARE(logs, QStringList{"screenshot: feedback banner MUTED"});
    QVERIFY(!reporter().offering());
    QVERIFY(!panel().isVisible());

    Feedback::setSuppressPrompts(false);
    composerOpen = true;
    reporter().offer(FeedbackReporter::Trigger::screenshot);
    QCOMPARE(logs.last(), "screenshot: composer already open, no banner");
    QVERIFY(!panel().isVisible());

    composerOpen = false;
    // The clock has not moved since the two refusals above, so this passes only because a muted
    // offer and one refused for an open composer do not start the re-offer guard.
    reporter().offer(FeedbackReporter::Trigger::screenshot);
    QCOMPARE(logs.last(), "screenshot: taken, feedback offered");
    QVERIFY(panel().isVisible());
    QCOMPARE(panel().view()->title()->text(), "Screenshot taken");
  }

  void twoOffersCloseTogetherShowOneBanner() {
    reporter().offer(FeedbackReporter::Trigger::screenshot);
    advance(1.5);
    // Falls inside the re-offer guard and is dropped silently: no second log line, and the shown
    // count stays at 1.
    reporter().offer(FeedbackReporter::Trigger::screenshot);
    QCOMPARE(logs, QStringList{"screenshot: taken, feedback offered"});
    QCOMPARE(FeedbackReporter::offerRecord().shown, 1);
    advance(1);
    // Now 2.5 s after the banner was shown, though only 1 s after the dropped offer. It goes
    // through while the first banner is still up, and the title changes to match the new trigger.
    reporter().offer(FeedbackReporter::Trigger::shake);
    QCOMPARE(logs.size(), 2);
    QCOMPARE(panel().view()->title()->text(), "Shake detected");
  }

  void timesOut() {
    // The real length is checked as a constant, because the test then shortens the wait to 60 ms.
    QCOMPARE(FeedbackOfferRules::bannerSeconds, 8.0);
    reporter().setDisplayTime(std::chrono::milliseconds(60));
    reporter().offer(FeedbackReporter::Trigger::screenshot);
    QVERIFY(panel().isVisible());
    // Runs the event loop until the display timer fires; the injected clock stands still
    // meanwhile.
    QTRY_COMPARE(logs.last(), "feedback: banner dismissed (timed out)");
    QVERIFY(!reporter().offering());
    QVERIFY(!panel().isVisible());
    QVERIFY2(!FeedbackOfferRules::heldBack(FeedbackReporter::offerRecord(), clock),
             "time-outs do not count toward the quiet period");
    QCOMPARE(FeedbackReporter::offerRecord().closedInRow, 0);
  }

  void hostPictureReplacesSnapshotWhileOffering() {
    // The provider is asked during offer() itself, which is why hostPicture can be checked right
    // after the call. It returns an unfinished future, so the offer goes ahead without waiting for
    // the picture.
    Feedback::setSnapshotProvider([this] {
      hostPicture = std::make_shared<QPromise<std::optional<QByteArray>>>();
      hostPicture->start();
      return hostPicture->future();
    });
    reporter().offer(FeedbackReporter::Trigger::screenshot);
    QVERIFY(hostPicture);
    const QByteArray host = pngBytes(Qt::blue);
    hostPicture->addResult(host);
    hostPicture->finish();
    // The result reaches the reporter through the event loop, hence the retrying comparison.
    QTRY_COMPARE(reporter().snapshot(), std::optional(host));

    reporter().act();
    QCOMPARE(presented.size(), 1);
    QCOMPARE(presented[0].intent, FeedbackIntent::idea);
    QCOMPARE(presented[0].screenshot, std::optional(host));
    // Accepting hands the picture to the composer, and the reporter does not keep it.
    QVERIFY(!reporter().snapshot());
    QCOMPARE(logs.last(), "feedback: opening the sheet (comment + optional diagnostics)");
    QVERIFY(!panel().isVisible());
  }

  void lateHostPictureIsDropped() {
    Feedback::setSnapshotProvider([this] {
      hostPicture = std::make_shared<QPromise<std::optional<QByteArray>>>();
      hostPicture->start();
      return hostPicture->future();
    });
    reporter().offer(FeedbackReporter::Trigger::screenshot);
    reporter().dismiss("user");
    QCOMPARE(logs.last(), "feedback: banner dismissed (user)");
    hostPicture->addResult(pngBytes(Qt::green));
    hostPicture->finish();
    // Gives the event loop time to deliver the finished future. Checked at once, the snapshot
    // would be empty whether or not late pictures are dropped.
    QTest::qWait(20);
    QVERIFY2(!reporter().snapshot(), "a picture after the offer ended must not come back");
  }

  void handler() {
    int handled = 0;
    reporter().setHandler("sheet-a", [&] { ++handled; });
    // Handlers are kept by key: clearing "sheet-b" must leave the one set by "sheet-a" in place.
    reporter().setHandler("sheet-b", {});
    reporter().offer(FeedbackReporter::Trigger::screenshot);
    reporter().act();
    QCOMPARE(handled, 1);
    QVERIFY2(presented.isEmpty(), "the surface's own sheet replaces the composer");
    QCOMPARE(logs.last(), "feedback: handing off to the surface's own reporting sheet");

    // With its only handler removed, the next accepted offer goes to the composer again, so
    // handled stays at 1.
    reporter().setHandler("sheet-a", {});
    advance(3);
    reporter().offer(FeedbackReporter::Trigger::screenshot);
    reporter().act();
    QCOMPARE(handled, 1);
    QCOMPARE(presented.size(), 1);
    reporter().act();
    QVERIFY2(presented.size() == 1, "acting without an offer does nothing");
  }

  void diagnosticsAfterAccepting() {
    // Keeps the uploader's completion so that the upload can finish after the composer has been
    // opened.
    std::function<void(std::optional<QString>)> done;
    Feedback::setDiagnosticsUploader(
        [&](const QString& reason, std::function<void(std::optional<QString>)> completion) {
          QCOMPARE(reason, "user-report");
          done = std::move(completion);
        });
    Feedback::setComposerDiagCode("OLD");
    reporter().offer(FeedbackReporter::Trigger::screenshot);
    reporter().act();
    QCOMPARE(presented.size(), 1);
    QVERIFY2(!Feedback::composerDiagCode(), "the old code is cleared before the composer opens");
    // The upload ends only now; its code is filled in for a composer that is already open.
    done(QString("D-42"));
    QTRY_COMPARE(Feedback::composerDiagCode(), std::optional<QString>("D-42"));
    QCOMPARE(logs.last(), "feedback: diagnostics bundle uploaded, code=D-42");
  }

  // Every offer is held back while quiet, so "Tell us" cannot end it; feedback sent by any
  // route does (the send pipeline records each sent report with the nudge's counters).
  // Where nothing composites the window is cut to its capsule: each row's span is the round
  // end's chord to the nearest pixel, so the ends read as round.
  void capsuleMaskIsRound() {
    // The round ends have a radius of 54 / 2 = 27 around y = 39. In row 12, dy is 26.5 and the
    // half chord about 5.2, so the span should run from about 55.8 to 472.2. Row 39 is almost full
    // width, from 34 to 494.
    const QRectF box(34, 12, 460, 54);
    const QRegion mask = FeedbackOffersDetail::capsuleMask(QSize(528, 108), box);
    const double radius = box.height() / 2;
    for (int y = 0; y < 108; ++y) {
      // Measured from the middle of the pixel row. Rows 11 and 66 are both 27.5 away and must be
      // empty; rows 12 to 65 must be covered.
      const double dy = std::abs(y + 0.5 - box.center().y());
      int left = -1, right = -1;
      for (int x = 0; x < 528; ++x) {
        if (mask.contains(QPoint(x, y))) {
          left = left < 0 ? x : left;
          right = x;
        }
      }
      if (dy >= radius) {
        QVERIFY2(left < 0, qPrintable(QString("row %1 is outside the capsule").arg(y)));
        continue;
      }
      const double chord = std::sqrt(radius * radius - dy * dy);
      // A row left wholly empty fails here too, since left is then -1 and the expected start is at
      // least 34.
      QVERIFY2(std::abs(left - (box.left() + radius - chord)) <= 1.0,
               qPrintable(QString("row %1 starts at %2").arg(y).arg(left)));
      // The last covered pixel plus one is the right edge, comparable with the box's own edge.
      QVERIFY2(std::abs(right + 1 - (box.right() - radius + chord)) <= 1.0,
               qPrintable(QString("row %1 ends at %2").arg(y).arg(right)));
    }
  }

  void sentFeedbackEndsTheQuietPeriod() {
    for (int i = 0; i < 2; ++i) {
      reporter().offer(FeedbackReporter::Trigger::screenshot);
      reporter().dismiss("user");
      advance(10);
    }
    reporter().offer(FeedbackReporter::Trigger::screenshot);
    QVERIFY(!reporter().offering());
    // Two closes by the person have started the quiet period, and the offer just above was
    // refused. Recording a sent report lifts it without waiting out the days.
    IdeaNudge::recordSubmission();
    advance(3);
    reporter().offer(FeedbackReporter::Trigger::screenshot);
    QVERIFY2(reporter().offering(), "a sent report ends the quiet period");
    QCOMPARE(FeedbackReporter::offerRecord().closedInRow, 0);
    reporter().dismiss("user");
    advance(3);
    // Only one close has followed the report. Had the two earlier ones still counted, this offer
    // would be held back.
    reporter().offer(FeedbackReporter::Trigger::screenshot);
    QVERIFY2(reporter().offering(), "the row of closes starts again");
    reporter().dismiss("test");
  }

  void quietPeriodAfterTwoCloses() {
    for (int i = 0; i < 2; ++i) {
      reporter().offer(FeedbackReporter::Trigger::screenshot);
      QVERIFY(reporter().offering());
      reporter().dismiss("user");
      advance(10);
    }
    logs.clear();
    reporter().offer(FeedbackReporter::Trigger::screenshot);
    QVERIFY(!reporter().offering());
    QCOMPARE(logs.size(), 1);
    QVERIFY2(logs[0].startsWith("screenshot: offer held back, quiet until "), qPrintable(logs[0]));
    // The second close was 10 s before the refused offer, so the next one comes 7 days and 10 s
    // after that close.
    advance(7 * 86400);
    reporter().offer(FeedbackReporter::Trigger::screenshot);
    QVERIFY2(reporter().offering(), "offers come back after 7 days");
    reporter().act();
    const auto record = FeedbackReporter::offerRecord();
    // Three banners were shown: two closed and one accepted. The refused offer is not counted, and
    // accepting sets the row of closes back to 0.
    QCOMPARE(record.shown, 3);
    QCOMPARE(record.closed, 2);
    QCOMPARE(record.acted, 1);
    QCOMPARE(record.closedInRow, 0);
  }

  void placement() {
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    reporter().offer(FeedbackReporter::Trigger::screenshot);
    // The window is larger than the visible capsule by the shadow's margins, so these are taken
    // off before measuring. QRect::right() is the last pixel inside, hence the + 1.
    const double capsuleRight = panel().geometry().right() + 1 - FeedbackOfferRules::shadowSide;
    QCOMPARE(panel().width(), 528);
    QCOMPARE(capsuleRight, screen.right() + 1 - 12.0);
    QCOMPARE(panel().geometry().top() + FeedbackOfferRules::shadowTop, screen.top() + 8.0);
    reporter().dismiss("test");

    advance(3);
    // Owner frames are given from the bottom left of the screen. This owner is narrower than the
    // banner, which still gets its 348 wide window.
    const QRectF owner(100, 100, 200, 400);
    FeedbackBannerPanel::setOwnerWindowFrame([owner] { return std::optional(owner); });
    reporter().offer(FeedbackReporter::Trigger::screenshot);
    QCOMPARE(QRectF(panel().geometry()), topLeft(FeedbackOfferRules::bannerFrameOverOwner(owner)));
    QCOMPARE(panel().width(), 348);
    reporter().dismiss("test");

    // Owner windows partly off screen: the capsule stays inside the screen's visible area.
    const QRect full = QGuiApplication::primaryScreen()->geometry();
    // The owners stick out at the top (from 200 below the screen's top edge to 400 above it), at
    // the left with 100 still visible, and at the right with 100 visible.
    for (const QRectF& offScreen :
         {QRectF(100, full.height() - 200, 1000, 600), QRectF(-900, 100, 1000, 600),
          QRectF(full.width() - 100, 100, 1000, 600)}) {
      advance(3);
      FeedbackBannerPanel::setOwnerWindowFrame([offScreen] { return std::optional(offScreen); });
      reporter().offer(FeedbackReporter::Trigger::screenshot);
      // Only the capsule has to be on screen; the transparent shadow margins around it may reach
      // past the edge.
      const QRect capsule = panel().geometry().adjusted(
          int(FeedbackOfferRules::shadowSide), int(FeedbackOfferRules::shadowTop),
          -int(FeedbackOfferRules::shadowSide), -int(FeedbackOfferRules::shadowBottom));
      QVERIFY2(screen.contains(capsule),
               qPrintable(QString("capsule at %1,%2").arg(capsule.x()).arg(capsule.y())));
      reporter().dismiss("test");
    }

    advance(3);
    FeedbackBannerPanel::setOwnerWindowFrame({});
    QWidget helperWindow;
    helperWindow.setGeometry(200, 150, 700, 500);
    helperWindow.show();
    QVERIFY(QTest::qWaitForWindowExposed(&helperWindow));
    QCOMPARE(FeedbackBannerPanel::anchorWindow(), &helperWindow);
    reporter().offer(FeedbackReporter::Trigger::screenshot);
    QCOMPARE(panel().anchor(), &helperWindow);
    // The height is measured from the window's content area, below any title bar, while the
    // centring below uses the whole frame.
    QCOMPARE(panel().geometry().top() + FeedbackOfferRules::shadowTop,
             helperWindow.geometry().top() + 6);
    QCOMPARE(panel().geometry().center().x(), helperWindow.frameGeometry().center().x());
    QVERIFY2(reporter().snapshot(), "the helper's window is pictured when the offer is made");
    reporter().dismiss("test");
  }

  void bannerWindowNeverTakesFocus() {
    QWidget other;
    other.resize(300, 200);
    other.show();
    other.activateWindow();
    // The other window must really be active first, or finding it active at the end would prove
    // nothing.
    QVERIFY(QTest::qWaitForWindowActive(&other));
    reporter().offer(FeedbackReporter::Trigger::screenshot);
    QVERIFY(QTest::qWaitForWindowExposed(&panel()));
    const Qt::WindowFlags flags = panel().windowFlags();
    QVERIFY(flags.testFlag(Qt::Tool));
    QVERIFY(flags.testFlag(Qt::FramelessWindowHint));
    QVERIFY(flags.testFlag(Qt::WindowStaysOnTopHint));
    QVERIFY(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
    // Lets a change of focus caused by the banner arrive before the active window is checked.
    QTest::qWait(20);
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
      QCOMPARE(QApplication::activeWindow(), &other);
    QCOMPARE(panel().view()->tellUs()->focusPolicy(), Qt::NoFocus);
  }

  void clicks() {
    reporter().offer(FeedbackReporter::Trigger::screenshot);
    QVERIFY(QTest::qWaitForWindowExposed(&panel()));
    // The close button takes the same path as dismiss("user"), so it counts toward the quiet
    // period.
    QTest::mouseClick(panel().view()->close(), Qt::LeftButton);
    QCOMPARE(logs.last(), "feedback: banner dismissed (user)");
    QVERIFY(!panel().isVisible());

    advance(3);
    reporter().offer(FeedbackReporter::Trigger::screenshot);
    QTest::mouseClick(panel().view()->tellUs(), Qt::LeftButton);
    QCOMPARE(presented.size(), 1);
    QVERIFY(!panel().isVisible());
  }

  void texts() {
    // The view and its texts exist without an offer, so nothing has to be shown here.
    auto* view = panel().view();
    QCOMPARE(view->line()->text(), "Ideas we build and bugs we confirm earn $10.");
    QCOMPARE(view->tellUs()->text(), "Tell us");
    QCOMPARE(view->tellUs()->accessibleName(), "Share an idea or report a problem");
    QCOMPARE(view->close()->accessibleName(), "Dismiss");
  }

  // An embedding surface's view activates the reporter when it is first shown: the watcher
  // starts and the rewards are fetched (from the in-process session).
  void activateWhenShown() {
    // Each request is answered in the process with an "offline" failure. The test needs only the
    // request itself, not a usable answer.
    auto session = std::make_shared<FakeSession>();
    session->answerWith([](const FeedbackPlatform::HttpRequest&) {
      return FeedbackPlatform::HttpResponse{QString("offline"), 0, {}};
    });
    FeedbackPlatform::setSharedSession(session);
    Feedback::setSession(session);
    QTemporaryDir dir;
    // Keeps the watcher on an empty temporary folder instead of the person's own screenshots.
    FeedbackScreenshotWatcher::setScreenshotFolder(dir.path());
    QWidget view;
    FeedbackReporter::activateWhenShown(&view);
    // The reporter is shared, so this also relies on the earlier tests having left its watcher
    // stopped.
    QVERIFY(!reporter().watcher().started());
    view.show();
    QVERIFY(reporter().watcher().started());
    QTRY_VERIFY(std::any_of(session->requests.begin(), session->requests.end(),
                            [](const auto& request) { return request.url.path() == "/rewards"; }));
    FeedbackPlatform::setSharedSession(nullptr);
  }

  // Over a small and a large owner window every text fits and the margins are even.
  void nothingCutOff_data() {
    // Column names and types must match the QFETCH lines below; 200.0 is written as a double for
    // that reason. Each row runs as its own test, with init and cleanup around it.
    QTest::addColumn<double>("ownerWidth");
    QTest::addColumn<int>("panelWidth");
    QTest::newRow("small owner") << 200.0 << 348;
    QTest::newRow("large owner") << 1000.0 << 528;
  }
  void nothingCutOff() {
    QFETCH(double, ownerWidth);
    QFETCH(int, panelWidth);
    FeedbackBannerPanel::setOwnerWindowFrame(
        [ownerWidth] { return std::optional(QRectF(40, 100, ownerWidth, 500)); });
    reporter().offer(FeedbackReporter::Trigger::screenshot);
    QVERIFY(QTest::qWaitForWindowExposed(&panel()));
    QCOMPARE(panel().width(), panelWidth);
    auto* view = panel().view();
    QCOMPARE(view->geometry(), panel().rect());
    const QRectF capsule = view->capsule();
    QCOMPARE(capsule.left(), FeedbackOfferRules::shadowSide);
    QCOMPARE(panelWidth - capsule.right(), FeedbackOfferRules::shadowSide);
    // The capsule may grow taller than its usual height when the text wraps, but it must still end
    // inside the view.
    QVERIFY(capsule.height() >= FeedbackOfferRules::capsuleHeight);
    QVERIFY(capsule.bottom() <= view->height());
    QLabel* title = view->title();
    QVERIFY2(title->width() >= title->fontMetrics().horizontalAdvance(title->text()),
             "the title is cut off");
    // This label can wrap, so its height at the given width shows whether text is lost, where the
    // one-line title is checked by width.
    QVERIFY2(view->line()->height() >= view->line()->heightForWidth(view->line()->width()),
             "the rewards line is cut off");
    // Child geometry is relative to the parent, so the comparison with the capsule assumes widgets
    // placed directly in the view.
    for (QWidget* child : view->findChildren<QWidget*>()) {
      QVERIFY2(capsule.contains(QRectF(child->geometry())), qPrintable(child->objectName()));
    }
    const double above = view->tellUs()->geometry().top() - capsule.top();
    const double below = capsule.bottom() - (view->tellUs()->geometry().bottom() + 1);
    // One pixel of difference is allowed for an odd remainder: 23 spare pixels split into 11 and
    // 12.
    QVERIFY2(qAbs(above - below) <= 1, "the pill sits in the middle of the capsule");
    QCOMPARE(capsule.right() - (view->close()->geometry().right() + 1), 14.0);
  }
};

// Supplies main() with a QApplication, which the widgets need. The moc include after it is
// required because the Q_OBJECT class is declared in a source file.
QTEST_MAIN(ReporterTests)
#include "reporter_tests.moc"
