// records-demo: an app that embeds the feedback library records a few failures and milestones for
// a signed-in person and waits until the batch has gone out. See tools/records-demo/README.md.
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>
#include <cstdio>

#include "records/records.hpp"

namespace {

void printLine(const QJsonObject& object) {
  std::fputs(QJsonDocument(object).toJson(QJsonDocument::Compact).constData(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// An unsigned token in the account service's shape; only the local service takes it.
QString testToken() {
  QJsonObject claims{{"typ", "acct"}, {"aud", "records-demo"}, {"sub", "demo-person"}};
  return QString::fromLatin1(
             QJsonDocument(claims)
                 .toJson(QJsonDocument::Compact)
                 .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) +
         QStringLiteral(".local-test-signature");
}

QJsonObject summary(const State& state) {
  QJsonArray pending;
  for (const Entry& entry : state.pending) {
    pending.append(entry.toJson());
  }
  return {{"pending", pending},
          {"journey", QJsonArray::fromStringList(state.journey.keys())},
          {"journeySent", QJsonArray::fromStringList(state.journeySent)},
          {"sentToday", state.sentToday}};
}

void recordSome() {
  Feedback::startRecords();
  for (int i = 0; i < 3; ++i) {
    Feedback::failed(FleetFeature::sync, {.reason = "E_TIMEOUT"});
  }
  Feedback::failed(FleetFeature::save,
                   {.error = FailureError(std::make_error_code(std::errc::no_space_on_device))});
  Feedback::failed(FleetFeature::capture,
                   {.error = FailureError(ScreenshotUploadError::http(503)), .account = "pro"});
  Feedback::tried(FleetFeature::search);
  Feedback::succeeded(FleetFeature::search);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("records-demo"));
  QString token = qEnvironmentVariable("RECORDS_DEMO_TOKEN", testToken());
  Feedback::setAppKey(QStringLiteral("records-demo"));
  Feedback::setVersion(QStringLiteral("1.0"));
  Feedback::setBuild(QStringLiteral("7"));
  Feedback::setAccountToken(
      [token] { return QtFuture::makeReadyFuture<std::optional<QString>>(token); });
  Feedback::setRecordCounts([] { return QMap<QString, int>{{"open_documents", 2}}; });
  Feedback::setLogHandler(
      [](const QString& line) { std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData()); });
  FailureRecords::setDebounce(qEnvironmentVariable("RECORDS_DEMO_DEBOUNCE", "2").toDouble());

  recordSome();
  FailureRecords::snapshot().then(&app, [](const State& state) {
    printLine({{"recorded", summary(state)}});
  });

  // The start schedules the upload 5 s out; watch until the batch is settled or 30 s pass.
  int polls = 0;
  std::function<void()> check = [&] {
    FailureRecords::snapshot().then(&app, [&](const State& state) {
      bool settled = state.pending.isEmpty() && !state.journeySent.isEmpty();
      if (!settled && ++polls < 150) {
        QTimer::singleShot(200, &app, check);
        return;
      }
      printLine({{"uploaded", settled}, {"state", summary(state)}});
      FailureRecords::flush().then(&app, [&app, settled] { app.exit(settled ? 0 : 1); });
    });
  };
  QTimer::singleShot(200, &app, check);
  return app.exec();
}
