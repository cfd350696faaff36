// The event, window and view layer of the touch add-on.
//
// It stands where the desktop toolkit's application, window, view and event classes stand:
// events carry type, subtype, number, timestamp and location; windows own a frame view and a
// content view; views form a tree with hit-testing, coordinate conversion and per-class
// answers; the application owns the event queue, local event monitors and notifications.
//
// Everything here belongs to the main thread, except `Runtime::dispatchMain`, which any
// thread may call. Time and scheduling come from a `Runtime`: the add-on drives one from the
// host's event loop, tests use `ManualRuntime` with a virtual clock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace touch::platform {

// ---------------------------------------------------------------------------------------
// Geometry. Window and screen coordinates have their origin at the bottom left, y upwards.

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  Point origin;
  Size size;
  double maxX() const { return origin.x + size.width; }
  double maxY() const { return origin.y + size.height; }
  bool contains(Point p) const {
    return p.x >= origin.x && p.x < maxX() && p.y >= origin.y && p.y < maxY();
  }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// ---------------------------------------------------------------------------------------
// Events.

enum class EventType : int {
  LeftMouseDown = 1,
  LeftMouseUp = 2,
  RightMouseDown = 3,
  RightMouseUp = 4,
  MouseMoved = 5,
  LeftMouseDragged = 6,
  ScrollWheel = 22,
  OtherMouseDown = 25,
  OtherMouseUp = 26,
  OtherMouseDragged = 27,
};

// Mouse event subtypes as the pointing device reports them.
inline constexpr int kSubtypeMouse = 0;
inline constexpr int kSubtypeTabletPoint = 1;
inline constexpr int kSubtypeTouch = 3;

// Scroll phases of continuous (trackpad-like) wheel events.
inline constexpr int kScrollPhaseBegan = 1;
inline constexpr int kScrollPhaseChanged = 2;
inline constexpr int kScrollPhaseEnded = 4;

using EventMask = std::uint64_t;
constexpr EventMask maskFor(EventType type) {
  return EventMask{1} << static_cast<int>(type);
}

struct ScrollWheelFields {
  std::int32_t wheel1 = 0;  // vertical delta, pixels
  std::int32_t wheel2 = 0;  // horizontal delta, pixels
  bool continuous = false;
  int phase = 0;
};

// An input event. A plain value: copying one is cheap and keeps every field.
struct Event {
  EventType type = EventType::MouseMoved;
  int subtype = kSubtypeMouse;
  std::int64_t number = 0;
  double timestamp = 0;  // system uptime, seconds
  // Mouse events: in the window's coordinates. Wheel events made for a window from screen
  // coordinates (`makeScrollWheelEvent`): in screen coordinates with the origin at the top
  // left, as the system's low-level event layer measures them.
  Point location;
  int windowNumber = 0;  // 0: no window
  int clickCount = 0;
  std::uint64_t modifierFlags = 0;
  double pressure = 0;
  ScrollWheelFields wheel;
};

// Parameters of a synthetic mouse event, in the order the toolkit's factory takes them.
struct MouseEventSpec {
  EventType type = EventType::LeftMouseDown;
  Point location;
  std::uint64_t modifierFlags = 0;
  double timestamp = 0;
  int windowNumber = 0;
  std::int64_t eventNumber = 0;
  int clickCount = 1;
  double pressure = 1.0;
};

// Makes a mouse event; none when `spec.type` is not a mouse-button or mouse-move type.
std::optional<Event> makeMouseEvent(const MouseEventSpec& spec);

// A continuous scroll-wheel event in pixel units with two wheels, placed at `screenTopLeft`.
Event makeScrollWheelEvent(std::int32_t vertical, std::int32_t horizontal, int phase,
                           Point screenTopLeft, double timestamp);

// ---------------------------------------------------------------------------------------
// Time and scheduling.

using TimerId = std::uint64_t;

// The host's main loop. All callbacks run on the main thread.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // Seconds since an arbitrary fixed start, monotonic (the system uptime).
  virtual double uptime() const = 0;
  // Seconds since the Unix epoch, for log time stamps.
  virtual double wallClock() const = 0;
  // A non-repeating timer; the callback runs once on the main thread unless cancelled.
  virtual TimerId scheduleTimer(double seconds, std::function<void()> callback) = 0;
  // Cancelling a timer that already ran or was cancelled does nothing.
  virtual void cancelTimer(TimerId id) = 0;
  // Queues work to run on the main thread, after the current work. Callable from any thread.
  virtual void dispatchMain(std::function<void()> work) = 0;
  virtual bool isMainThread() const = 0;
};

