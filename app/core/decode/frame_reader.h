#pragma once
// Reading a video frame by frame so that every frame keeps its own number,
// also past frames that cannot be decoded, and getting to a frame first.

#include "decode/frame_times.h"
#include "decode/video_source.h"

#include <opencv2/core.hpp>

#include <cstddef>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vandrell {

// Reads a source so that every frame of it keeps its own number, as players
// do: a frame that cannot be decoded is stood in for by the frame before it
// (by the next good one at the start), so the frames after it keep their
// numbers and times, and picture and sound stay together. A decoded frame's
// number is told by its time, looked up in the source's frame times, else by
// the failed reads before it; twins (frames with one time, twin_seconds)
// take their places in the order the decoder gives them, and a frame shown
// before the first key frame that the index left out is passed over.
//
// To begin at a later frame it seeks to the key frame at or before that
// frame's time and decodes forward, recognising the frame by its time; where
// the first frame after the seek lies past the wanted one (containers that
// seek by bytes), it seeks earlier and tries again.
class FrameReader {
 public:
  // `times`: the source's, from read_frame_times (none: nothing known, the
  // reads alone count, from the source's first frame); `from`: the first
  // frame to deliver, the frames before it passed over undecoded where they
  // can be; `limit`: the most frames to deliver. With `from` 0 the source
  // must stand at its start; otherwise the reader positions it.
  FrameReader(VideoSource& source, const FrameTimes* times, long long from = 0,
              std::optional<long long> limit = std::nullopt);

  // Positions the source for `from` (done by the first next() otherwise).
  // False where the source cannot be positioned at all.
  bool position();
  // Reads from the source's first frame on, instead of seeking (before position()).
  void read_from_start() { from_start_ = true; }
  // The next frame, in a buffer of its own; none at the end (or the limit).
  std::optional<cv::Mat> next();
  // The number of the frame next() gave last; -1 before the first.
  long long number() const { return number_; }
  // The number of the frame next() gives next, unless the source ends first.
  long long upcoming() const;
  // The frames before n are passed over from now on.
  void pass_to(long long n);
  // The frames delivered so far that stood in for one that could not be decoded.
  long long stood_in() const { return stood_in_; }
  // Only stand-ins numbered `from` .. `to` count in stood_in() (before the first next()).
  void count_stand_ins(long long from, long long to) {
    counted_from_ = from;
    counted_to_ = to;
  }
  // The seeks made so far.
  int seeks() const { return seeks_; }
  // From now on the frames passed over before `from` are kept as the source
  // decoded them (where it keeps frames), the latest of them within `bytes`.
  void keep_passed(size_t bytes) { keep_bytes_ = bytes; }
  // The frames kept since the last call, by number, the earliest first.
  std::deque<std::pair<long long, std::unique_ptr<KeptFrame>>> take_passed();

  // Failed reads in a row after which a source of unknown length counts as ended.
  static constexpr int FAILED_READS_AT_THE_END = 64;

 private:
  // One read and what follows from it for the frames ready to go.
  void step();
  // After a seek: the first frame, placed, or the decision to seek earlier.
  bool settle(VideoSource::Read read);
  // A decoded frame, numbered by its time where it can be.
  void take_frame();
  // The frame numbered next_ goes out (or is passed over before `from`).
  void give_out(cv::Mat frame, bool stand_in);
  // The frame decode() gave last, passed over as frame `number`, kept.
  void keep(long long number);
  // The frame held back goes out; a copy stays where a stand-in may need it.
  void release_held(bool keep);
  // The number of the frame shown at `seconds`; twins of the frame
  // `expected` next take that one's place.
  std::optional<long long> place_by_time(double seconds, std::optional<long long> expected = std::nullopt) const;
  // The frames' mean distance in time (1 s for a single frame).
  double spacing() const;
  // The time the seek for frame n aims at: its key frame's.
  double seek_point(long long n) const;

  VideoSource& source_;
  std::vector<double> seconds_;  // the source's frame times in reading order; empty: not known
  std::vector<double> keys_;     // the key frames' times; empty: not known
  // Frames decoded before this time are none of the video's (FrameTimes::leading_left_out).
  double shown_from_ = -std::numeric_limits<double>::infinity();
  long long from_;
  long long want_;               // frames to deliver at most
  long long total_ = -1;         // frames the source's packets hold; -1: not known
  long long next_;               // the number of the next frame to go out
  long long number_ = -1;
  long long delivered_ = 0;
  long long failed_in_a_row_ = 0;
  long long owed_ = 0;           // failed reads before a later frame that no stand-in has filled yet
  long long stood_in_ = 0;
  long long counted_from_ = 0;
  long long counted_to_ = std::numeric_limits<long long>::max();
  int seeks_ = 0;
  bool positioned_ = false;
  double aim_ = 0.0;             // where the last seek aimed
  bool at_start_ = false;        // the last seek went to the first frame
  bool from_start_ = false;
  bool ended_ = false;
  bool done_ = false;
  // Each decoded frame is held back until the read after it, so that the
  // frame before a failed read can be kept for its stand-in. A frame passed
  // over is held without pixels.
  bool holding_ = false;
  cv::Mat held_;
  cv::Mat last_;                 // a copy of the last frame out, while a stand-in may need it
  std::deque<std::pair<long long, cv::Mat>> ready_;  // numbered
  std::exception_ptr failure_;   // raised once the frames before it are out
  size_t keep_bytes_ = 0;
  size_t passed_bytes_ = 0;
  std::deque<std::pair<long long, std::unique_ptr<KeptFrame>>> passed_;
};

}  // namespace vandrell
