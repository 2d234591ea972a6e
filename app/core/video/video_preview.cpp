#include "video/video_preview.h"

#include "media/ffmpeg.h"
#include "media/packet_list.h"
#include "mp4/spherical.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <utility>

namespace vandrell {

int read_rotation(cv::VideoCapture& cap) {
  double value = 0.0;
  try {
    value = cap.get(cv::CAP_PROP_ORIENTATION_META);
  } catch (...) {
    return 0;
  }
  // Half a degree either way, both ends included (halfway goes to even).
  if (!std::isfinite(value) || std::fabs(value) > 1.0e6) return 0;
  const int degrees = static_cast<int>(std::nearbyint(value));
  switch (degrees) {
    case 90:
    case 180:
    case 270:
      return degrees;
    default:
      return 0;
  }
}

namespace detail {

int corrected_rotation(int reported) {
#if CV_VERSION_MAJOR < 4 || (CV_VERSION_MAJOR == 4 && CV_VERSION_MINOR < 7)
  // These releases give the quarter turns the wrong way round.
  if (reported == 90 || reported == 270) return 360 - reported;
#endif
  return reported;
}

}  // namespace detail

namespace {

// The container's own display matrix where there is one (MP4, MOV), else
// what the backend reports.
int source_rotation(const std::filesystem::path& path, cv::VideoCapture& cap) {
  if (const auto turn = read_display_rotation(path)) return *turn;
  return detail::corrected_rotation(read_rotation(cap));
}

}  // namespace

OpenedVideo open_video(const std::filesystem::path& path) {
  auto cap = std::make_unique<cv::VideoCapture>();
  bool opened = false;
  try {
    // Files only: the FFmpeg back end (no camera back end probes devices for a path).
    opened = cap->open(path.string(), cv::CAP_FFMPEG) && cap->isOpened();
  } catch (const cv::Exception&) {
    opened = false;
  }
  if (!opened) {
    cap->release();
    throw VideoOpenError();
  }
  OpenedVideo video;
  try {
    cap->set(cv::CAP_PROP_ORIENTATION_AUTO, 0);
    const bool opencv_rotates = cap->get(cv::CAP_PROP_ORIENTATION_AUTO) >= 0.5;
    video.rotation = opencv_rotates ? 0 : source_rotation(path, *cap);
    auto dimension = [&](int prop) {
      const double v = cap->get(prop);
      return std::isfinite(v) && v > 0.0 && v < 1.0e6 ? static_cast<int>(v) : 0;
    };
    video.width = dimension(cv::CAP_PROP_FRAME_WIDTH);
    video.height = dimension(cv::CAP_PROP_FRAME_HEIGHT);
  } catch (...) {
    cap->release();
    throw;
  }
  if (video.rotation == 90 || video.rotation == 270) std::swap(video.width, video.height);
  video.capture = std::move(cap);
  return video;
}

cv::Mat apply_rotation(const cv::Mat& frame, int rotation) {
  cv::Mat out;
  switch (rotation) {
    case 90:
      cv::rotate(frame, out, cv::ROTATE_90_CLOCKWISE);
      return out;
    case 180:
      cv::rotate(frame, out, cv::ROTATE_180);
      return out;
    case 270:
      cv::rotate(frame, out, cv::ROTATE_90_COUNTERCLOCKWISE);
      return out;
    default:
      return frame;
  }
}

namespace {

// "stream, dts, pts, duration, size, checksum" lines of FFmpeg's framecrc
// format behind a "#tb 0: num/den" header.
std::vector<double> parse_framecrc(const std::string& text) {
  std::vector<double> out;
  double base = 0.0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    long long num = 0, den = 0;
    if (std::sscanf(line.c_str(), "#tb 0: %lld/%lld", &num, &den) == 2 && num > 0 && den > 0) {
      base = static_cast<double>(num) / static_cast<double>(den);
      continue;
    }
    const auto packet = detail::parse_framecrc_packet(line);
    if (base > 0.0 && packet && packet->stream == 0) {
      // A packet marked for discarding (cut off by an edit list) is never shown.
      if (packet->discarded) continue;
      // A packet with no time at all leaves the times unknown.
      if (!packet->time) return {};
      out.push_back(static_cast<double>(*packet->time) * base);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

long long backend_count(cv::VideoCapture& cap) {
  const double n = cap.get(cv::CAP_PROP_FRAME_COUNT);
  return std::isfinite(n) && n > 0.0 && n < 1.0e15 ? static_cast<long long>(n) : 0;
}

}  // namespace

std::vector<double> packet_times(const std::filesystem::path& path) { return scan_packets(path).times; }

PacketScan scan_packets(const std::filesystem::path& path) {
  const auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) return {};
  // Packets as copied, not decoded; a copy skips what precedes the first key
  // frame just as the decoder does. The list goes to the error pipe, behind
  // FFmpeg's report on its input, which tells the picture's format; each
  // packet's line is written whole, so no message can split one.
  try {
    const detail::CompletedRun run = detail::run_hidden(
        {*ffmpeg, "-nostdin", "-hide_banner", "-nostats", "-v", "info", "-i", detail::ffmpeg_file_arg(path), "-map",
         "0:V:0", "-c", "copy", "-flush_packets", "1", "-f", "framecrc", "pipe:2"});
    if (run.returncode != 0) return {};
    return {parse_framecrc(run.stderr_bytes), parse_picture_format(run.stderr_bytes),
            count_video_tracks(run.stderr_bytes)};
  } catch (const std::system_error&) {
    return {};
  }
}

bool size_changes(const std::filesystem::path& path) {
  const auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) return false;
  // Key frames only, decoded at their own size (FFmpeg would otherwise scale
  // them all to the first one's); a frame's byte count in grey is its area.
  try {
    const detail::CompletedRun run = detail::run_hidden(
        {*ffmpeg, "-nostdin", "-v", "quiet", "-skip_frame", "nokey", "-i", detail::ffmpeg_file_arg(path), "-map",
         "0:V:0", "-an", "-autoscale", "0", "-fps_mode", "passthrough", "-c:v", "rawvideo", "-pix_fmt", "gray",
         "-f", "framecrc", "pipe:2"});
    std::optional<long long> first;
    size_t at = 0;
    const std::string& text = run.stderr_bytes;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      const auto packet = detail::parse_framecrc_packet(line);
      if (!packet) continue;
      if (!first) first = packet->size;
      if (packet->size != *first) return true;
    }
  } catch (const std::system_error&) {
  }
  return false;
}

