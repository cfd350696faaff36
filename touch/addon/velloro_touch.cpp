#include "velloro_touch.h"

#include <dlfcn.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "host.hpp"
#include "keychain.hpp"
#include "uv_runtime.hpp"

namespace velloro::host {
namespace {

namespace platform = touch::platform;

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

void keepLoaded() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&keepLoaded), &info) != 0 && info.dli_fname != nullptr) {
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  }
}

// Not the thread that loaded the module first: a worker may load it before the main thread.
bool onMainThread() {
  return gettid() == getpid();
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

void teardown(std::function<void()> closed) {
  if (shared == nullptr || !onMainThread()) {
    if (closed) {
      closed();
    }
    return;
  }
  if (!shared->log.stop(touch::TouchLog::kStopLimit)) {
    keepLoaded();
  }
  shared->runtime.shutdown(std::move(closed));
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
