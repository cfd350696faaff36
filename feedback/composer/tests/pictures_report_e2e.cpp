// A report with three pictures from the composer to the local feedback service, through the
// real delivery: the snapshot marked up with the pen, a file with part of it blacked out, and a
// file sent as it is. The service must hold three JPEGs: the marks and the black area in them.
//
//   composer ── real widgets, mouse drags ──> FeedbackMarkupView ──> pictures
//      │ Send
//      ▼
//   Feedback::deliverOutcome ── HTTPS ──> tools/feedback-service (own CA, temp folder)
//                                          screenshots/<id>, <id>.type, reports/*.json
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "composer/composer.hpp"
#include "composer/markup_view.hpp"
#include "composer/pictures_pane.hpp"
#include "platform/platform.hpp"
#include "testing/local_service.hpp"

namespace {

// Sends three plain-coloured pictures through a real FeedbackView and then reads what a locally
// started service has stored on disk. The page colour doubles as each picture's identity: blue is
// the snapshot, white the file to redact, green the file left alone, and near recognises them
// after JPEG encoding. The environment and the Feedback settings are put in place before the view
// is made. The two markups run one after the other, since openEditor takes whatever sheet is open,
// and the folders are read only once the view has a report code.
QImage page(QColor color) {
  QImage image(1600, 1000, QImage::Format_RGB32);
  image.fill(color);
  return image;
}

QString writePng(const QString& path, const QImage& image) {
  image.save(path, "PNG");
  return path;
}

// Adds the differences of the three channels and compares the sum with the tolerance, which itself
// is already too far. A JPEG that turns (40, 90, 160) into (44, 88, 165) is 4 + 2 + 5 = 11 away
// and still matches, while green and white are 510 apart.
bool near(QColor a, QColor b, int tolerance = 40) {
  return qAbs(a.red() - b.red()) + qAbs(a.green() - b.green()) + qAbs(a.blue() - b.blue()) <
         tolerance;
}

// Clicks the tile, waits up to 10 s for the sheet and up to 5 s more for its canvas to be wider
// than 100 pixels, because drag turns fractions into pixels from the canvas size at that moment.
// Gives null when either wait runs out, so callers check the result before using it.
FeedbackMarkupView* openEditor(FeedbackWidgets::PicturesPane* pane, QWidget* tile) {
  QTest::mouseClick(tile, Qt::LeftButton);
  if (!QTest::qWaitFor([&] { return pane->markupSheet() != nullptr; }, 10000)) {
    return nullptr;
  }
  auto* editor = pane->markupSheet()->findChild<FeedbackMarkupView*>();
  QWidget* canvas = editor->findChild<QWidget*>("feedback.markup.canvas");
  return QTest::qWaitFor([&] { return canvas->width() > 100; }, 5000) ? editor : nullptr;
}

// Takes both ends as fractions of the canvas, so a test needs no knowledge of the window's size:
// on a canvas of 800 by 500, {0.1, 0.5} is pixel (80, 250). Ten moves lie between press and
// release, the last of them at the end point.
void drag(QWidget* canvas, QPointF from, QPointF to) {
  auto at = [&](QPointF unit) {
    return QPoint(qRound(unit.x() * canvas->width()), qRound(unit.y() * canvas->height()));
  };
  QTest::mousePress(canvas, Qt::LeftButton, {}, at(from));
  for (int step = 1; step <= 10; ++step) {
    QTest::mouseMove(canvas, at(from + (to - from) * step / 10.0));
  }
  QTest::mouseRelease(canvas, Qt::LeftButton, {}, at(to));
}

}  // namespace

class PicturesReportE2E : public QObject {
  Q_OBJECT

 private slots:
  void threePicturesReachTheServiceAsJpegsWithTheirMarks() {
    QTemporaryDir home;
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
      qputenv(name, QFile::encodeName(home.filePath(name)));
    }
    LocalService service;
    QVERIFY2(service.start(home.path()), "the local feedback service starts");
    // The address and the certificate file are asked of the service only after start has
    // succeeded, and both are set before the view exists.
    qputenv("LOOMSTEAD_FEEDBACK_URL", service.url().toUtf8());
    qputenv("LOOMSTEAD_CA_FILE", QFile::encodeName(service.caFile()));
    FeedbackPlatform::setStandardDefaults(FeedbackPlatform::makeMemoryStore());
    FeedbackPlatform::setCloudStore(FeedbackPlatform::makeMemoryStore());
    Feedback::setAppKey("velloro-mac");
    Feedback::setIngestKey("k-123");
    Feedback::setProductName("Velloro");
    Feedback::setSnapshotAttachedByDefault(true);

