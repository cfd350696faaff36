// Sheets and the settings pieces as an embedding app's user meets them: the sheet sizes, the
// snapshot rule, the presenters driven by their values and reset when the sheet goes, the
// settings section (own sheet or the caller's binding, one rewards refresh per showing), the
// contact row, and the idea nudge's prompt, by click and from the keyboard.
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPromise>
#include <QTest>

#include <QToolButton>
#include "test_images.hpp"

#include "delivery/delivery.hpp"
#include "fake_session.hpp"
#include "platform/platform.hpp"
#include "surfaces/surfaces.hpp"

namespace {

// The picture serves as a payload to recognise: flagPresenter compares the encoded bytes, not the
// pixels.
QByteArray pngBytes(QColor color) {
  QImage image(40, 30, QImage::Format_RGB32);
  image.fill(color);
  return encoded(image, "PNG");
}

// The composer stand-in a sheet shows: records its kind and picture.
struct Opened {
  FeedbackIntent intent = FeedbackIntent::idea;
  std::optional<QByteArray> screenshot;
};

// Matches the visible text exactly and returns the first hit, or null when no button carries that
// title. The callers use the result without a check, so the titles they pass must stay equal to
// the labels on screen.
QToolButton* rowButton(QWidget* root, const QString& title) {
  for (auto* button : root->findChildren<QToolButton*>()) {
    if (button->text() == title)
      return button;
  }
  return nullptr;
}

}  // namespace

using Detent = FeedbackPageSizing::Detent;

// Every composer a sheet asks for is appended to `opened` by the factory that init() installs. Its
// size therefore tells how often content was built, and its last entry tells which kind and
// picture came latest.
class SurfacesTests : public QObject {
  Q_OBJECT

  QList<Opened> opened;
  std::shared_ptr<FakeSession> session;
  std::unique_ptr<QWidget> window;

 private slots:
  void init() {
    Feedback::resetForTesting();
    Feedback::setAppKey("surfaces-app");
    FeedbackPlatform::setStandardDefaults(FeedbackPlatform::makeMemoryStore());
    session = std::make_shared<FakeSession>();
    // Each request ends with an error text and status 0, so the tests run without a network while
    // the session still records what was asked.
    session->answerWith([](const FeedbackPlatform::HttpRequest&) {
      return FeedbackPlatform::HttpResponse{QString("offline"), 0, {}};
    });
    FeedbackPlatform::setSharedSession(session);
    opened.clear();
    FeedbackSurfaces::setComposerFactory(
        [this](FeedbackIntent intent, std::optional<QByteArray> screenshot) {
          opened.append({intent, screenshot});
          // The minimum of 460 by 300 stays below the fixed sheet height, so a sheet 680 high got
          // that from the page sizing and not from its content.
          auto* view = new QLabel(intent.label());
          view->setMinimumSize(460, 300);
          return view;
        });
    window = std::make_unique<QWidget>();
    window->resize(800, 900);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
  }
  // The window goes first, taking its child widgets and sheets with it while the factory and
  // session they may use are still installed. The factory captures this test object, so it is
  // cleared as well and cannot be called after the test.
  void cleanup() {
    window.reset();
    FeedbackSurfaces::setComposerFactory({});
    FeedbackPlatform::setSharedSession(nullptr);
    FeedbackPlatform::setStandardDefaults(nullptr);
    Feedback::resetForTesting();
  }

  // A window exactly 680 high still fits the fixed height, one of 600 falls back to the large
  // height and gets 600, and a pad skips the fixed height, so 900 stays 900.
  void pageSizing() {
    QCOMPARE(FeedbackPageSizing::isPad, false);
    QCOMPARE(FeedbackPageSizing::detents(),
             (QList<Detent>{{Detent::Kind::height, 680}, {Detent::Kind::large}}));
    QCOMPARE(FeedbackPageSizing::detents(true), QList<Detent>{{Detent::Kind::large}});
    QCOMPARE(FeedbackPageSizing::sheetHeight(900), 680.0);
    QCOMPARE(FeedbackPageSizing::sheetHeight(680), 680.0);
    QCOMPARE(FeedbackPageSizing::sheetHeight(600), 600.0);
    QCOMPARE(FeedbackPageSizing::sheetHeight(900, true), 900.0);
  }

