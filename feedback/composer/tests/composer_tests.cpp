// The composer: layout rules with their published numbers, the texts per kind of report, the
// form's faces and send flow against a controllable delivery, and the one composer window.
#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPromise>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "composer/composer_internal.hpp"
#include "composer/texts.hpp"
#include "look/look.hpp"
#include "platform/platform.hpp"
#include "test_images.hpp"

namespace Layout = FeedbackSheetLayout;
using Fit = FeedbackSheetLayout::OneColumnFit;

// Exercises the feedback composer from its layout arithmetic up to the window that hosts it. The
// layout and text checks call plain functions with fixed numbers, while the form checks build a
// fixture, send key and mouse events to widgets found by object name, and read the result from the
// view. A send ends in a fake delivery that records the contents and leaves a promise open, so a
// test can look at the sending face before it answers. Stores, product name and motion are
// process-wide and are set again before each test. Fit is registered here so that it can be a
// column in a test data table.
Q_DECLARE_METATYPE(Fit)

namespace {

// The colour and size alone decide the bytes, so a test can keep the array and later compare what
// the view holds or sends against it.
QByteArray pngBytes(QColor color, QSize size = {64, 48}) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(color);
  return encoded(image, "PNG");
}

// A delivery whose answer the test gives when it wants, recording what was sent.
struct FakeDelivery {
  struct Sent {
    FeedbackIntent intent = FeedbackIntent::idea;
    QString message;
    QString contact;
    QList<QByteArray> screenshots;
  };
  // Grows by one per send and is not emptied, so its size also proves that a key press or click
  // did not send.
  QList<Sent> sent;
  // QPromise can only be moved, so the shared pointer is what lets a test keep the promise beyond
  // the view's life or drop it unanswered. Destroying an unfinished promise cancels its future,
  // which is also what happens to an open one when another send replaces it.
  std::shared_ptr<QPromise<DeliveryResult>> pending;

  FeedbackView::Delivery function() {
    // The lambda holds a bare pointer to this object, so the fake must stay in place and outlive
    // any view that may still call it.
    return [this](FeedbackIntent intent, const QString& message, const QString& contact,
                  const QList<QByteArray>& screenshots) {
      sent.append({intent, message, contact, screenshots});
      pending = std::make_shared<QPromise<DeliveryResult>>();
      // A promise has to be started before results are reported; from here until the answer the
      // future counts as running.
      pending->start();
      return pending->future();
    };
  }
  // Needs exactly one unanswered send before it: the promise is moved out, so pending is null
  // afterwards until the next send fills it.
  void answer(SendOutcome outcome, std::optional<QString> note = std::nullopt) {
    auto promise = std::move(pending);
    promise->addResult(DeliveryResult{outcome, note});
    // Adding the result does not end the future; finishing does, and a continuation waiting for
    // completion runs from then on.
    promise->finish();
  }
};

// A composer in a top-level widget of the given size, with a fake delivery.
struct ComposerFixture {
  // Declared before the view on purpose of order: members are destroyed in reverse, so the view
  // and the delivery function it was given go first, and neither the fake nor the close counter is
  // gone while the view can still reach it.
  FakeDelivery delivery;
  int closes = 0;
  std::unique_ptr<FeedbackView> view;

  explicit ComposerFixture(FeedbackIntent intent = FeedbackIntent::idea,
                           std::optional<QByteArray> screenshot = std::nullopt,
                           QSize size = {460, 580}) {
    // The subject list is empty, and the last argument counts requests to close instead of closing
    // anything, so the view stays alive for further checks.
    view = std::make_unique<FeedbackView>(intent, screenshot, QList<FeedbackSubject>{},
                                          std::nullopt, [this] { ++closes; });
    view->setDelivery(delivery.function());
    view->resize(size);
    view->show();
    // A child counts as visible only once its window is shown, and its geometry is settled by a
    // layout pass; running the waiting events here lets tests read both straight after
    // construction.
    QCoreApplication::processEvents();
  }
  template <typename T = QWidget>
  T* child(const QString& name) const {
    // Gives null when no child has both this object name and this type. The callers use the result
    // unchecked, so renaming a widget in the composer means changing the name here too.
    return view->findChild<T*>(name);
  }
  QPlainTextEdit* editor() const { return child<QPlainTextEdit>("feedback.message.editor"); }
  QLineEdit* contactField() const { return child<QLineEdit>("feedback.contact.field"); }
  QAbstractButton* send() const { return child<QAbstractButton>("feedback.send"); }
  QLabel* hint() const { return child<QLabel>("feedback.hint"); }
  void type(const QString& text) { QTest::keyClicks(editor(), text); }
  void pressSend() { QTest::mouseClick(send(), Qt::LeftButton); }
  // For tests that care about the outcome and not about the sending face. The answer is handled
  // through the event loop, so the wait keeps events running until the view has left its sending
  // state.
  void sendAndAnswer(SendOutcome outcome, std::optional<QString> note = std::nullopt) {
    pressSend();
    QCoreApplication::processEvents();
    delivery.answer(outcome, note);
    QTRY_VERIFY(!view->sending());
  }
};

}  // namespace

