#include "Arguments.hpp"

#include <map>

namespace FeedbackSend {
namespace {

constexpr int kMaxPictures = 6;

// Options that take a value, and where the value goes.
using Field = QString SendRequest::*;
const std::map<QString, Field>& valueOptions() {
  static const std::map<QString, Field> options = {
      {QStringLiteral("--intent"), &SendRequest::intent},
      {QStringLiteral("--message"), &SendRequest::message},
      {QStringLiteral("--contact"), &SendRequest::contact},
      {QStringLiteral("--product"), &SendRequest::product},
      {QStringLiteral("--app-version"), &SendRequest::version},
      {QStringLiteral("--build"), &SendRequest::build},
  };
  return options;
}

struct Parsed {
  SendRequest send;
  bool drain = false;
  bool help = false;
  bool hasMessage = false;
  bool hasSendOption = false;
};

void takeOption(Parsed& parsed, const QString& name, const QString& value) {
  if (name == QLatin1String("--picture")) {
    parsed.send.pictures.append(value);
  } else {
    parsed.send.*valueOptions().at(name) = value;
  }
  parsed.hasSendOption = true;
  parsed.hasMessage = parsed.hasMessage || name == QLatin1String("--message");
}

bool takesValue(const QString& name) {
  return name == QLatin1String("--picture") || valueOptions().count(name) > 0;
}

std::optional<UsageError> check(const Parsed& parsed) {
  if (parsed.drain && parsed.hasSendOption) {
    return UsageError{QStringLiteral("--drain takes no report options")};
  }
  if (parsed.drain || parsed.help) {
    return std::nullopt;
  }
  const QString& intent = parsed.send.intent;
  if (intent != QLatin1String("idea") && intent != QLatin1String("bug") &&
      intent != QLatin1String("praise")) {
    return UsageError{
        QStringLiteral("--intent must be idea, bug or praise, not \"%1\"").arg(intent)};
  }
  if (!parsed.hasMessage) {
    return UsageError{QStringLiteral("--message is required")};
  }
  if (parsed.send.pictures.size() > kMaxPictures) {
    return UsageError{QStringLiteral("at most %1 pictures, not %2")
                          .arg(kMaxPictures)
                          .arg(parsed.send.pictures.size())};
  }
  return std::nullopt;
}

}  // namespace

std::variant<Request, UsageError> parseArguments(const QStringList& arguments) {
  if (arguments.isEmpty()) {
    return UsageError{QStringLiteral("nothing to do")};
  }
  Parsed parsed;
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    QString name = arguments[i];
    std::optional<QString> value;
    if (qsizetype eq = name.indexOf(QLatin1Char('='));
        name.startsWith(QLatin1String("--")) && eq > 0) {
      value = name.mid(eq + 1);
      name = name.left(eq);
    }
    if (name == QLatin1String("--drain") || name == QLatin1String("--help") ||
        name == QLatin1String("-h")) {
      if (value) {
        return UsageError{name + QStringLiteral(" takes no value")};
      }
      (name == QLatin1String("--drain") ? parsed.drain : parsed.help) = true;
      continue;
    }
    if (!takesValue(name)) {
      return UsageError{QStringLiteral("unknown argument \"%1\"").arg(name)};
    }
    if (!value) {
      if (i + 1 >= arguments.size()) {
        return UsageError{name + QStringLiteral(" needs a value")};
      }
      value = arguments[++i];
    }
    takeOption(parsed, name, *value);
  }
  if (auto error = check(parsed)) {
    return *error;
  }
  if (parsed.help) {
    return Request{HelpRequest{}};
  }
  if (parsed.drain) {
    return Request{DrainRequest{}};
  }
  return Request{parsed.send};
}

QString usageText() {
  return QStringLiteral(
      "usage: feedback-send [--intent idea|bug|praise] --message TEXT [--contact ADDRESS]\n"
      "                     [--picture FILE]... (up to 6) [--product NAME]\n"
      "                     [--app-version VERSION] [--build BUILD]\n"
      "       feedback-send --drain\n"
      "\n"
      "Sends one report through the feedback library, or posts every report waiting in the\n"
      "outbox. The app key and the ingest key come from LOOMSTEAD_APP_KEY and\n"
      "LOOMSTEAD_INGEST_KEY. Prints one JSON line; exits 0 when sent, 1 when refused,\n"
      "2 when failed, 64 on a usage error.\n");
}

}  // namespace FeedbackSend
