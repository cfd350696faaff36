// The feedback service's answers as the library reads them: a report post (sent, refused or
// failed), a picture upload (an address or an error) and the rewards document.
//
// Input: two bytes of HTTP status (big-endian, taken modulo 1000), then the answer's body.
#include <QTextBoundaryFinder>
#include <cstddef>
#include <cstdint>

#include "delivery/delivery_internal.hpp"

namespace {

int graphemes(const QString& text) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  int count = 0;
  while (finder.toNextBoundary() != -1) {
    ++count;
  }
  return count;
}

void check(bool holds) {
  if (!holds) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  FeedbackPlatform::HttpResponse response;
  response.status = ((data[0] << 8) | data[1]) % 1000;
  response.body = QByteArray(reinterpret_cast<const char*>(data + 2), qsizetype(size - 2));
  const bool success = response.status >= 200 && response.status <= 299;

  const SendOutcome outcome = Feedback::detail::interpretReportAnswer(response);
  check(!outcome.code() || success);
  if (const auto reply = outcome.refusal()) {
    check(response.status == 403 && !reply->isEmpty() && graphemes(*reply) <= 300);
  }

  const ScreenshotUploadResult upload = Feedback::detail::interpretScreenshotAnswer(response);
  if (const auto* address = std::get_if<QString>(&upload)) {
    const QString prefix = Feedback::serviceBaseUrl().toString() + QStringLiteral("/screenshot/");
    check(success && address->startsWith(prefix) && address->size() > prefix.size() &&
          !address->mid(prefix.size()).contains(QLatin1Char('/')));
  }

  if (const auto rewards = Feedback::Rewards::decode(response.body)) {
    check(Feedback::Rewards::decode(rewards->encode()) == rewards);
  }
  return 0;
}
