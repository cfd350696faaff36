// The helper's link with its host: the stdin/stdout line protocol, configuration, snapshot
// requests, the reopen rule and the owner application's windows.
#pragma once

#include <QByteArray>
#include <QList>
#include <QRectF>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <optional>

namespace FeedbackExternalHost {

using SnapshotCompletion = std::function<void(std::optional<QByteArray>)>;

// Starts the helper: protocol output on a private copy of standard output (fd 1 itself is pointed
// at standard error so that nothing else can reach the host), the reader of standard input, the
// reopen service, then the application loop. Never returns; the process ends with status 0 at
// the end of standard input.
[[noreturn]] void run(int argc, char** argv);

// Asks the host for a picture of its page; the completion runs on the main thread with the
// picture, or with nothing when the host does not answer within 3 seconds.
void requestSnapshot(SnapshotCompletion completion);

// Requests a snapshot, then opens the composer (or brings the open one forward).
void compose();

bool isHosting();
std::optional<int32_t> ownerPID();

// Pure rule: may a reopen event bring the helper forward?
bool reopenMayComeForward(bool appIsActive, std::optional<int32_t> frontmostPID,
                          std::optional<int32_t> senderPID, std::optional<int32_t> ownerPID);

// Window-information dictionaries, front to back, with the keys "kCGWindowOwnerPID",
// "kCGWindowLayer", "kCGWindowAlpha" and "kCGWindowBounds" (a map of "X", "Y", "Width" and
// "Height", top-left origin). Returns the owner's front window in bottom-left-origin screen
// coordinates.
std::optional<QRectF> frontWindowFrame(const QList<QVariantMap>& windows, int32_t ownerPID,
                                       double primaryScreenHeight);

// The owner's front window in bottom-left-origin coordinates; absent without an owner or
// without an X11 display.
std::optional<QRectF> ownerWindowFrame();

// Converts a bottom-left-origin rectangle to Qt's top-left-origin screen coordinates.
QRectF toTopLeftOrigin(const QRectF& frame, double primaryScreenHeight);

// Hands activation back to the owner application when it is still running.
void returnToOwner();

}  // namespace FeedbackExternalHost