// Qt Test runs the private slots in the order they are declared and feeds a slot from the one with
// the same name plus "_data", once per row. As the class lives in a source file, the moc output
// has to be included at the end.
class ComposerTests : public QObject {
  Q_OBJECT

 private slots:
  // Runs before each test function and before each row of a data table. Memory stores keep a
  // contact remembered by one test from showing up in the next or in the person's real settings,
  // and the product name set here is the one expected in the praise texts.
  void init() {
    Feedback::resetForTesting();
    FeedbackPlatform::setStandardDefaults(FeedbackPlatform::makeMemoryStore());
    FeedbackPlatform::setCloudStore(FeedbackPlatform::makeMemoryStore());
    Feedback::setProductName(QStringLiteral("Velloro"));
    // Animations become short fades, so visibility and geometry settle quickly enough for the
    // waits used below.
    FeedbackMotion::setReducedOverride(true);
  }

  // ---- layout rules ---------------------------------------------------------------------------

  void widthRules_data() {
    QTest::addColumn<double>("width");
    QTest::addColumn<double>("gutter");
    QTest::addColumn<bool>("two");
    QTest::addColumn<double>("column");
    QTest::newRow("460") << 460.0 << 16.0 << false << 300.0;
    QTest::newRow("519") << 519.0 << 16.0 << false << 300.0;
    QTest::newRow("520") << 520.0 << 20.0 << false << 300.0;
    QTest::newRow("699") << 699.0 << 20.0 << false << 300.0;
    QTest::newRow("700 raised to 300") << 700.0 << 28.0 << true << 300.0;
    QTest::newRow("900") << 900.0 << 28.0 << true << 378.0;
    QTest::newRow("1300 capped at 520") << 1300.0 << 28.0 << true << 520.0;
  }
  void widthRules() {
    QFETCH(double, width);
    QFETCH(double, gutter);
    QFETCH(bool, two);
    QFETCH(double, column);
    QCOMPARE(Layout::gutter(width), gutter);
    QCOMPARE(Layout::twoColumns(width), two);
    QCOMPARE(Layout::picturesColumn(width), column);
  }

  void tileRules() {
    // A width of 460 less two gutters of 16 leaves 428, and two fifths of that is 171.2, brought
    // to a whole 171. The same share of 200 is 80, raised to 104, and of 600 is 240, capped at
    // 200.
    QCOMPARE(Layout::tileWidth(428), 171.0);  // the composer's smallest width, 460
    QCOMPARE(Layout::tileHeight(171), 222.0);
    QCOMPARE(Layout::tileWidth(200), 104.0);
    QCOMPARE(Layout::tileWidth(600), 200.0);
    // Zero stands for a width not yet measured and gives a fixed fallback, not the lower limit of
    // 104.
    QCOMPARE(Layout::tileWidth(0), 120.0);
    // Two tiles share the row with 10 between them: (300 - 10) / 2 is 145. For 240 that would be
    // 115, which is raised to 120.
    QCOMPARE(Layout::gridTileWidth(300), 145.0);
    // The height is 1.3 times the width, rounded down: 188.5 becomes 188, as 222.3 became 222
    // above.
    QCOMPARE(Layout::tileHeight(145), 188.0);
    QCOMPARE(Layout::gridTileWidth(240), 120.0);
    QCOMPARE(Layout::gridTileWidth(0), 140.0);
    // With two columns the minimum follows the height between 120 and 520; with one column it
    // stays at 120 even in a very tall view.
    QCOMPARE(Layout::messageMinHeight(700, true), 120.0);
    QCOMPARE(Layout::messageMinHeight(800, true), 168.0);
    QCOMPARE(Layout::messageMinHeight(1500, true), 520.0);
    QCOMPARE(Layout::messageMinHeight(1500, false), 120.0);
  }

