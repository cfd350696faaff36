/*
 * Checks with Qt Test the rules for a form's pictures: how many more may be picked, how new bytes
 * join those held, what markup changes, how failed uploads are worded, and how image bytes are
 * measured, pasted and painted. A slot ending in _data fills a table, and the slot of the same
 * name runs once per row and reads it with QFETCH. The class has no fields, so apart from those
 * pairs no test relies on another having run.
 */
#include <QBuffer>
#include <QImageWriter>
#include <QMimeData>
#include <QWidget>
#include <QtTest>

#include "pictures/pictures.hpp"
#include "test_images.hpp"

using Source = FeedbackPicture::Source;

namespace {

QByteArray png(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  return encoded(image, "PNG");
}

// The bytes are "held-0", "held-1" and so on, so a table row can name a duplicate as a literal.
// Ids are new on every call, so a comparison has to reuse one list instead of calling this again.
QList<FeedbackPicture> picturesOf(int count) {
  QList<FeedbackPicture> pictures;
  for (int i = 0; i < count; ++i) {
    pictures.append(FeedbackPicture{QUuid::createUuid(), "held-" + QByteArray::number(i),
                                    Source::snapshot, false});
  }
  return pictures;
}

}  // namespace

class PicturesTests : public QObject {
  Q_OBJECT

 private slots:
  void pickerLimit_data() {
    QTest::addColumn<int>("have");
    QTest::addColumn<int>("limit");
    QTest::newRow("none held") << 0 << 6;
    QTest::newRow("five held") << 5 << 1;
    // The room left is 6 - have but never less than 1: with 9 held the subtraction gives -3, and
    // the expected limit is still 1.
    QTest::newRow("full") << 6 << 1;
    QTest::newRow("over full") << 9 << 1;
  }
  void pickerLimit() {
    QFETCH(int, have);
    QFETCH(int, limit);
    QCOMPARE(FeedbackPictureRules::pickerLimit(have), limit);
  }

  void adding_data() {
    QTest::addColumn<int>("held");
    QTest::addColumn<QList<QByteArray>>("incoming");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("dropped");
    // Five held leave room for one of the three, so the list ends at 6 and the other two count as
    // dropped.
    QTest::newRow("three into five") << 5 << QList<QByteArray>{"a", "b", "c"} << 6 << 2;
    // A repeat within one call is folded into the first and is not reported as dropped.
    QTest::newRow("same bytes twice in one call") << 0 << QList<QByteArray>{"a", "a"} << 1 << 0;
    QTest::newRow("empty bytes") << 2 << QList<QByteArray>{""} << 2 << 0;
    QTest::newRow("already held") << 2 << QList<QByteArray>{"held-1"} << 2 << 0;
    // The list is already full, yet only "new" counts: "held-0" is recognised as a duplicate
    // before the limit is applied, so the result is 1 and not 2.
    QTest::newRow("duplicate beyond the limit is not dropped")
        << 6 << QList<QByteArray>{"held-0", "new"} << 6 << 1;
  }
  void adding() {
    QFETCH(int, held);
    QFETCH(QList<QByteArray>, incoming);
    QFETCH(int, count);
    QFETCH(int, dropped);
    QList<FeedbackPicture> current = picturesOf(held);
    auto result = FeedbackPictureRules::adding(incoming, Source::pasted, current);
    QCOMPARE(result.pictures.size(), count);
    QCOMPARE(result.dropped, dropped);
    // Held pictures stay in front, in their order, whatever comes in. Everything after them is new
    // and is checked below; in rows that add nothing that part is empty and the loop does not run.
    QCOMPARE(result.pictures.mid(0, held), current);
    for (const FeedbackPicture& added : result.pictures.mid(held)) {
      QCOMPARE(added.source, Source::pasted);
      QVERIFY(!added.edited);
      QVERIFY(!added.id.isNull());
    }
  }

  void newPicturesKeepTheGivenOrder() {
    auto result = FeedbackPictureRules::adding({"x", "y", "z"}, Source::library, {});
    QCOMPARE(result.pictures.size(), 3);
    QCOMPARE(result.pictures[0].data, QByteArray("x"));
    QCOMPARE(result.pictures[2].data, QByteArray("z"));
    // Ids must differ even within one call, because markup finds its picture by id.
    QVERIFY(result.pictures[0].id != result.pictures[1].id);
  }

  void markupRoundTrip() {
    QList<FeedbackPicture> pictures = picturesOf(2);
    pictures.append(FeedbackPicture{QUuid::createUuid(), "sketch", Source::sketch, false});
    EditingPicture opened = EditingPicture::opening(pictures[2]);
    QVERIFY2(opened.sketch, "a fresh sketch opens in sketch mode");
    QCOMPARE(opened.id, pictures[2].id);
    QVERIFY(!EditingPicture::opening(pictures[0]).sketch);

    QList<FeedbackPicture> marked =
        FeedbackPictureRules::applyingMarkup(pictures, opened.id, "drawn");
    QCOMPARE(marked.size(), 3);
    QCOMPARE(marked[2].id, pictures[2].id);
    // The source stays sketch after markup, so opening cannot go by the source alone: this picture
    // opened in sketch mode before and must not do so now.
    QCOMPARE(marked[2].source, Source::sketch);
    QCOMPARE(marked[2].data, QByteArray("drawn"));
    QVERIFY(marked[2].edited);
    QCOMPARE(marked.mid(0, 2), pictures.mid(0, 2));
    QVERIFY2(!EditingPicture::opening(marked[2]).sketch,
             "a marked-up sketch opens as an ordinary picture");
  }

