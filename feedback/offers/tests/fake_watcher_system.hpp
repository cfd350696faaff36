#pragma once
// A watcher system whose clock, desktop, tool process and files the test sets by hand.

#include <QMap>

#include "../watcher_system.hpp"

struct FakeDesktop {
  QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
  std::optional<int32_t> frontmost;
  bool appActive = false;
  bool helperRunning = false;
  QMap<QString, FeedbackOffersDetail::FileFacts> files;
  std::function<void(const QString&)> added;
  std::function<void(bool)> changed;
  QString watchedFolder;
  int inspected = 0;  // files read

  void advance(double seconds) { now = now.addMSecs(qint64(seconds * 1000)); }
  // A file the watcher is told about, its content made `age` seconds before now.
  void addFile(const QString& path, const QStringList& types, double age = 0) {
    // Stored before the callback runs, because the watcher may inspect the path at once. An age of
    // 2.5 puts the creation time 2500 ms before now.
    files[path] = {types, now.addMSecs(qint64(-age * 1000))};
    if (added)
      added(path);
  }
  void activate(std::optional<int32_t> pid) {
    frontmost = pid;
    if (changed)
      changed(true);
  }
  void setHelper(bool running) {
    helperRunning = running;
    // False says the active window stayed the same; activate() passes true.
    if (changed)
      changed(false);
  }
};

class FakeWatcherSystem : public FeedbackOffersDetail::WatcherSystem {
 public:
  explicit FakeWatcherSystem(FakeDesktop* desktop) : desktop_(desktop) {}
  QDateTime now() override { return desktop_->now; }
  bool watchFolder(const QString& folder, std::function<void(const QString&)> added) override {
    desktop_->watchedFolder = folder;
    desktop_->added = std::move(added);
    return true;
  }
  void watchDesktop(std::function<void(bool)> changed) override {
    desktop_->changed = std::move(changed);
  }
  std::optional<int32_t> frontmostPID() override { return desktop_->frontmost; }
  bool appIsActive() override { return desktop_->appActive; }
  bool helperIsRunning() override { return desktop_->helperRunning; }
  std::optional<FeedbackOffersDetail::FileFacts> inspect(const QString& path) override {
    // Counted before the lookup, so a path that was never added counts as well.
    ++desktop_->inspected;
    if (!desktop_->files.contains(path))
      return std::nullopt;
    return desktop_->files.value(path);
  }

 private:
  FakeDesktop* desktop_;
};
