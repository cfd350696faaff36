#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "test_support.hpp"
#include "touch/core/touch_ready.hpp"
#include "touch/memory/memory.hpp"

namespace touch {
namespace {

using namespace platform;
using testing::logMessages;
using testing::TempDir;

// A key window 800 x 600 at (100, 100) on a 1920 x 1080 screen, holding:
//   button    NSButton at (50, 50) 100 x 40, no menu
//   menuView  NSView at (200, 50) 100 x 100 with the menu "Context"
//   plainView NSView at (350, 50) 100 x 100
//   scroll    NSScrollView at (500, 50) 200 x 200 around a flipped 200 x 1000 document
//   web       WKWebView at (50, 300) 300 x 200 with a page view filling it
class TouchTest : public ::testing::Test {
 protected:
  ManualRuntime runtime;
  Application app{runtime};
  TempDir dir;
  TouchLog log{runtime, dir.path()};
  TouchHandler handler{app, log};
  std::shared_ptr<Window> window = app.makeWindow({Rect{{100, 100}, {800, 600}}});
  std::shared_ptr<Control> button = std::make_shared<Control>(Rect{{50, 50}, {100, 40}});
  std::shared_ptr<View> menuView = std::make_shared<View>(Rect{{200, 50}, {100, 100}});
  std::shared_ptr<View> plainView = std::make_shared<View>(Rect{{350, 50}, {100, 100}});
  std::shared_ptr<ScrollView> scroll = std::make_shared<ScrollView>(Rect{{500, 50}, {200, 200}});
  std::shared_ptr<View> document = std::make_shared<View>(Rect{{0, 0}, {200, 1000}});
  std::shared_ptr<WebView> web = std::make_shared<WebView>(Rect{{50, 300}, {300, 200}});
  std::shared_ptr<View> page = std::make_shared<View>(Rect{{0, 0}, {300, 200}});
  std::int64_t gestureNumber = 1000;

  void SetUp() override {
    window->makeKey();
    menuView->setMenu(Menu{"Context", {"Copy"}});
    document->setFlipped(true);
    scroll->setDocumentView(document);
    web->addSubview(page);
    for (const auto& view :
         std::initializer_list<std::shared_ptr<View>>{button, menuView, plainView, scroll, web}) {
      window->contentView().addSubview(view);
    }
    handler.install("Test App");
  }

  static Point centre(const View& view) {
    const Rect b = view.bounds();
    return view.convertToWindow({b.origin.x + b.size.width / 2, b.origin.y + b.size.height / 2});
  }

  // Events of one gesture share its press's number, as the system numbers a click.
  Event make(EventType type, Point at, int subtype = kSubtypeTouch, Window* in = nullptr) {
    if (type == EventType::LeftMouseDown) {
      ++gestureNumber;
    }
    runtime.advance(0.005);
    Event e = *makeMouseEvent(
        {type, at, 0, runtime.uptime(), (in ? in : window.get())->number(), gestureNumber, 1, 1.0});
    e.subtype = subtype;
    return e;
  }
  void send(const Event& e) {
    app.dispatchEvent(e);
    runtime.runPending();
  }
  void press(Point at, int subtype = kSubtypeTouch) {
    send(make(EventType::LeftMouseDown, at, subtype));
  }
  void drag(Point at) { send(make(EventType::LeftMouseDragged, at)); }
  void release(Point at) { send(make(EventType::LeftMouseUp, at)); }
  void tap(Point at) {
    press(at);
    release(at);
  }

  // Logged decisions, without the install line.
  std::vector<std::string> messages() {
    log.flush();
    auto all = logMessages(log.logPath());
    std::erase_if(all, [](const std::string& m) { return m.starts_with("touch.install "); });
    return all;
  }

