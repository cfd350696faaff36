// The pictures section's intake on its own, without a widget: files and drops on their way in,
// the room a report has, pictures that cannot be read, and arrivals thrown away or pressed on
// their way.
#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QUrl>

#include "composer/picture_intake.hpp"
#include "composer/picture_workers.hpp"
#include "worker_gate.hpp"

using FeedbackWidgets::PictureIntake;
using Source = FeedbackPicture::Source;

namespace {

QByteArray encoded(QColor color, QSize size = {320, 200}) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

QString write(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
  const QString path = dir.filePath(name);
  QFile out(path);
  out.open(QIODevice::WriteOnly);
  out.write(bytes);
  return path;
}

QList<FeedbackPicture> held(int count) {
  QList<FeedbackPicture> list;
  for (int i = 0; i < count; ++i) {
    list.append(
        {QUuid::createUuid(), encoded(QColor::fromHsv(i * 50, 200, 200)), Source::pasted, false});
  }
  return list;
}

bool settled(const PictureIntake& intake) {
  return intake.pending() == 0 && intake.arriving() == 0;
}

}  // namespace

class PictureIntakeTests : public QObject {
  Q_OBJECT

 private slots:
  void mimeRulesTellPicturesFromText() {
    QTemporaryDir dir;
    const QString png = write(dir, "shot.png", encoded(Qt::red));
    const QString text = write(dir, "notes.txt", "words");
    struct Case {
      const char* name;
      std::function<void(QMimeData&)> fill;
      bool offers;
      bool copiesFiles;
    };
    const QList<Case> cases = {
        {"text only", [](QMimeData& m) { m.setText("hello"); }, false, false},
        {"a web address", [](QMimeData& m) { m.setUrls({QUrl("https://example.com/a.png")}); },
         false, false},
        {"a picture file", [&](QMimeData& m) { m.setUrls({QUrl::fromLocalFile(png)}); }, true,
         true},
        {"a text file", [&](QMimeData& m) { m.setUrls({QUrl::fromLocalFile(text)}); }, true, false},
        {"image data", [](QMimeData& m) { m.setData("image/png", encoded(Qt::blue)); }, true,
         false},
    };
    QVERIFY(!FeedbackWidgets::offersPicture(nullptr));
    for (const Case& test : cases) {
      QMimeData mime;
      test.fill(mime);
      QVERIFY2(FeedbackWidgets::offersPicture(&mime) == test.offers, test.name);
      QVERIFY2(FeedbackWidgets::copiesPictureFiles(&mime) == test.copiesFiles, test.name);
    }
  }

  // Good files join as photos with the tile picture they showed on the way (no second decode);
  // a broken file and a missing one never join, and the note counts them.
  void filesJoinConvertedAndTheUnreadableAreNoted() {
    QTemporaryDir dir;
    QStringList paths;
    for (int i = 0; i < 3; ++i) {
      paths << write(dir, QString("photo-%1.png").arg(i),
                     encoded(QColor::fromHsv(i * 90, 200, 200)));
    }
    paths << write(dir, "broken.png", "not a picture at all");
    paths << dir.filePath("gone.png");
    PictureIntake intake({});
    QSignalSpy notes(&intake, &PictureIntake::noted);
    int joinedWithoutTilePicture = 0;
    connect(&intake, &PictureIntake::listChanged, this, [&] {
      for (const FeedbackPicture& picture : intake.pictures()) {
        joinedWithoutTilePicture += intake.thumbnail(picture.id).isNull() ? 1 : 0;
      }
    });
    intake.addFiles(paths);
    QCOMPARE(intake.arriving(), 5);
    QTRY_VERIFY(settled(intake));
    QCOMPARE(intake.pictures().size(), 3);
    for (const FeedbackPicture& picture : intake.pictures()) {
      QCOMPARE(picture.source, Source::library);
      QVERIFY(!QImage::fromData(picture.data).isNull());
    }
    QVERIFY2(joinedWithoutTilePicture == 0, "each keeps the tile picture it showed on the way");
    QCOMPARE(notes.last().first().value<std::optional<QString>>(),
             std::optional<QString>("2 pictures couldn't be read and were left out."));
  }

