/*
 * Shuts down background threads in two steps: wait a while, end all child processes, then wait
 * until a final deadline; it also deletes finished workers.
 */
#include "ui/common/window_workers.h"

#include "media/child_process.h"

#include <algorithm>

namespace vandrell {

void release_worker(QThread* worker) {
  if (worker == nullptr) return;
  QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
  // Ended already: its finished signal has been sent (a second deleteLater is harmless).
  if (!worker->isRunning()) worker->deleteLater();
}

namespace detail {

WorkersEnd WorkersEnd::from_now(std::chrono::milliseconds patience, std::chrono::milliseconds total) {
  // max keeps leave from falling before children when total is the shorter.
  return {QDeadlineTimer(patience, Qt::PreciseTimer), QDeadlineTimer(std::max(patience, total), Qt::PreciseTimer)};
}

bool end_workers(const std::vector<QThread*>& workers, const WorkersEnd& end) {
  auto wait_all = [&](const QDeadlineTimer& deadline) {
    bool all = true;
    // wait comes before && so that every worker is waited for, even after one failed.
    for (QThread* worker : workers) all = worker->wait(deadline) && all;
    return all;
  };
  if (wait_all(end.children)) return true;
  end_all_children();
  return wait_all(end.leave);
}

}  // namespace detail

}  // namespace vandrell
