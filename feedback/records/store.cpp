// The failure records store: capture ordering, the entry points, loading and saving, and the
// embedding interface in Feedback.
#include <QMutex>
#include <atomic>

#include "records/records_internal.hpp"

namespace FailureRecords {
namespace {

// Keeps the failure records in memory, one State per account key, and saves them to a file shared
// through merging. Entry points such as record() and step() queue a capture, which waits for its
// account token and then runs in start order: it loads a State, changes it and saves it, which
// arms one delayed write. writeNow() hands a copy to the file writer, and written() merges the
// answer back on the queue. snapshot() and flush() first wait for the captures started before
// them. Store state belongs to the queue; the settings and the failure counter are also reached
// from callers' threads, hence the mutex and the atomic.
struct Settings {
  QMutex mutex;
  std::shared_ptr<Clock> clock;
  double debounce = 45;
};

Settings& settings() {
  static Settings instance;
  return instance;
}

class SystemClock final : public Clock {
 public:
  QDateTime now() override { return QDateTime::currentDateTimeUtc(); }
  // Timers fire on the records queue, so a callback may touch the store directly.
  void after(double seconds, std::function<void()> fire) override {
    detail::queue().asyncAfter(seconds, std::move(fire));
  }
};

}  // namespace

double debounce() {
  QMutexLocker lock(&settings().mutex);
  return settings().debounce;
}

void setDebounce(double seconds) {
  QMutexLocker lock(&settings().mutex);
  settings().debounce = seconds;
}

std::shared_ptr<Clock> systemClock() {
  static auto instance = std::make_shared<SystemClock>();
  return instance;
}

// With no clock set, the system clock answers, so passing null to setClock() goes back to real
// time.
std::shared_ptr<Clock> clock() {
  QMutexLocker lock(&settings().mutex);
  return settings().clock ? settings().clock : systemClock();
}

void setClock(std::shared_ptr<Clock> clock) {
  QMutexLocker lock(&settings().mutex);
  settings().clock = std::move(clock);
}

}  // namespace FailureRecords

