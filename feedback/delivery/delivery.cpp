#include <QFile>

#include "delivery/delivery_internal.hpp"
#include "pictures/pictures.hpp"

namespace Feedback {
namespace {

constexpr qint64 maxVoiceNoteBytes = 64LL * 1024 * 1024;

// One report on its way: kept in the outbox (when the disk allows) before its first upload,
// with its pictures beside it until they are uploaded.
struct Delivery {
  QUuid id;
  std::optional<FeedbackVoiceNote> voiceNote;
  QByteArray kept;
  std::optional<QString> file;
  bool keepingPictures = false;
  detail::UploadSlots uploads;
  qsizetype finished = 0;
  detail::Resolver<DeliveryResult> resolve;
};

std::optional<QByteArray> readRecording(const QString& path) {
  QFile file(path);
  if (file.size() > maxVoiceNoteBytes || !file.open(QIODevice::ReadOnly)) {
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

// The bundle fields known before any upload: the number of pictures, and the voice note as if
// its audio did not upload, so that the kept report is complete as it stands.
QVariantMap fieldsBeforeUploads(qsizetype pictures,
                                const std::optional<FeedbackVoiceNote>& voiceNote) {
  QVariantMap fields;
  if (pictures >= 2) {
    fields.insert(QStringLiteral("screenshot_count"), int(pictures));
  }
  if (voiceNote) {
    fields.insert(voiceNote->bundleFields(
        QString(), voiceNote->audio
                       ? std::optional<QString>(QStringLiteral("the upload did not finish"))
                       : std::nullopt));
  }
  return fields;
}

void post(const std::shared_ptr<Delivery>& delivery, const QVariantMap& voice) {
  const QByteArray body = detail::withUploads(delivery->kept, delivery->uploads, voice);
  if (delivery->file && detail::rewriteClaimed(*delivery->file, body) &&
      delivery->keepingPictures) {
    detail::forgetPictures(*delivery->file);
  }
  qsizetype failed = 0;
  for (const detail::UploadSlot& slot : delivery->uploads) {
    failed += slot.address ? 0 : 1;
  }
  const int total = int(delivery->uploads.size());
  detail::whenFinished<SendOutcome>(
      detail::postKept(body, delivery->id, delivery->file),
      [delivery, failed, total](std::optional<SendOutcome> outcome) {
        DeliveryResult result{outcome.value_or(SendOutcome::failed()), std::nullopt};
        if (result.outcome.kind() == SendOutcome::Kind::sent) {
          result.screenshotNote = FeedbackPictureRules::uploadNote(int(failed), total);
        }
        delivery->resolve(result);
      });
}

void afterUploads(const std::shared_ptr<Delivery>& delivery) {
  if (!delivery->voiceNote) {
    post(delivery, {});
    return;
  }
  voiceFields(*delivery->voiceNote, [delivery](QVariantMap fields) { post(delivery, fields); });
}

void settle(const std::shared_ptr<Delivery>& delivery, qsizetype index,
            const ScreenshotUploadResult& result) {
  delivery->uploads[index] = detail::uploadSlot(result);
  if (delivery->keepingPictures) {
    detail::recordUpload(*delivery->file, delivery->uploads, index);
  }
  if (++delivery->finished == delivery->uploads.size()) {
    afterUploads(delivery);
  }
}

void uploadPicture(const std::shared_ptr<Delivery>& delivery, qsizetype index,
                   const QByteArray& bytes) {
  const int edge = screenshotMaxLongEdge();
  const int limit = screenshotMaxBytes();
  // Kept beside the report on the worker too: the disk is no business of the main thread.
  const std::optional<QString> keepBeside =
      delivery->keepingPictures ? delivery->file : std::nullopt;
  detail::onWorkerThread(
      [bytes, edge, limit, keepBeside, index] {
        std::optional<QByteArray> prepared = preparedScreenshot(bytes, edge, limit);
        if (prepared && keepBeside) {
          detail::keepPicture(*keepBeside, index, *prepared);
        }
        return prepared;
      },
      [delivery, index, bytes](std::optional<QByteArray> prepared) {
        if (!prepared) {
          settle(delivery, index, ScreenshotUploadError::unprepared());
          return;
        }
        detail::uploadPrepared(bytes, *prepared, [delivery, index](ScreenshotUploadResult result) {
          settle(delivery, index, result);
        });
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
  auto delivery = std::make_shared<Delivery>();
  delivery->id = QUuid::createUuid();
  delivery->voiceNote = voiceNote;
  delivery->uploads = detail::UploadSlots(screenshots.size());
  // The words are on disk before the first upload; pictures that never finish uploading are
  // reported as such.
  delivery->kept = detail::withUploads(
      detail::reportBody(intent, message, contact, QString(), {}, std::nullopt, delivery->id,
                         fieldsBeforeUploads(screenshots.size(), voiceNote), subject),
      delivery->uploads);
  if (delivery->kept.isEmpty()) {
    return detail::ready(DeliveryResult{SendOutcome::failed(), std::nullopt});
  }
  delivery->file = detail::keepReport(delivery->kept, delivery->id);
  delivery->keepingPictures = delivery->file && !screenshots.isEmpty() &&
                              detail::startKeepingPictures(*delivery->file, delivery->uploads);
  QFuture<DeliveryResult> future = delivery->resolve.future();
  if (screenshots.isEmpty()) {
    afterUploads(delivery);
    return future;
  }
  for (qsizetype index = 0; index < screenshots.size(); ++index) {
    uploadPicture(delivery, index, screenshots[index]);
  }
  return future;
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
