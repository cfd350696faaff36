// Pictures benchmark, in the real composer on the offscreen platform:
//  1. a 12-megapixel camera JPEG dropped on the composer until its tile shows the picture
//     (as a file and as image data), goal < 100 ms, and on until the picture is ready to go
//     with the report;
//  2. export of a marked 4000 x 3000 picture (20 drawn strokes and a redaction), goal < 200 ms;
//  3. the longest stall of the main thread while six such photos are dropped one after the
//     other and a 12-megapixel snapshot opens with the composer, goal <= 16 ms.
// Medians of ROUNDS runs (argument 1, default 7). Prints one table.
//
// The pictures section is driven as a person drives it: drags that enter and drop on it, a
// press of its Paste button; a tile counts as shown once it is painted with its picture.
//
// On an X display, two more modes measure a paste from another program's clipboard:
//   pictures-bench --hold-png PATH       holds the file's bytes on the clipboard as image/png
//   pictures-bench --paste ROUNDS        pastes it into the composer ROUNDS times: the longest
//                                        main-thread stall (goal <= 16 ms) and paste -> ready
#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QMimeData>
#include <QMouseEvent>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cstdio>

#include "composer/composer.hpp"
#include "look/look.hpp"
#include "platform/platform.hpp"

namespace {

// A camera-like picture: smooth light with fine noise, so the JPEG has a camera's size.
QImage photo(QSize size, quint32 seed) {
  QImage image(size, QImage::Format_RGB32);
  QRandomGenerator random(seed);
  for (int y = 0; y < size.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < size.width(); ++x) {
      const int noise = int(random.bounded(24u));
      line[x] =
          qRgb((x * 200 / size.width() + noise) & 0xff, (y * 180 / size.height() + noise) & 0xff,
               (120 + noise + int(seed * 13)) & 0xff);
    }
  }
  return image;
}

double median(QList<double> values) {
  std::sort(values.begin(), values.end());
  return values.isEmpty() ? 0 : values[values.size() / 2];
}

bool waitFor(const std::function<bool()>& done, int timeoutMs = 20000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeoutMs) {
      return false;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  }
  return true;
}

// A person's drag that ends over `target`: it enters, then drops. True when the drop was taken.
bool dropOn(QWidget* target, const QMimeData& mime) {
  const QPointF at = QRectF(target->rect()).center();
  QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  if (!enter.isAccepted()) {
    return false;
  }
  QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
  return drop.isAccepted();
}

// A press and release of the left button in the middle of `button`.
void click(QWidget* button) {
  const QPointF at = QRectF(button->rect()).center();
  const QPointF global = button->mapToGlobal(at);
  QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(button, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(button, &release);
}

// A tile still decoding is one flat fill; painted with its picture, its middle varies.
bool showsPicture(QWidget* tile) {
  const QImage middle =
      tile->grab(QRect(tile->rect().center() - QPoint(10, 10), QSize(20, 20))).toImage();
  const QRgb first = middle.pixel(0, 0);
  for (int y = 0; y < middle.height(); ++y) {
    for (int x = 0; x < middle.width(); ++x) {
      if (middle.pixel(x, y) != first) {
        return true;
      }
    }
  }
  return false;
}

struct Composer {
  FeedbackView view;
  QWidget* pictures;  // the pictures section
  explicit Composer(std::optional<QByteArray> snapshot = std::nullopt)
      : view(FeedbackIntent::bug, std::move(snapshot)) {
    view.resize(460, 580);
    view.show();
    pictures = view.findChild<QWidget*>(QStringLiteral("feedback.pictures"));
    waitFor([&] { return shown(int(view.pictures().size())); });
    QCoreApplication::processEvents();
  }
  QWidget* tile(int index) const {
    auto* tile = view.findChild<QWidget*>(QStringLiteral("feedback.picture.%1").arg(index));
    return tile != nullptr && tile->isVisible() ? tile : nullptr;
  }
  // `count` pictures ready to go with the report, each tile painted with its picture.
  bool shown(int count) const {
    if (view.pictures().size() != count) {
      return false;
    }
    for (int i = 0; i < count; ++i) {
      QWidget* shownTile = tile(i);
      if (shownTile == nullptr || !showsPicture(shownTile)) {
        return false;
      }
    }
    return true;
  }
  // The first tile painted with its picture, whether or not the picture has arrived yet.
  bool firstTileShown() const {
    QWidget* first = tile(0);
    return first != nullptr && showsPicture(first);
  }
};

struct DropTimes {
  double tile = -1;   // the tile painted with the picture
  double ready = -1;  // the picture in the list, converted for the report
};

DropTimes drop(const QMimeData& mime) {
  Composer composer;
  DropTimes times;
  QElapsedTimer clock;
  clock.start();
  if (!dropOn(composer.pictures, mime) || !waitFor([&] { return composer.firstTileShown(); })) {
    return times;
  }
  times.tile = clock.nsecsElapsed() / 1e6;
  if (waitFor([&] { return composer.shown(1); })) {
    times.ready = clock.nsecsElapsed() / 1e6;
  }
  return times;
}

// Measures the longest gap between main-thread timer ticks while work runs.
class StallProbe : public QObject {
 public:
  StallProbe() {
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, [this] {
      const qint64 now = clock_.nsecsElapsed();
      longest_ = std::max(longest_, now - last_);
      last_ = now;
    });
  }
  void start() {
    clock_.start();
    last_ = 0;
    longest_ = 0;
    timer_.start(1);
  }
  double longestMs() const { return longest_ / 1e6; }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 last_ = 0;
  qint64 longest_ = 0;
};

}  // namespace