  // Each Fit is the message box height followed by the tile height. Space is taken in a fixed
  // order: tiles go from 222 down to 110, then the box from 120 to 76, then tiles from 110 to 100.
  // At 200, for example, tiles are already at 110 and the box gets the remaining 90. At 150 the
  // floors win although they add up to 176, so the content is taller than the room.
  void oneColumnFit_data() {
    QTest::addColumn<double>("shared");
    QTest::addColumn<Fit>("fit");
    QTest::newRow("nothing measured") << 0.0 << Fit{120, 222};
    QTest::newRow("room for natural tiles") << 400.0 << Fit{120, 222};
    QTest::newRow("tiles shrink first") << 300.0 << Fit{120, 180};
    QTest::newRow("tiles at preferred") << 230.0 << Fit{120, 110};
    QTest::newRow("box gives way") << 200.0 << Fit{90, 110};
    QTest::newRow("box at its floor") << 186.0 << Fit{76, 110};
    QTest::newRow("tiles shrink to minimum") << 176.0 << Fit{76, 100};
    QTest::newRow("both at floors") << 150.0 << Fit{76, 100};
  }
  void oneColumnFit() {
    QFETCH(double, shared);
    QFETCH(Fit, fit);
    // The tile width of 171 is what sets the natural tile height of 222 in the table.
    QCOMPARE(Layout::oneColumnFit(171, shared), fit);
  }

  void sharedHeightNeedsAllThreeMeasurements() {
    // The values are the form's height, the top of the picture row and the message box's height. A
    // zero row top means the row has no place yet, so the result is 0, which the fit treats as not
    // measured.
    QCOMPARE(Layout::sharedHeight({430, 0, 120}), 0.0);
    // 430 - 266 + 120 leaves 284, less a fixed 12 gives 272. Adding the box height back is what
    // keeps the result steady when the box grows, since otherwise each new fit would change its
    // own input.
    QCOMPARE(Layout::sharedHeight({430, 266, 120}), 272.0);
    // Growing the box moves the strip down by as much: the shared room stays.
    QCOMPARE(Layout::sharedHeight({430, 300, 154}), 272.0);
  }

  void reducedMotionTurnsEveryAnimationIntoTheShortFade() {
    FeedbackMotion::setReducedOverride(false);
    QCOMPARE(FeedbackStyle::easeOut(0.25).milliseconds, 250);
    QVERIFY2(FeedbackStyle::sealSpring().milliseconds > 600, "a soft spring takes its time");
    QVERIFY(FeedbackStyle::intentSpring().milliseconds > 300);
    // An empty override hands the decision to the environment variable set on the next line; with
    // true or false still in place the variable would not be what is tested.
    FeedbackMotion::setReducedOverride(std::nullopt);
    qputenv("FEEDBACK_REDUCE_MOTION", "1");
    for (const auto& motion : {FeedbackStyle::easeOut(0.25), FeedbackStyle::sealSpring(),
                               FeedbackStyle::intentSpring(), FeedbackStyle::standard()}) {
      QCOMPARE(motion.milliseconds, 120);
      QCOMPARE(motion.curve.type(), QEasingCurve::InOutQuad);
    }
    qunsetenv("FEEDBACK_REDUCE_MOTION");
    // Puts back the state that init sets up, after the variable has been removed.
    FeedbackMotion::setReducedOverride(true);
  }

  // ---- texts ----------------------------------------------------------------------------------

  void whatHappensNext_data() {
    QTest::addColumn<int>("intent");
    QTest::addColumn<QString>("contact");
    QTest::addColumn<QString>("text");
    const auto copy = Feedback::Rewards::builtin().copy;
    QTest::newRow("idea without contact")
        << int(FeedbackIntent::idea) << ""
        << "We read every idea. Hang onto the code above; it's your reference.";
    QTest::newRow("idea with contact")
        << int(FeedbackIntent::idea) << "a@b.co" << copy.confirmIdea + " a@b.co.";
    QTest::newRow("bug with contact")
        << int(FeedbackIntent::bug) << "a@b.co" << copy.confirmBug + " a@b.co.";
    QTest::newRow("bug without contact")
        << int(FeedbackIntent::bug) << ""
        << "We triage every report. Hang onto the code above; it's your reference.";
    QTest::newRow("praise ignores contact") << int(FeedbackIntent::praise) << "a@b.co"
                                            << "It goes straight to the people who build Velloro.";
  }
  void whatHappensNext() {
    QFETCH(int, intent);
    QFETCH(QString, contact);
    QFETCH(QString, text);
    QCOMPARE(FeedbackComposerTexts::whatHappensNext(FeedbackIntent::Case(intent), contact,
                                                    "Velloro", Feedback::Rewards::builtin().copy),
             text);
  }

