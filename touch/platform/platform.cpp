#include "touch/platform/platform.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_set>

namespace touch::platform {

// ---------------------------------------------------------------------------------------
// Events.

namespace {
bool isMouseType(EventType type) {
  switch (type) {
    case EventType::LeftMouseDown:
    case EventType::LeftMouseUp:
    case EventType::RightMouseDown:
    case EventType::RightMouseUp:
    case EventType::MouseMoved:
    case EventType::LeftMouseDragged:
    case EventType::OtherMouseDown:
    case EventType::OtherMouseUp:
    case EventType::OtherMouseDragged:
      return true;
    case EventType::ScrollWheel:
      return false;
  }
  return false;
}
}  // namespace

std::optional<Event> makeMouseEvent(const MouseEventSpec& spec) {
  if (!isMouseType(spec.type)) {
    return std::nullopt;
  }
  Event event;
  event.type = spec.type;
  event.subtype = kSubtypeMouse;
  event.number = spec.eventNumber;
  event.timestamp = spec.timestamp;
  event.location = spec.location;
  event.windowNumber = spec.windowNumber;
  event.clickCount = spec.clickCount;
  event.modifierFlags = spec.modifierFlags;
  event.pressure = spec.pressure;
  return event;
}

Event makeScrollWheelEvent(std::int32_t vertical, std::int32_t horizontal, int phase,
                           Point screenTopLeft, double timestamp) {
  Event event;
  event.type = EventType::ScrollWheel;
  event.timestamp = timestamp;
  event.location = screenTopLeft;
  event.wheel = ScrollWheelFields{vertical, horizontal, true, phase};
  return event;
}

// ---------------------------------------------------------------------------------------
// ManualRuntime.

ManualRuntime::ManualRuntime(double startUptime, double startWallClock)
    : uptime_(startUptime), wallClock_(startWallClock) {}

TimerId ManualRuntime::scheduleTimer(double seconds, std::function<void()> callback) {
  TimerId id = nextTimer_++;
  timers_.emplace(id, Timer{uptime_ + std::max(0.0, seconds), std::move(callback)});
  return id;
}

void ManualRuntime::cancelTimer(TimerId id) {
  timers_.erase(id);
}

void ManualRuntime::dispatchMain(std::function<void()> work) {
  std::lock_guard lock(mainQueueLock_);
  mainQueue_.push_back(std::move(work));
}

void ManualRuntime::runPending() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mainQueueLock_);
      if (mainQueue_.empty()) {
        return;
      }
      work = std::move(mainQueue_.front());
      mainQueue_.pop_front();
    }
    work();
  }
}

void ManualRuntime::advance(double seconds) {
  const double end = uptime_ + seconds;
  runPending();
  for (;;) {
    auto next = std::min_element(timers_.begin(), timers_.end(), [](const auto& a, const auto& b) {
      return a.second.due < b.second.due || (a.second.due == b.second.due && a.first < b.first);
    });
    if (next == timers_.end() || next->second.due > end) {
      break;
    }
    const double step = next->second.due - uptime_;
    uptime_ += step;
    wallClock_ += step;
    auto callback = std::move(next->second.callback);
    timers_.erase(next);
    callback();
    runPending();
  }
  wallClock_ += end - uptime_;
  uptime_ = end;
  runPending();
}

// ---------------------------------------------------------------------------------------
// NotificationCenter.

ObserverToken NotificationCenter::addObserver(std::string name, Delivery delivery,
                                              std::function<void(const Notification&)> handler) {
  std::lock_guard lock(lock_);
  ObserverToken token = next_++;
  observers_.emplace(
      token,
      Observer{std::move(name), delivery,
               std::make_shared<std::function<void(const Notification&)>>(std::move(handler))});
  return token;
}

void NotificationCenter::removeObserver(ObserverToken token) {
  observers_.erase(token);
}

