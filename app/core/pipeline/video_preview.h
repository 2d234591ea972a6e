#pragma once
// What the window shows of a video while scrubbing and playing it.

#include "decode/frame_reader.h"
#include "decode/frame_times.h"
#include "decode/video_open.h"
#include "detect/image_scale.h"

#include <opencv2/core.hpp>

#include <cstddef>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vandrell {

// One open video for scrubbing and playback on one thread: upright frames at
// relative positions, reduced to the preview size. Every frame is found by
// its time: a seek to its key frame, then decoding on to it. Reads on
// instead of seeking where it can (a seek costs the decode from the key
// frame) and keeps the reduced frames last delivered in a byte-bounded cache; a step
// back reads the run from the key frame to the wanted one (as far as it
// fits) so further steps back come from the cache. The frames a read decodes
// on its way to the wanted one are kept as the decoder gave them (within
// kept_budget()), so that going back to them costs their conversion only.
class VideoPreview {
 public:
  static constexpr int SKIP_AHEAD = 12;
  static constexpr int STEP_BACK_RUN = 16;
  static constexpr size_t CACHE_BYTES = 96ull * 1024 * 1024;

  // Throws VideoOpenError.
  explicit VideoPreview(const std::filesystem::path& path, int preview_long_edge = WHOLE_PASS_LONG_EDGE);
  // `guard` answers the open and the reads of the index of the frames'
  // times; an open it (or the stop signal) ends throws ReadStoppedError, a
  // read it ends leaves the times unknown, and the one who ended it drops
  // the preview. Its memory budget holds the picture and the index alike.
  VideoPreview(const std::filesystem::path& path, const ReadGuard& guard, int preview_long_edge = WHOLE_PASS_LONG_EDGE);
  // Takes a source opened elsewhere with its frame times (tests hand in a
  // scripted one).
  VideoPreview(OpenedVideo video, FrameTimes times, int preview_long_edge = WHOLE_PASS_LONG_EDGE);
  ~VideoPreview();
  VideoPreview(const VideoPreview&) = delete;
  VideoPreview& operator=(const VideoPreview&) = delete;

  int width = 0;
  int height = 0;
  long long frame_count = 0;  // 0 or less: the backend cannot tell
  double fps = 30.0;

  // From the start of the first frame to the end of the last: the frames'
  // own times where they are known, else frame_count / fps.
  double duration_seconds() const;
  // When frame `index` starts, in seconds from the first frame's start;
  // frame_count gives the end of the last frame. The frames' own times where
  // known (a variable rate counts), else index / fps.
  double time_of(long long index) const;
  // time_of for every frame and the end (frame_count + 1 values); empty
  // where the frames' times are not known.
  std::vector<double> frame_starts() const;
  // The frame frame_at delivers for `position` (0 to 1, not clamped).
  long long frame_index(double position) const;
  // The upright frame, the caller's own; reduced and cached with `downscale`.
  // Empty when it cannot be read.
  std::optional<cv::Mat> frame_at(double position, bool downscale = true);
  // The same for the frame of that number.
  std::optional<cv::Mat> frame_at_index(long long index, bool downscale = true);
  // Releases the capture and empties the cache; may be called again.
  void close();

  // The memory the frames decoded on the way to a wanted one may hold: 256
  // MiB, no more than a sixteenth of the machine's budget.
  static size_t kept_budget();

  size_t cache_size() const { return cache_size_; }
  size_t kept_frames() const { return kept_.size(); }
  size_t cached_frames() const { return cache_.size(); }
  bool is_cached(long long index) const { return index_.count(index) != 0; }

 private:
  cv::Mat downscale(const cv::Mat& frame) const;
  // Frame `index`, upright: read on where it lies a few frames ahead, else
  // sought; every frame in its place also past one that cannot be decoded.
  std::optional<cv::Mat> read(long long index);
  // How many frames, `index` the last, a step back to `index` reads into
  // the cache: those from the key frame before it on, as many of them as
  // fit in three quarters of the cache, at least STEP_BACK_RUN.
  long long step_back_run(long long index) const;
  void run_up_to(long long index);
  void remember(long long index, const cv::Mat& small);
  void touch(long long index);
  // Frames the reader passed over, kept from now on.
  void take_passed();
  // Kept frame `index`, upright at full size; the kept one is given up with
  // `release`. None where it is not kept or does not convert.
  std::optional<cv::Mat> from_kept(long long index, bool release);

  std::unique_ptr<VideoSource> cap_;
  DisplayOrientation shown_;
  int preview_long_edge_ = WHOLE_PASS_LONG_EDGE;
  FrameTimes times_;
  std::optional<FrameReader> reader_;  // reading on from the last frame shown
  bool fresh_ = true;                  // the source has delivered no frame yet
  std::optional<long long> last_index_;
  // Least recently used first.
  std::list<std::pair<long long, cv::Mat>> cache_;
  std::unordered_map<long long, std::list<std::pair<long long, cv::Mat>>::iterator> index_;
  size_t cache_size_ = 0;
  std::map<long long, std::unique_ptr<KeptFrame>> kept_;
  size_t kept_bytes_ = 0;
};

}  // namespace vandrell
