#pragma once
// Person exemption: keeps the persons the user picked in a video visible.
//
// Two passes. The analysis follows every box of every frame with the
// `RegionTracker`, cuts the tracks into segments at scene cuts and identity
// swaps, and samples how each person looks (`PersonReid`). The plan then links
// the segments to the picked persons (`Anchor`) and says, per frame, which
// boxes stay visible. When in doubt, anonymise: an uncertain link is never
// made, so the failure case is a picked person blurred for a stretch, never a
// stranger left visible.

#include <opencv2/core.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include "detect/box_utils.h"

#include <utility>
#include <vector>

namespace vandrell::exemption {

// A rectangle in floating-point pixels of the upright full-size video frame,
// x2 and y2 exclusive. Floats because the tracker smooths boxes over frames.
using Box = vandrell::BoxF;

// How a person looks: a unit vector of the re-identification network.
using Feature = std::vector<float>;

inline constexpr const char* REID_MODEL_NAME = "person-reidentification-retail-0286";
inline constexpr double LOOSE = 0.4;    // short-break rule: best feature distance below this
inline constexpr double STRICT = 0.3;   // reach rule: best feature distance below this
inline constexpr double SWAP = 0.35;    // a new sample farther than this from the last ends the segment
inline constexpr double REENTRY = 0.2;  // mean vector closer than this to the reference re-enters
inline constexpr int REENTRY_MIN_SAMPLES = 3;
inline constexpr double SEED_OVERLAP = 0.45;  // IoU of anchor box and detected box
inline constexpr double SEED_WINDOW = 0.1;    // seconds around the anchor's time
inline constexpr int SAMPLE_INTERVAL = 5;     // frames between samples of a lone box
inline constexpr double SHORT_GAP = 0.4;      // seconds
inline constexpr double LONG_GAP = 1.5;       // seconds
inline constexpr double SCENE_CUT = 0.1;      // mean absolute grey difference, 0..1
struct CropSize {
  int width;
  int height;
};
inline constexpr CropSize MIN_CROP{16, 32};
// A detected box whose width, height or aspect ratio changes by more than this
// factor against its segment's last box has merged with, or split from, a
// neighbour: its entries are in doubt until the box is back within the factor.
inline constexpr double SIZE_JUMP = 1.5;

// Intersection over union, 0..1; 0 for empty or non-finite boxes.
double iou(const Box& a, const Box& b);
// True when the interiors overlap; touching edges do not count.
bool intersects(const Box& a, const Box& b);
// Cosine distance 1 - a·b of two unit vectors of equal length (0 same, 2 opposite).
// Throws std::invalid_argument for vectors of different lengths.
double distance(const Feature& a, const Feature& b);

// A person picked in the preview: the click's id, the shown frame's time
// (seconds) and the clicked box.
struct Anchor {
  int id = 0;
  double time = 0.0;
  Box box;
  std::string class_name = "person";

  bool operator==(const Anchor&) const = default;
};

// Why a click seeds nothing.
enum class SeedRefusal {
  none,          // it seeds a segment
  not_found,     // no detected box of the class at this place in the clicked frame
  other_person,  // another box of the class overlaps the clicked place as much
  uncertain,     // who the box shows is in doubt there (swap, cut, merged box, no look sample)
};

// What a click seeds: one segment, or the reason why none.
struct SeedOutcome {
  std::optional<int> segment;
  SeedRefusal refusal = SeedRefusal::not_found;
};

// The status line's text for a refused click, German source text (UTF-8) for
// tr(); with `naming`, the text that names where the person would be taken,
// "{time}" standing for that frame's time, for trf().
const char* refusal_text(SeedRefusal refusal, bool naming = false);

// How far from a refused click a frame where the same person would be taken
// is looked for, seconds either way.
inline constexpr double NEARBY = 3.0;

// One tracked box of one frame, with the number of its track segment.
struct Entry {
  int segment = 0;
  Box box;
  int track = 0;
  std::string class_name;
  bool detected = true;  // false: the tracker carried the box through a frame without a hit

  bool operator==(const Entry&) const = default;
};

using FrameEntries = std::vector<Entry>;
using Frames = std::vector<FrameEntries>;
// Anchor id to the segments it frees, in the order the anchors were planned.
using AnchorSegments = std::vector<std::pair<int, std::set<int>>>;

// Which boxes stay visible in which frame. Every plan of one analysis shares
// the analyser's frame lists, which nobody changes after the analysis.
struct Plan {
  std::shared_ptr<const Frames> frames;
  std::set<int> exempt;
  AnchorSegments by_anchor;

  int frame_count() const;
  // The entries of the frame that are not exempt, in stored order; pointers
  // into the plan's own frame lists. Throws std::out_of_range outside
  // 0 .. frame_count() - 1.
  std::vector<const Entry*> boxes_to_blur(int frame_index) const;
  bool is_exempt(const Entry& entry) const;
  std::vector<int> anchors_for(const Entry& entry) const;
  std::vector<bool> exempt_frames() const;
  // The segments the anchor frees, or nullptr when it found nobody.
  const std::set<int>* segments_of(int anchor_id) const;
};

// ---------------------------------------------------------------- tracker

// One box followed by the region tracker.
struct Tracked {
  int id = 0;
  std::string class_name;
  Box box;
  int missed = 0;  // consecutive updates without a detection, this one included