void NotificationCenter::post(const Notification& notification) {
  // Copy the matching handlers first: a handler may add or remove observers.
  std::vector<std::pair<Delivery, std::shared_ptr<std::function<void(const Notification&)>>>>
      matching;
  {
    std::lock_guard lock(lock_);
    for (const auto& [token, observer] : observers_) {
      if (observer.name == notification.name) {
        matching.emplace_back(observer.delivery, observer.handler);
      }
    }
  }
  for (auto& [delivery, handler] : matching) {
    if (delivery == Delivery::PostingThread) {
      (*handler)(notification);
    } else {
      Notification copy = notification;
      copy.mutableDictionary = nullptr;  // the asker's dictionary may be gone by then
      runtime_.dispatchMain([handler = handler, copy = std::move(copy)] { (*handler)(copy); });
    }
  }
}

// ---------------------------------------------------------------------------------------
// ViewClass.

namespace {
std::vector<std::unique_ptr<ViewClass>>& classRegistry() {
  static std::vector<std::unique_ptr<ViewClass>> registry;
  return registry;
}

const ViewClass& builtIn(std::string_view name, const ViewClass* superclass, ViewClass::Kind kind,
                         std::optional<FirstMouseImp> firstMouse = {}) {
  if (const ViewClass* existing = ViewClass::named(name)) {
    return *existing;
  }
  return ViewClass::define(std::string(name), superclass, kind, std::move(firstMouse));
}
}  // namespace

ViewClass::ViewClass(std::string name, const ViewClass* superclass, Kind kind,
                     std::optional<FirstMouseImp> firstMouse)
    : name_(std::move(name)),
      superclass_(superclass),
      kind_(kind),
      ownFirstMouse_(std::move(firstMouse)) {}

const ViewClass& ViewClass::define(std::string name, const ViewClass* superclass, Kind kind,
                                   std::optional<FirstMouseImp> firstMouse) {
  if (const ViewClass* existing = named(name)) {
    return *existing;
  }
  auto& registry = classRegistry();
  registry.push_back(
      std::make_unique<ViewClass>(std::move(name), superclass, kind, std::move(firstMouse)));
  return *registry.back();
}

const ViewClass* ViewClass::named(std::string_view name) {
  for (const auto& cls : classRegistry()) {
    if (cls->name() == name) {
      return cls.get();
    }
  }
  return nullptr;
}

const ViewClass& ViewClass::view() {
  static const ViewClass& cls =
      builtIn("NSView", nullptr, Kind::View,
              FirstMouseImp([](const View&, const Event*) { return false; }));
  return cls;
}
const ViewClass& ViewClass::control() {
  static const ViewClass& cls = builtIn("NSControl", &view(), Kind::Control);
  return cls;
}
const ViewClass& ViewClass::button() {
  static const ViewClass& cls = builtIn("NSButton", &control(), Kind::Control);
  return cls;
}
const ViewClass& ViewClass::text() {
  static const ViewClass& cls = builtIn("NSText", &view(), Kind::Text);
  return cls;
}
const ViewClass& ViewClass::textView() {
  static const ViewClass& cls = builtIn("NSTextView", &text(), Kind::Text);
  return cls;
}
const ViewClass& ViewClass::scroller() {
  static const ViewClass& cls = builtIn("NSScroller", &control(), Kind::Scroller);
  return cls;
}
const ViewClass& ViewClass::scrollView() {
  static const ViewClass& cls = builtIn("NSScrollView", &view(), Kind::ScrollView);
  return cls;
}
const ViewClass& ViewClass::clipView() {
  static const ViewClass& cls = builtIn("NSClipView", &view(), Kind::ClipView);
  return cls;
}

bool ViewClass::isKindOf(Kind kind) const {
  for (const ViewClass* cls = this; cls; cls = cls->superclass_) {
    if (cls->kind_ == kind) {
      return true;
    }
  }
  return false;
}

