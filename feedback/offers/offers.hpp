#pragma once
// Offers after a screenshot: the screenshot watcher (`FeedbackScreenshotWatcher`), the offer
// coordinator (`FeedbackReporter`) with its banner (`FeedbackBannerPanel`), the pure rules they
// follow, and `FeedbackPresentation`, the value the sheet presenters show.
//
// This module never reaches the composer or the host link: whoever owns those (the host link, or
// an embedding app) installs a `FeedbackComposerLink` and the owner-window lookup.
//
// Everything here runs on the main thread. Geometry is in points, in bottom-left-origin screen
// coordinates unless a function says otherwise; times are seconds.

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUuid>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "nudge/nudge.hpp"
#include "settings/settings.hpp"

namespace FeedbackOffersDetail {
class WatcherSystem;
class BannerView;
}  // namespace FeedbackOffersDetail

// ---- Pure rules -----------------------------------------------------------------------------

namespace FeedbackOfferRules {

inline constexpr double freshFileSeconds = 15;
inline constexpr double futureToleranceSeconds = 2;
inline constexpr double fireGuardSeconds = 4;
inline constexpr double helperGraceSeconds = 3;
inline constexpr double reofferGuardSeconds = 2;
inline constexpr double bannerSeconds = 8;

// A path in `folder` whose creation lies from 2 s in the future to 15 s in the past of `now`.
bool isFreshScreenshot(const std::optional<QString>& path, const std::optional<QDateTime>& created,
                       const QString& folder, const QDateTime& now);
// False for recordings ("public.movie", "public.audiovisual-content"); true for an absent list.
bool isStillCapture(const std::optional<QStringList>& contentTypes);
// The content type tree of a file from its first bytes: still images, recordings, or plain data.
QStringList contentTypeTree(const QByteArray& head);
// Whether a content type tree is a picture at all (only pictures can be screen captures).
bool isImage(const QStringList& contentTypes);
// Was the owner in front for this capture? While the screenshot tool runs and for 3 s after it
// quit, the answer is whether the owner was in front when the tool appeared.
bool capturedWhileActive(bool helperRunning, const QDateTime& helperGoneAt,
                         bool activeWhenHelperAppeared, bool ownerActiveNow, const QDateTime& now);
// At most one firing in 4 seconds.
bool fireGuardAllows(const QDateTime& lastFired, const QDateTime& now);

// The offer switches: Feedback::suppressPrompts when set, else the test switch.
bool muted(std::optional<bool> suppressPrompts, bool envMuted);
// "FEEDBACK_QA_MUTE" equal to "1", or "-FeedbackQAMute" among the arguments.
bool envMuted(const QByteArray& variable, const QStringList& arguments);
// "FEEDBACK_QA_OFFER" equal to "1", or "-FeedbackQAOffer" among the arguments.
bool envOffers(const QByteArray& variable, const QStringList& arguments);

// The per-app record of offers, and the quiet period after two closes with the cross in a row.
struct OfferRecord {
  int shown = 0;
  int acted = 0;
  int closed = 0;
  int closedInRow = 0;  // closes with the cross since the last "Tell us"
  std::optional<QDateTime> quietUntil;
  friend bool operator==(const OfferRecord&, const OfferRecord&) = default;
};
inline constexpr int closesBeforeQuiet = 2;
inline constexpr double defaultQuietPeriodSeconds = 7 * 24 * 3600;

bool heldBack(const OfferRecord& record, const QDateTime& now);
OfferRecord recordShown(OfferRecord record);
OfferRecord recordClosed(OfferRecord record, const QDateTime& now, double quietPeriodSeconds);
OfferRecord recordActed(OfferRecord record);

enum class OfferDecision { muted, composerOpen, tooSoon, heldBack, offer };
OfferDecision decideOffer(bool muted, bool composerOpen, const QDateTime& lastOfferedAt,
                          const OfferRecord& record, const QDateTime& now);

// Banner geometry. The panel is 108 points high (12 + 54 + 42) and 68 points wider than its
// capsule (34 on each side).
inline constexpr double capsuleHeight = 54;
inline constexpr double shadowSide = 34;
inline constexpr double shadowTop = 12;
inline constexpr double shadowBottom = 42;
inline constexpr double panelHeight = shadowTop + capsuleHeight + shadowBottom;

// min(W - 24, 460) + 68 when W - 24 is at least 280, else 348.
double bannerPanelWidth(double anchorWidth);
// The capsule's top edge 34 points below the top of the owner's window, centred on it.
QRectF bannerFrameOverOwner(const QRectF& ownerFrame);
// Over one of the helper's windows: the capsule's top 6 points below the top of its content
// (`content` in the window's own bottom-left coordinates).
QRectF bannerFrameOverWindow(const QRectF& frame, const QRectF& content);
// At the top right of the screen's visible area, the capsule 12 points from its right edge.
QRectF bannerFrameOnScreen(const std::optional<QRectF>& visibleFrame);
// `frame` moved the least that puts its capsule inside `visibleArea` (the visible area of the
// owner's monitor), so that a window partly off screen never sends the banner out of sight; a
// capsule larger than the area keeps to its left and top edges. Unchanged when it fits.
QRectF bannerFrameWithin(const QRectF& frame, const QRectF& visibleArea);

}  // namespace FeedbackOfferRules

// ---- Symbols --------------------------------------------------------------------------------

// ---- The composer, as the owner of this module installs it -----------------------------------

struct FeedbackComposerLink {
  std::function<bool()> isOpen;
  std::function<void(FeedbackIntent, std::optional<QByteArray> screenshot)> present;
  std::function<bool(const QWidget*)> owns;  // the composer's own window
};

// ---- FeedbackScreenshotWatcher -------------------------------------------------------------

