// The diagnostics hand-off of a composer opened from the offer banner.
#include <QCoreApplication>
#include <atomic>

#include "delivery/delivery.hpp"

namespace Feedback {
namespace {

// Which hand-off is the current one; an answer to an older one must not label this composer's
// reports.
std::atomic<quint64> currentHandOff{0};

void onMainThread(std::function<void()> work) {
  if (QCoreApplication* app = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
  } else {
    work();
  }
}

}  // namespace

bool handOffComposerDiagnostics() {
  DiagnosticsUploader uploader = diagnosticsUploader();
  if (!uploader) {
    return false;
  }
  quint64 handOff = ++currentHandOff;
  auto answered = std::make_shared<std::atomic_bool>(false);
  uploader(QStringLiteral("user-report"), [handOff, answered](std::optional<QString> code) {
    if (answered->exchange(true)) {
      return;
    }
    onMainThread([handOff, code] {
      if (!code) {
        log(QStringLiteral("feedback: diagnostics bundle upload FAILED (sheet unaffected)"));
        return;
      }
      if (handOff == currentHandOff) {
        setComposerDiagCode(code);
      }
      log(QStringLiteral("feedback: diagnostics bundle uploaded, code=") + *code);
    });
  });
  return true;
}

}  // namespace Feedback