  static std::vector<EventType> types(const std::vector<Event>& events) {
    std::vector<EventType> result;
    for (const Event& e : events) {
      result.push_back(e.type);
    }
    return result;
  }
};

TEST_F(TouchTest, TapDeliversPressAndReleaseOnceAfterTheRelease) {
  const Point at = centre(*button);
  press(at);
  EXPECT_TRUE(memory::receivedEvents(*button).empty()) << "the press must be held back";
  release(at);
  runtime.advance(2.0);  // the long-press timer must be gone
  ASSERT_EQ(types(memory::receivedEvents(*button)),
            (std::vector<EventType>{EventType::LeftMouseDown, EventType::LeftMouseUp}));
  EXPECT_EQ(memory::receivedEvents(*button)[0].number, gestureNumber);
  EXPECT_EQ(memory::receivedEvents(*button)[1].number, gestureNumber);
  EXPECT_EQ(button->clicks(), 1);
  EXPECT_EQ(messages(), std::vector<std::string>{"touch.tap view=NSButton window=key clicks=1"});
}

TEST_F(TouchTest, LongPressOnAViewWithAMenuBecomesARightClick) {
  const Point at = centre(*menuView);
  press(at);
  runtime.advance(0.49);
  EXPECT_TRUE(memory::openedMenus(*window).empty()) << "fired before the hold time";
  runtime.advance(0.02);
  EXPECT_EQ(memory::openedMenus(*window), std::vector<std::string>{"Context"});
  ASSERT_EQ(types(memory::sentEvents(*window)),
            (std::vector<EventType>{EventType::RightMouseDown, EventType::RightMouseUp}));
  for (const Event& e : memory::sentEvents(*window)) {
    EXPECT_EQ(e.number, gestureNumber + 100000);
    EXPECT_EQ(e.location, at);
  }
  drag({at.x + 40, at.y});
  release({at.x + 40, at.y});
  EXPECT_EQ(memory::sentEvents(*window).size(), 2u) << "the rest of the gesture must be swallowed";
  EXPECT_EQ(messages(), std::vector<std::string>{"touch.longpress view=NSView -> rightMouseDown"});
}

TEST_F(TouchTest, LongPressOnAPlainControlStaysATap) {
  const Point at = centre(*button);
  press(at);
  runtime.advance(0.6);
  release(at);
  EXPECT_EQ(button->clicks(), 1);
  EXPECT_TRUE(memory::openedMenus(*window).empty());
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "touch.longpress view=NSButton plain control, no menu -> stays a tap",
                            "touch.tap view=NSButton window=key clicks=1"}));
}

TEST_F(TouchTest, LongPressOnDragSourcesKeepsHolding) {
  struct Case {
    const char* name;
    // Builds the views inside `container` and returns the one pressed.
    std::function<std::shared_ptr<View>(View& container)> build;
    const char* outcome;
  };
  const auto child = [](View& parent) {
    return parent.addSubview(std::make_shared<View>(Rect{{10, 10}, {50, 50}})).shared_from_this();
  };
  const Case cases[] = {
      {"marked view",
       [](View& c) {
         c.setIdentifier(std::string(kOwnsDragIdentifier));
         return c.shared_from_this();
       },
       " drag source, no menu -> keeps holding"},
      {"inside a sliding view",
       [&](View& c) {
         c.setIdentifier(std::string(kSlidesWithFingerIdentifier));
         return child(c);
       },
       " drag source, no menu -> keeps holding"},
      {"inside a drag owner, below a view with a menu",
       [&](View& c) {
         c.setMenu(Menu{"Outer", {}});
         auto owner = child(c);
         owner->setIdentifier(std::string(kOwnsDragIdentifier));
         return child(*owner);
       },
       " drag source, no menu -> keeps holding"},
      {"with its own menu inside a drag owner",
       [&](View& c) {
         c.setIdentifier(std::string(kOwnsDragIdentifier));
         auto inner = child(c);
         inner->setMenu(Menu{"Inner", {}});
         return inner;
       },
       " -> rightMouseDown"},
      {"unmarked without a menu", [&](View& c) { return child(c); }, " -> rightMouseDown"},
  };
  for (const Case& c : cases) {
    auto container = std::make_shared<View>(Rect{{0, 400}, {150, 150}});
    window->contentView().addSubview(container);
    const std::shared_ptr<View> target = c.build(*container);
    const Point at = centre(*target);
    press(at);
    runtime.advance(0.5);
    const auto logged = messages();
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back(), "touch.longpress view=NSView" + std::string(c.outcome)) << c.name;
    release(at);
    container->removeFromSuperview();
  }
}