// A runtime with a virtual clock for tests and benchmarks: nothing runs until the test
// advances time or drains the main queue, always on the calling thread. Only dispatchMain
// may be called from other threads.
class ManualRuntime final : public Runtime {
 public:
  explicit ManualRuntime(double startUptime = 1000.0, double startWallClock = 1797505372.0);
  double uptime() const override { return uptime_; }
  double wallClock() const override { return wallClock_; }
  TimerId scheduleTimer(double seconds, std::function<void()> callback) override;
  void cancelTimer(TimerId id) override;
  void dispatchMain(std::function<void()> work) override;
  bool isMainThread() const override { return mainThread_; }

  // Runs queued main-queue work until none is left.
  void runPending();
  // Moves both clocks forward, running due timers in order of their due time, each followed
  // by the main-queue work it caused.
  void advance(double seconds);
  // Lets tests pretend to be another thread.
  void setMainThread(bool onMain) { mainThread_ = onMain; }
  std::size_t pendingTimers() const { return timers_.size(); }

 private:
  struct Timer {
    double due;
    std::function<void()> callback;
  };
  double uptime_;
  double wallClock_;
  bool mainThread_ = true;
  TimerId nextTimer_ = 1;
  std::map<TimerId, Timer> timers_;
  std::mutex mainQueueLock_;  // dispatchMain may come from any thread
  std::deque<std::function<void()>> mainQueue_;
};

// ---------------------------------------------------------------------------------------
// Notifications.

using Value = std::variant<bool, std::int64_t, double, std::string>;
using Dictionary = std::map<std::string, Value, std::less<>>;

struct Notification {
  std::string name;
  // The notification's object when it is a mutable dictionary (a question to be answered).
  Dictionary* mutableDictionary = nullptr;
  Dictionary userInfo;
};

using ObserverToken = std::uint64_t;

// Observers are added and removed on the main thread; any thread may post, and
// PostingThread handlers then run on that thread.
class NotificationCenter {
 public:
  enum class Delivery { PostingThread, MainQueue };
  explicit NotificationCenter(Runtime& runtime) : runtime_(runtime) {}
  ObserverToken addObserver(std::string name, Delivery delivery,
                            std::function<void(const Notification&)> handler);
  void removeObserver(ObserverToken token);
  // Handlers with PostingThread delivery run before this returns; MainQueue ones are queued.
  void post(const Notification& notification);

 private:
  struct Observer {
    std::string name;
    Delivery delivery;
    std::shared_ptr<std::function<void(const Notification&)>> handler;
  };
  Runtime& runtime_;
  std::mutex lock_;  // posting may come from any thread
  ObserverToken next_ = 1;
  std::map<ObserverToken, Observer> observers_;
};

// ---------------------------------------------------------------------------------------
// Views.

class View;
class Window;

struct Menu {
  std::string title;
  std::vector<std::string> items;
};

// What a view class answers for "accepts first mouse": whether a click on an inactive window
// acts on the view at once.
using FirstMouseImp = std::function<bool(const View&, const Event*)>;

// A view class: its name, superclass, its kind, and the methods it defines itself. Classes
// are registered once per process with `ViewClass::define` and live until it ends.
class ViewClass {
 public:
  enum class Kind { View, Control, Text, Scroller, ScrollView, ClipView, WebView };

  static const ViewClass& define(std::string name, const ViewClass* superclass, Kind kind,
                                 std::optional<FirstMouseImp> firstMouse = std::nullopt);
  static const ViewClass* named(std::string_view name);
  // The toolkit's base classes.
  static const ViewClass& view();        // "NSView", first mouse: no
  static const ViewClass& control();     // "NSControl"
  static const ViewClass& button();      // "NSButton"
  static const ViewClass& text();        // "NSText"
  static const ViewClass& textView();    // "NSTextView"
  static const ViewClass& scroller();    // "NSScroller"
  static const ViewClass& scrollView();  // "NSScrollView"
  static const ViewClass& clipView();    // "NSClipView"
  // The web view class exists only once the host makes it: see `WebView::webViewClass`.

  const std::string& name() const { return name_; }
  const ViewClass* superclass() const { return superclass_; }
  Kind kind() const { return kind_; }
  bool isKindOf(Kind kind) const;

  // The first-mouse method as found on this class or its superclasses; none when no class
  // in the chain defines it.
  const FirstMouseImp* firstMouseMethod() const;
  // Whether this class itself defines the method.
  bool definesFirstMouse() const { return ownFirstMouse_.has_value(); }
  // Adds the method to this class, or replaces this class's own implementation.
  void setFirstMouse(FirstMouseImp imp) const { ownFirstMouse_ = std::move(imp); }

