// The screenshot watcher: its decisions with an injected clock and desktop, then the Linux
// system on a temporary folder (inotify, content sniffing, modification times, a folder that
// appears later, deleted and made again, files linked in).
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include "test_images.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fake_watcher_system.hpp"
#include "offers/offers.hpp"
#include "platform/platform.hpp"

namespace {

const QStringList png = {"public.png", "public.image", "public.data", "public.item"};
const QStringList movie = {"public.mpeg-4", "public.movie", "public.audiovisual-content",
                           "public.data", "public.item"};
constexpr int32_t owner = 4242;

QByteArray pngBytes() {
  QImage image(8, 8, QImage::Format_RGB32);
  image.fill(Qt::red);
  return encoded(image, "PNG");
}

bool writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

}  // namespace

class WatcherTests : public QObject {
  Q_OBJECT

  QTemporaryDir dir;
  QStringList logs;
  FakeDesktop desktop;
  std::unique_ptr<FeedbackScreenshotWatcher> watcher;
  int fired = 0;
  int resigned = 0;

  QString folder() const { return dir.filePath("Pictures/Screenshots"); }
  QString shot(const QString& name) const { return folder() + '/' + name; }

  // A started watcher whose owner is in front.
  void startWatcher(std::optional<int32_t> pid = owner) {
    watcher =
        std::make_unique<FeedbackScreenshotWatcher>(std::make_unique<FakeWatcherSystem>(&desktop));
    watcher->ownerPID = pid;
    watcher->onScreenshot = [this] { ++fired; };
    watcher->onOwnerResigned = [this] { ++resigned; };
    desktop.frontmost = owner;
    watcher->start();
    desktop.advance(1);
  }

 private slots:
  void init() {
    logs.clear();
    desktop = FakeDesktop();
    fired = resigned = 0;
    Feedback::resetForTesting();
    Feedback::setLogHandler([this](const QString& line) { logs.append(line); });
    FeedbackPlatform::setStandardDefaults(FeedbackPlatform::makeMemoryStore());
    FeedbackScreenshotWatcher::setScreenshotFolder(folder());
  }
  void cleanup() {
    watcher.reset();
    Feedback::resetForTesting();
    FeedbackPlatform::setStandardDefaults(nullptr);
  }

