// Reads what another program holds on the X clipboard through a connection of its own, so that
// it can run on a worker thread: a large picture on the clipboard never holds up the window
// (Qt's clipboard can only be read on the main thread, and waits there for every byte).
#pragma once

#include <QByteArray>
#include <QStringList>
#include <optional>

namespace FeedbackClipboard {

// Largest clipboard content taken, as for picture files.
inline constexpr qint64 defaultMaxBytes = 256LL * 1024 * 1024;

struct Limits {
  qint64 maxBytes = defaultMaxBytes;
  // Longest wait for the clipboard's owner to answer or send its next piece.
  int stepMilliseconds = 3000;
};

// The bytes of the first of `formats` (MIME names, as X targets) that the owner of the
// CLIPBOARD selection on `display` hands over, also in pieces (INCR); absent when there is no
// owner, it offers none of them, goes silent, or sends more than the limit. Blocking: call it
// off the main thread.
std::optional<QByteArray> read(const QByteArray& display, const QStringList& formats,
                               Limits limits = {});

}  // namespace FeedbackClipboard
