#pragma once
// Per-app counters of the idea nudge, kept in the standard user defaults under
// "orvanti.fbnudge." + app key + "." + name. Times are seconds since 1970, counts are stored as
// numbers too. Safe to call from any thread.

#include <QDateTime>
#include <QList>
#include <QString>
#include <memory>

#include "platform/platform.hpp"

namespace IdeaNudge {

// "orvanti.fbnudge." + Feedback::appKey() + "."
QString prefix();
std::shared_ptr<FeedbackPlatform::KeyValueStore> defaults();

// A number-valued counter by name; a missing or non-numeric value reads as 0.
double get(const QString& name);
void set(const QString& name, double value);

// "off" and other Boolean keys; a missing or non-Boolean value reads as false.
bool flag(const QString& name);

// When the nudge was shown, oldest first; a stored value that is not a list of numbers reads as
// empty.
QList<double> shownAt();
void setShownAt(const QList<double>& times);

// Counts a session at most once per 6 hours; returns the session count.
int noteSession(const QDateTime& now = QDateTime::currentDateTimeUtc());
// Whether the nudge may show now: not switched off, 3 sessions, 3 days old, no report in 90 days,
// no dismissal in 14 days, at most three showings in 365 days at least 14 days apart, the second
// only after 8 sessions.
bool eligible(const QDateTime& now = QDateTime::currentDateTimeUtc());
// Appends a showing, keeping the last 6.
void recordShown(const QDateTime& now = QDateTime::currentDateTimeUtc());
// A dismissal; the third since the last report switches the nudge off for good.
void recordDismissal(const QDateTime& now = QDateTime::currentDateTimeUtc());
// After a sent report: "lastSubmitAt" = now, "dismissals" = 0; the screenshot offers' quiet
// period ends and their row of closes starts again.
void recordSubmission(const QDateTime& now = QDateTime::currentDateTimeUtc());

}  // namespace IdeaNudge
