#pragma once
// A fresh, isolated library state per test: temporary XDG folders and outbox, settings stores in
// that folder, an in-process HTTP session for both the library's and the shared session, and a
// configured app.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFuture>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <optional>

#include "fake_session.hpp"
#include "loomstead.hpp"

struct TestEnvironment {
  QTemporaryDir dir;
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  std::shared_ptr<FeedbackPlatform::KeyValueStore> defaults;
  std::shared_ptr<FeedbackPlatform::KeyValueStore> cloud;
  QStringList logLines;

  TestEnvironment() {
    Feedback::resetForTesting();
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir.filePath("data")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath("config")));
    defaults = FeedbackPlatform::makeSettingsStore(dir.filePath("config/defaults.conf"));
    cloud = FeedbackPlatform::makeSettingsStore(dir.filePath("config/cloud.conf"));
    FeedbackPlatform::setStandardDefaults(defaults);
    FeedbackPlatform::setCloudStore(cloud);
    FeedbackOutbox::setDirectory(outbox());
    Feedback::setSession(session);
    FeedbackPlatform::setSharedSession(session);
    Feedback::setAppKey("app-one");
    Feedback::setIngestKey("ingest-secret-key");
    Feedback::setProductName("Velloro");
    Feedback::setVersion("2.4");
    Feedback::setBuild("2410");
    Feedback::setLogHandler([this](const QString& line) { logLines.append(line); });
  }

  ~TestEnvironment() {
    Feedback::resetForTesting();
    FeedbackPlatform::setSharedSession(nullptr);
    FeedbackPlatform::setStandardDefaults(nullptr);
    FeedbackPlatform::setCloudStore(nullptr);
  }

  QString outbox() const { return dir.filePath("data/FeedbackOutbox"); }
  QStringList outboxFiles() const {
    return QDir(outbox()).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
  }
};

// Spins the event loop until the future finishes; absent on time-out or cancellation.
template <typename T>
std::optional<T> awaitResult(const QFuture<T>& future, int timeoutMs = 15000) {
  QDeadlineTimer deadline(timeoutMs);
  while (!future.isFinished() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QTest::qWait(2);
  }
  if (!future.isFinished() || future.resultCount() == 0) {
    return std::nullopt;
  }
  return future.result();
}

inline QJsonObject jsonOf(const QByteArray& bytes) {
  return QJsonDocument::fromJson(bytes).object();
}

// Readable values in failed comparisons.
namespace QTest {
template <>
inline char* toString(const SendOutcome& outcome) {
  switch (outcome.kind()) {
    case SendOutcome::Kind::sent:
      return qstrdup(qPrintable("sent(" + *outcome.code() + ")"));
    case SendOutcome::Kind::refused:
      return qstrdup(qPrintable("refused(" + *outcome.refusal() + ")"));
    case SendOutcome::Kind::failed:
      break;
  }
  return qstrdup("failed");
}

template <>
inline char* toString(const ScreenshotUploadResult& result) {
  if (std::holds_alternative<QString>(result)) {
    return qstrdup(qPrintable("success(" + std::get<QString>(result) + ")"));
  }
  return qstrdup(qPrintable("failure(" + std::get<ScreenshotUploadError>(result).summary() + ")"));
}
}  // namespace QTest
