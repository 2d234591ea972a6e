#pragma once
// The regions held over one frame from the frames around it, as the export
// lays them and the window's preview shows them: from a plan's entries, or
// from detections the box tracker follows.

#include "anonymise/masking.h"
#include "detect/box_utils.h"
#include "exemption/exemption.h"
#include "exemption/region_tracker.h"
#include "pipeline/region_hold.h"
#include "pipeline/video_analysis.h"
#include "services/settings.h"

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

// The boxes the export holds over plan frame `index` of a width x height
// frame (plan boxes scaled by `scale`), at `fps`. Only the pass's frames
// `first` .. `last` take part, as an export of that range sees them. In the
// head-only scope the heads of the frames around are estimated from their
// person boxes (no face search there); faces without a person are not held.
std::vector<Box> plan_held_boxes(const exemption::Plan& plan, long long index, const Settings& settings, int width,
                                 int height, double fps, const MaskSet* masks, std::pair<double, double> scale,
                                 long long first, long long last);

// The boxes held over frame `index` from the detections of the consecutive
// frames `first` .. first + size - 1 around it (as the export takes them:
// enabled classes, heads in the head-only scope, the ones masks deselect
// left out), followed by a fresh box tracker.
std::vector<Box> detected_held_boxes(const std::vector<std::vector<Detection>>& around, long long first,
                                     long long index, const Settings& settings, int width, int height, double fps);

}  // namespace vandrell
