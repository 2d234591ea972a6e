#include "video/video_processor.h"

#include "detect/box_utils.h"
#include "anonymise/effects.h"
#include "services/export_paths.h"
#include "media/ffmpeg.h"
#include "anonymise/head_mode.h"
#include "services/i18n.h"
#include "anonymise/image_processor.h"
#include "detect/inference_runtime.h"
#include "mp4/spherical.h"
#include "video/frame_reader.h"
#include "video/frame_times.h"
#include "video/sound_mux.h"
#include "video/video_open.h"
#include "services/write_failure.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <unistd.h>

#include <pthread.h>

namespace vandrell {

namespace fs = std::filesystem;

const std::set<std::string> ANALYSIS_CLASSES = {"person", "vehicle", "bike"};

namespace {

std::mutex& lanes_mutex() {
  static std::mutex m;
  return m;
}

std::optional<detail::DetectLanes>& lanes_override() {
  static std::optional<detail::DetectLanes> lanes;
  return lanes;
}

std::atomic<detail::HandOnProbe> hand_on_probe{nullptr};

long long to_frame_number(double v) {
  if (!std::isfinite(v)) throw std::invalid_argument("frame number is not a finite number");
  // Far beyond any video; keeps the cast defined.
  constexpr double LIMIT = 9.0e15;
  return static_cast<long long>(std::clamp(std::trunc(v), -LIMIT, LIMIT));
}

// The OS keeps 15 characters of a thread's name.
void name_thread(const char* name) {
  std::string n(name);
  if (n.rfind("vandrell-video-", 0) == 0) n = "vandrell-v" + n.substr(15);
  pthread_setname_np(pthread_self(), n.substr(0, 15).c_str());
}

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

// A frame from the detection stage: its detections, or the failure of its
// detection, which the loop raises when it reaches the frame.
struct Detected {
  detail::FrameItem item;
  std::vector<Detection> found;
  std::exception_ptr failure;
};

// The detector on threads of its own between the reader and the loop: it
// runs on the next frames while the loop anonymises the current one and hands
// it on, and goes from frame to frame without waiting for the loop. With
// several engines (twins on sessions of their own) as many frames are
// detected at once. The loop gets the frames in their order, so the frame
// memory still sees them in sequence.
class DetectStage {
 public:
  DetectStage(detail::FrameQueue& decoded, const StopSignal& stop, std::function<bool(long long)> wanted,
              long long first, std::vector<std::shared_ptr<const DetectionEngine>> engines, double threshold,
              ClassFilter classes, size_t capacity)
      : decoded_(decoded),
        stop_(stop),
        wanted_(std::move(wanted)),
        next_number_(first),
        threshold_(threshold),
        classes_(std::move(classes)),
        capacity_(capacity + engines.size() - 1) {
    try {
      for (auto& engine : engines) threads_.emplace_back([this, engine] { work(*engine); });
    } catch (...) {
      finish();
      throw;
    }
  }
  DetectStage(const DetectStage&) = delete;
  DetectStage& operator=(const DetectStage&) = delete;
  // Waits for detections still running.
  ~DetectStage() { finish(); }

