/*
 * Keeps key-value pairs in an INI file or in memory, and hands out two process-wide stores,
 * standard and cloud. Each of these is created on first request under one shared mutex, then
 * returned to later callers until a setter replaces it. Both store classes lock a mutex of their
 * own around each read or write, but a read followed by a write is not one step.
 */
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QSettings>
#include <QStandardPaths>

#include "platform/platform.hpp"

namespace FeedbackPlatform {
namespace {

class SettingsStore final : public KeyValueStore {
 public:
  explicit SettingsStore(const QString& path) : settings_(path, QSettings::IniFormat) {}

  QVariant value(const QString& key) const override {
    QMutexLocker lock(&mutex_);
    return settings_.value(key);
  }
  void setValue(const QString& key, const QVariant& value) override {
    QMutexLocker lock(&mutex_);
    settings_.setValue(key, value);
    // Syncing here writes the value to the file at once and takes in changes other processes made
    // to it.
    settings_.sync();
  }
  void remove(const QString& key) override {
    QMutexLocker lock(&mutex_);
    settings_.remove(key);
    settings_.sync();
  }
  void synchronize() override {
    QMutexLocker lock(&mutex_);
    settings_.sync();
  }

 private:
  mutable QMutex mutex_;
  QSettings settings_;
};

class MemoryStore final : public KeyValueStore {
 public:
  QVariant value(const QString& key) const override {
    QMutexLocker lock(&mutex_);
    return values_.value(key);
  }
  void setValue(const QString& key, const QVariant& value) override {
    QMutexLocker lock(&mutex_);
    values_.insert(key, value);
  }
  void remove(const QString& key) override {
    QMutexLocker lock(&mutex_);
    values_.remove(key);
  }
  void synchronize() override {}

 private:
  mutable QMutex mutex_;
  QHash<QString, QVariant> values_;
};

// QSettings' own per-user layout, computed from the environment at the moment of first use so
// that a changed XDG_CONFIG_HOME is honoured.
QString configFile(const QString& suffix) {
  QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  QString organisation = QCoreApplication::organizationName();
  QString application = QCoreApplication::applicationName();
  // Without this an unnamed application would get a file called just ".conf".
  if (application.isEmpty()) {
    application = QStringLiteral("loomstead");
  }
  QString folder = organisation.isEmpty() ? base : base + QLatin1Char('/') + organisation;
  return folder + QLatin1Char('/') + application + suffix;
}

struct Stores {
  QMutex mutex;
  std::shared_ptr<KeyValueStore> standard;
  std::shared_ptr<KeyValueStore> cloud;
};

Stores& stores() {
  static Stores instance;
  return instance;
}

}  // namespace

std::shared_ptr<KeyValueStore> makeSettingsStore(const QString& filePath) {
  return std::make_shared<SettingsStore>(filePath);
}

std::shared_ptr<KeyValueStore> makeMemoryStore() {
  return std::make_shared<MemoryStore>();
}

std::shared_ptr<KeyValueStore> standardDefaults() {
  QMutexLocker lock(&stores().mutex);
  // Check and creation happen under one lock, so two threads cannot each make a store. The path is
  // fixed at this point, so the application's names must be set before the first call.
  if (!stores().standard) {
    stores().standard = makeSettingsStore(configFile(QStringLiteral(".conf")));
  }
  return stores().standard;
}

std::shared_ptr<KeyValueStore> cloudStore() {
  QMutexLocker lock(&stores().mutex);
  if (!stores().cloud) {
    stores().cloud = makeSettingsStore(configFile(QStringLiteral(".cloud.conf")));
  }
  return stores().cloud;
}

void setStandardDefaults(std::shared_ptr<KeyValueStore> store) {
  QMutexLocker lock(&stores().mutex);
  // Callers already holding the earlier store keep it alive and go on using it; only later calls
  // to standardDefaults() get the new one.
  stores().standard = std::move(store);
}

void setCloudStore(std::shared_ptr<KeyValueStore> store) {
  QMutexLocker lock(&stores().mutex);
  stores().cloud = std::move(store);
}

}  // namespace FeedbackPlatform
