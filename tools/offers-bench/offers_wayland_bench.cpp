// The notification offer's latency on a Wayland session: a PNG moved into the screenshot folder
// while the host says it is in front -> the Notify call received by a stand-in notification
// service on the same private session bus (median, max; the first round also reads the
// service's capabilities). Run as a Wayland client on a private bus
// (tools/bench/offers_wayland.sh).
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>

#include <unistd.h>
#include <cstdio>
#include <vector>

#include "screenshot_rounds.hpp"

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

  offers_bench::ScreenshotFolder shots;
  const std::vector<double> latencies = offers_bench::offerLatencies(
      shots, 15, clock, service.notifiedAt, "notification", [](FeedbackScreenshotWatcher& watcher) {
        watcher.ownerPID = int32_t(::getppid());
        watcher.start();
        watcher.setOwnerActive(true);
      });
  if (latencies.empty())
    return 1;
  offers_bench::printLatencies("Notify (Wayland)", latencies);
  return 0;
}

#include "offers_wayland_bench.moc"
