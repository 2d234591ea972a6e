#include "pipeline/video_analysis.h"

#include "anonymise/head_mode.h"
#include "anonymise/image_processor.h"
#include "detect/box_utils.h"
#include "pipeline/frame_pipeline.h"
#include "services/app_identity.h"
#include "services/i18n.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vandrell {

namespace fs = std::filesystem;

const std::set<std::string> ANALYSIS_CLASSES = {"person", "vehicle", "bike"};

int VideoAnalysis::frame_count() const { return analyzer ? analyzer->frame_count() : 0; }

bool VideoAnalysis::covers(const std::optional<FrameRange>& range) const {
  if (!frame_range) return true;
  if (!range) return false;
  return frame_range->first <= range->first && range->last <= frame_range->last;
}

std::vector<Detection> detections_of(const std::vector<PlanDetection>& pairs) {
  std::vector<Detection> out;
  out.reserve(pairs.size());
  for (const auto& pair : pairs) out.push_back(pair.first);
  return out;
}

std::pair<std::vector<PlanDetection>, std::vector<PlanDetection>> plan_frame_heads(
    const cv::Mat& frame, const exemption::Plan& plan, int index, const std::set<std::string>& enabled,
    FaceSource* face_detector, double threshold, std::pair<double, double> scale) {
  if (!plan.frames || index < 0 || index >= static_cast<int>(plan.frames->size())) {
    throw std::out_of_range("frame " + std::to_string(index) + " is not in the plan");
  }
  const int h = frame.rows;
  const int w = frame.cols;
  const auto [sx, sy] = scale;
  std::vector<Detection> persons;
  std::vector<const exemption::Entry*> person_entries;
  std::vector<int> exempt;
  std::vector<PlanDetection> blur;
  std::vector<PlanDetection> free;
  for (const exemption::Entry& entry : (*plan.frames)[static_cast<size_t>(index)]) {
    if (!enabled.count(entry.class_name)) continue;
    Detection d = detail::plan_detection(entry, sx, sy, w, h);
    if (entry.class_name == "person") {
      // A box only kept alive may stand where somebody else's face is in this frame.
      if (plan.is_exempt(entry) && entry.detected) exempt.push_back(static_cast<int>(persons.size()));
      persons.push_back(std::move(d));
      person_entries.push_back(&entry);
    } else if (plan.is_exempt(entry)) {
      free.emplace_back(std::move(d), entry);
    } else {
      blur.emplace_back(std::move(d), entry);
    }
  }
  // Faces without a person are searched also when the frame has no person.
  const HeadSplit heads = split_heads(frame, persons, exempt, face_detector, threshold);
  for (size_t i = 0; i < heads.blur.size(); ++i) {
    const auto& owner = heads.owners[i];
    std::optional<exemption::Entry> entry;
    if (owner) entry = *person_entries.at(static_cast<size_t>(*owner));
    blur.emplace_back(heads.blur[i], std::move(entry));
  }
  for (const auto& [pos, head] : heads.free) free.emplace_back(head, *person_entries.at(static_cast<size_t>(pos)));
  return {std::move(blur), std::move(free)};
}

AnalysisSignature analysis_signature(const Settings& settings, const DetectionEngine* engine) {
  double t = settings.confidence_threshold;
  if (std::isfinite(t) && std::fabs(t) < 1.0e12) t = std::nearbyint(t * 10000.0) / 10000.0;
  return {t, settings.quality, settings.detection_model, settings.mode_360,
          engine != nullptr ? engine->network() : std::string("\n(none)")};
}