  // ---- form -----------------------------------------------------------------------------------

  void startingPictures_data() {
    QTest::addColumn<std::optional<QByteArray>>("screenshot");
    QTest::addColumn<bool>("attachedByDefault");
    QTest::addColumn<int>("pictures");
    QTest::addColumn<bool>("offered");
    const QByteArray png = pngBytes(Qt::red);
    QTest::newRow("no screenshot") << std::optional<QByteArray>() << true << 0 << false;
    QTest::newRow("empty screenshot")
        << std::optional<QByteArray>(QByteArray()) << true << 0 << false;
    QTest::newRow("attached") << std::optional<QByteArray>(png) << true << 1 << false;
    QTest::newRow("offered when not attached by default")
        << std::optional<QByteArray>(png) << false << 0 << true;
  }
  void startingPictures() {
    QFETCH(std::optional<QByteArray>, screenshot);
    QFETCH(bool, attachedByDefault);
    QFETCH(int, pictures);
    QFETCH(bool, offered);
    // Has to be set before the fixture is built, because the view settles its starting pictures
    // from it.
    Feedback::setSnapshotAttachedByDefault(attachedByDefault);
    ComposerFixture f(FeedbackIntent::idea, screenshot);
    QCOMPARE(f.view->pictures().size(), pictures);
    QCOMPARE(f.view->offeredSnapshot().has_value(), offered);
    QVERIFY2(f.child("feedback.pictures")->isVisible(),
             "the add row is there with or without pictures");
    QCOMPARE(f.child("feedback.attach.restore")->isVisible(), offered);
    if (pictures) {
      QCOMPARE(f.view->pictures().first().source, FeedbackPicture::Source::snapshot);
      QCOMPARE(f.child("feedback.picture.0")->accessibleName(),
               QStringLiteral("This screen picture"));
    }
  }

  void whiteSpaceKeepsSendDisabledAndTheHintUp() {
    ComposerFixture f;
    QVERIFY(!f.send()->isEnabled());
    QVERIFY(f.hint()->isVisible());
    // A lone space makes the editor non-empty, so a plain emptiness test would enable Send here;
    // the message has to be judged without its surrounding white space.
    f.type(" ");
    QVERIFY(!f.send()->isEnabled());
    QVERIFY(f.hint()->isVisible());
    QCOMPARE(f.hint()->accessibleName(),
             QStringLiteral("Send is unavailable. Add a line about your idea, then Send."));
    f.type("x");
    QVERIFY(f.send()->isEnabled());
    QVERIFY(!f.hint()->isVisible());
  }

  void switchingIntentChangesItsTextsAndKeepsTheMessage() {
    ComposerFixture f;
    f.type("typed words");
    QTest::mouseClick(f.child<QAbstractButton>("feedback.intent.praise"), Qt::LeftButton);
    QCOMPARE(f.view->intent(), FeedbackIntent::praise);
    QCOMPARE(f.editor()->placeholderText(),
             QStringLiteral("What's on your mind? We read every word."));
    QCOMPARE(f.contactField()->placeholderText(),
             QStringLiteral("Email (optional, if you'd like a reply)"));
    // The reward line belongs to ideas and must vanish for praise, then return when the person
    // switches back, with the typed message untouched both times.
    QVERIFY(!f.child("feedback.reward")->isVisible());
    QCOMPARE(f.hint()->text(), QStringLiteral("Add a line, then Send."));
    QTest::mouseClick(f.child<QAbstractButton>("feedback.intent.idea"), Qt::LeftButton);
    QCOMPARE(f.editor()->placeholderText(), QStringLiteral("What would make this better for you?"));
    QCOMPARE(f.contactField()->placeholderText(),
             QStringLiteral("Email (for a reply, and your reward)"));
    QVERIFY(f.child("feedback.reward")->isVisible());
    QCOMPARE(f.view->message(), QStringLiteral("typed words"));
    QVERIFY(f.child<QAbstractButton>("feedback.intent.idea")->isChecked());
    QVERIFY(!f.child<QAbstractButton>("feedback.intent.praise")->isChecked());
  }