  // The next frame, or the end marker at the end of the stream or once
  // stopped; with the stage's own failure once it broke.
  Detected next() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stop_.is_set()) return {detail::FrameItem::end_marker(), {}, nullptr};
      if (changed_.wait_for(lock, detail::POLL, [&] { return ready_.count(next_out_) != 0 || broken_; })) {
        if (ready_.count(next_out_) != 0) break;
        return {detail::FrameItem::end_marker(), {}, broken_};
      }
    }
    auto node = ready_.extract(next_out_);
    ++next_out_;
    lock.unlock();
    changed_.notify_all();
    return std::move(node.mapped());
  }

 private:
  void finish() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  bool quitting() {
    std::lock_guard lock(mutex_);
    return quit_ || ended_;
  }

  // The next frame of the stream with its place in it. Frames are taken one
  // lane at a time, so places follow the stream; after its end, nothing.
  struct Taken {
    detail::FrameItem item;
    long long place = 0;
    long long number = 0;
    bool last = false;  // the end marker (item.end), or nothing more for this lane
  };
  Taken take() {
    std::lock_guard order(take_mutex_);
    for (;;) {
      if (stop_.is_set() || quitting()) return {detail::FrameItem{}, 0, 0, true};
      if (auto item = decoded_.get(detail::POLL)) {
        Taken t{std::move(*item), next_place_++, 0, false};
        if (t.item.end) {
          std::lock_guard lock(mutex_);
          ended_ = true;  // the other lanes stop taking
          t.last = true;
        } else {
          t.number = next_number_++;
        }
        return t;
      }
    }
  }

  // False once stopped. A lane waits while it is too far ahead of the loop;
  // the frame the loop waits for is always within reach.
  bool hand_on(long long place, Detected d) {
    if (const detail::HandOnProbe probe = hand_on_probe.load(std::memory_order_relaxed)) probe(place);
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stop_.is_set() || quit_) return false;
      const auto room = [&] { return quit_ || place - next_out_ < static_cast<long long>(capacity_); };
      if (changed_.wait_for(lock, detail::POLL, room) && !quit_) break;
    }
    ready_.emplace(place, std::move(d));
    lock.unlock();
    changed_.notify_all();
    return true;
  }

  void work(const DetectionEngine& engine) {
    name_thread(detail::DETECT_THREAD_NAME);
    try {
      for (;;) {
        Taken t = take();
        if (t.last) {
          // Only the lane that took the end marker hands it on.
          if (t.item.end && !stop_.is_set()) hand_on(t.place, {std::move(t.item), {}, nullptr});
          return;
        }
        Detected d{std::move(t.item), {}, nullptr};
        if (wanted_(t.number)) {
          try {
            d.found = engine.detect(d.item.frame, threshold_, classes_);
          } catch (...) {
            d.failure = std::current_exception();
          }
        }
        if (!hand_on(t.place, std::move(d))) return;
      }
    } catch (...) {
      // The stage itself broke (a frame could not be handed on, say): that
      // frame's place stays empty, so the loop ends with the failure as soon
      // as it waits for a place not filled. Nothing here may fail again.
      {
        std::lock_guard lock(mutex_);
        if (!broken_) broken_ = std::current_exception();
        ended_ = true;  // the other lanes stop taking
      }
      changed_.notify_all();
    }
  }

  detail::FrameQueue& decoded_;
  const StopSignal& stop_;
  std::function<bool(long long)> wanted_;
  std::mutex take_mutex_;       // one lane takes at a time; guards the two below
  long long next_place_ = 0;    // the next frame's place in the stream
  long long next_number_;       // and its number in the source
  double threshold_;
  ClassFilter classes_;
  size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool quit_ = false;
  bool ended_ = false;          // the end of the stream was taken
  long long next_out_ = 0;      // the place the loop takes next
  std::map<long long, Detected> ready_;
  std::exception_ptr broken_;   // the failure of a lane outside its detections
  std::vector<std::thread> threads_;
};

// The detection stage of a pass over `decoded` from frame `first`: one lane
// per engine of `lanes` (see lane_engines), or none when the pass detects
// inline (no lanes).
std::unique_ptr<DetectStage> detection_lanes(detail::FrameQueue& decoded, const StopSignal& stop,
                                             std::function<bool(long long)> wanted, long long first,
                                             std::vector<std::shared_ptr<const DetectionEngine>> lanes,
                                             double confidence_threshold, ClassFilter classes) {
  if (lanes.empty()) return nullptr;
  return std::make_unique<DetectStage>(decoded, stop, std::move(wanted), first, std::move(lanes),
                                       confidence_threshold, std::move(classes), detail::DETECTED_FRAMES);
}

// The next frame of the pass in stream order: from the stage with its
// detections, or straight from the reader when the pass detects inline.
Detected next_frame(DetectStage* stage, detail::FrameQueue& decoded, const StopSignal& stop) {
  return stage ? stage->next() : Detected{detail::get(decoded, stop), {}, nullptr};
}

Detection plan_detection(const exemption::Entry& entry, double sx, double sy, int width, int height) {
  const BoxF scaled(entry.box.x1 * sx, entry.box.y1 * sy, entry.box.x2 * sx, entry.box.y2 * sy);
  return Detection{0, entry.class_name, 1.0, detail::pixel_box(scaled, width, height)};
}

double capture_fps(cv::VideoCapture& cap) { return usable_fps(cap.get(cv::CAP_PROP_FPS)); }

// OpenCV goes on handing out the last frame of the first size.
void refuse_size_change(const fs::path& source) {
  if (size_changes(source)) {
    throw VideoProcessingError(
        tr(u8"Die Bildgröße dieses Videos ändert sich mittendrin; es lässt sich nicht verarbeiten."));
  }
}

