/*
 * Builds a feedback report as JSON, keeps it in the outbox, posts it and turns the HTTP answer
 * into a SendOutcome. sendOutcome() drives the path: it makes a fresh id, builds the body once,
 * saves those bytes through keepReport() and hands the same bytes to postKept(). postKept()
 * fetches the account token, posts, and deletes the kept file once the report is sent; after a
 * failure or refusal the file stays for a later drain. The id names the file, goes out as the
 * Idempotency-Key and stands in the payload, so repeated posts of a report carry the same mark.
 */
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTextBoundaryFinder>
#include <cmath>

#include "delivery/delivery_internal.hpp"

// ---- SendOutcome --------------------------------------------------------------------------------

std::optional<QString> SendOutcome::code() const {
  // payload_ holds the code of a sent report or the reason of a refused one, so the kind must be
  // checked before it is read as either.
  return kind_ == Kind::sent ? std::optional<QString>(payload_) : std::nullopt;
}

std::optional<QString> SendOutcome::refusal() const {
  return kind_ == Kind::refused ? std::optional<QString>(payload_) : std::nullopt;
}

namespace Feedback {
namespace {

// The service knows reports by the platform the library was first written for.
const QString reportPlatform = QStringLiteral("macos");
constexpr int reportTimeoutMs = 60000;
// On top of the idle time-out: a service that trickles its answer still ends the send.
constexpr int reportDeadlineMs = 120000;
// Counted in user-perceived characters by firstCharacters(), not in UTF-16 units.
constexpr int refusalLimit = 300;

// Booleans are left out on purpose of the number types, since strictJson() has its own case for
// them. JSON cannot express NaN or infinity, so a floating-point value counts only when it is
// finite.
bool isJsonNumber(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
      return true;
    case QMetaType::Double:
    case QMetaType::Float:
      return std::isfinite(value.toDouble());
    default:
      return false;
  }
}

// Plain JSON values only (strings, finite numbers, Booleans, null, lists and maps of them), as a
// JSON writer would accept them; anything else is not copied into a report.
std::optional<QJsonValue> strictJson(const QVariant& value) {
  if (isJsonNumber(value)) {
    return QJsonValue::fromVariant(value);
  }
  switch (value.typeId()) {
    case QMetaType::QString:
      return QJsonValue(value.toString());
    case QMetaType::Bool:
      return QJsonValue(value.toBool());
    case QMetaType::Nullptr:
      return QJsonValue(QJsonValue::Null);
    case QMetaType::QStringList: {
      return QJsonValue(QJsonArray::fromStringList(value.toStringList()));
    }
    case QMetaType::QVariantList: {
      QJsonArray array;
      for (const QVariant& item : value.toList()) {
        auto json = strictJson(item);
        // One unacceptable item rejects the whole list, and through the recursion everything that
        // contains it. A shortened list would look complete to the reader of the report.
        if (!json) {
          return std::nullopt;
        }
        array.append(*json);
      }
      return QJsonValue(array);
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
      QJsonObject object;
      // toMap() also converts a QVariantHash, so both types share this loop.
      const QVariantMap map = value.toMap();
      for (auto it = map.begin(); it != map.end(); ++it) {
        auto json = strictJson(it.value());
        if (!json) {
          return std::nullopt;
        }
        object.insert(it.key(), *json);
      }
      return QJsonValue(object);
    }
    case QMetaType::QJsonValue:
      // An undefined QJsonValue is not a JSON value; inserting one into a QJsonObject would remove
      // the key instead of setting it.
      return value.toJsonValue().isUndefined() ? std::nullopt
                                               : std::optional<QJsonValue>(value.toJsonValue());
    case QMetaType::QJsonObject:
      return QJsonValue(value.toJsonObject());
    case QMetaType::QJsonArray:
      return QJsonValue(value.toJsonArray());
    default:
      return std::nullopt;
  }
}

// Whole seconds in UTC, so the text ends in "Z" and does not depend on the user's time zone.
QString nowIso8601() {
  return QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
}

// A missing key, a value of another type and a blank string all come back empty, so callers need a
// single isEmpty() test.
QString trimmedString(const QJsonObject& object, const QString& key) {
  QJsonValue value = object.value(key);
  return value.isString() ? value.toString().trimmed() : QString();
}

// The first `limit` user-perceived characters.
QString firstCharacters(const QString& text, int limit) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  int count = 0;
  // Cutting at a grapheme boundary keeps surrogate pairs and combining marks whole: with a limit
  // of 2, "e" plus a combining accent followed by "xy" gives the accented letter and "x". The
  // limit must be at least 1, because the count is already 1 at the first comparison. Text with
  // fewer characters than the limit falls through and is returned unchanged.
  while (finder.toNextBoundary() != -1) {
    if (++count == limit) {
      return text.left(finder.position());
    }
  }
  return text;
}

