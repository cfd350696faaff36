// The struggle upload: one timer, one upload at a time, the batch with its diagnostics bundle,
// and the service's answer applied to the stored state.
#include <QCoreApplication>
#include <QJsonDocument>
#include <QMutex>
#include <QUuid>

#include "records/records_internal.hpp"

namespace FailureRecords::detail {

QUrl hubEndpoint() {
  return QUrl(FeedbackPlatform::accountServiceUrl().toString() +
              QStringLiteral("/api/app/struggle"));
}

QUrl diagnosticsEndpoint() {
  return QUrl(FeedbackPlatform::feedbackServiceUrl().toString() + QStringLiteral("/diagnostics"));
}

// With an application object the work is always queued, even when the caller is already on the
// main thread, so it never runs inside the caller. Without one it runs at once on the calling
// thread.
void onMainThread(std::function<void()> work) {
  if (QCoreApplication* app = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
  } else {
    work();
  }
}

void logLine(const QString& text) {
  onMainThread([text] { Feedback::log(text); });
}

void scheduleLocked(double seconds) {
  Store& s = store();
  // A timer that is already waiting keeps its time; a second request neither shortens nor extends
  // it.
  if (s.scheduled) {
    return;
  }
  s.scheduled = true;
  clock()->after(seconds, [life = s.life] {
    queue().async([life] {
      // A timer started under an earlier life value must not touch the present store, not even its
      // scheduled flag.
      if (store().life != life) {
        return;
      }
      // Cleared before the upload starts, because finish() may ask for the next timer and
      // scheduleLocked() ignores requests while the flag is set.
      store().scheduled = false;
      uploadNow(clock()->now());
    });
  });
}

namespace {

QMap<QString, int> currentCounts() {
  Feedback::RecordCounts hook = Feedback::recordCounts();
  return hook ? hook() : QMap<QString, int>();
}

bool isSuccess(int status) {
  return status >= 200 && status <= 299;
}

// Sends through the library's session, from the main thread that owns it (the session is made
// there on first use); `done` runs on the records queue.
void post(const FeedbackPlatform::HttpRequest& request,
          std::function<void(FeedbackPlatform::HttpResponse)> done) {
  onMainThread([request, done = std::move(done)]() mutable {
    Feedback::session()->send(request,
                              [done = std::move(done)](FeedbackPlatform::HttpResponse answer) {
                                queue().async([done, answer = std::move(answer)] { done(answer); });
                              });
  });
}

// The first of the hook's completion and the time-out wins.
class Once {
 public:
  // True for the first caller only. The lock is needed because the hook's answer and the timer can
  // arrive on different threads, and a second resolve would touch a promise that is already
  // finished.
  bool claim() {
    QMutexLocker lock(&mutex_);
    if (done_) {
      return false;
    }
    done_ = true;
    return true;
  }

 private:
  QMutex mutex_;
  bool done_ = false;
};

// One run of uploadNow: each step hands over to the next on the records queue.
class UploadRun : public std::enable_shared_from_this<UploadRun> {
 public:
  // The promise is started here because uploadNow() hands out the future while begin() is still
  // waiting on the queue.
  explicit UploadRun(QDateTime now) : now_(std::move(now)) { promise_.start(); }
  QFuture<bool> future() { return promise_.future(); }

  void begin() {
    // A run that finds another one active finishes its own promise directly. Going through end()
    // would clear the flag that belongs to the other run.
    if (store().uploading) {
      promise_.addResult(false);
      promise_.finish();
      return;
    }
    // From here on each path has to reach end(); a path that did not would leave the flag set and
    // turn away later uploads. The captured self keeps the run alive between the asynchronous
    // steps.
    store().uploading = true;
    auto self = shared_from_this();
    afterCaptures([self] {
      lookUpToken(Feedback::accountToken(),
                  [self](std::optional<QString> token) { self->withToken(token); });
    });
  }