TEST_F(TouchTest, MovementBeyondTheSlopStartsADrag) {
  struct Case {
    double dx, dy;
    bool drags;
  };
  const Case cases[] = {
      {8, 0, false},  {0, -8, false}, {5.6, 5.6, false},
      {8.5, 0, true}, {6, 6, true},   {0, -8.5, true},
  };
  for (const Case& c : cases) {
    memory::clearReceivedEvents(*plainView);
    const Point at = centre(*plainView);
    press(at);
    drag({at.x + c.dx, at.y + c.dy});
    EXPECT_EQ(memory::receivedEvents(*plainView).size(), c.drags ? 2u : 0u)
        << "move by (" << c.dx << ", " << c.dy << ")";
    release(at);
    runtime.advance(1.1);  // past the thinning of drag lines
  }
  const auto logged = messages();
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "touch.drag view=NSView window=key"), 3);
}

TEST_F(TouchTest, PlainDragDeliversTheHeldPressThenEveryMovement) {
  const Point at = centre(*plainView);
  press(at);
  drag({at.x + 20, at.y});
  drag({at.x + 30, at.y});
  release({at.x + 30, at.y});
  EXPECT_EQ(types(memory::receivedEvents(*plainView)),
            (std::vector<EventType>{EventType::LeftMouseDown, EventType::LeftMouseDragged,
                                    EventType::LeftMouseDragged, EventType::LeftMouseUp}));
}

// A quick gesture can reach the queue in one turn of the loop: the held press must still
// come before the moves and the lift that were queued behind it.
TEST_F(TouchTest, GestureQueuedInOneTurnReachesTheViewInOrder) {
  using enum EventType;
  struct Case {
    const char* name;
    std::vector<std::pair<EventType, double>> gesture;  // type and x offset from the centre
    std::vector<EventType> delivered;
  };
  const Case cases[] = {
      {"drag",
       {{LeftMouseDown, 0},
        {LeftMouseDragged, 20},
        {LeftMouseDragged, 30},
        {LeftMouseDragged, 40},
        {LeftMouseUp, 40}},
       {LeftMouseDown, LeftMouseDragged, LeftMouseDragged, LeftMouseDragged, LeftMouseUp}},
      {"tap", {{LeftMouseDown, 0}, {LeftMouseUp, 0}}, {LeftMouseDown, LeftMouseUp}},
      {"tap with a wobble",
       {{LeftMouseDown, 0}, {LeftMouseDragged, 3}, {LeftMouseUp, 3}},
       {LeftMouseDown, LeftMouseUp}},
  };
  for (const Case& c : cases) {
    memory::clearReceivedEvents(*plainView);
    const Point at = centre(*plainView);
    std::vector<Event> events;
    for (const auto& [type, dx] : c.gesture) {
      events.push_back(make(type, {at.x + dx, at.y}));
    }
    for (const Event& event : events) {
      app.postEvent(event, false);
    }
    runtime.runPending();
    EXPECT_EQ(types(memory::receivedEvents(*plainView)), c.delivered) << c.name;
    runtime.advance(1.1);
  }
}

TEST_F(TouchTest, DragScrollsTheScrollViewClampedAtBothEnds) {
  struct Case {
    bool flipped;
    double startY;
    double firstMove, firstY;  // after moving up by firstMove
  };
  const Case cases[] = {
      {true, 0, 50, 50},      // flipped: moving up shows what lies below
      {false, 400, 50, 350},  // not flipped: the origin moves the other way
  };
  for (const Case& c : cases) {
    document->setFlipped(c.flipped);
    scroll->contentView().scrollToPoint({0, c.startY});
    const int reflected = scroll->reflectCount();
    const Point at = centre(*scroll);
    press(at);
    drag({at.x + 10, at.y + c.firstMove});
    EXPECT_EQ(scroll->contentView().bounds().origin, (Point{0, c.firstY}))
        << "flipped=" << c.flipped << ": the first step carries the whole movement";
    drag({at.x + 10, at.y + 5000});
    const double end = c.flipped ? 800 : 0;
    EXPECT_EQ(scroll->contentView().bounds().origin, (Point{0, end})) << "flipped=" << c.flipped;
    drag({at.x + 10, at.y - 5000});
    EXPECT_EQ(scroll->contentView().bounds().origin, (Point{0, 800 - end}))
        << "flipped=" << c.flipped;
    release({at.x, at.y});
    EXPECT_EQ(scroll->reflectCount(), reflected + 3);
    EXPECT_TRUE(memory::receivedEvents(*document).empty()) << "scrolling delivers no mouse events";
    runtime.advance(1.1);
  }
  EXPECT_EQ(messages(), (std::vector<std::string>(2, "touch.scroll view=NSView")));
}

