#pragma once
// The first pass of person exemption: every tracked box of every frame, its
// segment, and samples of persons' looks. What a click frees is planned from
// it in exemption_planner.h.

#include "exemption/exemption.h"
#include "exemption/region_tracker.h"
#include "exemption/reidentification.h"

#include <opencv2/core.hpp>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vandrell::exemption {

namespace detail {

using Sample = std::pair<int, Feature>;  // frame index, feature vector

// One stretch of a track trusted to follow one object.
struct Segment {
  int track = 0;
  std::string class_name;
  int first_frame = 0;
  int last_frame = 0;  // last frame in which the box was detected
  Box first_box;
  Box last_box;
  std::vector<Sample> head;  // first two samples
  std::vector<Sample> tail;  // last two samples, oldest first
  int last_sample_frame = -1;
  std::optional<Feature> total;  // sum of all samples
  int samples = 0;
  std::optional<int> origin;  // on a segment of doubt: the segment it was cut from

  std::optional<Feature> mean() const;
};

}  // namespace detail

// First pass: records every tracked box of every frame with its segment
// number and samples persons' appearance. Filled by one thread (`skip`,
// `add`); afterwards only read, and plans may be made on several threads at once.
class ExemptionAnalyzer {
 public:
  // `reid` must not be null. `fps` not greater than 0 or not finite becomes 30.
  ExemptionAnalyzer(std::shared_ptr<Reidentifier> reid, double fps,
                    const std::vector<std::string>& classes = {"person"});

  int frame_count() const { return static_cast<int>(times_.size()); }
  std::shared_ptr<const Frames> frames() const { return frames_; }
  const std::vector<double>& times() const { return times_; }
  double fps() const { return fps_; }
  const std::set<std::string>& classes() const { return classes_; }
  const std::vector<detail::Segment>& segments() const { return segments_; }
  // Per frame: a scene cut against the frame before.
  const std::vector<char>& cuts() const { return cuts_; }

  // Records the next frame: its time in seconds, the tracker's boxes, and the
  // upright full-size BGR frame the boxes refer to.
  void add(double time, const std::vector<Tracked>& tracked, const cv::Mat& frame);
  // Records a frame ahead of an analysed range as empty (only before the first add).
  void skip(double time);
  // The tracker's boxes and the frame that the add() after the next one
  // brings: the looks they will likely need are fetched while the next add()
  // takes its own. What is recorded stays the same.
  void look_ahead(const std::vector<Tracked>& tracked, const cv::Mat& frame);

  // Ends the analysis: the open segments' ends are checked with a last look
  // sample, then the network is released (an analysis is kept long after its
  // pass). add() after close() throws std::logic_error.
  void close();


 private:
  int new_segment(const Tracked& t, int frame);
  bool is_cut(const cv::Mat& frame);
  // The segment numbered `si`.
  detail::Segment& segment_at(int si);
  // Whether the segment's class is one whose boxes are sampled.
  bool sampled_class(int si) const;

  // The steps of add(), in their order:
  // Ends the open segments a cut closes and those of tracks no longer detected, checking their ends.
  void end_segments(const std::vector<Tracked>& tracked, int index, bool cut);
  // Puts a box whose size jumped in doubt, and takes it back once its size returns.
  void judge_size_jumps(const std::vector<Tracked>& tracked, int index, const cv::Mat& frame);
  // Samples the detected boxes whose look is due, cutting a track where it shows somebody else.
  void take_due_samples(const std::vector<Tracked>& tracked, int index, const cv::Mat& frame);
  // The boxes of `next` (the frame after `index`) whose look will likely be
  // due there, once the looks `due` at `index` are taken.
  std::vector<Box> likely_due(const std::vector<Tracked>& next, int index, const std::vector<Tracked>& tracked,
                              const std::vector<const Tracked*>& due) const;
  // Ends segment `old` at its last sample for a swap seen at `index`; returns the track's new segment.
  int cut_at_swap(const Tracked& t, int old, int index);
  // Records the frame's entries and time and forgets the tracks it no longer holds.
  void record_frame(double time, const std::vector<Tracked>& tracked, int index, bool cut, const cv::Mat& frame);

  bool swapped(const detail::Segment& seg, const Feature& vector) const;
  void take_sample(int si, int frame, const Feature& vector);
  int to_doubt(int track, int si, int from, int to);
  bool check_end(int track, int si);

  std::set<std::string> classes_;
  std::shared_ptr<Reidentifier> reid_;
  double fps_;
  std::vector<detail::Segment> segments_;
  std::map<int, int> current_;  // track id -> its open segment
  // A track whose box jumped in size: its open segment of doubt, the trusted
  // box before the jump, and whether its segment may resume afterwards.
  struct Jump {
    int doubt = 0;
    Box before;
    bool resume = false;
  };
  std::map<int, Jump> jumped_;
  std::vector<char> cuts_;      // per frame: a scene cut against the frame before
  cv::Mat prev_frame_;          // the frame of the latest add(), for end checks
  bool closed_ = false;
  std::shared_ptr<Frames> frames_;
  std::vector<double> times_;
  std::optional<cv::Mat> prev_thumb_;
  // What look_ahead() was given, until the next add() has fetched for it.
  std::optional<std::pair<std::vector<Tracked>, cv::Mat>> ahead_;
};

}  // namespace vandrell::exemption