  void folderSetting() {
    FeedbackScreenshotWatcher::setScreenshotFolder("~/Shots/./today/");
    QCOMPARE(FeedbackScreenshotWatcher::screenshotFolder(), QDir::homePath() + "/Shots/today");
    FeedbackScreenshotWatcher::setScreenshotFolder({});
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath("config")));
    QDir().mkpath(dir.filePath("config"));
    QVERIFY(writeFile(dir.filePath("config/user-dirs.dirs"),
                      "XDG_PICTURES_DIR=\"" + QFile::encodeName(dir.filePath("Bilder")) + "\"\n"));
    QCOMPARE(FeedbackScreenshotWatcher::screenshotFolder(), dir.filePath("Bilder/Screenshots"));
  }

  void firesOnceForAFreshStillScreenshot() {
    startWatcher();
    QCOMPARE(desktop.watchedFolder, folder());
    desktop.addFile(shot("a.png"), png);
    QCOMPARE(fired, 1);
    QCOMPARE(logs, QStringList{"screenshot detected (file)"});
    desktop.advance(3.9);
    desktop.addFile(shot("b.png"), png);
    QCOMPARE(fired, 1);
    QCOMPARE(logs.size(), 1);
    desktop.advance(0.2);
    desktop.addFile(shot("c.png"), png);
    QCOMPARE(fired, 2);
    QVERIFY(watcher->started());
  }

  // A burst after a firing is turned away by the guard before any file is read.
  void burstEndsAtTheGuard() {
    startWatcher();
    desktop.addFile(shot("first.png"), png);
    QCOMPARE(fired, 1);
    const int read = desktop.inspected;
    for (int i = 0; i < 1000; ++i)
      desktop.addFile(shot(QString("burst-%1.png").arg(i)), png);
    QCOMPARE(fired, 1);
    QCOMPARE(desktop.inspected, read);
  }

  void ignoresWhatIsNotAFreshStillCapture_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("types");
    QTest::addColumn<double>("age");
    QTest::newRow("screen recording") << "rec.mp4" << movie << 0.0;
    QTest::newRow("20 s old") << "old.png" << png << 20.0;
    QTest::newRow("made before the watcher started") << "early.png" << png << 1.5;
    QTest::newRow("not a picture") << "notes.txt" << QStringList{"public.data"} << 0.0;
    QTest::newRow("other folder") << "../elsewhere.png" << png << 0.0;
  }
  void ignoresWhatIsNotAFreshStillCapture() {
    QFETCH(QString, name);
    QFETCH(QStringList, types);
    QFETCH(double, age);
    startWatcher();
    desktop.addFile(QDir::cleanPath(shot(name)), types, age);
    QCOMPARE(fired, 0);
    QVERIFY(logs.isEmpty());
    desktop.addFile(shot("future.png"), png, -1);
    QVERIFY2(fired == 1, "a screenshot stamped 1 s in the future fires");
  }

  // File systems stamp files from the kernel's coarse clock, up to a tick behind the precise one:
  // a screenshot written just after the start may carry a time a few milliseconds before it.
  void countsACaptureStampedByACoarseFileClock() {
    startWatcher();
    desktop.addFile(shot("tick.png"), png, 1.004);
    QCOMPARE(fired, 1);
  }

  void ownerMustBeInFront() {
    startWatcher();
    desktop.activate(77);
    desktop.addFile(shot("a.png"), png);
    QCOMPARE(fired, 0);
    desktop.activate(owner);
    desktop.addFile(shot("b.png"), png);
    QCOMPARE(fired, 1);
  }

  // The owner was in front when the tool appeared and took the focus; the tool quit 1 s before
  // the file was seen: it fires. 5 s after the tool quit, the owner must be in front itself.
  void screenshotToolGracePeriod() {
    startWatcher();
    desktop.helperRunning = true;
    desktop.activate(555);  // the tool appears and takes the focus
    desktop.advance(2);
    desktop.setHelper(false);
    desktop.advance(1);
    desktop.addFile(shot("a.png"), png);
    QCOMPARE(fired, 1);
    desktop.advance(4);
    desktop.addFile(shot("b.png"), png);
    QVERIFY2(fired == 1, "5 s after the tool quit, the owner behind another app does not count");
    desktop.activate(owner);
    desktop.advance(0.5);
    desktop.addFile(shot("c.png"), png);
    QCOMPARE(fired, 2);
  }

  void toolAppearingWhileOwnerBehind() {
    startWatcher();
    desktop.activate(77);
    desktop.helperRunning = true;
    desktop.activate(555);
    desktop.activate(owner);  // the tool's window hands the focus to the owner while it runs
    desktop.addFile(shot("a.png"), png);
    QVERIFY2(fired == 0, "while the tool runs, the moment it appeared decides");
  }

  void pausedOffersStillMoveTheGuard() {
    startWatcher();
    Feedback::setScreenshotOffersPaused([] { return std::optional<QString>("in a call"); });
    desktop.addFile(shot("a.png"), png);
    QCOMPARE(logs, QStringList{"screenshot detected (file), offer paused: in a call"});
    QCOMPARE(fired, 0);
    Feedback::setScreenshotOffersPaused([] { return std::optional<QString>(); });
    desktop.advance(2);
    desktop.addFile(shot("b.png"), png);
    QCOMPARE(logs.size(), 1);
    desktop.advance(3);
    desktop.addFile(shot("c.png"), png);
    QCOMPARE(fired, 1);
  }

  void ownerResigned() {
    startWatcher();
    desktop.activate(owner);
    QCOMPARE(resigned, 0);
    desktop.activate(77);
    QCOMPARE(resigned, 1);
    desktop.setHelper(true);
    QVERIFY2(resigned == 1, "windows appearing are no activation");
  }

  // The host's focus word against the X11 active window: once the host has spoken, its word
  // decides both the capture and the resigned dismissal, before and after the watcher starts.
  void hostWordOutranksTheActiveWindow_data() {
    QTest::addColumn<bool>("spokenBeforeStart");
    QTest::addColumn<bool>("hostSaysActive");
    QTest::addColumn<int32_t>("x11Front");
    QTest::addColumn<int>("firedAfter");
    QTest::addColumn<int>("resignedAfter");
    QTest::newRow("host in front, X11 says another app") << false << true << 77 << 1 << 0;
    QTest::newRow("host in front before start") << true << true << 77 << 1 << 0;
    QTest::newRow("host behind, X11 says the owner") << false << false << owner << 0 << 1;
    QTest::newRow("host behind before start") << true << false << owner << 0 << 0;
  }
  void hostWordOutranksTheActiveWindow() {
    QFETCH(bool, spokenBeforeStart);
    QFETCH(bool, hostSaysActive);
    QFETCH(int32_t, x11Front);
    QFETCH(int, firedAfter);
    QFETCH(int, resignedAfter);
    watcher =
        std::make_unique<FeedbackScreenshotWatcher>(std::make_unique<FakeWatcherSystem>(&desktop));
    watcher->ownerPID = owner;
    watcher->onScreenshot = [this] { ++fired; };
    watcher->onOwnerResigned = [this] { ++resigned; };
    if (spokenBeforeStart)
      watcher->setOwnerActive(hostSaysActive);
    watcher->start();
    if (!spokenBeforeStart)
      watcher->setOwnerActive(hostSaysActive);
    desktop.advance(1);
    desktop.activate(x11Front);
    desktop.activate(hostSaysActive ? 78 : owner);
    QVERIFY2(resigned == resignedAfter, "X11 activations no longer dismiss");
    desktop.addFile(shot("a.png"), png);
    QCOMPARE(fired, firedAfter);
    QCOMPARE(resigned, resignedAfter);
  }

  void hostWordFollowsTheHost() {
    startWatcher();
    watcher->setOwnerActive(false);
    QCOMPARE(resigned, 1);
    desktop.addFile(shot("a.png"), png);
    QCOMPARE(fired, 0);
    watcher->setOwnerActive(true);
    desktop.activate(77);
    desktop.addFile(shot("b.png"), png);
    QCOMPARE(fired, 1);
    QCOMPARE(resigned, 1);
  }

  // Without X11 events (Wayland) the tool is noticed when the host goes to the back for it.
  void toolTakingTheFocusFromTheHost() {
    startWatcher();
    watcher->setOwnerActive(true);
    desktop.helperRunning = true;  // the tool starts: no desktop event tells of it
    watcher->setOwnerActive(false);
    desktop.advance(2);
    desktop.addFile(shot("a.png"), png);
    QVERIFY2(fired == 1, "the host was in front when the tool took the focus");
  }

  void withoutOwnerTheHelperItselfCounts() {
    startWatcher(std::nullopt);
    desktop.activate(77);
    QVERIFY2(resigned == 0, "without an owner, activations are not followed");
    desktop.addFile(shot("a.png"), png);
    QCOMPARE(fired, 0);
    desktop.appActive = true;
    desktop.addFile(shot("b.png"), png);
    QCOMPARE(fired, 1);
  }

  // ---- the Linux system on a real folder ----

  void linuxFolderWatch() {
    auto system = FeedbackOffersDetail::makeLinuxWatcherSystem({});
    QStringList added;
    QVERIFY(system->watchFolder(folder(), [&](const QString& path) { added.append(path); }));
    // The folder does not exist yet: the desktop's tool creates it with the first screenshot.
    QVERIFY(QDir().mkpath(folder()));
    QTest::qWait(50);
    QVERIFY(writeFile(shot("one.png"), pngBytes()));
    QTRY_VERIFY(added.contains(shot("one.png")));  // created, then written and closed

    const auto facts = system->inspect(shot("one.png"));
    QVERIFY(facts);
    QVERIFY(FeedbackOfferRules::isImage(facts->contentTypes));
    QVERIFY(qAbs(facts->created.secsTo(QDateTime::currentDateTimeUtc())) < 5);

    // Moved in with its old time: seen, and its time is the old one.
    QVERIFY(writeFile(dir.filePath("old.png"), pngBytes()));
    QFile old(dir.filePath("old.png"));
    QVERIFY(old.open(QIODevice::ReadWrite));
    QVERIFY(old.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-60),
                            QFileDevice::FileModificationTime));
    old.close();
    QVERIFY(QFile::rename(dir.filePath("old.png"), shot("old.png")));
    QTRY_VERIFY(added.contains(shot("old.png")));
    QVERIFY(system->inspect(shot("old.png"))->created.secsTo(QDateTime::currentDateTimeUtc()) >=
            59);

    QVERIFY(writeFile(shot("clip.mp4"), QByteArray("\0\0\0\x20"
                                                   "ftypisom\0\0\0\0",
                                                   16)));
    QTRY_VERIFY(added.contains(shot("clip.mp4")));
    QVERIFY(!FeedbackOfferRules::isStillCapture(system->inspect(shot("clip.mp4"))->contentTypes));

    QVERIFY2(::mkfifo(QFile::encodeName(shot("pipe")).constData(), 0600) == 0, "mkfifo");
    QVERIFY2(!system->inspect(shot("pipe")), "a FIFO is no screenshot and must not block");
    QVERIFY(QFile::link(shot("one.png"), shot("link.png")));
    QVERIFY2(!system->inspect(shot("link.png")), "links are not followed");
  }

  // A fresh account has Pictures but no Screenshots folder; the folder appears later, is deleted
  // and made again. Each real change re-arms once; the kernel's IN_IGNORED for a watch given up
  // is no change. Files linked in whole (link(), linkat() of an O_TMPFILE) count too.
  void rearmsOncePerChange() {
    int adds = 0;
    FeedbackOffersDetail::InotifyCalls calls = FeedbackOffersDetail::systemInotifyCalls();
    calls.addWatch = [&adds, add = calls.addWatch](int fd, const char* path, uint32_t mask) {
      ++adds;
      return add(fd, path, mask);
    };
    QTemporaryDir home;
    const QString folder = home.filePath("Pictures/Screenshots");
    const auto shot = [&](const QString& name) { return folder + '/' + name; };
    QVERIFY(QDir().mkpath(home.filePath("Pictures")));
    auto system = FeedbackOffersDetail::makeLinuxWatcherSystem({}, calls);
    QStringList added;
    QVERIFY(system->watchFolder(folder, [&](const QString& path) { added.append(path); }));
    QCOMPARE(adds, 1);
    const auto settle = [] { QTest::qWait(100); };  // room for a loop of re-arms to show

    QVERIFY(writeFile(home.filePath("Pictures/beside.png"), pngBytes()));
    QVERIFY(QDir().mkpath(home.filePath("Pictures/Holidays")));
    settle();
    QVERIFY2(adds == 1, "what appears beside the missing folder changes nothing");

    QVERIFY(QDir().mkpath(folder));
    QVERIFY(writeFile(home.filePath("a.png"), pngBytes()));
    QVERIFY(QFile::rename(home.filePath("a.png"), shot("a.png")));
    QTRY_VERIFY(added.contains(shot("a.png")));
    settle();
    QCOMPARE(adds, 2);

    QVERIFY(QDir(folder).removeRecursively());
    QTRY_COMPARE(adds, 3);
    QVERIFY(QDir().mkpath(folder));
    QTRY_COMPARE(adds, 4);
    QVERIFY(writeFile(shot("b.png"), pngBytes()));
    QTRY_VERIFY(added.contains(shot("b.png")));
    settle();
    QCOMPARE(adds, 4);

    QVERIFY(writeFile(home.filePath("c.png"), pngBytes()));
    QVERIFY(::link(QFile::encodeName(home.filePath("c.png")).constData(),
                   QFile::encodeName(shot("c.png")).constData()) == 0);
    QTRY_VERIFY(added.contains(shot("c.png")));
    const int fd = ::open(QFile::encodeName(folder).constData(), O_TMPFILE | O_WRONLY, 0600);
    if (fd >= 0) {  // not every file system makes unnamed files
      const QByteArray bytes = pngBytes();
      QVERIFY(::write(fd, bytes.constData(), bytes.size()) == bytes.size());
      const QByteArray source = "/proc/self/fd/" + QByteArray::number(fd);
      QVERIFY(::linkat(AT_FDCWD, source.constData(), AT_FDCWD,
                       QFile::encodeName(shot("d.png")).constData(), AT_SYMLINK_FOLLOW) == 0);
      ::close(fd);
      QTRY_VERIFY(added.contains(shot("d.png")));
    }
    QCOMPARE(adds, 4);
  }
};

QTEST_MAIN(WatcherTests)
#include "watcher_tests.moc"