VideoProcessingError unreachable_range() {
  return VideoProcessingError(tr(u8"Dieser Abschnitt des Videos lässt sich nicht ansteuern."));
}

// The times of frames first, first + 1, ... counted from the first.
std::vector<double> times_from(const FrameTimes& times, long long first) {
  std::vector<double> out;
  if (first < 0 || first >= static_cast<long long>(times.seconds.size())) return out;
  const double start = times.seconds[static_cast<size_t>(first)];
  for (auto it = times.seconds.begin() + first; it != times.seconds.end(); ++it) out.push_back(*it - start);
  return out;
}

// The sound that belongs to `count` frames from frame `first`: from the
// first one's time to the end of the last one's, counted from the video's
// first frame (FFmpeg's own time line of a file depends on the streams read).
std::pair<double, double> sound_section(const FrameTimes& times, long long first, long long count, double fps) {
  const auto& t = times.seconds;
  const auto n = static_cast<long long>(t.size());
  if (first < 0 || first >= n) {
    return {static_cast<double>(first) / fps, static_cast<double>(count) / fps};
  }
  const double start = t[static_cast<size_t>(first)];
  const long long after = first + count;
  double end = 0.0;
  if (after < n) {
    end = t[static_cast<size_t>(after)];
  } else {
    const double step = n > 1 ? (t.back() - t.front()) / static_cast<double>(n - 1) : 1.0 / fps;
    end = t.back() + step * static_cast<double>(after - n + 1);
  }
  return {start - t.front(), end - start};
}

OpenedVideo open_for_job(const fs::path& source) {
  try {
    return open_video(source);
  } catch (const VideoOpenError&) {
    std::throw_with_nested(VideoProcessingError(tr(u8"Dieses Video konnte nicht geöffnet werden.")));
  }
}

// A private working folder (mode 0700, unique name) removed with everything
// in it on every way out.
std::string ext_or_mp4(const fs::path& output) {
  return output.extension().empty() ? std::string(".mp4") : output.extension().string();
}

class WorkFolder {
 public:
  WorkFolder() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "vandrell_XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      throw std::system_error(errno, std::generic_category(), "cannot create a working folder");
    }
    path_ = pattern;
  }
  ~WorkFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

int VideoAnalysis::frame_count() const { return analyzer ? analyzer->frame_count() : 0; }

