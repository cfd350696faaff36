#include "offers/IdeaNudge.hpp"

#include "delivery/FeedbackSettings.hpp"

namespace IdeaNudge {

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

void recordSubmission(const QDateTime& now) {
  set(QStringLiteral("lastSubmitAt"), double(now.toMSecsSinceEpoch()) / 1000.0);
  set(QStringLiteral("dismissals"), 0);
}

}  // namespace IdeaNudge