FrameTimes read_frame_times(const std::filesystem::path& path, cv::VideoCapture& cap) {
  FrameTimes times;
  const long long counted = backend_count(cap);
  PacketScan scan = scan_packets(path);
  times.seconds = std::move(scan.times);
  times.format = scan.format;
  times.video_tracks = scan.video_tracks;
  if (times.seconds.empty()) {
    times.frame_count = counted;
    times.seekable = counted > 0;
  } else {
    times.frame_count = static_cast<long long>(times.seconds.size());
    times.seekable = counted == times.frame_count && constant_rate(times.seconds);
  }
  return times;
}

bool constant_rate(const std::vector<double>& seconds) {
  if (seconds.size() < 3) return true;
  const double step = (seconds.back() - seconds.front()) / static_cast<double>(seconds.size() - 1);
  for (size_t i = 1; i < seconds.size(); ++i) {
    if (std::fabs(seconds[i] - seconds[i - 1] - step) > step * 0.1) return false;
  }
  return true;
}

std::optional<long long> seek_towards(cv::VideoCapture& cap, long long n, bool seekable) {
  if (n <= 0) return 0;
  if (seekable) {
    cap.set(cv::CAP_PROP_POS_FRAMES, static_cast<double>(n));
    const long long landed = std::llround(cap.get(cv::CAP_PROP_POS_FRAMES));
    if (landed >= 0 && landed <= n) return landed;
  }
  // From the start: the reader counts its way there.
  cap.set(cv::CAP_PROP_POS_FRAMES, 0.0);
  if (std::llround(cap.get(cv::CAP_PROP_POS_FRAMES)) != 0) return std::nullopt;
  return 0;
}

