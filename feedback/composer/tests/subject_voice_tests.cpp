// The subject row and its list, the snapshot following the subject, and the voice row around a
// recorder that the test installs.
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include "composer/composer.hpp"
#include "composer/pictures_pane.hpp"
#include "composer/subject_voice.hpp"
#include "test_images.hpp"

namespace Rules = FeedbackSubjectRules;

namespace {

// A real PNG of 320 by 200 pixels, which composer() hands to the view as the snapshot of the app.
QByteArray png() {
  QImage image(320, 200, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  return encoded(image, "PNG");
}

// Each subject takes its name in lower case as its first value, so "Webmail" becomes {"webmail",
// "Webmail", "1.0"}. None of these equals the app key set in initTestCase(), which makes each of
// them another app.
QList<FeedbackSubject> apps(QStringList names) {
  QList<FeedbackSubject> list;
  for (const QString& name : names) {
    list.append({name.toLower(), name, "1.0"});
  }
  return list;
}

// The first value equals the app key set in initTestCase(), and that is what makes this subject
// the app itself; mail differs there and counts as another app.
const FeedbackSubject ours{"velloro-mac", "Velloro", "2.4"};
const FeedbackSubject mail{"mail", "Mail", "1.0"};

// The view is shown and the pending events are run before it is returned, because the tests ask
// for visibility and sizes, which hold only once the layout has been applied.
std::unique_ptr<FeedbackView> composer(QList<FeedbackSubject> subjects,
                                       std::optional<FeedbackSubject> about) {
  auto view = std::make_unique<FeedbackView>(FeedbackIntent::idea, png(), subjects, about);
  view->resize(460, 640);
  view->show();
  QCoreApplication::processEvents();
  return view;
}

// Opens the list by keyboard, as Space on the focused row clicks it. Each opening builds a new
// list under the view and an earlier one may still exist hidden, so only a visible list is
// returned, or null with a warning.
FeedbackWidgets::SubjectList* openList(FeedbackView& view) {
  auto* row = view.findChild<QAbstractButton*>("feedback.subject");
  row->setFocus();
  QTest::keyClick(row, Qt::Key_Space);
  for (auto* list : view.findChildren<FeedbackWidgets::SubjectList*>()) {
    if (list->isVisible()) {
      return list;
    }
  }
  qWarning() << "no subject list open";
  return nullptr;
}

// Hidden buttons are passed over, so a null result also means that the search has filtered the
// name out. The name must match exactly, case included.
QAbstractButton* choice(QWidget* list, const QString& name) {
  for (auto* button : list->findChildren<QAbstractButton*>()) {
    if (button->isVisible() && button->accessibleName() == name) {
      return button;
    }
  }
  return nullptr;
}

}  // namespace

class SubjectVoiceTests : public QObject {
  Q_OBJECT

 private slots:
  // Runs once before the tests. These settings are global to the process, and the titles and the
  // snapshot test depend on them.
  void initTestCase() {
    Feedback::setAppKey("velloro-mac");
    Feedback::setProductName("Velloro");
    Feedback::setSnapshotAttachedByDefault(true);
  }

  // Up to eight subjects the expected height is 38 for each row plus 20, so 8 gives 324. With the
  // search it is plus 70, so 9 gives 412; 20 rows would come to 830 and are held at 420.
  void listRules_data() {
    QTest::addColumn<int>("subjects");
    QTest::addColumn<bool>("search");
    QTest::addColumn<int>("height");
    QTest::newRow("eight: no search") << 8 << false << 8 * 38 + 20;
    QTest::newRow("nine: search") << 9 << true << 9 * 38 + 70;
    QTest::newRow("many: capped") << 20 << true << 420;
  }
  void listRules() {
    QFETCH(int, subjects);
    QFETCH(bool, search);
    QFETCH(int, height);
    QCOMPARE(Rules::showsSearch(subjects), search);
    // The first count is the rows shown and the second is all subjects; without a query they are
    // the same.
    QCOMPARE(Rules::listHeight(subjects, subjects), height);
  }

  void searchFindsNamesThatHoldTheQuery() {
    // Nine names is the smallest number for which listRules() expects a search field.
    const auto subjects =
        apps({"Mail", "Maps", "Webmail", "Notes", "Photos", "Music", "News", "Books", "Clock"});
    auto view = composer(subjects, std::nullopt);
    auto* list = openList(*view);
    QVERIFY(list && list->isVisible());
    QCOMPARE(list->width(), 280);
    QVERIFY(list->search());
    // The spaces and the mixed case must not matter, and the query may sit anywhere in a name:
    // "mail" is found in "Webmail" too.
    QTest::keyClicks(list->search(), "  mAIL ");
    QVERIFY(choice(list, "Mail") && choice(list, "Webmail"));
    QVERIFY(!choice(list, "Maps"));
    // Two rows are left, yet the total stays nine, so the height is still that of a list with a
    // search field.
    QCOMPARE(list->height(), Rules::listHeight(2, 9));
    list->search()->setText("Calendar");
    QVERIFY(list->findChild<QLabel*>("feedback.subject.none")->isVisible());
    // Emptying the field brings the filtered rows back; without it there would be no Webmail row
    // to click.
    list->search()->clear();
    QTest::mouseClick(choice(list, "Webmail"), Qt::LeftButton);
    QCOMPARE(view->subject()->name, QString("Webmail"));
    QCOMPARE(view->findChild<QAbstractButton*>("feedback.subject")->accessibleName(),
             QString("About Webmail"));
    QCOMPARE(view->findChild<QLabel*>("feedback.title")->text(), QString("Make Webmail better"));
    QVERIFY(choice(openList(*view), "Webmail"));
  }

