#include "pipeline/video_preview.h"

#include "detect/image_scale.h"

#include "platform/memory_budget.h"
#include "services/usable_fps.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

namespace vandrell {

namespace {

size_t frame_bytes(const cv::Mat& m) { return static_cast<size_t>(m.rows) * static_cast<size_t>(m.cols) * 3; }

}  // namespace

VideoPreview::VideoPreview(const std::filesystem::path& path, int preview_long_edge)
    : VideoPreview(path, ReadGuard{}, preview_long_edge) {}

VideoPreview::VideoPreview(const std::filesystem::path& path, const ReadGuard& guard, int preview_long_edge)
    : VideoPreview(open_video(path, guard), FrameTimes{}, preview_long_edge) {
  times_ = opening_step([&] { return read_frame_times(path, *cap_, guard); }, [this] { close(); });
  frame_count = times_.frame_count;
}

VideoPreview::VideoPreview(OpenedVideo video, FrameTimes times, int preview_long_edge)
    : width(video.width),
      height(video.height),
      cap_(std::move(video.capture)),
      shown_(video.orientation()),
      preview_long_edge_(preview_long_edge),
      times_(std::move(times)) {
  frame_count = times_.frame_count;
  fps = usable_fps(cap_->fps());
}

VideoPreview::~VideoPreview() {
  try {
    close();
  } catch (...) {
  }
}

double VideoPreview::duration_seconds() const { return time_of(frame_count); }

std::vector<double> VideoPreview::frame_starts() const {
  const std::vector<double>& t = times_.seconds;
  // The count may be the backend's (or set by a caller): times of another
  // count describe other frames.
  if (frame_count <= 0 || t.size() != static_cast<size_t>(frame_count)) return {};
  std::vector<double> starts;
  starts.reserve(t.size() + 1);
  double latest = 0.0;
  for (const double s : t) {
    // Reading order is presentation order; a time out of order is held at
    // the latest, so times never run backwards.
    latest = std::max(latest, s - t.front());
    starts.push_back(latest);
  }
  // The last frame lasts as long as the one before it (one nominal frame
  // for a single frame).
  const double last = t.size() >= 2 ? starts.back() - starts[starts.size() - 2] : 0.0;
  starts.push_back(starts.back() + (last > 0.0 ? last : (fps > 0.0 ? 1.0 / fps : 0.0)));
  return starts;
}

double VideoPreview::time_of(long long index) const {
  if (index >= 0 && index <= frame_count) {
    const std::vector<double> starts = frame_starts();
    if (!starts.empty()) return starts[static_cast<size_t>(index)];
  }
  return fps > 0.0 ? static_cast<double>(index) / fps : 0.0;
}

long long VideoPreview::frame_index(double position) const {
  const long long n = std::max(0LL, frame_count - 1);
  const double v = std::nearbyint(position * static_cast<double>(n));
  if (!std::isfinite(v)) return 0;
  return static_cast<long long>(std::clamp(v, -9.0e15, 9.0e15));
}

cv::Mat VideoPreview::downscale(const cv::Mat& frame) const {
  // The reduction every whole-frame detection makes too: at the default long
  // edge the window's detections of a frame are the export's.
  return reduce_to_long_edge(frame, preview_long_edge_);
}

size_t VideoPreview::kept_budget() {
  // Asked after every read: the machine's memory is looked up once.
  static const size_t budget =
      static_cast<size_t>(std::min<unsigned long long>(256ull * 1024 * 1024, platform::memory_budget_bytes() / 16));
  return budget;
}

void VideoPreview::take_passed() {
  for (auto& [number, kept] : reader_->take_passed()) {
    kept_bytes_ += kept->bytes();
    if (auto it = kept_.find(number); it != kept_.end()) {
      kept_bytes_ -= it->second->bytes();
      it->second = std::move(kept);
    } else {
      kept_.emplace(number, std::move(kept));
    }
  }
  // Read forward: the earliest are the furthest from where the reader stands.
  while (kept_bytes_ > kept_budget() && !kept_.empty()) {
    kept_bytes_ -= kept_.begin()->second->bytes();
    kept_.erase(kept_.begin());
  }
}

std::optional<cv::Mat> VideoPreview::from_kept(long long index, bool release) {
  auto it = kept_.find(index);
  if (it == kept_.end() || !cap_) return std::nullopt;
  cv::Mat picture = cap_->picture(*it->second);
  if (release || picture.empty()) {
    kept_bytes_ -= it->second->bytes();
    kept_.erase(it);
  }
  if (picture.empty()) return std::nullopt;
  return apply_rotation(picture, shown_);
}

std::optional<cv::Mat> VideoPreview::read(long long index) {
  if (!cap_) return std::nullopt;
  const long long ahead = reader_ ? index - reader_->upcoming() : -1;
  if (ahead < 0 || ahead > SKIP_AHEAD) {
    reader_.reset();
    kept_.clear();
    kept_bytes_ = 0;
    // A reader from frame 0 takes the source as standing at its start.
    if (index == 0 && !fresh_ && !cap_->seek(-1.0)) return std::nullopt;
    fresh_ = false;
    reader_.emplace(*cap_, &times_, index);
    reader_->keep_passed(kept_budget());
  }
  reader_->pass_to(index);
  std::optional<cv::Mat> frame;
  try {
    frame = reader_->next();
  } catch (...) {
    frame.reset();
  }
  take_passed();
  if (!frame || reader_->number() != index) {
    reader_.reset();
    return std::nullopt;
  }
  return apply_rotation(*frame, shown_);
}

void VideoPreview::touch(long long index) {
  auto it = index_.find(index);
  cache_.splice(cache_.end(), cache_, it->second);
}

void VideoPreview::remember(long long index, const cv::Mat& small) {
  if (auto it = index_.find(index); it != index_.end()) {
    cache_size_ -= frame_bytes(it->second->second);
    cache_.erase(it->second);
    index_.erase(it);
  }
  cache_.emplace_back(index, small);
  index_[index] = std::prev(cache_.end());
  cache_size_ += frame_bytes(small);
  while (cache_size_ > CACHE_BYTES && cache_.size() > 1) {
    cache_size_ -= frame_bytes(cache_.front().second);
    index_.erase(cache_.front().first);
    cache_.pop_front();
  }
}

long long VideoPreview::step_back_run(long long index) const {
  // The reduced frames of three quarters of the cache, so that the run
  // leaves room for the frames shown before it.
  const cv::Size reduced = reduced_size(width, height, preview_long_edge_);
  const size_t bytes = std::max<size_t>(1, static_cast<size_t>(reduced.width) * static_cast<size_t>(reduced.height) * 3);
  const long long fit = std::max<long long>(STEP_BACK_RUN, static_cast<long long>(CACHE_BYTES / 4 * 3 / bytes));
  // Reaching the wanted frame decodes every frame from the key frame before
  // it anyway: the run keeps them all where they fit, so stepping back
  // through a long group of pictures decodes it once, not once a short run.
  const std::vector<double>& t = times_.seconds;
  const std::vector<double>& keys = times_.key_seconds;
  if (index < static_cast<long long>(t.size())) {
    for (long long i = index; i >= 0 && index - i < fit; --i) {
      if (std::binary_search(keys.begin(), keys.end(), t[static_cast<size_t>(i)]))
        return std::max<long long>(STEP_BACK_RUN, index - i + 1);
    }
  }
  return keys.empty() ? STEP_BACK_RUN : fit;
}

void VideoPreview::run_up_to(long long index) {
  const long long start = std::max(0LL, index - step_back_run(index) + 1);
  for (long long i = start; i <= index; ++i) {
    if (is_cached(i)) continue;
    std::optional<cv::Mat> frame = from_kept(i, true);
    if (!frame) frame = read(i);
    if (!frame) return;
    cv::Mat small = downscale(*frame);
    // A frame that was not reduced may share its pixels with the decoder's.
    remember(i, small.data == frame->data && small.data != nullptr ? small.clone() : small);
  }
}

std::optional<cv::Mat> VideoPreview::frame_at(double position, bool downscale_on) {
  if (!cap_) return std::nullopt;
  if (frame_count <= 0) {
    fresh_ = false;
    cv::Mat frame;
    if (!cap_->read(frame) || frame.empty()) return std::nullopt;
    cv::Mat upright = apply_rotation(frame, shown_);
    return downscale_on ? downscale(upright).clone() : upright.clone();
  }
  return frame_at_index(frame_index(position), downscale_on);
}

std::optional<cv::Mat> VideoPreview::frame_at_index(long long index, bool downscale_on) {
  if (!cap_ || index < 0) return std::nullopt;
  const bool stepped_back = last_index_ && index == *last_index_ - 1;
  last_index_ = index;
  if (!downscale_on) {
    std::optional<cv::Mat> frame = from_kept(index, false);
    if (!frame) frame = read(index);
    if (frame) return frame->clone();
    return std::nullopt;
  }
  if (is_cached(index)) {
    touch(index);
    return index_[index]->second.clone();
  }
  // Decoded on the way to a frame shown before: converted, no decoding.
  std::optional<cv::Mat> frame = from_kept(index, true);
  if (!frame && stepped_back) {
    run_up_to(index);
    if (is_cached(index)) return index_[index]->second.clone();
  }
  if (!frame) frame = read(index);
  if (!frame) return std::nullopt;
  cv::Mat small = downscale(*frame);
  if (small.data == frame->data) small = small.clone();
  remember(index, small);
  return small.clone();
}

void VideoPreview::close() {
  reader_.reset();
  kept_.clear();
  kept_bytes_ = 0;
  if (cap_) {
    cap_->release();
    cap_.reset();
  }
  cache_.clear();
  index_.clear();
  cache_size_ = 0;
}

}  // namespace vandrell
