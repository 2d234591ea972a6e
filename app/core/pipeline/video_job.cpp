/*
 * Holds the shared parts of video jobs: fitting a requested frame range to the video, mapping a
 * sub-step's progress into the job's, and turning one progress callback into a stop signal for
 * index reads and child processes. Both cancel classes keep their state behind shared pointers
 * that their lambdas copy, so a guard or callback handed out stays valid after the object is gone.
 * Without a callback they stay empty and cancel nothing.
 */
#include "pipeline/video_job.h"

#include "media/child_process.h"
#include "services/i18n.h"

#include <algorithm>
#include <cmath>

namespace vandrell {

namespace {

long long to_frame_number(double v) {
  if (!std::isfinite(v)) throw std::invalid_argument("frame number is not a finite number");
  // Far beyond any video; keeps the cast defined.
  constexpr double LIMIT = 9.0e15;
  // Truncation comes first, so 12.9 gives 12 and -0.5 gives 0.
  return static_cast<long long>(std::clamp(std::trunc(v), -LIMIT, LIMIT));
}

}  // namespace

ReadCancel::ReadCancel(ProgressCallback progress, ReadCancelTiming timing) {
  if (!progress) return;
  state_ = std::make_shared<State>();
  state_->progress = std::move(progress);
  state_->between = timing.between;
  state_->next = std::chrono::steady_clock::now() + timing.first;
}

ReadGuard ReadCancel::guard() const {
  ReadGuard guard;
  if (!state_) return guard;
  // The library asks on the reading thread only, between its own reads.
  guard.cancelled = [state = state_] {
    // A stop is final: after one false answer the callback is not asked again.
    if (state->stopped.load()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now < state->next) return false;
    // Only the reading thread touches `next`, so it needs no atomic; `stopped` is one because
    // cancelled() may be called from elsewhere.
    state->next = now + state->between;
    if (!state->progress(0, 0)) state->stopped = true;
    return state->stopped.load();
  };
  return guard;
}

ChildCancel::ChildCancel(ProgressCallback progress) {
  if (!progress) return;
  tracked_ = [progress, last = last_](long long done, long long total) {
    // Stored before the callback runs, so the scope's question repeats the newest report.
    last->done = done;
    last->total = total;
    return progress(done, total);
  };
  // The sense is inverted here: the callback's false (stop) becomes the scope's true.
  scope_ = std::make_unique<ChildCancelScope>(
      [progress, last = last_] { return !progress(last->done.load(), last->total.load()); });
}

// Defined here because unique_ptr needs the complete ChildCancelScope, which the header only
// declares.
ChildCancel::~ChildCancel() = default;

VideoProcessingError ffmpeg_too_slow_error() {
  return VideoProcessingError(
      tr(u8"FFmpeg brauchte für dieses Video zu lange und wurde beendet; das Video wurde nicht gespeichert."));
}

std::optional<FrameRange> clamp_range(const std::optional<std::pair<double, double>>& frame_range, long long total) {
  if (!frame_range) return std::nullopt;
  return clamp_range(std::optional<FrameRange>(
                         FrameRange{to_frame_number(frame_range->first), to_frame_number(frame_range->second)}),
                     total);
}

std::optional<FrameRange> clamp_range(const std::optional<FrameRange>& frame_range, long long total) {
  if (!frame_range) return std::nullopt;
  // Fitting such a range would export some other frame than any asked for.
  if (frame_range->last < frame_range->first) {
    throw VideoProcessingError(trf(u8"Der Zeitbereich {first}–{last} endet vor seinem Anfang.",
                                   {{"first", frame_range->first}, {"last", frame_range->last}}));
  }
  // With an unknown total only a range ending before frame 0 can be rejected.
  if (frame_range->last < 0 || (total > 0 && frame_range->first >= total)) {
    throw VideoProcessingError(
        trf(u8"Der Zeitbereich {first}–{last} liegt außerhalb dieses Videos ({total} Bilder).",
            {{"first", frame_range->first}, {"last", frame_range->last}, {"total", std::max(0LL, total)}}));
  }
  // For 100 frames, -5 to 20 becomes 0 to 20, and 90 to 250 becomes 90 to 99.
  long long first = std::max(0LL, frame_range->first);
  long long last = frame_range->last;
  if (total > 0) {
    last = std::min(total - 1, last);
    first = std::min(first, total - 1);
  }
  last = std::max(first, last);
  // An unknown total keeps the range, since nothing shows that it reaches the end.
  if (first == 0 && total > 0 && last >= total - 1) return std::nullopt;
  return FrameRange{first, last};
}

namespace detail {

ProgressCallback scaled(const ProgressCallback& progress, double start, double share) {
  if (!progress) return {};
  return [progress, start, share](long long frame, long long total) {
    if (total <= 0) return progress(frame, total);
    // With start 0.5, share 0.25 and frame 100 of 200, this reports 100 + 25 = 125 of 200.
    const double n = static_cast<double>(total) * start + static_cast<double>(frame) * share;
    return progress(to_frame_number(n), total);
  };
}

}  // namespace detail

}  // namespace vandrell