TEST_F(TouchTest, ControlsAndDragOwnersInsideAScrollViewDoNotScroll) {
  auto inner = std::make_shared<Control>(Rect{{10, 10}, {50, 30}});
  document->addSubview(inner);
  auto owner = std::make_shared<View>(Rect{{100, 10}, {50, 30}});
  owner->setIdentifier(std::string(kOwnsDragIdentifier));
  document->addSubview(owner);
  auto text = std::make_shared<View>(Rect{{100, 150}, {80, 30}}, ViewClass::textView());
  document->addSubview(text);
  auto scroller = std::make_shared<View>(Rect{{185, 0}, {15, 200}}, ViewClass::scroller());
  document->addSubview(scroller);
  auto insideOwner = std::make_shared<View>(Rect{{5, 5}, {10, 10}});
  owner->addSubview(insideOwner);
  auto ring = std::make_shared<View>(Rect{{10, 100}, {50, 50}});
  ring->setIdentifier(std::string(kFingerRingIdentifier));
  document->addSubview(ring);
  for (View* start : {static_cast<View*>(inner.get()), owner.get(), insideOwner.get(), text.get(),
                      scroller.get()}) {
    const Point at = centre(*start);
    press(at);
    drag({at.x, at.y + 30});
    release({at.x, at.y + 30});
    EXPECT_EQ(scroll->contentView().bounds().origin, (Point{0, 0})) << start->className();
    EXPECT_EQ(memory::receivedEvents(*start).size(), 3u)
        << start->className() << " gets a plain drag";
    runtime.advance(1.1);
  }
  const Point at = centre(*ring);
  press(at);
  drag({at.x, at.y + 30});
  EXPECT_EQ(scroll->contentView().bounds().origin, (Point{0, 30}))
      << "the finger ring is passed over";
}

TEST_F(TouchTest, DragInsideAWebViewSendsWheelPhases) {
  const Point at = centre(*page);
  press(at);
  drag({at.x, at.y - 20});
  drag({at.x + 3, at.y - 30.4});
  drag({at.x + 3, at.y - 30.4});
  release({at.x + 3, at.y - 30.4});
  const auto& wheel = memory::wheelEvents(*web);
  ASSERT_EQ(wheel.size(), 4u);
  const int phases[] = {1, 2, 2, 4};
  const std::int32_t vertical[] = {20, 10, 0, 0};
  const std::int32_t horizontal[] = {0, 3, 0, 0};
  for (std::size_t i = 0; i < wheel.size(); ++i) {
    EXPECT_EQ(wheel[i].type, EventType::ScrollWheel);
    EXPECT_TRUE(wheel[i].wheel.continuous);
    EXPECT_EQ(wheel[i].wheel.phase, phases[i]) << i;
    EXPECT_EQ(wheel[i].wheel.wheel1, vertical[i]) << i;
    EXPECT_EQ(wheel[i].wheel.wheel2, horizontal[i]) << i;
  }
  // Screen coordinates from the top: the window sits at y 100 on a 1080-point screen.
  EXPECT_EQ(wheel[0].location, (Point{100 + at.x, 1080 - (100 + at.y - 20)}));
  EXPECT_TRUE(memory::receivedEvents(*page).empty());
  EXPECT_EQ(messages(), std::vector<std::string>{"touch.scroll view=WKWebView"});
}

TEST_F(TouchTest, WheelStepsTooLargeForTheirFieldSaturate) {
  const Point at = centre(*page);
  press(at);
  drag({at.x - 3e9, at.y + 3e9});  // far up and left: the page must scroll that way
  drag({at.x, at.y});
  const auto& wheel = memory::wheelEvents(*web);
  ASSERT_EQ(wheel.size(), 2u);
  EXPECT_EQ(wheel[0].wheel.wheel1, INT32_MIN) << "wrapped around to the other direction";
  EXPECT_EQ(wheel[0].wheel.wheel2, INT32_MIN);
  EXPECT_EQ(wheel[1].wheel.wheel1, INT32_MAX);
  EXPECT_EQ(wheel[1].wheel.wheel2, INT32_MAX);
}

