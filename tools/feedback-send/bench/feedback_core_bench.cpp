// Timing harness for the feedback library's picture preparation and report delivery.
//   feedback-core-bench prepare ROUNDS FILE
//     runs preparedScreenshot on the file's bytes ROUNDS times with the default limits and
//     prints "median_ms=... bytes=... width=... height=..."
//   feedback-core-bench deliver ROUNDS FILE...
//     times deliverOutcome of a report with the given pictures against the service named by
//     LOOMSTEAD_FEEDBACK_URL (keys from LOOMSTEAD_APP_KEY / LOOMSTEAD_INGEST_KEY), from the
//     call to the outcome, and prints "median_ms=... outcome=..."
#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "loomstead.hpp"

namespace {

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

std::optional<QByteArray> readFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
    return std::nullopt;
  }
  return file.readAll();
}

int prepare(int rounds, const QString& path) {
  auto bytes = readFile(path);
  if (!bytes) {
    return 1;
  }
  std::vector<double> times;
  std::optional<QByteArray> result;
  for (int i = 0; i < rounds; ++i) {
    QElapsedTimer timer;
    timer.start();
    result = Feedback::preparedScreenshot(*bytes);
    times.push_back(timer.nsecsElapsed() / 1e6);
  }
  if (!result) {
    std::fprintf(stderr, "preparedScreenshot gave nothing for %s\n", qPrintable(path));
    return 1;
  }
  // Read as the JPEG it is: asking every reader would load every plugin into the timed process.
  QBuffer buffer;
  buffer.setData(*result);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, "jpeg");
  reader.setAutoDetectImageFormat(false);
  const QSize size = reader.size();
  std::printf("median_ms=%.1f bytes=%lld width=%d height=%d\n", median(times),
              static_cast<long long>(result->size()), size.width(), size.height());
  return 0;
}

const char* outcomeName(const SendOutcome& outcome) {
  if (outcome.code()) {
    return "sent";
  }
  return outcome.refusal() ? "refused" : "failed";
}

class DeliveryRounds {
 public:
  DeliveryRounds(int rounds, QList<QByteArray> pictures)
      : rounds_(rounds), pictures_(std::move(pictures)) {}

  void next() {
    if (int(times_.size()) == rounds_) {
      std::printf("median_ms=%.1f outcome=%s\n", median(times_), last_);
      QCoreApplication::exit(std::strcmp(last_, "sent") == 0 ? 0 : 1);
      return;
    }
    timer_.start();
    Feedback::deliverOutcome(FeedbackIntent::bug, QStringLiteral("benchmark"), QString(), pictures_,
                             std::nullopt, std::nullopt)
        .then(qApp, [this](const DeliveryResult& result) {
          times_.push_back(timer_.nsecsElapsed() / 1e6);
          last_ = outcomeName(result.outcome);
          next();
        });
  }

 private:
  int rounds_;
  QList<QByteArray> pictures_;
  std::vector<double> times_;
  QElapsedTimer timer_;
  const char* last_ = "failed";
};

int deliver(QCoreApplication& app, int rounds, const QStringList& paths) {
  QList<QByteArray> pictures;
  for (const QString& path : paths) {
    auto bytes = readFile(path);
    if (!bytes) {
      return 1;
    }
    pictures.append(*bytes);
  }
  Feedback::setAppKey(qEnvironmentVariable("LOOMSTEAD_APP_KEY"));
  Feedback::setIngestKey(qEnvironmentVariable("LOOMSTEAD_INGEST_KEY"));
  DeliveryRounds deliveries(rounds, pictures);
  QTimer::singleShot(0, &app, [&deliveries] { deliveries.next(); });
  return app.exec();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("feedback-core-bench"));
  QStringList arguments = app.arguments();
  int rounds = arguments.size() > 2 ? arguments[2].toInt() : 0;
  if (arguments.size() == 4 && arguments[1] == QLatin1String("prepare") && rounds > 0) {
    return prepare(rounds, arguments[3]);
  }
  if (arguments.size() >= 4 && arguments[1] == QLatin1String("deliver") && rounds > 0) {
    return deliver(app, rounds, arguments.mid(3));
  }
  std::fprintf(stderr,
               "usage: feedback-core-bench prepare ROUNDS FILE\n"
               "       feedback-core-bench deliver ROUNDS FILE...\n");
  return 64;
}