namespace detail {

Box pixel_box(const BoxF& box, int width, int height) {
  // Far outside any image, so the casts below stay defined.
  auto bounded = [](double v, double if_nan) { return std::isnan(v) ? if_nan : std::clamp(v, -1.0e9, 1.0e9); };
  const double w = width;
  const double h = height;
  const int x1 = std::max(0, std::min(width - 1, static_cast<int>(std::floor(bounded(box.x1, 0.0)))));
  const int y1 = std::max(0, std::min(height - 1, static_cast<int>(std::floor(bounded(box.y1, 0.0)))));
  const int x2 = std::max(x1 + 1, std::min(width, static_cast<int>(std::ceil(bounded(box.x2, w)))));
  const int y2 = std::max(y1 + 1, std::min(height, static_cast<int>(std::ceil(bounded(box.y2, h)))));
  return {x1, y1, x2, y2};
}

Detection plan_detection(const exemption::Entry& entry, double sx, double sy, int width, int height) {
  const BoxF scaled(entry.box.x1 * sx, entry.box.y1 * sy, entry.box.x2 * sx, entry.box.y2 * sy);
  return Detection{0, entry.class_name, 1.0, pixel_box(scaled, width, height)};
}

double covered_fraction(const Box& box, const std::vector<Box>& cover) {
  const long long area = static_cast<long long>(box.width()) * box.height();
  if (area <= 0) return 0.0;
  // Exact union over the few boxes of a frame: vertical slabs between the
  // cover's x edges, the y intervals merged within each slab.
  std::vector<int> xs = {box.x1, box.x2};
  std::vector<Box> clipped;
  for (const Box& c : cover) {
    const Box b{std::max(c.x1, box.x1), std::max(c.y1, box.y1), std::min(c.x2, box.x2), std::min(c.y2, box.y2)};
    if (b.x1 >= b.x2 || b.y1 >= b.y2) continue;
    clipped.push_back(b);
    xs.push_back(b.x1);
    xs.push_back(b.x2);
  }
  std::sort(xs.begin(), xs.end());
  xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
  long long covered = 0;
  for (size_t i = 0; i + 1 < xs.size(); ++i) {
    std::vector<std::pair<int, int>> spans;
    for (const Box& b : clipped) {
      if (b.x1 <= xs[i] && xs[i + 1] <= b.x2) spans.emplace_back(b.y1, b.y2);
    }
    std::sort(spans.begin(), spans.end());
    long long height = 0;
    int top = 0;
    int bottom = 0;
    bool open = false;
    for (const auto& [y1, y2] : spans) {
      if (!open || y1 > bottom) {
        if (open) height += bottom - top;
        top = y1;
        bottom = y2;
        open = true;
      } else {
        bottom = std::max(bottom, y2);
      }
    }
    if (open) height += bottom - top;
    covered += height * (xs[i + 1] - xs[i]);
  }
  return static_cast<double>(covered) / static_cast<double>(area);
}

double covered_fraction(const Box& box, const std::vector<Box>& cover, const cv::Mat& paint) {
  const long long area = static_cast<long long>(box.width()) * box.height();
  if (area <= 0) return 0.0;
  // Counted in the painted picture's pixels; a part of the box outside it counts as open.
  const cv::Rect inside = cv::Rect(box.x1, box.y1, box.width(), box.height()) & cv::Rect(0, 0, paint.cols, paint.rows);
  if (inside.area() <= 0) return covered_fraction(box, cover);
  cv::Mat hidden = paint(inside).clone();
  for (const Box& c : cover) {
    const cv::Rect part = cv::Rect(c.x1, c.y1, c.width(), c.height()) & inside;
    if (part.area() > 0) hidden(part - inside.tl()).setTo(255);
  }
  return static_cast<double>(cv::countNonZero(hidden)) / static_cast<double>(area);
}

}  // namespace detail