  void snapshotRule() {
    Feedback::setSnapshotAttachedByDefault(false);
    Feedback::setSnapshotOfferedWhenOff(false);
    int asked = 0;
    Feedback::setSnapshotProvider([&] {
      ++asked;
      // The promise is finished before its future is handed out, and it does carry a result: an
      // optional that holds nothing. That is the case of a provider which answers but has no
      // picture.
      QPromise<std::optional<QByteArray>> promise;
      promise.start();
      promise.addResult(std::optional<QByteArray>());
      promise.finish();
      return promise.future();
    });
    // With both settings off the future is already finished on return, which is why it is checked
    // without waiting, and the provider has not been asked.
    auto none = FeedbackSurfaces::sheetSnapshot();
    QVERIFY(none.isFinished());
    QVERIFY(!none.result());
    QCOMPARE(asked, 0);

    Feedback::setSnapshotOfferedWhenOff(true);
    // The fallback takes the key window's picture, so this window has to be active before the
    // snapshot is requested.
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    auto fallback = FeedbackSurfaces::sheetSnapshot();
    QTRY_VERIFY(fallback.isFinished());
    QCOMPARE(asked, 1);
    QVERIFY2(fallback.result(), "a provider with nothing falls back to the key window");
  }

  void itemPresenter() {
    Feedback::setSnapshotAttachedByDefault(false);
    FeedbackSheetItemPresenter presenter(window.get());
    presenter.setItem(FeedbackIntent::bug);
    QTRY_VERIFY(presenter.sheet());
    QCOMPARE(opened.size(), 1);
    QCOMPARE(opened[0].intent, FeedbackIntent::bug);
    QVERIFY(!opened[0].screenshot);
    QCOMPARE(presenter.sheet()->windowModality(), Qt::WindowModal);
    QCOMPARE(presenter.sheet()->parentWidget(), window.get());
    // The host window is 900 high, so the first detent fits and the sheet takes 680.
    QCOMPARE(presenter.sheet()->height(), 680);

    // Asking again with another kind replaces the sheet's content.
    presenter.setItem(FeedbackIntent::praise);
    // presented() is empty while a new picture is awaited, so the second composer is waited for
    // before the next line dereferences it.
    QTRY_COMPARE(opened.size(), 2);
    QTRY_COMPARE(presenter.presented()->intent, FeedbackIntent::praise);

    presenter.sheet()->close();
    QTRY_VERIFY2(!presenter.item(), "closing the sheet sets the item back to none");
    QVERIFY(!presenter.sheet());
  }

  void flagPresenter() {
    Feedback::setSnapshotAttachedByDefault(true);
    const QByteArray host = pngBytes(Qt::blue);
    std::shared_ptr<QPromise<std::optional<QByteArray>>> pending;
    Feedback::setSnapshotProvider([&] {
      // Each request for a picture replaces `pending`, so the test finishes the latest one when it
      // chooses. The test uses it right after setPresented(true), which relies on the provider
      // being asked within that call.
      pending = std::make_shared<QPromise<std::optional<QByteArray>>>();
      pending->start();
      return pending->future();
    });
    FeedbackSheetPresenter presenter(window.get(), FeedbackIntent::idea);
    presenter.setPresented(true);
    QVERIFY2(!presenter.sheet(), "the sheet waits for the picture");
    pending->addResult(host);
    pending->finish();
    QTRY_VERIFY(presenter.sheet());
    QCOMPARE(opened.last().screenshot, std::optional(host));

    presenter.setPresented(false);
    QTRY_VERIFY2(!presenter.sheet(), "isPresented false closes the sheet");

    // A value withdrawn while its picture is awaited shows nothing.
    presenter.setPresented(true);
    presenter.setPresented(false);
    pending->addResult(host);
    pending->finish();
    // That nothing appears cannot be polled for, so the event loop gets 20 ms in which a late
    // picture could still open a sheet. The count of 1 is the composer from the first
    // presentation.
    QTest::qWait(20);
    QVERIFY(!presenter.sheet());
    QCOMPARE(opened.size(), 1);
  }

  void settingsSection() {
    Feedback::setSnapshotAttachedByDefault(false);
    QList<FeedbackIntent> chosen;
    auto* bound = new FeedbackSettingsSection([&](FeedbackIntent intent) { chosen.append(intent); },
                                              window.get());
    // The window is already on screen, and a child added to a visible window stays hidden until it
    // is shown itself.
    bound->show();
    QTest::mouseClick(rowButton(bound, "Report a bug"), Qt::LeftButton);
    QCOMPARE(chosen, QList<FeedbackIntent>{FeedbackIntent::bug});
    QTest::qWait(10);
    QVERIFY2(opened.isEmpty() && !bound->sheet(), "with a binding the section shows no sheet");

    auto* own = new FeedbackSettingsSection(window.get());
    own->show();
    QTest::mouseClick(rowButton(own, "Share an idea"), Qt::LeftButton);
    QTRY_VERIFY(own->sheet());
    QCOMPARE(opened.last().intent, FeedbackIntent::idea);
    QVERIFY(!opened.last().screenshot);
    // The sheet is window-modal and blocks input to the window that holds the section, so it is
    // closed before the next row is used.
    own->sheet()->close();

    // From the keyboard: the focused row opens with the space bar.
    QToolButton* contact = rowButton(own, "Contact Us");
    contact->setFocus();
    QTest::keyClick(contact, Qt::Key_Space);
    QTRY_COMPARE(opened.last().intent, FeedbackIntent::praise);
    QCOMPARE(opened.last().intent.label(), FeedbackIntent(FeedbackIntent::praise).label());
  }

