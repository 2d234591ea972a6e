#pragma once
// What every video job has: the frames it covers, its progress report and
// the error it gives the user.

#include "media/media_input.h"
#include "services/export_paths.h"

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

// How long a ReadCancel waits before its first question and between two.
struct ReadCancelTiming {
  std::chrono::milliseconds first{500};
  std::chrono::milliseconds between{100};
};

// Ends a read of the job's source (its index, before any frame) on the
// job's cancel: the guard asks the callback, with nothing done yet (0, 0),
// first after `timing.first` from the start (a quick read asks nothing) and
// then at most every `timing.between`. Once it has answered false, the read
// ends and `cancelled()` tells the job to stop as on a cancel at a frame.
class ReadCancel {
 public:
  explicit ReadCancel(ProgressCallback progress, ReadCancelTiming timing = {});
  ReadGuard guard() const;
  bool cancelled() const { return state_ && state_->stopped.load(); }

 private:
  struct State {
    ProgressCallback progress;
    std::chrono::milliseconds between;
    std::chrono::steady_clock::time_point next;
    std::atomic<bool> stopped{false};
  };
  std::shared_ptr<State> state_;
};

// The job's error for an FFmpeg run that ran out of time.
VideoProcessingError ffmpeg_too_slow_error();

// Frames detected at once in a video pass, each lane on a twin of the
// engine whose inferences use `threads` threads (0: the budget shared out).
struct DetectLanes {
  int lanes = 1;
  int threads = 0;
};

// The choices of one video job (an export, an analysis) that the program
// leaves at these defaults and tests and measurements set; each job keeps
// its own, so two jobs side by side never see each other's.
struct VideoJobOptions {
  // The lanes the detector runs on ahead of the pass; none: as
  // video_detect_lanes has it for this machine; 0 lanes: inline.
  std::optional<DetectLanes> lanes{};
  // The thread budget of one inference that the lanes share out; 0:
  // inference_threads().
  int inference_threads = 0;
  // Frames each way an export holds a region beside its track's sightings;
  // none: hold_frames(fps); 0: no hold.
  std::optional<int> hold_frames{};
  // Whether a range's export also reads the frames beside it that the
  // frame memory, the tracker and the hold look at (false: the range alone,
  // as if nothing beside it counted; for measurements).
  bool read_beside_range = true;
  // When the read of the source's index asks the job's progress whether to go on.
  ReadCancelTiming read_cancel{};
  // How the finished export is placed.
  PlaceOptions place{};
  // Run by a detection lane as it hands a frame on, with the frame's place
  // in the stream; what it throws breaks the lane itself (as a failed
  // allocation there would), not a detection. For tests; empty: none.
  std::function<void(long long place)> on_hand_on{};
};

namespace detail {

// The sub-step's progress mapped into [start, start + share] of the job's.
ProgressCallback scaled(const ProgressCallback& progress, double start, double share);

}  // namespace detail

}  // namespace vandrell
