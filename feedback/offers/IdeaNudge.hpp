#pragma once
// Per-app counters of the idea nudge, kept in the standard user defaults under
// "orvanti.fbnudge." + app key + "." + name. Times are seconds since 1970, counts are stored as
// numbers too. Safe to call from any thread.

#include <QDateTime>
#include <QString>
#include <memory>

#include "platform/FeedbackPlatform.hpp"

namespace IdeaNudge {

// "orvanti.fbnudge." + Feedback::appKey() + "."
QString prefix();
std::shared_ptr<FeedbackPlatform::KeyValueStore> defaults();

// A number-valued counter by name; a missing or non-numeric value reads as 0.
double get(const QString& name);
void set(const QString& name, double value);

// After a sent report: "lastSubmitAt" = now, "dismissals" = 0.
void recordSubmission(const QDateTime& now = QDateTime::currentDateTimeUtc());

}  // namespace IdeaNudge