namespace {

// Reads past the end of the packets before a source counts as ended: the
// decoder may still give the frames it holds back.
constexpr long long READS_PAST_THE_PACKETS = 8;

}  // namespace

FrameReader::FrameReader(cv::VideoCapture& cap, const FrameTimes* times, long long at,
                         std::optional<long long> limit, std::optional<long long> from)
    : cap_(cap),
      at_(std::max(0LL, at)),
      from_(std::max(at_, from.value_or(at_))),
      want_(limit ? std::max(0LL, *limit) : std::numeric_limits<long long>::max()),
      next_(at_) {
  if (times && !times->seconds.empty()) {
    // Only a count from the packets is trusted; the backend's may be a guess.
    total_ = static_cast<long long>(times->seconds.size());
    seconds_ = times->seconds;
  }
  // OpenCV's seek stops short where it cannot decode a frame on its way:
  // that frame's place comes free among the next ones.
  if (at_ > 0 && at_ < from_) owed_ = 1;
}

std::optional<cv::Mat> FrameReader::next() {
  while (ready_.empty() && !done_) {
    try {
      step();
    } catch (...) {
      // The frames read before the failure still go out, then the failure.
      failure_ = std::current_exception();
      release_held();
      done_ = true;
    }
  }
  if (ready_.empty()) {
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    return std::nullopt;
  }
  auto [number, frame] = std::move(ready_.front());
  ready_.pop_front();
  number_ = number;
  return frame;
}

long long FrameReader::upcoming() const { return std::max(from_, ready_.empty() ? next_ : ready_.front().first); }

void FrameReader::pass_to(long long n) {
  from_ = std::max(from_, n);
  while (!ready_.empty() && ready_.front().first < from_) ready_.pop_front();
}

void FrameReader::give_out(cv::Mat frame, bool stand_in) {
  const bool wanted = next_ >= from_ && delivered_ < want_;
  const long long number = next_++;
  if (!wanted) return;
  ready_.emplace_back(number, std::move(frame));
  ++delivered_;
  if (stand_in) ++stood_in_;
}

void FrameReader::release_held() {
  if (!holding_) return;
  holding_ = false;
  const bool kept = next_ >= from_ && owed_ + failed_in_a_row_ > 0;
  last_ = kept ? held_.clone() : cv::Mat();
  give_out(std::move(held_), false);
  held_ = cv::Mat();
}

std::optional<long long> FrameReader::place_by_time(double seconds) const {
  const auto n = static_cast<long long>(seconds_.size());
  if (n < 2 || !offset_ || !std::isfinite(seconds)) return std::nullopt;
  const double step = (seconds_.back() - seconds_.front()) / static_cast<double>(n - 1);
  if (!(step > 0.0)) return std::nullopt;
  const double target = seconds_.front() + (seconds - *offset_);
  auto at = std::lower_bound(seconds_.begin(), seconds_.end(), target);
  if (at == seconds_.end() || (at != seconds_.begin() && target - *(at - 1) < *at - target)) --at;
  if (std::fabs(*at - target) > step / 2.0) return std::nullopt;
  return static_cast<long long>(at - seconds_.begin());
}