TEST_F(TouchTest, TouchPressInsideAWebViewTellsThePage) {
  tap(centre(*button));
  EXPECT_TRUE(memory::scripts(*web).empty()) << "only presses inside the web view reach the page";
  tap(centre(*page));
  EXPECT_EQ(memory::rootClasses(*web), std::vector<std::string>{"touch-ready"});
  const auto first = memory::globalNumber(*web, "__touchReadyFingerAt");
  ASSERT_TRUE(first.has_value());
  tap(centre(*page));
  EXPECT_EQ(memory::rootClasses(*web), std::vector<std::string>{"touch-ready"});
  EXPECT_GT(*memory::globalNumber(*web, "__touchReadyFingerAt"), *first)
      << "stamped at every press";
}

TEST_F(TouchTest, DragSoonAfterARealWheelEventIsAPlainDrag) {
  struct Case {
    double secondsAfterWheel;
    bool scrolls;
  };
  for (const Case c : {Case{0.1, false}, Case{0.2, true}}) {
    scroll->contentView().scrollToPoint({0, 0});
    Event wheel = makeScrollWheelEvent(-3, 0, 0, centre(*scroll), runtime.uptime());
    wheel.windowNumber = window->number();
    send(wheel);
    memory::clearReceivedEvents(*document);
    runtime.advance(c.secondsAfterWheel);
    const Point at = centre(*scroll);
    press(at);
    drag({at.x, at.y + 40});
    release({at.x, at.y + 40});
    EXPECT_EQ(scroll->contentView().bounds().origin.y, c.scrolls ? 40 : 0)
        << c.secondsAfterWheel << " s after the wheel";
    EXPECT_EQ(memory::receivedEvents(*document).size(), c.scrolls ? 0u : 3u);
    runtime.advance(1.1);
  }
  EXPECT_EQ(messages(), (std::vector<std::string>{"touch.drag view=NSView window=key",
                                                  "touch.scroll view=NSView"}));
}

TEST_F(TouchTest, MousePassesUntouchedPenIsAFinger) {
  struct Case {
    int subtype;
    bool held;
  };
  const Case cases[] = {{kSubtypeMouse, false},
                        {kSubtypeTabletPoint, true},
                        {kSubtypeTouch, true},
                        {2, false},
                        {kSubtypeMouse, false}};
  for (const Case& c : cases) {
    memory::clearReceivedEvents(*plainView);
    const Point at = centre(*plainView);
    send(make(EventType::LeftMouseDown, at, c.subtype));
    EXPECT_EQ(memory::receivedEvents(*plainView).empty(), c.held) << "subtype " << c.subtype;
    EXPECT_EQ(handler.fingerInUse(), c.held) << "subtype " << c.subtype;
    send(make(EventType::LeftMouseUp, at, c.subtype));
    EXPECT_EQ(memory::receivedEvents(*plainView).size(), 2u) << "subtype " << c.subtype;
  }
  const auto logged = messages();
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "touch.other subtype=2"), 1);
}

TEST_F(TouchTest, FingerChangesAreAnnouncedOnTheMainQueueAndQueriesAnswered) {
  std::vector<bool> announced;
  app.notifications().addObserver(
      std::string(kFingerChanged), NotificationCenter::Delivery::PostingThread,
      [&](const Notification& n) {
        announced.push_back(std::get<bool>(n.userInfo.at("fingerInUse")));
      });
  Event down = make(EventType::LeftMouseDown, centre(*plainView));
  app.dispatchEvent(down);
  EXPECT_TRUE(announced.empty()) << "announced from the main queue, not from inside handle";
  runtime.runPending();
  release(centre(*plainView));
  tap(centre(*plainView));  // no change, no announcement
  send(make(EventType::RightMouseDown, centre(*plainView), kSubtypeMouse));
  EXPECT_EQ(announced, (std::vector<bool>{true, false}));

  const auto ask = [&] {
    Dictionary answer;
    app.notifications().post({std::string(kFingerQuery), &answer, {}});
    return answer;
  };
  EXPECT_EQ(ask(), (Dictionary{{"fingerInUse", false}}));
  tap(centre(*plainView));
  EXPECT_EQ(ask(), (Dictionary{{"fingerInUse", true}}));
  runtime.setMainThread(false);
  EXPECT_TRUE(ask().empty()) << "questions from other threads are not answered";
}