namespace FailureRecords::detail {

Store& store() {
  static Store* instance = new Store;  // lives as long as the queue that owns it
  return *instance;
}

// Reads the file on first use; later calls return the same in-memory map. `base` keeps what the
// file held at that time, so a later merge can tell this process's changes from another's.
RecordsMap& loadAll() {
  Store& s = store();
  if (!s.cached) {
    s.path = recordsFilePath();
    if (s.path) {
      LoadedRecords loaded = loadRecordsFile(*s.path, clock()->now());
      s.cached = std::move(loaded.records);
      s.base = *s.cached;
      // Without a path save() arms no write and nothingToWrite() holds, so the file is left alone,
      // the records live in memory and flush() still finishes.
      if (!loaded.writable) {
        s.path.reset();
      }
    } else {
      s.cached = RecordsMap();
    }
  }
  return *s.cached;
}

State load(const QString& key) {
  return loadAll().value(key);
}

void save(const QString& key, const State& state) {
  loadAll().insert(key, state);
  Store& s = store();
  s.dirty = true;
  // Saves that come while a write is armed share it, so a burst of failures costs one write.
  if (s.path && !s.writeArmed) {
    s.writeArmed = true;
    clock()->after(writeDelay, [life = s.life] {
      // A clock may fire on some other thread, as the tests' manual clock does, so the work goes
      // back to the queue. The `life` check drops a timer armed before resetForTesting() replaced
      // the store.
      queue().async([life] {
        if (store().life == life) {
          writeNow();
        }
      });
    });
  }
}

namespace {

// A running write counts as work even when nothing is dirty, because its outcome is still open.
// Changes without a path count as nothing, since no write could take them.
bool nothingToWrite() {
  Store& s = store();
  return !s.writing && (!s.dirty || !s.path || !s.cached);
}

void resolveWrittenWaiters() {
  // The list is moved out first, so a waiter that registers another one does not change the list
  // being walked.
  auto waiters = std::move(store().writtenWaiters);
  store().writtenWaiters.clear();
  for (auto& waiter : waiters) {
    waiter();
  }
}

// Back on the queue after a write: what the file now holds, with the changes made meanwhile.
void written(const RecordsMap& submitted, const std::optional<RecordsMap>& onDisk) {
  Store& s = store();
  s.writing = false;
  if (!onDisk) {
    s.dirty = true;  // the next change or flush tries again
    // Waiters are released after a failed write too, so flush() cannot hang on it. A finished
    // flush is therefore no proof that the file was written.
    resolveWrittenWaiters();
    return;
  }
  // `submitted` is the common ancestor here: with 2 of an entry submitted, 4 in the file and 5 in
  // memory by now, the result is 4 + (5 - 2) = 7.
  s.cached = mergeRecords(*onDisk, submitted, *s.cached);
  s.base = *onDisk;
  // Changes made during the write are normally left to their armed timer. They go out at once if
  // no timer is armed or if a flush is waiting for them.
  if (s.dirty && (!s.writeArmed || !s.writtenWaiters.empty())) {
    writeNow();
  } else if (nothingToWrite()) {
    resolveWrittenWaiters();
  }
}

}  // namespace

void writeNow() {
  Store& s = store();
  // Cleared before the check below, so that when a timer fires during a write, written() sees
  // dirty without an armed write and starts the next one itself.
  s.writeArmed = false;
  if (s.writing) {
    return;  // the running write's end writes again
  }
  if (nothingToWrite()) {
    resolveWrittenWaiters();
    return;
  }
  // Cleared before the submit, so a save() during the write marks the store dirty again.
  s.dirty = false;
  s.writing = true;
  RecordsMap ours = *s.cached;
  fileWriter().submit(*s.path, s.base, ours,
                      [life = s.life, ours](std::optional<RecordsMap> onDisk) {
                        queue().async([life, ours, onDisk] {
                          if (store().life == life) {
                            written(ours, onDisk);
                          }
                        });
                      });
}

// Runs `done` at once when nothing is pending. Otherwise it waits for a write to end, so a caller
// must see to it that one is running or armed, as flush() does with writeNow().
void whenWritten(std::function<void()> done) {
  if (nothingToWrite()) {
    done();
  } else {
    store().writtenWaiters.push_back(std::move(done));
  }
}

std::atomic<int>& queuedFailures() {
  static std::atomic<int> count{0};
  return count;
}

// ---- Capture ordering -------------------------------------------------------------------------

namespace {

std::optional<QString> trimmedToken(const std::optional<QString>& token) {
  if (!token) {
    return std::nullopt;
  }
  QString trimmed = token->trimmed();
  return trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
}

// A cancelled future holds no result, and result() may not be asked for one.
std::optional<QString> resultOf(const QFuture<std::optional<QString>>& future) {
  return future.resultCount() > 0 ? future.result() : std::nullopt;
}

// Runs captures strictly by id. If capture 2 has its key before capture 1, nothing runs; once 1
// has its key, both run in order, finishedCaptures becomes 2 and waiters registered at 2 or lower
// follow.
void runReadyCaptures() {
  Store& s = store();
  while (!s.captures.empty() && s.captures.begin()->second.key) {
    auto node = s.captures.extract(s.captures.begin());
    node.mapped().body(*node.mapped().key);
    s.finishedCaptures = node.key();
  }
  while (!s.tailWaiters.empty() && s.tailWaiters.begin()->first <= s.finishedCaptures) {
    auto next = std::move(s.tailWaiters.begin()->second);
    s.tailWaiters.erase(s.tailWaiters.begin());
    next();
  }
}

// The key of the last token seen: consecutive captures nearly always carry the same token, and
// the key costs a JSON parse and a hash. Kept in memory on the queue only.
QString keyOfToken(const std::optional<QString>& token) {
  // Both start out absent, so a first call without a token already matches and returns the empty
  // key without any parsing.
  static std::optional<QString> lastToken;
  static QString lastKey;
  if (token != lastToken) {
    lastKey = accountKey(token).value_or(QString());
    lastToken = token;
  }
  return lastKey;
}

void keyKnown(quint64 id, const std::optional<QString>& token) {
  auto it = store().captures.find(id);
  if (it == store().captures.end()) {
    return;
  }
  it->second.key = keyOfToken(token);
  runReadyCaptures();
}

}  // namespace

// Calls `done` once: directly when there is no hook or the answer is ready, otherwise later on the
// queue. Call it on the queue, so that `done` runs there in both cases.
void lookUpToken(const Feedback::AccountToken& hook,
                 std::function<void(std::optional<QString>)> done) {
  if (!hook) {
    done(std::nullopt);
    return;
  }
  QFuture<std::optional<QString>> future = hook();
  if (future.isFinished()) {
    done(trimmedToken(resultOf(future)));
    return;
  }
  // Whichever comes first: the answer, a cancellation, or the wait running out.
  auto once = std::make_shared<std::atomic_bool>(false);
  auto finish = [once, done = std::move(done)](std::optional<QString> token) {
    if (!once->exchange(true)) {
      queue().async([done, token] { done(trimmedToken(token)); });
    }
  };
  future
      .then(QtFuture::Launch::Sync,
            [finish](QFuture<std::optional<QString>> answered) { finish(resultOf(answered)); })
      .onCanceled([finish] { finish(std::nullopt); });
  // Bounds the wait, since a hook that does not answer would hold up every later capture. On
  // time-out the token counts as absent.
  clock()->after(tokenWaitSeconds, [finish] { finish(std::nullopt); });
}

void capture(std::function<void(const QString& key)> body) {
  // The hook is picked up at the time of the call but invoked on the queue, so replacing it later
  // does not affect captures already queued.
  queue().async([hook = Feedback::accountToken(), body = std::move(body)]() mutable {
    Store& s = store();
    quint64 id = ++s.startedCaptures;
    // Must be entered before the lookup, which may call keyKnown() right away and looks for this
    // id.
    s.captures.emplace(id, Capture{std::move(body), std::nullopt});
    lookUpToken(hook, [id](std::optional<QString> token) { keyKnown(id, token); });
  });
}

// Waits for the captures started so far; ones started later do not delay `next`.
void afterCaptures(std::function<void()> next) {
  Store& s = store();
  if (s.finishedCaptures >= s.startedCaptures) {
    next();
    return;
  }
  s.tailWaiters.emplace(s.startedCaptures, std::move(next));
}

}  // namespace FailureRecords::detail

