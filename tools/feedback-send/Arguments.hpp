#pragma once
// The command line of feedback-send. Keys never come from here: they are read from the
// environment only, so they stay out of process listings and shell histories.

#include <QString>
#include <QStringList>
#include <optional>
#include <variant>

namespace FeedbackSend {

struct SendRequest {
  QString intent = QStringLiteral("idea");
  QString message;
  QString contact;
  QStringList pictures;  // file paths, in the order given
  QString product;       // empty: the library's default
  QString version;
  QString build;
};

struct DrainRequest {};
struct HelpRequest {};

using Request = std::variant<SendRequest, DrainRequest, HelpRequest>;

struct UsageError {
  QString text;
};

// Parses the arguments after the program name. "--name value" and "--name=value" are both
// accepted; the intent is checked against the three raw values.
std::variant<Request, UsageError> parseArguments(const QStringList& arguments);

QString usageText();

}  // namespace FeedbackSend
