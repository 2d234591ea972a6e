#include "decode/frame_reader.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace vandrell {

namespace {

constexpr double BEFORE_EVERYTHING = -std::numeric_limits<double>::infinity();
// A seek aims a little past the key frame's time, so that rounding to the
// container's clock cannot land it on the key frame before.
constexpr double SEEK_SLACK = 1.0e-4;
// Seeks after the first one that lands past the wanted frame, each aiming
// twice as far back, before reading from the first frame.
constexpr int SEEKS_BACK = 6;

}  // namespace

FrameReader::FrameReader(VideoSource& source, const FrameTimes* times, long long from, std::optional<long long> limit)
    : source_(source),
      from_(std::max(0LL, from)),
      want_(limit ? std::max(0LL, *limit) : std::numeric_limits<long long>::max()),
      next_(from_) {
  if (times && !times->seconds.empty()) {
    // Only a count from the packets is trusted; the container's may be a guess.
    total_ = static_cast<long long>(times->seconds.size());
    seconds_ = times->seconds;
    keys_ = times->key_seconds;
    if (times->leading_left_out) shown_from_ = seconds_.front() - spacing() / 2.0;
    // Learnt once, by the index: wherever the source stands, its start is
    // its first packet.
    if (times->start_by_reading) source_.reach_start_by_reading();
  }
  if (from_ == 0) {
    positioned_ = true;
    next_ = 0;
  }
}

double FrameReader::seek_point(long long n) const {
  const double t = seconds_[static_cast<size_t>(std::clamp(n, 0LL, total_ - 1))];
  if (keys_.empty()) return t;
  auto key = std::upper_bound(keys_.begin(), keys_.end(), t + SEEK_SLACK);
  return key == keys_.begin() ? BEFORE_EVERYTHING : *(key - 1);
}

bool FrameReader::position() {
  if (positioned_ || seeks_ > 0) return true;
  ++seeks_;
  if (seconds_.empty()) {
    // Without times a frame is found only by counting from the first.
    positioned_ = true;
    next_ = 0;
    at_start_ = true;
    return source_.seek(BEFORE_EVERYTHING);
  }
  aim_ = from_start_ ? BEFORE_EVERYTHING : seek_point(from_);
  at_start_ = !(aim_ > seconds_.front());
  return source_.seek(at_start_ ? BEFORE_EVERYTHING : aim_ + SEEK_SLACK);
}