namespace FailureRecords {

using namespace detail;

namespace {

std::optional<QString> sanitizedOptional(const std::optional<QString>& text) {
  return text ? std::optional<QString>(sanitizeID(*text)) : std::nullopt;
}

void storeFailure(const QString& key, const QString& event, const QString& feature,
                  const std::optional<QString>& account, int count, const QString& code,
                  const QDateTime& now) {
  Entry entry{iso(now),
              sanitizeID(event),
              sanitizeID(feature),
              sanitizedOptional(account),
              std::clamp(count, 1, maxCount),
              code};
  State state = load(key);
  addFailure(state, entry);
  save(key, state);
  scheduleLocked(debounce());
}

// Hands one failure to the queue unless maxQueuedFailures wait there already: a caller that
// reports faster than the store keeps up loses the excess (logged once), not the memory.
bool admitFailure() {
  static std::atomic_bool dropLogged{false};
  // The place is taken first and given back if there was none, so two threads cannot both get the
  // last one.
  if (queuedFailures().fetch_add(1) >= maxQueuedFailures) {
    queuedFailures().fetch_sub(1);
    if (!dropLogged.exchange(true)) {
      logLine(QStringLiteral("records: failures arrive faster than they are stored; some dropped"));
    }
    return false;
  }
  return true;
}

void captureFailure(std::function<void(const QString& key)> body) {
  if (!admitFailure()) {
    return;
  }
  capture([body = std::move(body)](const QString& key) {
    // The place is freed when the capture runs, so failures still waiting for a token count
    // towards the limit.
    queuedFailures().fetch_sub(1);
    body(key);
  });
}

}  // namespace

void record(const QString& event, const QString& feature, const std::optional<QString>& account,
            int count, const QString& code, const QDateTime& now) {
  if (!Feedback::recordsEnabled()) {
    return;
  }
  captureFailure(
      [=](const QString& key) { storeFailure(key, event, feature, account, count, code, now); });
}

void step(JourneyStep journeyStep, const std::optional<QString>& feature, const QDateTime& now) {
  if (!Feedback::recordsEnabled()) {
    return;
  }
  capture([=](const QString& key) {
    State state = load(key);
    // A milestone already noted changes nothing, so there is nothing to save or schedule.
    if (!addStep(state, journeyStep, Stamp{iso(now), sanitizedOptional(feature)})) {
      return;
    }
    save(key, state);
    scheduleLocked(debounce());
  });
}

void step(JourneyStep journeyStep, const std::optional<QString>& feature) {
  step(journeyStep, feature, clock()->now());
}

void start(const QDateTime& now) {
  if (!Feedback::recordsEnabled()) {
    return;
  }
  capture([=](const QString& key) {
    State state = load(key);
    if (addStep(state, JourneyStep::opened, Stamp{iso(now), std::nullopt})) {
      save(key, state);
    }
    // Scheduled even when `opened` was already noted, unlike in step().
    scheduleLocked(5);
  });
}

QFuture<State> snapshot() {
  auto promise = std::make_shared<QPromise<State>>();
  promise->start();
  queue().async([promise] {
    afterCaptures([promise] {
      lookUpToken(Feedback::accountToken(), [promise](std::optional<QString> token) {
        promise->addResult(load(accountKey(token).value_or(QString())));
        promise->finish();
      });
    });
  });
  return promise->future();
}

QFuture<void> flush() {
  auto promise = std::make_shared<QPromise<void>>();
  promise->start();
  queue().async([promise] {
    afterCaptures([promise] {
      // The order matters: captures first, then the write, then the wait. If a write is already
      // running, writeNow() returns and the waiter makes written() start another for the remaining
      // changes.
      writeNow();
      whenWritten([promise] { promise->finish(); });
    });
  });
  return promise->future();
}

void resetForTesting() {
  // Blocks on work done by the queue, so it must not be called from the queue itself.
  flush().waitForFinished();
  queue().sync([] {
    quint64 next = detail::store().life + 1;
    detail::store() = Store();
    // The number goes on rising across resets, so callbacks of the old store do not match the new
    // one.
    detail::store().life = next;
  });
}

}  // namespace FailureRecords

namespace Feedback {

void startRecords() {
  FailureRecords::start(FailureRecords::clock()->now());
}

void failed(const FeatureName& feature, const Failure& failure) {
  if (!recordsEnabled()) {
    return;
  }
  // Taken at the call, so waiting in the queue or for a token does not shift the recorded time.
  QDateTime now = FailureRecords::clock()->now();
  // The code is worked out on the queue; the caller only hands the values over.
  FailureRecords::captureFailure([feature = feature.raw(), failure, now](const QString& key) {
    QString code = failure.reason ? FailureRecords::sanitize(*failure.reason)
                                  : FailureRecords::code(failure.error);
    FailureRecords::storeFailure(key, failure.event, feature, failure.account, failure.count, code,
                                 now);
  });
}

void tried(const FeatureName& feature) {
  FailureRecords::step(JourneyStep::first_action, feature.raw());
}

void succeeded(const FeatureName& feature) {
  FailureRecords::step(JourneyStep::first_success, feature.raw());
}

}  // namespace Feedback