TEST_F(TouchTest, SecondInstallChangesNothing) {
  handler.install("Other", TouchOptions{false, false});
  EXPECT_EQ(handler.appName(), "Test App");
  press(centre(*menuView));
  runtime.advance(0.5);
  EXPECT_EQ(memory::openedMenus(*window).size(), 1u) << "long-press menus must still be on";
  log.flush();
  const auto all = logMessages(log.logPath());
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(), "touch.install app=TestApp longPress=true dragScroll=true");
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const std::string& m) { return m.starts_with("touch.install"); }),
            1);
}

TEST(TouchOptionsOff, PressIsLoggedAndDeliveredAtOnce) {
  ManualRuntime runtime;
  Application app(runtime);
  TempDir dir;
  TouchLog log(runtime, dir.path());
  TouchHandler handler(app, log);
  auto window = app.makeWindow({Rect{{0, 0}, {200, 200}}});
  handler.install("Quiet", TouchOptions{false, false});
  Event down = *makeMouseEvent({EventType::LeftMouseDown, {20, 20}, 0, 1.0, window->number(), 1});
  down.subtype = kSubtypeTouch;
  app.dispatchEvent(down);
  EXPECT_EQ(memory::sentEvents(*window).size(), 1u);
  log.flush();
  EXPECT_EQ(logMessages(log.logPath()),
            (std::vector<std::string>{"touch.install app=Quiet longPress=false dragScroll=false",
                                      "touch.down view=NSView window=inactive"}));
}

TEST_F(TouchTest, LoopGuardPausesHandlingForThreeSecondsAfterTwentyReplays) {
  const Point at = centre(*button);
  for (int i = 0; i < 19; ++i) {
    tap(at);
  }
  EXPECT_EQ(messages().size(), 19u);
  tap(at);  // the 20th replay within one second
  EXPECT_EQ(messages().back(), "touch.loop replays=20 in 1s: touch handling paused 3s");
  EXPECT_EQ(button->clicks(), 20) << "the tripping replay still delivers its events";

  memory::clearReceivedEvents(*button);
  press(at);
  EXPECT_EQ(memory::receivedEvents(*button).size(), 1u) << "paused: the press is not held";
  release(at);
  runtime.advance(3.0);
  memory::clearReceivedEvents(*button);
  press(at);
  EXPECT_TRUE(memory::receivedEvents(*button).empty()) << "after the pause presses are held again";
  release(at);
  EXPECT_EQ(memory::receivedEvents(*button).size(), 2u);
}

TEST_F(TouchTest, LoopGuardStopsEventsThatKeepComingBackAsNewOnes) {
  // Another monitor turns every delivered touch press and release into a fresh event, so
  // each replay comes back unmarked and is replayed again: a runaway loop within one instant.
  int reposted = 0;
  double skew = 0;
  app.addLocalMonitor(maskFor(EventType::LeftMouseDown) | maskFor(EventType::LeftMouseUp),
                      [&](const Event& e) -> std::optional<Event> {
                        if (!isTouch(&e) || reposted >= 100) {
                          return e;
                        }
                        ++reposted;
                        Event copy = e;
                        copy.number += 1;
                        copy.timestamp += (skew += 1e-6);
                        app.postEvent(copy, false);
                        return std::nullopt;
                      });
  tap(centre(*button));
  EXPECT_EQ(reposted, 100) << "the loop should have run to the other monitor's limit";
  const auto logged = messages();
  ASSERT_EQ(logged.size(), 21u) << "no replays after the guard tripped";
  EXPECT_EQ(logged.back(), "touch.loop replays=20 in 1s: touch handling paused 3s");
}

TEST_F(TouchTest, ClaimedDragIsDeliveredAsAMouseDrag) {
  std::vector<std::pair<double, double>> asked;
  handler.setClaimsDrag([&](const View* view, double dx, double dy) {
    asked.emplace_back(dx, dy);
    return view == document.get();
  });
  const Point at = centre(*scroll);
  press(at);
  drag({at.x + 12, at.y + 5});
  EXPECT_EQ(asked, (std::vector<std::pair<double, double>>{{12, 5}}));
  EXPECT_EQ(scroll->contentView().bounds().origin, (Point{0, 0}));
  EXPECT_EQ(types(memory::receivedEvents(*document)),
            (std::vector<EventType>{EventType::LeftMouseDown, EventType::LeftMouseDragged}));
  EXPECT_EQ(messages(), std::vector<std::string>{"touch.drag.claimed view=NSView window=key"});
}

