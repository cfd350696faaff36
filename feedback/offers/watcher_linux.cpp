// The screenshot watcher's system on Linux: inotify on the folder (re-armed on the nearest
// existing parent while the folder does not exist), root-window events on an X11 connection of
// its own, and the screenshot tools by the windows they show.
#include "watcher_system.hpp"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimeZone>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "offers/offers.hpp"

namespace FeedbackOffersDetail {
namespace {

// Upper limit of what is read from a file to tell its type; the rest of the picture is not loaded.
constexpr qsizetype sniffBytes = 64;

// Files that may have arrived between the folder appearing and its watch being added.
constexpr int catchUpFiles = 256;

class FolderWatch {
 public:
  FolderWatch(QString folder, std::function<void(const QString&)> added, InotifyCalls calls)
      : folder_(std::move(folder)), added_(std::move(added)), calls_(std::move(calls)) {}
  ~FolderWatch() {
    notifier_.reset();
    if (fd_ >= 0)
      ::close(fd_);
  }

  bool start() {
    // Non-blocking, so that the read loop ends when the queue is empty instead of hanging the
    // event loop.
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0)
      return false;
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readEvents(); });
    arm();
    return true;
  }

 private:
  // Watches the folder itself, or while it is missing the nearest parent that exists. Removing
  // the old watch makes the kernel answer with IN_IGNORED for it; that answer is no change.
  void arm() {
    if (watch_ >= 0)
      calls_.removeWatch(fd_, watch_);
    watch_ = -1;
    QString path = folder_;
    while (!QFileInfo(path).isDir() && path != QLatin1String("/"))
      path = QFileInfo(path).path();
    const bool wasWatchingFolder = watchingFolder_;
    watchingFolder_ = path == folder_;
    watched_ = path;
    // IN_CREATE in the folder: a file linked in whole (link(), or linkat() of an O_TMPFILE)
    // brings no IN_CLOSE_WRITE.
    const uint32_t mask =
        watchingFolder_ ? IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE : IN_CREATE | IN_MOVED_TO;
    watch_ = calls_.addWatch(fd_, QFile::encodeName(path).constData(),
                             mask | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (watchingFolder_ && !wasWatchingFolder)
      catchUp();
  }

  void catchUp() {
    QDirIterator files(folder_, QDir::Files | QDir::Hidden | QDir::System);
    for (int seen = 0; files.hasNext() && seen < catchUpFiles; ++seen)
      added_(files.next());
  }

  // Whether a name that appeared in the watched parent lies on the way to the folder.
  bool onTheWay(const QString& name) const {
    const QString next = watched_ == QLatin1String("/") ? QLatin1Char('/') + name
                                                        : watched_ + QLatin1Char('/') + name;
    return folder_ == next || folder_.startsWith(next + QLatin1Char('/'));
  }

  void readEvents() {
    alignas(inotify_event) std::array<char, 16384> buffer;
    bool rearm = false;
    for (int reads = 0; reads < 64; ++reads) {
      const ssize_t length = ::read(fd_, buffer.data(), buffer.size());
      if (length <= 0)
        break;
      for (ssize_t offset = 0; offset + ssize_t(sizeof(inotify_event)) <= length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
        offset += ssize_t(sizeof(inotify_event)) + event->len;
        if (event->wd != watch_)
          continue;  // a watch already given up (its IN_IGNORED, or events still queued)
        const QString name = event->len > 0 ? QFile::decodeName(event->name) : QString();
        if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
          rearm = true;
        } else if (!watchingFolder_) {
          rearm = rearm || onTheWay(name);
        } else if (!name.isEmpty() && !(event->mask & IN_ISDIR)) {
          added_(folder_ + QLatin1Char('/') + name);
        }
      }
    }
    if (rearm)
      arm();
  }

  QString folder_;
  std::function<void(const QString&)> added_;
  InotifyCalls calls_;
  int fd_ = -1;
  int watch_ = -1;
  QString watched_;
  bool watchingFolder_ = false;
  std::unique_ptr<QSocketNotifier> notifier_;
};

template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

// xcb hands replies over as malloc memory that the caller must free; a null reply stays null and
// is not freed.
template <typename Reply>
ReplyPtr<Reply> own(Reply* reply) {
  return ReplyPtr<Reply>(reply, &std::free);
}

// Whether process `pid` is named (/proc/<pid>/comm) like one of `names`.
bool processIsNamed(uint32_t pid, const QStringList& names) {
  QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
  if (pid == 0 || !comm.open(QIODevice::ReadOnly))
    return false;
  return names.contains(QString::fromUtf8(comm.read(64)).trimmed());
}

