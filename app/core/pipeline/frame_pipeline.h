#pragma once
// The pipeline under both passes over a video's frames, the analysis and the
// export: the reader and writer threads joined by bounded frame queues, the
// detection stage whose lanes run the network ahead of the pass, and the
// set-up both passes share, from opening the video to collecting what its
// threads raised.

#include "decode/frame_reader.h"
#include "decode/frame_times.h"
#include "decode/video_open.h"
#include "detect/detection_engine.h"
#include "encode/video_encoder.h"
#include "pipeline/video_job.h"
#include "services/detection_choices.h"
#include "services/settings.h"

#include <opencv2/core.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vandrell {

// A detected box stays in effect this many frames, its own included.
inline constexpr int FRAME_MEMORY = 8;

// The lanes a video pass detects on where nothing else is asked: several
// frames at once on twins of one thread, from `cores` processors.
DetectLanes video_detect_lanes(int cores);
// The lanes a pass with these options uses, threads worked out.
DetectLanes video_detect_lanes_in_use(const VideoJobOptions& options = {});

namespace detail {

inline constexpr size_t QUEUE_BYTES = 96ull * 1024 * 1024;
inline constexpr size_t QUEUE_MIN_FRAMES = 2;
inline constexpr size_t QUEUE_MAX_FRAMES = 8;
inline constexpr std::chrono::milliseconds POLL{100};
inline constexpr const char* READER_THREAD_NAME = "vandrell-video-read";
inline constexpr const char* WRITER_THREAD_NAME = "vandrell-video-write";
inline constexpr const char* DETECT_THREAD_NAME = "vandrell-video-detect";
// Frames the detection stage may hold ready for the loop, plus one for every lane beyond the first.
inline constexpr size_t DETECTED_FRAMES = 2;

// Frames a queue holds for upright frames of this size: 2 to 8 within 96 MiB,
// less what `beside` frames held elsewhere in the same pass take of it.
size_t queue_capacity(int width, int height, size_t beside = 0);

// A queue item: a frame, or the end of the stream.
struct FrameItem {
  cv::Mat frame;
  bool end = false;
  static FrameItem end_marker() { return {cv::Mat(), true}; }
};

// Bounded first-in-first-out queue with one producer and one consumer.
class FrameQueue {
 public:
  explicit FrameQueue(size_t capacity) : capacity_(capacity) {}
  // False when it stayed full for `wait`; `item` is then left as it was.
  bool put(FrameItem& item, std::chrono::milliseconds wait);
  // None when it stayed empty for `wait`.
  std::optional<FrameItem> get(std::chrono::milliseconds wait);
  size_t capacity() const { return capacity_; }
  size_t size() const;

 private:
  size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<FrameItem> items_;
};

// The failures the threads of one run captured, in order, each kept whole.
class ErrorList {
 public:
  void append(std::exception_ptr error);
  bool empty() const;
  std::vector<std::exception_ptr> entries() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::exception_ptr> errors_;
};

// True once the item is in; false when the stop was set before.
bool put(FrameQueue& frames, FrameItem item, const StopSignal& stop);
// The next item, or the end marker once the stop is set.
FrameItem get(FrameQueue& frames, const StopSignal& stop);

// Reader thread body: every frame `source` gives, each in a buffer of its own
// and turned upright, then the end marker (unless stopped). Never throws.
void read_frames(FrameReader& source, const DisplayOrientation& shown, FrameQueue& frames, const StopSignal& stop,
                 ErrorList& errors);

// Writer thread body: every frame to `writer.write` until the end marker or
// the stop; a failure is captured and sets the stop. Never throws.
void write_frames(FrameWriter& writer, FrameQueue& frames, StopSignal& stop, ErrorList& errors);

// Names the calling thread of the pipeline, shortened to what the OS keeps.
void name_thread(const char* name);


// What one frame is detected with, as a photo of its size is: `fitted`
// (sized for the frames) for the whole frame, `engine` itself (its default
// input) for the tiles of a frame that is also detected in tiles.
struct FrameEngines {
  std::shared_ptr<const DetectionEngine> fitted;
  std::shared_ptr<const DetectionEngine> engine;
};
// The engines of the lanes the options ask for (video_detect_lanes_in_use),
// twins where the engine has them, each sized for the frames.
std::vector<FrameEngines> lane_engines(const std::shared_ptr<const DetectionEngine>& engine,
                                       const VideoJobOptions& options, int width, int height,
                                       const Settings& settings);

// A frame from the detection stage: its detections, or the failure of its
// detection, which the pass raises when it reaches the frame.
struct Detected {
  FrameItem item;
  std::vector<Detection> found;
  std::exception_ptr failure;
};

class DetectStage;

// A video opened for a pass over its frames, checked and measured: its rate
// (30 where it reports none), the times and count of its frames, and the
// requested range fitted to it.
struct PassSource {
  OpenedVideo video;
  double fps = 30.0;
  FrameTimes times;
  std::optional<FrameRange> frame_range;  // none: the whole video
  long long total = 0;                    // frames the pass covers; <= 0: not known
  // The job was cancelled while its source was opened or read (by its
  // cancel, or the stop signal during the open): nothing else is set, and
  // the capture is released.
  bool cancelled = false;
};
// Throws VideoProcessingError when the video cannot be opened; the capture
// is released on every failure. A picture size that changes partway is
// found by the pass that decodes it (start_reader).
// `known`: the file's frame times read already for the same job (none: read
// here). `cancel`, where given, ends the open and the read of the times.
PassSource open_pass_source(const std::filesystem::path& source, const std::optional<FrameRange>& requested,
                            const FrameTimes* known = nullptr, const ReadCancel* cancel = nullptr);

// One pass over the frames of an open capture, set up step by step in this
// order: the detection engines, the seek to the range, the reader thread,
// the detection stage. The pass keeps the stop signal and the errors its
// threads capture; the caller keeps the capture and releases it.
class FramePass {
 public:
  // Nothing runs yet; frames are `width` x `height` once turned upright.
  FramePass(VideoSource& cap, const DisplayOrientation& shown, int width, int height);
  FramePass(const FramePass&) = delete;
  FramePass& operator=(const FramePass&) = delete;
  // Ends what still runs, as end() does.
  ~FramePass();