TEST_F(TouchTest, TouchOnAnInactiveWindowActsAtOnce) {
  static const ViewClass& canvasClass =
      ViewClass::define("Sketch.CanvasView", &ViewClass::view(), ViewClass::Kind::View,
                        FirstMouseImp([](const View&, const Event*) { return false; }));
  const auto makeCanvasWindow = [&] {
    auto w = app.makeWindow({Rect{{0, 0}, {200, 200}}});
    w->contentView().addSubview(std::make_shared<View>(Rect{{0, 0}, {200, 200}}, canvasClass));
    return w;
  };
  auto touched = makeCanvasWindow();
  auto clicked = makeCanvasWindow();
  View& touchedCanvas = *touched->contentView().subviews().front();
  View& clickedCanvas = *clicked->contentView().subviews().front();
  window->makeKey();

  Event down = make(EventType::LeftMouseDown, {50, 50}, kSubtypeTouch, touched.get());
  Event up = make(EventType::LeftMouseUp, {50, 50}, kSubtypeTouch, touched.get());
  send(down);
  send(up);
  EXPECT_EQ(memory::receivedEvents(touchedCanvas).size(), 2u) << "the finger's press acts at once";
  EXPECT_EQ(messages(),
            std::vector<std::string>{"touch.tap view=CanvasView window=inactive clicks=1"});

  window->makeKey();
  send(make(EventType::LeftMouseDown, {50, 50}, kSubtypeMouse, clicked.get()));
  EXPECT_TRUE(memory::receivedEvents(clickedCanvas).empty()) << "a mouse press only activates";
}

TEST_F(TouchTest, FirstMouseIsPatchedOnTheTouchedClassOnly) {
  static const ViewClass& base =
      ViewClass::define("Sketch.BaseView", &ViewClass::view(), ViewClass::Kind::View,
                        FirstMouseImp([](const View&, const Event*) { return false; }));
  static const ViewClass& derived =
      ViewClass::define("Sketch.DerivedView", &base, ViewClass::Kind::View);
  auto derivedView = std::make_shared<View>(Rect{{0, 400}, {100, 100}}, derived);
  window->contentView().addSubview(derivedView);
  ASSERT_FALSE(derived.definesFirstMouse());
  tap(centre(*derivedView));
  EXPECT_TRUE(derived.definesFirstMouse()) << "the answer is added to the class itself";
  Event touchPress = make(EventType::LeftMouseDown, {0, 0});
  Event mousePress = make(EventType::LeftMouseDown, {0, 0}, kSubtypeMouse);
  EXPECT_TRUE(derivedView->acceptsFirstMouse(&touchPress));
  EXPECT_FALSE(derivedView->acceptsFirstMouse(&mousePress)) << "mice keep the old answer";
  const View baseView(Rect{}, base);
  EXPECT_FALSE(baseView.acceptsFirstMouse(&touchPress)) << "the superclass must stay as it was";
}

TEST_F(TouchTest, SelftestTouchesTravelTheWholePath) {
  EXPECT_FALSE(handler.postSelftestTouch(nullptr, 1, 1, 0));
  View loose(Rect{{0, 0}, {10, 10}});
  EXPECT_FALSE(handler.postSelftestTouch(&loose, 1, 1, 0)) << "a view without a window";

  // Measured from the top left of the (not flipped) scroll view.
  ASSERT_TRUE(handler.postSelftestTouch(scroll.get(), 100, 150, 0));
  ASSERT_TRUE(handler.postSelftestTouch(scroll.get(), 100, 110, 2));
  ASSERT_TRUE(handler.postSelftestTouch(scroll.get(), 100, 60, 7));
  ASSERT_TRUE(handler.postSelftestTouch(scroll.get(), 100, 60, 1));
  EXPECT_EQ(app.queuedEvents(), 4u);
  runtime.runPending();
  EXPECT_EQ(scroll->contentView().bounds().origin, (Point{0, 90}))
      << "moving up 90 points scrolls a flipped document by 90";
  EXPECT_EQ(messages(), std::vector<std::string>{"touch.scroll view=NSView"});

  ASSERT_TRUE(handler.postSelftestTouch(plainView.get(), 10, 30, 7));
  runtime.runPending();
  ASSERT_FALSE(memory::sentEvents(*window).empty());
  const Event& dragged = memory::sentEvents(*window).back();
  EXPECT_EQ(dragged.type, EventType::LeftMouseDragged);
  EXPECT_EQ(dragged.subtype, kSubtypeTouch);
  EXPECT_EQ(dragged.location, (Point{360, 120}));
  EXPECT_GE(dragged.number, 0);
  EXPECT_LE(dragged.number, 999999);
}

