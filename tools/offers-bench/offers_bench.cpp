// The offer banner's latency and the idle watcher's cost, on a real X server beside a stand-in
// host window whose pid is the first argument:
//  1. a PNG moved into the screenshot folder -> the banner's first paint on screen (median, max)
//  2. CPU time of the process while a started watcher waits 5 s for nothing
//  3. 1000 PNGs moved into the folder at once (from another thread): the longest stretch the
//     main thread does not come back to its event loop
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "screenshot_rounds.hpp"

namespace {

double cpuMilliseconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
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

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) {
    fprintf(stderr, "usage: offers_bench OWNER_PID\n");
    return 2;
  }
  const int32_t owner = QByteArray(argv[1]).toInt();
  offers_bench::ScreenshotFolder shots;
  FeedbackBannerPanel& panel = FeedbackBannerPanel::shared();
  QElapsedTimer clock;
  clock.start();
  PaintClock painted;
  painted.clock = &clock;
  // The banner view is the panel's one child widget; its first paint is the banner seen.
  panel.findChild<QWidget*>(QString(), Qt::FindDirectChildrenOnly)->installEventFilter(&painted);

  const std::vector<double> latencies = offers_bench::offerLatencies(
      shots, 15, clock, painted.paintedAt, "banner", [owner](FeedbackScreenshotWatcher& watcher) {
        watcher.ownerPID = owner;
        watcher.start();
      });
  if (latencies.empty())
    return 1;
  offers_bench::printLatencies("banner painted", latencies);

  FeedbackReporter idle;
  idle.watcher().ownerPID = owner;
  idle.watcher().start();
  offers_bench::spin(200);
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
  const QString staging = shots.dir.filePath(QStringLiteral("burst"));
  QDir().mkpath(staging);
  const int burst = 1000;
  for (int i = 0; i < burst; ++i) {
    QFile file(staging + QStringLiteral("/%1.png").arg(i));
    if (!file.open(QIODevice::WriteOnly) || file.write(shots.png.left(4096)) != 4096)
      return 1;
  }
  FeedbackReporter bursting;
  bursting.watcher().ownerPID = owner;
  bursting.watcher().start();
  offers_bench::spin(200);
  std::atomic_bool moved{false};
  std::thread mover([&] {
    for (int i = 0; i < burst; ++i)
      QFile::rename(staging + QStringLiteral("/%1.png").arg(i),
                    shots.folder + QStringLiteral("/Burst %1.png").arg(i));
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