// The desktop as one X11 connection sees it: root property and structure events, and the
// screenshot tools by what they show: the active window, or an unmanaged window (a capture
// overlay) mapped on the root, whose _NET_WM_PID process or WM_CLASS names a tool. Each
// window is looked up once.
class Desktop {
 public:
  explicit Desktop(QStringList toolNames) : toolNames_(std::move(toolNames)) {}
  ~Desktop() {
    notifier_.reset();
    if (connection_)
      xcb_disconnect(connection_);
  }

  // On failure connection_ stays null, which watch and frontmostPID check, so a session without
  // X11 simply has no front process.
  bool connect() {
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
      return false;
    connection_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection_)) {
      // xcb returns an object even for a failed connection, and it has to be released too.
      xcb_disconnect(connection_);
      connection_ = nullptr;
      return false;
    }
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    activeWindow_ = atom("_NET_ACTIVE_WINDOW");
    pid_ = atom("_NET_WM_PID");
    clientList_ = atom("_NET_CLIENT_LIST");
    stacking_ = atom("_NET_CLIENT_LIST_STACKING");
    return true;
  }

  void watch(std::function<void(bool)> changed) {
    if (!connection_ || changed_)
      return;
    changed_ = std::move(changed);
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection_);
    notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection_),
                                                  QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { drain(); });
    findShownTools();
  }

  bool toolShowing() const { return activeIsTool_ || !toolOverlays_.empty(); }

  std::optional<int32_t> frontmostPID() {
    if (!connection_)
      return std::nullopt;
    const auto active = activeWindow();
    if (!active)
      return std::nullopt;
    const auto pid = cardinal(*active, pid_, XCB_ATOM_CARDINAL);
    if (!pid)
      return std::nullopt;
    return static_cast<int32_t>(*pid);
  }

 private:
  // Creates the atom if it does not exist yet, so later notifications can be matched even if the
  // window manager sets the property afterwards.
  xcb_atom_t atom(const char* name) {
    auto reply = own(xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, uint16_t(strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  }

  std::optional<uint32_t> cardinal(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    auto reply = own(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, property, type, 0, 1), nullptr));
    // A missing property or one of another type comes back without a value, so the length check
    // must precede the read of 4 bytes.
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4)
      return std::nullopt;
    return *static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
  }

  std::optional<xcb_window_t> activeWindow() {
    const auto active = cardinal(root_, activeWindow_, XCB_ATOM_WINDOW);
    if (!active || *active == XCB_NONE)
      return std::nullopt;
    return *active;
  }

  bool isTool(xcb_window_t window) {
    if (toolNames_.isEmpty())
      return false;
    if (const auto known = toolWindows_.find(window); known != toolWindows_.end())
      return known->second;
    if (toolWindows_.size() > 4096)
      toolWindows_.clear();
    bool tool = false;
    if (const auto pid = cardinal(window, pid_, XCB_ATOM_CARDINAL))
      tool = processIsNamed(*pid, toolNames_);
    if (!tool) {
      auto reply = own(xcb_get_property_reply(
          connection_,
          xcb_get_property(connection_, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64),
          nullptr));
      if (reply && reply->format == 8) {
        const QByteArray classes(static_cast<const char*>(xcb_get_property_value(reply.get())),
                                 xcb_get_property_value_length(reply.get()));
        for (const QByteArray& name : classes.split('\0'))
          tool = tool || (!name.isEmpty() &&
                          toolNames_.contains(QString::fromUtf8(name), Qt::CaseInsensitive));
      }
    }
    toolWindows_[window] = tool;
    return tool;
  }

  void refreshActive() {
    const auto active = activeWindow();
    activeIsTool_ = active && isTool(*active);
  }

  // Once, when the watch starts: a tool may already show a window.
  void findShownTools() {
    refreshActive();
    auto tree = own(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr));
    if (!tree)
      return;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = std::min(xcb_query_tree_children_length(tree.get()), 4096);
    std::vector<xcb_get_window_attributes_cookie_t> cookies;
    for (int i = 0; i < count; ++i)
      cookies.push_back(xcb_get_window_attributes(connection_, children[i]));
    for (int i = 0; i < count; ++i) {
      auto attributes = own(xcb_get_window_attributes_reply(connection_, cookies[i], nullptr));
      if (attributes && attributes->override_redirect &&
          attributes->map_state == XCB_MAP_STATE_VIEWABLE && isTool(children[i]))
        toolOverlays_.insert(children[i]);
    }
  }

  void drain() {
    bool any = false;
    bool active = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      const uint8_t type = event->response_type & 0x7f;
      if (type == XCB_PROPERTY_NOTIFY) {
        const auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event);
        if (notify->atom == activeWindow_) {
          active = any = true;
        } else if (notify->atom == clientList_ || notify->atom == stacking_) {
          any = true;
        }
      } else if (type == XCB_MAP_NOTIFY) {
        const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
        if (map->override_redirect && isTool(map->window))
          toolOverlays_.insert(map->window);
        any = true;
      } else if (type == XCB_UNMAP_NOTIFY) {
        toolOverlays_.erase(reinterpret_cast<xcb_unmap_notify_event_t*>(event)->window);
        any = true;
      } else if (type == XCB_DESTROY_NOTIFY) {
        const xcb_window_t window = reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window;
        toolOverlays_.erase(window);
        toolWindows_.erase(window);
        any = true;
      }
      std::free(event);
    }
    if (xcb_connection_has_error(connection_)) {
      notifier_->setEnabled(false);  // the display went away; nothing more will come
      return;
    }
    if (active)
      refreshActive();
    if (any)
      changed_(active);
  }

  QStringList toolNames_;
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = XCB_NONE;
  xcb_atom_t activeWindow_ = XCB_ATOM_NONE, pid_ = XCB_ATOM_NONE, clientList_ = XCB_ATOM_NONE,
             stacking_ = XCB_ATOM_NONE;
  std::unordered_map<xcb_window_t, bool> toolWindows_;
  std::unordered_set<xcb_window_t> toolOverlays_;
  bool activeIsTool_ = false;
  std::function<void(bool)> changed_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

