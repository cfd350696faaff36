// The Node-API module: five JavaScript functions over the C interface. Arguments of the wrong
// kind make a function return its default; no JavaScript exception comes from here.
#include <node_api.h>

#include <algorithm>

#include "arguments.hpp"
#include "host.hpp"
#include "testing_exports.hpp"
#include "velloro_touch.h"

namespace {

using velloro::arguments::Arguments;

// The arguments of one call, read through Node-API.
template <std::size_t Capacity>
class NapiArguments final : public Arguments {
 public:
  NapiArguments(napi_env env, napi_callback_info info) : env_(env) {
    std::size_t given = Capacity;
    napi_get_cb_info(env, info, &given, values_, nullptr, nullptr);
    // Node-API reports every argument given but fills in only as many as there is room for.
    count_ = std::min(given, Capacity);
  }
  std::size_t count() const override { return count_; }
  bool utf8(std::size_t i, char* buffer, std::size_t size, std::size_t* length) const override {
    return i < count_ &&
           napi_get_value_string_utf8(env_, values_[i], buffer, size, length) == napi_ok;
  }
  bool isFunction(std::size_t i) const override {
    napi_valuetype type = napi_undefined;
    return i < count_ && napi_typeof(env_, values_[i], &type) == napi_ok && type == napi_function;
  }
  bool buffer(std::size_t i, const void** data, std::size_t* size) const override {
    void* bytes = nullptr;
    if (i >= count_ || napi_get_buffer_info(env_, values_[i], &bytes, size) != napi_ok) {
      return false;
    }
    *data = bytes;
    return true;
  }
  bool number(std::size_t i, double* value) const override {
    return i < count_ && napi_get_value_double(env_, values_[i], value) == napi_ok;
  }
  bool int32(std::size_t i, std::int32_t* value) const override {
    return i < count_ && napi_get_value_int32(env_, values_[i], value) == napi_ok;
  }
  napi_value operator[](std::size_t i) const { return values_[i]; }

 private:
  napi_env env_;
  napi_value values_[Capacity] = {};
  std::size_t count_ = 0;
};

// Created at most once, by the first "install" that brings a function. Main thread only.
napi_threadsafe_function finger_tsfn = nullptr;

void call_js(napi_env env, napi_value js_callback, void* /*context*/, void* data) {
  if (env == nullptr || js_callback == nullptr) {
    return;
  }
  napi_value receiver;
  napi_value fingerInUse;
  napi_get_undefined(env, &receiver);
  napi_get_boolean(env, data != nullptr, &fingerInUse);
  if (napi_call_function(env, receiver, js_callback, 1, &fingerInUse, nullptr) ==
      napi_pending_exception) {
    // The host's own exception: it goes to the host as uncaught, where it can see it, rather
    // than being dropped with a warning by the runtime.
    napi_value error;
    if (napi_get_and_clear_last_exception(env, &error) == napi_ok) {
      napi_fatal_exception(env, error);
    }
  }
}

void on_finger(int32_t value) {
  if (finger_tsfn != nullptr) {
    napi_call_threadsafe_function(
        finger_tsfn, reinterpret_cast<void*>(static_cast<intptr_t>(value)), napi_tsfn_nonblocking);
  }
}

void env_cleanup(void* /*arg*/) {
  if (finger_tsfn != nullptr) {
    napi_threadsafe_function released = finger_tsfn;
    finger_tsfn = nullptr;
    napi_release_threadsafe_function(released, napi_tsfn_abort);
  }
}

// Asynchronous, so the host keeps the module loaded until the last close callback ran.
void platform_cleanup(napi_async_cleanup_hook_handle handle, void* /*arg*/) {
  velloro::host::teardown([handle] { napi_remove_async_cleanup_hook(handle); });
}

void createFingerFunction(napi_env env, napi_value callback) {
  napi_value name;
  if (napi_create_string_utf8(env, "VelloroTouchFinger", NAPI_AUTO_LENGTH, &name) != napi_ok) {
    return;
  }
  napi_threadsafe_function created = nullptr;
  if (napi_create_threadsafe_function(env, callback, nullptr, name, 0, 1, nullptr, nullptr, nullptr,
                                      call_js, &created) != napi_ok) {
    return;
  }
  finger_tsfn = created;
  napi_unref_threadsafe_function(env, finger_tsfn);
  napi_add_env_cleanup_hook(env, env_cleanup, nullptr);
}

napi_value undefined(napi_env env) {
  napi_value result;
  napi_get_undefined(env, &result);
  return result;
}

napi_value Install(napi_env env, napi_callback_info info) {
  const NapiArguments<2> args(env, info);
  // JavaScript on another thread (a worker) must not take the finger function for itself:
  // touch handling and its callbacks belong to the main thread.
  if (!velloro::host::onMainThread()) {
    return undefined(env);
  }
  const std::optional<velloro::arguments::InstallCall> call = velloro::arguments::readInstall(args);
  if (!call) {
    return undefined(env);
  }
  if (call->withFunction && finger_tsfn == nullptr) {
    createFingerFunction(env, args[1]);
  }
  velloro_touch_install(call->appName.data(), on_finger);
  return undefined(env);
}

napi_value Log(napi_env env, napi_callback_info info) {
  if (const auto text = velloro::arguments::readLog(NapiArguments<1>(env, info))) {
    velloro_touch_log(text->data());
  }
  return undefined(env);
}

napi_value Installed(napi_env env, napi_callback_info /*info*/) {
  napi_value result;
  napi_get_boolean(env, velloro_touch_installed() != 0, &result);
  return result;
}

napi_value KeychainState(napi_env env, napi_callback_info /*info*/) {
  const int32_t state = velloro_keychain_state();
  const char* word = state == 1 ? "unlocked" : state == 0 ? "locked" : "unknown";
  napi_value result;
  if (napi_create_string_utf8(env, word, NAPI_AUTO_LENGTH, &result) != napi_ok) {
    return undefined(env);
  }
  return result;
}

napi_value SelftestPostTouch(napi_env env, napi_callback_info info) {
  bool posted = false;
  if (const auto call = velloro::arguments::readSelftest(NapiArguments<4>(env, info))) {
    posted = velloro_touch_selftest_post(call->view, call->x, call->y, call->kind) != 0;
  }
  napi_value result;
  napi_get_boolean(env, posted, &result);
  return result;
}

void addFunction(napi_env env, napi_value exports, const char* name, napi_callback callback) {
  napi_value function;
  napi_create_function(env, name, NAPI_AUTO_LENGTH, callback, nullptr, &function);
  napi_set_named_property(env, exports, name, function);
}

}  // namespace

extern "C" {

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) {
  return NAPI_VERSION;
}

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  // The first environment on the main thread drives the touch platform from its loop; a
  // worker's environment gets the functions and nothing of the platform.
  uv_loop_t* loop = nullptr;
  if (velloro::host::onMainThread() && !velloro::host::isBound() &&
      napi_get_uv_event_loop(env, &loop) == napi_ok) {
    velloro::host::bind(loop);
    napi_add_async_cleanup_hook(env, platform_cleanup, nullptr, nullptr);
  }
  addFunction(env, exports, "install", Install);
  addFunction(env, exports, "log", Log);
  addFunction(env, exports, "installed", Installed);
  addFunction(env, exports, "keychainState", KeychainState);
  addFunction(env, exports, "selftestPostTouch", SelftestPostTouch);
  velloro::testing::addExports(env, exports);
  return exports;
}

}  // extern "C"