TEST_F(TouchTest, SelftestRefusesCoordinatesThatAreNotFinite) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::pair<double, double> points[] = {{kNan, 10}, {10, kNan}, {kInf, 10}, {10, -kInf}};
  ASSERT_TRUE(handler.postSelftestTouch(scroll.get(), 100, 150, 0));
  runtime.runPending();
  for (const auto& [x, y] : points) {
    EXPECT_FALSE(handler.postSelftestTouch(scroll.get(), x, y, 7)) << x << ", " << y;
  }
  EXPECT_EQ(app.queuedEvents(), 0u);
  ASSERT_TRUE(handler.postSelftestTouch(scroll.get(), 100, 110, 7));
  ASSERT_TRUE(handler.postSelftestTouch(scroll.get(), 100, 110, 1));
  runtime.runPending();
  EXPECT_EQ(scroll->contentView().bounds().origin, (Point{0, 40}))
      << "the scroll view follows the finite moves only";
}

// ---------------------------------------------------------------------------------------
// Pure rules.

TEST(IsTouch, NeedsAMouseTypeAndAFingerOrPenSubtype) {
  EXPECT_FALSE(isTouch(nullptr));
  struct Case {
    EventType type;
    int subtype;
    bool touch;
  };
  const Case cases[] = {
      {EventType::LeftMouseDown, 3, true},     {EventType::LeftMouseDragged, 1, true},
      {EventType::OtherMouseDragged, 3, true}, {EventType::RightMouseUp, 1, true},
      {EventType::LeftMouseDown, 0, false},    {EventType::LeftMouseDown, 2, false},
      {EventType::ScrollWheel, 3, false},
  };
  for (const Case& c : cases) {
    Event e;
    e.type = c.type;
    e.subtype = c.subtype;
    EXPECT_EQ(isTouch(&e), c.touch) << static_cast<int>(c.type) << "/" << c.subtype;
  }
}

TEST(LoopGuard, HoldsBelowTwenty) {
  EXPECT_TRUE(loopGuard(0));
  EXPECT_TRUE(loopGuard(19));
  EXPECT_FALSE(loopGuard(20));
}

TEST(ViewName, LastPartOfTheClassNameFiltered) {
  static const ViewClass& dotted =
      ViewClass::define("App.Module.Fancy$View", &ViewClass::view(), ViewClass::Kind::View);
  static const ViewClass& longName =
      ViewClass::define(std::string(60, 'L'), &ViewClass::view(), ViewClass::Kind::View);
  EXPECT_EQ(viewName(nullptr), "none");
  EXPECT_EQ(viewName(std::make_shared<View>(Rect{}, dotted).get()), "FancyView");
  EXPECT_EQ(viewName(std::make_shared<View>(Rect{}, longName).get()), std::string(48, 'L'));
  EXPECT_EQ(viewName(std::make_shared<WebView>(Rect{}).get()), "WKWebView");
}

TEST(WindowStateWord, NamesKeyPanelsAndTheRest) {
  ManualRuntime runtime;
  Application app(runtime);
  auto plain = app.makeWindow({});
  auto panel = app.makeWindow({Rect{}, true, 0});
  auto quietPanel = app.makeWindow({Rect{}, true, Window::kStyleNonactivatingPanel});
  EXPECT_EQ(windowStateWord(nullptr, app), "none");
  EXPECT_EQ(windowStateWord(plain.get(), app), "inactive");
  EXPECT_EQ(windowStateWord(panel.get(), app), "panel");
  EXPECT_EQ(windowStateWord(quietPanel.get(), app), "nonactivating-panel");
  plain->makeKey();
  EXPECT_EQ(windowStateWord(plain.get(), app), "key");
  app.setActive(false);
  EXPECT_EQ(windowStateWord(plain.get(), app), "inactive") << "key only while the app is active";
  quietPanel->makeKey();
  EXPECT_EQ(windowStateWord(quietPanel.get(), app), "nonactivating-panel");
}

}  // namespace
}  // namespace touch
