// Failure records benchmarks:
//  - Feedback::failed on the caller's thread (goal < 2 us): the call hands its values to the
//    records queue and returns; it never waits for the queue or the disk.
//  - 10,000 failures spread over one second (goal: one write of the records file), counted with
//    inotify as renames onto records.json.
#include <benchmark/benchmark.h>

#include <sys/inotify.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <chrono>
#include <thread>

#include "records/records.hpp"

namespace {

QString testToken() {
  return QStringLiteral("eyJ0eXAiOiJhY2N0IiwiYXVkIjoidmVsbG9ybyIsInN1YiI6InVzZXItMSJ9.bench");
}

void setUp(const QTemporaryDir& dir) {
  qputenv("XDG_DATA_HOME", QFile::encodeName(dir.path()));
  FailureRecords::resetForTesting();
  Feedback::setAppKey(QStringLiteral("records-bench"));
  Feedback::setAccountToken(
      [] { return QtFuture::makeReadyFuture<std::optional<QString>>(testToken()); });
  // No upload during the run: the benchmark measures recording only.
  FailureRecords::setDebounce(3600);
}

const FleetFeature kFeatures[] = {FleetFeature::sync, FleetFeature::save, FleetFeature::open,
                                  FleetFeature::search};

void BM_FailedOnCallerThread(benchmark::State& state) {
  QTemporaryDir dir;
  setUp(dir);
  size_t i = 0;
  for (auto _ : state) {
    Feedback::failed(kFeatures[i++ % 4], {.reason = QStringLiteral("E_TIMEOUT")});
  }
  FailureRecords::flush().waitForFinished();
}
BENCHMARK(BM_FailedOnCallerThread)->Iterations(200000)->Repetitions(5)->ReportAggregatesOnly();

// Renames onto records.json seen in `folder` until `until`.
int countWrites(int watch, std::chrono::steady_clock::time_point until) {
  int writes = 0;
  alignas(inotify_event) char buffer[4096];
  while (std::chrono::steady_clock::now() < until) {
    ssize_t n = ::read(watch, buffer, sizeof buffer);
    if (n <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    for (char* p = buffer; p < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(p);
      if ((event->mask & IN_MOVED_TO) && event->len > 0 &&
          std::string(event->name) == "records.json") {
        ++writes;
      }
      p += sizeof(inotify_event) + event->len;
    }
  }
  return writes;
}

void BM_TenThousandFailuresInOneSecond(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    QTemporaryDir dir;
    setUp(dir);
    QString folder = QFileInfo(*FailureRecords::recordsFilePath()).path();
    QDir().mkpath(folder);
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(watch, QFile::encodeName(folder).constData(), IN_MOVED_TO);
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10000; ++i) {
      // Evenly over the second, not in one burst.
      std::this_thread::sleep_until(start + std::chrono::microseconds(i * 100));
      Feedback::failed(kFeatures[i % 4], {.reason = QStringLiteral("E_TIMEOUT")});
    }
    state.PauseTiming();
    auto last = std::chrono::steady_clock::now();
    FailureRecords::snapshot().waitForFinished();
    state.counters["queue_lag_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - last).count();
    int writes = countWrites(
        watch, start + std::chrono::milliseconds(int(FailureRecords::writeDelay * 1000) + 1500));
    ::close(watch);
    state.counters["writes"] = writes;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TenThousandFailuresInOneSecond)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