void FrameReader::step() {
  if (ended_ || delivered_ + (holding_ && next_ >= from_ ? 1 : 0) >= want_) {
    release_held();
    // Frames lost before a later one whose time placed it right after the
    // frames before (a decoder hands its last frames out late) lie at the
    // end. Failed reads after the last frame stood for nothing: they may
    // just as well be the end of the stream.
    if (total_ >= 0 && !last_.empty()) {
      const long long tail = std::min(owed_, total_ - next_);
      for (long long i = 0; i < tail; ++i) give_out(last_.clone(), true);
    }
    last_ = cv::Mat();
    done_ = true;
    return;
  }
  // Frames before `from` are only decoded, not turned into pictures, where
  // the capture can: its grab, then retrieve for a frame that is wanted.
  const bool passing = next_ + (holding_ ? 1 : 0) < from_;
  // A new buffer for every frame: the one before may still be in use.
  cv::Mat frame;
  ++reads_;
  const bool decoded = passing ? cap_.grab() : cap_.read(frame) && !frame.empty();
  if (!decoded) {
    ++failed_in_a_row_;
    release_held();
    ended_ = total_ >= 0 ? reads_ > total_ - at_ + READS_PAST_THE_PACKETS : failed_in_a_row_ > FAILED_READS_AT_THE_END;
    return;
  }
  // A frame after failed reads: they were frames that could not be decoded.
  owed_ += failed_in_a_row_;
  failed_in_a_row_ = 0;
  const double seconds = cap_.get(cv::CAP_PROP_POS_MSEC) / 1000.0;
  if (!offset_) {
    // The first read gives the frame the capture stands on, which sets the
    // capture's clock against the frame times, unless a seek stopped short
    // of where it was sent; after a failed first read, or such a seek, the
    // clocks are taken to agree.
    const bool known = reads_ == 1 && (at_ == 0 || at_ == from_) &&
                       at_ < static_cast<long long>(seconds_.size()) && std::isfinite(seconds);
    offset_ = known ? seconds - (seconds_[static_cast<size_t>(at_)] - seconds_.front()) : 0.0;
  }
  release_held();
  // The failed reads before this frame stood for frames before it, as many
  // as its time leaves room for; without a time, all of them.
  long long gap = owed_;
  if (const auto place = place_by_time(seconds); place && *place >= next_) gap = std::min(gap, *place - next_);
  if (passing && next_ + gap >= from_ && (!cap_.retrieve(frame) || frame.empty())) {
    ++failed_in_a_row_;
    return;
  }
  // A backend that hands out its own memory must not have it passed on.
  if (!frame.empty() && !frame.u) frame = frame.clone();
  // At the very start there is no frame before: the next good one stands in.
  const cv::Mat& stand_in = last_.empty() ? frame : last_;
  for (long long i = 0; i < gap; ++i) give_out(stand_in.clone(), true);
  owed_ -= gap;
  held_ = std::move(frame);
  holding_ = true;
}

namespace {

size_t frame_bytes(const cv::Mat& m) { return static_cast<size_t>(m.rows) * static_cast<size_t>(m.cols) * 3; }

}  // namespace

VideoPreview::VideoPreview(const std::filesystem::path& path, int preview_long_edge)
    : VideoPreview(open_video(path), path, preview_long_edge) {}

VideoPreview::VideoPreview(OpenedVideo video, const std::filesystem::path& path, int preview_long_edge)
    : width(video.width),
      height(video.height),
      path_(path.string()),
      cap_(std::move(video.capture)),
      rotation_(video.rotation),
      preview_long_edge_(preview_long_edge) {
  times_ = read_frame_times(path, *cap_);
  frame_count = times_.frame_count;
  seekable_ = times_.seekable;
  const double rate = cap_->get(cv::CAP_PROP_FPS);
  fps = rate == 0.0 || !std::isfinite(rate) ? 30.0 : rate;
}

VideoPreview::~VideoPreview() {
  try {
    close();
  } catch (...) {
  }
}

double VideoPreview::duration_seconds() const {
  return fps > 0.0 ? static_cast<double>(frame_count) / fps : 0.0;
}

long long VideoPreview::frame_index(double position) const {
  const long long n = std::max(0LL, frame_count - 1);
  const double v = std::nearbyint(position * static_cast<double>(n));
  if (!std::isfinite(v)) return 0;
  return static_cast<long long>(std::clamp(v, -9.0e15, 9.0e15));
}