  void sendingFaceAndRetryAfterFailure() {
    const QByteArray png = pngBytes(Qt::blue);
    ComposerFixture f(FeedbackIntent::bug, png);
    f.type("  it broke ");
    // Plain Return types a line break and does not send, which the count of one delivery below
    // confirms. The break and the spaces around the words are trimmed from what is delivered.
    QTest::keyClick(f.editor(), Qt::Key_Return);
    f.contactField()->setText("  me@example.org ");
    f.pressSend();
    QVERIFY(f.view->sending());
    QVERIFY(!f.send()->isEnabled());
    QCOMPARE(f.send()->text(), QStringLiteral("Sending\u2026"));
    QVERIFY(!f.hint()->isVisible());
    QVERIFY(f.editor()->isEnabled() && !f.editor()->isReadOnly());  // fields stay editable
    QCOMPARE(f.delivery.sent.size(), 1);
    QCOMPARE(f.delivery.sent[0].message, QStringLiteral("it broke"));
    QCOMPARE(f.delivery.sent[0].contact, QStringLiteral("me@example.org"));
    QCOMPARE(f.delivery.sent[0].intent, FeedbackIntent::bug);
    // The picture must reach the delivery byte for byte, not decoded and encoded again.
    QCOMPARE(f.delivery.sent[0].screenshots, QList<QByteArray>{png});

    f.delivery.answer(SendOutcome::failed());
    QTRY_VERIFY(!f.view->sending());
    QCOMPARE(f.view->errorText(),
             std::optional<QString>("Couldn't send. Check your connection and try again."));
    QVERIFY(f.child("feedback.error")->isVisible());
    QVERIFY(f.send()->isEnabled());
    QCOMPARE(Feedback::contactEmail(), QString());  // only a sent report remembers the contact

    f.pressSend();  // retries with the same contents and clears the banner
    QVERIFY(!f.view->errorText());
    QVERIFY(!f.child("feedback.error")->isVisible());
    QCOMPARE(f.delivery.sent.size(), 2);
    // A refusal carries its own text, shown exactly as received with its outer spaces, whereas a
    // plain failure shows the fixed sentence about the connection.
    f.delivery.answer(SendOutcome::refused("  Too many reports  "));
    QTRY_COMPARE(f.view->errorText(), std::optional<QString>("  Too many reports  "));
    QVERIFY(!f.view->code());
  }

  void controlReturnSendsOnlyWhenThereIsAMessage() {
    ComposerFixture f;
    // With an empty message the shortcut must do nothing, just as the disabled button does;
    // otherwise the keyboard would get round that rule.
    QTest::keyClick(f.editor(), Qt::Key_Return, Qt::ControlModifier);
    QVERIFY(f.delivery.sent.isEmpty());
    f.type("words");
    QTest::keyClick(f.editor(), Qt::Key_Return, Qt::ControlModifier);
    QCOMPARE(f.delivery.sent.size(), 1);
    QCOMPARE(f.view->message(), QStringLiteral("words"));  // no line break typed
  }

  void sentReportShowsTheSuccessViewAndRemembersTheContact() {
    ComposerFixture f(FeedbackIntent::bug);
    f.type("crash on start");
    f.contactField()->setText("  me@example.org ");
    // The note comes with a successful outcome: the report counts as sent and has its code even
    // though a picture was lost.
    f.sendAndAnswer(SendOutcome::sent("FB-ABC123"), QStringLiteral("1 picture didn't upload."));
    QCOMPARE(f.view->code(), std::optional<QString>("FB-ABC123"));
    QTRY_VERIFY(f.child("feedback.success")->isVisible());
    QCOMPARE(f.child<QAbstractButton>("feedback.code")->accessibleName(),
             QStringLiteral("Copy reference code FB-ABC123"));
    // The success text uses the contact as trimmed for sending, so the spaces typed around the
    // address do not show up in the sentence.
    QCOMPARE(f.child<QLabel>("feedback.next")->text(),
             Feedback::Rewards::builtin().copy.confirmBug + " me@example.org.");
    QVERIFY(f.child("feedback.screenshotNote")->isVisible());
    QCOMPARE(Feedback::contactEmail(), QStringLiteral("me@example.org"));
    QTest::mouseClick(f.child<QAbstractButton>("feedback.done"), Qt::LeftButton);
    QCOMPARE(f.closes, 1);
  }

  void successDescribesTheReportAsSent() {
    ComposerFixture f(FeedbackIntent::bug);
    f.type("crash");
    f.pressSend();
    // The form stays usable during a send, so the intent can change before the answer comes. The
    // success view has to use the intent captured at the send; reading the current one would show
    // the praise text for a bug report.
    QTest::mouseClick(f.child<QAbstractButton>("feedback.intent.praise"), Qt::LeftButton);
    f.delivery.answer(SendOutcome::sent("FB-2"));
    QTRY_VERIFY(f.view->code());
    QCOMPARE(f.delivery.sent[0].intent, FeedbackIntent::bug);
    QCOMPARE(
        f.child<QLabel>("feedback.next")->text(),
        QStringLiteral("We triage every report. Hang onto the code above; it's your reference."));
  }