// Fields that strictJson() rejects are dropped one by one, so a bad value costs its own key and
// not the report. With overwrite off, keys already in the bundle win.
void copyValid(const QVariantMap& fields, QJsonObject& bundle, bool overwrite) {
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (!overwrite && bundle.contains(it.key())) {
      continue;
    }
    if (auto json = strictJson(it.value())) {
      bundle.insert(it.key(), *json);
    }
  }
}

// The order of the inserts sets who wins when a key occurs twice. The caller's extra fields may
// replace app_version, ts and screenshot_upload, but are themselves replaced by os, thermal,
// channel and an available diagnostics text. The bundleExtras() hook comes after these and can
// only fill gaps.
QJsonObject reportBundle(const std::optional<QString>& screenshotError, const QVariantMap& extra) {
  QJsonObject bundle;
  bundle.insert(QStringLiteral("app_version"), versionWithBuild());
  bundle.insert(QStringLiteral("ts"), nowIso8601());
  if (screenshotError) {
    bundle.insert(QStringLiteral("screenshot_upload"),
                  QStringLiteral("failed: ") + *screenshotError);
  }
  copyValid(extra, bundle, true);
  bundle.insert(QStringLiteral("os"), FeedbackPlatform::operatingSystemVersion());
  bundle.insert(QStringLiteral("thermal"), FeedbackPlatform::thermalState());
  bundle.insert(QStringLiteral("channel"),
                distributionChannel(FeedbackPlatform::storeReceiptPath()));
  // Both the hook and the text it returns are optional; without either, the key is not set here.
  if (DiagnosticsAttachment attachment = diagnosticsAttachment()) {
    if (std::optional<QString> text = attachment()) {
      bundle.insert(QStringLiteral("diagnostics"), *text);
    }
  }
  if (BundleExtras extras = bundleExtras()) {
    copyValid(extras(), bundle, false);
  }
  std::optional<QString> diagCode = composerDiagCode();
  // The composer's code is the last resort: a diag_code from the extra fields or from the hook is
  // kept. When the composer's code is used, diag_reason is set with it, replacing any earlier
  // reason so that the two belong together.
  if (!bundle.contains(QStringLiteral("diag_code")) && diagCode && !diagCode->isEmpty()) {
    bundle.insert(QStringLiteral("diag_code"), *diagCode);
    bundle.insert(QStringLiteral("diag_reason"), QStringLiteral("user-report"));
  }
  return bundle;
}

// A subject with this app's own key is no subject at all.
std::optional<FeedbackSubject> otherApp(const std::optional<FeedbackSubject>& subject) {
  if (subject && subject->appKey != appKey()) {
    return subject;
  }
  return std::nullopt;
}

}  // namespace

namespace detail {

// Needs more than a status to call a report sent or refused. A 2xx answer must carry a string
// "code"; a 403 must carry a non-empty "refusal" and a readable reason. Anything else is a
// failure, which leaves the kept report in the outbox. For example, 403 with
// {"refusal":"x","message":" no "} gives refused("no"), while 403 with an HTML page gives failed.
SendOutcome interpretReportAnswer(const FeedbackPlatform::HttpResponse& response) {
  if (response.transportError) {
    return SendOutcome::failed();
  }
  QJsonParseError error{};
  QJsonDocument document = QJsonDocument::fromJson(response.body, &error);
  std::optional<QJsonObject> json;
  // Arrays and unparsable bodies leave json empty, so the checks below treat them like an answer
  // without fields.
  if (error.error == QJsonParseError::NoError && document.isObject()) {
    json = document.object();
  }
  if (response.status == 403) {
    if (!json || json->isEmpty()) {
      return SendOutcome::failed();
    }
    QJsonValue refusal = json->value(QStringLiteral("refusal"));
    if (!refusal.isString() || refusal.toString().isEmpty()) {
      return SendOutcome::failed();
    }
    QString reason = trimmedString(*json, QStringLiteral("message"));
    // "error" is the fallback when "message" is missing, blank or not a string.
    if (reason.isEmpty()) {
      reason = trimmedString(*json, QStringLiteral("error"));
    }
    if (reason.isEmpty()) {
      return SendOutcome::failed();
    }
    return SendOutcome::refused(firstCharacters(reason, refusalLimit));
  }
  if (response.status >= 200 && response.status <= 299) {
    if (json && json->value(QStringLiteral("code")).isString()) {
      return SendOutcome::sent(json->value(QStringLiteral("code")).toString());
    }
  }
  return SendOutcome::failed();
}

}  // namespace detail

