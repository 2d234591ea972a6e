#include "pipeline/frame_pipeline.h"

#include "anonymise/image_processor.h"
#include "runtime/inference_runtime.h"
#include "media/media_input.h"
#include "services/usable_fps.h"
#include "services/i18n.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>

#include <pthread.h>

namespace vandrell {

namespace fs = std::filesystem;

namespace {

double capture_fps(VideoSource& cap) { return usable_fps(cap.fps()); }

// The frames would all be scaled to the first one's size.
VideoProcessingError size_change_error() {
  return VideoProcessingError(
      tr(u8"Die Bildgröße dieses Videos ändert sich mittendrin; es lässt sich nicht verarbeiten."));
}

VideoProcessingError unreachable_range() {
  return VideoProcessingError(tr(u8"Dieser Abschnitt des Videos lässt sich nicht ansteuern."));
}

// Throws ReadStoppedError when the job's cancel or the stop signal ended the open.
OpenedVideo open_for_job(const fs::path& source, const ReadGuard& guard) {
  try {
    return open_video(source, guard);
  } catch (const VideoOpenError& e) {
    // A refusal names its own cause.
    std::throw_with_nested(VideoProcessingError(e.refusal() ? QString::fromStdString(*e.refusal())
                                                            : tr(u8"Dieses Video konnte nicht geöffnet werden.")));
  }
}

}  // namespace

namespace detail {

void name_thread(const char* name) {
  // The OS keeps 15 characters of a thread's name.
  std::string n(name);
  if (n.rfind("vandrell-video-", 0) == 0) n = "vandrell-v" + n.substr(15);
  pthread_setname_np(pthread_self(), n.substr(0, 15).c_str());
}

// The detector on threads of its own between the reader and the loop: it
// runs on the next frames while the loop anonymises the current one and hands
// it on, and goes from frame to frame without waiting for the loop. With
// several engines (twins on sessions of their own) as many frames are
// detected at once. The loop gets the frames in their order, so the frame
// memory still sees them in sequence.
class DetectStage {
 public:
  DetectStage(FrameQueue& decoded, const StopSignal& stop, std::function<bool(long long)> wanted,
              long long first, std::vector<FrameEngines> engines, std::optional<QualityPreset> tiles,
              double threshold, ClassFilter classes, size_t capacity,
              std::function<void(long long place)> on_hand_on)
      : decoded_(decoded),
        stop_(stop),
        wanted_(std::move(wanted)),
        on_hand_on_(std::move(on_hand_on)),
        next_number_(first),
        tiles_(std::move(tiles)),
        threshold_(threshold),
        classes_(std::move(classes)),
        capacity_(capacity + engines.size() - 1) {
    try {
      for (auto& engines_of_lane : engines) {
        threads_.emplace_back([this, engines_of_lane] { work(engines_of_lane); });
      }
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
      if (stop_.is_set()) return {FrameItem::end_marker(), {}, nullptr};
      if (changed_.wait_for(lock, POLL, [&] { return ready_.count(next_out_) != 0 || broken_; })) {
        if (ready_.count(next_out_) != 0) break;
        return {FrameItem::end_marker(), {}, broken_};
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
    FrameItem item;
    long long place = 0;
    long long number = 0;
    bool last = false;  // the end marker (item.end), or nothing more for this lane
  };
  Taken take() {
    std::lock_guard order(take_mutex_);
    for (;;) {
      if (stop_.is_set() || quitting()) return {FrameItem{}, 0, 0, true};
      if (auto item = decoded_.get(POLL)) {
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
    if (on_hand_on_) on_hand_on_(place);
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stop_.is_set() || quit_) return false;
      const auto room = [&] { return quit_ || place - next_out_ < static_cast<long long>(capacity_); };
      if (changed_.wait_for(lock, POLL, room) && !quit_) break;
    }
    ready_.emplace(place, std::move(d));
    lock.unlock();
    changed_.notify_all();
    return true;
  }

  void work(const FrameEngines& engines) {
    name_thread(DETECT_THREAD_NAME);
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
            d.found = detect_whole_and_tiles(d.item.frame, *engines.fitted, *engines.engine, tiles_, threshold_,
                                             classes_);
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

  FrameQueue& decoded_;
  const StopSignal& stop_;
  std::function<bool(long long)> wanted_;
  std::function<void(long long place)> on_hand_on_;
  std::mutex take_mutex_;       // one lane takes at a time; guards the two below
  long long next_place_ = 0;    // the next frame's place in the stream
  long long next_number_;       // and its number in the source
  std::optional<QualityPreset> tiles_;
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


size_t queue_capacity(int width, int height, size_t beside) {
  const long long pixels = std::max(1LL, static_cast<long long>(std::max(0, width)) * std::max(0, height) * 3);
  const size_t all = QUEUE_BYTES / static_cast<size_t>(pixels);
  const size_t fit = all > beside ? all - beside : 0;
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

void read_frames(FrameReader& source, const DisplayOrientation& shown, FrameQueue& frames, const StopSignal& stop,
                 ErrorList& errors) {
  try {
    while (!stop.is_set()) {
      std::optional<cv::Mat> frame = source.next();
      if (!frame) break;
      if (!put(frames, FrameItem{apply_rotation(*frame, shown), false}, stop)) break;
    }
  } catch (const FrameSizeChangedError&) {
    try {
      std::throw_with_nested(size_change_error());
    } catch (...) {
      errors.append(std::current_exception());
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

}  // namespace detail

DetectLanes video_detect_lanes(int cores) {
  // One thread an inference uses the processors best, so several frames are
  // detected at once on twins of one thread each, and two cores stay free
  // for the decoder and the encoder. Measured with 200 frames at 720p and
  // 1080p on 8 cores: 6 lanes of one thread export 1.2 (720p) to 1.4 (1080p)
  // times as many frames a second as 3 lanes of 2, and 7 lanes no more than 6.
  constexpr int MOST_LANES = 8;
  if (cores <= 1) return {1, 1};
  if (cores < 6) return {2, 1};
  return {std::min(MOST_LANES, cores - 2), 1};
}

DetectLanes video_detect_lanes_in_use(const VideoJobOptions& options) {
  DetectLanes plan = options.lanes.value_or(video_detect_lanes(available_processors()));
  plan.lanes = std::max(1, plan.lanes);
  const int budget = options.inference_threads > 0 ? options.inference_threads : inference_threads();
  if (plan.threads <= 0) plan.threads = std::max(1, budget / plan.lanes);
  return plan;
}

namespace detail {

std::vector<FrameEngines> lane_engines(const std::shared_ptr<const DetectionEngine>& engine,
                                       const VideoJobOptions& options, int width, int height,
                                       const Settings& settings) {
  const DetectLanes plan = video_detect_lanes_in_use(options);
  const std::string quality = settings.quality.toStdString();
  const auto fit = [&](const DetectionEngine& e) { return whole_pass_engine(e, width, height, quality); };
  if (plan.lanes <= 1) return {FrameEngines{fit(*engine), engine}};
  // The twins are made here, before the first frame. The engine itself is
  // sized only for lanes without a twin: a sized session nobody uses would
  // still be built and take a place in its cache. A lane's tiles go to its
  // twin's default session, so the lanes' tiles run side by side too.
  std::vector<FrameEngines> engines;
  std::shared_ptr<const DetectionEngine> shared;
  for (int i = 0; i < plan.lanes; ++i) {
    if (auto twin = engine->twin(plan.threads)) {
      engines.push_back(FrameEngines{fit(*twin), twin});
      continue;
    }
    // No twin: the lanes share the engine, which runs one inference at a time.
    if (!shared) shared = fit(*engine);
    engines.push_back(FrameEngines{shared, engine});
  }
  return engines;
}

PassSource open_pass_source(const fs::path& source, const std::optional<FrameRange>& requested,
                            const FrameTimes* known, const ReadCancel* cancel) {
  PassSource pass;
  try {
    pass.video = open_for_job(source, cancel ? cancel->guard() : ReadGuard{});
  } catch (const ReadStoppedError&) {
    // A stop or the job's cancel during the open: no fault of the file.
    pass.cancelled = true;
    return pass;
  }
  try {
    pass.fps = capture_fps(*pass.video.capture);
    try {
      pass.times = known ? *known : read_frame_times(source, *pass.video.capture, cancel ? cancel->guard() : ReadGuard{});
    } catch (const MediaRefusedError& refused) {
      std::throw_with_nested(VideoProcessingError(QString::fromStdString(refused.what())));
    }
    // What the read gave is no index of the file; the job ends as cancelled.
    if (cancel && cancel->cancelled()) {
      pass.video.capture->release();
      pass.cancelled = true;
      return pass;
    }
    pass.total = pass.times.frame_count;
    pass.frame_range = clamp_range(requested, pass.total);
    if (pass.frame_range) pass.total = pass.frame_range->last - pass.frame_range->first + 1;
  } catch (...) {
    pass.video.capture->release();
    throw;
  }
  return pass;
}

FramePass::FramePass(VideoSource& cap, const DisplayOrientation& shown, int width, int height)
    : cap_(cap), shown_(shown), width_(width), height_(height), decoded_(queue_capacity(width, height)) {}

FramePass::~FramePass() {
  if (stage_ || reader_.joinable()) end();
}

void FramePass::make_engines(std::shared_ptr<const DetectionEngine> engine, const VideoJobOptions& options,
                             const Settings& settings) {
  on_hand_on_ = options.on_hand_on;
  // Lanes on twins are sized each for itself; the engine only when it detects.
  if (engine && !(options.lanes && options.lanes->lanes == 0)) {
    lanes_ = lane_engines(engine, options, width_, height_, settings);
  } else if (engine) {
    inline_ = FrameEngines{whole_pass_engine(*engine, width_, height_, settings.quality.toStdString()), engine};
  }
  tiles_ = detection_tiles(width_, height_, settings);
  engine_ = std::move(engine);
}

void FramePass::seek(const std::optional<FrameRange>& range, bool seekable) {
  if (!range) return;
  first_ = range->first;
  limit_ = range->last - range->first + 1;
  seekable_ = seekable;
}

void FramePass::start_reader(const FrameTimes* times) {
  // Found while the pass decodes: a pass of its own over the frames before
  // this one would read the file once more, and nothing could stop it.
  cap_.refuse_size_change();
  reader_source_.emplace(cap_, times, first_, limit_);
  if (counted_) reader_source_->count_stand_ins(counted_->first, counted_->last);
  if (!seekable_) reader_source_->read_from_start();
  if (!reader_source_->position()) {
    reader_source_.reset();
    throw unreachable_range();
  }
  reader_ = std::thread([this] {
    name_thread(READER_THREAD_NAME);
    read_frames(*reader_source_, shown_, decoded_, stop_, errors_);
  });
}

void FramePass::start_detection(std::function<bool(long long)> wanted, double threshold, ClassFilter classes) {
  if (lanes_.empty()) return;
  stage_ = std::make_unique<DetectStage>(decoded_, stop_, std::move(wanted), first_, std::move(lanes_), tiles_,
                                         threshold, std::move(classes), DETECTED_FRAMES, on_hand_on_);
}

std::vector<Detection> FramePass::detect(const cv::Mat& frame, double threshold, const ClassFilter& classes) const {
  if (!inline_.fitted) throw std::logic_error("no detection engine for the video");
  return detect_whole_and_tiles(frame, *inline_.fitted, *inline_.engine, tiles_, threshold, classes);
}

Detected FramePass::next() {
  return stage_ ? stage_->next() : Detected{get(decoded_, stop_), {}, nullptr};
}

void FramePass::end(bool stop) {
  if (stop) stop_.set();
  stage_.reset();
  if (reader_.joinable()) reader_.join();
}

}  // namespace detail

}  // namespace vandrell
