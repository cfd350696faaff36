// TouchReady: makes a touch screen that reports fingers as mouse events behave like one.
//
// A local event monitor holds back a finger's press until the gesture is known: a tap
// delivers the press and release as they were, a long press becomes a right click, a drag
// scrolls the scroll view or web view under the finger or is delivered as a mouse drag.
// Events delivered again are marked so that they pass the monitor, and a loop guard pauses
// the handling when re-delivery runs away. Decisions go to the touch log.
//
// `TouchReady` is the process-wide state the add-on uses; `TouchHandler` is the same state
// as an object, for tests and benchmarks that want a fresh one. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "touch/platform/platform.hpp"

namespace touch {

// ---------------------------------------------------------------------------------------
// Touch log: $XDG_STATE_HOME/<app>/touch.log, one "time message" line per decision.

class TouchLog {
 public:
  static constexpr std::uintmax_t kSizeLimit = 512000;

  // `stateHome` is the folder that holds the per-app folders; empty: $XDG_STATE_HOME, else
  // $HOME/.local/state.
  explicit TouchLog(const platform::Runtime& runtime, std::string stateHome = {});
  ~TouchLog();  // writes every queued line before returning
  TouchLog(const TouchLog&) = delete;
  TouchLog& operator=(const TouchLog&) = delete;

  void setAppName(std::string_view appName);
  // The full path of the log file for the current app name.
  std::string logPath() const;

  // Queues one line; returns at once. "touch.scroll" and "touch.drag" lines are thinned to
  // one per second.
  void log(std::string_view message);
  // Waits until every line queued so far is in the file (tests, shutdown).
  void flush();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "2026-12-17T11:02:52Z" for a Unix time in seconds.
std::string iso8601Utc(double unixSeconds);

// Keeps the Unicode letters and digits of UTF-8 `text` and the ASCII characters of `alsoAllowed`,
// cut to `maxCharacters` characters. Invalid UTF-8 bytes are dropped.
std::string keepCharacters(std::string_view text, std::string_view alsoAllowed,
                           std::size_t maxCharacters);

// ---------------------------------------------------------------------------------------
// Gesture handling.

inline constexpr std::string_view kFingerChanged = "TouchReady.fingerChanged";
inline constexpr std::string_view kFingerQuery = "TouchReady.fingerQuery";
inline constexpr std::string_view kFingerInUseKey = "fingerInUse";
inline constexpr std::string_view kFingerRingIdentifier = "TouchReady.fingerRing";
inline constexpr std::string_view kSlidesWithFingerIdentifier = "TouchReady.slidesWithFinger";
inline constexpr std::string_view kOwnsDragIdentifier = "TouchReady.ownsDrag";
inline constexpr std::string_view kTouchReadyScript =
    "document.documentElement.classList.add('touch-ready');window.__touchReadyFingerAt=Date."
    "now();";

struct TouchOptions {
  bool longPressMenus = true;
  bool dragScroll = true;
};

// Returns true when the embedding code handles the drag of `view` by (dx, dy) itself.
using ClaimsDrag = std::function<bool(const platform::View* view, double dx, double dy)>;

// Pure rules.
bool isTouch(const platform::Event* event);
bool loopGuard(std::size_t recentReplays);
// The last dot-separated part of a class name, letters, digits, "_" and "-", 48 at most.
std::string viewName(const platform::View* view);
// "none", "key", "nonactivating-panel", "panel" or "inactive".
std::string windowStateWord(const platform::Window* window, const platform::Application& app);
bool plainControl(const platform::View& control, const platform::Event& rightMouseDown);
bool dragSourceWithoutMenu(const platform::View* view, const platform::Event& rightMouseDown);

class TouchHandler {
 public:
  TouchHandler(platform::Application& app, TouchLog& log);
  ~TouchHandler();  // removes the monitor and the observer
  TouchHandler(const TouchHandler&) = delete;
  TouchHandler& operator=(const TouchHandler&) = delete;

  // Runs once; later calls change nothing.
  void install(std::string_view appName, TouchOptions options = {});
  bool installed() const;
  bool fingerInUse() const;
  const std::string& appName() const;
  double longPressSeconds() const;
  void setLongPressSeconds(double seconds);
  double slop() const;
  void setSlop(double points);
  void setClaimsDrag(ClaimsDrag claims);

  // What the monitor runs for each event: the event to deliver, or none to swallow it.
  std::optional<platform::Event> handle(const platform::Event& event);

  // Posts one synthetic touch into the window of `view` at (x, y), measured from the view's
  // top-left corner; kind 0 press, 1 release, other drag. False when nothing was posted.
  bool postSelftestTouch(platform::View* view, double x, double y, int kind);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The process-wide instance, on the application and log the add-on sets up first.
namespace TouchReady {

// Chooses the application and log the process-wide handler works on. Call once, before
// `install`; later calls are ignored.
void setUp(platform::Application& app, TouchLog& log);
bool isSetUp();
// Does nothing without `setUp`.
void install(std::string_view appName, TouchOptions options = {});
bool installed();
bool fingerInUse();
void log(std::string_view message);
std::string logPath();
bool postSelftestTouch(platform::View* view, double x, double y, int kind);

}  // namespace TouchReady

}  // namespace touch