  // A cancelled future finishes without a result, so the view must not read one; it has to leave
  // the sending state and show the ordinary failure, or Send would stay disabled for good.
  void deliveryThatNeverAnswersEndsAsAFailure() {
    ComposerFixture f;
    f.type("words");
    f.pressSend();
    f.delivery.pending.reset();  // abandoned without a result: the future is cancelled
    QTRY_VERIFY(!f.view->sending());
    QCOMPARE(f.view->errorText(),
             std::optional<QString>("Couldn't send. Check your connection and try again."));
  }

  void successWithoutNoteHidesIt() {
    ComposerFixture f(FeedbackIntent::praise);
    f.type("lovely");
    f.sendAndAnswer(SendOutcome::sent("FB-1"));
    QTRY_VERIFY(f.child("feedback.success")->isVisible());
    QVERIFY(!f.child("feedback.screenshotNote")->isVisible());
    QCOMPARE(f.child<QLabel>("feedback.next")->text(),
             QStringLiteral("It goes straight to the people who build Velloro."));
  }

  void reportAcceptedAfterClosingStillRemembersTheContact() {
    auto f = std::make_unique<ComposerFixture>();
    f->type("words");
    f->contactField()->setText("late@example.org");
    f->pressSend();
    // Shares the promise so that it can be answered directly once the view is gone; the future is
    // still open at that point.
    auto promise = f->delivery.pending;
    // Remembering the contact must therefore not hang on the view being alive, and the late answer
    // must not touch the destroyed view.
    f->view.reset();  // the person closed the composer
    promise->addResult(DeliveryResult{SendOutcome::sent("FB-LATE"), std::nullopt});
    promise->finish();
    QTRY_COMPARE(Feedback::contactEmail(), QStringLiteral("late@example.org"));
  }

