// Test support: tools/feedback-service on a free port with its own CA, in a folder of the
// test's own, stopped when the object goes, whether the test passed or not. Tests that use it
// define FEEDBACK_SERVICE_SCRIPT as the service's path.
#pragma once

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTest>

class LocalService {
 public:
  bool start(const QString& folder) {
    folder_ = folder;
    QString portFile = folder + "/port";
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.setStandardOutputFile(QProcess::nullDevice());
    process_.start(QStringLiteral(FEEDBACK_SERVICE_SCRIPT),
                   {"--dir", folder + "/service", "--port", "0", "--port-file", portFile});
    QDeadlineTimer deadline(30000);
    while (!deadline.hasExpired() && process_.state() != QProcess::NotRunning) {
      QFile file(portFile);
      if (file.open(QIODevice::ReadOnly) && !file.readAll().trimmed().isEmpty()) {
        file.seek(0);
        port_ = file.readAll().trimmed().toInt();
        return port_ > 0;
      }
      QTest::qWait(20);
    }
    return false;
  }
  ~LocalService() {
    if (process_.state() != QProcess::NotRunning) {
      process_.terminate();
      if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(5000);
      }
    }
  }

  QString url() const { return QStringLiteral("https://127.0.0.1:%1").arg(port_); }
  QString caFile() const { return folder_ + "/service/ca.pem"; }
  // What the service keeps: requests/, reports/, screenshots/.
  QString folder() const { return folder_ + "/service"; }

  // POST /_control: {"reset": true} or plans for a path.
  void control(const QJsonObject& command) {
    QProcess curl;
    curl.start("curl", {"-sS", "--cacert", caFile(), "-X", "POST", "--data-binary",
                        QString::fromUtf8(QJsonDocument(command).toJson(QJsonDocument::Compact)),
                        url() + "/_control"});
    curl.waitForFinished(10000);
  }
  void plan(const QString& path, const QJsonArray& plans) {
    control({{"path", path}, {"plans", plans}});
  }

  // Every request received so far, in arrival order.
  QList<QJsonObject> requests() const {
    QDir dir(folder_ + "/service/requests");
    QList<QJsonObject> all;
    for (const QString& name : dir.entryList({"*.json"}, QDir::Files, QDir::Name)) {
      QFile file(dir.filePath(name));
      file.open(QIODevice::ReadOnly);
      all.append(QJsonDocument::fromJson(file.readAll()).object());
    }
    return all;
  }

 private:
  QString folder_;
  QProcess process_;
  int port_ = 0;
};
