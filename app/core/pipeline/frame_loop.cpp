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

using namespace detail;

namespace {

// What every frame of the pass is anonymised with besides its own boxes,
// worked out once from the settings and the user's areas.
struct FrameRules {
  std::set<std::string> enabled;
  bool head_only = false;
  FaceDetector* face_detector = nullptr;
  std::vector<Box> mask_boxes;
  std::optional<cv::Mat> stroke_mask;
  std::vector<Box> keep_boxes;
};

FrameRules frame_rules(const Settings& settings, const MaskSet* masks, int width, int height) {
  FrameRules rules;
  rules.enabled = settings.enabled_classes();
  rules.head_only = settings.head_only();
  if (rules.head_only) rules.face_detector = get_face_detector();
  if (masks) {
    rules.mask_boxes = masks->rect_boxes(width, height);
    rules.stroke_mask = masks->rasterize_strokes(width, height);
    rules.keep_boxes = masks->keep_boxes(width, height);
  }
  return rules;
}

// One frame's automatic boxes and the sightings the hold follows from it.
struct FrameBoxes {
  std::vector<Box> boxes;
  std::vector<Sighting> sightings;
};

// Which boxes a frame is anonymised with: the plan's where the plan has the
// frame, else the detector's (when a class is switched on), each in the
// head-only scope narrowed to heads.
class FramePolicy {
 public:
  FramePolicy(const Settings& settings, const MaskSet* masks, const exemption::Plan* plan, int width, int height)
      : settings_(settings),
        masks_(masks),
        plan_(plan),
        width_(width),
        height_(height),
        rules_(frame_rules(settings, masks, width, height)) {}

  const FrameRules& rules() const { return rules_; }
  ClassFilter classes() const { return rules_.enabled; }
  bool in_plan(long long n) const { return plan_ && n < plan_->frame_count(); }
  // Whether frame `n` of the source needs the detector. Any thread.
  bool detects(long long n) const { return !in_plan(n) && !rules_.enabled.empty(); }

  // Frame `n` of the source, with what the detector found in it (when it detects).
  FrameBoxes boxes(const cv::Mat& frame, long long n, std::vector<Detection> found) {
    if (in_plan(n)) return planned(frame, n);
    if (detects(n)) return detected(frame, std::move(found));
    return {};
  }

 private:
  // The plan's boxes are tracked and smoothed already: no memory, no merge,
  // except for the faces without a person searched anew per frame.
  FrameBoxes planned(const cv::Mat& frame, long long n) {
    FrameBoxes out;
    PlanFrameRegions regions =
        plan_frame_regions(frame, *plan_, n, settings_, rules_.face_detector, masks_, width_, height_);
    out.sightings = std::move(regions.sightings);
    out.boxes = boxes_for_anonymization(regions.detections, width_, height_, settings_);
    if (rules_.head_only) {
      const std::vector<Sighting> faces =
          tracked_sightings(lone_tracker_, LONE_FACES, regions.lone, width_, height_, settings_);
      out.sightings.insert(out.sightings.end(), faces.begin(), faces.end());
      memory_.update(boxes_for_anonymization(regions.lone, width_, height_, settings_));
      const std::vector<Box> remembered = memory_.boxes();
      out.boxes.insert(out.boxes.end(), remembered.begin(), remembered.end());
      out.boxes = merge_overlapping_boxes(out.boxes);
    }
    return out;
  }

  FrameBoxes detected(const cv::Mat& frame, std::vector<Detection> detections) {
    if (rules_.head_only) {
      detections = to_head_detections(frame, detections, rules_.face_detector, settings_.confidence_threshold);
    }
    if (masks_) detections = masks_->active_detections(std::move(detections), width_, height_);
    FrameBoxes out;
    out.sightings = tracked_sightings(detect_tracker_, DETECTED_TRACKS, detections, width_, height_, settings_);
    memory_.update(boxes_for_anonymization(detections, width_, height_, settings_));
    out.boxes = merge_overlapping_boxes(memory_.boxes());
    return out;
  }