std::optional<cv::Mat> FrameReader::next() {
  while (ready_.empty() && !done_) {
    try {
      step();
    } catch (...) {
      // The frames read before the failure still go out, then the failure.
      failure_ = std::current_exception();
      release_held(false);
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

std::deque<std::pair<long long, std::unique_ptr<KeptFrame>>> FrameReader::take_passed() {
  passed_bytes_ = 0;
  return std::exchange(passed_, {});
}

void FrameReader::keep(long long number) {
  std::unique_ptr<KeptFrame> kept = source_.keep();
  if (!kept) return;
  passed_bytes_ += kept->bytes();
  passed_.emplace_back(number, std::move(kept));
  while (passed_bytes_ > keep_bytes_ && !passed_.empty()) {
    passed_bytes_ -= passed_.front().second->bytes();
    passed_.pop_front();
  }
}

void FrameReader::give_out(cv::Mat frame, bool stand_in) {
  const bool wanted = next_ >= from_ && delivered_ < want_;
  const long long number = next_++;
  if (!wanted) return;
  ready_.emplace_back(number, std::move(frame));
  ++delivered_;
  if (stand_in && number >= counted_from_ && number <= counted_to_) ++stood_in_;
}

void FrameReader::release_held(bool keep) {
  if (!holding_) return;
  holding_ = false;
  last_ = keep && next_ >= from_ ? held_.clone() : cv::Mat();
  give_out(std::move(held_), false);
  held_ = cv::Mat();
}

double FrameReader::spacing() const {
  const auto n = static_cast<long long>(seconds_.size());
  return n > 1 ? (seconds_.back() - seconds_.front()) / static_cast<double>(n - 1) : 1.0;
}

std::optional<long long> FrameReader::place_by_time(double seconds, std::optional<long long> expected) const {
  const auto n = static_cast<long long>(seconds_.size());
  if (n == 0 || !std::isfinite(seconds)) return std::nullopt;
  const double step = spacing();
  if (!(step > 0.0)) return std::nullopt;
  // Twins take their places in the order they come: the first free one.
  if (expected && *expected >= 0 && *expected < n &&
      std::fabs(seconds_[static_cast<size_t>(*expected)] - seconds) <= twin_seconds(step)) {
    return *expected;
  }
  auto at = std::lower_bound(seconds_.begin(), seconds_.end(), seconds);
  if (at == seconds_.end() || (at != seconds_.begin() && seconds - *(at - 1) < *at - seconds)) --at;
  if (std::fabs(*at - seconds) > step / 2.0) return std::nullopt;
  return static_cast<long long>(at - seconds_.begin());
}

void FrameReader::step() {
  if (!positioned_ && seeks_ == 0 && !position()) {
    done_ = true;
    return;
  }
  if (ended_ || delivered_ + (holding_ && next_ >= from_ ? 1 : 0) >= want_) {
    // Packets at the end that decoded to nothing (the decoder may hand its
    // last frames out after them) are frames lost there: their slots are
    // filled, so that the sound after them stays in step. A source that just
    // holds fewer frames than its packets promise is not padded.
    const long long lost = ended_ && total_ >= 0 ? owed_ + failed_in_a_row_ : 0;
    release_held(lost > 0);
    if (lost > 0 && !last_.empty()) {
      for (long long i = 0; i < lost && next_ < total_ && delivered_ < want_; ++i) give_out(last_.clone(), true);
    }
    last_ = cv::Mat();
    done_ = true;
    return;
  }
  const VideoSource::Read read = source_.decode();
  if (!positioned_) {
    if (settle(read)) take_frame();
    return;
  }
  switch (read) {
    case VideoSource::Read::end:
      ended_ = true;
      return;
    case VideoSource::Read::damaged:
      ++failed_in_a_row_;
      release_held(true);
      if (total_ < 0 && failed_in_a_row_ > FAILED_READS_AT_THE_END) ended_ = true;
      return;
    case VideoSource::Read::frame:
      take_frame();
      return;
  }
}

bool FrameReader::settle(VideoSource::Read read) {
  if (read == VideoSource::Read::damaged) {
    // Before the first frame after a seek to the start they are frames lost there.
    if (at_start_) ++failed_in_a_row_;
    return false;
  }
  const std::optional<long long> place =
      read == VideoSource::Read::frame ? place_by_time(source_.seconds()) : std::nullopt;
  if (at_start_) {
    // From the first frame: what its time does not tell, the reads count.
    positioned_ = true;
    next_ = 0;
    if (read == VideoSource::Read::end) ended_ = true;
    return read == VideoSource::Read::frame;
  }
  if (place && *place <= from_) {
    positioned_ = true;
    next_ = *place;
    return true;
  }
  // Past the wanted frame (the container seeks by bytes), a frame without a
  // time, or nothing at all: aim further back, in the end at the first frame.
  ++seeks_;
  const double back = std::ldexp(1.0, seeks_ - 2);
  aim_ = place && seeks_ <= SEEKS_BACK + 1 ? std::min(aim_, seek_point(from_)) - back : BEFORE_EVERYTHING;
  if (!keys_.empty() && aim_ > BEFORE_EVERYTHING) {
    auto key = std::upper_bound(keys_.begin(), keys_.end(), aim_ + SEEK_SLACK);
    aim_ = key == keys_.begin() ? BEFORE_EVERYTHING : *(key - 1);
  }
  at_start_ = !(aim_ > seconds_.front());
  failed_in_a_row_ = 0;
  if (!source_.seek(at_start_ ? BEFORE_EVERYTHING : aim_ + SEEK_SLACK)) ended_ = positioned_ = true;
  return false;
}

void FrameReader::take_frame() {
  const long long expected = next_ + (holding_ ? 1 : 0);
  // A frame shown before the first key frame, which the index left out:
  // none of the video's, as the reads that failed before it.
  if (source_.seconds() < shown_from_) {
    failed_in_a_row_ = 0;
    return;
  }
  owed_ += failed_in_a_row_;
  failed_in_a_row_ = 0;
  const std::optional<long long> place = place_by_time(source_.seconds(), expected);
  // A frame whose place is taken already: given out before.
  if (place && *place < expected) return;
  // The frames between the last one and this one, by its time; without a
  // time, as many as failed reads came before it.
  const long long gap = place ? *place - expected : owed_;
  owed_ -= std::min(owed_, gap);
  release_held(gap > 0);
  // Frames before the first wanted one are only decoded, not turned into
  // pictures; none of them stands in for a wanted one.
  cv::Mat frame;
  if (next_ + gap >= from_) {
    frame = source_.picture();
    if (frame.empty()) {
      ++failed_in_a_row_;
      return;
    }
  } else if (keep_bytes_ > 0) {
    // Its number is told: the frames before it go out first.
    keep(next_ + gap);
  }
  // At the very start there is no frame before: the next good one stands in.
  const cv::Mat& stand_in = last_.empty() ? frame : last_;
  for (long long i = 0; i < gap; ++i) give_out(stand_in.clone(), true);
  held_ = std::move(frame);
  holding_ = true;
}

}  // namespace vandrell
