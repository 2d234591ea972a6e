#pragma once
// Person exemption: keeps the persons the user picked in a video visible.
//
// Two passes. The analysis (`ExemptionAnalyzer`) follows every box of every
// frame with the `RegionTracker`, cuts the tracks into segments at scene cuts
// and identity swaps, and samples how each person looks (`PersonReid`). The
// plan then links the segments to the picked persons (`Anchor`) and says, per
// frame, which boxes stay visible. When in doubt, anonymise: an uncertain link
// is never made, so the failure case is a picked person blurred for a
// stretch, never a stranger left visible.
//
// What they all speak of: boxes, looks, the thresholds, clicks and plans.

#include "detect/box_utils.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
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
// Adds `v` into `sum` element by element, in 32-bit floats as the samples are
// kept. Throws std::invalid_argument for vectors of different lengths.
void add_into(Feature& sum, const Feature& v);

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
  // The frame's exempt persons whose box may also hold another person, to be
  // covered after all: another person's box carried through this frame
  // without a sighting and lying mostly (SHARED_INSIDE) inside the kept box;
  // a person tracked apart within SHARED_NEARBY frames before or after, whose
  // box lay mostly inside the kept box of this frame, and whom no covered box
  // of this frame stands in for (SHARED_STANDS_IN); or a box suddenly wider
  // than the person's own (SHARED_WIDER times the median of its segment's
  // sightings nearby). When unsure, covered. Pointers into the plan's own frame lists; throws
  // std::out_of_range as boxes_to_blur does.
  std::vector<const Entry*> shared_kept(int frame_index) const;
};

inline constexpr int SHARED_NEARBY = 10;
inline constexpr double SHARED_INSIDE = 0.5;
inline constexpr double SHARED_STANDS_IN = 0.3;
inline constexpr double SHARED_WIDER = 1.5;

}  // namespace vandrell::exemption
