#pragma once
// The end all the window's workers share. Each background worker lives
// beside the role that starts and ends it; a worker is made with that role as
// parent, reports only through its signals (delivered queued on the GUI
// thread) and is never restarted: each job gets a new one.

#include <QDeadlineTimer>
#include <QThread>

#include <chrono>
#include <vector>

namespace vandrell {

// Lets go of a worker whose one run is over and whose results are taken: it
// is deleted once its thread has ended, and the engine it holds with it.
// Null does nothing.
void release_worker(QThread* worker);

namespace detail {
// The one deadline of the window's end, for all its workers together: by
// `children` the FFmpeg children of workers still at work are ended, by
// `leave` the window leaves without them.
struct WorkersEnd {
  QDeadlineTimer children;
  QDeadlineTimer leave;
  // Children ended `patience` from now, left `total` from now.
  static WorkersEnd from_now(std::chrono::milliseconds patience, std::chrono::milliseconds total);
};

// Waits for `workers`, already told to stop, until `end.children`; when
// some still run, ends every FFmpeg child of this process (what a worker
// most often waits for) and waits until `end.leave`. A deadline that has
// passed waits no more. Whether all ended. GUI thread.
bool end_workers(const std::vector<QThread*>& workers, const WorkersEnd& end);
}  // namespace detail

}  // namespace vandrell