 private:
  void withToken(const std::optional<QString>& token) {
    std::optional<QString> key = accountKey(token);
    if (!key) {
      end(false);
      return;
    }
    // Relies on accountKey() giving a key only when a token is present.
    token_ = *token;
    key_ = *key;
    State state = load(key_);
    std::optional<Batch> batch =
        prepareBatch(state, now_, QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    // Saved before the batch is tested, so changes prepareBatch() made to the state last even when
    // there is nothing to send.
    save(key_, state);
    if (!batch) {
      end(false);
      return;
    }
    batch_ = *batch;
    if (batch_.keptBody) {
      // An empty batch skips the diagnostics step, which names its reason after the first entry.
      post(*batch_.keptBody);  // a repeat carries the body its identifier was first sent with
    } else if (batch_.entries.isEmpty()) {
      send();
    } else {
      bundleStep();
    }
  }

  // At most once per account and process; a code kept for this very batch is used again.
  void bundleStep() {
    Store& s = store();
    if (s.sessionBundleTried.contains(key_)) {
      send();
      return;
    }
    // Marked before the outcome is known, so a bundle that fails is not tried again for this
    // account; later batches go straight to send().
    s.sessionBundleTried.insert(key_);
    State state = load(key_);
    if (state.bundleUploadID == batch_.uploadID && state.bundleCode) {
      s.sessionBundles.insert(key_, *state.bundleCode);
      send();
      return;
    }
    auto self = shared_from_this();
    QString reason = QStringLiteral("failure:") + batch_.entries.first().feature;
    diagnosticsBundle(reason, batch_.entries).then([self](std::optional<QString> code) {
      // The continuation runs wherever the promise was finished, so it returns to the records
      // queue before the store is touched.
      queue().async([self, code] { self->bundleAnswered(code); });
    });
  }

  // A missing code does not hold up the batch, which is then sent without one. A code is stored
  // together with the upload identifier, so bundleStep() can later tell whether it belongs to the
  // same batch.
  void bundleAnswered(const std::optional<QString>& code) {
    if (!code) {
      store().sessionBundles.remove(key_);
    } else {
      store().sessionBundles.insert(key_, *code);
      State state = load(key_);
      state.bundleUploadID = batch_.uploadID;
      state.bundleCode = code;
      save(key_, state);
    }
    send();
  }

  void send() {
    std::optional<QString> bundle;
    if (store().sessionBundles.contains(key_)) {
      bundle = store().sessionBundles.value(key_);
    }
    QJsonObject body =
        payload(batch_.entries, batch_.journey, batch_.uploadID, bundle, currentCounts());
    State state = load(key_);
    // The stored state is loaded again because it may have changed while the bundle was under way.
    // The body is kept only if the state still names this batch, and before posting, so that a
    // repeat can send the same content.
    if (state.uploadID == batch_.uploadID) {
      state.uploadBody = body;
      save(key_, state);
    }
    post(body);
  }

  void post(const QJsonObject& body) {
    FeedbackPlatform::HttpRequest request;
    request.method = "POST";
    request.url = hubEndpoint();
    request.timeoutMs = requestTimeoutMs;
    request.deadlineMs = requestDeadlineMs;
    request.maxAnswerBytes = defaultMaxAnswerBytes;
    request.headers = {{"Content-Type", "application/json"},
                       {"Authorization", "Bearer " + token_.toUtf8()}};
    request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    // The header already holds its copy. After this the token is gone, so a run can post only
    // once.
    token_.clear();
    auto self = shared_from_this();
    // The qualifier is needed because the member function of the same name hides the free one.
    detail::post(request,
                 [self](FeedbackPlatform::HttpResponse answer) { self->answered(answer); });
  }

  void answered(const FeedbackPlatform::HttpResponse& answer) {
    // Without an answer the stored state is left as it is, and no new timer is set here.
    if (answer.transportError) {
      logLine(QStringLiteral("records: offline, %1 kept").arg(batch_.entries.size()));
      end(false);
      return;
    }
    end(finish(answer.status));
  }

  bool finish(int status) {
    QStringList steps;
    for (const auto& [name, stamp] : batch_.journey) {
      steps.append(name);
    }
    State state = load(key_);
    // settle() decides whether the answer closes the batch. If it does, the changed state is saved
    // and entries still pending get a new timer; if not, nothing is saved and a 401 also runs the
    // host's refusal hook on the main thread.
    if (settle(state, status, batch_.entries, steps)) {
      save(key_, state);
      if (status == 400 || status == 413) {
        logLine(QStringLiteral("records: hub refused (%1), batch dropped").arg(status));
      }
      if (!state.pending.isEmpty()) {
        scheduleLocked(debounce());
      }
    } else {
      logLine(QStringLiteral("records: hub answered %1, kept for later").arg(status));
      if (status == 401) {
        if (Feedback::AccountTokenRefused refused = Feedback::accountTokenRefused()) {
          onMainThread(refused);
        }
      }
    }
    // Only 200 to 299 counts as success, so a batch dropped after a 400 or 413 still reports
    // false.
    return isSuccess(status);
  }

  void end(bool result) {
    // The flag is cleared before the promise finishes, so work attached to the future can start
    // another upload.
    store().uploading = false;
    promise_.addResult(result);
    promise_.finish();
  }

  QDateTime now_;
  QPromise<bool> promise_;
  QString token_;  // only until the request is built; never stored or logged
  QString key_;
  Batch batch_;
};

std::optional<QString> codeOfBundleAnswer(const FeedbackPlatform::HttpResponse& answer) {
  if (answer.transportError || !isSuccess(answer.status)) {
    return std::nullopt;
  }
  QJsonDocument document = QJsonDocument::fromJson(answer.body);
  // Unreadable JSON yields an empty object here and so no code. {"code":"A1"} gives "A1", while
  // {"code":7} and {"code":""} give none.
  QJsonValue code = document.object().value("code");
  if (!document.isObject() || !code.isString() || code.toString().isEmpty()) {
    return std::nullopt;
  }
  return code.toString();
}

}  // namespace

}  // namespace FailureRecords::detail

namespace FailureRecords {

using namespace detail;

QFuture<bool> uploadNow(const QDateTime& now) {
  if (!Feedback::recordsEnabled()) {
    return QtFuture::makeReadyFuture(false);
  }
  auto run = std::make_shared<UploadRun>(now);
  queue().async([run] { run->begin(); });
  return run->future();
}

QFuture<std::optional<QString>> diagnosticsBundle(const QString& reason,
                                                  const QList<Entry>& events) {
  // Shared because QPromise can only be moved, while the callbacks that hold it must be copyable.
  auto promise = std::make_shared<QPromise<std::optional<QString>>>();
  promise->start();
  auto resolve = [promise](std::optional<QString> code) {
    promise->addResult(code);
    promise->finish();
  };
  if (Feedback::DiagnosticsUploader uploader = Feedback::diagnosticsUploader()) {
    auto once = std::make_shared<Once>();
    onMainThread([uploader, reason, once, resolve] {
      uploader(reason, [once, resolve](std::optional<QString> code) {
        if (once->claim()) {
          resolve(code);
        }
      });
    });
    // The wait starts now, not when the hook starts, so time the hook spends queued for the main
    // thread counts against it. A late answer loses the claim and is dropped.
    clock()->after(bundleHookWaitSeconds, [once, resolve] {
      if (once->claim()) {
        resolve(std::nullopt);
      }
    });
    return promise->future();
  }
  FeedbackPlatform::HttpRequest request;
  request.method = "POST";
  request.url = diagnosticsEndpoint();
  request.timeoutMs = requestTimeoutMs;
  request.deadlineMs = requestDeadlineMs;
  request.maxAnswerBytes = defaultMaxAnswerBytes;
  request.headers = {{"Content-Type", "application/json"},
                     {"X-App", Feedback::appKey().toUtf8()},
                     {"X-App-Version", Feedback::versionWithBuild().toUtf8()},
                     {"X-Platform", Device::platform.toUtf8()},
                     {"X-Diag-Reason", "failure"}};
  request.body =
      QJsonDocument(bundlePayload(reason, events, currentCounts())).toJson(QJsonDocument::Compact);
  post(request,
       [resolve](FeedbackPlatform::HttpResponse answer) { resolve(codeOfBundleAnswer(answer)); });
  return promise->future();
}

}  // namespace FailureRecords