const FirstMouseImp* ViewClass::firstMouseMethod() const {
  for (const ViewClass* cls = this; cls; cls = cls->superclass_) {
    if (cls->ownFirstMouse_) {
      return &*cls->ownFirstMouse_;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// View.

namespace {
DeliveryObserver* observer = nullptr;
}  // namespace

void setDeliveryObserver(DeliveryObserver* next) {
  observer = next;
}

namespace {
// Addresses of live views, so that an address from outside is checked before it is used.
std::unordered_set<const View*>& liveViews() {
  static std::unordered_set<const View*> views;
  return views;
}
}  // namespace

View::View(Rect frame, const ViewClass& cls)
    : class_(&cls), frame_(frame), bounds_{{0, 0}, frame.size} {
  liveViews().insert(this);
}

View::~View() {
  liveViews().erase(this);
  if (observer) {
    observer->viewGone(*this);
  }
  for (auto& child : subviews_) {
    child->superview_ = nullptr;
  }
}

std::shared_ptr<View> View::fromHandle(std::uintptr_t address) {
  auto it = liveViews().find(reinterpret_cast<const View*>(address));
  if (it == liveViews().end()) {
    return nullptr;
  }
  // A view under construction or destruction has no owner yet or any more.
  return const_cast<View*>(*it)->weak_from_this().lock();
}

void View::setFrame(Rect frame) {
  frame_ = frame;
  bounds_.size = frame.size;
}

View& View::addSubview(std::shared_ptr<View> child) {
  View& added = *child;
  child->removeFromSuperview();
  child->superview_ = this;
  subviews_.push_back(std::move(child));
  return added;
}

void View::removeFromSuperview() {
  if (!superview_) {
    return;
  }
  auto& siblings = superview_->subviews_;
  auto self = std::find_if(siblings.begin(), siblings.end(),
                           [this](const std::shared_ptr<View>& v) { return v.get() == this; });
  superview_ = nullptr;
  if (self != siblings.end()) {
    auto keepAlive = std::move(*self);  // this view may be owned only by its superview
    siblings.erase(self);
  }
}

Window* View::window() const {
  const View* top = this;
  while (top->superview_) {
    top = top->superview_;
  }
  return top->window_;
}

const Menu* View::menuForEvent(const Event&) const {
  return menu();
}

bool View::acceptsFirstMouse(const Event* event) const {
  const FirstMouseImp* imp = class_->firstMouseMethod();
  return imp && (*imp)(*this, event);
}

bool View::superviewFlipped() const {
  return superview_ && superview_->isFlipped();
}

Point View::fromSuperview(Point p) const {
  const double dx = p.x - frame_.origin.x;
  const double dy = p.y - frame_.origin.y;
  const double y = superviewFlipped() == isFlipped() ? dy : frame_.size.height - dy;
  return {dx + bounds_.origin.x, y + bounds_.origin.y};
}

Point View::toSuperview(Point p) const {
  const double x = p.x - bounds_.origin.x;
  const double y = p.y - bounds_.origin.y;
  const double dy = superviewFlipped() == isFlipped() ? y : frame_.size.height - y;
  return {x + frame_.origin.x, dy + frame_.origin.y};
}

Point View::convertFromWindow(Point windowPoint) const {
  if (!superview_) {
    return fromSuperview(windowPoint);
  }
  return fromSuperview(superview_->convertFromWindow(windowPoint));
}

Point View::convertToWindow(Point viewPoint) const {
  const Point inSuper = toSuperview(viewPoint);
  return superview_ ? superview_->convertToWindow(inSuper) : inSuper;
}

View* View::hitTest(Point point) {
  if (hidden_ || !frame_.contains(point)) {
    return nullptr;
  }
  const Point local = fromSuperview(point);
  for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
    const View& child = **it;
    // Checked here first: most children of a crowded view miss.
    if (child.hidden_ || !child.frame_.contains(local)) {
      continue;
    }
    if (View* hit = it->get()->hitTest(local)) {
      return hit;
    }
  }
  return this;
}

void View::mouseEvent(const Event& event) {
  if (observer) {
    observer->viewReceived(*this, event);
  }
}

bool View::evaluateJavaScript(std::string_view) {
  return false;
}

void View::scrollWheel(const Event& event) {
  if (observer) {
    observer->viewReceived(*this, event);
  }
}

void Control::mouseEvent(const Event& event) {
  View::mouseEvent(event);
  if (event.type == EventType::LeftMouseDown) {
    pressed_ = true;
  } else if (event.type == EventType::LeftMouseUp && pressed_) {
    pressed_ = false;
    ++clicks_;
  }
}

bool ClipView::isFlipped() const {
  const View* document = documentView();
  return document && document->isFlipped();
}

ScrollView::ScrollView(Rect frame, const ViewClass& cls)
    : View(frame, cls), clip_(std::make_shared<ClipView>(Rect{{0, 0}, frame.size})) {
  addSubview(clip_);
}

void ScrollView::setDocumentView(std::shared_ptr<View> document) {
  while (!clip_->subviews().empty()) {
    clip_->subviews().front()->removeFromSuperview();
  }
  clip_->addSubview(std::move(document));
}

void ScrollView::reflectScrolledClipView(ClipView&) {
  ++reflectCount_;
}

// ---------------------------------------------------------------------------------------
// WebView: a document model just large enough for the statements pages receive from us.

const ViewClass& WebView::webViewClass() {
  static const ViewClass& cls =
      ViewClass::define("WKWebView", &ViewClass::view(), ViewClass::Kind::WebView,
                        FirstMouseImp([](const View&, const Event*) { return false; }));
  return cls;
}

bool WebView::evaluateJavaScript(std::string_view script) {
  if (observer) {
    observer->scriptEvaluated(*this, script);
  }
  return true;
}

void WebView::scrollWheel(const Event& event) {
  if (observer) {
    observer->webViewWheel(*this, event);
  }
}

// ---------------------------------------------------------------------------------------
// Window.

Window::Window(Application& app, int number, Options options)
    : app_(app),
      number_(number),
      frame_(options.frame),
      panel_(options.panel),
      styleMask_(options.styleMask),
      frameView_(std::make_shared<View>(Rect{{0, 0}, options.frame.size})),
      contentView_(std::make_shared<View>(Rect{{0, 0}, options.frame.size})) {
  frameView_->window_ = this;
  frameView_->addSubview(contentView_);
}

Window::~Window() {
  frameView_->window_ = nullptr;
  if (observer) {
    observer->windowGone(*this);
  }
}

bool Window::isKeyWindow() const {
  return app_.keyWindow() == this;
}

void Window::makeKey() {
  app_.setKeyWindow(this);
}

void Window::setContentView(std::shared_ptr<View> content) {
  contentView_->removeFromSuperview();
  contentView_ = std::move(content);
  frameView_->addSubview(contentView_);
}

Point Window::convertPointToScreen(Point windowPoint) const {
  return {frame_.origin.x + windowPoint.x, frame_.origin.y + windowPoint.y};
}

View* Window::viewAt(Point windowPoint) const {
  if (View* hit = frameView_->hitTest(windowPoint)) {
    return hit;
  }
  return contentView_->hitTest(windowPoint);
}

void Window::sendEvent(const Event& event) {
  if (observer) {
    observer->windowSent(*this, event);
  }
  switch (event.type) {
    case EventType::LeftMouseDown:
    case EventType::RightMouseDown:
    case EventType::OtherMouseDown: {
      View* target = viewAt(event.location);
      const bool wasKey = isKeyWindow() && app_.isActive();
      if (!wasKey) {
        makeKey();
        app_.setActive(true);
        if (!target || !target->acceptsFirstMouse(&event)) {
          mouseTarget_.reset();
          return;
        }
      }
      if (!target) {
        mouseTarget_.reset();
        return;
      }
      mouseTarget_ = target->weak_from_this();
      if (event.type == EventType::RightMouseDown) {
        if (const Menu* menu = target->menuForEvent(event); menu && observer) {
          observer->menuOpened(*this, menu->title);
        }
      }
      target->mouseEvent(event);
      return;
    }
    case EventType::ScrollWheel:
      if (View* target = viewAt(event.location)) {
        target->scrollWheel(event);
      }
      return;
    default:
      if (auto target = mouseTarget_.lock()) {
        target->mouseEvent(event);
      }
      if (event.type == EventType::LeftMouseUp || event.type == EventType::RightMouseUp ||
          event.type == EventType::OtherMouseUp) {
        mouseTarget_.reset();
      }
      return;
  }
}

// ---------------------------------------------------------------------------------------
// Application.

Application::Application(Runtime& runtime) : runtime_(runtime), notifications_(runtime) {}

Application::~Application() {
  keyWindow_ = nullptr;
  windows_.clear();
}

std::shared_ptr<Window> Application::makeWindow(Window::Options options) {
  const int number = nextWindowNumber_++;
  auto window = std::make_shared<Window>(*this, number, options);
  windows_.emplace(number, window);
  return window;
}

void Application::closeWindow(int number) {
  auto it = windows_.find(number);
  if (it == windows_.end()) {
    return;
  }
  if (keyWindow_ == it->second.get()) {
    keyWindow_ = nullptr;
  }
  windows_.erase(it);
}

std::shared_ptr<Window> Application::windowWithNumber(int number) const {
  auto it = windows_.find(number);
  return it == windows_.end() ? nullptr : it->second;
}

Window* Application::keyWindow() const {
  return keyWindow_;
}

void Application::setKeyWindow(Window* window) {
  keyWindow_ = window;
}

void Application::postEvent(const Event& event, bool atStart) {
  if (atStart) {
    queue_.push_front(event);
    // Ahead of the events still waiting in this turn, so it is delivered before them.
    if (turnLeft_ > 0) {
      ++turnLeft_;
    }
  } else {
    queue_.push_back(event);
  }
  if (!drainScheduled_) {
    drainScheduled_ = true;
    runtime_.dispatchMain([this, alive = std::weak_ptr<int>(alive_)] {
      if (alive.lock()) {
        drainQueue();
      }
    });
  }
}

void Application::drainQueue() {
  drainScheduled_ = false;
  // Events posted at the end while these are handled wait for the next turn of the main
  // loop, as they would behind the system's own event queue.
  turnLeft_ = queue_.size();
  while (turnLeft_ > 0 && !queue_.empty()) {
    const Event event = queue_.front();
    queue_.pop_front();
    --turnLeft_;
    dispatchEvent(event);
  }
  turnLeft_ = 0;
}

void Application::dispatchEvent(const Event& event) {
  std::optional<Event> current = event;
  const EventMask bit = maskFor(event.type);
  // By index, holding the handler: a handler may add or remove monitors.
  for (std::size_t i = 0; i < monitors_.size(); ++i) {
    if (!(monitors_[i].mask & bit)) {
      continue;
    }
    auto handler = monitors_[i].handler;
    current = (*handler)(*current);
    if (!current) {
      return;
    }
  }
  if (auto window = windowWithNumber(current->windowNumber)) {
    window->sendEvent(*current);
  }
}

MonitorToken Application::addLocalMonitor(EventMask mask, MonitorHandler handler) {
  MonitorToken token = nextMonitor_++;
  monitors_.push_back(Monitor{token, mask, std::make_shared<MonitorHandler>(std::move(handler))});
  return token;
}

void Application::removeMonitor(MonitorToken token) {
  std::erase_if(monitors_, [token](const Monitor& m) { return m.token == token; });
}

}  // namespace touch::platform