// Another program's clipboard holding a picture file, until it is ended.
int holdPng(QApplication& app, const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    return 1;
  }
  auto* mime = new QMimeData;
  mime->setData(QStringLiteral("image/png"), file.readAll());
  QGuiApplication::clipboard()->setMimeData(mime);
  std::puts("ready");
  std::fflush(stdout);
  return app.exec();
}

int pasteRounds(int rounds) {
  QList<double> stalls, ready;
  for (int r = 0; r < rounds; ++r) {
    Composer composer;
    StallProbe probe;
    QElapsedTimer clock;
    probe.start();
    clock.start();
    auto* paste =
        composer.pictures->findChild<QAbstractButton*>(QStringLiteral("feedback.pictures.paste"));
    if (paste == nullptr || !paste->isEnabled()) {
      std::fprintf(stderr, "the Paste button does not offer the copied picture\n");
      return 1;
    }
    click(paste);
    if (!waitFor([&] { return composer.shown(1); }, 120000)) {
      std::fprintf(stderr, "the pasted picture did not arrive\n");
      return 1;
    }
    ready << clock.nsecsElapsed() / 1e6;
    stalls << probe.longestMs();
  }
  std::printf("%-58s %10.1f %8s\n", "longest main-thread stall pasting a 144 MB PNG",
              median(stalls), "<= 16");
  std::printf("%-58s %10.1f %8s\n", "  144 MB PNG pasted -> ready to send", median(ready), "");
  return 0;
}