  ViewClass(std::string name, const ViewClass* superclass, Kind kind,
            std::optional<FirstMouseImp> firstMouse);

 private:
  std::string name_;
  const ViewClass* superclass_;
  Kind kind_;
  mutable std::optional<FirstMouseImp> ownFirstMouse_;
};

class View : public std::enable_shared_from_this<View> {
 public:
  explicit View(Rect frame, const ViewClass& cls = ViewClass::view());
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  // Finds a live view by its address as the host hands it over; none when no live view of
  // this process has that address.
  static std::shared_ptr<View> fromHandle(std::uintptr_t address);
  std::uintptr_t handle() const { return reinterpret_cast<std::uintptr_t>(this); }

  const ViewClass& viewClass() const { return *class_; }
  const std::string& className() const { return class_->name(); }

  const std::string& identifier() const { return identifier_; }
  void setIdentifier(std::string id) { identifier_ = std::move(id); }

  Rect frame() const { return frame_; }
  void setFrame(Rect frame);
  Rect bounds() const { return bounds_; }
  void setBoundsOrigin(Point origin) { bounds_.origin = origin; }
  virtual bool isFlipped() const { return flipped_; }
  void setFlipped(bool flipped) { flipped_ = flipped; }
  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden) { hidden_ = hidden; }

  View* superview() const { return superview_; }
  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  // Adds `child` as the frontmost subview (removing it from any earlier superview).
  View& addSubview(std::shared_ptr<View> child);
  void removeFromSuperview();
  Window* window() const;

  const Menu* menu() const { return menu_ ? &*menu_ : nullptr; }
  void setMenu(std::optional<Menu> menu) { menu_ = std::move(menu); }
  virtual const Menu* menuForEvent(const Event& event) const;

  // The class's first-mouse answer for `event`.
  bool acceptsFirstMouse(const Event* event) const;

  // `point` in the superview's coordinates (the window's for a window's frame view); the
  // deepest visible view containing it, or none.
  View* hitTest(Point point);
  // Converts between this view's coordinates and the window's.
  Point convertFromWindow(Point windowPoint) const;
  Point convertToWindow(Point viewPoint) const;

  // Mouse events that reach this view through its window.
  virtual void mouseEvent(const Event& event);

  // Runs a script in the page when the view shows one; false when it does not.
  virtual bool evaluateJavaScript(std::string_view script);
  // Wheel events handed straight to the view.
  virtual void scrollWheel(const Event& event);

 private:
  friend class Window;
  Point fromSuperview(Point p) const;
  Point toSuperview(Point p) const;
  bool superviewFlipped() const;

  const ViewClass* class_;
  std::string identifier_;
  Rect frame_;
  Rect bounds_;
  bool flipped_ = false;
  bool hidden_ = false;
  View* superview_ = nullptr;
  Window* window_ = nullptr;  // set on the frame view only
  std::vector<std::shared_ptr<View>> subviews_;
  std::optional<Menu> menu_;
};

class Control : public View {
 public:
  explicit Control(Rect frame, const ViewClass& cls = ViewClass::button()) : View(frame, cls) {}
  int clicks() const { return clicks_; }
  void mouseEvent(const Event& event) override;

 private:
  int clicks_ = 0;
  bool pressed_ = false;
};

class ClipView : public View {
 public:
  explicit ClipView(Rect frame) : View(frame, ViewClass::clipView()) {}
  View* documentView() const { return subviews().empty() ? nullptr : subviews().front().get(); }
  bool isFlipped() const override;
  void scrollToPoint(Point origin) { setBoundsOrigin(origin); }
};

// A scroll view with its clip view; the document view is the clip view's subview.
class ScrollView : public View {
 public:
  explicit ScrollView(Rect frame, const ViewClass& cls = ViewClass::scrollView());
  ClipView& contentView() const { return *clip_; }
  View* documentView() const { return clip_->documentView(); }
  void setDocumentView(std::shared_ptr<View> document);
  // Brings the scrollers in line with the clip view's position.
  void reflectScrolledClipView(ClipView& clip);
  int reflectCount() const { return reflectCount_; }

 private:
  std::shared_ptr<ClipView> clip_;
  int reflectCount_ = 0;
};

// A page view: takes scripts and wheel events.
class WebView : public View {
 public:
  // Defines the process's web view class ("WKWebView") on first use.
  static const ViewClass& webViewClass();
  explicit WebView(Rect frame) : WebView(frame, webViewClass()) {}
  WebView(Rect frame, const ViewClass& cls) : View(frame, cls) {}

