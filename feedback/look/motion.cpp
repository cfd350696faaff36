// Whether the desktop asks for less motion. GNOME keeps the switch in
// org.gnome.desktop.interface enable-animations; it is read once per process, in the
// background, so that opening the composer never waits for it.
#include "look/look.hpp"

#include <QProcess>
#include <QStandardPaths>

#include <atomic>
#include <mutex>
#include <thread>

namespace FeedbackMotion {
namespace {

std::optional<bool> override_;
std::atomic<int> desktopAnswer{-1};  // -1 unknown, 0 animations on, 1 animations off

void askDesktopOnce() {
  static std::once_flag asked;
  std::call_once(asked, [] {
    const QString gsettings = QStandardPaths::findExecutable(QStringLiteral("gsettings"));
    if (gsettings.isEmpty())
      return;
    std::thread([gsettings] {
      QProcess process;
      process.start(gsettings,
                    {QStringLiteral("get"), QStringLiteral("org.gnome.desktop.interface"),
                     QStringLiteral("enable-animations")});
      if (!process.waitForFinished(2000) || process.exitCode() != 0)
        return;
      desktopAnswer = process.readAllStandardOutput().trimmed() == "false" ? 1 : 0;
    }).detach();
  });
}

}  // namespace

bool reduced() {
  if (override_)
    return *override_;
  const QByteArray env = qgetenv("FEEDBACK_REDUCE_MOTION");
  if (env == "1")
    return true;
  if (env == "0")
    return false;
  askDesktopOnce();
  return desktopAnswer.load() == 1;
}

void setReducedOverride(std::optional<bool> reduced) {
  override_ = reduced;
}

}  // namespace FeedbackMotion