  void copyKeepsTheCheckMarkUntilAfterTheFirstCopy() {
    ComposerFixture f;
    f.type("words");
    f.sendAndAnswer(SendOutcome::sent("FB-COPY"));
    auto* code = f.child<QAbstractButton>("feedback.code");
    QTRY_VERIFY(code->isVisible());
    QTest::mouseClick(code, Qt::LeftButton);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("FB-COPY"));
    QVERIFY(f.view->copiedCode());
    // The second copy falls while the mark from the first is still up. The mark must then drop
    // within a further 1500 ms, about 2400 ms after the first click at the latest, so a second
    // copy does not hold it up for a whole new period.
    QTest::qWait(900);
    QTest::mouseClick(code, Qt::LeftButton);
    QVERIFY(f.view->copiedCode());
    QTRY_VERIFY_WITH_TIMEOUT(!f.view->copiedCode(), 1500);  // lowered by the first copy's timer
  }

  void removedSnapshotIsOfferedBackAndRestoredAtTheEnd() {
    const QByteArray png = pngBytes(Qt::green);
    ComposerFixture f(FeedbackIntent::idea, png);
    QTest::mouseClick(f.child<QAbstractButton>("feedback.picture.remove.0"), Qt::LeftButton);
    QCoreApplication::processEvents();
    QVERIFY(f.view->pictures().isEmpty());
    // A removed snapshot is kept as an offer with the same bytes. Restoring it moves it back into
    // the list and clears the offer, so it is never in both places in this flow.
    QCOMPARE(f.view->offeredSnapshot(), std::optional<QByteArray>(png));
    auto* restore = f.child<QAbstractButton>("feedback.attach.restore");
    QVERIFY(restore->isVisible());
    QTest::mouseClick(restore, Qt::LeftButton);
    QCOMPARE(f.view->pictures().size(), 1);
    QCOMPARE(f.view->pictures().first().data, png);
    QVERIFY(!f.view->offeredSnapshot());
    QVERIFY(!restore->isVisible());
  }

  void twoColumnsFromSevenHundredPoints() {
    ComposerFixture f(FeedbackIntent::idea, pngBytes(Qt::red), {900, 640});
    QWidget* pictures = f.child("feedback.pictures");
    QWidget* form = f.child("feedback.form");
    QVERIFY(!form->isAncestorOf(pictures));  // the pictures form their own column
    // The column is 378 wide at 900, so a grid tile is (378 - 10) / 2 = 184.
    QCOMPARE(f.child("feedback.picture.0")->width(), int(Layout::gridTileWidth(378)));
    f.view->resize(460, 580);
    QCoreApplication::processEvents();
    // The same widget pointer is checked before and after the resize: crossing the limit moves the
    // picture section into the form and must not build a new one. The tile is looked up again, now
    // 171 wide.
    QVERIFY(form->isAncestorOf(pictures));
    QCOMPARE(f.child("feedback.picture.0")->width(), int(Layout::tileWidth(428)));
  }

  // The last column picks the branch to check. The view's height matters as well as the line
  // count: at 800 high the two-column minimum is 168, so four lines still fit, while the
  // one-column minimum is 120.
  void messageBoxGrowsWithItsTextUpToTheVisibleRoom_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("lines");
    QTest::addColumn<QString>("expected");
    QTest::newRow("one column, one line") << QSize(460, 580) << 1 << "minimum";
    QTest::newRow("one column, nine lines") << QSize(460, 580) << 9 << "grown";
    QTest::newRow("one column, sixty lines") << QSize(460, 580) << 60 << "capped";
    QTest::newRow("two columns, four lines") << QSize(900, 800) << 4 << "minimum";
    QTest::newRow("two columns, fourteen lines") << QSize(900, 800) << 14 << "grown";
    QTest::newRow("two columns, sixty lines") << QSize(900, 800) << 60 << "capped";
  }
  void messageBoxGrowsWithItsTextUpToTheVisibleRoom() {
    QFETCH(QSize, size);
    QFETCH(int, lines);
    QFETCH(QString, expected);
    ComposerFixture f(FeedbackIntent::idea, std::nullopt, size);
    const bool two = Layout::twoColumns(size.width());
    // The layout rules work in fractions and widgets in whole pixels, so the minimum is rounded
    // before the exact comparison.
    const int minimum = qRound(Layout::messageMinHeight(size.height(), two));
    QStringList text;
    for (int i = 0; i < lines; ++i)
      text << QStringLiteral("line %1").arg(i);
    f.editor()->setPlainText(text.join('\n'));
    QWidget* box = f.child("feedback.message");
    auto* form = f.child<QScrollArea>("feedback.form");
    QTest::qWait(50);  // the box follows the text through a layout pass
    // The capped rows compare the box with this value exactly, so the two amounts taken off the
    // viewport height have to stay in step with the ones the composer itself uses.
    const int room = form->viewport()->height() - 4 - 12;
    if (expected == "minimum") {
      QCOMPARE(box->height(), minimum);
    } else if (expected == "grown") {
      QVERIFY2(
          box->height() > minimum && box->height() < room,
          qPrintable(
              QStringLiteral("%1 between %2 and %3").arg(box->height()).arg(minimum).arg(room)));
      QVERIFY2(!f.editor()->verticalScrollBar()->isVisible(), "the whole text shows");
    } else {
      QCOMPARE(box->height(), room);
      QVERIFY2(f.editor()->verticalScrollBar()->isVisible(), "past the room the editor scrolls");
    }
    f.editor()->clear();
    // The growth must also run backwards: with the text gone, the box returns to its minimum after
    // the next layout pass.
    QTRY_COMPARE(box->height(), minimum);
  }

  void accessibilityFocusTapsIntoTheMessageBoxAndTabDoesNot() {
    ComposerFixture f;
    f.view->activateWindow();
    // Keyboard focus goes to widgets of the active window, so the focus checks below mean nothing
    // until this has happened.
    QVERIFY(QTest::qWaitForWindowActive(f.view.get()));
    f.editor()->setFocus(Qt::TabFocusReason);  // as Tab brings it
    QTRY_VERIFY(f.editor()->hasFocus());
    QVERIFY(!f.view->composerFocused());
    // Focus has to leave the editor first, otherwise the accessibility action would find it
    // focused already and cause no change to observe.
    f.contactField()->setFocus(Qt::TabFocusReason);
    QAccessibleInterface* editor = QAccessible::queryAccessibleInterface(f.editor());
    QVERIFY(editor && editor->actionInterface());
    editor->actionInterface()->doAction(QAccessibleActionInterface::setFocusAction());
    QTRY_VERIFY(f.editor()->hasFocus());
    QVERIFY(f.view->composerFocused());
  }

  void measurementsFreezeOnceTheMessageBoxIsTapped() {
    ComposerFixture f(FeedbackIntent::idea, pngBytes(Qt::red));
    // Before the first layout pass the row top is 0, so a snapshot taken earlier would hold
    // unmeasured values and prove nothing when compared later.
    QTRY_VERIFY(f.view->measurements().rowTop > 0);
    const auto before = f.view->measurements();
    QVERIFY(before.formHeight > 0 && before.messageBoxHeight > 0);
    // A scroll area receives its mouse events on the viewport, so clicking the editor widget
    // itself would not act as a tap on the text.
    QTest::mouseClick(f.editor()->viewport(), Qt::LeftButton);
    QVERIFY(f.view->composerFocused());
    f.view->resize(460, 720);
    // Gives the taller size time to go through a layout pass; without the wait the comparison
    // could succeed simply because nothing had been measured again.
    QTest::qWait(50);
    QCOMPARE(f.view->measurements(), before);
  }

  // ---- window ---------------------------------------------------------------------------------

  void presentTwiceShowsOneWindowWithTheFirstIntent() {
    int handedBack = 0;
    FeedbackComposerWindow::setReturnToOwner([&] { ++handedBack; });
    FeedbackComposerWindow::present(FeedbackIntent::bug, std::nullopt);
    QWidget* first = FeedbackComposerWindow::current()->window();
    // While a composer is open, a second call keeps the same window and the intent of the first,
    // so a report being written is not replaced.
    FeedbackComposerWindow::present(FeedbackIntent::praise, std::nullopt);
    QCOMPARE(FeedbackComposerWindow::current()->window(), first);
    QCOMPARE(FeedbackComposerWindow::current()->view()->intent(), FeedbackIntent::bug);
    QCOMPARE(first->windowTitle(), QStringLiteral("Send Feedback"));
    QCOMPARE(first->size(), QSize(460, 580));
    QVERIFY(FeedbackComposerWindow::owns(first));

    // Closing ends the open state at once, but the hand-back and the deletion follow later through
    // the event loop. The guarded pointer becomes null on deletion, which is how the later wait
    // can see it.
    QPointer<QWidget> closed(first);
    first->close();
    QVERIFY(!FeedbackComposerWindow::isOpen());
    QVERIFY(!FeedbackComposerWindow::owns(first));
    QTRY_COMPARE(handedBack, 1);
    QTRY_VERIFY(!closed);

    FeedbackComposerWindow::present(FeedbackIntent::praise, std::nullopt);
    QVERIFY(FeedbackComposerWindow::current()->window() != nullptr);
    QCOMPARE(FeedbackComposerWindow::current()->view()->intent(), FeedbackIntent::praise);
    QTest::mouseClick(
        FeedbackComposerWindow::current()->view()->findChild<QAbstractButton*>("feedback.close"),
        Qt::LeftButton);
    QVERIFY(!FeedbackComposerWindow::isOpen());
    // The callback refers to a local counter, so it must be removed before this function returns.
    FeedbackComposerWindow::setReturnToOwner({});
  }

  void menuItemOpensTheComposerWithTheProvidersPictureOrTheCapture() {
    // The caller owns the returned action, so the test holds it in a unique pointer, and the
    // action has to live until it is triggered.
    std::unique_ptr<QAction> item(FeedbackMenu::item());
    QCOMPARE(item->text(), QStringLiteral("Send Feedback\u2026"));
    QCOMPARE(std::unique_ptr<QAction>(FeedbackMenu::item("Tell us"))->text(),
             QStringLiteral("Tell us"));

    QWidget page;
    page.resize(400, 300);
    page.show();
    page.activateWindow();
    // The future is already finished when it is returned, and its answer is an empty optional.
    // That counts as no picture from the provider, so the composer opens with a capture of the
    // window instead, which is why a visible page is set up first.
    Feedback::setSnapshotProvider([] {
      QPromise<std::optional<QByteArray>> promise;
      promise.start();
      promise.addResult(std::nullopt);
      promise.finish();
      return promise.future();
    });
    item->trigger();
    QTRY_VERIFY(FeedbackComposerWindow::isOpen());
    const auto pictures = FeedbackComposerWindow::current()->view()->pictures();
    QCOMPARE(pictures.size(), 1);  // the provider gave nothing: the window capture is used
    // Ends the single open composer; left open, it would swallow a later call to present.
    FeedbackComposerWindow::current()->window()->close();
  }
};

// Creates the QApplication that the widgets, the clipboard and the accessibility interface need,
// then runs the slots.
QTEST_MAIN(ComposerTests)
#include "composer_tests.moc"
