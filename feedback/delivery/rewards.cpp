/*
 * Supplies the reward amounts and texts, from a cached service answer or from built-in defaults.
 * rewards() reads the cache and returns at once, without touching the network; refreshRewards()
 * fetches a new answer and stores it for later calls. Rewards::decode() guards both ends: an
 * answer is cached only if it decodes, and a cached value that no longer decodes falls back to
 * Rewards::builtin().
 */
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>
#include <cmath>

#include "delivery/delivery_internal.hpp"

namespace Feedback {
namespace {

constexpr int rewardsTimeoutMs = 8000;
constexpr int rewardsDeadlineMs = 30000;
// The answer is kept as it came in the user defaults.
constexpr qint64 maxRewardsBytes = 256 * 1024;

// The app key is part of the name, so apps with different keys do not read each other's rewards.
QString cacheKey() {
  return QStringLiteral("orvanti.fb.rewards.") + appKey();
}

std::optional<int> integerField(const QJsonObject& object, const QString& key) {
  QJsonValue value = object.value(key);
  if (!value.isDouble()) {
    return std::nullopt;
  }
  double number = value.toDouble();
  // JSON has a single number type, so 10 and 10.0 both pass while 10.5 is rejected. The range is
  // checked before the cast because converting a double outside int's range is undefined
  // behaviour.
  if (number != std::floor(number) || number < INT_MIN || number > INT_MAX) {
    return std::nullopt;
  }
  return int(number);
}

std::optional<QString> stringField(const QJsonObject& object, const QString& key) {
  QJsonValue value = object.value(key);
  return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
}

}  // namespace

// The texts spell out the amounts themselves, so a change to baseUsd or maxUsd here must be
// repeated in the wording.
Rewards Rewards::builtin() {
  Rewards value;
  value.baseUsd = 10;
  value.maxUsd = 50;
  value.source = QStringLiteral("builtin");
  value.copy.settingsLine = QStringLiteral(
      "Confirmed bugs and ideas we build earn $10 in Orvanti Cash, good toward any Orvanti "
      "purchase.");
  value.copy.sheetLine = QStringLiteral(
      "Share an idea we build, or catch a bug we confirm, and $10 in Orvanti Cash lands in your "
      "account. A fully specced idea or a detailed walkthrough earns up to $50.");
  value.copy.confirmBug = QStringLiteral(
      "We triage every report. If this bug is confirmed, $10 or more in Orvanti Cash lands at");
  value.copy.confirmIdea =
      QStringLiteral("We read every idea. If we build it, $10 or more in Orvanti Cash lands at");
  return value;
}

// All or nothing: one missing field or one of the wrong type rejects the whole answer, so amounts
// and texts from different sources are never mixed. Unknown extra fields are ignored.
std::optional<Rewards> Rewards::decode(const QByteArray& json) {
  QJsonParseError error{};
  QJsonDocument document = QJsonDocument::fromJson(json, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) {
    return std::nullopt;
  }
  QJsonObject root = document.object();
  QJsonValue copyValue = root.value(QStringLiteral("copy"));
  if (!copyValue.isObject()) {
    return std::nullopt;
  }
  QJsonObject copy = copyValue.toObject();
  auto base = integerField(root, QStringLiteral("base_usd"));
  auto max = integerField(root, QStringLiteral("max_usd"));
  auto source = stringField(root, QStringLiteral("source"));
  auto settingsLine = stringField(copy, QStringLiteral("settings_line"));
  auto sheetLine = stringField(copy, QStringLiteral("sheet_line"));
  auto confirmBug = stringField(copy, QStringLiteral("confirm_bug"));
  auto confirmIdea = stringField(copy, QStringLiteral("confirm_idea"));
  if (!base || !max || !source || !settingsLine || !sheetLine || !confirmBug || !confirmIdea) {
    return std::nullopt;
  }
  // The values are assigned by position. The four texts share a type, so reordering the members of
  // the struct would swap them without a compiler error.
  return Rewards{*base, *max, *source, {*settingsLine, *sheetLine, *confirmBug, *confirmIdea}};
}

// Writes the same key names that decode() reads; a key renamed in one must be renamed in the
// other.
QByteArray Rewards::encode() const {
  QJsonObject copyObject{{QStringLiteral("settings_line"), copy.settingsLine},
                         {QStringLiteral("sheet_line"), copy.sheetLine},
                         {QStringLiteral("confirm_bug"), copy.confirmBug},
                         {QStringLiteral("confirm_idea"), copy.confirmIdea}};
  QJsonObject root{{QStringLiteral("base_usd"), baseUsd},
                   {QStringLiteral("max_usd"), maxUsd},
                   {QStringLiteral("source"), source},
                   {QStringLiteral("copy"), copyObject}};
  return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

Rewards rewards() {
  QVariant cached = FeedbackPlatform::standardDefaults()->value(cacheKey());
  if (cached.isValid()) {
    if (auto decoded = Rewards::decode(cached.toByteArray())) {
      return *decoded;
    }
  }
  return Rewards::builtin();
}

QFuture<bool> refreshRewards() {
  QString key = appKey();
  if (key.isEmpty()) {
    return detail::ready(false);
  }
  QUrl url = rewardsEndpoint();
  QUrlQuery query;
  // QUrlQuery leaves a plus sign as it is, which many servers read as a space. Encoding the key
  // first sends "a+b" as "a%2Bb".
  query.addQueryItem(QStringLiteral("app"), QString::fromLatin1(QUrl::toPercentEncoding(key)));
  url.setQuery(query);
  if (!url.isValid()) {
    return detail::ready(false);
  }
  FeedbackPlatform::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.timeoutMs = rewardsTimeoutMs;
  request.deadlineMs = rewardsDeadlineMs;
  request.maxAnswerBytes = maxRewardsBytes;
  detail::Resolver<bool> resolve;
  FeedbackPlatform::sharedSession()->send(
      request, [resolve](FeedbackPlatform::HttpResponse response) {
        // Only a 200 with a body that decodes replaces the cache. After any other answer the
        // previous rewards stay in use and the result is false.
        bool valid = !response.transportError && response.status == 200 &&
                     !response.body.isEmpty() && Rewards::decode(response.body).has_value();
        if (valid) {
          // The raw body is stored, not a re-encoded copy, so fields that decode() ignores are
          // kept too.
          FeedbackPlatform::standardDefaults()->setValue(cacheKey(), response.body);
        }
        resolve(valid);
      });
  return resolve.future();
}

}  // namespace Feedback
