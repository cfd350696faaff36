// The device description that travels with every struggle batch and diagnostics bundle, read from
// the kernel's own files.
#include <QFile>
#include <QRegularExpression>
#include <QSysInfo>
#include <cmath>

#include "records/records.hpp"

namespace FailureRecords::Device {
namespace {

// /proc files report a size of 0, so they are read up to a bound instead.
QString readText(const QString& path, qint64 limit = 1 << 20) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    return {};
  }
  return QString::fromUtf8(file.read(limit));
}

// Letters and digits of any script plus the given ASCII characters, at most 40 kept.
QString keepOnly(const QString& text, QLatin1StringView extra) {
  QString kept;
  int left = 40;
  for (char32_t c : text.toUcs4()) {
    bool allowed = QChar::isLetter(c) || QChar::isDigit(c) ||
                   (c < 0x80 && extra.contains(QLatin1Char(char(c))));
    if (allowed) {
      kept.append(QString::fromUcs4(&c, 1));
      if (--left == 0) {
        break;
      }
    }
  }
  return kept;
}

// The value of the first "key: value" line of a /proc text.
QString procField(const QString& text, QLatin1StringView key) {
  for (QStringView line : QStringView(text).split(QLatin1Char('\n'))) {
    qsizetype colon = line.indexOf(QLatin1Char(':'));
    if (colon > 0 && line.left(colon).trimmed() == key) {
      return line.mid(colon + 1).trimmed().toString();
    }
  }
  return {};
}

}  // namespace

QString osFromKernelRelease(const QString& release) {
  static const QRegularExpression numbers(QStringLiteral("^(\\d+)(?:\\.(\\d+))?(?:\\.(\\d+))?"));
  QRegularExpressionMatch match = numbers.match(release.trimmed());
  QStringList parts;
  for (int i = 1; i <= 3; ++i) {
    QString part = match.hasMatch() ? match.captured(i) : QString();
    parts.append(part.isEmpty() ? QStringLiteral("0") : QString::number(part.toULongLong()));
  }
  return QStringLiteral("Linux ") + parts.join(QLatin1Char('.'));
}

int ramGigabytes(const QString& meminfo) {
  QString total = procField(meminfo, QLatin1StringView("MemTotal"));
  bool ok = false;
  double kilobytes = total.section(QLatin1Char(' '), 0, 0).toDouble(&ok);
  if (!ok || kilobytes < 0) {
    return 0;
  }
  return int(std::lround(kilobytes * 1024 / double(1ULL << 30)));
}

QString chipFromCpuinfo(const QString& cpuinfo) {
  return procField(cpuinfo, QLatin1StringView("model name"));
}

QJsonObject hardwareOf(int ramGB, const QString& chip, const QString& model) {
  QJsonObject hardware{{"ram_gb", ramGB}};
  QString chipKept = keepOnly(chip, QLatin1StringView(" .()+_-"));
  if (!chipKept.isEmpty()) {
    hardware.insert("chip", chipKept);
  }
  QString modelKept = keepOnly(model, QLatin1StringView(",._-"));
  if (!modelKept.isEmpty()) {
    hardware.insert("model", modelKept);
  }
  return hardware;
}

QString os() {
  return osFromKernelRelease(QSysInfo::kernelVersion());
}

QString model() {
  QString simulated = qEnvironmentVariable("SIMULATOR_MODEL_IDENTIFIER");
  if (!simulated.isEmpty()) {
    return simulated;
  }
  return readText(QStringLiteral("/sys/devices/virtual/dmi/id/product_name"), 4096).trimmed();
}

QJsonObject hardware() {
  return hardwareOf(ramGigabytes(readText(QStringLiteral("/proc/meminfo"), 64 * 1024)),
                    chipFromCpuinfo(readText(QStringLiteral("/proc/cpuinfo"))), model());
}

}  // namespace FailureRecords::Device
