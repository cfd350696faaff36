#include <QFile>

#include "delivery/DeliveryInternal.hpp"
#include "pictures/FeedbackPictures.hpp"

namespace Feedback {
namespace {

constexpr qint64 kMaxVoiceNoteBytes = 64LL * 1024 * 1024;

// What a report needs from its picture uploads, gathered by index.
struct Uploads {
  explicit Uploads(qsizetype count) : results(count) {}
  QList<std::optional<ScreenshotUploadResult>> results;
  qsizetype finished = 0;
};

struct Request {
  FeedbackIntent intent;
  QString message;
  QString contact;
  std::optional<FeedbackVoiceNote> voiceNote;
  std::optional<FeedbackSubject> subject;
};

std::optional<QByteArray> readRecording(const QString& path) {
  QFile file(path);
  if (file.size() > kMaxVoiceNoteBytes || !file.open(QIODevice::ReadOnly)) {
    return std::nullopt;
  }
  QByteArray data = file.readAll();
  if (data.isEmpty()) {
    return std::nullopt;
  }
  return data;
}

// The voice note's bundle fields, after its audio (when it has one) was posted.
void voiceFields(const FeedbackVoiceNote& note, std::function<void(QVariantMap)> done) {
  if (!note.audio) {
    done(note.bundleFields(QString(), std::nullopt));
    return;
  }
  std::optional<QByteArray> audio = readRecording(*note.audio);
  if (!audio) {
    done(note.bundleFields(QString(), QStringLiteral("the recording could not be read")));
    return;
  }
  detail::postScreenshot(
      *audio, QStringLiteral("audio/mp4"),
      [note, done = std::move(done)](ScreenshotUploadResult result) {
        if (std::holds_alternative<QString>(result)) {
          done(note.bundleFields(std::get<QString>(result), std::nullopt));
        } else {
          done(note.bundleFields(QString(), std::get<ScreenshotUploadError>(result).summary()));
        }
      });
}

void sendWithPictures(const Request& request, const Uploads& uploads,
                      detail::Resolver<DeliveryResult> resolve) {
  QStringList addresses;
  QStringList failures;
  for (const auto& slot : uploads.results) {
    if (!slot) {
      failures.append(QStringLiteral("the upload did not finish"));
    } else if (std::holds_alternative<QString>(*slot)) {
      addresses.append(std::get<QString>(*slot));
    } else {
      failures.append(std::get<ScreenshotUploadError>(*slot).summary());
    }
  }
  const int total = int(uploads.results.size());
  QString first = addresses.isEmpty() ? QString() : addresses.first();
  std::optional<QString> summary = FeedbackPictureRules::uploadSummary(failures, total);
  QVariantMap extra;
  if (total >= 2) {
    extra.insert(QStringLiteral("screenshot_count"), total);
  }
  QStringList reportAddresses = addresses.size() >= 2 ? addresses : QStringList();
  const int failed = int(failures.size());

  auto post = [request, first, reportAddresses, summary, failed, total,
               resolve](const QVariantMap& fields) {
    detail::whenFinished<SendOutcome>(
        sendOutcome(request.intent, request.message, request.contact, first, reportAddresses,
                    summary, fields, request.subject),
        [failed, total, resolve](std::optional<SendOutcome> outcome) {
          DeliveryResult result{outcome.value_or(SendOutcome::failed()), std::nullopt};
          if (result.outcome.kind() == SendOutcome::Kind::sent) {
            result.screenshotNote = FeedbackPictureRules::uploadNote(failed, total);
          }
          resolve(result);
        });
  };
  if (!request.voiceNote) {
    post(extra);
    return;
  }
  voiceFields(*request.voiceNote, [extra, post](QVariantMap fields) {
    QVariantMap merged = extra;
    merged.insert(fields);
    post(merged);
  });
}

}  // namespace

QFuture<DeliveryResult> deliverOutcome(FeedbackIntent intent, const QString& message,
                                       const QString& contact, const QList<QByteArray>& screenshots,
                                       const std::optional<FeedbackVoiceNote>& voiceNote,
                                       const std::optional<FeedbackSubject>& subject) {
  if (appKey().isEmpty() || ingestKey().isEmpty()) {
    // The report would fail without a request; its pictures and recording stay here too.
    return detail::ready(DeliveryResult{SendOutcome::failed(), std::nullopt});
  }
  detail::Resolver<DeliveryResult> resolve;
  Request request{intent, message, contact, voiceNote, subject};
  auto uploads = std::make_shared<Uploads>(screenshots.size());
  if (screenshots.isEmpty()) {
    sendWithPictures(request, *uploads, resolve);
    return resolve.future();
  }
  for (qsizetype index = 0; index < screenshots.size(); ++index) {
    detail::whenFinished<ScreenshotUploadResult>(
        uploadScreenshotResult(screenshots[index], QStringLiteral("image/jpeg")),
        [uploads, index, request, resolve](std::optional<ScreenshotUploadResult> result) {
          uploads->results[index] = std::move(result);
          if (++uploads->finished == uploads->results.size()) {
            sendWithPictures(request, *uploads, resolve);
          }
        });
  }
  return resolve.future();
}

QFuture<DeliveryResult> deliverOutcome(FeedbackIntent intent, const QString& message,
                                       const QString& contact,
                                       const std::optional<QByteArray>& screenshot,
                                       const std::optional<FeedbackVoiceNote>& voiceNote,
                                       const std::optional<FeedbackSubject>& subject) {
  QList<QByteArray> screenshots;
  if (screenshot) {
    screenshots.append(*screenshot);
  }
  return deliverOutcome(intent, message, contact, screenshots, voiceNote, subject);
}

QFuture<DeliveredCode> deliver(FeedbackIntent intent, const QString& message,
                               const QString& contact,
                               const std::optional<QByteArray>& screenshot) {
  detail::Resolver<DeliveredCode> resolve;
  detail::whenFinished<DeliveryResult>(
      deliverOutcome(intent, message, contact, screenshot, std::nullopt, std::nullopt),
      [resolve](std::optional<DeliveryResult> result) {
        if (!result) {
          resolve(DeliveredCode{});
          return;
        }
        resolve(DeliveredCode{result->outcome.code(), result->screenshotNote});
      });
  return resolve.future();
}

}  // namespace Feedback
