#pragma once
// What every video job has: the frames it covers, its progress report and
// the error it gives the user.

#include <QString>

#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

namespace vandrell {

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
// not finite throws std::invalid_argument.
std::optional<FrameRange> clamp_range(const std::optional<std::pair<double, double>>& frame_range, long long total);
std::optional<FrameRange> clamp_range(const std::optional<FrameRange>& frame_range, long long total);

namespace detail {

// The sub-step's progress mapped into [start, start + share] of the job's.
ProgressCallback scaled(const ProgressCallback& progress, double start, double share);

}  // namespace detail

}  // namespace vandrell
