// Test-only exports of the add-on's testing build: in-memory windows and views whose handles
// JavaScript can hand to "selftestPostTouch", and what those views received.
#pragma once

#include <node_api.h>

namespace velloro::testing {

#ifdef VELLORO_TOUCH_TESTING
// Adds the "testing" object to `exports`.
void addExports(napi_env env, napi_value exports);
#else
inline void addExports(napi_env, napi_value) {}
#endif

}  // namespace velloro::testing
