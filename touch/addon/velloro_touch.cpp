#include "velloro_touch.h"

#include <optional>
#include <string>
#include <thread>

#include "host.hpp"
#include "keychain.hpp"
#include "uv_runtime.hpp"

namespace velloro::host {
namespace {

namespace platform = touch::platform;

// Shared objects run their static initialisers on the thread that loads them; the host's
// runtime loads add-ons on its JavaScript thread.
const std::thread::id mainThread = std::this_thread::get_id();

struct Platform {
  explicit Platform(uv_loop_t* loop) : runtime(loop), app(runtime), log(runtime) {
    touch::TouchReady::setUp(app, log);
  }
  UvRuntime runtime;
  platform::Application app;
  touch::TouchLog log;
};

// Lives as long as the host process: other native code may still call in during shutdown.
Platform* shared = nullptr;

}  // namespace

bool onMainThread() {
  return std::this_thread::get_id() == mainThread;
}

platform::Application* bind(uv_loop_t* loop) {
  if (!onMainThread()) {
    return nullptr;
  }
  if (shared == nullptr) {
    shared = new Platform(loop != nullptr ? loop : uv_default_loop());
  }
  return &shared->app;
}

bool isBound() {
  return shared != nullptr;
}

touch::TouchLog* touchLog() {
  return shared != nullptr ? &shared->log : nullptr;
}

void teardown() {
  if (shared == nullptr || !onMainThread()) {
    return;
  }
  shared->runtime.shutdown();
  shared->log.flush();
}

}  // namespace velloro::host

namespace {

namespace platform = touch::platform;

constexpr const char* kDefaultAppName = "App";
constexpr std::string_view kLogTextAllowed = " _-.=:";
constexpr std::size_t kLogTextLimit = 160;

// Main thread only.
velloro_finger_callback fingerCallback = nullptr;
std::optional<platform::ObserverToken> observer;

void reportFinger(const platform::Notification&) {
  if (fingerCallback != nullptr) {
    fingerCallback(touch::TouchReady::fingerInUse() ? 1 : 0);
  }
}

}  // namespace

extern "C" {

void velloro_touch_install(const char* app_name, velloro_finger_callback callback) {
  platform::Application* app = velloro::host::bind();
  if (app == nullptr) {
    return;
  }
  const std::string appName = app_name != nullptr ? app_name : kDefaultAppName;
  fingerCallback = callback;
  touch::TouchReady::install(appName,
                             touch::TouchOptions{.longPressMenus = true, .dragScroll = true});
  if (!observer) {
    observer = app->notifications().addObserver(std::string(touch::kFingerChanged),
                                                platform::NotificationCenter::Delivery::MainQueue,
                                                reportFinger);
  }
}

int32_t velloro_touch_installed(void) {
  if (!velloro::host::onMainThread()) {
    return 0;
  }
  return touch::TouchReady::installed() ? 1 : 0;
}

void velloro_touch_log(const char* text) {
  if (text == nullptr || velloro::host::bind() == nullptr) {
    return;
  }
  touch::TouchReady::log(touch::keepCharacters(text, kLogTextAllowed, kLogTextLimit));
}

int32_t velloro_keychain_state(void) {
  std::optional<std::string> bus = velloro::keychain::sessionBusAddress();
  if (!bus) {
    return velloro::keychain::kUnknown;
  }
  return velloro::keychain::queryLockState(*bus);
}

int32_t velloro_touch_selftest_post(const void* view, double x, double y, int32_t kind) {
  if (view == nullptr || velloro::host::bind() == nullptr) {
    return 0;
  }
  // The address comes from JavaScript: only a view that is alive in this process is used.
  std::shared_ptr<platform::View> live =
      platform::View::fromHandle(reinterpret_cast<std::uintptr_t>(view));
  if (!live) {
    return 0;
  }
  return touch::TouchReady::postSelftestTouch(live.get(), x, y, kind) ? 1 : 0;
}

}  // extern "C"
