// The notification offer's latency on a Wayland session: a PNG moved into the screenshot folder
// while the host says it is in front -> the Notify call received by a stand-in notification
// service on the same private session bus (median, max; the first round also reads the
// service's capabilities). Run as a Wayland client on a private bus
// (tools/bench/offers_wayland.sh).
#include <QApplication>
#include <QBuffer>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "offers/FeedbackOffers.hpp"
#include "platform/FeedbackPlatform.hpp"

namespace {

class StandInNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  QElapsedTimer* clock = nullptr;
  qint64 notifiedAt = -1;
  uint nextID = 0;

 public slots:
  QStringList GetCapabilities() { return {QStringLiteral("actions"), QStringLiteral("body")}; }
  uint Notify(const QString&, uint, const QString&, const QString&, const QString&,
              const QStringList&, const QVariantMap&, int) {
    if (notifiedAt < 0)
      notifiedAt = clock->nsecsElapsed();
    return ++nextID;
  }
  void CloseNotification(uint) {}
};

QByteArray screenshotBytes() {
  QImage image(1440, 900, QImage::Format_RGB32);
  image.fill(QColor(90, 110, 140));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

void spin(int milliseconds) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < milliseconds)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
    fprintf(stderr, "offers_wayland_bench: not a Wayland client\n");
    return 2;
  }
  QElapsedTimer clock;
  clock.start();
  StandInNotifications service;
  service.clock = &clock;
  QDBusConnection serviceBus =
      QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("service"));
  if (!serviceBus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                                 QDBusConnection::ExportAllSlots) ||
      !serviceBus.registerService(QStringLiteral("org.freedesktop.Notifications"))) {
    fprintf(stderr, "offers_wayland_bench: no private session bus\n");
    return 1;
  }

  QTemporaryDir dir;
  const QString folder = dir.filePath("Screenshots");
  QDir().mkpath(folder);
  FeedbackPlatform::setStandardDefaults(FeedbackPlatform::makeMemoryStore());
  Feedback::setAppKey(QStringLiteral("bench"));
  Feedback::setSuppressPrompts(false);
  FeedbackScreenshotWatcher::setScreenshotFolder(folder);
  const QByteArray png = screenshotBytes();

  std::vector<double> latencies;
  const int rounds = 15;
  for (int round = 0; round < rounds; ++round) {
    // A fresh reporter each round: its watcher's 4-second guard would hold back the next.
    auto reporter = std::make_unique<FeedbackReporter>();
    reporter->watcher().ownerPID = int32_t(::getppid());
    reporter->watcher().start();
    reporter->watcher().setOwnerActive(true);
    spin(50);
    const QString staged = dir.filePath(QStringLiteral("shot-%1.png").arg(round));
    QFile file(staged);
    if (!file.open(QIODevice::WriteOnly) || file.write(png) != png.size())
      return 1;
    file.close();
    service.notifiedAt = -1;
    const qint64 start = clock.nsecsElapsed();
    QFile::rename(staged, folder + QStringLiteral("/Screenshot %1.png").arg(round));
    while (service.notifiedAt < 0 && clock.nsecsElapsed() - start < 3'000'000'000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (service.notifiedAt < 0) {
      fprintf(stderr, "offers: no notification for round %d\n", round);
      return 1;
    }
    latencies.push_back(double(service.notifiedAt - start) / 1e6);
    reporter->dismiss(QStringLiteral("bench"));
    spin(30);
  }
  std::sort(latencies.begin(), latencies.end());
  printf(
      "screenshot file -> Notify (Wayland) median %6.1f ms   max %6.1f ms   (%d rounds)   goal < "
      "150 ms\n",
      latencies[latencies.size() / 2], latencies.back(), rounds);
  return 0;
}

#include "offers_wayland_bench.moc"
