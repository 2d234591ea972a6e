/*
 * Works out the boxes laid over one frame: its own and those held from the frames around it. Plan
 * entries or detections become sightings, keyed by track source and track number; a RegionHold
 * takes them frame by frame and is then asked about the frame wanted. The plan queries share
 * replay_plan_frames, which steps through the neighbouring frames in order with its own hold, face
 * tracker and frame memory, so nothing is kept from one query to the next. Memory and hold count
 * each call as one frame, so a frame without detections is passed on as well.
 */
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
  // One detection goes in and front() needs one box back, so the enlarging must not drop it.
  const Box box = boxes_for_anonymization({d}, width, height, settings).front();
  // The masks judge the box before it is enlarged. An uncovered sighting is recorded too, since it
  // ends a hold: with a track covered in frame 3 and uncovered in frame 4, frame 5 gets nothing
  // from frame 3.
  out.push_back(Sighting{{PLAN_TRACKS, e.track}, box, covered && active(d, masks, width, height)});
}

}  // namespace

std::vector<Sighting> plan_sightings(const exemption::Plan& plan, long long index, const Settings& settings,
                                     int width, int height, const MaskSet* masks, std::pair<double, double> scale) {
  std::vector<Sighting> out;
  // An index outside the plan gives no sightings here, whereas plan_frame_heads throws for it.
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
  // A head without an entry has no plan track to be held by; plan_frame_regions collects those in
  // `lone`.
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
  // `seen`, `ids` and `enlarged` run in parallel: the enlarging must return one box per detection
  // in the same order, or a box would be held under another track's number.
  const std::vector<Box> enlarged = boxes_for_anonymization(seen, width, height, settings);
  std::vector<Sighting> out;
  out.reserve(enlarged.size());
  for (size_t i = 0; i < enlarged.size(); ++i) out.push_back(Sighting{{source, ids[i]}, enlarged[i], true});
  return out;
}

FramesBeside frames_beside(double fps, std::optional<int> hold) {
  const int frames = std::max(0, hold.value_or(hold_frames(fps)));
  // Only wait() is asked of this hold, and it depends on the frame count alone, so the 1 x 1 size
  // plays no part.
  const RegionHold holding(frames, 1, 1);
  // Twice the hold back, because a sighting may lie a full hold before the frame and its motion is
  // measured over another hold before that. At 30 fps the hold is 6 frames: at least 12 before and
  // 6 + 2 = 8 after. With a hold of 0 only the memory's frames before remain.
  return {std::max<long long>(2LL * frames, FRAME_MEMORY - 1), holding.wait()};
}

void FrameMemory::update(const std::vector<Box>& fresh) {
  std::vector<Remembered> next;
  next.reserve(fresh.size() + remembered_.size());
  for (const Box& b : fresh) next.push_back({b, FRAME_MEMORY});
  for (const Remembered& r : remembered_) {
    // With a FRAME_MEMORY of 3, a box found in frame 10 would count 3, 2, 1 over frames 10, 11 and
    // 12 and be dropped in frame 13.
    if (r.left - 1 > 0) next.push_back({r.box, r.left - 1});
  }
  remembered_ = std::move(next);
}

std::vector<Box> FrameMemory::boxes() const {
  std::vector<Box> out;
  out.reserve(remembered_.size());
  for (const Remembered& r : remembered_) out.push_back(r.box);
  return out;
}

PlanFrameRegions plan_frame_regions(const cv::Mat& frame, const exemption::Plan& plan, long long index,
                                    const Settings& settings, FaceDetector* faces, const MaskSet* masks, int width,
                                    int height, std::pair<double, double> scale) {
  PlanFrameRegions out;
  const std::set<std::string> enabled = settings.enabled_classes();
  if (settings.head_only()) {
    // The heads are placed by the size of `frame`, so even an image that is not searched must have
    // the frame's size.
    auto [blur, free] = plan_frame_heads(frame, plan, static_cast<int>(index), enabled, faces,
                                         settings.confidence_threshold, scale);
    // A region held from a plan track starts from where the plan's tracker
    // saw it; a kept person's sightings are never held.
    out.sightings = head_sightings(blur, free, settings, width, height, masks);
    for (auto& [d, entry] : blur) {
      // Copied before the move below empties `d`; the sightings above are taken first for the same
      // reason.
      if (!entry) out.lone.push_back(d);
      out.detections.push_back(std::move(d));
    }
  } else {
    out.sightings = plan_sightings(plan, index, settings, width, height, masks, scale);
    for (const exemption::Entry* e : plan.boxes_to_blur(static_cast<int>(index))) {
      if (enabled.count(e->class_name)) {
        out.detections.push_back(detail::plan_detection(*e, scale.first, scale.second, width, height));
      }
    }
    // A kept box that may hold someone else beside the kept person is covered.
    for (const exemption::Entry* e : plan.shared_kept(static_cast<int>(index))) {
      if (enabled.count(e->class_name)) {
        out.detections.push_back(detail::plan_detection(*e, scale.first, scale.second, width, height));
      }
    }
  }
  // The sightings are not filtered here: sight() has already marked the deselected ones as
  // uncovered, and they must stay to bound their tracks.
  if (masks) {
    out.detections = masks->active_detections(std::move(out.detections), width, height);
    out.lone = masks->active_detections(std::move(out.lone), width, height);
  }
  return out;
}

