#include "nudge/nudge.hpp"

#include <QVariantList>

#include "settings/settings.hpp"

namespace IdeaNudge {
namespace {

constexpr double sessionGap = 21'600;          // 6 hours
constexpr double settleTime = 259'200;         // 3 days
constexpr double afterSubmission = 7'776'000;  // 90 days
constexpr double showGap = 1'209'600;          // 14 days
constexpr double recentWindow = 31'536'000;    // 365 days
constexpr int keptShowings = 6;

double seconds(const QDateTime& time) {
  return double(time.toMSecsSinceEpoch()) / 1000.0;
}

}  // namespace

QString prefix() {
  return QStringLiteral("orvanti.fbnudge.") + Feedback::appKey() + QLatin1Char('.');
}

std::shared_ptr<FeedbackPlatform::KeyValueStore> defaults() {
  return FeedbackPlatform::standardDefaults();
}

double get(const QString& name) {
  bool ok = false;
  double value = defaults()->value(prefix() + name).toDouble(&ok);
  return ok ? value : 0;
}

void set(const QString& name, double value) {
  defaults()->setValue(prefix() + name, value);
}

bool flag(const QString& name) {
  const QVariant value = defaults()->value(prefix() + name);
  if (value.typeId() == QMetaType::Bool)
    return value.toBool();
  // Settings files give Booleans back as text.
  return value.typeId() == QMetaType::QString && value.toString() == QLatin1String("true");
}

QList<double> shownAt() {
  const QVariant stored = defaults()->value(prefix() + QStringLiteral("shownAt"));
  if (!stored.canConvert<QVariantList>() || stored.typeId() == QMetaType::QString)
    return {};
  QList<double> times;
  for (const QVariant& entry : stored.toList()) {
    bool ok = false;
    const double time = entry.toDouble(&ok);
    if (!ok)
      return {};
    times.append(time);
  }
  return times;
}

void setShownAt(const QList<double>& times) {
  QVariantList stored;
  for (double time : times)
    stored.append(time);
  defaults()->setValue(prefix() + QStringLiteral("shownAt"), stored);
}

int noteSession(const QDateTime& now) {
  const double t = seconds(now);
  if (get(QStringLiteral("firstSeen")) == 0)
    set(QStringLiteral("firstSeen"), t);
  if (t - get(QStringLiteral("lastSession")) > sessionGap) {
    set(QStringLiteral("sessions"), get(QStringLiteral("sessions")) + 1);
    set(QStringLiteral("lastSession"), t);
  }
  return int(get(QStringLiteral("sessions")));
}

bool eligible(const QDateTime& now) {
  const double t = seconds(now);
  if (flag(QStringLiteral("off")))
    return false;
  const double sessions = get(QStringLiteral("sessions"));
  if (sessions < 3)
    return false;
  if (t - get(QStringLiteral("firstSeen")) < settleTime)
    return false;
  const double lastSubmit = get(QStringLiteral("lastSubmitAt"));
  if (lastSubmit > 0 && t - lastSubmit < afterSubmission)
    return false;
  const double lastDismiss = get(QStringLiteral("lastDismissAt"));
  if (lastDismiss > 0 && t - lastDismiss < showGap)
    return false;
  QList<double> recent;
  for (double shown : shownAt()) {
    if (t - shown < recentWindow)
      recent.append(shown);
  }
  if (recent.size() >= 3)
    return false;
  if (recent.isEmpty())
    return true;
  if (t - recent.last() < showGap)
    return false;
  return recent.size() == 2 || sessions >= 8;
}

void recordShown(const QDateTime& now) {
  QList<double> times = shownAt();
  times.append(seconds(now));
  if (times.size() > keptShowings)
    times = times.mid(times.size() - keptShowings);
  setShownAt(times);
}

void recordDismissal(const QDateTime& now) {
  set(QStringLiteral("lastDismissAt"), seconds(now));
  const double dismissals = get(QStringLiteral("dismissals")) + 1;
  set(QStringLiteral("dismissals"), dismissals);
  if (dismissals >= 3)
    defaults()->setValue(prefix() + QStringLiteral("off"), true);
}

void recordSubmission(const QDateTime& now) {
  set(QStringLiteral("lastSubmitAt"), seconds(now));
  set(QStringLiteral("dismissals"), 0);
  // The screenshot offers hold every offer back while quiet, so "Tell us" can never end it:
  // feedback sent by any route does (FeedbackReporter's keys).
  const QString offers =
      QStringLiteral("orvanti.fboffers.") + Feedback::appKey() + QLatin1Char('.');
  defaults()->remove(offers + QStringLiteral("quietUntil"));
  defaults()->setValue(offers + QStringLiteral("closedInRow"), 0);
}

}  // namespace IdeaNudge

// Every sent report ends the nudge's quiet period. The umbrella library makes every program that
// links it keep this definition (CMakeLists.txt), so the registration runs before main().
extern "C" const bool loomstead_nudge_follows_reports =
    (Feedback::addReportSentObserver([] { IdeaNudge::recordSubmission(); }), true);