  const Settings& settings_;
  const MaskSet* masks_;
  const exemption::Plan* plan_;
  int width_;
  int height_;
  FrameRules rules_;
  FrameMemory memory_;
  exemption::RegionTracker detect_tracker_{FRAME_MEMORY};
  exemption::RegionTracker lone_tracker_{FRAME_MEMORY};
};

// Anonymises a finished frame in place: its automatic boxes (the protection
// areas keeping the decoded pixels exactly up to their edge), then the
// user's rectangles and brush strokes.
void anonymise_frame(cv::Mat& frame, const std::vector<Box>& auto_boxes, const FrameRules& rules,
                     const Settings& settings) {
  if (!auto_boxes.empty()) {
    std::vector<cv::Mat> protected_pixels;
    protected_pixels.reserve(rules.keep_boxes.size());
    for (const Box& b : rules.keep_boxes) {
      protected_pixels.push_back(frame(cv::Rect(b.x1, b.y1, b.width(), b.height())).clone());
    }
    anonymize(frame, auto_boxes, settings.method, settings.strength);
    for (size_t i = 0; i < rules.keep_boxes.size(); ++i) {
      const Box& b = rules.keep_boxes[i];
      protected_pixels[i].copyTo(frame(cv::Rect(b.x1, b.y1, b.width(), b.height())));
    }
  }
  if (!rules.mask_boxes.empty()) anonymize(frame, rules.mask_boxes, settings.method, settings.strength);
  if (rules.stroke_mask) apply_mask_effect(frame, rules.stroke_mask, settings.method, settings.strength);
}

// The frames that wait for what the frames after them hold over them,
// untouched until then, and leave in stream order anonymised.
class WaitingFrames {
 public:
  WaitingFrames(int hold, int width, int height) : holding_(hold, width, height) {}

  // Frames that wait before the oldest is final.
  int wait() const { return holding_.wait(); }
  void add(cv::Mat frame, FrameBoxes boxes) {
    holding_.add(boxes.sightings);
    pending_.push_back(Pending{std::move(frame), std::move(boxes.boxes)});
  }
  // Whether the oldest frame has all it waits for.
  bool ready() const { return static_cast<int>(pending_.size()) > holding_.wait(); }
  bool empty() const { return pending_.empty(); }
  // The number of the oldest frame in the pass, counted from its first.
  long long oldest() const { return released_; }
  // The oldest frame leaves unwritten: it was read only for the frames beside it.
  void pass_over() {
    pending_.pop_front();
    holding_.done_before(++released_);
  }
  // The oldest frame, anonymised with its own boxes and what the frames
  // around it hold over it.
  cv::Mat release(const FrameRules& rules, const Settings& settings) {
    Pending p = std::move(pending_.front());
    pending_.pop_front();
    const std::vector<Box> held = holding_.held(released_);
    holding_.done_before(++released_);
    if (!held.empty()) {
      const std::vector<Box> merged = merge_overlapping_boxes(held);
      p.boxes.insert(p.boxes.end(), merged.begin(), merged.end());
    }
    anonymise_frame(p.frame, p.boxes, rules, settings);
    return std::move(p.frame);
  }

 private:
  struct Pending {
    cv::Mat frame;
    std::vector<Box> boxes;  // its own automatic boxes
  };
  RegionHold holding_;
  std::deque<Pending> pending_;
  long long released_ = 0;  // frames of the pass released, counted from its first
};

// The finished frames' way to the writer thread, counted and reported.
struct Delivery {
  FrameQueue& finished;
  const StopSignal& stop;
  const ProgressCallback& progress;
  long long total;
  long long written = 0;
  bool cancelled = false;

  // False ends the pass: the stop was set, or the progress callback asked to stop.
  bool write(cv::Mat frame) {
    if (!put(finished, FrameItem{std::move(frame), false}, stop)) return false;
    ++written;
    if (progress && !progress(written, total)) {
      cancelled = true;
      return false;
    }
    return true;
  }
};

// The frames of the pass that are written: those of `written`, counted in
// the source; the others are read only for what they hold over these.
struct WrittenFrames {
  long long first = 0;  // of the pass, in the source
  long long from = 0;
  std::optional<long long> to;  // none: to the end

