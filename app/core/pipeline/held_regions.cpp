#include "pipeline/held_regions.h"

#include "anonymise/head_mode.h"
#include "anonymise/image_processor.h"
#include "pipeline/frame_pipeline.h"

#include <algorithm>

namespace vandrell {

namespace {

bool active(const Detection& d, const MaskSet* masks, int width, int height) {
  return masks == nullptr || !masks->active_detections({d}, width, height).empty();
}

// A plan entry's sighting; none for a box the tracker only carried.
void sight(std::vector<Sighting>& out, const Detection& d, const exemption::Entry& e, bool covered,
           const Settings& settings, int width, int height, const MaskSet* masks) {
  if (!e.detected) return;
  const Box box = boxes_for_anonymization({d}, width, height, settings).front();
  out.push_back(Sighting{{PLAN_TRACKS, e.track}, box, covered && active(d, masks, width, height)});
}

}  // namespace

std::vector<Sighting> plan_sightings(const exemption::Plan& plan, long long index, const Settings& settings,
                                     int width, int height, const MaskSet* masks, std::pair<double, double> scale) {
  std::vector<Sighting> out;
  if (!plan.frames || index < 0 || index >= plan.frame_count()) return out;
  const std::set<std::string> enabled = settings.enabled_classes();
  for (const exemption::Entry& e : (*plan.frames)[static_cast<size_t>(index)]) {
    if (!enabled.count(e.class_name)) continue;
    const Detection d = detail::plan_detection(e, scale.first, scale.second, width, height);
    sight(out, d, e, !plan.is_exempt(e), settings, width, height, masks);
  }
  return out;
}

std::vector<Sighting> head_sightings(const std::vector<PlanDetection>& blur, const std::vector<PlanDetection>& free,
                                     const Settings& settings, int width, int height, const MaskSet* masks) {
  std::vector<Sighting> out;
  for (const auto& [d, entry] : blur)
    if (entry) sight(out, d, *entry, true, settings, width, height, masks);
  for (const auto& [d, entry] : free)
    if (entry) sight(out, d, *entry, false, settings, width, height, masks);
  return out;
}

std::vector<Sighting> tracked_sightings(exemption::RegionTracker& tracker, int source,
                                        const std::vector<Detection>& detections, int width, int height,
                                        const Settings& settings) {
  std::vector<exemption::ClassBox> boxes;
  boxes.reserve(detections.size());
  for (const Detection& d : detections) boxes.emplace_back(d.class_name, BoxF(d.bbox));
  std::vector<Detection> seen;
  std::vector<int> ids;
  for (const exemption::Tracked& t : tracker.update(boxes)) {
    if (t.missed != 0) continue;  // a carried box is no sighting: the hold moves it itself
    seen.push_back(Detection{0, t.class_name, 1.0, detail::pixel_box(t.box, width, height)});
    ids.push_back(t.id);
  }
  const std::vector<Box> enlarged = boxes_for_anonymization(seen, width, height, settings);
  std::vector<Sighting> out;
  out.reserve(enlarged.size());
  for (size_t i = 0; i < enlarged.size(); ++i) out.push_back(Sighting{{source, ids[i]}, enlarged[i], true});
  return out;
}

std::vector<Box> plan_held_boxes(const exemption::Plan& plan, long long index, const Settings& settings, int width,
                                 int height, double fps, const MaskSet* masks, std::pair<double, double> scale,
                                 long long first, long long last) {
  const int frames = hold_frames(fps);
  last = std::min(last, static_cast<long long>(plan.frame_count()) - 1);
  first = std::max(0LL, first);
  if (frames == 0 || index < first || index > last) return {};
  RegionHold holding(frames, width, height);
  // The frames an export has seen when it writes frame `index`: back to the
  // motion before a hold, ahead as far as the frame waits.
  const long long from = std::max(first, index - 2LL * frames);
  const long long to = std::min(last, index + holding.wait());
  const bool head_only = settings.head_only();
  const std::set<std::string> enabled = settings.enabled_classes();
  // Only the size of the image counts where no face is searched.
  const cv::Mat sized = head_only ? cv::Mat(height, width, CV_8UC1, cv::Scalar(0)) : cv::Mat();
  for (long long f = from; f <= to; ++f) {
    if (head_only) {
      const auto [blur, free] = plan_frame_heads(sized, plan, static_cast<int>(f), enabled, nullptr,
                                                 settings.confidence_threshold, scale);
      holding.add(head_sightings(blur, free, settings, width, height, masks));
    } else {
      holding.add(plan_sightings(plan, f, settings, width, height, masks, scale));
    }
  }
  return holding.held(index - from);
}

std::vector<Box> detected_held_boxes(const std::vector<std::vector<Detection>>& around, long long first,
                                     long long index, const Settings& settings, int width, int height, double fps) {
  const int frames = hold_frames(fps);
  if (frames == 0 || index < first || index >= first + static_cast<long long>(around.size())) return {};
  RegionHold holding(frames, width, height);
  exemption::RegionTracker tracker(FRAME_MEMORY);
  for (const std::vector<Detection>& detections : around)
    holding.add(tracked_sightings(tracker, DETECTED_TRACKS, detections, width, height, settings));
  return holding.held(index - first);
}

}  // namespace vandrell