  bool operator==(const Tracked&) const = default;
};

// A detection handed to the tracker: class name and box.
using ClassBox = std::pair<std::string, Box>;

// Keeps detected boxes alive from frame to frame under a stable number. The
// number means "the same box as before", not "the same person": the
// analysis tells persons apart. One tracker serves one pass over one video.
class RegionTracker {
 public:
  explicit RegionTracker(int max_missed = 2, double smoothing = 0.85);

  std::vector<Tracked> update(const std::vector<ClassBox>& detections);

  int max_missed() const { return max_missed_; }
  double smoothing() const { return smoothing_; }

 private:
  std::vector<Tracked> tracks_;
  int next_id_ = 1;
  int max_missed_;
  double smoothing_;
};

// --------------------------------------------------------- re-identification

// Source of feature vectors; the analysis takes its samples through it.
class Reidentifier {
 public:
  virtual ~Reidentifier() = default;
  // The unit feature vector of the person in `box` of the BGR `frame`, or
  // nullopt when none can be made.
  virtual std::optional<Feature> vector(const cv::Mat& frame, const Box& box) = 0;
};

// The person re-identification network on OpenVINO. Belongs to the thread of
// one analysis pass; not shared.
class PersonReid final : public Reidentifier {
 public:
  // Reads and compiles the IR model (.bin beside the .xml) through the
  // OpenVINO plug-in, each inference on `threads` threads (0: the inference
  // budget). Throws RuntimeLoadError when the runtime cannot be loaded,
  // std::runtime_error when the model cannot be read or compiled.
  explicit PersonReid(const std::filesystem::path& model_xml, const std::string& device = "CPU", int threads = 0);
  ~PersonReid() override;
  PersonReid(const PersonReid&) = delete;
  PersonReid& operator=(const PersonReid&) = delete;

  // nullopt for a crop below MIN_CROP after clipping to the frame, and for an
  // output of zero or non-finite length.
  std::optional<Feature> vector(const cv::Mat& frame, const Box& box) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// --------------------------------------------------------------- analysis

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

struct PlanIndex;  // what one plan() call derives once from the segments

// The crop that re-identification reads: whole pixels, truncated toward zero
// and clipped to a frame of `width` x `height`; nullopt below MIN_CROP.
std::optional<cv::Rect> reid_crop(const Box& box, int width, int height);
// `values` divided by their Euclidean length; nullopt for a zero or
// non-finite length.
std::optional<Feature> unit_feature(const float* values, std::size_t count);
// The network input of a BGR crop: stretched to 128 x 256, planar B, G, R
// floats 0..255, 3 * 256 * 128 values written to `out`.
void reid_input(const cv::Mat& crop, float* out);

}  // namespace detail

// First pass: records every tracked box of every frame with its segment
// number and samples persons' appearance. Filled by one thread (`skip`,
// `add`); afterwards only read, and `plan` may run on several threads at once.
class ExemptionAnalyzer {
 public:
  // `reid` must not be null. `fps` not greater than 0 or not finite becomes 30.
  ExemptionAnalyzer(std::vector<Anchor> anchors, std::shared_ptr<Reidentifier> reid, double fps,
                    const std::vector<std::string>& classes = {"person"});

  int frame_count() const { return static_cast<int>(times_.size()); }
  std::shared_ptr<const Frames> frames() const { return frames_; }
  const std::vector<double>& times() const { return times_; }
  double fps() const { return fps_; }
  const std::set<std::string>& classes() const { return classes_; }
  const std::vector<detail::Segment>& segments() const { return segments_; }

  // Records the next frame: its time in seconds, the tracker's boxes, and the
  // upright full-size BGR frame the boxes refer to.
  void add(double time, const std::vector<Tracked>& tracked, const cv::Mat& frame);
  // Records a frame ahead of an analysed range as empty (only before the first add).
  void skip(double time);

  // Ends the analysis: the open segments' ends are checked with a last look
  // sample, then the network is released (an analysis is kept long after its
  // pass). add() after close() throws std::logic_error.
  void close();

  // The plan for the anchors given at construction.
  Plan finish() const;
  // The one segment a click frees: the best-overlapping detected box of the
  // clicked frame (the frame nearest the anchor's time within SEED_WINDOW),
  // or why it frees none.
  SeedOutcome seed_outcome(const Anchor& anchor) const;
  // For a click that frees nobody: the nearest frame within NEARBY (the
  // earlier on a tie) where a click on the same person would be taken, as
  // the anchor of that click (same id and class; that frame's time and the
  // person's box there). The same person: the clicked box's segment, when it
  // was looked at. nullopt when there is none, or the click is taken.
  std::optional<Anchor> nearby_anchor(const Anchor& anchor) const;
  // Links each anchor to its segments. Leaves the analyser unchanged.
  Plan plan(const std::vector<Anchor>& anchors) const;

 private:
  int new_segment(const Tracked& t, int frame);
  bool is_cut(const cv::Mat& frame);
  // The frame a click means (the nearest within SEED_WINDOW) and its
  // best-overlapping detected box of the anchor's class, when there is one.
  std::optional<std::pair<std::size_t, const Entry*>> clicked_entry(const Anchor& anchor) const;
  bool swapped(const detail::Segment& seg, const Feature& vector) const;
  void take_sample(int si, int frame, const Feature& vector);
  int to_doubt(int track, int si, int from, int to);
  bool check_end(int track, int si);
  std::set<int> follow(const std::set<int>& seed, const detail::PlanIndex& index) const;
  detail::PlanIndex index_for_plan() const;
  // The best feature distance when the later segment continues the earlier.
  std::optional<double> continues(const detail::Segment& a, const detail::Segment& b) const;

  std::vector<Anchor> anchors_;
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
};

}  // namespace vandrell::exemption