namespace {

// Plan frame `index` as the export anonymises it: its own boxes and the
// boxes held over it, from the frames an export sees around it.
struct PlanFrameBoxes {
  std::vector<Box> own;
  std::vector<Box> held;
};

PlanFrameBoxes replay_plan_frames(const exemption::Plan& plan, long long index, const Settings& settings, int width,
                                  int height, double fps, const MaskSet* masks, std::pair<double, double> scale,
                                  const FramesByNumber& frames, FaceDetector* faces) {
  PlanFrameBoxes out;
  const bool head_only = settings.head_only();
  RegionHold holding(hold_frames(fps), width, height);
  // The frames an export has seen when it writes frame `index`, also beyond
  // its range: back to the motion before a hold and the frame memory, ahead
  // as far as the frame waits.
  const FramesBeside beside = frames_beside(fps);
  // Clamped to the plan, as plan_frame_heads throws for a frame outside it.
  const long long from = std::max(0LL, index - beside.before);
  const long long to = std::min(static_cast<long long>(plan.frame_count()) - 1, index + beside.after);
  // Only the size of the image counts where no face is searched.
  const cv::Mat blank = head_only ? cv::Mat(height, width, CV_8UC3, cv::Scalar::all(0)) : cv::Mat();
  exemption::RegionTracker lone_tracker(FRAME_MEMORY);
  FrameMemory memory;
  for (long long f = from; f <= to; ++f) {
    std::optional<cv::Mat> image;
    if (head_only && frames) image = frames(f);
    // An image of another size would put the heads in the wrong place, so it is treated like a
    // missing one: the blank image stands in and no face search is passed.
    const bool sized = image && image->cols == width && image->rows == height;
    const PlanFrameRegions regions = plan_frame_regions(sized ? *image : blank, plan, f, settings,
                                                        sized ? faces : nullptr, masks, width, height, scale);
    std::vector<Sighting> sightings = regions.sightings;
    if (f == index) out.own = boxes_for_anonymization(regions.detections, width, height, settings);
    if (head_only) {
      const std::vector<Sighting> lone =
          tracked_sightings(lone_tracker, LONE_FACES, regions.lone, width, height, settings);
      sightings.insert(sightings.end(), lone.begin(), lone.end());
      // The memory only looks back, so frames after `index` must not enter it; they still feed the
      // face tracker and the hold.
      if (f <= index) memory.update(boxes_for_anonymization(regions.lone, width, height, settings));
      if (f == index) {
        const std::vector<Box> remembered = memory.boxes();
        out.own.insert(out.own.end(), remembered.begin(), remembered.end());
        // The lone faces of frame `index` are in its detections and, freshly added, in the memory
        // too; merging joins these doubles.
        out.own = merge_overlapping_boxes(out.own);
      }
    }
    holding.add(sightings);
  }
  // The hold numbers its frames from 0, starting at `from`: with index 100 and from 88 this asks
  // for its frame 12.
  out.held = holding.held(index - from);
  return out;
}

// An index that passes lies within the frames replay_plan_frames steps through, so its own boxes
// get filled in and the hold knows the frame.
bool in_pass(const exemption::Plan& plan, long long index, long long first, long long last) {
  return index >= std::max(0LL, first) && index <= last && index < plan.frame_count();
}

}  // namespace

HeldOver held_over(const exemption::Plan& plan, const Settings& settings, int width, int height, double fps,
                   const MaskSet* masks, long long first, long long last) {
  // The settings are copied, but `plan` and `masks` must outlive the returned function. Each call
  // replays the surrounding frames anew, at 30 fps at least 12 + 1 + 8 = 21 of them away from the
  // plan's ends.
  return [&plan, settings, width, height, fps, masks, first, last](long long index) {
    return plan_held_boxes(plan, index, settings, width, height, fps, masks, {1.0, 1.0}, first, last);
  };
}

HeldOver held_over(const exemption::Plan& plan, const Settings& settings, const VideoAnalysis& analysis,
                   const MaskSet* masks, const FrameRange& bounds) {
  return held_over(plan, settings, analysis.width, analysis.height, analysis.fps, masks, bounds.first, bounds.last);
}

std::vector<Box> plan_held_boxes(const exemption::Plan& plan, long long index, const Settings& settings, int width,
                                 int height, double fps, const MaskSet* masks, std::pair<double, double> scale,
                                 long long first, long long last, const FramesByNumber& frames, FaceDetector* faces) {
  if (!in_pass(plan, index, first, last) || hold_frames(fps) == 0) return {};
  return replay_plan_frames(plan, index, settings, width, height, fps, masks, scale, frames, faces).held;
}

std::vector<Box> plan_frame_boxes(const exemption::Plan& plan, long long index, const Settings& settings, int width,
                                  int height, double fps, const MaskSet* masks, std::pair<double, double> scale,
                                  long long first, long long last, const FramesByNumber& frames, FaceDetector* faces) {
  if (!in_pass(plan, index, first, last)) return {};
  PlanFrameBoxes boxes = replay_plan_frames(plan, index, settings, width, height, fps, masks, scale, frames, faces);
  // Held boxes are merged among themselves only; one that overlaps an own box stays separate and
  // comes after it.
  const std::vector<Box> held = merge_overlapping_boxes(boxes.held);
  boxes.own.insert(boxes.own.end(), held.begin(), held.end());
  return boxes.own;
}

std::vector<Box> detected_held_boxes(const std::vector<std::vector<Detection>>& around, long long first,
                                     long long index, const Settings& settings, int width, int height, double fps) {
  const int frames = hold_frames(fps);
  // `index` must be one of the frames given: with first 90 and 15 frames, 90 to 104 are accepted,
  // and frame 97 is the hold's frame 7.
  if (frames == 0 || index < first || index >= first + static_cast<long long>(around.size())) return {};
  RegionHold holding(frames, width, height);
  exemption::RegionTracker tracker(FRAME_MEMORY);
  for (const std::vector<Detection>& detections : around)
    holding.add(tracked_sightings(tracker, DETECTED_TRACKS, detections, width, height, settings));
  return holding.held(index - first);
}

}  // namespace vandrell
