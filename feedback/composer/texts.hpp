// The composer's texts that depend on the kind of report, as pure functions.
#pragma once

#include <QString>

#include "delivery/delivery.hpp"

namespace FeedbackComposerTexts {

QString title(const QString& productName);
QString hint(FeedbackIntent intent);
QString contactPlaceholder(FeedbackIntent intent);
bool showsRewardLine(FeedbackIntent intent);
QString successSubtitle(FeedbackIntent intent);
// What happens next, for the contact that was sent (already trimmed; empty when none).
QString whatHappensNext(FeedbackIntent intent, const QString& contact, const QString& productName,
                        const Feedback::Rewards::Copy& copy);
QString failedText();
QString hintAccessibility(const QString& hint);

}  // namespace FeedbackComposerTexts
