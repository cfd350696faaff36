// What the offer benches share: a watched screenshot folder of their own, and the timed rounds
// that move a PNG into it and wait for the offer to show.
#pragma once

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "offers/offers.hpp"
#include "platform/platform.hpp"

namespace offers_bench {

inline QByteArray screenshotBytes() {
  QImage image(1440, 900, QImage::Format_RGB32);
  image.fill(QColor(90, 110, 140));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

inline void spin(int milliseconds) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < milliseconds)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// A temporary screenshot folder the watcher looks at, with the library set up to offer.
struct ScreenshotFolder {
  QTemporaryDir dir;
  QString folder = dir.filePath("Screenshots");
  QByteArray png;

  ScreenshotFolder() {
    QDir().mkpath(folder);
    FeedbackPlatform::setStandardDefaults(FeedbackPlatform::makeMemoryStore());
    Feedback::setAppKey(QStringLiteral("bench"));
    Feedback::setSuppressPrompts(false);
    FeedbackScreenshotWatcher::setScreenshotFolder(folder);
    png = screenshotBytes();
  }
};

// Milliseconds from each screenshot's move into the folder until `shownAt` holds a time on
// `clock`, sorted; empty when a round shows no `offer` within 3 s. `arm` sets up and starts each
// round's watcher.
inline std::vector<double> offerLatencies(
    ScreenshotFolder& shots, int rounds, const QElapsedTimer& clock, qint64& shownAt,
    const char* offer, const std::function<void(FeedbackScreenshotWatcher&)>& arm) {
  std::vector<double> latencies;
  for (int round = 0; round < rounds; ++round) {
    // A fresh reporter each round: its watcher's 4-second guard would hold back the next.
    auto reporter = std::make_unique<FeedbackReporter>();
    arm(reporter->watcher());
    spin(50);
    const QString staged = shots.dir.filePath(QStringLiteral("shot-%1.png").arg(round));
    QFile file(staged);
    if (!file.open(QIODevice::WriteOnly) || file.write(shots.png) != shots.png.size())
      return {};
    file.close();
    shownAt = -1;
    const qint64 start = clock.nsecsElapsed();
    QFile::rename(staged, shots.folder + QStringLiteral("/Screenshot %1.png").arg(round));
    while (shownAt < 0 && clock.nsecsElapsed() - start < 3'000'000'000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (shownAt < 0) {
      fprintf(stderr, "offers: no %s for round %d\n", offer, round);
      return {};
    }
    latencies.push_back(double(shownAt - start) / 1e6);
    reporter->dismiss(QStringLiteral("bench"));
    spin(30);
  }
  std::sort(latencies.begin(), latencies.end());
  return latencies;
}

// One result line; `what` names the moment timed, in at most 16 characters.
inline void printLatencies(const char* what, const std::vector<double>& latencies) {
  printf("screenshot file -> %-16s median %6.1f ms   max %6.1f ms   (%d rounds)   goal < 150 ms\n",
         what, latencies[latencies.size() / 2], latencies.back(), int(latencies.size()));
}

}  // namespace offers_bench