// QUuid prints lower-case hex digits; the upper-case form without braces is the canonical one for
// file names, the Idempotency-Key and client_report_id. Changing it would give reports already
// stored a different key on their next post.
QString reportIdString(const QUuid& id) {
  return id.toString(QUuid::WithoutBraces).toUpper();
}

// Only the last path component counts, and the comparison is case-sensitive: a path ending in
// "/sandboxReceipt" gives "testflight", one ending in "/receipt" gives "appstore".
QString distributionChannel(const std::optional<QString>& receiptPath) {
  if (!receiptPath) {
    return QStringLiteral("unknown");
  }
  QString last = QFileInfo(*receiptPath).fileName();
  if (last == QLatin1String("sandboxReceipt")) {
    return QStringLiteral("testflight");
  }
  if (last == QLatin1String("receipt")) {
    return QStringLiteral("appstore");
  }
  return QStringLiteral("unknown");
}

QJsonObject reportPayload(FeedbackIntent intent, const QString& message, const QString& contact,
                          const QString& screenshotURL, const QStringList& screenshotURLs,
                          const std::optional<QString>& screenshotError, const QUuid& reportID,
                          const QVariantMap& extra, const std::optional<FeedbackSubject>& subject) {
  // Empty when the subject is missing or is this app itself; the report then describes the sending
  // app and carries no sent_via fields.
  std::optional<FeedbackSubject> about = otherApp(subject);
  QVariantMap fields = extra;
  if (about) {
    // For a report about another app, app_key names that app, so the sender is recorded in the
    // bundle instead. Flushing the outbox relies on sent_via to recognise such a report as this
    // app's own.
    fields.insert(QStringLiteral("sent_via"), appKey());
    fields.insert(QStringLiteral("sent_via_version"), versionWithBuild());
  }
  QJsonObject report;
  if (about) {
    report.insert(QStringLiteral("app_key"), about->appKey);
    report.insert(QStringLiteral("version"),
                  about->version.isEmpty() ? QStringLiteral("not installed") : about->version);
    report.insert(QStringLiteral("product"), about->name);
  } else {
    report.insert(QStringLiteral("app_key"), appKey());
    report.insert(QStringLiteral("version"), version());
    report.insert(QStringLiteral("product"), productName());
  }
  report.insert(QStringLiteral("platform"), reportPlatform);
  report.insert(QStringLiteral("intent"), intent.rawValue());
  report.insert(QStringLiteral("message"), message);
  report.insert(QStringLiteral("contact"), contact);
  report.insert(QStringLiteral("screenshot_url"), screenshotURL);
  // A single picture is carried by screenshot_url alone; the list is added from two pictures on.
  if (screenshotURLs.size() >= 2) {
    report.insert(QStringLiteral("screenshot_urls"), QJsonArray::fromStringList(screenshotURLs));
  }
  report.insert(QStringLiteral("bundle"), reportBundle(screenshotError, fields));
  report.insert(QStringLiteral("client_report_id"), reportIdString(reportID));
  return report;
}

// The body is posted as the bytes given, without parsing them again. The Idempotency-Key is the
// caller's, so posting a report again must pass the same key as before.
QFuture<SendOutcome> postOutcome(const QByteArray& body, const std::optional<QString>& token,
                                 const QString& idempotencyKey) {
  FeedbackPlatform::HttpRequest request;
  request.method = "POST";
  request.url = reportEndpoint();
  request.timeoutMs = reportTimeoutMs;
  request.deadlineMs = reportDeadlineMs;
  request.headers = {{"Content-Type", "application/json"},
                     {"x-fb-key", ingestKey().toUtf8()},
                     {"Idempotency-Key", idempotencyKey.toUtf8()}};
  // Without a token the Authorization header is left out altogether rather than sent with an empty
  // bearer value.
  if (token && !token->isEmpty()) {
    request.headers.append({"Authorization", "Bearer " + token->toUtf8()});
  }
  request.body = body;
  detail::Resolver<SendOutcome> resolve;
  session()->send(request, [resolve](FeedbackPlatform::HttpResponse response) {
    resolve(detail::interpretReportAnswer(response));
  });
  return resolve.future();
}