  // Dropped one by one onto four held pictures: two join, the third is noted, and the tiles
  // shown never outnumber the room at any change.
  void dropsBeyondTheRoomAreNotedAndNeverShown() {
    QTemporaryDir dir;
    QMimeData mime;
    QList<QUrl> urls;
    for (int i = 0; i < 3; ++i) {
      urls << QUrl::fromLocalFile(write(dir, QString("drop-%1.png").arg(i),
                                        encoded(QColor::fromHsv(i * 70 + 20, 90, 240))));
    }
    mime.setUrls(urls);
    PictureIntake intake(held(4));
    int mostShown = 0;
    connect(&intake, &PictureIntake::listChanged, this,
            [&] { mostShown = std::max(mostShown, intake.shownCount()); });
    QSignalSpy notes(&intake, &PictureIntake::noted);
    QVERIFY(intake.receive(&mime));
    QTRY_VERIFY(settled(intake));
    QCOMPARE(intake.pictures().size(), 6);
    QCOMPARE(mostShown, 6);
    QCOMPARE(notes.last().first().value<std::optional<QString>>(),
             std::optional<QString>("A report holds 6 pictures; 1 didn't fit."));
    QVERIFY(!intake.receive(nullptr));
  }

  void aHeldPictureThatCannotBeReadLeavesWithANote() {
    QList<FeedbackPicture> list = held(2);
    list.insert(1, {QUuid::createUuid(), "garbage", Source::library, false});
    PictureIntake intake(list);
    QSignalSpy notes(&intake, &PictureIntake::noted);
    QTRY_COMPARE(intake.pictures().size(), 2);
    QTRY_COMPARE(intake.pending(), 0);
    QCOMPARE(intake.pictures(), (QList<FeedbackPicture>{list[0], list[2]}));
    QCOMPARE(notes.size(), 1);
    QCOMPARE(notes.first().first().value<std::optional<QString>>(),
             std::optional<QString>("1 picture couldn't be read and was left out."));
  }

  // Between its tile's small decode and its conversion a picture can be thrown away (its
  // conversion is then ignored and waiters run at once) or pressed to be marked up.
  void anArrivalThrownAwayOrPressedOnItsWay() {
    QTemporaryDir dir;
    const QString path = write(dir, "photo.png", encoded(Qt::magenta));
    for (const bool pressed : {false, true}) {
      PictureIntake intake({});
      QSignalSpy toEdit(&intake, &PictureIntake::readyToEdit);
      bool arrived = false;
      {
        WorkerGate gate;
        intake.addFiles({path});
        intake.whenArrived([&] { arrived = true; });
        gate.passDecodes();
        QTRY_COMPARE(intake.shownArrivals().size(), 1);
        const QUuid id = intake.shownArrivals().first()->id;
        QVERIFY(intake.isArriving(id));
        if (pressed) {
          intake.editOnArrival(id);
        } else {
          QVERIFY(intake.dropArrival(id));
          QVERIFY2(arrived, "nothing is on its way any more");
          QVERIFY(!intake.dropArrival(id));
        }
        QVERIFY(intake.awaitsArrival() == pressed);
      }
      QTRY_COMPARE(intake.pending(), 0);
      QVERIFY(arrived);
      QCOMPARE(intake.pictures().size(), pressed ? 1 : 0);
      QCOMPARE(toEdit.size(), pressed ? 1 : 0);
      if (pressed) {
        QCOMPARE(toEdit.first().first().toUuid(), intake.pictures().first().id);
      }
    }
  }
};

// A GUI application without widgets: the intake needs none.
int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  PictureIntakeTests tests;
  return QTest::qExec(&tests, argc, argv);
}

#include "picture_intake_tests.moc"