namespace {

// What the user's own areas hide in every frame, in plan pixels: their
// rectangles and what remains painted after the erasers.
struct OwnCover {
  std::vector<Box> rects;
  std::optional<cv::Mat> paint;
};

OwnCover own_cover(const MaskSet* masks, int width, int height) {
  if (masks == nullptr) return {};
  return {masks->rect_boxes(width, height), masks->rasterize_strokes(width, height)};
}

// visible_entries for one frame's entries, with the settings' parts looked up once.
std::vector<bool> visible_in(const exemption::Plan& plan, long long index, const Settings& settings,
                             const std::set<std::string>& enabled, bool head_only, int width, int height,
                             const MaskSet* masks, const OwnCover& own, const HeldOver& held) {
  const exemption::FrameEntries& entries = (*plan.frames)[static_cast<size_t>(index)];
  std::vector<bool> out(entries.size(), false);
  std::vector<std::pair<size_t, Box>> kept;
  std::vector<Detection> blurred;
  // Persons who are not kept: in the head-only scope a face one of them may
  // claim is never freed by the export.
  std::vector<BoxF> others;
  // A kept box that may hold somebody else is anonymised whole by the export.
  std::set<const exemption::Entry*> shared;
  if (!head_only) {
    for (const exemption::Entry* e : plan.shared_kept(static_cast<int>(index))) shared.insert(e);
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const exemption::Entry& entry = entries[i];
    if (!enabled.count(entry.class_name)) continue;
    const bool person = entry.class_name == "person";
    if (head_only && person) {
      // Other persons' heads are found per frame; their whole boxes are never
      // anonymised there. A box only carried through the frame frees no head
      // and, kept or not, may claim somebody's face.
      if (plan.is_exempt(entry) && entry.detected) {
        kept.emplace_back(i, detail::plan_detection(entry, 1.0, 1.0, width, height).bbox);
      } else {
        others.push_back(entry.box);
      }
    } else if (plan.is_exempt(entry) && !shared.count(&entry)) {
      kept.emplace_back(i, detail::plan_detection(entry, 1.0, 1.0, width, height).bbox);
    } else {
      blurred.push_back(detail::plan_detection(entry, 1.0, 1.0, width, height));
    }
  }
  if (kept.empty()) return out;
  if (masks != nullptr) blurred = masks->active_detections(std::move(blurred), width, height);
  std::vector<Box> cover = boxes_for_anonymization(blurred, width, height, settings);
  // So are the regions held over the frame from the frames around it.
  if (held) {
    const std::vector<Box> over = held(index);
    cover.insert(cover.end(), over.begin(), over.end());
  }
  // The user's rectangles and strokes are anonymised over everything, kept persons included.
  cover.insert(cover.end(), own.rects.begin(), own.rects.end());
  // A person is recognised by the head: one whose legs and lower body lie
  // under a car stays visible, one whose head lies under a neighbour's box
  // does not, however little of the rest that box takes.
  for (const auto& [i, box] : kept) {
    const Box head = head_region(box, width, height);
    if (head_only && entries[i].class_name == "person" && face_claimed_by_any(head, others)) continue;
    const double hidden =
        own.paint ? detail::covered_fraction(head, cover, *own.paint) : detail::covered_fraction(head, cover);
    out[i] = hidden < 0.5;
  }
  return out;
}

bool has_exempt(const exemption::Plan& plan, const exemption::FrameEntries& entries) {
  return std::any_of(entries.begin(), entries.end(), [&](const exemption::Entry& e) { return plan.is_exempt(e); });
}

}  // namespace

std::vector<bool> visible_entries(const exemption::Plan& plan, long long index, const Settings& settings, int width,
                                  int height, const MaskSet* masks, const HeldOver& held) {
  if (!plan.frames || width <= 0 || height <= 0 || index < 0 || index >= static_cast<long long>(plan.frames->size()))
    return {};
  const exemption::FrameEntries& entries = (*plan.frames)[static_cast<size_t>(index)];
  // The strokes are painted only for a frame that keeps somebody.
  const OwnCover own = has_exempt(plan, entries) ? own_cover(masks, width, height) : OwnCover{};
  return visible_in(plan, index, settings, settings.enabled_classes(), settings.head_only(), width, height, masks,
                    own, held);
}

