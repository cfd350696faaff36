#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <unordered_set>

#include "touch/core/touch_ready.hpp"

namespace touch {

using platform::Application;
using platform::Event;
using platform::EventType;
using platform::Point;
using platform::ScrollView;
using platform::View;
using platform::ViewClass;
using platform::Window;

// ---------------------------------------------------------------------------------------
// Pure rules.

bool isTouch(const Event* event) {
  if (!event) {
    return false;
  }
  const int type = static_cast<int>(event->type);
  const bool mouseType = (type >= 1 && type <= 6) || (type >= 25 && type <= 27);
  return mouseType && (event->subtype == platform::kSubtypeTouch ||
                       event->subtype == platform::kSubtypeTabletPoint);
}

bool loopGuard(std::size_t recentReplays) {
  return recentReplays < 20;
}

std::string viewName(const View* view) {
  if (!view) {
    return "none";
  }
  std::string_view name = view->className();
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos) {
    name = name.substr(dot + 1);
  }
  return keepCharacters(name, "_-", 48);
}

std::string windowStateWord(const Window* window, const Application& app) {
  if (!window) {
    return "none";
  }
  if (window->isKeyWindow() && app.isActive()) {
    return "key";
  }
  if (window->isPanel()) {
    return (window->styleMask() & Window::kStyleNonactivatingPanel) ? "nonactivating-panel"
                                                                    : "panel";
  }
  return "inactive";
}

namespace {
bool hasMenuFor(const View& view, const Event& event) {
  return view.menu() || view.menuForEvent(event);
}
}  // namespace

bool plainControl(const View& control, const Event& rightMouseDown) {
  return !control.menu() && !control.menuForEvent(rightMouseDown);
}