// Notices a still screenshot saved into the screenshot folder while the owner application is in
// front (inotify on the folder, no polling), and tells its client when the owner stops being the
// active application (X11 _NET_ACTIVE_WINDOW).
class FeedbackScreenshotWatcher : public QObject {
  Q_OBJECT

 public:
  // Screenshot tools by process name (or window class), followed by the windows they show.
  static const QStringList helperProcessNames;

  // On the Linux desktop; tests hand in a system of their own.
  FeedbackScreenshotWatcher();
  explicit FeedbackScreenshotWatcher(std::unique_ptr<FeedbackOffersDetail::WatcherSystem> system);
  ~FeedbackScreenshotWatcher() override;

  std::function<void()> onScreenshot;
  std::optional<int32_t> ownerPID;  // absent: the helper application itself
  std::function<void()> onOwnerResigned;

  bool started() const { return started_; }
  // Idempotent; only captures made after it count.
  void start();
  bool ownerIsActive() const;
  // The host's word on whether the owner is in front. Once given it outranks the X11 active
  // window, for the captures and for onOwnerResigned alike.
  void setOwnerActive(bool active);

  // The folder screenshots are saved to: the setting, else the XDG pictures folder +
  // "/Screenshots"; a leading tilde expanded, the path cleaned.
  static QString screenshotFolder();
  // The setting (user defaults key "orvanti.fb.screenshotFolder"); empty clears it.
  static void setScreenshotFolder(const QString& folder);

 private:
  void helperMaybeChanged();
  void desktopChanged(bool activeWindowChanged);
  void fileAdded(const QString& path);
  void fire();

  std::unique_ptr<FeedbackOffersDetail::WatcherSystem> system_;
  bool started_ = false;
  QDateTime startedAt_;
  bool helperRunning_ = false;
  QDateTime helperGoneAt_;
  bool activeWhenHelperAppeared_ = false;
  bool ownerWasActive_ = false;  // before the latest change of the active window
  std::optional<bool> ownerActiveByHost_;
  QDateTime lastFired_;
};

// ---- FeedbackPresentation ------------------------------------------------------------------

struct FeedbackPresentation {
  QUuid id = QUuid::createUuid();
  FeedbackIntent intent = FeedbackIntent::idea;
  std::optional<QByteArray> snapshot;

  FeedbackPresentation(FeedbackIntent intent, std::optional<QByteArray> snapshot = std::nullopt)
      : intent(intent), snapshot(std::move(snapshot)) {}
};

// ---- FeedbackBannerPanel -------------------------------------------------------------------

// The frameless, always-on-top tool window that carries the banner. It never takes focus and
// acts on the first click.
class FeedbackBannerPanel : public QWidget {
  Q_OBJECT

 public:
  static FeedbackBannerPanel& shared();

  // The owner's front window in bottom-left coordinates (the host link's lookup).
  using OwnerFrame = std::function<std::optional<QRectF>()>;
  static void setOwnerWindowFrame(OwnerFrame lookup);

  void showBanner();
  void hideBanner();
  // The helper's own window the banner may sit on: the active window, then any visible window,
  // not the banner or the composer, at least 280 x 120 points, not kept above others.
  static QWidget* anchorWindow();
  QWidget* anchor() const { return anchor_; }

  FeedbackOffersDetail::BannerView* view() const { return view_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  FeedbackBannerPanel();
  FeedbackOffersDetail::BannerView* view_;
  QPointer<QWidget> anchor_;
};

// ---- FeedbackReporter ----------------------------------------------------------------------

class FeedbackReporter : public QObject {
  Q_OBJECT

 public:
  enum class Trigger { screenshot, shake };
  static QString rawValue(Trigger trigger);

  static FeedbackReporter& shared();
  // Starts the watcher, the outbox drain and the rewards refresh, then the test switch.
  static void activate();
  // For embedding surfaces: activate() when `view` is first shown.
  static void activateWhenShown(QWidget* view);

  // Installed by the owner of the composer; without it an offer counts the composer as closed
  // and accepting only logs.
  static void setComposerLink(FeedbackComposerLink link);
  static const FeedbackComposerLink& composerLink();
  // Offers held back after two closes with the cross in a row, in seconds (default 7 days).
  static void setQuietPeriod(double seconds);
  static double quietPeriod();

  FeedbackReporter();
  ~FeedbackReporter() override;

  bool offering() const { return trigger_.has_value(); }
  std::optional<Trigger> trigger() const { return trigger_; }
  std::optional<QByteArray> snapshot() const { return snapshot_; }
  FeedbackScreenshotWatcher& watcher() { return *watcher_; }
  bool muted() const;

  void offer(Trigger trigger);
  void act();
  void dismiss(const QString& reason);
  void setHandler(const QString& key, std::function<void()> handler);

  // The per-app record of offers in the user defaults.
  static FeedbackOfferRules::OfferRecord offerRecord();
  // Test seams: the clock and the 8-second display.
  void setClock(std::function<QDateTime()> clock) { clock_ = std::move(clock); }
  void setDisplayTime(std::chrono::milliseconds time) { displayTime_ = time; }

 signals:
  void phaseChanged();
  void snapshotChanged();

 private:
  QDateTime now() const;
  void endOffer();
  // Connects the banner's buttons to act() and dismiss() once; before the first offer they do
  // nothing either way.
  void followBanner();
  bool followsBanner_ = false;

  std::optional<Trigger> trigger_;
  std::optional<QByteArray> snapshot_;
  QDateTime lastOfferedAt_;
  QTimer dismissTimer_;
  std::optional<QString> handlerKey_;
  std::function<void()> handler_;
  std::unique_ptr<FeedbackScreenshotWatcher> watcher_;
  std::function<QDateTime()> clock_;
  std::chrono::milliseconds displayTime_{8000};
};