  // The oldest waiting frame leaves, written or passed over.
  bool leave(WaitingFrames& waiting, Delivery& out, const FrameRules& rules, const Settings& settings) const {
    const long long n = first + waiting.oldest();
    if (n < from || (to && n > *to)) {
      waiting.pass_over();
      return true;
    }
    return out.write(waiting.release(rules, settings));
  }
};

// Every frame the pass delivers, anonymised and handed on. True when all
// frames went, false when the pass was ended early.
bool anonymise_frames(FramePass& pass, FramePolicy& policy, WaitingFrames& waiting, Delivery& out,
                      const WrittenFrames& written, const Settings& settings) {
  const ClassFilter classes = policy.classes();
  for (long long n = pass.first();; ++n) {  // n: the frame's number in the source
    Detected next = pass.next();
    if (next.item.end) {
      if (next.failure) std::rethrow_exception(next.failure);
      break;
    }
    cv::Mat frame = std::move(next.item.frame);
    std::vector<Detection> found;
    if (policy.detects(n)) {
      if (!pass.engine()) throw std::logic_error("no detection engine for the video");
      if (next.failure) std::rethrow_exception(next.failure);
      found = pass.on_lanes() ? std::move(next.found) : pass.detect(frame, settings.confidence_threshold, classes);
    }
    FrameBoxes boxes = policy.boxes(frame, n, std::move(found));
    waiting.add(std::move(frame), std::move(boxes));
    if (waiting.ready() && !written.leave(waiting, out, policy.rules(), settings)) return false;
  }
  // The last frames have nothing more to wait for.
  while (!waiting.empty()) {
    if (!written.leave(waiting, out, policy.rules(), settings)) return false;
  }
  return true;
}

// The frames a range's pass reads: beyond its first frame as far back as
// the frame memory and the hold with the motion before it look, beyond its
// last as far as a frame waits, so that each frame of the range is
// anonymised as the pass over the whole video anonymises it.
std::optional<FrameRange> read_window(const std::optional<FrameRange>& range, double fps,
                                     const VideoJobOptions& options) {
  if (!range || !options.read_beside_range) return range;
  const FramesBeside beside = frames_beside(fps, options.hold_frames);
  return FrameRange{std::max(0LL, range->first - beside.before), range->last + beside.after};
}

// Closes the writer after a complete pass whose threads recorded no error,
// else aborts it. A failure to close is recorded with the others.
void end_writer(FrameWriter& writer, bool completed, ErrorList& errors) {
  if (completed && errors.empty()) {
    try {
      writer.close();
    } catch (const VideoEncodeError&) {
      errors.append(std::current_exception());
    }
  } else {
    writer.abort();
  }
}

// Raises the first failure the pass's threads recorded, the encoder's as
// the user's error with the cause the writer found in its folder; nothing
// when none was. The writer writes in a working folder of the temporary
// folder: that one is named, as the job's other steps name it.
void raise_recorded(const ErrorList& errors) {
  const auto recorded = errors.entries();
  if (recorded.empty()) return;
  try {
    std::rethrow_exception(recorded.front());
  } catch (const VideoEncodeError& e) {
    const QString message = tr(u8"Das Video konnte nicht fertiggestellt werden.");
    if (!e.cause() || e.folder().empty()) std::throw_with_nested(VideoProcessingError(with_cause(message, e.cause())));
    const std::filesystem::path temporary = e.folder().has_parent_path() ? e.folder().parent_path() : e.folder();
    std::throw_with_nested(
        VideoProcessingError(message + " " + folder_cause(FolderKind::temporary, temporary, e.cause())));
  }
}

}  // namespace

std::optional<long long> render_frames(std::unique_ptr<VideoSource> cap, const DisplayOrientation& shown, int width, int height,
                                       std::unique_ptr<FrameWriter> writer,
                                       std::shared_ptr<const DetectionEngine> engine, const Settings& settings,
                                       const ProgressCallback& progress, long long total, const MaskSet* masks,
                                       const exemption::Plan* plan, const std::optional<FrameRange>& frame_range,
                                       bool seekable, const FrameTimes* times, long long* stood_in, double fps,
                                       const VideoJobOptions& options) {
  // Everything that depends only on the video and the settings, once.
  FramePass pass(*cap, shown, width, height);
  std::optional<FramePolicy> policy;
  WaitingFrames waiting(options.hold_frames.value_or(hold_frames(fps)), width, height);
  WrittenFrames written;
  try {
    pass.make_engines(std::move(engine), options, settings);
    policy.emplace(settings, masks, plan, width, height);
    const std::optional<FrameRange> window = read_window(frame_range, fps, options);
    pass.seek(window, seekable);
    pass.count_stand_ins(frame_range);
    written.first = pass.first();
    if (frame_range) {
      written.from = frame_range->first;
      written.to = frame_range->last;
    }
  } catch (...) {
    cap->release();
    writer->abort();
    throw;
  }
  // The frames waiting for their hold take their share of the writer queue's bytes.
  FrameQueue finished(queue_capacity(width, height, static_cast<size_t>(waiting.wait())));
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

  Delivery out{finished, stop, progress, total};
  bool completed = false;
  std::exception_ptr loop_failure;
  try {
    pass.start_detection([rules = &*policy](long long n) { return rules->detects(n); },
                         settings.confidence_threshold, policy->classes());
    completed = anonymise_frames(pass, *policy, waiting, out, written, settings) && errors.empty() &&
                put(finished, FrameItem::end_marker(), stop);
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
  end_writer(*writer, completed, errors);
  if (loop_failure) std::rethrow_exception(loop_failure);
  if (out.cancelled) return std::nullopt;
  raise_recorded(errors);
  return out.written;
}

}  // namespace vandrell
