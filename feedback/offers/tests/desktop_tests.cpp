// The watcher's Linux desktop on a real X server: screenshot tools followed by what they show
// (a window in front, an unmanaged capture overlay mapped), not by whether their process runs.
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "../watcher_system.hpp"

// Plays both the screenshot tools and the window manager over the test's own X connection, then
// reads the verdict from helperIsRunning() of a watcher system. initTestCase() connects and starts
// the tool process, whose pid two of the cases stamp on windows they make; the third names the
// tool by window class instead. window(), map() and activate() change what the server shows, and
// watching() starts the watcher. The watcher is handed just the tool names, not this connection,
// so it learns of changes through the server with a delay: states that predate the watch are
// checked at once, later ones with QTRY_VERIFY.
class DesktopTests : public QObject {
  Q_OBJECT

  QTemporaryDir dir;
  QProcess tool;
  QString toolName;
  xcb_connection_t* x = nullptr;
  xcb_window_t root = XCB_NONE;

  xcb_atom_t atom(const char* name) {
    // The 0 is only_if_exists: on a bare server nobody may have interned the name yet, so it has
    // to be created. The reply is allocated by xcb and freed here.
    auto* reply =
        xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
  }

  xcb_window_t window(bool overlay, std::optional<uint32_t> pid, const QByteArray& wmClass = {}) {
    const xcb_window_t id = xcb_generate_id(x);
    const uint32_t values[] = {overlay ? 1u : 0u};
    xcb_create_window(x, XCB_COPY_FROM_PARENT, id, root, 0, 0, 50, 50, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT,
                      values);
    if (pid)
      xcb_change_property(x, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32,
                          1, &*pid);
    if (!wmClass.isEmpty())
      xcb_change_property(x, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                          uint32_t(wmClass.size()), wmClass.constData());
    // xcb buffers requests; without the flush the server, and so the watcher, might not see the
    // window until some later call.
    xcb_flush(x);
    return id;
  }
  void map(xcb_window_t id, bool shown) {
    shown ? xcb_map_window(x, id) : xcb_unmap_window(x, id);
    xcb_flush(x);
  }
  // What a window manager does when a window takes the focus.
  void activate(xcb_window_t id) {
    xcb_change_property(x, XCB_PROP_MODE_REPLACE, root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW,
                        32, 1, &id);
    xcb_flush(x);
  }

  // The callback writes through the pointer, so the counter has to outlive the system. The cases
  // declare it first, and locals are destroyed in reverse order.
  std::unique_ptr<FeedbackOffersDetail::WatcherSystem> watching(int* changes) {
    auto system = FeedbackOffersDetail::makeLinuxWatcherSystem({"other", toolName});
    system->watchDesktop([changes](bool) { ++*changes; });
    return system;
  }

 private slots:
  void initTestCase() {
    x = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(x))
      QSKIP("no X server");
    root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
    // A stand-in tool: a process of its own under a name no real program has.
    toolName = QStringLiteral("fbshot%1").arg(QCoreApplication::applicationPid() % 10000);
    QVERIFY(QFile::copy("/bin/sleep", dir.filePath(toolName)));
    tool.start(dir.filePath(toolName), {"60"});
    QVERIFY(tool.waitForStarted());
  }
  void cleanupTestCase() {
    tool.kill();
    tool.waitForFinished();
    // A connection in error still has to be released, so the pointer alone is tested.
    if (x)
      xcb_disconnect(x);
  }

  void overlayMappedAndUnmapped() {
    const auto pid = uint32_t(tool.processId());
    const xcb_window_t overlay = window(true, pid);
    const xcb_window_t managed = window(false, pid);
    map(managed, true);  // the tool's own window, kept open behind others
    int changes = 0;
    auto system = watching(&changes);
    QVERIFY2(!system->helperIsRunning(), "a tool that only runs shows nothing");
    map(overlay, true);
    QTRY_VERIFY(system->helperIsRunning());
    map(overlay, false);
    QTRY_VERIFY(!system->helperIsRunning());
    QVERIFY(changes >= 2);
    map(window(true, QCoreApplication::applicationPid()), true);
    // Nothing is expected to change, so there is no condition to wait for; the pause gives a wrong
    // reaction time to show.
    QTest::qWait(50);
    QVERIFY2(!system->helperIsRunning(), "another process's popup is no tool");
  }

  void toolTakingTheFocus() {
    const xcb_window_t toolWindow = window(false, uint32_t(tool.processId()));
    const xcb_window_t owner = window(false, uint32_t(QCoreApplication::applicationPid()));
    activate(toolWindow);
    int changes = 0;
    auto system = watching(&changes);
    QVERIFY2(system->helperIsRunning(), "a tool in front when the watch starts shows itself");
    activate(owner);
    QTRY_VERIFY(!system->helperIsRunning());
    activate(toolWindow);
    QTRY_VERIFY(system->helperIsRunning());
    activate(owner);
    QTRY_VERIFY(!system->helperIsRunning());
  }

  void overlayKnownByItsClass() {
    // WM_CLASS holds two strings, instance and class, each ended by a zero byte. The window has no
    // pid, which leaves the name as the one link to the tool.
    const xcb_window_t overlay =
        window(true, std::nullopt, toolName.toUtf8() + '\0' + "Shot" + '\0');
    map(overlay, true);
    int changes = 0;
    auto system = watching(&changes);
    QVERIFY2(system->helperIsRunning(), "an overlay already mapped when the watch starts");
    // There is no unmap request here: the server unmaps a mapped window as part of destroying it.
    xcb_destroy_window(x, overlay);
    xcb_flush(x);
    QTRY_VERIFY(!system->helperIsRunning());
  }
};

QTEST_MAIN(DesktopTests)
#include "desktop_tests.moc"
