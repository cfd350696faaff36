// The markup editor's rules with their published numbers, stroke paths, and the export that
// burns strokes, redactions and crops into a picture.
#include <QImage>
#include <QPainter>
#include <QtTest>

#include "pictures/pictures.hpp"

namespace Rules = FeedbackMarkupRules;
using FeedbackMarkupInk::black;

namespace {

QImage filled(QSize size, QColor color) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(color);
  return image;
}

QImage exported(const QImage& picture, const QList<FeedbackMarkupMark>& marks, QSizeF shown) {
  auto bytes = FeedbackMarkup::flatten(picture, marks, shown);
  if (!bytes) {
    return {};
  }
  QImage decoded = QImage::fromData(*bytes, "JPEG");
  return decoded;
}

bool dark(QColor color) {
  return color.red() < 60 && color.green() < 60 && color.blue() < 60;
}

// The number of dark pixels along one column, the thickness of a horizontal mark.
int darkRun(const QImage& image, int x) {
  int run = 0;
  for (int y = 0; y < image.height(); ++y) {
    run += dark(image.pixelColor(x, y)) ? 1 : 0;
  }
  return run;
}

}  // namespace

class MarkupTests : public QObject {
  Q_OBJECT

 private slots:
  void exportSize_data() {
    QTest::addColumn<QSize>("pixels");
    QTest::addColumn<QSize>("size");
    QTest::newRow("small picture is raised to 1600") << QSize(1000, 500) << QSize(1600, 800);
    QTest::newRow("large picture is capped at 2048") << QSize(4000, 3000) << QSize(2048, 1536);
    QTest::newRow("in between keeps its size") << QSize(1800, 1200) << QSize(1800, 1200);
    QTest::newRow("portrait") << QSize(3000, 4000) << QSize(1536, 2048);
    QTest::newRow("rounds to nearest") << QSize(1000, 333) << QSize(1600, 533);
    QTest::newRow("no pixels") << QSize(0, 0) << QSize(0, 0);
  }
  void exportSize() {
    QFETCH(QSize, pixels);
    QFETCH(QSize, size);
    QCOMPARE(Rules::exportSize(pixels), size);
  }

  void sizeRules() {
    QCOMPARE(Rules::fitted({1600, 1000}, {800, 800}), QSizeF(800, 500));
    QCOMPARE(Rules::fitted({1000, 3000}, {700, 500}), QSizeF(166, 500));
    QCOMPARE(Rules::fitted({0, 1000}, {800, 800}), QSizeF(0, 0));
    QCOMPARE(Rules::fitted({100, 100}, {800, -1}), QSizeF(0, 0));
    QCOMPARE(Rules::rescale(800, 1600), 2.0);
    QCOMPARE(Rules::rescale(0, 1600), 1.0);
    QCOMPARE(Rules::unit({200, 150}, {800, 600}), QPointF(0.25, 0.25));
    QCOMPARE(Rules::unit({-20, 900}, {800, 600}), QPointF(0, 1));
    QCOMPARE(Rules::unit({20, 30}, {0, 600}), QPointF(0, 0.05));
    QVERIFY(!Rules::cancelAsksFirst(0));
    QVERIFY(Rules::cancelAsksFirst(1));
  }

  void preview_data() {
    QTest::addColumn<QSizeF>("image");
    QTest::addColumn<QSize>("size");
    QTest::newRow("wide is capped at 188") << QSizeF(3000, 1000) << QSize(188, 63);
    QTest::newRow("narrow is raised to 76") << QSizeF(500, 1000) << QSize(76, 132);
    QTest::newRow("square") << QSizeF(1000, 1000) << QSize(132, 132);
    QTest::newRow("no size") << QSizeF(0, 0) << QSize(76, 132);
  }
  void preview() {
    QFETCH(QSizeF, image);
    QFETCH(QSize, size);
    QCOMPARE(Rules::preview(image), size);
  }

