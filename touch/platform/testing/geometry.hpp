#pragma once

#include <memory>

#include "touch/platform/platform.hpp"

namespace touch::platform {

// A window 400 x 300 at (100, 50) on the screen. Its content holds a flipped container at
// (20, 30) of 200 x 100 with a child at (10, 10) of 50 x 20 (from the container's top left).
struct Geometry : ::testing::Test {
  ManualRuntime runtime;
  Application app{runtime};
  std::shared_ptr<Window> window = app.makeWindow({Rect{{100, 50}, {400, 300}}});
  std::shared_ptr<View> container = std::make_shared<View>(Rect{{20, 30}, {200, 100}});
  std::shared_ptr<View> child = std::make_shared<View>(Rect{{10, 10}, {50, 20}});

  void SetUp() override {
    container->setFlipped(true);
    container->addSubview(child);
    window->contentView().addSubview(container);
  }
};

}  // namespace touch::platform