cv::Mat VideoPreview::downscale(const cv::Mat& frame) const {
  const int long_edge = std::max(frame.rows, frame.cols);
  if (long_edge <= preview_long_edge_) return frame;
  const double scale = static_cast<double>(preview_long_edge_) / long_edge;
  const int w = std::max(1, static_cast<int>(frame.cols * scale));
  const int h = std::max(1, static_cast<int>(frame.rows * scale));
  cv::Mat small;
  cv::resize(frame, small, cv::Size(w, h), 0, 0, cv::INTER_AREA);
  return small;
}

std::optional<cv::Mat> VideoPreview::read(long long index) {
  if (!cap_) return std::nullopt;
  if (!seekable_) return read_on(index);
  long long ahead = next_index_ ? index - *next_index_ : -1;
  if (ahead > 0 && ahead <= SKIP_AHEAD) {
    for (long long i = 0; i < ahead; ++i) {
      if (!cap_->grab()) {
        ahead = -1;
        break;
      }
    }
  }
  if (ahead < 0 || ahead > SKIP_AHEAD) cap_->set(cv::CAP_PROP_POS_FRAMES, static_cast<double>(index));
  return read_here(index);
}

std::optional<cv::Mat> VideoPreview::read_here(long long index) {
  cv::Mat frame;
  if (!cap_->read(frame) || frame.empty()) {
    next_index_.reset();
    return std::nullopt;
  }
  next_index_ = index + 1;
  return apply_rotation(frame, rotation_);
}

std::optional<cv::Mat> VideoPreview::read_on(long long index) {
  // Frame numbers cannot be sought here: read on, or start over from the
  // first frame for a frame behind the position.
  if (!reader_ || index < reader_->upcoming()) {
    next_index_.reset();
    reader_.reset();
    OpenedVideo again;
    try {
      again = open_video(path_);
    } catch (const VideoOpenError&) {
      return std::nullopt;
    }
    cap_->release();
    cap_ = std::move(again.capture);
    reader_.emplace(*cap_, &times_);
  }
  reader_->pass_to(index);
  std::optional<cv::Mat> frame = reader_->next();
  if (!frame || reader_->number() != index) {
    reader_.reset();
    return std::nullopt;
  }
  next_index_ = index + 1;
  return apply_rotation(*frame, rotation_);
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

void VideoPreview::run_up_to(long long index) {
  const long long start = std::max(0LL, index - STEP_BACK_RUN + 1);
  for (long long i = start; i <= index; ++i) {
    if (is_cached(i)) continue;
    std::optional<cv::Mat> frame = read(i);
    if (!frame) return;
    cv::Mat small = downscale(*frame);
    // A frame that was not reduced may share its pixels with the decoder's.
    remember(i, small.data == frame->data && small.data != nullptr ? small.clone() : small);
  }
}

std::optional<cv::Mat> VideoPreview::frame_at(double position, bool downscale_on) {
  if (!cap_) return std::nullopt;
  if (frame_count <= 0) {
    next_index_.reset();
    cv::Mat frame;
    if (!cap_->read(frame) || frame.empty()) return std::nullopt;
    cv::Mat upright = apply_rotation(frame, rotation_);
    return downscale_on ? downscale(upright).clone() : upright.clone();
  }
  const long long index = frame_index(position);
  const bool stepped_back = last_index_ && index == *last_index_ - 1;
  last_index_ = index;
  if (!downscale_on) {
    std::optional<cv::Mat> frame = read(index);
    if (frame) return frame->clone();
    return std::nullopt;
  }
  if (is_cached(index)) {
    touch(index);
    return index_[index]->second.clone();
  }
  if (stepped_back) {
    run_up_to(index);
    if (is_cached(index)) return index_[index]->second.clone();
  }
  std::optional<cv::Mat> frame = read(index);
  if (!frame) return std::nullopt;
  cv::Mat small = downscale(*frame);
  if (small.data == frame->data) small = small.clone();
  remember(index, small);
  return small.clone();
}

void VideoPreview::close() {
  reader_.reset();
  if (cap_) {
    cap_->release();
    cap_.reset();
  }
  cache_.clear();
  index_.clear();
  cache_size_ = 0;
}

}  // namespace vandrell