  void eightSubjectsHaveNoSearch() {
    auto view = composer(apps({"A", "B", "C", "D", "E", "F", "G", "H"}), std::nullopt);
    auto* list = openList(*view);
    QVERIFY(!list->search());
    QCOMPARE(list->height(), 324);
    QCOMPARE(view->findChild<QAbstractButton*>("feedback.subject")->accessibleName(),
             QString("About which app"));
  }

  void snapshotFollowsTheSubject() {
    // The snapshot is passed in while the subject is Mail, so the constructor offers it instead of
    // attaching it.
    auto view = composer({ours, mail}, mail);
    QVERIFY2(view->pictures().isEmpty(), "about another app the snapshot is only offered");
    QVERIFY(view->offeredSnapshot());
    QVERIFY2(!view->findChild<QWidget*>("feedback.attach.restore")->isVisible(),
             "nor can it be brought back while the report is about another app");
    // Choosing the app itself turns the offered snapshot into an attached picture, which empties
    // the offer.
    QTest::mouseClick(choice(openList(*view), "Velloro"), Qt::LeftButton);
    QCOMPARE(view->pictures().size(), 1);
    QCOMPARE(view->pictures().first().source, FeedbackPicture::Source::snapshot);
    QVERIFY(!view->offeredSnapshot());
    QCOMPARE(view->findChild<QLabel*>("feedback.title")->text(), QString("Make Velloro better"));

    // Marked up, the snapshot stays when another app is chosen.
    auto* pane = view->findChild<FeedbackWidgets::PicturesPane*>("feedback.pictures");
    // Calls the pane directly with new bytes for the same picture id, in place of a person drawing
    // on it.
    pane->edited(view->pictures().first().id, png() + "marked");
    QTest::mouseClick(choice(openList(*view), "Mail"), Qt::LeftButton);
    QCOMPARE(view->pictures().size(), 1);
    QVERIFY(view->pictures().first().edited);
  }

  void voiceRowAroundTheRecorder() {
    // The row hands its two callbacks to the recorder; keeping them here lets the test decide when
    // a recording ends or is cancelled.
    std::function<void(FeedbackVoiceNote)> finish;
    std::function<void()> stop;
    Feedback::setVoiceNoteRecorder(
        [&](std::function<void(FeedbackVoiceNote)> done, std::function<void()> cancel) -> QWidget* {
          finish = std::move(done);
          stop = std::move(cancel);
          auto* view = new QLabel("Recording");
          view->setObjectName("test.recorder");
          return view;
        });
    auto view = composer({}, std::nullopt);
    // The composer took its recorder while it was being built, so the global setting can be
    // cleared at once and does not reach other tests.
    Feedback::setVoiceNoteRecorder({});
    QVERIFY(!view->findChild<QWidget*>("feedback.subject"));
    auto* start = view->findChild<QAbstractButton*>("feedback.voice.start");
    QVERIFY(start && start->isVisible());
    QCOMPARE(start->accessibleName(), QString("Say it instead"));
    auto* editor = view->findChild<QPlainTextEdit*>("feedback.message.editor");
    editor->setPlainText("  The tabs jump. ");

    start->setFocus();
    QTest::keyClick(start, Qt::Key_Space);
    QVERIFY(view->findChild<QWidget*>("test.recorder")->isVisible());
    QVERIFY(!start->isVisible());
    stop();
    // The recorder's widget may go only after control returns to the event loop, so this polls
    // instead of checking once.
    QTRY_VERIFY(!view->findChild<QWidget*>("test.recorder"));
    QVERIFY(start->isVisible());
    QVERIFY(!view->voiceNote());

    QTest::mouseClick(start, Qt::LeftButton);
    // 75.4 seconds must show as 1:15, with the fraction dropped. The words are trimmed and follow
    // the trimmed message after a blank line.
    finish(FeedbackVoiceNote{std::nullopt, " when I drag one ", 75.4});
    QCOMPARE(editor->toPlainText(), QString("The tabs jump.\n\nwhen I drag one"));
    QVERIFY(view->findChild<QWidget*>("feedback.voice.note")->isVisible());
    QStringList texts;
    for (auto* label : view->findChild<QWidget*>("feedback.voice.note")->findChildren<QLabel*>()) {
      texts << label->text();
    }
    QCOMPARE(texts, QStringList({"Voice note, 1:15", "Its words are in your message."}));
    QCOMPARE(view->voiceNote()->seconds, 75.4);

    auto* remove = view->findChild<QAbstractButton*>("feedback.voice.remove");
    QCOMPARE(remove->accessibleName(), QString("Remove the voice note"));
    // Removing the note drops the recording only; the words it added belong to the message by now
    // and stay.
    QTest::mouseClick(remove, Qt::LeftButton);
    QVERIFY(!view->voiceNote());
    QCOMPARE(editor->toPlainText(), QString("The tabs jump.\n\nwhen I drag one"));

    QTest::mouseClick(start, Qt::LeftButton);
    // Words that are only spaces count as none: the message is left alone and the note shows its
    // other line of text.
    finish(FeedbackVoiceNote{std::nullopt, "  ", 3});
    QCOMPARE(editor->toPlainText(), QString("The tabs jump.\n\nwhen I drag one"));
    texts.clear();
    for (auto* label : view->findChild<QWidget*>("feedback.voice.note")->findChildren<QLabel*>()) {
      texts << label->text();
    }
    QCOMPARE(texts, QStringList({"Voice note, 0:03", "It goes with your report."}));
  }
};

// The test runner finds the slots through the class's meta-object. Since the Q_OBJECT class lives
// in a .cpp file, the .moc include below is needed for it to link.
QTEST_MAIN(SubjectVoiceTests)
#include "subject_voice_tests.moc"
