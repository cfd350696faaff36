// The X11 window list seen as window-information dictionaries, the front-most application and
// activation of another application's window. Every function answers "absent" or false when
// the helper does not run on an X11 display.
#pragma once

#include <QList>
#include <QVariantMap>

#include <cstdint>
#include <optional>

namespace FeedbackExternalHost::detail {

// On-screen top-level windows, front to back, as the dictionaries frontWindowFrame reads.
std::optional<QList<QVariantMap>> x11WindowDictionaries();

// The process behind the active window (_NET_ACTIVE_WINDOW, _NET_WM_PID).
std::optional<int32_t> x11FrontmostPID();

// Asks the window manager to activate the front-most window of that process.
bool x11ActivateProcess(int32_t pid);

}  // namespace FeedbackExternalHost::detail