std::vector<bool> kept_frames(const exemption::Plan& plan, const Settings& settings, int width, int height,
                              const MaskSet* masks, const HeldOver& held) {
  std::vector<bool> out;
  if (!plan.frames || width <= 0 || height <= 0) return out;
  const std::set<std::string> enabled = settings.enabled_classes();
  const bool head_only = settings.head_only();
  out.reserve(plan.frames->size());
  const OwnCover own = own_cover(masks, width, height);
  for (long long index = 0; index < static_cast<long long>(plan.frames->size()); ++index) {
    const std::vector<bool> visible = visible_in(plan, index, settings, enabled, head_only, width, height, masks, own, held);
    out.push_back(std::find(visible.begin(), visible.end(), true) != visible.end());
  }
  return out;
}

std::set<int> visible_anchors(const exemption::Plan& plan, const Settings& settings, int width, int height,
                              const MaskSet* masks, const HeldOver& held) {
  std::set<int> out;
  if (!plan.frames || width <= 0 || height <= 0) return out;
  const std::set<std::string> enabled = settings.enabled_classes();
  const bool head_only = settings.head_only();
  const OwnCover own = own_cover(masks, width, height);
  for (long long index = 0; index < static_cast<long long>(plan.frames->size()); ++index) {
    const exemption::FrameEntries& entries = (*plan.frames)[static_cast<size_t>(index)];
    if (!has_exempt(plan, entries)) continue;
    const std::vector<bool> visible = visible_in(plan, index, settings, enabled, head_only, width, height, masks, own, held);
    for (size_t i = 0; i < visible.size(); ++i) {
      if (!visible[i]) continue;
      for (const int id : plan.anchors_for(entries[i])) out.insert(id);
    }
    if (out.size() == plan.by_anchor.size()) break;  // every picked person is seen somewhere
  }
  return out;
}

fs::path reid_model_path() {
  const std::string name = exemption::REID_MODEL_NAME;
  return models_dir() / name / "FP16" / (name + ".xml");
}

bool exemption_possible(const Settings& settings) {
  if (!settings.anonymize_person) return false;
  const fs::path xml = reid_model_path();
  fs::path bin = xml;
  bin.replace_extension(".bin");
  std::error_code ec;
  return fs::is_regular_file(xml, ec) && fs::is_regular_file(bin, ec);
}

