/*
 * Decides whether to offer feedback, shows the offer and records how it ended. A new screenshot
 * reported by the watcher, or a direct call, enters offer(), which asks the pure rules for a
 * decision. When they agree, it takes a picture, sets trigger_, shows a notification or the banner
 * and starts the display timer. act() and dismiss() both finish through endOffer(); trigger_ marks
 * a running offer, so either one returns at once when it is empty. Counts and the quiet period
 * live in the user defaults and are read afresh for each decision.
 */
#include "offers/offers.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>

#include "banner_view.hpp"
#include "delivery/delivery.hpp"
#include "notification_offer.hpp"
#include "platform/platform.hpp"
#include "watcher_system.hpp"

using namespace FeedbackOfferRules;

namespace {

// Built on first use, so the order of static initialisation does not matter. Until a link is
// installed its functions are empty, which is why callers test them before calling.
FeedbackComposerLink& link() {
  static FeedbackComposerLink installed;
  return installed;
}

double& quietSeconds() {
  static double seconds = defaultQuietPeriodSeconds;
  return seconds;
}

// For an app key "demo", the name "shown" gives "orvanti.fboffers.demo.shown", so apps sharing the
// defaults keep separate records.
QString recordKey(const char* name) {
  return QStringLiteral("orvanti.fboffers.") + Feedback::appKey() + QLatin1Char('.') +
         QLatin1String(name);
}

int storedCount(const char* name) {
  return FeedbackPlatform::standardDefaults()->value(recordKey(name)).toInt();
}

void storeRecord(const OfferRecord& record) {
  auto store = FeedbackPlatform::standardDefaults();
  store->setValue(recordKey("shown"), record.shown);
  store->setValue(recordKey("acted"), record.acted);
  store->setValue(recordKey("closed"), record.closed);
  store->setValue(recordKey("closedInRow"), record.closedInRow);
  // An empty quietUntil must remove the key: a date left behind would be read back by
  // offerRecord() and hold offers back after "Tell us".
  if (record.quietUntil)
    store->setValue(recordKey("quietUntil"), record.quietUntil->toString(Qt::ISODateWithMs));
  else
    store->remove(recordKey("quietUntil"));
}

bool processEnvMuted() {
  // Read once per process; later changes to the variable have no effect. The application object
  // must exist by the first call, since arguments() needs it.
  static const bool muted = envMuted(qgetenv("FEEDBACK_QA_MUTE"), QCoreApplication::arguments());
  return muted;
}

}  // namespace

QString FeedbackReporter::rawValue(Trigger trigger) {
  return trigger == Trigger::shake ? QStringLiteral("shake") : QStringLiteral("screenshot");
}

FeedbackReporter& FeedbackReporter::shared() {
  // Never deleted, so no destructor of a QObject with a timer runs after the application object is
  // gone.
  static auto* reporter = new FeedbackReporter();
  return *reporter;
}

void FeedbackReporter::activate() {
  FeedbackReporter& reporter = shared();
  reporter.watcher().start();
  Feedback::startOutbox();
  Feedback::refreshRewards();
  if (envOffers(qgetenv("FEEDBACK_QA_OFFER"), QCoreApplication::arguments())) {
    QTimer::singleShot(2000, &reporter, [] { shared().offer(Trigger::screenshot); });
  }
}

namespace {

// Calls activate() on the view's first show, then removes itself.
class ActivateOnShow : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) {
      watched->removeEventFilter(this);
      // Deferred because this object is still running its own eventFilter().
      deleteLater();
      FeedbackReporter::activate();
    }
    // False lets the view handle its show event as usual.
    return false;
  }
};

}  // namespace

void FeedbackReporter::activateWhenShown(QWidget* view) {
  // The view is the filter's parent, so a view that is never shown still frees it.
  view->installEventFilter(new ActivateOnShow(view));
}

void FeedbackReporter::setComposerLink(FeedbackComposerLink installed) {
  link() = std::move(installed);
}

const FeedbackComposerLink& FeedbackReporter::composerLink() {
  return link();
}

void FeedbackReporter::setQuietPeriod(double seconds) {
  quietSeconds() = seconds;
}

double FeedbackReporter::quietPeriod() {
  return quietSeconds();
}

FeedbackReporter::FeedbackReporter() : watcher_(std::make_unique<FeedbackScreenshotWatcher>()) {
  dismissTimer_.setSingleShot(true);
  // "timed out" is not "user", so an ignored offer ends without counting towards the quiet period.
  connect(&dismissTimer_, &QTimer::timeout, this, [this] { dismiss(QStringLiteral("timed out")); });
  QPointer<FeedbackReporter> self(this);
  watcher_->onScreenshot = [self] {
    if (self)
      self->offer(Trigger::screenshot);
  };
}

FeedbackReporter::~FeedbackReporter() = default;

QDateTime FeedbackReporter::now() const {
  return clock_ ? clock_() : QDateTime::currentDateTimeUtc();
}

bool FeedbackReporter::muted() const {
  return FeedbackOfferRules::muted(Feedback::suppressPrompts(), processEnvMuted());
}

OfferRecord FeedbackReporter::offerRecord() {
  OfferRecord record;
  record.shown = storedCount("shown");
  record.acted = storedCount("acted");
  record.closed = storedCount("closed");
  record.closedInRow = storedCount("closedInRow");
  const QDateTime quiet = QDateTime::fromString(
      FeedbackPlatform::standardDefaults()->value(recordKey("quietUntil")).toString(),
      Qt::ISODateWithMs);
  // A missing or unreadable date is invalid and leaves quietUntil empty, meaning no quiet period.
  if (quiet.isValid())
    record.quietUntil = quiet;
  return record;
}

