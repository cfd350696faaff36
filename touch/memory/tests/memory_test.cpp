// What the in-memory backend records of the platform's deliveries: a click that activates
// its window first, posted events after the monitors, the page statements a web view runs.

#include <gtest/gtest.h>

#include "touch/memory/memory.hpp"
#include "touch/platform/platform.hpp"
#include "touch/platform/testing/geometry.hpp"

namespace touch::platform {
namespace {

TEST_F(Geometry, ClickOnInactiveWindowActivatesItUnlessTheViewAcceptsFirstMouse) {
  auto other = app.makeWindow({Rect{{0, 0}, {100, 100}}});
  other->makeKey();
  // `other` is key at this point, so the first send makes `window` key and returns before the view
  // is reached; the second send finds it key and goes through.
  Event press = *makeMouseEvent({EventType::LeftMouseDown, {35, 110}, 0, 1.0, window->number(), 7});
  window->sendEvent(press);
  EXPECT_TRUE(window->isKeyWindow());
  EXPECT_TRUE(memory::receivedEvents(*child).empty()) << "the first click only activates";
  window->sendEvent(press);
  EXPECT_EQ(memory::receivedEvents(*child).size(), 1u);
}

TEST(EventQueue, PostedEventsPassMonitorsInOrderThenReachTheirWindow) {
  ManualRuntime runtime;
  Application app(runtime);
  auto window = app.makeWindow({Rect{{0, 0}, {100, 100}}});
  window->makeKey();
  std::vector<std::int64_t> monitored;
  app.addLocalMonitor(maskFor(EventType::LeftMouseDown),
                      [&](const Event& e) -> std::optional<Event> {
                        monitored.push_back(e.number);
                        if (e.number == 2) {
                          return std::nullopt;
                        }
                        return e;
                      });
  // All three wait in the application's queue; the first post schedules a single drain for them.
  for (std::int64_t n : {1, 2, 3}) {
    app.postEvent(*makeMouseEvent({EventType::LeftMouseDown, {5, 5}, 0, 0, window->number(), n}),
                  false);
  }
  // Posted last but at the start, so the queue holds 0, 1, 2, 3 when the drain begins.
  app.postEvent(*makeMouseEvent({EventType::LeftMouseDown, {5, 5}, 0, 0, window->number(), 0}),
                true);
  EXPECT_TRUE(monitored.empty()) << "posting must not deliver synchronously";
  runtime.runPending();
  EXPECT_EQ(monitored, (std::vector<std::int64_t>{0, 1, 2, 3}));
  ASSERT_EQ(memory::sentEvents(*window).size(), 3u)
      << "the swallowed event never reaches the window";
  // The monitor swallowed 2, so the window got 0, 1, 3 and index 1 holds number 1. This also shows
  // that swallowing one event does not stop those behind it.
  EXPECT_EQ(memory::sentEvents(*window)[1].number, 1);
}

TEST(WebViewPage, RunsTheStatementsItKnows) {
  WebView web(Rect{{0, 0}, {10, 10}});
  // One call with three statements: the repeated class is kept once, and the final ';' leaves no
  // empty statement behind.
  EXPECT_TRUE(
      web.evaluateJavaScript("document.documentElement.classList.add('a');window.__at=Date.now();"
                             "document.documentElement.classList.add('a');"));
  EXPECT_EQ(memory::rootClasses(web), std::vector<std::string>{"a"});
  // The value is the script's number, not a time, so the test checks that it was set.
  EXPECT_TRUE(memory::globalNumber(web, "__at").has_value());
  View plain(Rect{});
  EXPECT_FALSE(plain.evaluateJavaScript("x")) << "a plain view runs no scripts";
}

}  // namespace
}  // namespace touch::platform
