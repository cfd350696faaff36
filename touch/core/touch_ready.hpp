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

#include <sys/types.h>

#include <chrono>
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

// The system call the log appends with (write(2)); tests put a full or stalled disk behind it.
using LogWrite = std::function<ssize_t(int fd, const char* data, std::size_t size)>;

class TouchLog {
 public:
  static constexpr std::uintmax_t kSizeLimit = 512000;
  // How long going away waits for the writer before leaving the rest of the lines unwritten.
  static constexpr std::chrono::milliseconds kStopLimit{1000};
  // Bytes of lines waiting for the writer; past it (a stalled disk) new lines are dropped.
  static constexpr std::size_t kQueueLimit = 1024 * 1024;

  // `stateHome` is the folder that holds the per-app folders; empty: $XDG_STATE_HOME, else
  // $HOME/.local/state. Without `write`, lines go to the file with write(2).
  explicit TouchLog(const platform::Runtime& runtime, std::string stateHome = {},
                    LogWrite write = {});
  ~TouchLog();  // stop(kStopLimit)
  TouchLog(const TouchLog&) = delete;
  TouchLog& operator=(const TouchLog&) = delete;

  void setAppName(std::string_view appName);
  // The full path of the log file for the current app name.
  std::string logPath() const;

  // Queues one line; returns at once. "touch.scroll" and "touch.drag" lines are thinned to
  // one per second; a line that finds kQueueLimit bytes waiting is dropped.
  void log(std::string_view message);
  // Waits at most `limit` until every line queued so far is in the file or lost (tests);
  // false when the writer is still busy with them (a stalled disk).
  bool flush(std::chrono::milliseconds limit = kStopLimit);
  // Ends the writer once the queued lines are written, waiting at most `limit`; lines not
  // written by then are dropped, and so is every later line. False when the writer was still
  // busy (a stalled disk): it is left to end on its own and touches nothing of this object.
  bool stop(std::chrono::milliseconds limit);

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
