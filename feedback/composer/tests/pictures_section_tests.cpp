// The pictures section and the markup editor as a person meets them: real widgets, real files,
// drops and the clipboard, pictures converted in the background, the editor's sheet.
#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPromise>
#include <QScrollArea>
#include <QScrollBar>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QWheelEvent>

#include "composer/composer.hpp"
#include "composer/continuity.hpp"
#include "composer/markup_view.hpp"
#include "composer/picture_workers.hpp"
#include "composer/pictures_pane.hpp"
#include "platform/platform.hpp"
#include "worker_gate.hpp"

using FeedbackWidgets::PicturesPane;
using Source = FeedbackPicture::Source;

namespace {

// Drives the pictures section and the markup editor with mouse, key, drop and clipboard events and
// checks the picture list, the tiles and the note that follow. Composer supplies a shown view and
// real files; a test typically fills it, waits until it is settled and then acts. Conversion runs
// in the background, so results are polled rather than read at once. Where the state in between
// matters, a WorkerGate holds the work back: passDecodes lets the tiles appear, open lets the
// pictures arrive. Other tests build the editor or the continuity button alone, without a
// composer.
QByteArray encoded(QColor color, QSize size = {320, 200}, const char* format = "PNG") {
  QImage image(size, QImage::Format_RGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytes;
}

// Steps the hue by 47 degrees, which shares no factor with 360, so neighbouring numbers get
// clearly different colours and a hue returns only after 360 steps. Number 20 gives 940 % 360 =
// 220, number 21 gives 267.
QColor shade(int i) {
  return QColor::fromHsv((i * 47) % 360, 200, 200);
}

// Keeps a shown composer together with a temporary folder for the files a test drops or picks.
// Both last until the end of the test's scope, so paths from file stay valid while the section
// reads them.
struct Composer {
  std::unique_ptr<FeedbackView> view;
  QTemporaryDir files;

  explicit Composer(std::optional<QByteArray> screenshot = std::nullopt, QSize size = {460, 580}) {
    // Set before the view is made, so that a screenshot passed in starts out attached as the first
    // picture. Without a screenshot the section starts empty.
    Feedback::setSnapshotAttachedByDefault(true);
    view = std::make_unique<FeedbackView>(FeedbackIntent::idea, screenshot,
                                          QList<FeedbackSubject>{}, std::nullopt, [] {});
    view->resize(size);
    view->show();
    // Lets the events that showing the window has queued run, so a test can read positions and
    // sizes straight away.
    QCoreApplication::processEvents();
  }
  PicturesPane* pane() const { return view->findChild<PicturesPane*>("feedback.pictures"); }
  template <typename T = QAbstractButton>
  T* child(const QString& name) const {
    // Searches the whole view, not just the pictures section, so the message editor and the send
    // button are found as well. A name that is not there, or has another type, gives null after a
    // warning, which names the culprit before the test trips over the pointer.
    T* found = view->findChild<T*>(name);
    if (!found) {
      qWarning() << "no child" << name;
    }
    return found;
  }
  // Both halves are needed, as they can differ: the tiles may all be drawn while a picture is
  // still being converted, which is the very state tileShowsOnItsWayAndKeepsItsPictureOnArrival
  // looks at.
  bool settled() const { return pane()->pending() == 0 && pane()->tilesDecoded(); }
  // The number makes the file's name, so the same number used twice in one Composer overwrites the
  // first file. The file is closed when the function returns, so the bytes are on disk before
  // anyone gets to use the path.
  QString file(int i, QColor color) {
    const QString path = files.filePath(QStringLiteral("picture-%1.png").arg(i));
    QFile out(path);
    out.open(QIODevice::WriteOnly);
    out.write(encoded(color));
    return path;
  }
  // Gives each picture its own colour and width, because equal pictures count as one and would
  // leave the section short. hold(2) adds one of 200 by 120 and one of 201 by 120. It returns
  // before they are converted, so wait for settled before counting on them.
  void hold(int count) {
    QList<QByteArray> list;
    for (int i = 0; i < count; ++i) {
      list << encoded(shade(i + 20), {200 + i, 120});
    }
    pane()->addPictures(list, Source::library);
  }
  // A hidden label counts as no note, whatever text it may still carry.
  QString note() const {
    auto* label = child<QLabel>("feedback.pictures.note");
    return label->isVisible() ? label->text() : QString();
  }
};

// A drop of file addresses on the composer's scrolling content, as the window system delivers it.
bool dropFiles(QWidget* target, const QStringList& paths) {
  QMimeData mime;
  QList<QUrl> urls;
  for (const QString& path : paths) {
    urls << QUrl::fromLocalFile(path);
  }
  mime.setUrls(urls);
  // The point lies 20 pixels below the content's top edge, halfway across. The drop follows only
  // when the enter event was accepted, as it would with a real drag, so false means that either of
  // the two was refused. Both events are handled before sendEvent returns, so the data can live on
  // the stack.
  const QPointF at(target->width() / 2.0, 20);
  QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, {});
  QCoreApplication::sendEvent(target, &enter);
  if (!enter.isAccepted()) {
    return false;
  }
  QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, {});
  QCoreApplication::sendEvent(target, &drop);
  return drop.isAccepted();
}

// Types the files' names into the dialog, each in quotes, which is how QFileDialog takes several
// at once: "picture-1.png" "picture-2.png". Only names are typed, so the paths must share one
// folder, that of the first, and the list must not be empty. accept is protected in QFileDialog
// and is therefore called by its name.
void chooseInDialog(QFileDialog* dialog, const QStringList& paths) {
  QStringList quoted;
  for (const QString& path : paths) {
    quoted << "\"" + QFileInfo(path).fileName() + "\"";
  }
  dialog->setDirectory(QFileInfo(paths.first()).absolutePath());
  dialog->findChild<QLineEdit*>("fileNameEdit")->setText(quoted.join(' '));
  QMetaObject::invokeMethod(dialog, "accept");
}

// The editor of the open sheet, once the sheet is the active window.
FeedbackMarkupView* editorOf(PicturesPane* pane) {
  QDialog* sheet = pane->markupSheet();
  // Until the sheet is the active window the answer is null, so a test can poll this function and
  // send keys as soon as it yields an editor.
  if (!sheet || !sheet->isActiveWindow()) {
    return nullptr;
  }
  return sheet->findChild<FeedbackMarkupView*>();
}

QWidget* canvasOf(FeedbackMarkupView* editor) {
  return editor->findChild<QWidget*>("feedback.markup.canvas");
}

// Works in the canvas's own pixels, unlike fractions of it, so the caller keeps the points inside
// or deliberately goes past the edge. From (20, 20) to (200, 120) the moves go through (65, 45),
// (110, 70) and (155, 95) before they reach the end.
void drag(QWidget* canvas, QPoint from, QPoint to) {
  QTest::mousePress(canvas, Qt::LeftButton, {}, from);
  for (int step = 1; step <= 4; ++step) {
    QTest::mouseMove(canvas, from + (to - from) * step / 4);
  }
  QTest::mouseRelease(canvas, Qt::LeftButton, {}, to);
}

QAbstractButton* button(QWidget* in, const QString& name) {
  return in->findChild<QAbstractButton*>(name);
}