  void sourceNames() {
    QCOMPARE(FeedbackPicture::rawValue(Source::library), QString("library"));
    QCOMPARE(FeedbackPicture::label(Source::snapshot), QString("This screen"));
    QCOMPARE(FeedbackPicture::label(Source::library), QString("Photo"));
    QCOMPARE(FeedbackPicture::label(Source::sketch), QString("Sketch"));
  }

  void uploadSummary() {
    using FeedbackPictureRules::uploadSummary;
    QVERIFY(!uploadSummary({}, 3));
    // With a single picture the reason stands alone, without a count.
    QCOMPARE(uploadSummary({"HTTP 503"}, 1), std::optional<QString>("HTTP 503"));
    // The count comes from the number of reasons against the total, and only the first reason is
    // quoted.
    QCOMPARE(uploadSummary({"HTTP 503", "HTTP 500"}, 3),
             std::optional<QString>("2 of 3: HTTP 503"));
  }

  void uploadNote_data() {
    QTest::addColumn<int>("failed");
    QTest::addColumn<int>("total");
    QTest::addColumn<QString>("note");
    // A null QString in this column stands for no note at all.
    QTest::newRow("none failed") << 0 << 3 << QString();
    QTest::newRow("no pictures") << 1 << 0 << QString();
    QTest::newRow("the one picture") << 1 << 1 << "Screenshot didn't upload; your words were sent.";
    QTest::newRow("all of them") << 3 << 3 << "The pictures didn't upload; your words were sent.";
    QTest::newRow("one of three")
        << 1 << 3 << "1 of 3 pictures didn't upload; your words and the rest were sent.";
  }
  void uploadNote() {
    QFETCH(int, failed);
    QFETCH(int, total);
    QFETCH(QString, note);
    auto result = FeedbackPictureRules::uploadNote(failed, total);
    QCOMPARE(result.value_or(QString()), note);
    // QString compares null and empty as equal, so the line above would accept an empty note where
    // none is expected. This check tells the two apart.
    QCOMPARE(result.has_value(), !note.isNull());
  }

  void aspect_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<double>("aspect");
    QTest::newRow("1600 x 1000") << png(1600, 1000) << 1.6;
    // Bytes that give no size fall back to 0.75, so a caller gets a usable ratio even for empty
    // input.
    QTest::newRow("not an image") << QByteArray("nope") << 0.75;
    QTest::newRow("empty") << QByteArray() << 0.75;
  }
  void aspect() {
    QFETCH(QByteArray, bytes);
    QFETCH(double, aspect);
    QCOMPARE(FeedbackPictureImage::aspect(bytes), aspect);
  }

  // A 400 by 100 picture after a quarter turn is 100 by 400, which gives 0.25. A result of 4 would
  // mean the orientation tag was ignored.
  void aspectFollowsOrientation() {
    QImage image(400, 100, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setTransformation(QImageIOHandler::TransformationRotate90);
    QVERIFY(writer.write(image));
    QCOMPARE(FeedbackPictureImage::aspect(jpeg), 0.25);
    // Qt's writer turns the pixels themselves; a camera writes the tag.
    QCOMPARE(FeedbackPictureImage::aspect(withExifOrientation(encoded(image, "JPEG"), 8)), 0.25);
  }

  void pastedImageTakesTheOfferedBytes() {
    QMimeData mime;
    mime.setText("caption");
    // These bytes are no real PNG, so the test passes only if they are handed on without being
    // decoded. The text set beside them must not win over the image.
    mime.setData("image/png", "png-bytes");
    auto pasted = FeedbackPastedImage::fromMimeData(&mime);
    QVERIFY(pasted);
    QCOMPARE(pasted->data, QByteArray("png-bytes"));
    QMimeData text;
    text.setText("just words");
    QVERIFY(!FeedbackPastedImage::fromMimeData(&text));
  }

  void viewPaintsPictureOrPlaceholder() {
    auto centre = [](const QByteArray& bytes) {
      std::unique_ptr<QWidget> view(FeedbackPictureImage::view(bytes));
      view->resize(80, 40);
      QImage shot = view->grab().toImage();
      // The centre is taken from the grabbed image's own size, since on a scaled display it has
      // more pixels than the 80 by 40 widget.
      return shot.pixelColor(shot.width() / 2, shot.height() / 2);
    };
    // PNG is lossless and the picture has one colour and the view's 2:1 shape, so the centre can
    // be compared exactly.
    QCOMPARE(centre(png(40, 20)), QColor(Qt::darkCyan));
    QVERIFY2(centre("broken") != QColor(Qt::darkCyan), "undecodable bytes show the placeholder");
  }
};

QTEST_MAIN(PicturesTests)
#include "pictures_tests.moc"
