// feedback-send: sends one report through the feedback library's delivery, or drains the
// outbox, and prints the outcome as one JSON line. See tools/feedback-send/README.md.
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <cstdio>
#include <variant>

#include "Arguments.hpp"
#include "ProgressSession.hpp"
#include "loomstead.hpp"

namespace {

using FeedbackSend::progress;

enum ExitCode { kSent = 0, kRefused = 1, kFailed = 2, kUsage = 64 };

// A picture file larger than this is refused before it is read.
constexpr qint64 maxPictureFileBytes = qint64(256) * 1024 * 1024;

void printLine(const QJsonObject& object) {
  std::fputs(QJsonDocument(object).toJson(QJsonDocument::Compact).constData(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

QJsonValue optionalText(const std::optional<QString>& text) {
  return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
}

int printOutcome(const SendOutcome& outcome, const std::optional<QString>& screenshotNote) {
  QJsonObject line{{"screenshot_note", optionalText(screenshotNote)}};
  int exitCode = kFailed;
  line["outcome"] = "failed";
  if (auto code = outcome.code()) {
    line["outcome"] = "sent";
    line["code"] = *code;
    exitCode = kSent;
  } else if (auto reply = outcome.refusal()) {
    line["outcome"] = "refused";
    line["reply"] = *reply;
    exitCode = kRefused;
  }
  printLine(line);
  return exitCode;
}

// The names of the key variables that are unset or empty.
QStringList missingKeys() {
  QStringList missing;
  for (const char* name : {"LOOMSTEAD_APP_KEY", "LOOMSTEAD_INGEST_KEY"}) {
    if (qEnvironmentVariable(name).isEmpty()) {
      missing.append(QString::fromLatin1(name));
    }
  }
  return missing;
}

void configure(const FeedbackSend::SendRequest& request) {
  Feedback::setAppKey(qEnvironmentVariable("LOOMSTEAD_APP_KEY"));
  Feedback::setIngestKey(qEnvironmentVariable("LOOMSTEAD_INGEST_KEY"));
  if (!request.product.isEmpty()) {
    Feedback::setProductName(request.product);
  }
  if (!request.version.isEmpty()) {
    Feedback::setVersion(request.version);
  }
  if (!request.build.isEmpty()) {
    Feedback::setBuild(request.build);
  }
  Feedback::setLogHandler([](const QString& line) { progress(line); });
  Feedback::setSession(std::make_shared<FeedbackSend::ProgressSession>(
      Feedback::session(), Feedback::screenshotEndpoint(), Feedback::reportEndpoint()));
}

// The picture's bytes, or why it cannot be sent. Only the header is inspected here: a picture
// whose pixels turn out broken still goes through the library's preparation like any other.
std::variant<QByteArray, QString> readPicture(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    return QStringLiteral("cannot read picture %1: %2").arg(path, file.errorString());
  }
  if (file.size() > maxPictureFileBytes) {
    return QStringLiteral("picture %1 is larger than %2 MB")
        .arg(path)
        .arg(maxPictureFileBytes >> 20);
  }
  QByteArray bytes = file.readAll();
  if (bytes.isEmpty()) {
    return QStringLiteral("picture %1 is empty").arg(path);
  }
  auto source = FeedbackPlatform::ImageSource::open(bytes);
  if (!source || source->pixelSize().isEmpty()) {
    return QStringLiteral("picture %1 is not an image that can be read").arg(path);
  }
  return bytes;
}

std::variant<QList<QByteArray>, QString> readPictures(const QStringList& paths) {
  QList<QByteArray> pictures;
  for (const QString& path : paths) {
    auto picture = readPicture(path);
    if (auto* error = std::get_if<QString>(&picture)) {
      return *error;
    }
    pictures.append(std::get<QByteArray>(std::move(picture)));
  }
  return pictures;
}

// Ends the program with `code` once its event loop runs. A continuation of work that finished
// at once runs before exec(), where an exit request alone would be lost.
void exitWith(QCoreApplication& app, int code) {
  QMetaObject::invokeMethod(
      &app, [&app, code] { app.exit(code); }, Qt::QueuedConnection);
}

int usageError(const QString& text) {
  std::fprintf(stderr, "feedback-send: %s\n%s", text.toLocal8Bit().constData(),
               FeedbackSend::usageText().toLocal8Bit().constData());
  return kUsage;
}

int failedForMissingKeys(const QStringList& missing) {
  progress(missing.join(QStringLiteral(" and ")) + QStringLiteral(" not set"));
  return printOutcome(SendOutcome::failed(), std::nullopt);
}

int runSend(QCoreApplication& app, const FeedbackSend::SendRequest& request) {
  auto pictures = readPictures(request.pictures);
  if (auto* error = std::get_if<QString>(&pictures)) {
    return usageError(*error);
  }
  if (QStringList missing = missingKeys(); !missing.isEmpty()) {
    return failedForMissingKeys(missing);
  }
  configure(request);
  const auto& list = std::get<QList<QByteArray>>(pictures);
  if (!list.isEmpty()) {
    progress(
        QStringLiteral("uploading %1 picture%2").arg(list.size()).arg(list.size() > 1 ? "s" : ""));
  }
  auto intent = FeedbackIntent::fromRawValue(request.intent);
  Feedback::deliverOutcome(*intent, request.message, request.contact, list, std::nullopt,
                           std::nullopt)
      .then(&app, [&app](const DeliveryResult& result) {
        exitWith(app, printOutcome(result.outcome, result.screenshotNote));
      });
  return app.exec();
}

int runDrain(QCoreApplication& app) {
  if (QStringList missing = missingKeys(); !missing.isEmpty()) {
    return failedForMissingKeys(missing);
  }
  configure({});
  Feedback::flushOutbox().then(&app, [&app](int delivered) {
    printLine({{"outcome", "drained"}, {"delivered", delivered}});
    exitWith(app, kSent);
  });
  return app.exec();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("Orvanti"));
  QCoreApplication::setApplicationName(QStringLiteral("feedback-send"));
  QCoreApplication::setApplicationVersion(QStringLiteral(FEEDBACK_SEND_VERSION));
  app.setProperty("applicationBuild", QStringLiteral(FEEDBACK_SEND_BUILD));

  auto parsed = FeedbackSend::parseArguments(app.arguments().mid(1));
  if (auto* error = std::get_if<FeedbackSend::UsageError>(&parsed)) {
    return usageError(error->text);
  }
  const auto& request = std::get<FeedbackSend::Request>(parsed);
  if (std::holds_alternative<FeedbackSend::HelpRequest>(request)) {
    std::fputs(FeedbackSend::usageText().toLocal8Bit().constData(), stdout);
    return kSent;
  }
  if (std::holds_alternative<FeedbackSend::DrainRequest>(request)) {
    return runDrain(app);
  }
  return runSend(app, std::get<FeedbackSend::SendRequest>(request));
}