bool dragSourceWithoutMenu(const View* view, const Event& rightMouseDown) {
  for (const View* v = view; v; v = v->superview()) {
    if (hasMenuFor(*v, rightMouseDown)) {
      return false;
    }
    if (v->identifier() == kOwnsDragIdentifier || v->identifier() == kSlidesWithFingerIdentifier) {
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// The gesture state machine.

namespace {

constexpr platform::EventMask kMonitoredEvents =
    platform::maskFor(EventType::LeftMouseDown) | platform::maskFor(EventType::LeftMouseUp) |
    platform::maskFor(EventType::RightMouseDown) | platform::maskFor(EventType::LeftMouseDragged) |
    platform::maskFor(EventType::ScrollWheel) | platform::maskFor(EventType::OtherMouseDown);

constexpr std::int64_t kRightClickNumberOffset = 100000;
constexpr double kDragAfterWheelSeconds = 0.15;
constexpr double kLoopWindowSeconds = 1.0;
constexpr double kLoopPauseSeconds = 3.0;
constexpr std::size_t kReplayedStampsKept = 32;

bool isWebViewClassName(std::string_view name) {
  return name.find("WKWebView") != name.npos;
}

const char* boolWord(bool value) {
  return value ? "true" : "false";
}

// Rounded to whole pixels; a movement beyond what the wheel field holds saturates rather
// than wrapping around to the other direction.
std::int32_t wheelDelta(double points) {
  if (std::isnan(points)) {
    return 0;
  }
  constexpr double kLowest = std::numeric_limits<std::int32_t>::min();
  constexpr double kHighest = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::lround(std::clamp(points, kLowest, kHighest)));
}

}  // namespace

struct TouchHandler::State {
  Application& app;
  TouchLog& log;
  platform::Runtime& runtime;

  std::string appName = "App";
  double longPressSeconds = 0.5;
  double slop = 8.0;
  bool longPressMenus = true;
  bool dragScroll = true;
  ClaimsDrag claimsDrag;
  bool installed = false;
  bool fingerInUse = false;

  std::optional<Event> held;
  std::shared_ptr<View> heldView;
  Point heldAt;
  std::shared_ptr<Window> heldWindow;
  std::optional<platform::TimerId> timer;
  bool consumed = false;
  std::shared_ptr<ScrollView> scrolling;
  std::shared_ptr<View> webScrolling;
  Point lastDragPoint;
  double lastScrollEvent = -std::numeric_limits<double>::infinity();
  std::unordered_set<std::int64_t> replaying;
  std::vector<double> replayedStamps;
  std::vector<double> replayTimes;
  double tripUntil = 0;
  std::unordered_set<const ViewClass*> patched;
  std::optional<platform::MonitorToken> monitor;
  std::optional<platform::ObserverToken> queryAnswer;
  std::mt19937 random{std::random_device{}()};
  // Work queued on the main loop checks this before touching a handler that is gone.
  std::shared_ptr<int> alive = std::make_shared<int>(0);

  State(Application& a, TouchLog& l) : app(a), log(l), runtime(a.runtime()) {}

  ~State() {
    cancelTimer();
    if (monitor) {
      app.removeMonitor(*monitor);
    }
    if (queryAnswer) {
      app.notifications().removeObserver(*queryAnswer);
    }
  }

  // -- install ------------------------------------------------------------------------

  void install(std::string_view name, TouchOptions options) {
    if (installed) {
      return;
    }
    installed = true;
    appName = std::string(name);
    longPressMenus = options.longPressMenus;
    dragScroll = options.dragScroll;
    log.setAppName(appName);
    queryAnswer = app.notifications().addObserver(
        std::string(kFingerQuery), platform::NotificationCenter::Delivery::PostingThread,
        [this](const platform::Notification& question) { answerFingerQuery(question); });
    monitor =
        app.addLocalMonitor(kMonitoredEvents, [this](const Event& event) { return handle(event); });
    log.log("touch.install app=" + keepCharacters(appName, "_-", 48) +
            " longPress=" + boolWord(longPressMenus) + " dragScroll=" + boolWord(dragScroll));
  }

  void answerFingerQuery(const platform::Notification& question) {
    if (!runtime.isMainThread() || !question.mutableDictionary) {
      return;
    }
    (*question.mutableDictionary)[std::string(kFingerInUseKey)] = fingerInUse;
  }

  // -- handle -------------------------------------------------------------------------

  std::optional<Event> handle(const Event& event) {
    switch (event.type) {
      case EventType::ScrollWheel:
        lastScrollEvent = runtime.uptime();
        return event;
      case EventType::RightMouseDown:
      case EventType::OtherMouseDown:
        setFingerInUse(isTouch(&event));
        return event;
      default:
        break;
    }
    if (isReplayedEvent(event)) {
      return event;
    }
    if (event.type == EventType::LeftMouseDown) {
      setFingerInUse(isTouch(&event));
    }
    if (runtime.uptime() < tripUntil) {
      return event;
    }
    if (!isTouch(&event)) {
      if (event.type == EventType::LeftMouseDown && event.subtype != platform::kSubtypeMouse) {
        log.log("touch.other subtype=" + std::to_string(event.subtype));
      }
      return event;
    }
    switch (event.type) {
      case EventType::LeftMouseDown:
        return touchDown(event);
      case EventType::LeftMouseDragged:
        return touchDragged(event);
      case EventType::LeftMouseUp:
        return touchUp(event);
      default:
        return event;
    }
  }

  // Events we posted again pass untouched, once each: by number, else by time stamp (a
  // press and its release may share a number).
  bool isReplayedEvent(const Event& event) {
    if (!replaying.empty()) {
      if (auto it = replaying.find(event.number); it != replaying.end()) {
        replaying.erase(it);
        return true;
      }
    }
    auto stamp = std::find(replayedStamps.begin(), replayedStamps.end(), event.timestamp);
    if (stamp != replayedStamps.end()) {
      replayedStamps.erase(stamp);
      return true;
    }
    return false;
  }

  std::optional<Event> touchDown(const Event& event) {
    resetGesture();
    replaying.clear();
    std::shared_ptr<Window> window = app.windowWithNumber(event.windowNumber);
    heldView = viewUnder(window.get(), event.location);
    if (heldView) {
      patchFirstMouse(heldView->viewClass());
      if (View* web = webViewAround(heldView.get())) {
        web->evaluateJavaScript(kTouchReadyScript);
      }
    }
    if (longPressMenus || dragScroll) {
      held = event;
      heldAt = event.location;
      lastDragPoint = event.location;
      heldWindow = window;
      if (longPressMenus) {
        timer = runtime.scheduleTimer(longPressSeconds, [this, alive = std::weak_ptr(alive)] {
          if (alive.lock()) {
            timer.reset();
            longPress();
          }
        });
      }
      return std::nullopt;
    }
    log.log("touch.down view=" + viewName(heldView.get()) +
            " window=" + windowStateWord(window.get(), app));
    return event;
  }

  std::optional<Event> touchDragged(const Event& event) {
    if (consumed) {
      return std::nullopt;
    }
    if (scrolling) {
      scrollTo(*scrolling, event.location);
      return std::nullopt;
    }
    if (webScrolling) {
      wheelStep(*webScrolling, platform::kScrollPhaseChanged, event.location,
                app.windowWithNumber(event.windowNumber).get());
      return std::nullopt;
    }
    if (!held) {
      return event;
    }
    const double dx = event.location.x - heldAt.x;
    const double dy = event.location.y - heldAt.y;
    if (std::hypot(dx, dy) <= slop) {
      return std::nullopt;
    }
    cancelTimer();
    if (claimsDrag && claimsDrag(heldView.get(), dx, dy)) {
      log.log("touch.drag.claimed view=" + viewName(heldView.get()) +
              " window=" + heldWindowWord());
      replayHeldWith(event);
      return std::nullopt;
    }
    if (dragScroll && runtime.uptime() - lastScrollEvent > kDragAfterWheelSeconds) {
      if (std::shared_ptr<ScrollView> target = scrollTarget(heldView.get())) {
        scrolling = target;
        held.reset();
        log.log("touch.scroll view=" + viewName(heldView.get()));
        scrollTo(*target, event.location);
        return std::nullopt;
      }
      if (View* web = webViewAround(heldView.get())) {
        webScrolling = web->shared_from_this();
        held.reset();
        log.log("touch.scroll view=WKWebView");
        wheelStep(*web, platform::kScrollPhaseBegan, event.location,
                  app.windowWithNumber(event.windowNumber).get());
        return std::nullopt;
      }
    }
    log.log("touch.drag view=" + viewName(heldView.get()) + " window=" + heldWindowWord());
    replayHeldWith(event);
    return std::nullopt;
  }

  std::optional<Event> touchUp(const Event& event) {
    cancelTimer();
    if (webScrolling) {
      wheelStep(*webScrolling, platform::kScrollPhaseEnded, event.location,
                app.windowWithNumber(event.windowNumber).get());
      resetGesture();
      return std::nullopt;
    }
    if (consumed || scrolling) {
      resetGesture();
      return std::nullopt;
    }
    if (!held) {
      return event;
    }
    log.log("touch.tap view=" + viewName(heldView.get()) + " window=" + heldWindowWord() +
            " clicks=" + std::to_string(held->clickCount));
    replayHeldWith(event);
    return std::nullopt;
  }

  std::string heldWindowWord() const {
    return windowStateWord(held ? app.windowWithNumber(held->windowNumber).get() : nullptr, app);
  }

  void replayHeldWith(const Event& event) {
    const Event press = *held;
    held.reset();
    replay({press, event});
  }

  // -- gesture state ------------------------------------------------------------------

  void cancelTimer() {
    if (timer) {
      runtime.cancelTimer(*timer);
      timer.reset();
    }
  }

  void resetGesture() {
    cancelTimer();
    held.reset();
    heldWindow.reset();
    scrolling.reset();
    webScrolling.reset();
    heldView.reset();
    consumed = false;
  }

  void setFingerInUse(bool value) {
    if (value == fingerInUse) {
      return;
    }
    fingerInUse = value;
    runtime.dispatchMain([this, value, alive = std::weak_ptr(alive)] {
      if (!alive.lock()) {
        return;
      }
      platform::Notification changed;
      changed.name = std::string(kFingerChanged);
      changed.userInfo.emplace(std::string(kFingerInUseKey), value);
      app.notifications().post(changed);
    });
  }

  // -- long press ---------------------------------------------------------------------

  void longPress() {
    if (!held || !heldWindow) {
      return;
    }
    platform::MouseEventSpec spec;
    spec.location = held->location;
    spec.modifierFlags = held->modifierFlags;
    spec.timestamp = runtime.uptime();
    spec.windowNumber = heldWindow->number();
    spec.eventNumber = held->number + kRightClickNumberOffset;
    spec.type = EventType::RightMouseDown;
    const std::optional<Event> down = platform::makeMouseEvent(spec);
    spec.type = EventType::RightMouseUp;
    const std::optional<Event> up = platform::makeMouseEvent(spec);
    if (!down || !up) {
      return;
    }
    const std::string name = viewName(heldView.get());
    if (heldView && heldView->viewClass().isKindOf(ViewClass::Kind::Control) &&
        plainControl(*heldView, *down)) {
      log.log("touch.longpress view=" + name + " plain control, no menu -> stays a tap");
      return;
    }
    if (dragSourceWithoutMenu(heldView.get(), *down)) {
      log.log("touch.longpress view=" + name + " drag source, no menu -> keeps holding");
      return;
    }
    held.reset();
    consumed = true;
    log.log("touch.longpress view=" + name + " -> rightMouseDown");
    std::shared_ptr<Window> window = heldWindow;
    window->sendEvent(*down);
    window->sendEvent(*up);
  }

  // -- replay and the loop guard ------------------------------------------------------

  // The events go back to the front of the queue, ahead of moves and the lift that may
  // already wait behind them, so the view sees the gesture in the order it happened.
  void postAhead(std::initializer_list<Event> events) {
    for (auto event = std::rbegin(events); event != std::rend(events); ++event) {
      app.postEvent(*event, true);
    }
  }

  void replay(std::initializer_list<Event> events) {
    const double now = runtime.uptime();
    std::erase_if(replayTimes, [now](double t) { return !(now - t < kLoopWindowSeconds); });
    replayTimes.push_back(now);
    if (loopGuard(replayTimes.size())) {
      for (const Event& event : events) {
        replaying.insert(event.number);
        replayedStamps.push_back(event.timestamp);
      }
      postAhead(events);
      if (replayedStamps.size() > kReplayedStampsKept) {
        replayedStamps.erase(
            replayedStamps.begin(),
            replayedStamps.end() - static_cast<std::ptrdiff_t>(kReplayedStampsKept));
      }
      return;
    }
    tripUntil = now + kLoopPauseSeconds;
    log.log("touch.loop replays=" + std::to_string(replayTimes.size()) +
            " in 1s: touch handling paused 3s");
    replayTimes.clear();
    replayedStamps.clear();
    resetGesture();
    postAhead(events);
  }

  // -- views --------------------------------------------------------------------------

  static std::shared_ptr<View> viewUnder(Window* window, Point location) {
    if (!window) {
      return nullptr;
    }
    View& content = window->contentView();
    View* hit = nullptr;
    Point point = location;
    if (View* frame = content.superview()) {
      point = frame->convertFromWindow(location);
      hit = frame->hitTest(point);
    }
    if (!hit) {
      hit = content.hitTest(point);
    }
    return hit ? hit->shared_from_this() : nullptr;
  }

  static std::shared_ptr<ScrollView> scrollTarget(View* start) {
    for (View* v = start; v; v = v->superview()) {
      if (v->identifier() == kFingerRingIdentifier) {
        continue;
      }
      const ViewClass& cls = v->viewClass();
      if (cls.isKindOf(ViewClass::Kind::Control) || cls.isKindOf(ViewClass::Kind::Text) ||
          v->identifier() == kOwnsDragIdentifier || isWebViewClassName(cls.name())) {
        return nullptr;
      }
      if (cls.isKindOf(ViewClass::Kind::ScrollView)) {
        if (auto* scrollView = dynamic_cast<ScrollView*>(v)) {
          return std::static_pointer_cast<ScrollView>(scrollView->shared_from_this());
        }
      }
    }
    return nullptr;
  }

  static View* webViewAround(View* start) {
    // Classes are never unregistered: once the web view class exists, it stays.
    static const ViewClass* webViewClass = nullptr;
    if (!webViewClass && !(webViewClass = ViewClass::named("WKWebView"))) {
      return nullptr;
    }
    for (View* v = start; v; v = v->superview()) {
      if (isWebViewClassName(v->className())) {
        return v;
      }
    }
    return nullptr;
  }

  // A finger press on a window that is not key acts on the view at once.
  void patchFirstMouse(const ViewClass& cls) {
    if (!patched.insert(&cls).second) {
      return;
    }
    const platform::FirstMouseImp* current = cls.firstMouseMethod();
    if (!current) {
      return;
    }
    cls.setFirstMouse([kept = *current](const View& view, const Event* event) {
      return isTouch(event) || kept(view, event);
    });
  }

  // -- scrolling ----------------------------------------------------------------------

  void scrollTo(ScrollView& scrollView, Point location) {
    const double dx = location.x - lastDragPoint.x;
    const double dy = location.y - lastDragPoint.y;
    lastDragPoint = location;
    View* document = scrollView.documentView();
    if (!document) {
      return;
    }
    platform::ClipView& clip = scrollView.contentView();
    const platform::Rect clipBounds = clip.bounds();
    const double x = clipBounds.origin.x - dx;
    const double y = document->isFlipped() ? clipBounds.origin.y + dy : clipBounds.origin.y - dy;
    const double maxX = std::max(0.0, document->frame().size.width - clipBounds.size.width);
    const double maxY = std::max(0.0, document->frame().size.height - clipBounds.size.height);
    clip.scrollToPoint({std::clamp(x, 0.0, maxX), std::clamp(y, 0.0, maxY)});
    scrollView.reflectScrolledClipView(clip);
  }

  void wheelStep(View& webView, int phase, Point location, Window* window) {
    if (!window) {
      return;
    }
    const std::int32_t vertical = wheelDelta(lastDragPoint.y - location.y);
    const std::int32_t horizontal = wheelDelta(location.x - lastDragPoint.x);
    lastDragPoint = location;
    const Point screen = window->convertPointToScreen(location);
    const auto& screens = app.screens();
    const double top = screens.empty() ? 0.0 : screens.front().maxY();
    webView.scrollWheel(platform::makeScrollWheelEvent(
        vertical, horizontal, phase, {screen.x, top - screen.y}, runtime.uptime()));
  }

  // -- self-test ----------------------------------------------------------------------

  bool postSelftestTouch(View* view, double x, double y, int kind) {
    // A point that is not a number would stay in the scroll position for good.
    if (!view || !std::isfinite(x) || !std::isfinite(y)) {
      return false;
    }
    Window* window = view->window();
    if (!window) {
      return false;
    }
    if (!view->isFlipped()) {
      y = view->bounds().size.height - y;
    }
    platform::MouseEventSpec spec;
    spec.type = kind == 0   ? EventType::LeftMouseDown
                : kind == 1 ? EventType::LeftMouseUp
                            : EventType::LeftMouseDragged;
    spec.location = view->convertToWindow({x, y});
    if (!std::isfinite(spec.location.x) || !std::isfinite(spec.location.y)) {
      return false;
    }
    spec.timestamp = runtime.uptime();
    spec.windowNumber = window->number();
    spec.eventNumber = std::uniform_int_distribution<std::int64_t>(0, 999999)(random);
    std::optional<Event> event = platform::makeMouseEvent(spec);
    if (!event) {
      return false;
    }
    event->subtype = platform::kSubtypeTouch;
    app.postEvent(*event, false);
    return true;
  }
};

TouchHandler::TouchHandler(Application& app, TouchLog& log)
    : state_(std::make_unique<State>(app, log)) {}
TouchHandler::~TouchHandler() = default;
void TouchHandler::install(std::string_view appName, TouchOptions options) {
  state_->install(appName, options);
}
bool TouchHandler::installed() const {
  return state_->installed;
}
bool TouchHandler::fingerInUse() const {
  return state_->fingerInUse;
}
const std::string& TouchHandler::appName() const {
  return state_->appName;
}
double TouchHandler::longPressSeconds() const {
  return state_->longPressSeconds;
}
void TouchHandler::setLongPressSeconds(double seconds) {
  state_->longPressSeconds = seconds;
}
double TouchHandler::slop() const {
  return state_->slop;
}
void TouchHandler::setSlop(double points) {
  state_->slop = points;
}
void TouchHandler::setClaimsDrag(ClaimsDrag claims) {
  state_->claimsDrag = std::move(claims);
}
std::optional<Event> TouchHandler::handle(const Event& event) {
  return state_->handle(event);
}
bool TouchHandler::postSelftestTouch(View* view, double x, double y, int kind) {
  return state_->postSelftestTouch(view, x, y, kind);
}

// ---------------------------------------------------------------------------------------
// The process-wide instance.

namespace TouchReady {
namespace {
struct Shared {
  TouchLog* log = nullptr;
  std::unique_ptr<TouchHandler> handler;
};
// Never destroyed: the add-on lives as long as the process, and the handler must not
// outlive the application it watches during exit.
Shared& shared() {
  static Shared* instance = new Shared;
  return *instance;
}
}  // namespace

void setUp(Application& app, TouchLog& log) {
  Shared& s = shared();
  if (s.handler) {
    return;
  }
  s.log = &log;
  s.handler = std::make_unique<TouchHandler>(app, log);
}
bool isSetUp() {
  return shared().handler != nullptr;
}
void install(std::string_view appName, TouchOptions options) {
  if (auto& handler = shared().handler) {
    handler->install(appName, options);
  }
}
bool installed() {
  return isSetUp() && shared().handler->installed();
}
bool fingerInUse() {
  return isSetUp() && shared().handler->fingerInUse();
}
void log(std::string_view message) {
  if (TouchLog* log = shared().log) {
    log->log(message);
  }
}
std::string logPath() {
  return shared().log ? shared().log->logPath() : std::string();
}
bool postSelftestTouch(View* view, double x, double y, int kind) {
  return isSetUp() && shared().handler->postSelftestTouch(view, x, y, kind);
}
}  // namespace TouchReady

}  // namespace touch
