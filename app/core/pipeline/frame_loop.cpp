#include "pipeline/frame_loop.h"

#include "anonymise/effects.h"
#include "anonymise/head_mode.h"
#include "anonymise/image_processor.h"
#include "detect/box_utils.h"
#include "detect/face_detector.h"
#include "exemption/region_tracker.h"
#include "media/ffmpeg.h"
#include "pipeline/frame_pipeline.h"
#include "pipeline/held_regions.h"
#include "pipeline/region_hold.h"
#include "pipeline/video_analysis.h"
#include "services/i18n.h"
#include "services/write_failure.h"

#include <deque>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vandrell {

namespace {

// One entry of the frame memory: an enlarged box and the frames it has left.
struct Remembered {
  Box box;
  int left = 0;
};

void update_memory(std::vector<Remembered>& remembered, const std::vector<Box>& fresh) {
  std::vector<Remembered> next;
  next.reserve(fresh.size() + remembered.size());
  for (const Box& b : fresh) next.push_back({b, FRAME_MEMORY});
  for (const Remembered& r : remembered) {
    if (r.left - 1 > 0) next.push_back({r.box, r.left - 1});
  }
  remembered = std::move(next);
}

std::vector<Box> memory_boxes(const std::vector<Remembered>& remembered) {
  std::vector<Box> boxes;
  boxes.reserve(remembered.size());
  for (const Remembered& r : remembered) boxes.push_back(r.box);
  return boxes;
}

// A frame that waits for what a later frame holds over it, untouched until then.
struct Pending {
  cv::Mat frame;
  std::vector<Box> boxes;  // its own automatic boxes
};

}  // namespace

