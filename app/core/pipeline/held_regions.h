#pragma once
// The regions held over one frame from the frames around it, as the export
// lays them and the window's preview shows them: from a plan's entries, or
// from detections the box tracker follows.

#include "anonymise/masking.h"
#include "detect/box_utils.h"
#include "detect/face_detector.h"
#include "exemption/exemption.h"
#include "exemption/region_tracker.h"
#include "pipeline/region_hold.h"
#include "pipeline/video_analysis.h"
#include "services/settings.h"

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace vandrell {

// Where the tracks a hold follows come from; their numbers are each source's own.
inline constexpr int PLAN_TRACKS = 0;
inline constexpr int DETECTED_TRACKS = 1;  // a tracker over the frames detected
inline constexpr int LONE_FACES = 2;       // faces without a person in plan frames of the head-only scope

// The sightings of plan frame `index` (whole persons): every detected entry of
// an enabled class, scaled by `scale` into a width x height frame and grown
// as it is anonymised; a kept person's, or one that `masks` deselect, bounds
// its track but is not covered. Empty outside the plan.
std::vector<Sighting> plan_sightings(const exemption::Plan& plan, long long index, const Settings& settings,
                                     int width, int height, const MaskSet* masks,
                                     std::pair<double, double> scale = {1.0, 1.0});

// The sightings of a plan frame's head-only view (plan_frame_heads): the heads
// of detected entries, the visible ones not covered. Heads of nobody are the
// caller's (they have no plan track).
std::vector<Sighting> head_sightings(const std::vector<PlanDetection>& blur, const std::vector<PlanDetection>& free,
                                     const Settings& settings, int width, int height, const MaskSet* masks);

// This frame's detections as the tracker follows them, grown as they are
// anonymised; a box the tracker only carries is no sighting.
std::vector<Sighting> tracked_sightings(exemption::RegionTracker& tracker, int source,
                                        const std::vector<Detection>& detections, int width, int height,
                                        const Settings& settings);

// How far the export looks beside a frame it anonymises at `fps` with a
// hold of `hold` frames (none: hold_frames(fps)): the frames before it (the
// frame memory, the hold and the motion before a hold) and after it (as far
// as the frame waits).
struct FramesBeside {
  long long before = 0;
  long long after = 0;
};
FramesBeside frames_beside(double fps, std::optional<int> hold = std::nullopt);

// The frame memory: a detected (enlarged) box stays in effect FRAME_MEMORY
// frames, its own included.
class FrameMemory {
 public:
  // The next frame's fresh boxes; the older ones age by a frame.
  void update(const std::vector<Box>& fresh);
  // The boxes in effect, fresh ones first.
  std::vector<Box> boxes() const;

 private:
  struct Remembered {
    Box box;
    int left = 0;  // frames it stays in effect
  };
  std::vector<Remembered> remembered_;
};

// Plan frame `index` of a width x height `frame` (plan boxes scaled by
// `scale`) as the export anonymises it: the detections of enabled classes,
// less the kept persons' and those `masks` deselect; in the head-only scope
// the heads found with the face search `faces` (none: estimated from the
// person boxes), among them in `lone` the faces of nobody in the plan; and
// the sightings the hold follows. Outside the head-only scope `frame` is not
// looked at.
struct PlanFrameRegions {
  std::vector<Detection> detections;
  std::vector<Detection> lone;
  std::vector<Sighting> sightings;
};
PlanFrameRegions plan_frame_regions(const cv::Mat& frame, const exemption::Plan& plan, long long index,
                                    const Settings& settings, FaceDetector* faces, const MaskSet* masks, int width,
                                    int height, std::pair<double, double> scale = {1.0, 1.0});

// The frames of the video by number, as the caller shows them; none where
// one cannot be had.
using FramesByNumber = std::function<std::optional<cv::Mat>(long long index)>;

// The boxes the export holds over plan frame `index` of a width x height
// frame (plan boxes scaled by `scale`), at `fps`, for an export of the range
// `first` .. `last` (outside it: none). The frames around are taken as the
// export takes them, also beyond the range's ends. In the head-only scope
// their heads are found in `frames` with `faces`, and the faces of nobody
// in the plan are held as the export does; where a frame cannot be had its
// heads are estimated from the person boxes.
std::vector<Box> plan_held_boxes(const exemption::Plan& plan, long long index, const Settings& settings, int width,
                                 int height, double fps, const MaskSet* masks, std::pair<double, double> scale,
                                 long long first, long long last, const FramesByNumber& frames = {},
                                 FaceDetector* faces = nullptr);
// plan_held_boxes of any plan frame at the plan's own size, without frames
// (heads estimated), for an export of `first` .. `last`: what the marks, the
// tags and the count of kept persons see covered besides the plan's boxes.
// Holds references to `plan` and `masks`.
HeldOver held_over(const exemption::Plan& plan, const Settings& settings, int width, int height, double fps,
                   const MaskSet* masks, long long first, long long last);
// The same at the size and rate of `analysis`, for an export of `bounds`.
HeldOver held_over(const exemption::Plan& plan, const Settings& settings, const VideoAnalysis& analysis,
                   const MaskSet* masks, const FrameRange& bounds);

// Every box the export anonymises plan frame `index` with, in its order: its
// own (in the head-only scope with the faces of nobody it remembers, merged)
// and those held over it, merged. Arguments as for plan_held_boxes.
std::vector<Box> plan_frame_boxes(const exemption::Plan& plan, long long index, const Settings& settings, int width,
                                  int height, double fps, const MaskSet* masks, std::pair<double, double> scale,
                                  long long first, long long last, const FramesByNumber& frames = {},
                                  FaceDetector* faces = nullptr);

// The boxes held over frame `index` from the detections of the consecutive
// frames `first` .. first + size - 1 around it (as the export takes them:
// enabled classes, heads in the head-only scope, the ones masks deselect
// left out), followed by a fresh box tracker.
std::vector<Box> detected_held_boxes(const std::vector<std::vector<Detection>>& around, long long first,
                                     long long index, const Settings& settings, int width, int height, double fps);

}  // namespace vandrell