  void joined_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("spoken");
    QTest::addColumn<QString>("message");
    QTest::newRow("no words keeps the typed text as it is") << " hi "
                                                            << "  \n"
                                                            << " hi ";
    QTest::newRow("blank typed text gives the words") << "  \n "
                                                      << " it broke "
                                                      << "it broke";
    QTest::newRow("both joined by an empty line") << " hi\n"
                                                  << " it broke"
                                                  << "hi\n\nit broke";
  }
  void joined() {
    QFETCH(QString, typed);
    QFETCH(QString, spoken);
    QFETCH(QString, message);
    QCOMPARE(Rules::joined(typed, spoken), message);
  }

  void clock_data() {
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("75.4") << 75.4 << "1:15";
    QTest::newRow("half rounds up") << 59.5 << "1:00";
    QTest::newRow("negative") << -3.0 << "0:00";
    QTest::newRow("ten minutes") << 600.0 << "10:00";
    QTest::newRow("seconds two digits") << 7.2 << "0:07";
  }
  void clock() {
    QFETCH(double, seconds);
    QFETCH(QString, text);
    QCOMPARE(Rules::clock(seconds), text);
  }

  void inksInOrderWithNamesAndIdentifiers() {
    QStringList names;
    for (FeedbackMarkupInk ink : FeedbackMarkupInks::allCases) {
      names << FeedbackMarkupInks::name(ink) + "/" + FeedbackMarkupInks::rawValue(ink);
    }
    QCOMPARE(names,
             QStringList({"Red/red", "Yellow/yellow", "Blue/blue", "White/white", "Black/black"}));
    QCOMPARE(FeedbackMarkupInks::color(FeedbackMarkupInk::blue),
             QColor::fromRgbF(0.04f, 0.52f, 1.0f));
  }

  void pathsScaleUnitPointsAndDrawATapAsADot() {
    QVERIFY(FeedbackMarkup::path({}, {100, 100}).isEmpty());
    const QPainterPath line =
        FeedbackMarkup::path({{{0, 0}, {0.5, 1}, {1, 0.5}}, black}, {200, 100});
    QCOMPARE(line.elementCount(), 3);
    QCOMPARE(QPointF(line.elementAt(1)), QPointF(100, 100));
    QCOMPARE(QPointF(line.elementAt(2)), QPointF(200, 50));
    const QPainterPath tap = FeedbackMarkup::path({{{0.5, 0.5}}, black}, {200, 100});
    QCOMPARE(tap.elementCount(), 2);
    QCOMPARE(QPointF(tap.elementAt(1)), QPointF(100.01, 50.01));
  }

  void exportedMarksKeepTheirThicknessRelativeToThePicture() {
    // Shown 800 wide, exported 1600 wide: the 5-point pen becomes 10 pixels.
    const QImage picture = filled({1600, 1000}, Qt::white);
    const FeedbackMarkupStroke across{{{0.1, 0.5}, {0.9, 0.5}}, black};
    const QImage out = exported(picture, {across}, {800, 500});
    QCOMPARE(out.size(), QSize(1600, 1000));
    QVERIFY2(qAbs(darkRun(out, 800) - 10) <= 1, qPrintable(QString::number(darkRun(out, 800))));
    QVERIFY(!dark(out.pixelColor(800, 480)));
    // The same stroke drawn on a picture shown 400 wide is twice as thick once exported.
    const QImage wider = exported(picture, {across}, {400, 250});
    QVERIFY(qAbs(darkRun(wider, 800) - 20) <= 1);
  }

  void tapLeavesADotOfThePensWidth() {
    const QImage out = exported(filled({1600, 1000}, Qt::white),
                                {FeedbackMarkupStroke{{{0.5, 0.5}}, black}}, {1600, 1000});
    QVERIFY(dark(out.pixelColor(800, 500)));
    QVERIFY(qAbs(darkRun(out, 800) - 5) <= 1);
    QVERIFY(!dark(out.pixelColor(806, 500)));
  }

  void largePictureExportsAtTheCap() {
    const QImage out = exported(filled({4000, 3000}, Qt::gray), {}, {800, 600});
    QCOMPARE(out.size(), QSize(2048, 1536));
  }

  void untouchedPictureKeepsItsSizeAndContent() {
    QImage picture = filled({1800, 1200}, Qt::white);
    QPainter(&picture).fillRect(0, 0, 900, 1200, QColor(30, 120, 200));
    const QImage out = exported(picture, {}, {900, 600});
    QCOMPARE(out.size(), QSize(1800, 1200));
    for (QPoint p : {QPoint(100, 100), QPoint(1700, 1100), QPoint(880, 600)}) {
      const QColor a = picture.pixelColor(p), b = out.pixelColor(p);
      QVERIFY2(
          qAbs(a.red() - b.red()) + qAbs(a.green() - b.green()) + qAbs(a.blue() - b.blue()) < 12,
          "an export without marks shows the picture as it was");
    }
  }

  void redactionIsBurntInAsSolidBlack() {
    QImage picture = filled({1600, 1000}, Qt::white);
    QPainter(&picture).fillRect(400, 250, 800, 500, Qt::yellow);
    const QImage out = exported(
        picture, {FeedbackMarkupRedaction{FeedbackMarkup::unitRect({0.75, 0.75}, {0.25, 0.25})}},
        {800, 500});
    for (int x = 410; x < 1190; x += 60) {
      for (int y = 260; y < 740; y += 60) {
        QVERIFY2(dark(out.pixelColor(x, y)), "nothing of the redacted area shows through");
      }
    }
    QVERIFY(!dark(out.pixelColor(380, 500)));
  }

  void cropExportsOnlyTheFrameWithItsMarks() {
    QImage picture = filled({2000, 1000}, Qt::red);
    QPainter(&picture).fillRect(1000, 0, 1000, 1000, Qt::blue);
    // A stroke across the right half's middle, then a crop to the right half.
    const QList<FeedbackMarkupMark> marks{FeedbackMarkupStroke{{{0.55, 0.5}, {0.95, 0.5}}, black},
                                          FeedbackMarkupCrop{{0.5, 0, 0.5, 1}}};
    const QImage out = exported(picture, marks, {1000, 500});
    QCOMPARE(out.size(), QSize(1600, 1600));
    QVERIFY2(out.pixelColor(20, 20).blue() > 200 && out.pixelColor(20, 20).red() < 60,
             "only the frame is exported");
    QVERIFY(dark(out.pixelColor(800, 800)));
    // Shown 500 points wide, the frame exports 1600 wide: the mark is 16 pixels thick.
    QVERIFY2(qAbs(darkRun(out, 800) - 16) <= 1, qPrintable(QString::number(darkRun(out, 800))));
  }

  void latestCropCounts() {
    const QList<FeedbackMarkupMark> marks{FeedbackMarkupCrop{{0, 0, 0.5, 0.5}},
                                          FeedbackMarkupCrop{{0.2, 0.2, 0.3, 0.3}}};
    QCOMPARE(FeedbackMarkup::cropFrame(marks), QRectF(0.2, 0.2, 0.3, 0.3));
    QCOMPARE(FeedbackMarkup::cropFrame({}), QRectF(0, 0, 1, 1));
    QCOMPARE(FeedbackMarkup::unitRect({1.4, 0.8}, {0.2, -1}), QRectF(0.2, 0, 0.8, 0.8));
  }

  void nothingToExport() {
    QVERIFY(!FeedbackMarkup::flatten(QImage(), QList<FeedbackMarkupStroke>{}, {100, 100}));
    QVERIFY(!FeedbackMarkup::flatten(
        filled({100, 100}, Qt::white),
        QList<FeedbackMarkupMark>{FeedbackMarkupCrop{{0.5, 0.5, 0, 0}}}, {100, 100}));
  }

  void blankPageIsAWhiteSketchPage() {
    const QImage page = FeedbackMarkup::blankPage();
    QCOMPARE(page.size(), QSize(1600, 1000));
    QCOMPARE(page.pixelColor(800, 500), QColor(Qt::white));
  }
};

QTEST_MAIN(MarkupTests)
#include "markup_tests.moc"
