// The offer banner's latency and the idle watcher's cost, on a real X server beside a stand-in
// host window whose pid is the first argument:
//  1. a PNG moved into the screenshot folder -> the banner's first paint on screen (median, max)
//  2. CPU time of the process while a started watcher waits 5 s for nothing
//  3. 1000 PNGs moved into the folder at once (from another thread): the longest stretch the
//     main thread does not come back to its event loop
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "../../feedback/offers/banner_view.hpp"
#include "offers/FeedbackOffers.hpp"
#include "platform/FeedbackPlatform.hpp"

namespace {

double cpuMilliseconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

QByteArray screenshotBytes() {
  QImage image(1440, 900, QImage::Format_RGB32);
  image.fill(QColor(90, 110, 140));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// Notes the first paint of the banner after `armed`.
struct PaintClock : QObject {
  QElapsedTimer* clock = nullptr;
  qint64 paintedAt = -1;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint && paintedAt < 0)
      paintedAt = clock->nsecsElapsed();
    return false;
  }
};

void spin(int milliseconds) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < milliseconds)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) {
    fprintf(stderr, "usage: offers_bench OWNER_PID\n");
    return 2;
  }
  const int32_t owner = QByteArray(argv[1]).toInt();
  QTemporaryDir dir;
  const QString folder = dir.filePath("Screenshots");
  QDir().mkpath(folder);
  FeedbackPlatform::setStandardDefaults(FeedbackPlatform::makeMemoryStore());
  Feedback::setAppKey(QStringLiteral("bench"));
  Feedback::setSuppressPrompts(false);
  FeedbackScreenshotWatcher::setScreenshotFolder(folder);
  const QByteArray png = screenshotBytes();

  FeedbackBannerPanel& panel = FeedbackBannerPanel::shared();
  QElapsedTimer clock;
  clock.start();
  PaintClock painted;
  painted.clock = &clock;
  panel.view()->installEventFilter(&painted);

  std::vector<double> latencies;
  const int rounds = 15;
  for (int round = 0; round < rounds; ++round) {
    // A fresh reporter each round: its watcher's 4-second guard would hold back the next.
    auto reporter = std::make_unique<FeedbackReporter>();
    reporter->watcher().ownerPID = owner;
    reporter->watcher().start();
    spin(50);
    const QString staged = dir.filePath(QStringLiteral("shot-%1.png").arg(round));
    QFile file(staged);
    if (!file.open(QIODevice::WriteOnly) || file.write(png) != png.size())
      return 1;
    file.close();
    painted.paintedAt = -1;
    const qint64 start = clock.nsecsElapsed();
    QFile::rename(staged, folder + QStringLiteral("/Screenshot %1.png").arg(round));
    while (painted.paintedAt < 0 && clock.nsecsElapsed() - start < 3'000'000'000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (painted.paintedAt < 0) {
      fprintf(stderr, "offers: no banner for round %d\n", round);
      return 1;
    }
    latencies.push_back(double(painted.paintedAt - start) / 1e6);
    reporter->dismiss(QStringLiteral("bench"));
    spin(30);
  }
  std::sort(latencies.begin(), latencies.end());
  printf(
      "screenshot file -> banner painted   median %6.1f ms   max %6.1f ms   (%d rounds)   goal < "
      "150 ms\n",
      latencies[latencies.size() / 2], latencies.back(), rounds);

  FeedbackReporter idle;
  idle.watcher().ownerPID = owner;
  idle.watcher().start();
  spin(200);
  const double before = cpuMilliseconds();
  QEventLoop loop;
  QTimer::singleShot(5000, &loop, &QEventLoop::quit);
  loop.exec();
  const double used = cpuMilliseconds() - before;
  printf(
      "idle watcher, 5 s                   cpu %6.1f ms (%.3f %%)                      goal: no "
      "polling (~0)\n",
      used, used / 50.0);

  // The burst: staged first, then renamed in from a thread of its own while the main thread
  // notes the longest gap between two turns of its event loop.
  const QString staging = dir.filePath(QStringLiteral("burst"));
  QDir().mkpath(staging);
  const int burst = 1000;
  for (int i = 0; i < burst; ++i) {
    QFile file(staging + QStringLiteral("/%1.png").arg(i));
    if (!file.open(QIODevice::WriteOnly) || file.write(png.left(4096)) != 4096)
      return 1;
  }
  FeedbackReporter bursting;
  bursting.watcher().ownerPID = owner;
  bursting.watcher().start();
  spin(200);
  std::atomic_bool moved{false};
  std::thread mover([&] {
    for (int i = 0; i < burst; ++i)
      QFile::rename(staging + QStringLiteral("/%1.png").arg(i),
                    folder + QStringLiteral("/Burst %1.png").arg(i));
    moved = true;
  });
  QElapsedTimer turns;
  turns.start();
  qint64 last = turns.nsecsElapsed();
  qint64 longest = 0;
  while (!moved || turns.elapsed() < 1500) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    const qint64 at = turns.nsecsElapsed();
    longest = std::max(longest, at - last);
    last = at;
  }
  mover.join();
  printf(
      "1000-file burst                     main thread blocked at most %6.1f ms          goal <= "
      "50 ms\n",
      double(longest) / 1e6);
  return 0;
}
