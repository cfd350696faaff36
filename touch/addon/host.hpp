// The add-on's process-wide touch platform: one application and one touch log on the host's
// event loop, shared by the C functions and the JavaScript bindings.
#pragma once

#include <uv.h>

#include "touch/core/touch_ready.hpp"
#include "touch/platform/platform.hpp"

namespace velloro::host {

// True on the thread that loaded the add-on: the host's main (JavaScript) thread.
bool onMainThread();

// Builds the platform on `loop` the first time it is called on the main thread; later calls
// return the same one. Without a loop (C callers before any JavaScript loaded the add-on) the
// main thread's default loop is used. Returns none off the main thread.
touch::platform::Application* bind(uv_loop_t* loop = nullptr);
bool isBound();

// The touch log of the platform, once bound.
touch::TouchLog* touchLog();

// Closes the loop's handles and writes every queued log line. Called when the host's
// JavaScript environment goes away; timers and queued work are dropped afterwards.
void teardown();

}  // namespace velloro::host
