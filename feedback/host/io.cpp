#include "io.hpp"

#include <QCoreApplication>
#include <QMetaObject>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <thread>

namespace FeedbackExternalHost::detail {
namespace {

int protocolFd = STDOUT_FILENO;

}  // namespace

void claimStandardOutput() {
  std::signal(SIGPIPE, SIG_IGN);
  const int copy = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (copy < 0)
    return;
  protocolFd = copy;
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
}

void writeProtocolLine(const QByteArray& line) {
  const char* data = line.constData();
  size_t left = static_cast<size_t>(line.size());
  while (left > 0) {
    const ssize_t written = ::write(protocolFd, data, left);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return;
    data += written;
    left -= static_cast<size_t>(written);
  }
}

void startReadingStandardInput(std::function<void(const QByteArray&)> onChunk) {
  QObject* mainThread = QCoreApplication::instance();
  std::thread([mainThread, onChunk = std::move(onChunk)] {
    char block[65536];
    for (;;) {
      const ssize_t got = ::read(STDIN_FILENO, block, sizeof block);
      if (got < 0 && errno == EINTR)
        continue;
      QByteArray chunk = got > 0 ? QByteArray(block, got) : QByteArray();
      QMetaObject::invokeMethod(
          mainThread, [onChunk, chunk] { onChunk(chunk); }, Qt::QueuedConnection);
      if (got <= 0)
        return;
    }
  }).detach();
}

}  // namespace FeedbackExternalHost::detail