int main(int argc, char** argv) {
  const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
  const bool onDisplay = mode == "--hold-png" || mode == "--paste";
  if (!onDisplay) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QApplication app(argc, argv);
  if (mode == "--hold-png" && argc > 2) {
    return holdPng(app, QString::fromLocal8Bit(argv[2]));
  }
  FeedbackPlatform::setStandardDefaults(FeedbackPlatform::makeMemoryStore());
  FeedbackPlatform::setCloudStore(FeedbackPlatform::makeMemoryStore());
  Feedback::setSnapshotAttachedByDefault(true);
  FeedbackMotion::setReducedOverride(true);
  if (mode == "--paste") {
    return pasteRounds(argc > 2 ? std::max(1, atoi(argv[2])) : 3);
  }
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 7;

  QTemporaryDir folder;
  QList<QString> files;
  QList<QByteArray> jpegs;
  for (int i = 0; i < 6; ++i) {
    const QByteArray bytes = FeedbackPlatform::encodeJpeg(photo({4000, 3000}, quint32(i + 1)), 0.92)
                                 .value_or(QByteArray());
    const QString path = folder.filePath(QStringLiteral("photo-%1.jpg").arg(i));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    files << path;
    jpegs << bytes;
  }

  // 1. Drop to tile shown, and to the picture ready for the report.
  QList<double> asFile, asData, fileReady, dataReady;
  for (int r = 0; r < rounds; ++r) {
    QMimeData fileDrop;
    fileDrop.setUrls({QUrl::fromLocalFile(files[r % 6])});
    const DropTimes fromFile = drop(fileDrop);
    asFile << fromFile.tile;
    fileReady << fromFile.ready;
    QMimeData dataDrop;
    dataDrop.setData("image/jpeg", jpegs[r % 6]);
    const DropTimes fromData = drop(dataDrop);
    asData << fromData.tile;
    dataReady << fromData.ready;
  }

  // Where the drop's time goes: the tile's small decode of the photo, and beside it the
  // conversion to the report's JPEG.
  QList<double> converts, previews;
  for (int r = 0; r < rounds; ++r) {
    QElapsedTimer clock;
    clock.start();
    FeedbackPlatform::ImageSource::open(jpegs[r % 6])->thumbnail(640);
    previews << clock.nsecsElapsed() / 1e6;
    clock.restart();
    Feedback::pictureForReport(jpegs[r % 6]);
    converts << clock.nsecsElapsed() / 1e6;
  }

  // 2. Export of a marked 4000 x 3000 picture.
  const QImage picture = photo({4000, 3000}, 9);
  QList<FeedbackMarkupMark> marks;
  QRandomGenerator random(7);
  for (int s = 0; s < 20; ++s) {
    // A drag of a finger: 50 points wandering over a tenth of the picture.
    FeedbackMarkupStroke stroke{{}, FeedbackMarkupInks::allCases[s % 5]};
    QPointF at(random.generateDouble() * 0.8 + 0.1, random.generateDouble() * 0.8 + 0.1);
    for (int p = 0; p < 50; ++p) {
      at += QPointF(random.generateDouble() - 0.5, random.generateDouble() - 0.5) * 0.01;
      stroke.points << at;
    }
    marks << stroke;
  }
  marks << FeedbackMarkupRedaction{{0.1, 0.1, 0.3, 0.2}};
  QList<double> exports;
  for (int r = 0; r < rounds; ++r) {
    QElapsedTimer clock;
    clock.start();
    const auto bytes = FeedbackMarkup::flatten(picture, marks, {800, 600});
    exports << (bytes ? clock.nsecsElapsed() / 1e6 : -1);
  }

  // 3. Longest main-thread stall while adding pictures.
  QList<double> stalls;
  for (int r = 0; r < std::min(rounds, 3); ++r) {
    StallProbe probe;
    probe.start();
    Composer composer(jpegs[5]);
    for (int i = 0; i < 5; ++i) {
      QMimeData drop;
      drop.setUrls({QUrl::fromLocalFile(files[i])});
      if (!dropOn(composer.pictures, drop)) {
        std::fprintf(stderr, "the pictures section did not take the drop\n");
        return 1;
      }
      waitFor([&] { return composer.shown(i + 2); });
    }
    stalls << probe.longestMs();
  }

  struct Row {
    const char* measure;
    const QList<double>& samples;
    const char* goal;
  };
  const Row rows[] = {
      {"12-MP JPEG file dropped -> tile shown", asFile, "< 100"},
      {"12-MP JPEG data dropped -> tile shown", asData, "< 100"},
      {"  of which: the tile's decode of the photo", previews, ""},
      {"12-MP JPEG file dropped -> ready to send", fileReady, ""},
      {"12-MP JPEG data dropped -> ready to send", dataReady, ""},
      {"  of which: conversion to the report's JPEG", converts, ""},
      {"export of a marked 4000 x 3000 picture", exports, "< 200"},
      {"longest main-thread stall, snapshot + 5 drops of 12 MP", stalls, "<= 16"},
  };
  std::printf("%-58s %10s %8s\n", "measure (median)", "ms", "goal");
  for (const Row& row : rows)
    std::printf("%-58s %10.1f %8s\n", row.measure, median(row.samples), row.goal);
  std::printf("rounds %d, %d cores\n", rounds, QThread::idealThreadCount());
  return 0;
}
