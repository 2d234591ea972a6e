#include "exemption/region_tracker.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <tuple>

namespace vandrell::exemption {

namespace {

// A track and a detection pair only above this IoU.
constexpr double TRACK_MATCH_IOU = 0.25;

}  // namespace

RegionTracker::RegionTracker(int max_missed, double smoothing)
    : max_missed_(std::max(0, max_missed)),
      // NaN would spread into every box it touches; take the default instead.
      smoothing_(std::isnan(smoothing) ? 0.85 : std::clamp(smoothing, 0.0, 1.0)) {}

std::vector<Tracked> RegionTracker::update(const std::vector<ClassBox>& detections) {
  std::vector<std::tuple<double, std::size_t, std::size_t>> candidates;
  for (std::size_t t = 0; t < tracks_.size(); ++t)
    for (std::size_t d = 0; d < detections.size(); ++d) {
      if (detections[d].first != tracks_[t].class_name) continue;
      const double overlap = iou(tracks_[t].box, detections[d].second);
      if (overlap > TRACK_MATCH_IOU) candidates.emplace_back(overlap, t, d);
    }
  // Highest IoU first; on a tie the later track, then the later detection.
  std::sort(candidates.begin(), candidates.end(), std::greater<>());

  std::vector<bool> track_done(tracks_.size(), false);
  std::vector<bool> detection_done(detections.size(), false);
  for (const auto& [overlap, t, d] : candidates) {
    if (track_done[t] || detection_done[d]) continue;
    track_done[t] = detection_done[d] = true;
    Box& old = tracks_[t].box;
    const Box& hit = detections[d].second;
    old = Box{old.x1 + (hit.x1 - old.x1) * smoothing_, old.y1 + (hit.y1 - old.y1) * smoothing_,
              old.x2 + (hit.x2 - old.x2) * smoothing_, old.y2 + (hit.y2 - old.y2) * smoothing_};
    tracks_[t].missed = 0;
  }
  for (std::size_t t = 0; t < tracks_.size(); ++t)
    if (!track_done[t]) ++tracks_[t].missed;
  std::erase_if(tracks_, [this](const Tracked& t) { return t.missed > max_missed_; });

  for (std::size_t d = 0; d < detections.size(); ++d)
    if (!detection_done[d]) tracks_.push_back(Tracked{next_id_++, detections[d].first, detections[d].second, 0});
  return tracks_;
}

}  // namespace vandrell::exemption