  void rewardsRefreshEachShowing() {
    auto* section = new FeedbackSettingsSection(window.get());
    // Counted after construction, so the two differences of one measure what each showing sends,
    // not what was requested before.
    const qsizetype before = session->requests.size();
    section->show();
    QTRY_COMPARE(session->requests.size(), before + 1);
    section->hide();
    section->show();
    QTRY_COMPARE(session->requests.size(), before + 2);
    QVERIFY(session->requests.last().url.path().endsWith("/rewards"));
    QCOMPARE(section->findChild<QLabel*>("feedback.rewards")->text(),
             Feedback::rewards().copy.settingsLine);
  }

  void contactRow() {
    Feedback::setSnapshotAttachedByDefault(false);
    auto* row = new FeedbackContactUsRow(window.get());
    row->show();
    QToolButton* button = rowButton(row, "Contact Us");
    QCOMPARE(button->accessibleName(), "Contact Us");
    QTest::mouseClick(button, Qt::LeftButton);
    QTRY_VERIFY(row->sheet());
    QCOMPARE(opened.last().intent, FeedbackIntent::praise);
  }

  // A settled install: the prompt shows after the wait, goes after its time, and its buttons
  // work from the keyboard as by a click.
  void nudge() {
    const double now = 1'800'000'000;
    // Times are seconds since the epoch: first seen ten days before `now`, the last session one
    // day before. With two sessions on record, begin() makes it three.
    IdeaNudge::set("firstSeen", now - 10 * 86400);
    IdeaNudge::set("sessions", 2);
    IdeaNudge::set("lastSession", now - 86400);
    const QDateTime clock = QDateTime::fromSecsSinceEpoch(qint64(now), Qt::UTC);
    // The clock and the waits are set before begin(), which counts the session and starts the
    // wait. The fixed clock also makes the recorded dismissal time exactly equal to `now`.
    auto makeOverlay = [&] {
      auto* overlay = new IdeaNudgeOverlay(window.get());
      overlay->setClock([clock] { return clock; });
      overlay->setWaits(std::chrono::milliseconds(30), std::chrono::milliseconds(150));
      overlay->begin();
      return overlay;
    };
    IdeaNudgeOverlay* overlay = makeOverlay();
    QCOMPARE(IdeaNudge::get("sessions"), 3.0);
    QTRY_VERIFY(overlay->isVisible());
    QCOMPARE(IdeaNudge::shownAt().size(), 1);
    // QRect::bottom() is the last row inside the rectangle, hence the added 1. In a window 900
    // high the prompt ends at 882, 18 above the lower edge.
    QCOMPARE(overlay->geometry().bottom() + 1, window->height() - 18);
    QCOMPARE(overlay->geometry().center().x(), window->rect().center().x());
    QTRY_VERIFY2(!overlay->isVisible(), "the prompt leaves after its time");

    // Shown again (the test resets the record): "Share an idea" from the keyboard.
    IdeaNudge::setShownAt({});
    overlay = makeOverlay();
    QTRY_VERIFY(overlay->isVisible());
    overlay->shareButton()->setFocus();
    QTest::keyClick(overlay->shareButton(), Qt::Key_Space);
    QTRY_VERIFY(overlay->sheet());
    QVERIFY(!overlay->isVisible());
    QCOMPARE(opened.last().intent, FeedbackIntent::idea);
    QVERIFY(!opened.last().screenshot);

    IdeaNudge::setShownAt({});
    overlay = makeOverlay();
    QTRY_VERIFY(overlay->isVisible());
    QCOMPARE(overlay->closeButton()->accessibleName(), "Not now");
    QTest::mouseClick(overlay->closeButton(), Qt::LeftButton);
    QVERIFY(!overlay->isVisible());
    QCOMPARE(IdeaNudge::get("dismissals"), 1.0);
    QCOMPARE(IdeaNudge::get("lastDismissAt"), now);

    // Emptying the record of showings leaves the dismissal just made as the reason for the prompt
    // to stay away.
    IdeaNudge::setShownAt({});
    overlay = makeOverlay();
    // 80 ms lies after the 30 ms wait and before the end of the 150 ms showing, so a prompt that
    // did appear would still be visible at the check.
    QTest::qWait(80);
    QVERIFY2(!overlay->isVisible(), "a dismissal 0 days ago keeps it away");
  }
};

QTEST_MAIN(SurfacesTests)
#include "surfaces_tests.moc"
