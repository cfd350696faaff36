// The add-on's process-wide touch platform: one application and one touch log on the host's
// event loop, shared by the C functions and the JavaScript bindings.
#pragma once

#include <uv.h>

#include <functional>

#include "touch/core/touch_ready.hpp"
#include "touch/platform/platform.hpp"

namespace velloro::host {

// True on the process's main thread, which runs the host's main JavaScript environment;
// worker threads may load the add-on too, earlier or later.
bool onMainThread();

// Builds the platform on `loop` the first time it is called on the main thread; later calls
// return the same one. Without a loop (C callers before any JavaScript loaded the add-on) the
// main thread's default loop is used. Returns none off the main thread.
touch::platform::Application* bind(uv_loop_t* loop = nullptr);
bool isBound();

// Keeps this module mapped until the process ends: a thread left behind (a log writer on a
// stalled disk, a keyring query on a stuck bus) still runs its code.
void keepLoaded();

// The touch log of the platform, once bound.
touch::TouchLog* touchLog();

// Writes the queued log lines (for a bounded time; the rest is dropped) and closes the
// loop's handles; timers and queued work are dropped afterwards. `closed` runs on the loop
// once nothing of the add-on is left there, so the module may be unloaded. Called when the
// host's main JavaScript environment goes away.
void teardown(std::function<void()> closed);

}  // namespace velloro::host
