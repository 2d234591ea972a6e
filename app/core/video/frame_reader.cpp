#include "video/frame_reader.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace vandrell {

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

}  // namespace vandrell
