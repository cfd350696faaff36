#pragma once

#include <QSemaphore>
#include <QThreadPool>

#include <memory>

#include "composer/picture_workers.hpp"

// Holds the picture workers to one thread so that a test can act between a tile's small
// decode and the conversion queued behind it: the decodes go ahead of conversions, and only
// what is queued ahead of the gate passes.
class WorkerGate {
 public:
  WorkerGate() : pool_(FeedbackWidgets::pictureWorkers()), threads_(pool_->maxThreadCount()) {
    pool_->setMaxThreadCount(1);
    QSemaphore started;
    pool_->start(
        [state = state_, &started] {
          started.release();
          state->first.acquire();
        },
        2);
    started.acquire();
  }
  ~WorkerGate() {
    open();
    pool_->setMaxThreadCount(threads_);
  }
  // The tiles' decodes queued so far run; conversions wait for open().
  void passDecodes() {
    pool_->start([state = state_] { state->second.acquire(); }, 1);
    state_->first.release();
  }
  void open() {
    state_->first.release();
    state_->second.release();
  }

 private:
  struct State {
    QSemaphore first;
    QSemaphore second;
  };
  QThreadPool* pool_;
  int threads_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};