QFuture<std::optional<QString>> currentAccountToken() {
  AccountToken hook = accountToken();
  if (!hook) {
    return detail::ready<std::optional<QString>>(std::nullopt);
  }
  detail::Resolver<std::optional<QString>> resolve;
  detail::whenFinished<std::optional<QString>>(
      hook(), [resolve](std::optional<std::optional<QString>> answer) {
        // No result, a result without a token and a token of blanks all mean "no account", so the
        // report goes out without one instead of failing.
        QString token = answer && *answer ? (*answer)->trimmed() : QString();
        resolve(token.isEmpty() ? std::nullopt : std::optional<QString>(token));
      });
  return resolve.future();
}

namespace detail {

QByteArray reportBody(FeedbackIntent intent, const QString& message, const QString& contact,
                      const QString& screenshotURL, const QStringList& screenshotURLs,
                      const std::optional<QString>& screenshotError, const QUuid& id,
                      const QVariantMap& extraBundle,
                      const std::optional<FeedbackSubject>& subject) {
  const QJsonObject report = reportPayload(intent, message, contact, screenshotURL, screenshotURLs,
                                           screenshotError, id, extraBundle, subject);
  return QJsonDocument(report).toJson(QJsonDocument::Compact);
}

// Saves with a claim on the file, which makes an outbox drain pass over the report while it is
// being sent. If saving fails, the empty result tells postKept() that there is no claim to
// release.
std::optional<QString> keepReport(const QByteArray& body, const QUuid& id) {
  std::optional<QString> file = FeedbackOutbox::save(body, id, true);
  if (!file) {
    log(QStringLiteral("feedback: the report could not be kept in the outbox; sending it anyway"));
  }
  return file;
}

// Runs in two asynchronous steps, token first and then the post. The caller must already hold the
// claim on the file, if there is one; it is given back here whatever the outcome.
QFuture<SendOutcome> postKept(const QByteArray& body, const QUuid& id,
                              const std::optional<QString>& file) {
  detail::Resolver<SendOutcome> resolve;
  detail::whenFinished<std::optional<QString>>(
      currentAccountToken(),
      [resolve, body, id, file](std::optional<std::optional<QString>> token) {
        detail::whenFinished<SendOutcome>(
            postOutcome(body, token ? *token : std::nullopt, reportIdString(id)),
            [resolve, file](std::optional<SendOutcome> posted) {
              SendOutcome outcome = posted.value_or(SendOutcome::failed());
              // A sent report's file is removed before its claim is released. The other way round,
              // a drain could claim the file in between and post the report a second time.
              if (outcome.kind() == SendOutcome::Kind::sent) {
                FeedbackOutbox::remove(file);
                Feedback::reportSent();
              }
              if (file) {
                FeedbackOutbox::release(*file);
              }
              resolve(outcome);
            });
      });
  return resolve.future();
}

}  // namespace detail

QFuture<SendOutcome> sendOutcome(FeedbackIntent intent, const QString& message,
                                 const QString& contact, const QString& screenshotURL,
                                 const QStringList& screenshotURLs,
                                 const std::optional<QString>& screenshotError,
                                 const QVariantMap& extraBundle,
                                 const std::optional<FeedbackSubject>& subject) {
  // Without both keys nothing is sent and nothing is written to the outbox.
  if (appKey().isEmpty() || ingestKey().isEmpty()) {
    return detail::ready(SendOutcome::failed());
  }
  const QUuid id = QUuid::createUuid();
  const QByteArray body =
      detail::reportBody(intent, message, contact, screenshotURL, screenshotURLs, screenshotError,
                         id, extraBundle, subject);
  if (body.isEmpty()) {
    return detail::ready(SendOutcome::failed());
  }
  // The report is saved before the post starts, so it survives if the process ends while the
  // request is under way.
  return detail::postKept(body, id, detail::keepReport(body, id));
}

// Reduces the outcome to the code: a refusal and a failure both become empty. Callers that want to
// show the reason for a refusal need sendOutcome().
QFuture<std::optional<QString>> send(FeedbackIntent intent, const QString& message,
                                     const QString& contact, const QString& screenshotURL,
                                     const std::optional<QString>& screenshotError) {
  detail::Resolver<std::optional<QString>> resolve;
  detail::whenFinished<SendOutcome>(
      sendOutcome(intent, message, contact, screenshotURL, {}, screenshotError, {}, std::nullopt),
      [resolve](std::optional<SendOutcome> outcome) {
        resolve(outcome ? outcome->code() : std::nullopt);
      });
  return resolve.future();
}

}  // namespace Feedback
