// Process I/O of the host link: the protocol's private output and the standard-input reader.
#pragma once

#include <QByteArray>

#include <functional>

namespace FeedbackExternalHost::detail {

// Keeps a private duplicate of standard output for protocol lines and points fd 1 at standard
// error, so that no library can write anything but protocol lines to the host.
void claimStandardOutput();

// Writes one complete line with a single write call (the log handler may run on any thread).
// A host that has gone away makes writes fail; the line is then dropped.
void writeProtocolLine(const QByteArray& line);

// Reads standard input on a background thread and hands each chunk to the main thread in
// order; an empty chunk marks the end of input.
void startReadingStandardInput(std::function<void(const QByteArray&)> onChunk);

}  // namespace FeedbackExternalHost::detail
