/*
 * Makes one pool of two to four threads on first use; the -1 expiry keeps idle threads alive.
 */
#include "picture_workers.hpp"

#include <QThread>
#include <algorithm>

namespace FeedbackWidgets {

QThreadPool* pictureWorkers() {
  static QThreadPool* const pool = [] {
    auto* workers = new QThreadPool;
    workers->setExpiryTimeout(-1);
    workers->setMaxThreadCount(std::clamp(QThread::idealThreadCount(), 2, 4));
    return workers;
  }();
  return pool;
}

}  // namespace FeedbackWidgets
