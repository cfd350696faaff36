#include "texts.hpp"

namespace FeedbackComposerTexts {

QString title(const QString& productName) {
  return QStringLiteral("Make ") + productName + QStringLiteral(" better");
}

QString hint(FeedbackIntent intent) {
  switch (intent.value()) {
    case FeedbackIntent::idea:
      return QStringLiteral("Add a line about your idea, then Send.");
    case FeedbackIntent::bug:
      return QStringLiteral("Add a line about what went wrong, then Send.");
    case FeedbackIntent::praise:
      return QStringLiteral("Add a line, then Send.");
  }
  return {};
}

QString contactPlaceholder(FeedbackIntent intent) {
  if (intent == FeedbackIntent::praise)
    return QStringLiteral("Email (optional, if you'd like a reply)");
  return QStringLiteral("Email (for a reply, and your reward)");
}

bool showsRewardLine(FeedbackIntent intent) {
  return intent != FeedbackIntent::praise;
}

QString successSubtitle(FeedbackIntent intent) {
  return QStringLiteral("Your ") + intent.noun() + QStringLiteral(" is in.");
}

QString whatHappensNext(FeedbackIntent intent, const QString& contact, const QString& productName,
                        const Feedback::Rewards::Copy& copy) {
  switch (intent.value()) {
    case FeedbackIntent::idea:
      if (!contact.isEmpty())
        return copy.confirmIdea + u' ' + contact + u'.';
      return QStringLiteral("We read every idea. Hang onto the code above; it's your reference.");
    case FeedbackIntent::bug:
      if (!contact.isEmpty())
        return copy.confirmBug + u' ' + contact + u'.';
      return QStringLiteral(
          "We triage every report. Hang onto the code above; it's your reference.");
    case FeedbackIntent::praise:
      return QStringLiteral("It goes straight to the people who build ") + productName + u'.';
  }
  return {};
}

QString failedText() {
  return QStringLiteral("Couldn't send. Check your connection and try again.");
}

QString hintAccessibility(const QString& hint) {
  return QStringLiteral("Send is unavailable. ") + hint;
}

}  // namespace FeedbackComposerTexts