  bool evaluateJavaScript(std::string_view script) override;
  void scrollWheel(const Event& event) override;
};

// ---------------------------------------------------------------------------------------
// Windows and the application.

class Application;

class Window {
 public:
  static constexpr std::uint64_t kStyleNonactivatingPanel = 1u << 7;

  struct Options {
    Rect frame;  // on the screen
    bool panel = false;
    std::uint64_t styleMask = 0;
  };

  Window(Application& app, int number, Options options);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  int number() const { return number_; }
  Rect frame() const { return frame_; }
  bool isPanel() const { return panel_; }
  std::uint64_t styleMask() const { return styleMask_; }
  bool isKeyWindow() const;
  void makeKey();

  // The frame view covers the whole window; the content view is its only subview.
  View& frameView() const { return *frameView_; }
  View& contentView() const { return *contentView_; }
  void setContentView(std::shared_ptr<View> content);

  Point convertPointToScreen(Point windowPoint) const;

  // Delivers an event to the window's views the way the toolkit does: a press goes to the
  // view under it (on an inactive window only when that view accepts first mouse, else the
  // press just makes the window key); drags and the release follow the pressed view.
  void sendEvent(const Event& event);

 private:
  View* viewAt(Point windowPoint) const;
  Application& app_;
  int number_;
  Rect frame_;
  bool panel_;
  std::uint64_t styleMask_;
  std::shared_ptr<View> frameView_;
  std::shared_ptr<View> contentView_;
  std::weak_ptr<View> mouseTarget_;
};

// What reaches the views and windows, for a backend that keeps it. Nothing keeps it unless
// one is set: the in-memory backend (memory.hpp) sets one for tests. Main thread only.
class DeliveryObserver {
 public:
  virtual ~DeliveryObserver() = default;
  // A mouse event for the view, or a wheel event for a view that is not a web view.
  virtual void viewReceived(const View& view, const Event& event) = 0;
  virtual void webViewWheel(const WebView& view, const Event& event) = 0;
  virtual void scriptEvaluated(const WebView& view, std::string_view script) = 0;
  virtual void windowSent(const Window& window, const Event& event) = 0;
  virtual void menuOpened(const Window& window, const std::string& title) = 0;
  virtual void viewGone(const View& view) = 0;
  virtual void windowGone(const Window& window) = 0;
};
void setDeliveryObserver(DeliveryObserver* observer);

using MonitorToken = std::uint64_t;
// Returns the event to deliver, or none to swallow it.
using MonitorHandler = std::function<std::optional<Event>(const Event&)>;

class Application {
 public:
  explicit Application(Runtime& runtime);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  Runtime& runtime() const { return runtime_; }
  NotificationCenter& notifications() { return notifications_; }

  bool isActive() const { return active_; }
  void setActive(bool active) { active_ = active; }

  std::shared_ptr<Window> makeWindow(Window::Options options);
  void closeWindow(int number);
  std::shared_ptr<Window> windowWithNumber(int number) const;
  Window* keyWindow() const;
  void setKeyWindow(Window* window);

  // Screens; the first is the main one. Its frame's top is where screen y flips.
  const std::vector<Rect>& screens() const { return screens_; }
  void setScreens(std::vector<Rect> screens) { screens_ = std::move(screens); }

  // Event queue. Posted events run through the local monitors on the main queue and then
  // reach their window's sendEvent. An event posted at the start goes ahead of every event
  // still queued, also of those waiting in the turn being delivered.
  void postEvent(const Event& event, bool atStart);
  std::size_t queuedEvents() const { return queue_.size(); }
  // Delivers one event now, as the system does for input: monitors first, then the window.
  void dispatchEvent(const Event& event);

  MonitorToken addLocalMonitor(EventMask mask, MonitorHandler handler);
  void removeMonitor(MonitorToken token);

 private:
  void drainQueue();
  Runtime& runtime_;
  NotificationCenter notifications_;
  bool active_ = true;
  int nextWindowNumber_ = 1;
  std::unordered_map<int, std::shared_ptr<Window>> windows_;
  Window* keyWindow_ = nullptr;
  std::vector<Rect> screens_{Rect{{0, 0}, {1920, 1080}}};
  std::deque<Event> queue_;
  std::size_t turnLeft_ = 0;  // events at the front of queue_ that belong to this turn
  bool drainScheduled_ = false;
  // Queued main-loop work checks this before touching an application that is gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  struct Monitor {
    MonitorToken token;
    EventMask mask;
    std::shared_ptr<MonitorHandler> handler;
  };
  MonitorToken nextMonitor_ = 1;
  std::vector<Monitor> monitors_;
};

}  // namespace touch::platform