    const QByteArray snapshot =
        FeedbackPlatform::encodeJpeg(page(QColor(40, 90, 160)), 0.9).value_or(QByteArray());
    FeedbackView view(FeedbackIntent::bug, snapshot);
    view.resize(460, 640);
    view.show();
    auto* pane = view.findChild<FeedbackWidgets::PicturesPane*>("feedback.pictures");
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(writePng(home.filePath("private.png"), page(Qt::white))),
                   QUrl::fromLocalFile(writePng(home.filePath("plain.png"), page(Qt::green)))});
    QVERIFY(pane->received(&files));
    // The snapshot and the two files make three. The next check also waits for the tiles to be
    // drawn, so the clicks below meet finished pictures.
    QTRY_COMPARE_WITH_TIMEOUT(view.pictures().size(), 3, 10000);
    QTRY_VERIFY(pane->pending() == 0 && pane->tilesDecoded());

    // The snapshot: a red line across its middle.
    FeedbackMarkupView* editor = openEditor(pane, view.findChild<QWidget*>("feedback.picture.0"));
    QVERIFY(editor);
    drag(editor->findChild<QWidget*>("feedback.markup.canvas"), {0.1, 0.5}, {0.9, 0.5});
    editor->findChild<QAbstractButton*>("feedback.markup.use")->click();
    // Waits for the sheet to be gone as well as for the edit: openEditor only asks whether a sheet
    // exists, and one still closing would hand it the old editor.
    QTRY_VERIFY_WITH_TIMEOUT(view.pictures()[0].edited && !pane->markupSheet(), 10000);

    // The private file: its middle blacked out.
    // Dropped files arrive in the order given.
    editor = openEditor(pane, view.findChild<QWidget*>("feedback.picture.1"));
    QVERIFY(editor);
    // Without this choice the drag would draw with the pen, as it did on the snapshot.
    editor->findChild<QAbstractButton*>("feedback.markup.redact")->click();
    // The black area covers the middle half each way, so the picture's centre lies inside it,
    // while the points read later at a tenth and at a fifth of the height lie outside.
    drag(editor->findChild<QWidget*>("feedback.markup.canvas"), {0.25, 0.25}, {0.75, 0.75});
    editor->findChild<QAbstractButton*>("feedback.markup.use")->click();
    QTRY_VERIFY_WITH_TIMEOUT(view.pictures()[1].edited && !pane->markupSheet(), 10000);

    QTest::keyClicks(view.findChild<QPlainTextEdit*>("feedback.message.editor"),
                     "The card number shows in the checkout.");
    QTest::mouseClick(view.findChild<QAbstractButton*>("feedback.send"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(view.code().has_value(), 30000);

    QDir reports(service.folder() + "/reports");
    const QStringList stored = reports.entryList(QDir::Files);
    QCOMPARE(stored.size(), 1);
    QFile reportFile(reports.filePath(stored.first()));
    QVERIFY(reportFile.open(QIODevice::ReadOnly));
    const QJsonObject document =
        QJsonDocument::fromJson(reportFile.readAll()).object().value("document").toObject();
    QCOMPARE(document.value("screenshot_urls").toArray().size(), 3);

    QDir uploads(service.folder() + "/screenshots");
    int marked = 0, redacted = 0, plain = 0;
    for (const QString& name : uploads.entryList({"*.type"}, QDir::Files)) {
      QFile type(uploads.filePath(name));
      QVERIFY(type.open(QIODevice::ReadOnly));
      QCOMPARE(type.readAll(), QByteArray("image/jpeg"));
      // Cuts the five characters of ".type" to get the picture's own file name: "abc.type" leads
      // to "abc".
      QFile body(uploads.filePath(name.chopped(5)));
      QVERIFY(body.open(QIODevice::ReadOnly));
      const QByteArray bytes = body.readAll();
      QVERIFY2(bytes.startsWith("\xFF\xD8\xFF"), "every upload is a JPEG");
      const QImage image = QImage::fromData(bytes, "JPEG");
      QVERIFY(!image.isNull());
      const QColor middle = image.pixelColor(image.width() / 2, image.height() / 2);
      // The corner tells which picture this is, whatever order the folder lists them in. At 1600
      // by 1000 it is pixel (160, 100), clear of the pen line and of the black area.
      const QColor corner = image.pixelColor(image.width() / 10, image.height() / 10);
      if (near(corner, QColor(40, 90, 160))) {
        // The page's own red is 40, so a snapshot that lost its mark cannot pass.
        QVERIFY2(middle.red() > 200 && middle.green() < 110, "the pen's mark is in the snapshot");
        ++marked;
      } else if (near(corner, Qt::white)) {
        QVERIFY2(middle.lightness() < 20, "the redacted area is black");
        // A point above the black area must still be white: at a height of 1000 it is row 200, and
        // the redaction starts at row 250. A picture blacked out as a whole would fail here.
        QVERIFY(image.pixelColor(image.width() / 2, image.height() / 5).lightness() > 230);
        ++redacted;
      } else if (near(corner, Qt::green)) {
        QVERIFY(near(middle, Qt::green));
        ++plain;
      }
    }
    // A picture whose corner matches none of the three colours adds to no count, so it shows up
    // here as a missing one, as does a colour stored twice.
    QCOMPARE(marked, 1);
    QCOMPARE(redacted, 1);
    QCOMPARE(plain, 1);
  }
};

QTEST_MAIN(PicturesReportE2E)
#include "pictures_report_e2e.moc"