  // The engines for the frames: the options' lanes ahead of the pass (none:
  // as video_detect_lanes has it for this machine), or with 0 lanes the
  // engine itself, sized, for detection inline; the lanes run the options'
  // on_hand_on. Without an engine nothing detects.
  // Every frame is detected as a photo of its size is at the settings'
  // preset: whole, and where that size or the 360-degree mode asks for it,
  // also in tiles (detect_whole_and_tiles).
  void make_engines(std::shared_ptr<const DetectionEngine> engine, const VideoJobOptions& options,
                    const Settings& settings);
  // The range to read (none: the whole video). Its first frame is reached
  // by a seek to its key frame where `seekable`, else by reading from the
  // first frame.
  void seek(const std::optional<FrameRange>& range, bool seekable);
  // Only the frames of `range` count in stood_in() (none: all read).
  void count_stand_ins(const std::optional<FrameRange>& range) { counted_ = range; }
  // Positions the source, which has delivered no frame yet, and starts the
  // reader thread, from the range's first frame to its last. With the
  // source's `times` frames are sought and numbered by their times, and a
  // frame that cannot be decoded is stood in for; a frame of another size
  // than the stored one ends the stream with VideoProcessingError among the
  // errors. Throws VideoProcessingError where the range cannot be reached.
  void start_reader(const FrameTimes* times);
  // The detection stage on the lanes, for the frames (by number in the
  // source) that are `wanted`; nothing when the pass detects inline.
  void start_detection(std::function<bool(long long)> wanted, double threshold, ClassFilter classes);

  // The next frame in stream order: from the stage with its detections, or
  // straight from the reader when the pass detects inline.
  Detected next();
  // Whether the stage detects; else detect() does, inline.
  bool on_lanes() const { return stage_ != nullptr; }
  // The engine the pass was given (none: nothing detects).
  const std::shared_ptr<const DetectionEngine>& engine() const { return engine_; }
  // A frame detected inline, as the lanes detect theirs.
  std::vector<Detection> detect(const cv::Mat& frame, double threshold, const ClassFilter& classes) const;

  // Ends the stage and the reader: stopped, or with `stop` false (a pass
  // that read to the end) left to finish.
  void end(bool stop = true);

  long long first() const { return first_; }
  StopSignal& stop() { return stop_; }
  ErrorList& errors() { return errors_; }
  // Frames the reader stood in for one that could not be decoded.
  long long stood_in() const { return reader_source_ ? reader_source_->stood_in() : 0; }

 private:
  VideoSource& cap_;
  DisplayOrientation shown_;
  int width_;
  int height_;
  long long first_ = 0;
  bool seekable_ = true;
  std::optional<long long> limit_;
  std::optional<FrameRange> counted_;
  std::shared_ptr<const DetectionEngine> engine_;
  FrameEngines inline_;
  std::optional<QualityPreset> tiles_;
  std::vector<FrameEngines> lanes_;
  std::function<void(long long place)> on_hand_on_;
  FrameQueue decoded_;
  StopSignal stop_;
  ErrorList errors_;
  std::optional<FrameReader> reader_source_;
  std::thread reader_;
  std::unique_ptr<DetectStage> stage_;
};

}  // namespace detail

}  // namespace vandrell