void FeedbackReporter::offer(Trigger trigger) {
  const QString name = rawValue(trigger);
  const QDateTime at = now();
  const OfferRecord record = offerRecord();
  const bool composerOpen = link().isOpen && link().isOpen();
  switch (decideOffer(muted(), composerOpen, lastOfferedAt_, record, at)) {
    case OfferDecision::muted:
      Feedback::log(name + QStringLiteral(": feedback banner MUTED"));
      return;
    case OfferDecision::composerOpen:
      Feedback::log(name + QStringLiteral(": composer already open, no banner"));
      return;
    case OfferDecision::tooSoon:
      return;
    case OfferDecision::heldBack:
      // quietUntil is set here: heldBack() is true only with a date present.
      Feedback::log(name + QStringLiteral(": offer held back, quiet until ") +
                    record.quietUntil->toString(Qt::ISODate));
      return;
    case OfferDecision::offer:
      break;
  }
  // Set only once an offer goes ahead, so refused calls do not restart the 2-second guard.
  lastOfferedAt_ = at;
  Feedback::log(name + QStringLiteral(": taken, feedback offered"));
  storeRecord(recordShown(record));

  // Drops the previous offer's picture first; without an anchor window the snapshot stays empty
  // until a provider delivers one.
  snapshot_.reset();
  if (QWidget* anchor = FeedbackBannerPanel::anchorWindow())
    snapshot_ = Feedback::captureWindowSnapshot(anchor);
  emit snapshotChanged();
  if (const auto provider = Feedback::snapshotProvider()) {
    QPointer<FeedbackReporter> self(this);
    // qApp as the context: Qt asserts when a continuation's context is gone before it runs.
    provider().then(qApp, [self](std::optional<QByteArray> picture) {
      // A picture that arrives after the offer ended is dropped.
      if (!self || !picture || !self->offering())
        return;
      self->snapshot_ = std::move(picture);
      emit self->snapshotChanged();
    });
  }
  trigger_ = trigger;
  emit phaseChanged();
  followBanner();
  FeedbackBannerPanel::shared().view()->showTrigger(trigger);
  if (FeedbackOffersDetail::offersByNotification())
    FeedbackOffersDetail::showNotificationOffer(*this);
  else
    FeedbackBannerPanel::shared().showBanner();
  // Starting a running timer restarts it, so an offer made while another is showing gets the full
  // display time.
  dismissTimer_.start(displayTime_);
}

void FeedbackReporter::followBanner() {
  if (followsBanner_)
    return;
  // Without this flag each offer would add another pair of connections, and one press would then
  // run its slot several times.
  followsBanner_ = true;
  const FeedbackOffersDetail::BannerView* view = FeedbackBannerPanel::shared().view();
  connect(view, &FeedbackOffersDetail::BannerView::tellUsPressed, this, &FeedbackReporter::act);
  connect(view, &FeedbackOffersDetail::BannerView::closePressed, this,
          [this] { dismiss(QStringLiteral("user")); });
}

// Clears trigger_ before closing the notification and the banner, so a dismissal arriving while
// they close finds no offer and returns. It leaves snapshot_ alone because act() still has to pass
// it to the composer.
void FeedbackReporter::endOffer() {
  dismissTimer_.stop();
  trigger_.reset();
  emit phaseChanged();
  FeedbackOffersDetail::closeNotificationOffer();
  FeedbackBannerPanel::shared().hideBanner();
}

void FeedbackReporter::dismiss(const QString& reason) {
  if (!offering())
    return;
  dismissTimer_.stop();
  Feedback::log(QStringLiteral("feedback: banner dismissed (") + reason + QLatin1Char(')'));
  // Only the cross counts as a close. The record is read again here rather than kept from offer(),
  // so the count builds on what is stored now.
  if (reason == QLatin1String("user"))
    storeRecord(recordClosed(offerRecord(), now(), quietPeriod()));
  snapshot_.reset();
  emit snapshotChanged();
  endOffer();
}

void FeedbackReporter::act() {
  if (!offering())
    return;
  // Ends the offer before anything opens, so a second press during the handoff does nothing.
  endOffer();
  storeRecord(recordActed(offerRecord()));
  // A surface's own handler replaces the composer entirely; the link is not consulted.
  if (handler_) {
    Feedback::log(QStringLiteral("feedback: handing off to the surface's own reporting sheet"));
    handler_();
    return;
  }
  Feedback::log(QStringLiteral("feedback: opening the sheet (comment + optional diagnostics)"));
  Feedback::setComposerDiagCode(std::nullopt);
  if (link().present)
    link().present(FeedbackIntent::idea, snapshot_);
  snapshot_.reset();
  emit snapshotChanged();
  Feedback::handOffComposerDiagnostics();
}

// There is one slot, and the latest handler wins. An empty handler clears it only under the key
// that set it: if A installs, then B, and A clears on its way out, B's handler stays.
void FeedbackReporter::setHandler(const QString& key, std::function<void()> handler) {
  if (handler) {
    handlerKey_ = key;
    handler_ = std::move(handler);
  } else if (handlerKey_ == key) {
    handlerKey_.reset();
    handler_ = nullptr;
  }
}