bool VideoAnalysis::covers(const std::optional<FrameRange>& range) const {
  if (!frame_range) return true;
  if (!range) return false;
  return frame_range->first <= range->first && range->last <= frame_range->last;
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
    Detection d = plan_detection(entry, sx, sy, w, h);
    if (entry.class_name == "person") {
      // A box only kept alive may stand where somebody else's face now is.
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

std::optional<FrameRange> clamp_range(const std::optional<std::pair<double, double>>& frame_range, long long total) {
  if (!frame_range) return std::nullopt;
  return clamp_range(std::optional<FrameRange>(
                         FrameRange{to_frame_number(frame_range->first), to_frame_number(frame_range->second)}),
                     total);
}

std::optional<FrameRange> clamp_range(const std::optional<FrameRange>& frame_range, long long total) {
  if (!frame_range) return std::nullopt;
  long long first = std::max(0LL, frame_range->first);
  long long last = frame_range->last;
  if (total > 0) {
    last = std::min(total - 1, last);
    first = std::min(first, total - 1);
  }
  last = std::max(first, last);
  if (first == 0 && total > 0 && last >= total - 1) return std::nullopt;
  return FrameRange{first, last};
}

AnalysisSignature analysis_signature(const Settings& settings) {
  double t = settings.confidence_threshold;
  if (std::isfinite(t) && std::fabs(t) < 1.0e12) t = std::nearbyint(t * 10000.0) / 10000.0;
  return {t, settings.quality, settings.detection_model};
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

size_t queue_capacity(int width, int height) {
  const long long pixels = std::max(1LL, static_cast<long long>(std::max(0, width)) * std::max(0, height) * 3);
  const size_t fit = QUEUE_BYTES / static_cast<size_t>(pixels);
  return std::max(QUEUE_MIN_FRAMES, std::min(QUEUE_MAX_FRAMES, fit));
}

bool FrameQueue::put(FrameItem& item, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  if (!not_full_.wait_for(lock, wait, [&] { return items_.size() < capacity_; })) return false;
  items_.push_back(std::move(item));
  lock.unlock();
  not_empty_.notify_one();
  return true;
}

std::optional<FrameItem> FrameQueue::get(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  if (!not_empty_.wait_for(lock, wait, [&] { return !items_.empty(); })) return std::nullopt;
  FrameItem item = std::move(items_.front());
  items_.pop_front();
  lock.unlock();
  not_full_.notify_one();
  return item;
}

size_t FrameQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

void ErrorList::append(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  errors_.push_back(std::move(error));
}

bool ErrorList::empty() const {
  std::lock_guard lock(mutex_);
  return errors_.empty();
}

std::vector<std::exception_ptr> ErrorList::entries() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

bool put(FrameQueue& frames, FrameItem item, const StopSignal& stop) {
  for (;;) {
    if (stop.is_set()) return false;
    if (frames.put(item, POLL)) return true;
  }
}

FrameItem get(FrameQueue& frames, const StopSignal& stop) {
  for (;;) {
    if (stop.is_set()) return FrameItem::end_marker();
    if (auto item = frames.get(POLL)) return std::move(*item);
  }
}

void read_frames(cv::VideoCapture& cap, int rotation, FrameQueue& frames, const StopSignal& stop, ErrorList& errors,
                 std::optional<long long> limit) {
  FrameReader source(cap, nullptr, 0, limit);
  read_frames(source, rotation, frames, stop, errors);
}

void read_frames(FrameReader& source, int rotation, FrameQueue& frames, const StopSignal& stop, ErrorList& errors) {
  try {
    while (!stop.is_set()) {
      std::optional<cv::Mat> frame = source.next();
      if (!frame) break;
      if (!put(frames, FrameItem{apply_rotation(*frame, rotation), false}, stop)) break;
    }
  } catch (...) {
    errors.append(std::current_exception());
  }
  try {
    put(frames, FrameItem::end_marker(), stop);
  } catch (...) {
    errors.append(std::current_exception());
  }
}

void write_frames(FrameWriter& writer, FrameQueue& frames, StopSignal& stop, ErrorList& errors) {
  try {
    for (;;) {
      FrameItem item = get(frames, stop);
      if (item.end) return;
      writer.write(item.frame);
    }
  } catch (...) {
    errors.append(std::current_exception());
    stop.set();
  }
}

DetectLanes video_detect_lanes(int cores) {
  // A few threads an inference use the processors far better than many, so
  // several frames are detected at once on twins of two threads (one on a
  // small machine), and two cores stay free for the decoder and the encoder.
  // Measured with 200 frames at 720p and 1080p on 8 and on 2 cores.
  if (cores <= 1) return {1, 1};
  if (cores < 6) return {2, 1};
  return {std::min(3, (cores - 2) / 2), 2};
}

void set_hand_on_probe(HandOnProbe probe) { hand_on_probe.store(probe); }

void set_video_detect_lanes(std::optional<DetectLanes> lanes) {
  std::lock_guard lock(lanes_mutex());
  lanes_override() = lanes;
}

DetectLanes video_detect_lanes_in_use() {
  DetectLanes plan = video_detect_lanes(available_processors());
  {
    std::lock_guard lock(lanes_mutex());
    if (lanes_override()) plan = *lanes_override();
  }
  plan.lanes = std::max(1, plan.lanes);
  if (plan.threads <= 0) plan.threads = std::max(1, inference_threads() / plan.lanes);
  return plan;
}

std::vector<std::shared_ptr<const DetectionEngine>> lane_engines(const std::shared_ptr<const DetectionEngine>& engine,
                                                                 int lanes, int width, int height,
                                                                 const Settings& settings) {
  DetectLanes plan = video_detect_lanes_in_use();
  if (lanes > 0 && lanes != plan.lanes) plan = {lanes, std::max(1, inference_threads() / lanes)};
  const std::string quality = settings.quality.toStdString();
  if (plan.lanes <= 1) return {engine->for_frame(width, height, quality)};
  // The twins are made here, before the first frame. The engine itself is
  // sized only for lanes without a twin: a sized session nobody uses would
  // still be built and take a place in its cache.
  std::vector<std::shared_ptr<const DetectionEngine>> engines;
  std::shared_ptr<const DetectionEngine> shared;
  for (int i = 0; i < plan.lanes; ++i) {
    if (auto twin = engine->twin(plan.threads)) {
      engines.push_back(twin->for_frame(width, height, quality));
      continue;
    }
    // No twin: the lanes share the engine, which runs one inference at a time.
    if (!shared) shared = engine->for_frame(width, height, quality);
    engines.push_back(shared);
  }
  return engines;
}

std::optional<long long> render(std::unique_ptr<cv::VideoCapture> cap, int rotation, int width, int height,
                                std::unique_ptr<FrameWriter> writer, std::shared_ptr<const DetectionEngine> engine,
                                const Settings& settings, const ProgressCallback& progress, long long total,
                                const MaskSet* masks, const exemption::Plan* plan,
                                const std::optional<FrameRange>& frame_range, bool seekable, int detect_lanes,
                                const FrameTimes* times, long long* stood_in) {
  // Everything that depends only on the video and the settings, once.
  std::set<std::string> enabled;
  bool head_only = false;
  FaceDetector* face_detector = nullptr;
  std::vector<Box> mask_boxes;
  std::optional<cv::Mat> stroke_mask;
  std::vector<Box> keep_boxes;
  long long first = 0;
  long long at = 0;  // where the capture stands: the range's first frame or, past damage, before it
  std::optional<long long> limit;
  std::vector<std::shared_ptr<const DetectionEngine>> lanes;
  try {
    if (engine && detect_lanes != 0) {
      lanes = lane_engines(engine, detect_lanes, width, height, settings);
    } else if (engine) {
      engine = engine->for_frame(width, height, settings.quality.toStdString());
    }
    enabled = settings.enabled_classes();
    head_only = settings.head_only();
    if (head_only) face_detector = get_face_detector();
    if (masks) {
      mask_boxes = masks->rect_boxes(width, height);
      stroke_mask = masks->rasterize_strokes(width, height);
      keep_boxes = masks->keep_boxes(width, height);
    }
    if (frame_range) {
      first = frame_range->first;
      limit = frame_range->last - frame_range->first + 1;
      const std::optional<long long> landed = seek_towards(*cap, first, seekable);
      if (!landed) throw unreachable_range();
      at = *landed;
    }
  } catch (...) {
    cap->release();
    writer->abort();
    throw;
  }
  const size_t buffered = queue_capacity(width, height);
  FrameQueue decoded(buffered);
  FrameQueue finished(buffered);
  StopSignal stop;
  ErrorList errors;
  writer->watch(&stop);

  FrameReader source(*cap, times, at, limit, first);
  std::thread reader;
  std::thread encoder;
  try {
    reader = std::thread([&] {
      name_thread(READER_THREAD_NAME);
      read_frames(source, rotation, decoded, stop, errors);
    });
    encoder = std::thread([&] {
      name_thread(WRITER_THREAD_NAME);
      write_frames(*writer, finished, stop, errors);
    });
  } catch (...) {
    stop.set();
    if (reader.joinable()) reader.join();
    writer->watch(nullptr);
    cap->release();
    writer->abort();
    throw;
  }

  bool cancelled = false;
  bool completed = false;
  long long frame_index = first;
  std::vector<Remembered> remembered;
  const ClassFilter filter = enabled;
  std::exception_ptr loop_failure;
  const auto in_plan = [&](long long n) { return plan && n < plan->frame_count(); };
  const auto detected = [&](long long n) { return !in_plan(n) && !enabled.empty(); };
  std::unique_ptr<DetectStage> stage;
  try {
    stage = detection_lanes(decoded, stop, detected, first, std::move(lanes), settings.confidence_threshold, filter);
    for (;;) {
      Detected next = next_frame(stage.get(), decoded, stop);
      if (next.item.end) {
        if (next.failure) std::rethrow_exception(next.failure);
        break;
      }
      cv::Mat frame = std::move(next.item.frame);
      ++frame_index;
      std::vector<Box> auto_boxes;

      const long long n = frame_index - 1;  // the frame's number in the source
      std::vector<Detection> found;
      if (detected(n)) {
        if (!engine) throw std::logic_error("no detection engine for the video");
        if (next.failure) std::rethrow_exception(next.failure);
        found = stage ? std::move(next.found) : engine->detect(frame, settings.confidence_threshold, filter);
      }

      if (in_plan(n)) {
        // The plan's boxes are tracked and smoothed already: no memory, no
        // merge, except for the faces without a person searched anew per frame.
        std::vector<Detection> detections;
        std::vector<Detection> lone;
        if (head_only) {
          auto blur = plan_frame_heads(frame, *plan, static_cast<int>(n), enabled, face_detector,
                                       settings.confidence_threshold)
                          .first;
          for (auto& [d, entry] : blur) {
            if (!entry) lone.push_back(d);
            detections.push_back(std::move(d));
          }
        } else {
          for (const exemption::Entry* e : plan->boxes_to_blur(static_cast<int>(n))) {
            if (enabled.count(e->class_name)) detections.push_back(plan_detection(*e, 1.0, 1.0, width, height));
          }
        }
        if (masks) {
          detections = masks->active_detections(std::move(detections), width, height);
          lone = masks->active_detections(std::move(lone), width, height);
        }
        auto_boxes = boxes_for_anonymization(detections, width, height, settings);
        if (head_only) {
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
        update_memory(remembered, boxes_for_anonymization(detections, width, height, settings));
        auto_boxes = merge_overlapping_boxes(memory_boxes(remembered));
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

      if (!put(finished, FrameItem{std::move(frame), false}, stop)) break;
      if (progress && !progress(frame_index - first, total)) {
        cancelled = true;
        break;
      }
    }
    completed = !cancelled && errors.empty() && put(finished, FrameItem::end_marker(), stop);
  } catch (...) {
    loop_failure = std::current_exception();
    completed = false;
  }

  // A complete run never sets the stop: the writer must still drain `finished`.
  if (!completed) stop.set();
  stage.reset();
  reader.join();
  encoder.join();
  writer->watch(nullptr);
  cap->release();
  if (stood_in) *stood_in = source.stood_in();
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
  return frame_index - first;
}

}  // namespace detail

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

namespace detail {

ProgressCallback scaled(const ProgressCallback& progress, double start, double share) {
  if (!progress) return {};
  return [progress, start, share](long long frame, long long total) {
    if (total <= 0) return progress(frame, total);
    const double n = static_cast<double>(total) * start + static_cast<double>(frame) * share;
    return progress(to_frame_number(n), total);
  };
}

std::optional<VideoAnalysis> analyze_video_with(const fs::path& source, std::shared_ptr<const DetectionEngine> engine,
                                                const Settings& settings, const ProgressCallback& progress,
                                                const std::optional<FrameRange>& requested,
                                                const std::function<std::shared_ptr<exemption::Reidentifier>()>& make_reid,
                                                int detect_lanes) {
  OpenedVideo video = open_for_job(source);
  cv::VideoCapture& cap = *video.capture;
  struct Release {
    cv::VideoCapture& cap;
    ~Release() { cap.release(); }
  } release{cap};

  const double fps = capture_fps(cap);
  const FrameTimes times = read_frame_times(source, cap);
  refuse_size_change(source);
  long long total = times.frame_count;
  const std::optional<FrameRange> frame_range = clamp_range(requested, total);
  // Lanes on twins are sized each for itself; the engine only when it detects.
  std::vector<std::shared_ptr<const DetectionEngine>> lanes;
  if (detect_lanes != 0) {
    lanes = lane_engines(engine, detect_lanes, video.width, video.height, settings);
  } else {
    engine = engine->for_frame(video.width, video.height, settings.quality.toStdString());
  }
  exemption::RegionTracker tracker(FRAME_MEMORY);
  auto analyzer = std::make_shared<exemption::ExemptionAnalyzer>(make_reid(), fps);

  long long first = 0;
  long long at = 0;
  std::optional<long long> limit;
  if (frame_range) {
    first = frame_range->first;
    limit = frame_range->last - frame_range->first + 1;
    total = *limit;
    const std::optional<long long> landed = seek_towards(cap, first, times.seekable);
    if (!landed) throw unreachable_range();
    at = *landed;
    for (long long k = 0; k < first; ++k) analyzer->skip(static_cast<double>(k) / fps);
  }

  FrameQueue decoded(queue_capacity(video.width, video.height));
  StopSignal stop;
  ErrorList errors;
  // Read as the export reads, so that frame numbers agree past a damaged frame.
  FrameReader frames(cap, &times, at, limit, first);
  std::thread reader([&] {
    name_thread(READER_THREAD_NAME);
    read_frames(frames, video.rotation, decoded, stop, errors);
  });
  bool cancelled = false;
  // The lanes detect the next frames while this thread tracks and samples
  // the current one (the re-identification runs here); the tracker and the
  // analyser get the frames in their order, so the result is the one of a
  // pass frame by frame.
  std::unique_ptr<DetectStage> stage;
  const auto end_threads = [&] {
    stop.set();
    stage.reset();
    reader.join();
  };
  try {
    const ClassFilter classes = ANALYSIS_CLASSES;
    stage = detection_lanes(decoded, stop, [](long long) { return true; }, first, std::move(lanes),
                            settings.confidence_threshold, classes);
    long long index = first;
    for (;;) {
      Detected next = next_frame(stage.get(), decoded, stop);
      if (next.item.end) {
        if (next.failure) std::rethrow_exception(next.failure);
        break;
      }
      if (next.failure) std::rethrow_exception(next.failure);
      const std::vector<Detection> found =
          stage ? std::move(next.found) : engine->detect(next.item.frame, settings.confidence_threshold, classes);
      std::vector<exemption::ClassBox> boxes;
      boxes.reserve(found.size());
      for (const Detection& d : found) {
        boxes.emplace_back(d.class_name, BoxF(d.bbox.x1, d.bbox.y1, d.bbox.x2, d.bbox.y2));
      }
      analyzer->add(static_cast<double>(index) / fps, tracker.update(boxes), next.item.frame);
      ++index;
      if (progress && !progress(index - first, total)) {
        cancelled = true;
        break;
      }
    }
  } catch (...) {
    end_threads();
    throw;
  }
  end_threads();
  if (cancelled) return std::nullopt;
  const auto recorded = errors.entries();
  if (!recorded.empty()) std::rethrow_exception(recorded.front());
  // Checks the open segments' ends and lets the network go: a stored
  // analysis must not hold it.
  analyzer->close();
  VideoAnalysis analysis;
  analysis.analyzer = analyzer;
  analysis.fps = fps;
  analysis.width = video.width;
  analysis.height = video.height;
  analysis.signature = analysis_signature(settings);
  analysis.frame_range = frame_range;
  return analysis;
}

}  // namespace detail

std::optional<VideoAnalysis> analyze_video(const fs::path& source, std::shared_ptr<const DetectionEngine> engine,
                                           const Settings& settings, const ProgressCallback& progress,
                                           const std::optional<FrameRange>& frame_range) {
  // The network runs beside the detection lanes, on as few threads as each of them.
  return detail::analyze_video_with(source, std::move(engine), settings, progress, frame_range, [] {
    return std::make_shared<exemption::PersonReid>(reid_model_path(), "CPU", detail::video_detect_lanes_in_use().threads);
  });
}

bool process_video(const fs::path& source, const fs::path& output, std::shared_ptr<const DetectionEngine> engine,
                   const Settings& settings, const ProgressCallback& progress, const MaskSet* masks,
                   const std::vector<exemption::Anchor>& anchors, const VideoAnalysis* analysis,
                   const std::optional<FrameRange>& frame_range, fs::path* written, VideoExportNotes* notes) {
  return detail::process_video_with(source, output, std::move(engine), settings, progress, masks, anchors, analysis,
                                    frame_range, written, WriterOptions{}, notes);
}

namespace detail {

bool process_video_with(const fs::path& source, const fs::path& output, std::shared_ptr<const DetectionEngine> engine,
                        const Settings& settings, const ProgressCallback& progress_in, const MaskSet* masks,
                        const std::vector<exemption::Anchor>& anchors, const VideoAnalysis* analysis,
                        const std::optional<FrameRange>& requested, fs::path* written,
                        const WriterOptions& writer_options, VideoExportNotes* notes) {
  if (!find_ffmpeg()) throw FFmpegNotFoundError();
  OpenedVideo video = open_for_job(source);
  std::unique_ptr<cv::VideoCapture> cap = std::move(video.capture);
  ProgressCallback progress = progress_in;
  std::optional<exemption::Plan> plan;
  std::optional<FrameRange> frame_range;
  double fps = 30.0;
  long long total = 0;
  std::optional<WorkFolder> work;
  fs::path tmp_video;
  std::unique_ptr<FrameWriter> writer;
  FrameTimes times;
  try {
    fps = capture_fps(*cap);
    times = read_frame_times(source, *cap);
    refuse_size_change(source);
    total = times.frame_count;
    frame_range = clamp_range(requested, total);
    if (frame_range) total = frame_range->last - frame_range->first + 1;

    if (!anchors.empty() && exemption_possible(settings)) {
      std::optional<VideoAnalysis> made;
      const VideoAnalysis* use = analysis;
      if (!(use && use->signature == analysis_signature(settings) && use->covers(frame_range))) {
        made = analyze_video(source, engine, settings, detail::scaled(progress, 0.0, detail::ANALYSIS_SHARE),
                             frame_range);
        if (!made) {
          cap->release();
          return false;
        }
        use = &*made;
        progress = detail::scaled(progress, detail::ANALYSIS_SHARE, 1.0 - detail::ANALYSIS_SHARE);
      }
      plan = use->analyzer->plan(anchors);
    }

    try {
      work.emplace();
    } catch (const std::system_error& e) {
      std::throw_with_nested(
          VideoProcessingError(with_cause(tr(u8"Das Ausgabevideo konnte nicht erstellt werden."), e.code())));
    }
    tmp_video = work->path() / ("video_noaudio" + ext_or_mp4(output));
    try {
      WriterOptions options = writer_options;
      if (!constant_rate(times.seconds)) options.frame_times = times_from(times, frame_range ? frame_range->first : 0);
      options.format = turned(times.format, video.rotation);
      writer = open_writer(tmp_video, fps, video.width, video.height, options);
    } catch (const VideoEncodeError& e) {
      std::throw_with_nested(VideoProcessingError(
          with_cause(tr(u8"Das Ausgabevideo konnte nicht erstellt werden."), cause_in_ffmpeg_output(e.what()))));
    }
  } catch (...) {
    cap->release();
    throw;
  }

  long long stood_in = 0;
  const std::optional<long long> frame_count =
      detail::render(std::move(cap), video.rotation, video.width, video.height, std::move(writer), engine, settings,
                     progress, total, masks, plan ? &*plan : nullptr, frame_range, times.seekable, -1, &times,
                     &stood_in);
  if (!frame_count) return false;
  if (*frame_count == 0) throw VideoProcessingError(tr(u8"Aus diesem Video konnten keine Bilder gelesen werden."));
  // Where the packets are known, every frame they hold must be in the export.
  if (!times.seconds.empty() && *frame_count < total) {
    throw VideoProcessingError(
        trf(u8"Nur {count} von {total} Bildern dieses Videos ließen sich lesen; das Video wurde nicht gespeichert.",
            {{"count", *frame_count}, {"total", total}}));
  }

  // The export is finished in the working folder and only then placed, so
  // that no half-written file ever stands under the export's name.
  const fs::path finished = work->path() / ("export" + ext_or_mp4(output));
  try {
    const auto [start, length] = sound_section(times, frame_range ? frame_range->first : 0, *frame_count, fps);
    mux_audio(tmp_video, source, finished, settings.keep_metadata, start, length);
  } catch (const FFmpegNotFoundError&) {
    throw;
  } catch (const std::system_error&) {
    throw;
  } catch (const SoundLostError&) {
    std::throw_with_nested(VideoProcessingError(tr(u8"Der Ton dieses Videos ließ sich nicht übernehmen.")));
  } catch (const std::runtime_error& e) {
    std::throw_with_nested(VideoProcessingError(
        with_cause(tr(u8"Das Video konnte nicht fertiggestellt werden."), cause_in_ffmpeg_output(e.what()))));
  }
  if (video.rotation == 0) copy_spherical(source, finished, settings.keep_metadata);
  // FFmpeg may report success for a file it could not finish (a full disk):
  // only a readable file with every frame is placed.
  if (static_cast<long long>(packet_times(finished).size()) != *frame_count) {
    throw VideoProcessingError(tr(u8"Das Video konnte nicht fertiggestellt werden."));
  }

  fs::path placed = output;
  try {
    try {
      move_into_place(finished, output);
    } catch (const fs::filesystem_error& e) {
      if (e.code() != std::errc::file_exists) throw;
      // Someone took the name meanwhile: theirs stays, ours gets the next one.
      placed = publish_export(finished, output, output.parent_path(), "");
    }
  } catch (const fs::filesystem_error& e) {
    std::throw_with_nested(
        VideoProcessingError(with_cause(tr(u8"Das Video konnte nicht fertiggestellt werden."), e.code())));
  }
  if (written) *written = placed;
  if (notes) {
    notes->damaged_frames = stood_in;
    notes->video_tracks_left_out = std::max(0, times.video_tracks - 1);
  }
  return true;
}

}  // namespace detail

}  // namespace vandrell
