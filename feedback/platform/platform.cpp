/*
 * Answers questions about the running process and its machine: identity, system version, heat,
 * service addresses and the active window. The shared state is one replaceable identity source
 * behind a mutex; appInfo() prefers it and otherwise reads Qt's application object. A null from
 * keyWindow() may go straight to renderWindow(), which answers with a null image.
 */
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QPainter>
#include <QStandardPaths>
#include <QSysInfo>
#include <QWidget>

#include "platform/platform.hpp"

namespace FeedbackPlatform {
namespace {

struct AppInfoSource {
  QMutex mutex;
  std::function<AppInfo()> source;
};

AppInfoSource& appInfoSource() {
  static AppInfoSource instance;
  return instance;
}

AppInfo applicationAppInfo() {
  AppInfo info;
  info.name = QCoreApplication::applicationName();
  // The display name needs a QGuiApplication, so a console process leaves it empty. Qt returns the
  // plain name when no display name was set, hence the comparison below.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
    QString display = QGuiApplication::applicationDisplayName();
    if (display != info.name) {
      info.displayName = display;
    }
  }
  info.shortVersion = QCoreApplication::applicationVersion();
  if (QCoreApplication::instance() != nullptr) {
    info.build = QCoreApplication::instance()->property("applicationBuild").toString();
  }
  return info;
}

QString readTrimmed(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    return {};
  }
  return QString::fromUtf8(file.readAll()).trimmed();
}

// Share of the way from the zone's first passive trip point to its critical one.
int zoneState(const QDir& zone) {
  bool ok = false;
  double temperature = readTrimmed(zone.filePath(QStringLiteral("temp"))).toDouble(&ok);
  if (!ok) {
    return 0;
  }
  double critical = 0;
  double passive = 0;
  // Trip points are numbered from 0, so the first one without a readable type ends the scan. Of
  // several passive points the lowest counts.
  for (int i = 0; i < 16; ++i) {
    QString type = readTrimmed(zone.filePath(QStringLiteral("trip_point_%1_type").arg(i)));
    if (type.isEmpty()) {
      break;
    }
    double value =
        readTrimmed(zone.filePath(QStringLiteral("trip_point_%1_temp").arg(i))).toDouble();
    if (type == QLatin1String("critical")) {
      critical = value;
    } else if (type == QLatin1String("passive") && (passive == 0 || value < passive)) {
      passive = value;
    }
  }
  if (critical <= 0) {
    return 0;
  }
  // Sysfs gives thousandths of a degree. With critical 100000 and passive 85000, a reading of
  // 90000 gives 2, 82000 gives 1 (within 20 degrees of critical) and 79000 gives 0.
  if (temperature >= critical) {
    return 3;
  }
  if (passive > 0 && temperature >= passive) {
    return 2;
  }
  if (temperature >= critical - 20000) {
    return 1;
  }
  return 0;
}

QUrl serviceUrl(const char* builtIn, const char* overrideVariable) {
  QString value = QString::fromUtf8(builtIn);
#if LOOMSTEAD_DEVELOPMENT_BUILD
  QString overridden = qEnvironmentVariable(overrideVariable);
  if (!overridden.isEmpty()) {
    value = overridden;
  }
#else
  (void)overrideVariable;
#endif
  while (value.endsWith(QLatin1Char('/'))) {
    value.chop(1);
  }
  return QUrl(value);
}

}  // namespace

QString dataHome() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

AppInfo appInfo() {
  std::function<AppInfo()> source;
  {
    // The function is copied under the lock and called after its release, so a source may itself
    // call setAppInfoSource() without deadlock.
    QMutexLocker lock(&appInfoSource().mutex);
    source = appInfoSource().source;
  }
  return source ? source() : applicationAppInfo();
}

void setAppInfoSource(std::function<AppInfo()> source) {
  QMutexLocker lock(&appInfoSource().mutex);
  appInfoSource().source = std::move(source);
}

QString operatingSystemVersion() {
  return QSysInfo::prettyProductName() + QStringLiteral("; kernel ") + QSysInfo::kernelVersion();
}

int thermalState() {
  QDir thermal(QStringLiteral("/sys/class/thermal"));
  int state = 0;
  const QStringList zones =
      thermal.entryList({QStringLiteral("thermal_zone*")}, QDir::Dirs | QDir::NoDotAndDotDot);
  for (const QString& zone : zones) {
    state = std::max(state, zoneState(QDir(thermal.filePath(zone))));
  }
  return state;
}

std::optional<QString> storeReceiptPath() {
  return std::nullopt;
}

QUrl feedbackServiceUrl() {
  return serviceUrl(LOOMSTEAD_FEEDBACK_SERVICE_URL, "LOOMSTEAD_FEEDBACK_URL");
}

QUrl accountServiceUrl() {
  return serviceUrl(LOOMSTEAD_ACCOUNT_SERVICE_URL, "LOOMSTEAD_ACCOUNT_URL");
}

QWidget* keyWindow() {
  // The cast also yields null when no application object exists yet.
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
    return nullptr;
  }
  return QApplication::activeWindow();
}

QImage renderWindow(QWidget* window) {
  if (window == nullptr || window->size().isEmpty()) {
    return {};
  }
  qreal ratio = window->devicePixelRatioF();
  // Sized in device pixels, rounded: 101 by 50 at ratio 1.5 becomes 152 by 75. Setting the ratio
  // on the image lets the painter keep to widget coordinates.
  QImage image(window->size() * ratio, QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) {
    return {};
  }
  image.setDevicePixelRatio(ratio);
  // A new QImage holds uninitialised memory, which would show wherever the widget paints nothing.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  window->render(&painter, QPoint(), QRegion(),
                 QWidget::DrawWindowBackground | QWidget::DrawChildren);
  painter.end();
  return image;
}

}  // namespace FeedbackPlatform