// Needs a format with an alpha channel. The RGB32 images that encoded makes have none and could
// not show what becomes of transparent pixels.
QByteArray transparentPng(QSize size) {
  QImage image(size, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// Reads the colour from the tile as drawn, not from the picture's data. The grabbed image counts
// device pixels, so the middle is taken from its own size and not from the widget's.
QColor middleOf(QWidget* tile) {
  const QImage shown = tile->grab().toImage();
  return shown.pixelColor(shown.width() / 2, shown.height() / 2);
}

}  // namespace

// Qt Test runs each private slot as a test of its own, with init before it. The tests share no
// members; what they do share is the process, with its clipboard, environment and Feedback
// settings.
class PicturesSectionTests : public QObject {
  Q_OBJECT

 private slots:
  // The clipboard outlives a single test. A picture left there would switch the paste button on in
  // the next one, where it is expected to be off or the keys are expected to pass it by.
  void init() { QGuiApplication::clipboard()->clear(); }

  void emptySectionOffersEveryWayInOrder() {
    Composer c;
    QStringList order;
    QList<QAbstractButton*> buttons;
    for (const char* name :
         {"feedback.pictures.paste", "feedback.attach.photos", "feedback.attach.iphone",
          "feedback.attach.file", "feedback.attach.sketch"}) {
      QAbstractButton* b = c.child(name);
      QVERIFY2(b && b->isVisible(), name);
      buttons << b;
    }
    for (int i = 1; i < buttons.size(); ++i) {
      // Positions are compared in the view's coordinates, so the check holds however the buttons
      // are nested: the same height and a growing x mean one row in the listed order.
      const QPoint a = buttons[i - 1]->mapTo(c.view.get(), QPoint());
      const QPoint b = buttons[i]->mapTo(c.view.get(), QPoint());
      QVERIFY2(b.y() == a.y() && b.x() > a.x(), "add buttons stand in order in one row");
    }
    QVERIFY(!c.child("feedback.attach.restore")->isVisible());
    QVERIFY(!c.child<QLabel>("feedback.pictures.count")->isVisible());
    QCOMPARE(c.child<QLabel>("feedback.pictures.caption")->text(),
             QString("Paste a screenshot, or add one from Photos."));
    QCOMPARE(c.child("feedback.attach.sketch")->accessibleDescription(),
             QString("Opens a blank page to draw what you have in mind."));
  }

  void fivePicturesAndThreeChosenFilesAddOneAndSayTwoDidNotFit() {
    Composer c(encoded(Qt::red));
    // The snapshot and these four make five, which leaves room for one.
    c.hold(4);
    QTRY_VERIFY(c.settled());
    QCOMPARE(c.child<QLabel>("feedback.pictures.count")->text(), QString("5 of 6"));
    QTest::mouseClick(c.child("feedback.attach.file"), Qt::LeftButton);
    QFileDialog* dialog = c.pane()->fileDialog();
    QVERIFY(dialog && dialog->isVisible());
    QVERIFY2(!dialog->isModal(), "the composer stays usable while choosing");
    QCOMPARE(dialog->windowTitle(), QString("Choose pictures to send with your feedback"));
    chooseInDialog(dialog, {c.file(1, Qt::blue), c.file(2, Qt::green), c.file(3, Qt::yellow)});
    QTRY_COMPARE(c.view->pictures().size(), 6);
    QTRY_VERIFY(c.settled());
    // The chooser hands over its files as one batch, so the note counts both that were left out.
    // Files that are dropped are counted differently, see the next test.
    QCOMPARE(c.note(), QString("A report holds 6 pictures; 2 didn't fit."));
    QCOMPARE(c.view->pictures().last().source, Source::library);
    QVERIFY2(!c.child<QWidget>("feedback.attach.file")->isEnabled(), "a full report adds nothing");
  }

  // Five pictures leave room for one of three dropped files, so two are left out. Each file is
  // judged on its own and its note replaces the one before, which is why the text speaks of 1 and
  // not of 2. Dropped files also count as pasted, where chosen ones count as library pictures.
  void droppedFilesArriveOneByOneSoTheNoteCountsTheLast() {
    Composer c(encoded(Qt::red));
    c.hold(4);
    QWidget* content = c.child<QWidget>("feedback.message")->parentWidget();
    QVERIFY(dropFiles(content, {c.file(1, Qt::blue), c.file(2, Qt::green), c.file(3, Qt::cyan)}));
    QTRY_VERIFY(c.pane()->pending() == 0);
    QCOMPARE(c.view->pictures().size(), 6);
    QCOMPARE(c.note(), QString("A report holds 6 pictures; 1 didn't fit."));
    QCOMPARE(c.view->pictures().last().source, Source::pasted);
  }

  // The note sits low in the section: the form scrolls it into view above the footer, in one
  // column and in two, and it is published as an alert.
  void aNoteIsBroughtIntoViewAndPublishedAsAnAlert() {
    // One way for the note to come up: the window's size, and whether the cause is a file that
    // cannot be read or a report that is full. The widths of 460 and 900 give one column and two.
    struct Case {
      QSize window;
      bool unreadable;
    };
    for (const Case& test : {Case{{460, 580}, false}, Case{{460, 580}, true},
                             Case{{900, 580}, false}, Case{{900, 480}, true}}) {
      Composer c(encoded(Qt::red), test.window);
      c.hold(4);
      QTRY_VERIFY(c.settled());
      QWidget* content = c.child<QWidget>("feedback.message")->parentWidget();
      QStringList files{c.file(1, Qt::blue), c.file(2, Qt::green)};
      // Overwrites the second file with bytes that start like a PNG but do not decode, and drops
      // that file alone. The section holds five pictures, so there is room, and the note can only
      // come from the failed read.
      if (test.unreadable) {
        QFile broken(files.last());
        QVERIFY(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
        broken.write("\x89PNG not really");
        files = {files.last()};
      }
      QVERIFY(dropFiles(content, files));
      QTRY_VERIFY(!c.note().isEmpty());
      auto* note = c.child<QLabel>("feedback.pictures.note");
      QWidget* footer = c.child<QWidget>("feedback.footer");
      // Climbs from the note to the scroll area around it and compares both in the view's
      // coordinates. The note has to lie wholly within the visible part and end above the footer;
      // a note that is merely shown, but scrolled out of sight, does not pass.
      const auto noteInView = [&] {
        auto* scroll = qobject_cast<QScrollArea*>(note->parentWidget());
        for (QWidget* w = note; w && !scroll; w = w->parentWidget()) {
          scroll = qobject_cast<QScrollArea*>(w);
        }
        const QRect shown(note->mapTo(c.view.get(), QPoint()), note->size());
        const QRect viewport(scroll->viewport()->mapTo(c.view.get(), QPoint()),
                             scroll->viewport()->size());
        return viewport.contains(shown) && shown.bottom() < footer->y();
      };
      QTRY_VERIFY2(noteInView(), qPrintable(QStringLiteral("%1x%2 %3")
                                                .arg(test.window.width())
                                                .arg(test.window.height())
                                                .arg(c.note())));
      // What a screen reader is given must be the same text a person sees, and the alert role is
      // what marks it as a message to announce.
      QAccessibleInterface* published = QAccessible::queryAccessibleInterface(note);
      QCOMPARE(published->role(), QAccessible::AlertMessage);
      QCOMPARE(published->text(QAccessible::Name), c.note());
    }
  }

  void picturesThatCannotBeReadGetANoteNeverATile() {
    // The length is passed along with the text, 25 bytes in all, and the first ones look like a
    // PNG, so the failure comes from decoding and not from an unknown type.
    Composer c(QByteArray("\x89PNG not really a picture", 25));
    QTRY_VERIFY(c.settled());
    QVERIFY2(c.view->pictures().isEmpty(), "an undecodable snapshot leaves no broken tile");
    QCOMPARE(c.note(), QString("1 picture couldn't be read and was left out."));
    QMimeData mime;
    mime.setData("image/png", "garbage");
    // received answers whether the data offers a picture, not whether it can be read. The garbage
    // is named image/png and is taken, and its failure shows later in the note; plain words are
    // turned down at once.
    QVERIFY(c.pane()->received(&mime));
    QTRY_VERIFY(c.pane()->pending() == 0);
    QVERIFY(c.view->pictures().isEmpty());
    QCOMPARE(c.note(), QString("1 picture couldn't be read and was left out."));
    QMimeData text;
    text.setText("only words");
    QVERIFY2(!c.pane()->received(&text), "text brings no picture");
  }

  void pasteButtonAndPasteKeyTakeTheClipboardPicture() {
    Composer c;
    auto* paste = c.child("feedback.pictures.paste");
    QVERIFY2(!paste->isEnabled(), "nothing to paste yet");
    // Putting a picture on the clipboard is enough to switch the button on; nothing else in the
    // window is touched.
    QGuiApplication::clipboard()->setImage(
        QImage(encoded(Qt::magenta).isEmpty() ? QImage() : QImage::fromData(encoded(Qt::magenta))));
    QTRY_VERIFY(paste->isEnabled());
    QTest::mouseClick(paste, Qt::LeftButton);
    QTRY_COMPARE(c.view->pictures().size(), 1);
    QCOMPARE(c.view->pictures().first().source, Source::pasted);

    // The clipboard takes ownership of the data, so it is made with new and never deleted here.
    // The colour differs from the first picture, which keeps the second from counting as a
    // duplicate.
    auto* mime = new QMimeData;
    mime->setData("image/png", encoded(Qt::darkGreen));
    QGuiApplication::clipboard()->setMimeData(mime);
    auto* editor = c.child<QPlainTextEdit>("feedback.message.editor");
    editor->setFocus();
    // The key goes to the message editor, not to the section, and the picture still has to end up
    // in the list while the text stays empty.
    QTest::keyClick(editor, Qt::Key_V, Qt::ControlModifier);
    QTRY_COMPARE(c.view->pictures().size(), 2);
    QVERIFY2(editor->toPlainText().isEmpty(), "a picture is not pasted as text");
  }

  // A file manager's copy offers the file's address and its path as text; a text copy only
  // text. In either text field the first becomes a picture, the second stays text.
  void pasteKeyInATextFieldTakesCopiedFilesAndLeavesTextAsText() {
    // Reads the text of either kind of field. Whatever is not a QPlainTextEdit is treated as a
    // QLineEdit, which holds for the two names in the loop.
    const auto typed = [](QWidget* field) {
      if (auto* edit = qobject_cast<QPlainTextEdit*>(field)) {
        return edit->toPlainText();
      }
      return static_cast<QLineEdit*>(field)->text();
    };
    for (const char* fieldName : {"feedback.message.editor", "feedback.contact.field"}) {
      Composer c;
      QWidget* field = c.child<QWidget>(fieldName);
      // Empties the contact field first, so that text it may start with is not mistaken for
      // something pasted.
      static_cast<QLineEdit*>(c.child<QWidget>("feedback.contact.field"))->clear();
      c.view->activateWindow();
      QVERIFY(QTest::qWaitForWindowActive(c.view.get()));
      field->setFocus();
      const QString path = c.file(1, Qt::darkCyan);
      // The data carries the path as text too. A field that took the text would show the path, and
      // the check for an empty field would catch it.
      auto* copied = new QMimeData;
      copied->setUrls({QUrl::fromLocalFile(path)});
      copied->setText(path);
      QGuiApplication::clipboard()->setMimeData(copied);
      QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
      QTRY_COMPARE(c.view->pictures().size(), 1);
      QTRY_VERIFY(c.settled());
      QVERIFY2(typed(field).isEmpty(), qPrintable(fieldName + QString(" got ") + typed(field)));

      QGuiApplication::clipboard()->setText(QStringLiteral("plain words"));
      QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
      QCOMPARE(typed(field), QString("plain words"));
      // Words start no conversion, so this can be checked at once, without waiting.
      QCOMPARE(c.pane()->pending(), 0);
      QCOMPARE(c.view->pictures().size(), 1);
    }
  }

  // The numbers in the tiles' names are positions, not identities. With three pictures, removing
  // number 0 makes the former number 1 the new 0, and number 2 no longer exists. The restored
  // snapshot goes to the end, as number 2, and not back to its old first place.
  void removeRestoreAndIdentifiersFollowTheOrder() {
    Composer c(encoded(Qt::red));
    c.hold(2);
    QTRY_VERIFY(c.settled());
    const QUuid second = c.view->pictures()[1].id;
    QTest::mouseClick(c.child("feedback.picture.remove.0"), Qt::LeftButton);
    QCoreApplication::processEvents();
    QCOMPARE(c.view->pictures().first().id, second);
    QCOMPARE(c.child("feedback.picture.0")->accessibleName(), QString("Photo picture"));
    QCOMPARE(c.child("feedback.picture.remove.0")->accessibleName(),
             QString("Remove the photo picture"));
    QVERIFY(!c.view->findChild<QWidget*>("feedback.picture.2"));
    auto* restore = c.child("feedback.attach.restore");
    QVERIFY(restore->isVisible());
    QTest::mouseClick(restore, Qt::LeftButton);
    QCOMPARE(c.view->pictures().last().source, Source::snapshot);
    QCOMPARE(c.child("feedback.picture.2")->accessibleName(), QString("This screen picture"));
    QVERIFY(!restore->isVisible());
    QVERIFY(!c.note().size());
  }

  // Space on a remove button: the keys go to the next tile, else the one before, else the add
  // row; tiles that stay keep their widgets (and so their accessible objects).
  // In two columns a landscape picture's row is as tall as the picture at the tile's width; a
  // portrait one beside it takes the row to the full tile height.
  void gridRowsFitTheirPictures() {
    Composer c(encoded(Qt::red, {1000, 600}), {900, 580});
    QTRY_VERIFY(c.settled());
    QWidget* first = c.child("feedback.picture.0");
    // The picture is 1000 by 600, so a tile 300 wide should be 180 high. The portrait picture
    // added next is twice as high as it is wide, and the row it joins becomes higher than a tile's
    // width for both of them.
    QTRY_COMPARE(first->height(), qRound(first->width() * 0.6));
    c.pane()->addPictures({encoded(Qt::blue, {500, 1000})}, Source::library);
    QTRY_VERIFY(c.settled());
    QWidget* second = c.child("feedback.picture.1");
    QTRY_VERIFY(first->height() > first->width());
    QCOMPARE(second->height(), first->height());
    QCOMPARE(second->y(), first->y());
  }

  void removingATileKeepsTheKeysInTheSection() {
    Composer c(encoded(Qt::red));
    c.hold(2);
    QTRY_VERIFY(c.settled());
    // focusWidget has an answer only while one of the application's windows is active, so the
    // window comes first.
    c.view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(c.view.get()));
    QWidget* last = c.child("feedback.picture.2");
    // Presses the remove button at position i with the space bar and returns the widget that has
    // the keys afterwards, or null when none has them.
    const auto removeAt = [&](int i) {
      QAbstractButton* remove = c.child(QStringLiteral("feedback.picture.remove.%1").arg(i));
      remove->setFocus(Qt::TabFocusReason);
      QTest::keyClick(remove, Qt::Key_Space);
      QCoreApplication::processEvents();
      return QApplication::focusWidget();
    };
    // Tiles 0, 1 and 2 stand there. Removing 1 moves the keys to the tile after it, which keeps
    // its widget and is now called number 1. Removing that one leaves nothing after it, so the
    // keys go back to tile 0.
    QCOMPARE(removeAt(1), last);
    QCOMPARE(c.child("feedback.picture.1"), last);
    QCOMPARE(removeAt(1), c.child("feedback.picture.0"));
    // With the last tile gone the keys move to the add row. The paste button comes first there but
    // is off while the clipboard is empty, and the keys land on the photos button.
    QWidget* first = removeAt(0);
    QVERIFY(first);
    QCOMPARE(first->objectName(), QString("feedback.attach.photos"));
  }

  void markedUpSnapshotIsNotOfferedBack() {
    Composer c(encoded(Qt::white, {1000, 500}));
    QTRY_VERIFY(c.settled());
    QTest::mouseClick(c.child("feedback.picture.0"), Qt::LeftButton);
    QTRY_VERIFY(editorOf(c.pane()));
    FeedbackMarkupView* editor = editorOf(c.pane());
    QCOMPARE(c.pane()->markupSheet()->windowModality(), Qt::WindowModal);
    // The canvas has to be laid out before the drag, otherwise its points could fall outside the
    // picture.
    QTRY_VERIFY(canvasOf(editor)->width() > 100);
    drag(canvasOf(editor), {20, 20}, {200, 120});
    QCOMPARE(editor->marks().size(), 1);
    QTest::mouseClick(button(editor, "feedback.markup.use"), Qt::LeftButton);
    QTRY_VERIFY(c.view->pictures().first().edited);
    QTRY_VERIFY(!c.pane()->markupSheet());
    const QImage marked = QImage::fromData(c.view->pictures().first().data);
    // The marked picture is written with a long side of at least 1600: 1000 by 500 grows by 1.6 to
    // 1600 by 800 and keeps its shape.
    QCOMPARE(marked.size(), QSize(1600, 800));
    QCOMPARE(c.child("feedback.picture.0")->accessibleName(), QString("Marked up picture"));
    QTest::mouseClick(c.child("feedback.picture.remove.0"), Qt::LeftButton);
    // Restoring would bring back a picture the person has since marked up, so once edited the
    // snapshot is gone for good when it is removed. An untouched one is offered again, as the next
    // test shows.
    QVERIFY(!c.view->offeredSnapshot());
    QVERIFY(!c.child("feedback.attach.restore")->isVisible());
  }

  // Use without a stroke, redaction or crop gives the picture back as it came, at any size:
  // below the export's floor, inside its range and above its ceiling.
  void useOnAnUntouchedPictureKeepsItsOwnBytes() {
    for (QSize size : {QSize(1000, 600), QSize(1800, 1200), QSize(4000, 3000)}) {
      const QByteArray snapshot = encoded(Qt::darkYellow, size, "JPEG");
      Composer c(snapshot);
      QTRY_VERIFY(c.settled());
      QTest::mouseClick(c.child("feedback.picture.0"), Qt::LeftButton);
      QTRY_VERIFY(editorOf(c.pane()));
      // Return does the same as the Use button.
      QTest::keyClick(editorOf(c.pane()), Qt::Key_Return);
      QTRY_VERIFY(!c.pane()->markupSheet());
      QTRY_VERIFY(!c.pane()->editingPicture());
      const FeedbackPicture kept = c.view->pictures().first();
      // Compares the bytes and not the pixels: merely decoding and encoding the picture again
      // would already change a JPEG.
      QVERIFY2(kept.data == snapshot,
               qPrintable(
                   QStringLiteral("%1x%2 came back changed").arg(size.width()).arg(size.height())));
      QVERIFY(!kept.edited);
      QCOMPARE(c.child("feedback.picture.0")->accessibleName(), QString("This screen picture"));
      QTest::mouseClick(c.child("feedback.picture.remove.0"), Qt::LeftButton);
      QCOMPARE(c.view->offeredSnapshot(), std::optional<QByteArray>(snapshot));
    }
  }

  // Follows one sketch through four openings. A blank page that is used becomes a picture of 1600
  // by 1000; opened again without a mark it is still a sketch and keeps its bytes; the first
  // stroke makes it an edited picture; and from then on it opens like any other, with its
  // background no longer called a blank page.
  void sketchMarkedUpAgainOpensAsAnOrdinaryPicture() {
    Composer c;
    QTest::mouseClick(c.child("feedback.attach.sketch"), Qt::LeftButton);
    QTRY_VERIFY(editorOf(c.pane()));
    FeedbackMarkupView* editor = editorOf(c.pane());
    QVERIFY(c.pane()->sketching());
    QCOMPARE(canvasOf(editor)->accessibleName(), QString("A blank page to draw on"));
    QCOMPARE(button(editor, "feedback.markup.use")->accessibleName(),
             QString("Use the blank page"));
    QTest::keyClick(editor, Qt::Key_Return);
    QTRY_COMPARE(c.view->pictures().size(), 1);
    QVERIFY(!c.pane()->sketching());
    QCOMPARE(c.view->pictures().first().source, Source::sketch);
    QCOMPARE(QImage::fromData(c.view->pictures().first().data).size(), QSize(1600, 1000));
    // The picture joins the list before the sheet has closed, so the next click waits for the
    // sheet to go. Otherwise editorOf could return the editor that is on its way out.
    QTRY_VERIFY(!c.pane()->markupSheet());
    QTest::mouseClick(c.child("feedback.picture.0"), Qt::LeftButton);
    QTRY_VERIFY(editorOf(c.pane()));
    QVERIFY2(c.pane()->editingPicture()->sketch, "an unmarked sketch reopens as a sketch");
    const QByteArray sketched = c.view->pictures().first().data;
    QTest::keyClick(editorOf(c.pane()), Qt::Key_Return);
    QTRY_VERIFY(!c.pane()->markupSheet());
    QVERIFY2(c.view->pictures().first().data == sketched, "untouched, the sketch stays as it is");
    QTest::mouseClick(c.child("feedback.picture.0"), Qt::LeftButton);
    QTRY_VERIFY(editorOf(c.pane()));
    QTRY_VERIFY(canvasOf(editorOf(c.pane()))->width() > 100);
    drag(canvasOf(editorOf(c.pane())), {20, 20}, {120, 80});
    QTest::keyClick(editorOf(c.pane()), Qt::Key_Return);
    QTRY_VERIFY(c.view->pictures().first().edited);
    QTRY_VERIFY(!c.pane()->markupSheet());
    QTest::mouseClick(c.child("feedback.picture.0"), Qt::LeftButton);
    QTRY_VERIFY(editorOf(c.pane()));
    QVERIFY(!c.pane()->editingPicture()->sketch);
    QCOMPARE(canvasOf(editorOf(c.pane()))->accessibleName(),
             QString("The picture you are marking up"));
  }

  void photosChooserOpensOnThePicturesFolderWithTheLimit() {
    QTemporaryDir home;
    // Set before the photos button is pressed, since the chooser looks for the pictures folder
    // when it opens.
    qputenv("XDG_PICTURES_DIR", home.path().toUtf8());
    Composer c;
    c.hold(5);
    QTRY_VERIFY(c.settled());
    QTest::mouseClick(c.child("feedback.attach.photos"), Qt::LeftButton);
    QFileDialog* dialog = c.pane()->fileDialog();
    QVERIFY(dialog);
    QCOMPARE(dialog->windowTitle(), QString("Choose a photo"));
    // A grid of thumbnails: a picture file's icon is the picture.
    auto* grid = dialog->findChild<QListView*>("listView");
    QVERIFY(grid);
    // The dialog itself still reports its list mode: the grid is a setting of the list view inside
    // it.
    QCOMPARE(grid->viewMode(), QListView::IconMode);
    QCOMPARE(dialog->viewMode(), QFileDialog::List);
    const QString shown = c.file(7, Qt::magenta);
    dialog->setDirectory(QFileInfo(shown).absolutePath());
    auto* files = qobject_cast<QFileSystemModel*>(grid->model());
    QVERIFY(files);
    // Draws the file's icon at 96 pixels and takes its middle colour. While there is nothing to
    // draw the answer is an invalid colour, so the check keeps polling until the thumbnail is
    // ready. The file is plain magenta, which an ordinary file icon would not show.
    const auto iconColour = [&] {
      const QIcon icon = files->index(shown).data(Qt::DecorationRole).value<QIcon>();
      const QImage drawn = icon.pixmap(QSize(96, 96)).toImage();
      return drawn.isNull() ? QColor() : drawn.pixelColor(drawn.width() / 2, drawn.height() / 2);
    };
    QTRY_COMPARE(iconColour(), QColor(Qt::magenta));
    // The filter offers what this build decodes, and nothing it would refuse.
    const QString filter = dialog->nameFilters().join(' ');
    // Asks the platform which types it decodes, so the expectation follows the image plugins
    // present on the machine that runs the test.
    const auto decodes = [](const char* type) {
      return FeedbackPlatform::decodedImageTypes().contains(QLatin1String(type));
    };
    for (const char* pattern : {"*.png", "*.jpg", "*.jpeg", "*.gif"}) {
      QVERIFY2(filter.contains(pattern), qPrintable(filter));
    }
    QCOMPARE(filter.contains("*.webp"), decodes("image/webp"));
    // One file pattern stands for two types: *.heic is offered when either image/heic or
    // image/heif can be decoded.
    QCOMPARE(filter.contains("*.heic"), decodes("image/heic") || decodes("image/heif"));
    // Two picked with room for one: the first goes in, the note tells of the second.
    chooseInDialog(dialog, {c.file(1, Qt::blue), c.file(2, Qt::green)});
    QTRY_COMPARE(c.view->pictures().size(), 6);
    QTRY_VERIFY(c.pane()->pending() == 0);
    QCOMPARE(c.note(), QString("A report holds 6 pictures; 1 didn't fit."));
    QCOMPARE(c.view->pictures().last().source, Source::library);
  }

  void fullSectionStillTakesDropsAndSaysWhatDidNotFit() {
    Composer c;
    // Six pictures without a snapshot fill the report. Paste is switched off, yet a picture that
    // is handed over is still accepted, so that the note can say why it did not go in.
    c.hold(6);
    QTRY_VERIFY(c.settled());
    QVERIFY(!c.child<QWidget>("feedback.pictures.paste")->isEnabled());
    QMimeData mime;
    mime.setData("image/png", encoded(Qt::black));
    QVERIFY(c.pane()->received(&mime));
    QTRY_COMPARE(c.note(), QString("A report holds 6 pictures; 1 didn't fit."));
  }

  // ---- Pictures on their way -------------------------------------------------------------------

  void tileShowsOnItsWayAndKeepsItsPictureOnArrival() {
    Composer c;
    QTRY_VERIFY(c.settled());
    // The composer settles before the gate closes, so the picture below is the only work held
    // back.
    WorkerGate gate;
    QMimeData mime;
    mime.setData("image/png", transparentPng({1600, 1200}));
    QVERIFY(c.pane()->received(&mime));
    QCoreApplication::processEvents();
    QVERIFY2(!c.view->findChild<QWidget*>("feedback.picture.0"), "no tile before it decodes");
    // Lets the decoding through while the conversion stays held. The tile now stands and is
    // counted as 1 of 6, but the picture is not in the list yet: it counts as arriving.
    gate.passDecodes();
    QTRY_VERIFY(c.view->findChild<QWidget*>("feedback.picture.0"));
    QWidget* tile = c.child<QWidget>("feedback.picture.0");
    QVERIFY(c.view->pictures().isEmpty());
    QCOMPARE(c.pane()->arriving(), 1);
    QVERIFY(c.pane()->tilesDecoded());
    QCOMPARE(tile->accessibleName(), QString("Pasted picture"));
    QCOMPARE(c.child<QLabel>("feedback.pictures.count")->text(), QString("1 of 6"));
    // The source is fully transparent, so the white seen here is what the tile puts behind it. A
    // dark or grey middle would promise something other than what is sent.
    QVERIFY2(middleOf(tile).lightness() > 245, "transparency shows white, as the JPEG will");
    // Seen the moment the picture joins the list, before any other work could run.
    std::optional<bool> decodedOnArrival;
    // Records the state once, at the first change that leaves the list with a picture in it.
    // Polling afterwards would be too late, as a tile that went blank for a moment could have been
    // drawn again by then.
    QObject::connect(c.pane(), &PicturesPane::picturesChanged, c.pane(), [&] {
      if (!decodedOnArrival && !c.view->pictures().isEmpty()) {
        decodedOnArrival = c.pane()->tilesDecoded();
      }
    });
    gate.open();
    QTRY_COMPARE(c.view->pictures().size(), 1);
    QVERIFY2(*decodedOnArrival, "the arrived picture keeps the tile's picture at once");
    QCOMPARE(c.pane()->arriving(), 0);
    QVERIFY(middleOf(c.child<QWidget>("feedback.picture.0")).lightness() > 245);
    QCOMPARE(QImage::fromData(c.view->pictures().first().data).size(), QSize(1600, 1200));
    QTRY_COMPARE(c.pane()->pending(), 0);
  }

  void limitDuplicatesAndRemovalHoldForPicturesOnTheirWay() {
    Composer c;
    c.hold(5);
    QTRY_VERIFY(c.settled());
    // Five pictures are in and the work is held, so the three files dropped next are all on their
    // way at the same time, with a single place left for them.
    WorkerGate gate;
    QWidget* content = c.child<QWidget>("feedback.message")->parentWidget();
    const QString blue = c.file(1, Qt::blue);
    QVERIFY(dropFiles(content, {blue}));
    QVERIFY(dropFiles(content, {blue, c.file(2, Qt::green)}));
    gate.passDecodes();
    QTRY_VERIFY(c.view->findChild<QWidget*>("feedback.picture.5"));
    // The blue file takes the sixth place. The other two arriving pictures get no tile, although
    // all three are counted as arriving.
    QVERIFY2(!c.view->findChild<QWidget*>("feedback.picture.6"), "six tiles at most");
    QCOMPARE(c.pane()->arriving(), 3);
    QCOMPARE(c.child<QLabel>("feedback.pictures.count")->text(), QString("6 of 6"));
    QVERIFY(!c.child<QWidget>("feedback.attach.file")->isEnabled());
    gate.open();
    QTRY_COMPARE(c.pane()->pending(), 0);
    QCOMPARE(c.view->pictures().size(), 6);
    // Blue fills the last place, its second copy counts as the same picture, and green finds no
    // room. The duplicate is left out silently, so the note speaks of 1 and not of 2.
    QCOMPARE(c.note(), QString("A report holds 6 pictures; 1 didn't fit."));
    QVERIFY2(!c.view->findChild<QWidget*>("feedback.picture.6"), "the same file twice is one");
    QTest::mouseClick(c.child("feedback.picture.remove.0"), Qt::LeftButton);
    QVERIFY2(c.note().isEmpty(), "a removal clears the note");

    // Removed on its way: it never arrives, and the room it took is free again.
    WorkerGate second;
    // The removal above left five pictures, numbers 0 to 4, so the tile of this one is number 5.
    QVERIFY(dropFiles(content, {c.file(3, Qt::cyan)}));
    second.passDecodes();
    QTRY_VERIFY(c.view->findChild<QWidget*>("feedback.picture.5"));
    QCOMPARE(c.child("feedback.picture.5")->accessibleName(), QString("Pasted picture"));
    QTest::mouseClick(c.child("feedback.picture.remove.5"), Qt::LeftButton);
    QCOMPARE(c.pane()->arriving(), 0);
    QVERIFY(!c.view->findChild<QWidget*>("feedback.picture.5"));
    QCOMPARE(c.child<QLabel>("feedback.pictures.count")->text(), QString("5 of 6"));
    // The held work now finishes for a picture that has been removed. Its result must not bring
    // the tile back, change the count or raise a note.
    second.open();
    QTRY_COMPARE(c.pane()->pending(), 0);
    QCOMPARE(c.view->pictures().size(), 5);
    QVERIFY(!c.view->findChild<QWidget*>("feedback.picture.5"));
    QVERIFY(c.note().isEmpty());
  }

  // A press on a tile whose picture is still being converted is remembered, not lost. The editor
  // opens by itself once the picture has arrived, and with the bytes from the list, so the marks
  // go on the picture that will be sent.
  void markUpPressedOnItsWayOpensTheArrivedPicture() {
    Composer c;
    QTRY_VERIFY(c.settled());
    WorkerGate gate;
    QWidget* content = c.child<QWidget>("feedback.message")->parentWidget();
    QVERIFY(dropFiles(content, {c.file(1, Qt::blue)}));
    gate.passDecodes();
    QTRY_VERIFY(c.view->findChild<QWidget*>("feedback.picture.0"));
    QTest::mouseClick(c.child("feedback.picture.0"), Qt::LeftButton);
    QCoreApplication::processEvents();
    QVERIFY2(!c.pane()->markupSheet() && !c.pane()->editingPicture(),
             "the editor waits for the whole picture");
    gate.open();
    QTRY_VERIFY(editorOf(c.pane()));
    QCOMPARE(c.view->pictures().size(), 1);
    QCOMPARE(c.pane()->editingPicture()->id, c.view->pictures().first().id);
    QCOMPARE(c.pane()->editingPicture()->data, c.view->pictures().first().data);
    // There are no marks, so Escape closes the sheet without a question.
    QTest::keyClick(editorOf(c.pane()), Qt::Key_Escape);
    QTRY_VERIFY(!c.pane()->markupSheet());
  }

  void sendWaitsForThePicturesOnTheirWay() {
    Composer c;
    QList<QList<QByteArray>> sent;
    // The test keeps the promise and decides when the delivery ends. Until a result is added and
    // finish is called, the view stays in its sending state.
    auto answer = std::make_shared<QPromise<DeliveryResult>>();
    c.view->setDelivery(
        [&](FeedbackIntent, const QString&, const QString&, const QList<QByteArray>& screenshots) {
          sent << screenshots;
          answer->start();
          return answer->future();
        });
    QTRY_VERIFY(c.settled());
    WorkerGate gate;
    QWidget* content = c.child<QWidget>("feedback.message")->parentWidget();
    QVERIFY(dropFiles(content, {c.file(1, Qt::blue), c.file(2, Qt::green)}));
    gate.passDecodes();
    QTRY_VERIFY(c.view->findChild<QWidget*>("feedback.picture.1"));
    QTest::keyClicks(c.child<QPlainTextEdit>("feedback.message.editor"), "See the pictures");
    QTest::mouseClick(c.child("feedback.send"), Qt::LeftButton);
    QCoreApplication::processEvents();
    // The send has begun as far as the view is concerned, and its button is off, but the delivery
    // has not been called yet.
    QVERIFY(c.view->sending());
    QVERIFY2(sent.isEmpty(), "nothing goes out while a shown picture is on its way");
    QVERIFY(!c.child("feedback.send")->isEnabled());
    // One taken back while the send waits: the report goes with the other alone.
    QTest::mouseClick(c.child("feedback.picture.remove.1"), Qt::LeftButton);
    QCoreApplication::processEvents();
    QVERIFY(sent.isEmpty());
    gate.open();
    QTRY_COMPARE(sent.size(), 1);
    QCOMPARE(c.view->pictures().size(), 1);
    // The report carries the one picture that is left, with exactly the bytes from the list. The
    // blue check then shows it is the right one, as the green file was taken back.
    QCOMPARE(sent.first(), QList<QByteArray>{c.view->pictures().first().data});
    QVERIFY(QImage::fromData(sent.first().first()).pixelColor(5, 5).blue() > 240);
    answer->addResult(DeliveryResult{SendOutcome::failed(), std::nullopt});
    answer->finish();
    QTRY_VERIFY(!c.view->sending());
  }

  void closingWhileSendWaitsStillSendsTheReport() {
    QTemporaryDir files;
    const QString path = files.filePath("picture.png");
    QFile out(path);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(encoded(Qt::blue));
    // The file object lives on to the end of the test, so it is closed here by hand: bytes still
    // in its buffer would be missing from the dropped file.
    out.close();
    FeedbackComposerWindow::present(FeedbackIntent::bug, std::nullopt);
    // A QPointer turns null when the window is deleted, which lets the test tell a hidden window
    // from one that is gone.
    QPointer<QWidget> window(FeedbackComposerWindow::current()->window());
    FeedbackView* view = FeedbackComposerWindow::current()->view();
    QList<QList<QByteArray>> sent;
    auto answer = std::make_shared<QPromise<DeliveryResult>>();
    view->setDelivery(
        [&](FeedbackIntent, const QString&, const QString&, const QList<QByteArray>& screenshots) {
          sent << screenshots;
          answer->start();
          return answer->future();
        });
    auto* pane = view->findChild<PicturesPane*>("feedback.pictures");
    QTRY_VERIFY(pane->pending() == 0 && pane->tilesDecoded());
    WorkerGate gate;
    QVERIFY(dropFiles(view->findChild<QWidget*>("feedback.message")->parentWidget(), {path}));
    gate.passDecodes();
    QTRY_VERIFY(view->findChild<QWidget*>("feedback.picture.0"));
    QTest::keyClicks(view->findChild<QPlainTextEdit*>("feedback.message.editor"), "Closed at once");
    QTest::mouseClick(button(view, "feedback.send"), Qt::LeftButton);
    // The window must close while the report still waits for its picture, or the test would show
    // nothing about the waiting.
    QVERIFY(view->awaitingPictures());
    window->close();
    // For the application the composer is closed, so a new one could be opened, while the old
    // window lives on out of sight until its report has left.
    QVERIFY(!FeedbackComposerWindow::isOpen());
    QCoreApplication::processEvents();
    QVERIFY2(window && !window->isVisible(), "the window leaves the screen but keeps the report");
    gate.open();
    QTRY_COMPARE(sent.size(), 1);
    QCOMPARE(sent.first().size(), 1);
    QVERIFY(QImage::fromData(sent.first().first()).pixelColor(5, 5).blue() > 240);
    // The window goes once the report has been handed to the delivery. The answer is added only
    // afterwards, so the window does not wait for it.
    QTRY_VERIFY(!window);
    answer->addResult(DeliveryResult{SendOutcome::failed(), std::nullopt});
    answer->finish();
  }

  // ---- Add row ----------------------------------------------------------------------------------

  // Narrow or wide, with the snapshot attached or offered back, every add button shows whole
  // inside the section.
  void everyAddButtonShowsWholeAtEveryWidth() {
    // In the order of the row, with the restore button last, because it shows only after the
    // snapshot has been removed. The count below is therefore 5 or 6, and the last one shown is
    // the sketch button or the restore button.
    const QStringList order{"feedback.pictures.paste", "feedback.attach.photos",
                            "feedback.attach.iphone",  "feedback.attach.file",
                            "feedback.attach.sketch",  "feedback.attach.restore"};
    for (int width : {460, 900}) {
      for (bool removed : {false, true}) {
        Composer c(encoded(Qt::red), {width, 580});
        if (removed) {
          QTest::mouseClick(c.child("feedback.picture.remove.0"), Qt::LeftButton);
        }
        QTest::qWait(20);
        const QString face = QStringLiteral("%1%2").arg(width).arg(removed ? " restore" : "");
        PicturesPane* pane = c.pane();
        const QRect section(pane->mapTo(c.view.get(), QPoint()), pane->size());
        QList<QAbstractButton*> shown;
        for (const QString& name : order) {
          auto* button = c.view->findChild<QAbstractButton*>(name);
          QVERIFY2(button, qPrintable(name));
          if (!button->isVisibleTo(c.view.get())) {
            continue;
          }
          shown << button;
          const QRect box(button->mapTo(c.view.get(), QPoint()), button->size());
          // Being inside the section is not enough, as a button could still be covered or clipped;
          // the next check asks for a part of it that is really drawn.
          QVERIFY2(section.contains(box), qPrintable(face + ": " + name + " past the edge"));
          QVERIFY2(!button->visibleRegion().isEmpty(), qPrintable(face + ": " + name));
        }
        QCOMPARE(shown.size(), removed ? 6 : 5);
        QCOMPARE(shown.last()->objectName(), removed ? order.last() : order[4]);
        // At both widths the row is too narrow for titles, so the buttons show symbols and the
        // tooltip has to carry the word.
        QVERIFY2(FeedbackAddLabel::symbolOnlyOn(shown.first()), "titles do not fit there");
        QCOMPARE(shown.first()->toolTip(), QString("Paste"));
      }
    }
    // Titles show exactly while the whole row of them fits.
    PicturesPane pane({}, std::nullopt);
    pane.show();
    auto* photos = pane.findChild<QAbstractButton*>("feedback.attach.photos");
    // Starts one gap below zero, as the loop adds a gap of 8 for each button and five buttons have
    // only four gaps. With titles 100 wide each, the sum is -8 + 5 * 108 = 532.
    int titled = -8;
    for (const QString& name : order.mid(0, 5)) {
      titled += 8 + FeedbackAddLabel{pane.findChild<QAbstractButton*>(name)->text(), {}, {}}
                        .sizeHint()
                        .width();
    }
    // Tries the exact width and one pixel less. At the first the titles stay, at the second the
    // buttons shrink to symbols 44 wide, so an error of a single pixel in either direction is
    // noticed.
    for (int width : {titled, titled - 1}) {
      pane.resize(width, 300);
      QCoreApplication::processEvents();
      QCOMPARE(FeedbackAddLabel::symbolOnlyOn(photos), width < titled);
      QCOMPARE(photos->sizeHint().width() == 44, width < titled);
      const QRect box(photos->mapTo(&pane, QPoint()), photos->size());
      QVERIFY(pane.rect().contains(box));
    }
  }

  // ---- Continuity -------------------------------------------------------------------------------

  void continuityReceiverTakesOnePreparedPicture() {
    QList<QByteArray> received;
    int reads = 0;
    // Takes the two halves the button works with: one receives the finished picture, the other
    // reads it from the offered data. The reader here counts its calls before passing them on.
    FeedbackContinuityButton button([&](QByteArray bytes) { received << bytes; },
                                    [&](const QMimeData* mime) -> std::optional<QByteArray> {
                                      ++reads;
                                      return Feedback::pictureData(mime);
                                    });
    FeedbackContinuityView* view = button.anchor().view;
    QVERIFY(view);
    // The view names itself as the receiver for a picture type and gives null for text, so it
    // makes no claim on data it could not use.
    QCOMPARE(view->validRequestor({}, "image/png"), static_cast<QObject*>(view));
    QCOMPARE(view->validRequestor({}, "text/plain"), nullptr);
    QMimeData text;
    text.setText("words");
    QVERIFY(!view->readSelectionFromPasteboard(&text));
    QVERIFY(received.isEmpty());
    QMimeData photo;
    photo.setData("image/png", encoded(Qt::blue, {3000, 2000}));
    QVERIFY(view->readSelectionFromPasteboard(&photo));
    QCOMPARE(received.size(), 1);
    // The refused text and the photo were read once each: an offer is not read a second time just
    // to find out whether it holds a picture.
    QCOMPARE(reads, 2);
    // The long side is brought down to 2048 and the other follows: 2000 * 2048 / 3000 = 1365.3,
    // which becomes 1365.
    QCOMPARE(QImage::fromData(received.first()).size(), QSize(2048, 1365));
  }

  // The menu opens below its button, clear of it, and Escape gives the keys back to the button.
  void continuityMenuSaysNoDeviceAndAGoneReceiverDoesNothing() {
    FeedbackContinuityButton button([](QByteArray) {}, &Feedback::pictureData);
    button.resize(button.sizeHint());
    button.show();
    button.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&button));
    button.setFocus(Qt::TabFocusReason);
    QTest::keyClick(&button, Qt::Key_Space);
    QMenu* menu = button.findChild<QMenu*>("feedback.attach.iphone.menu");
    QVERIFY(menu);
    QTRY_VERIFY(menu->isVisible());
    QCOMPARE(menu->actions().size(), 1);
    QCOMPARE(menu->actions().first()->text(), QString("No iPhone or iPad is available"));
    QVERIFY(!menu->actions().first()->isEnabled());
    // The menu is a window of its own, so both rectangles are compared in screen coordinates.
    const QRect buttonBox(button.mapToGlobal(QPoint()), button.size());
    QVERIFY2(!menu->geometry().intersects(buttonBox), "the menu leaves its button in sight");
    QTest::keyClick(menu, Qt::Key_Escape);
    QTRY_VERIFY(!menu->isVisible());
    QTRY_COMPARE(QApplication::focusWidget(), &button);
    // Takes away the receiver. The anchor's pointer turns null by itself, and a click must then
    // neither crash nor open a menu with nobody to deliver to.
    delete button.anchor().view;
    QVERIFY(!button.anchor().view);
    button.click();
    QCOMPARE(button.findChildren<QMenu*>().size(), 0);
  }

  // ---- Markup editor ----------------------------------------------------------------------------

  void cancelAsksOnlyWhenThereAreMarks() {
    int cancels = 0;
    FeedbackMarkupView editor(QImage(800, 600, QImage::Format_RGB32), Qt::blue, Qt::white, false,
                              {}, [&] { ++cancels; });
    editor.resize(900, 680);
    editor.show();
    editor.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&editor));
    QTest::keyClick(&editor, Qt::Key_Escape);
    // There is nothing to lose yet, so Escape cancels at once, without a question.
    QCOMPARE(cancels, 1);
    drag(canvasOf(&editor), {10, 10}, {60, 60});
    QTest::mouseClick(button(&editor, "feedback.markup.cancel"), Qt::LeftButton);
    // The count stays at 1: with a mark on the picture, Cancel only asks, and the callback runs
    // when the person chooses to discard.
    QCOMPARE(cancels, 1);
    auto* confirm = editor.findChild<QMessageBox*>("feedback.markup.confirm");
    QVERIFY(confirm && confirm->isVisible());
    QCOMPARE(confirm->text(), QString("Discard your marks?"));
    // The question is drawn as the editor is: light words on black.
    const QImage shown = confirm->grab().toImage();
    QVERIFY2(QColor(shown.pixel(2, 2)).lightness() < 60, "a dark question over the dark editor");
    QVERIFY(confirm->palette().color(QPalette::WindowText).lightness() > 200);
    QTest::mouseClick(confirm->findChild<QAbstractButton*>("feedback.markup.keep"), Qt::LeftButton);
    QTRY_VERIFY(!editor.confirmingCancel());
    QCOMPARE(editor.marks().size(), 1);
    QCOMPARE(cancels, 1);
    // Waits until the answered question is deleted. Otherwise the search further down could find
    // this old box instead of the one that Escape opens.
    QTRY_VERIFY(!editor.findChild<QMessageBox*>("feedback.markup.confirm"));
    editor.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&editor));
    QTest::keyClick(&editor, Qt::Key_Escape);
    confirm = editor.findChild<QMessageBox*>("feedback.markup.confirm");
    QVERIFY(confirm && confirm->isVisible());
    QTest::mouseClick(confirm->findChild<QAbstractButton*>("feedback.markup.discard"),
                      Qt::LeftButton);
    QCOMPARE(cancels, 2);
  }

  // A screen reader reads a control's name, then its description: never the name twice.
  void noControlDescriptionRepeatsItsName() {
    Composer c(encoded(Qt::red));
    QTRY_VERIFY(c.settled());
    QTest::mouseClick(c.child("feedback.picture.0"), Qt::LeftButton);
    QTRY_VERIFY(editorOf(c.pane()));
    // The sheet is open at this point, so the check covers the section's buttons and the editor's
    // alike.
    for (QWidget* in :
         {static_cast<QWidget*>(c.pane()), static_cast<QWidget*>(c.pane()->markupSheet())}) {
      for (QAbstractButton* control : in->findChildren<QAbstractButton*>()) {
        QAccessibleInterface* published = QAccessible::queryAccessibleInterface(control);
        const QString name = published->text(QAccessible::Name);
        QVERIFY2(published->text(QAccessible::Description) != name, qPrintable(name));
      }
    }
  }

  void undoKeyAndButtonRemoveTheLastMark() {
    FeedbackMarkupView editor(QImage(800, 600, QImage::Format_RGB32), Qt::blue, Qt::white, false,
                              {}, {});
    editor.resize(900, 680);
    editor.show();
    editor.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&editor));
    QAbstractButton* undo = button(&editor, "feedback.markup.undo");
    QVERIFY(!undo->isEnabled());
    QCOMPARE(undo->accessibleName(), QString("Undo the last mark"));
    QCOMPARE(button(&editor, "feedback.markup.use")->accessibleName(),
             QString("Use the picture as it is"));
    QWidget* canvas = canvasOf(&editor);
    drag(canvas, {10, 10}, {60, 60});
    QTest::mouseClick(button(&editor, "feedback.markup.ink.yellow"), Qt::LeftButton);
    drag(canvas, {100, 10}, {160, 60});
    QCOMPARE(editor.marks().size(), 2);
    // Each stroke keeps the ink that was chosen when it was drawn: the first has the red the
    // editor starts with, the second the yellow picked in between. std::get throws if a mark is
    // not a stroke, which would fail the test too.
    QCOMPARE(std::get<FeedbackMarkupStroke>(editor.marks()[0]).ink, FeedbackMarkupInk::red);
    QCOMPARE(std::get<FeedbackMarkupStroke>(editor.marks()[1]).ink, FeedbackMarkupInk::yellow);
    QVERIFY(button(&editor, "feedback.markup.ink.yellow")->isChecked());
    QVERIFY(!button(&editor, "feedback.markup.ink.red")->isChecked());
    QCOMPARE(button(&editor, "feedback.markup.use")->accessibleName(),
             QString("Use the marked picture"));
    // The newest mark goes first, so the red one is left. The button then removes that one and
    // switches itself off, with nothing more to undo.
    QTest::keyClick(&editor, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(editor.marks().size(), 1);
    QCOMPARE(std::get<FeedbackMarkupStroke>(editor.marks()[0]).ink, FeedbackMarkupInk::red);
    QTest::mouseClick(undo, Qt::LeftButton);
    QVERIFY(editor.marks().isEmpty());
    QVERIFY(!undo->isEnabled());
  }

  void redactAndCropDragsExportWhatTheyShow() {
    QImage picture(2000, 1000, QImage::Format_RGB32);
    picture.fill(Qt::white);
    std::optional<QByteArray> result;
    FeedbackMarkupView editor(picture, Qt::blue, Qt::white, false,
                              [&](QByteArray bytes) { result = bytes; }, {});
    editor.resize(900, 680);
    editor.show();
    editor.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&editor));
    QWidget* canvas = canvasOf(&editor);
    QTRY_VERIFY(canvas->width() > 100);
    const int w = canvas->width(), h = canvas->height();
    QTest::mouseClick(button(&editor, "feedback.markup.redact"), Qt::LeftButton);
    QCOMPARE(editor.tool(), FeedbackMarkupView::Tool::redact);
    // Covers the picture from 5/8 to 7/8 of its width and from a quarter to three quarters of its
    // height. Seen in the right half alone, which the crop keeps, that is the middle half each
    // way.
    drag(canvas, {w / 2 + w / 8, h / 4}, {w - w / 8, h * 3 / 4});
    QTest::mouseClick(button(&editor, "feedback.markup.crop"), Qt::LeftButton);
    drag(canvas, {w / 2, 0}, {w + 40, h + 40});  // past the edge is clamped
    QCOMPARE(editor.marks().size(), 2);
    QCOMPARE(FeedbackMarkup::cropFrame(editor.marks()).right(), 1.0);
    // Undo takes the crop back like any mark, and a new crop takes its place.
    QTest::keyClick(&editor, Qt::Key_Z, Qt::ControlModifier);
    // Without a crop among the marks the frame is the whole picture, from 0 to 1 both ways. The
    // redaction is still there and the crop tool still chosen, so the next drag crops again.
    QCOMPARE(FeedbackMarkup::cropFrame(editor.marks()), QRectF(0, 0, 1, 1));
    drag(canvas, {w / 2, 0}, {w, h});
    QTest::mouseClick(button(&editor, "feedback.markup.use"), Qt::LeftButton);
    QTRY_VERIFY(result.has_value());
    QVERIFY(editor.saving());
    const QImage out = QImage::fromData(*result);
    // The right half of 2000 by 1000 is a square of 1000, enlarged to 1600. The black area then
    // runs from 400 to 1200 both ways, so the centre at 800 is inside and (20, 20) is outside.
    QCOMPARE(out.size(), QSize(1600, 1600));
    const QColor inside = out.pixelColor(out.width() / 2, out.height() / 2);
    QVERIFY2(inside.lightness() < 30, "the redacted area is black");
    QVERIFY2(out.pixelColor(20, 20).lightness() > 220, "outside the redaction the picture shows");
  }

  // Run at pixel ratios 1, 1.5 and 2 (QT_SCALE_FACTOR from the test's environment).
  void strokeLandsWhereThePointerWas() {
    QImage picture(1600, 1000, QImage::Format_RGB32);
    picture.fill(Qt::white);
    FeedbackMarkupView editor(picture, Qt::blue, Qt::white, false, {}, {});
    editor.resize(900, 680);
    editor.show();
    editor.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&editor));
    QVERIFY(QTest::qWaitForWindowExposed(&editor));
    QWidget* canvas = canvasOf(&editor);
    QTest::mouseClick(button(&editor, "feedback.markup.ink.black"), Qt::LeftButton);
    const QPoint at(canvas->width() / 3, canvas->height() / 4);
    // A press and a release without a move between them still make a mark: a single dot.
    QTest::mouseClick(canvas, Qt::LeftButton, {}, at);
    QCOMPARE(editor.marks().size(), 1);
    const auto& stroke = std::get<FeedbackMarkupStroke>(editor.marks().first());
    // Points are kept as fractions of the canvas, which is what lets them fit the full-size
    // picture later. On a canvas of 840 by 525 the click at (280, 131) is stored as about (0.333,
    // 0.250).
    QCOMPARE(stroke.points.first(),
             QPointF(double(at.x()) / canvas->width(), double(at.y()) / canvas->height()));
    const QImage shown = canvas->grab().toImage();
    const qreal ratio = shown.devicePixelRatio();
    QCOMPARE(ratio, canvas->devicePixelRatioF());
    // The grabbed image counts device pixels and the pointer's place is in logical ones: at a
    // ratio of 1.5, x = 280 is column 420. Leaving out the ratio would read the wrong spot at 1.5
    // and 2 and pass only at 1.
    const QPoint device(qRound(at.x() * ratio), qRound(at.y() * ratio));
    QVERIFY2(shown.pixelColor(device).lightness() < 40,
             qPrintable(QString("no ink under the pointer at ratio %1").arg(ratio)));
    // Six logical pixels to the side the page must still be white, so a dot that is too wide, or
    // one that has slipped to the right, fails here.
    const QPoint beside(qRound((at.x() + 6) * ratio), device.y());
    QVERIFY2(shown.pixelColor(beside).lightness() > 200, "the dot is the pen's width");
  }
};

QTEST_MAIN(PicturesSectionTests)
#include "pictures_section_tests.moc"
