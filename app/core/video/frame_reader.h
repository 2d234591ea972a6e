#pragma once
// Reading a video frame by frame so that every frame keeps its own number,
// also past frames that cannot be decoded, and getting to a frame first.

#include "video/frame_times.h"

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <deque>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace vandrell {

// Positions a capture that has delivered no frame yet at frame n or, where
// OpenCV's seek stops short (a frame it cannot decode on the way), before it:
// by that seek where it is `seekable`, read back to see where it landed;
// otherwise, and where the seek went past n, at the first frame. Returns the
// number of the frame the capture stands on, from which a FrameReader reads
// on to n; none when it could not be positioned.
std::optional<long long> seek_towards(cv::VideoCapture& cap, long long n, bool seekable);

// Reads a capture on from where it stands so that every frame of the source
// keeps its own number, as players do: a frame that cannot be decoded is
// stood in for by the frame before it (by the next good one at the start),
// so the frames after it keep their numbers and times, and picture and sound
// stay together. Where a decoded frame belongs is told by its time, checked
// against the source's frame times, else by the failed reads before it; a
// stand-in only ever fills the place of a read that failed before a frame
// that could be decoded.
class FrameReader {
 public:
  // `times`: the source's, from read_frame_times (none: nothing known, the
  // reads alone count); `at`: the number of the frame the capture stands on;
  // `limit`: the most frames to deliver; `from`: the first frame to deliver
  // (at least `at`; the frames before it are passed over undecoded where
  // they can be; none: `at`).
  FrameReader(cv::VideoCapture& cap, const FrameTimes* times, long long at = 0,
              std::optional<long long> limit = std::nullopt, std::optional<long long> from = std::nullopt);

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

  // Failed reads in a row after which a source of unknown length counts as ended.
  static constexpr int FAILED_READS_AT_THE_END = 64;

 private:
  // One read and what follows from it for the frames ready to go.
  void step();
  // The frame numbered next_ goes out (or is passed over before `from`).
  void give_out(cv::Mat frame, bool stand_in);
  // The frame held back goes out; a copy stays where a stand-in may need it.
  void release_held();
  std::optional<long long> place_by_time(double seconds) const;

  cv::VideoCapture& cap_;
  std::vector<double> seconds_;  // the source's frame times in reading order; empty: not known
  long long at_;
  long long from_;
  long long want_;               // frames to deliver at most
  long long total_ = -1;         // frames the source's packets hold; -1: not known
  long long next_;               // the number of the next frame to go out
  long long number_ = -1;
  long long delivered_ = 0;
  long long reads_ = 0;
  long long failed_in_a_row_ = 0;
  long long owed_ = 0;           // failed reads before a later frame that no stand-in has filled yet
  long long stood_in_ = 0;
  std::optional<double> offset_;  // the capture's clock less the frame times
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
};

}  // namespace vandrell
