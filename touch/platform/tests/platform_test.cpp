// The platform layer on its own: timers, geometry and hit testing, view handles, notifications.

#include <gtest/gtest.h>

#include "touch/platform/platform.hpp"
#include "touch/platform/testing/geometry.hpp"

namespace touch::platform {
namespace {

TEST(ManualRuntime, RunsTimersInDueOrderAndSkipsCancelledOnes) {
  ManualRuntime runtime(10.0);
  std::vector<std::string> ran;
  runtime.scheduleTimer(0.5, [&] { ran.push_back("b@" + std::to_string(runtime.uptime())); });
  const TimerId cancelled = runtime.scheduleTimer(0.2, [&] { ran.push_back("cancelled"); });
  runtime.scheduleTimer(0.3, [&] {
    ran.push_back("a");
    runtime.dispatchMain([&] { ran.push_back("a's work"); });
  });
  runtime.cancelTimer(cancelled);
  runtime.advance(0.4);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "a's work"}));
  runtime.advance(1.0);
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[2], "b@" + std::to_string(10.5));
  EXPECT_DOUBLE_EQ(runtime.uptime(), 11.4);
}

TEST_F(Geometry, ConvertsThroughFlippedViewsBothWays) {
  // The child's top: container top (30 + 100 = 130) minus 10; its origin is 20 lower.
  EXPECT_EQ(child->convertToWindow({0, 20}), (Point{30, 120}));
  EXPECT_EQ(child->convertToWindow({0, 0}), (Point{30, 100}));
  EXPECT_EQ(child->convertFromWindow({30, 120}), (Point{0, 20}));
  EXPECT_EQ(child->convertFromWindow({35, 110}), (Point{5, 10}));
  EXPECT_EQ(window->convertPointToScreen({30, 120}), (Point{130, 170}));
}

TEST_F(Geometry, HitTestFindsTheDeepestVisibleView) {
  View& frame = window->frameView();
  EXPECT_EQ(frame.hitTest({35, 110}), child.get());
  EXPECT_EQ(frame.hitTest({150, 110}), container.get());
  EXPECT_EQ(frame.hitTest({5, 5}), &window->contentView());
  EXPECT_EQ(frame.hitTest({500, 5}), nullptr);
  child->setHidden(true);
  EXPECT_EQ(frame.hitTest({35, 110}), container.get());
}

TEST_F(Geometry, HandlesResolveOnlyLiveViews) {
  EXPECT_EQ(View::fromHandle(child->handle()), child);
  const std::uintptr_t gone = [] {
    auto temporary = std::make_shared<View>(Rect{});
    return temporary->handle();
  }();
  EXPECT_EQ(View::fromHandle(gone), nullptr);
  EXPECT_EQ(View::fromHandle(0), nullptr);
}

TEST(ScrollViewTree, DocumentSitsInTheClipView) {
  auto scroll = std::make_shared<ScrollView>(Rect{{0, 0}, {100, 100}});
  auto document = std::make_shared<View>(Rect{{0, 0}, {100, 500}});
  document->setFlipped(true);
  scroll->setDocumentView(document);
  EXPECT_EQ(scroll->documentView(), document.get());
  EXPECT_EQ(document->superview(), &scroll->contentView());
  EXPECT_TRUE(scroll->contentView().isFlipped()) << "the clip view follows its document";
}

TEST(Notifications, PostingThreadObserversRunAtOnceMainQueueOnesLater) {
  ManualRuntime runtime;
  NotificationCenter center(runtime);
  std::vector<std::string> seen;
  center.addObserver("n", NotificationCenter::Delivery::MainQueue,
                     [&](const Notification&) { seen.push_back("queued"); });
  const ObserverToken direct = center.addObserver(
      "n", NotificationCenter::Delivery::PostingThread,
      [&](const Notification& n) { seen.push_back(std::get<std::string>(n.userInfo.at("k"))); });
  center.addObserver("other", NotificationCenter::Delivery::PostingThread,
                     [&](const Notification&) { seen.push_back("wrong name"); });
  center.post({"n", nullptr, {{"k", std::string("direct")}}});
  EXPECT_EQ(seen, std::vector<std::string>{"direct"});
  runtime.runPending();
  EXPECT_EQ(seen, (std::vector<std::string>{"direct", "queued"}));
  center.removeObserver(direct);
  center.post({"n", nullptr, {}});
  runtime.runPending();
  EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace touch::platform
