// One request through the network session, for tests that run it inside network namespaces.
//   loomstead_http_probe METHOD URL [--body-bytes N | --body-json TEXT] [--timeout-ms N]
//                        [--deadline-ms N] [--header "Name: value"]...
// Prints one JSON line: status, error (null when an HTTP answer arrived), body_bytes, body (up
// to 200 bytes), ms (from send to the answer).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <cstdio>

#include "platform/platform.hpp"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() < 3) {
    std::fprintf(stderr, "usage: %s METHOD URL [options]\n", argv[0]);
    return 64;
  }
  FeedbackPlatform::HttpRequest request;
  request.method = args[1].toLatin1();
  request.url = QUrl(args[2]);
  for (int i = 3; i + 1 < args.size(); i += 2) {
    const QString& option = args[i];
    const QString& value = args[i + 1];
    if (option == QLatin1String("--body-bytes")) {
      request.body = QByteArray(value.toLongLong(), '\xff');
    } else if (option == QLatin1String("--body-json")) {
      request.body = value.toUtf8();
    } else if (option == QLatin1String("--timeout-ms")) {
      request.timeoutMs = value.toInt();
    } else if (option == QLatin1String("--deadline-ms")) {
      request.deadlineMs = value.toInt();
    } else if (option == QLatin1String("--header")) {
      const qsizetype colon = value.indexOf(':');
      request.headers.append(
          {value.left(colon).toLatin1(), value.mid(colon + 1).trimmed().toLatin1()});
    } else {
      std::fprintf(stderr, "unknown option %s\n", qPrintable(option));
      return 64;
    }
  }
  auto session = FeedbackPlatform::makeNetworkSession();
  QElapsedTimer clock;
  clock.start();
  session->send(request, [&](FeedbackPlatform::HttpResponse response) {
    QJsonObject line{
        {"status", response.status},
        {"error", response.transportError ? QJsonValue(*response.transportError) : QJsonValue()},
        {"body_bytes", qint64(response.body.size())},
        {"body", QString::fromUtf8(response.body.left(200))},
        {"ms", clock.elapsed()}};
    std::printf("%s\n", QJsonDocument(line).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
    app.quit();
  });
  return app.exec();
}
