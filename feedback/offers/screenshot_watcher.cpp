#include "offers/offers.hpp"

#include <QDir>
#include <QPointer>
#include <QStandardPaths>

#include "platform/platform.hpp"
#include "watcher_system.hpp"

using namespace FeedbackOfferRules;
using FeedbackOffersDetail::WatcherSystem;

namespace {

const QString folderKey = QStringLiteral("orvanti.fb.screenshotFolder");

// File systems stamp files from the kernel's coarse clock, up to a tick (10 ms at 100 Hz) behind
// the precise one: a capture written just after the start may carry an earlier time.
constexpr qint64 fileClockLagMs = 20;

}  // namespace

const QStringList FeedbackScreenshotWatcher::helperProcessNames = {
    QStringLiteral("gnome-screenshot"), QStringLiteral("flameshot"),
    QStringLiteral("spectacle"),        QStringLiteral("ksnip"),
    QStringLiteral("xfce4-screensho"),  // comm keeps 15 characters
    QStringLiteral("shutter"),          QStringLiteral("screengrab"),
    QStringLiteral("deepin-screensh"),
};

FeedbackScreenshotWatcher::FeedbackScreenshotWatcher() = default;

FeedbackScreenshotWatcher::FeedbackScreenshotWatcher(std::unique_ptr<WatcherSystem> system)
    : system_(std::move(system)) {}

FeedbackScreenshotWatcher::~FeedbackScreenshotWatcher() = default;

QString FeedbackScreenshotWatcher::screenshotFolder() {
  QString folder = FeedbackPlatform::standardDefaults()->value(folderKey).toString();
  if (folder.isEmpty()) {
    folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation) +
             QStringLiteral("/Screenshots");
  } else if (folder == QLatin1String("~") || folder.startsWith(QLatin1String("~/"))) {
    folder = QDir::homePath() + folder.mid(1);
  }
  return QDir::cleanPath(folder);
}

void FeedbackScreenshotWatcher::setScreenshotFolder(const QString& folder) {
  if (folder.isEmpty())
    FeedbackPlatform::standardDefaults()->remove(folderKey);
  else
    FeedbackPlatform::standardDefaults()->setValue(folderKey, folder);
}

void FeedbackScreenshotWatcher::start() {
  if (started_)
    return;
  started_ = true;
  if (!system_)
    system_ = FeedbackOffersDetail::makeLinuxWatcherSystem(helperProcessNames);
  startedAt_ = system_->now().addMSecs(-fileClockLagMs);
  QPointer<FeedbackScreenshotWatcher> self(this);
  system_->watchDesktop([self](bool activeWindowChanged) {
    // Once the host has spoken, the X11 active window no longer says who is in front.
    if (self)
      self->desktopChanged(activeWindowChanged && !self->ownerActiveByHost_);
  });
  helperRunning_ = system_->helperIsRunning();
  ownerWasActive_ = ownerIsActive();
  const bool watching = system_->watchFolder(screenshotFolder(), [self](const QString& path) {
    if (self)
      self->fileAdded(path);
  });
  if (!watching)
    Feedback::log(QStringLiteral("feedback: screenshot folder cannot be watched"));
}

bool FeedbackScreenshotWatcher::ownerIsActive() const {
  if (ownerActiveByHost_)
    return *ownerActiveByHost_;
  if (!system_)
    return false;
  if (!ownerPID)
    return system_->appIsActive();
  const auto front = system_->frontmostPID();
  return front && *front == *ownerPID;
}

void FeedbackScreenshotWatcher::setOwnerActive(bool active) {
  ownerActiveByHost_ = active;
  if (started_)
    desktopChanged(true);
}

void FeedbackScreenshotWatcher::desktopChanged(bool activeWindowChanged) {
  const bool wasActive = ownerWasActive_;
  const bool active = ownerIsActive();
  if (activeWindowChanged)
    ownerWasActive_ = active;
  // A tool that takes the focus as it appears: the owner counts as in front if it was just
  // before this change.
  const bool appearedWhileActive = active || (activeWindowChanged && wasActive);
  const bool running = system_->helperIsRunning();
  if (running != helperRunning_) {
    helperRunning_ = running;
    if (running)
      activeWhenHelperAppeared_ = appearedWhileActive;
    else
      helperGoneAt_ = system_->now();
  }
  if (activeWindowChanged && ownerPID && !active && onOwnerResigned)
    onOwnerResigned();
}

void FeedbackScreenshotWatcher::helperMaybeChanged() {
  const bool running = system_->helperIsRunning();
  if (running == helperRunning_)
    return;
  helperRunning_ = running;
  if (running)
    activeWhenHelperAppeared_ = ownerIsActive();
  else
    helperGoneAt_ = system_->now();
}

void FeedbackScreenshotWatcher::fileAdded(const QString& path) {
  // The guard first: in a burst of files, everything after a firing ends here unread.
  const QDateTime now = system_->now();
  if (!fireGuardAllows(lastFired_, now))
    return;
  const auto facts = system_->inspect(path);
  if (!facts || !isImage(facts->contentTypes) || !isStillCapture(facts->contentTypes))
    return;
  // Only captures made after the watcher started count.
  if (!(facts->created > startedAt_))
    return;
  if (!isFreshScreenshot(path, facts->created, screenshotFolder(), now))
    return;
  helperMaybeChanged();
  if (!capturedWhileActive(helperRunning_, helperGoneAt_, activeWhenHelperAppeared_,
                           ownerIsActive(), now))
    return;
  fire();
}

void FeedbackScreenshotWatcher::fire() {
  const QDateTime now = system_->now();
  if (!fireGuardAllows(lastFired_, now))
    return;
  lastFired_ = now;
  if (const auto paused = Feedback::screenshotOffersPaused()) {
    if (const auto reason = paused()) {
      Feedback::log(QStringLiteral("screenshot detected (file), offer paused: ") + *reason);
      return;
    }
  }
  Feedback::log(QStringLiteral("screenshot detected (file)"));
  if (onScreenshot)
    onScreenshot();
}