class LinuxWatcherSystem : public WatcherSystem {
 public:
  LinuxWatcherSystem(QStringList helperNames, InotifyCalls calls)
      : calls_(std::move(calls)), desktop_(std::move(helperNames)) {
    desktop_.connect();
  }

  QDateTime now() override { return QDateTime::currentDateTimeUtc(); }

  bool watchFolder(const QString& folder, std::function<void(const QString&)> added) override {
    folder_ = std::make_unique<FolderWatch>(folder, std::move(added), calls_);
    return folder_->start();
  }

  void watchDesktop(std::function<void(bool)> changed) override {
    desktop_.watch(std::move(changed));
  }

  std::optional<int32_t> frontmostPID() override { return desktop_.frontmostPID(); }

  bool appIsActive() override {
    return QGuiApplication::applicationState() == Qt::ApplicationActive;
  }

  bool helperIsRunning() override { return desktop_.toolShowing(); }

  std::optional<FileFacts> inspect(const QString& path) override {
    // Non-blocking and without following links: a FIFO or a link planted in the folder must
    // neither hang the helper nor lead it elsewhere.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
      return std::nullopt;
    struct stat facts {};
    std::array<char, sniffBytes> head{};
    // Stays -1 for anything but a regular file, so that case, a failed read and an empty file
    // share the exit below.
    ssize_t length = -1;
    // Checks the opened descriptor rather than the path, so the file tested is the same one that
    // is read.
    if (::fstat(fd, &facts) == 0 && S_ISREG(facts.st_mode))
      length = ::read(fd, head.data(), head.size());
    ::close(fd);
    if (length <= 0)
      return std::nullopt;
    FileFacts result;
    result.contentTypes = FeedbackOfferRules::contentTypeTree(QByteArray(head.data(), length));
    // This is the modification time, cut to milliseconds: 5 s and 250,999,999 ns give 5250.
    result.created = QDateTime::fromMSecsSinceEpoch(
        qint64(facts.st_mtim.tv_sec) * 1000 + facts.st_mtim.tv_nsec / 1'000'000, Qt::UTC);
    return result;
  }

 private:
  InotifyCalls calls_;
  Desktop desktop_;
  std::unique_ptr<FolderWatch> folder_;
};

}  // namespace

// By X11 convention a compositing manager owns the selection _NET_WM_CM_S0 for screen 0. Outside
// X11, or without the atom, compositing is assumed. The connection belongs to Qt and must not be
// closed here.
bool desktopComposites() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11)
    return true;
  xcb_connection_t* c = x11->connection();
  const QByteArray name = "_NET_WM_CM_S0";
  auto atom = own(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.constData()), nullptr));
  if (!atom)
    return true;
  auto owner =
      own(xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr));
  return owner && owner->owner != XCB_NONE;
}

InotifyCalls systemInotifyCalls() {
  return {
      [](int fd, const char* path, uint32_t mask) { return ::inotify_add_watch(fd, path, mask); },
      [](int fd, int watch) { return ::inotify_rm_watch(fd, watch); }};
}

std::unique_ptr<WatcherSystem> makeLinuxWatcherSystem(QStringList helperNames, InotifyCalls calls) {
  return std::make_unique<LinuxWatcherSystem>(std::move(helperNames), std::move(calls));
}

}  // namespace FeedbackOffersDetail