namespace detail {

std::optional<long long> render(std::unique_ptr<VideoSource> cap, int rotation, int width, int height,
                                std::unique_ptr<FrameWriter> writer, std::shared_ptr<const DetectionEngine> engine,
                                const Settings& settings, const ProgressCallback& progress, long long total,
                                const MaskSet* masks, const exemption::Plan* plan,
                                const std::optional<FrameRange>& frame_range, bool seekable, int detect_lanes,
                                const FrameTimes* times, long long* stood_in, double fps) {
  // Everything that depends only on the video and the settings, once.
  std::set<std::string> enabled;
  bool head_only = false;
  FaceDetector* face_detector = nullptr;
  std::vector<Box> mask_boxes;
  std::optional<cv::Mat> stroke_mask;
  std::vector<Box> keep_boxes;
  FramePass pass(*cap, rotation, width, height);
  try {
    pass.make_engines(std::move(engine), detect_lanes, settings);
    enabled = settings.enabled_classes();
    head_only = settings.head_only();
    if (head_only) face_detector = get_face_detector();
    if (masks) {
      mask_boxes = masks->rect_boxes(width, height);
      stroke_mask = masks->rasterize_strokes(width, height);
      keep_boxes = masks->keep_boxes(width, height);
    }
    pass.seek(frame_range, seekable);
  } catch (...) {
    cap->release();
    writer->abort();
    throw;
  }
  // The frames waiting for their hold take their share of the writer queue's bytes.
  RegionHold holding(hold_frames(fps), width, height);
  const int waiting = holding.wait();
  FrameQueue finished(queue_capacity(width, height, static_cast<size_t>(waiting)));
  StopSignal& stop = pass.stop();
  ErrorList& errors = pass.errors();
  writer->watch(&stop);

  std::thread encoder;
  try {
    pass.start_reader(times);
    encoder = std::thread([&] {
      name_thread(WRITER_THREAD_NAME);
      write_frames(*writer, finished, stop, errors);
    });
  } catch (...) {
    pass.end();
    writer->watch(nullptr);
    cap->release();
    writer->abort();
    throw;
  }

  bool cancelled = false;
  bool completed = false;
  const long long first = pass.first();
  long long frame_index = first;
  std::vector<Remembered> remembered;
  const ClassFilter filter = enabled;
  std::exception_ptr loop_failure;
  const auto in_plan = [&](long long n) { return plan && n < plan->frame_count(); };
  const auto detected = [&](long long n) { return !in_plan(n) && !enabled.empty(); };
  exemption::RegionTracker detect_tracker(FRAME_MEMORY);
  exemption::RegionTracker lone_tracker(FRAME_MEMORY);
  std::deque<Pending> pending;
  long long written = 0;

  // The oldest waiting frame, anonymised with what the frames around it hold
  // over it, to the writer. False ends the loop.
  const auto release = [&]() -> bool {
    Pending p = std::move(pending.front());
    pending.pop_front();
    cv::Mat& frame = p.frame;
    std::vector<Box> auto_boxes = std::move(p.boxes);
    const std::vector<Box> held = holding.held(written);
    holding.done_before(written + 1);
    if (!held.empty()) {
      const std::vector<Box> merged = merge_overlapping_boxes(held);
      auto_boxes.insert(auto_boxes.end(), merged.begin(), merged.end());
    }
    if (!auto_boxes.empty()) {
      // Protection areas keep the decoded pixels exactly up to their edge.
      std::vector<cv::Mat> protected_pixels;
      protected_pixels.reserve(keep_boxes.size());
      for (const Box& b : keep_boxes) {
        protected_pixels.push_back(frame(cv::Rect(b.x1, b.y1, b.width(), b.height())).clone());
      }
      anonymize(frame, auto_boxes, settings.method, settings.strength);
      for (size_t i = 0; i < keep_boxes.size(); ++i) {
        const Box& b = keep_boxes[i];
        protected_pixels[i].copyTo(frame(cv::Rect(b.x1, b.y1, b.width(), b.height())));
      }
    }
    if (!mask_boxes.empty()) anonymize(frame, mask_boxes, settings.method, settings.strength);
    if (stroke_mask) apply_mask_effect(frame, stroke_mask, settings.method, settings.strength);

    if (!put(finished, FrameItem{std::move(frame), false}, stop)) return false;
    ++written;
    if (progress && !progress(written, total)) {
      cancelled = true;
      return false;
    }
    return true;
  };

  try {
    pass.start_detection(detected, settings.confidence_threshold, filter);
    bool going = true;
    for (;;) {
      Detected next = pass.next();
      if (next.item.end) {
        if (next.failure) std::rethrow_exception(next.failure);
        break;
      }
      cv::Mat frame = std::move(next.item.frame);
      ++frame_index;
      std::vector<Box> auto_boxes;
      std::vector<Sighting> sightings;

      const long long n = frame_index - 1;  // the frame's number in the source
      std::vector<Detection> found;
      if (detected(n)) {
        if (!pass.engine()) throw std::logic_error("no detection engine for the video");
        if (next.failure) std::rethrow_exception(next.failure);
        found = pass.on_lanes() ? std::move(next.found)
                                : pass.engine()->detect(frame, settings.confidence_threshold, filter);
      }

      if (in_plan(n)) {
        // The plan's boxes are tracked and smoothed already: no memory, no
        // merge, except for the faces without a person searched anew per frame.
        std::vector<Detection> detections;
        std::vector<Detection> lone;
        if (head_only) {
          auto [blur, free] = plan_frame_heads(frame, *plan, static_cast<int>(n), enabled, face_detector,
                                               settings.confidence_threshold);
          // A region held from a plan track starts from where the plan's
          // tracker saw it; a kept person's sightings are never held.
          sightings = head_sightings(blur, free, settings, width, height, masks);
          for (auto& [d, entry] : blur) {
            if (!entry) lone.push_back(d);
            detections.push_back(std::move(d));
          }
        } else {
          sightings = plan_sightings(*plan, n, settings, width, height, masks);
          for (const exemption::Entry& e : (*plan->frames)[static_cast<size_t>(n)]) {
            if (!enabled.count(e.class_name) || plan->is_exempt(e)) continue;
            detections.push_back(plan_detection(e, 1.0, 1.0, width, height));
          }
        }
        if (masks) {
          detections = masks->active_detections(std::move(detections), width, height);
          lone = masks->active_detections(std::move(lone), width, height);
        }
        auto_boxes = boxes_for_anonymization(detections, width, height, settings);
        if (head_only) {
          const std::vector<Sighting> faces =
              tracked_sightings(lone_tracker, LONE_FACES, lone, width, height, settings);
          sightings.insert(sightings.end(), faces.begin(), faces.end());
          update_memory(remembered, boxes_for_anonymization(lone, width, height, settings));
          for (const Remembered& r : remembered) auto_boxes.push_back(r.box);
          auto_boxes = merge_overlapping_boxes(auto_boxes);
        }
      } else if (detected(n)) {
        std::vector<Detection> detections = std::move(found);
        if (head_only) {
          detections = to_head_detections(frame, detections, face_detector, settings.confidence_threshold);
        }
        if (masks) detections = masks->active_detections(std::move(detections), width, height);
        sightings = tracked_sightings(detect_tracker, DETECTED_TRACKS, detections, width, height, settings);
        update_memory(remembered, boxes_for_anonymization(detections, width, height, settings));
        auto_boxes = merge_overlapping_boxes(memory_boxes(remembered));
      }

      holding.add(sightings);
      pending.push_back(Pending{std::move(frame), std::move(auto_boxes)});
      if (static_cast<int>(pending.size()) > waiting && !release()) {
        going = false;
        break;
      }
    }
    // The last frames have nothing more to wait for.
    while (going && !pending.empty()) going = release();
    completed = going && !cancelled && errors.empty() && put(finished, FrameItem::end_marker(), stop);
  } catch (...) {
    loop_failure = std::current_exception();
    completed = false;
  }

  // A complete run never sets the stop: the writer must still drain `finished`.
  pass.end(!completed);
  encoder.join();
  writer->watch(nullptr);
  cap->release();
  if (stood_in) *stood_in = pass.stood_in();
  if (completed && errors.empty()) {
    try {
      writer->close();
    } catch (const VideoEncodeError&) {
      errors.append(std::current_exception());
    }
  } else {
    writer->abort();
  }
  if (loop_failure) std::rethrow_exception(loop_failure);
  if (cancelled) return std::nullopt;
  const auto recorded = errors.entries();
  if (!recorded.empty()) {
    try {
      std::rethrow_exception(recorded.front());
    } catch (const VideoEncodeError& e) {
      std::throw_with_nested(VideoProcessingError(
          with_cause(tr(u8"Das Video konnte nicht fertiggestellt werden."), cause_in_ffmpeg_output(e.what()))));
    }
  }
  return written;
}

}  // namespace detail

}  // namespace vandrell
