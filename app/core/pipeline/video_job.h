#pragma once
// What every video job has: the frames it covers, its progress report and
// the error it gives the user.

#include "media/media_input.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace vandrell {

class ChildCancelScope;

// Frame numbers of the source, from 0, both inclusive.
struct FrameRange {
  long long first = 0;
  long long last = 0;
  bool operator==(const FrameRange&) const = default;
};

// (done, total): true to go on, false to stop the pass. total <= 0: unknown.
using ProgressCallback = std::function<bool(long long done, long long total)>;

// The pipeline's error for the user; its text is translated already.
class VideoProcessingError : public std::runtime_error {
 public:
  explicit VideoProcessingError(const QString& text) : std::runtime_error(text.toStdString()) {}
};

// The range fitted to a video of `total` frames (<= 0: not reported); none
// for the whole video. Fractions are truncated toward zero; a value that is
// not finite throws std::invalid_argument. A range that ends before it
// starts, or lies wholly outside the video, throws VideoProcessingError.
std::optional<FrameRange> clamp_range(const std::optional<std::pair<double, double>>& frame_range, long long total);
std::optional<FrameRange> clamp_range(const std::optional<FrameRange>& frame_range, long long total);

// Ties the FFmpeg runs of a job to its progress callback while it lives:
// `progress()` hands every report on, and a child that the calling thread
// waits for is ended (ChildRunStopped) once the callback, asked again with
// its last report, answers false.
class ChildCancel {
 public:
  explicit ChildCancel(ProgressCallback progress);
  ~ChildCancel();
  ChildCancel(const ChildCancel&) = delete;
  ChildCancel& operator=(const ChildCancel&) = delete;
  const ProgressCallback& progress() const { return tracked_; }

 private:
  struct Last {
    std::atomic<long long> done{0};
    std::atomic<long long> total{0};
  };
  std::shared_ptr<Last> last_ = std::make_shared<Last>();
  ProgressCallback tracked_;
  std::unique_ptr<ChildCancelScope> scope_;
};

// Ends a read of the job's source (its index, before any frame) on the
// job's cancel: the guard asks the callback, with nothing done yet (0, 0),
// first half a second after the start (a quick read asks nothing) and then at
// most every tenth of a second. Once it has answered false, the read ends
// and `cancelled()` tells the job to stop as on a cancel at a frame.
class ReadCancel {
 public:
  explicit ReadCancel(ProgressCallback progress);
  ReadGuard guard() const;
  bool cancelled() const { return state_ && state_->stopped.load(); }

 private:
  struct State {
    ProgressCallback progress;
    std::chrono::steady_clock::time_point next;
    std::atomic<bool> stopped{false};
  };
  std::shared_ptr<State> state_;
};

// The job's error for an FFmpeg run that ran out of time.
VideoProcessingError ffmpeg_too_slow_error();

namespace detail {

// The sub-step's progress mapped into [start, start + share] of the job's.
ProgressCallback scaled(const ProgressCallback& progress, double start, double share);

// How long a ReadCancel waits before its first question and between two
// (tests ask at once); none: the defaults.
struct ReadCancelTiming {
  std::chrono::milliseconds first;
  std::chrono::milliseconds between;
};
void set_read_cancel_timing(std::optional<ReadCancelTiming> timing);

}  // namespace detail

}  // namespace vandrell
