// What the screenshot watcher needs from the system, behind one seam: the clock, new files in a
// folder, changes of the desktop (active window, windows appearing), the front-most process, the
// screenshot tools' processes and a file's content type and creation time.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace FeedbackOffersDetail {

struct FileFacts {
  QStringList contentTypes;
  QDateTime created;  // the content's time: the file's modification time
};

class WatcherSystem {
 public:
  virtual ~WatcherSystem() = default;
  virtual QDateTime now() = 0;
  // Calls `added` with the path of every file written and closed in, or moved into, `folder`;
  // the folder need not exist yet. False when files cannot be watched at all.
  virtual bool watchFolder(const QString& folder, std::function<void(const QString&)> added) = 0;
  // Calls `changed` whenever the desktop changes; its argument says whether the active window
  // changed. Nothing happens without a desktop.
  virtual void watchDesktop(std::function<void(bool activeWindowChanged)> changed) = 0;
  virtual std::optional<int32_t> frontmostPID() = 0;
  virtual bool appIsActive() = 0;
  // Whether a screenshot tool shows itself: a window of it is in front, or it has an unmanaged
  // window (a capture overlay) mapped. A tool that merely runs (in the tray, or with its
  // window behind others) does not count.
  virtual bool helperIsRunning() = 0;
  // Absent for anything but a readable regular file.
  virtual std::optional<FileFacts> inspect(const QString& path) = 0;
};

// The inotify calls the folder watch makes; tests count them.
struct InotifyCalls {
  std::function<int(int fd, const char* path, uint32_t mask)> addWatch;
  std::function<int(int fd, int watch)> removeWatch;
};
InotifyCalls systemInotifyCalls();

// inotify, an X11 connection of its own and /proc.
std::unique_ptr<WatcherSystem> makeLinuxWatcherSystem(QStringList helperNames,
                                                      InotifyCalls calls = systemInotifyCalls());

// Whether the X server has a compositing manager, so that a translucent window shows what lies
// behind it; true where the question does not arise (other platforms).
bool desktopComposites();

}  // namespace FeedbackOffersDetail