std::optional<VideoAnalysis> analyze_video_with(const fs::path& source, std::shared_ptr<const DetectionEngine> engine,
                                                const Settings& settings, const ProgressCallback& progress,
                                                const std::optional<FrameRange>& requested,
                                                const std::function<std::shared_ptr<exemption::Reidentifier>()>& make_reid,
                                                const VideoJobOptions& options, const FrameTimes* times) {
  using namespace detail;
  const ReadCancel read_cancel(progress, options.read_cancel);
  PassSource opened = open_pass_source(source, requested, times, &read_cancel);
  if (opened.cancelled) return std::nullopt;
  const OpenedVideo& video = opened.video;
  VideoSource& cap = *video.capture;
  struct Release {
    VideoSource& cap;
    ~Release() { cap.release(); }
  } release{cap};

  const double fps = opened.fps;
  const long long total = opened.total;
  const std::optional<FrameRange>& frame_range = opened.frame_range;
  FramePass pass(cap, video.orientation(), video.width, video.height);
  // Named before the pass takes the engine: the analysis holds for this network alone.
  const AnalysisSignature signature = analysis_signature(settings, engine.get());
  pass.make_engines(std::move(engine), options, settings);
  exemption::RegionTracker tracker(FRAME_MEMORY);
  auto analyzer = std::make_shared<exemption::ExemptionAnalyzer>(make_reid(), fps);

  pass.seek(frame_range, opened.times.seekable);
  const long long first = pass.first();
  for (long long k = 0; k < first; ++k) analyzer->skip(static_cast<double>(k) / fps);

  // Read as the export reads, so that frame numbers agree past a damaged frame.
  pass.start_reader(&opened.times);
  bool cancelled = false;
  // The lanes detect the next frames while this thread tracks and samples
  // the current one (the re-identification's copies look beside it); the
  // tracker and the analyser get the frames in their order, so the result is
  // the one of a pass frame by frame.
  try {
    const ClassFilter classes = ANALYSIS_CLASSES;
    pass.start_detection([](long long) { return true; }, settings.confidence_threshold, classes);
    // The tracker's boxes of a detected frame, as the preview and the export
    // detect it (in tiles where they do), for all classes.
    const auto track = [&](Detected& item) {
      const std::vector<Detection> found =
          pass.on_lanes() ? std::move(item.found) : pass.detect(item.item.frame, settings.confidence_threshold, classes);
      std::vector<exemption::ClassBox> boxes;
      boxes.reserve(found.size());
      for (const Detection& d : found) {
        boxes.emplace_back(d.class_name, BoxF(d.bbox.x1, d.bbox.y1, d.bbox.x2, d.bbox.y2));
      }
      return tracker.update(boxes);
    };
    // The next frame and its tracked boxes, where it has any.
    const auto read = [&] {
      std::pair<Detected, std::vector<exemption::Tracked>> item = {pass.next(), {}};
      if (!item.first.item.end && !item.first.failure) item.second = track(item.first);
      return item;
    };
    // On lanes, which detect ahead anyway, each frame is tracked before the
    // one before it is analysed, so that the looks it will need are taken
    // beside those of the frame before; a pass frame by frame detects no
    // frame before the one before it is done.
    const bool ahead = pass.on_lanes();
    long long index = first;
    auto [current, tracked] = read();
    for (;;) {
      if (current.item.end) {
        if (current.failure) std::rethrow_exception(current.failure);
        break;
      }
      if (current.failure) std::rethrow_exception(current.failure);
      std::optional<std::pair<Detected, std::vector<exemption::Tracked>>> next;
      if (ahead) {
        next = read();
        if (!next->first.item.end && !next->first.failure) analyzer->look_ahead(next->second, next->first.item.frame);
      }
      analyzer->add(static_cast<double>(index) / fps, tracked, current.item.frame);
      ++index;
      if (progress && !progress(index - first, total)) {
        cancelled = true;
        break;
      }
      if (!next) next = read();
      current = std::move(next->first);
      tracked = std::move(next->second);
    }
  } catch (...) {
    pass.end();
    throw;
  }
  pass.end();
  if (cancelled) return std::nullopt;
  const auto recorded = pass.errors().entries();
  if (!recorded.empty()) std::rethrow_exception(recorded.front());
  // Checks the open segments' ends and lets the network go: a stored
  // analysis must not hold it.
  analyzer->close();
  VideoAnalysis analysis;
  analysis.analyzer = analyzer;
  analysis.fps = fps;
  analysis.width = video.width;
  analysis.height = video.height;
  analysis.signature = signature;
  analysis.frame_range = frame_range;
  return analysis;
}

std::optional<VideoAnalysis> analyze_video(const fs::path& source, std::shared_ptr<const DetectionEngine> engine,
                                           const Settings& settings, const ProgressCallback& progress,
                                           const std::optional<FrameRange>& frame_range, const FrameTimes* times,
                                           const VideoJobOptions& options) {
  // The network runs beside the detection lanes, several looks at once,
  // each on one thread: in a crowd every person is looked at in every frame,
  // and one look after another would hold the lanes up. The next frame's
  // looks are fetched while the frame before is analysed, so a look waits
  // less on its own threads than on the processor's share: one thread gives
  // the most looks per processor second. Beside 6 lanes on 8 cores, 3 looks
  // at once analyse the street video as fast as 6, in 230 MB less.
  constexpr int MOST_LOOKS_AT_ONCE = 3;
  const int looks = std::min(video_detect_lanes_in_use(options).lanes, MOST_LOOKS_AT_ONCE);
  return analyze_video_with(
      source, std::move(engine), settings, progress, frame_range,
      [looks] { return std::make_shared<exemption::PersonReid>(reid_model_path(), "CPU", 1, looks); }, options,
      times);
}

}  // namespace vandrell
