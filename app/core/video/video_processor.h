#pragma once
// The video pipeline: its records and limits, the reader and writer threads
// joined by bounded frame queues, and the frame loop that anonymises every
// frame of a video or of its time range while its detection stage, on a
// thread of its own, runs the network on the frames after it.

#include "detect/detection_engine.h"
#include "exemption/exemption_analyzer.h"
#include "detect/face_detector.h"
#include "anonymise/masking.h"
#include "services/settings.h"
#include "video/video_encoder.h"
#include "video/frame_reader.h"
#include "video/frame_times.h"

#include <QString>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vandrell {

// A detected box stays in effect this many frames, its own included.
inline constexpr int FRAME_MEMORY = 8;
// The classes the analysis always detects and tracks.
extern const std::set<std::string> ANALYSIS_CLASSES;

// Frame numbers of the source, from 0, both inclusive.
struct FrameRange {
  long long first = 0;
  long long last = 0;
  bool operator==(const FrameRange&) const = default;
};

// (done, total): true to go on, false to stop the pass. total <= 0: unknown.
using ProgressCallback = std::function<bool(long long done, long long total)>;

// The pipeline's error for the user; its text is translated already.
class VideoProcessingError : public std::runtime_error {
 public:
  explicit VideoProcessingError(const QString& text) : std::runtime_error(text.toStdString()) {}
};

// The range fitted to a video of `total` frames (<= 0: not reported); none
// for the whole video. Fractions are truncated toward zero; a value that is
// not finite throws std::invalid_argument.
std::optional<FrameRange> clamp_range(const std::optional<std::pair<double, double>>& frame_range, long long total);
std::optional<FrameRange> clamp_range(const std::optional<FrameRange>& frame_range, long long total);

// What an analysis depends on: the threshold rounded to four places, the
// quality preset and the detection model.
struct AnalysisSignature {
  double threshold = 0.0;
  QString quality;
  QString detection_model;
  bool operator==(const AnalysisSignature&) const = default;
};
AnalysisSignature analysis_signature(const Settings& settings);

// The reusable result of one whole-video analysis. Made once by the analysis
// pass, never changed afterwards.
struct VideoAnalysis {
  std::shared_ptr<const exemption::ExemptionAnalyzer> analyzer;  // one entry per frame from frame 0
  double fps = 30.0;                                             // 30 where the video reports 0
  int width = 0;                                                 // upright analysed size
  int height = 0;
  AnalysisSignature signature;
  std::optional<FrameRange> frame_range;  // none: the whole video

  // Entries the analyser holds, counted from the video's first frame.
  int frame_count() const;
  // Whether this analysis serves a request for `range` (already clamped).
  bool covers(const std::optional<FrameRange>& range) const;
  // Seconds of video frame `index` on the analysis's own time axis.
  double frame_time(long long index) const { return static_cast<double>(index) / fps; }
};

// One detection of a plan frame, with the plan entry it stands for (none for
// a head or face that belongs to no single person).
using PlanDetection = std::pair<Detection, std::optional<exemption::Entry>>;

// The head-only view of plan frame `index` (0 <= index < frames of the plan,
// else std::out_of_range): (to blur, stays free). Person boxes become heads,
// each exempt person detected in this frame keeping one head free; other
// classes stay whole.
// `scale` maps plan coordinates to `frame`'s.
std::pair<std::vector<PlanDetection>, std::vector<PlanDetection>> plan_frame_heads(
    const cv::Mat& frame, const exemption::Plan& plan, int index, const std::set<std::string>& enabled,
    FaceSource* face_detector, double threshold, std::pair<double, double> scale = {1.0, 1.0});

// models/<REID_MODEL_NAME>/FP16/<REID_MODEL_NAME>.xml; not checked.
std::filesystem::path reid_model_path();

// Whether picked persons can stay visible: persons are anonymised and both
// files of the re-identification model are there. Looked up on every call.
bool exemption_possible(const Settings& settings);

// The first pass for person exemption: every frame of the video (or of the
// range) detected for all classes, tracked and handed to the exemption
// analyser. None when `progress` answered false. Throws VideoProcessingError
// when the video cannot be opened; other failures pass unchanged.
std::optional<VideoAnalysis> analyze_video(const std::filesystem::path& source,
                                           std::shared_ptr<const DetectionEngine> engine, const Settings& settings,
                                           const ProgressCallback& progress = {},
                                           const std::optional<FrameRange>& frame_range = std::nullopt);

// What an export has to tell besides its file.
struct VideoExportNotes {
  long long damaged_frames = 0;   // frames that could not be decoded; a neighbouring one stands in for each
  int video_tracks_left_out = 0;  // video tracks beside the first, which alone is exported
};

// Exports one video: anonymised frames (exempt persons visible when `anchors`
// are given and exemption is possible), the source's sound and, with
// `keep_metadata`, its capture data. Everything is made in a private working
// folder that is always removed; the finished file is moved to `output`
// without ever replacing a file there; when that name is taken meanwhile, the
// next free name ("_2", "_3", ...) is used. `written` (when given) receives
// the path placed, and `notes` what the user should know of the export. A
// frame that cannot be decoded is stood in for by the one before; an export
// with fewer frames than the source's packets hold is never placed. True
// when done, false when cancelled (nothing placed).
// Throws FFmpegNotFoundError or VideoProcessingError; other failures pass.
bool process_video(const std::filesystem::path& source, const std::filesystem::path& output,
                   std::shared_ptr<const DetectionEngine> engine, const Settings& settings,
                   const ProgressCallback& progress = {}, const MaskSet* masks = nullptr,
                   const std::vector<exemption::Anchor>& anchors = {}, const VideoAnalysis* analysis = nullptr,
                   const std::optional<FrameRange>& frame_range = std::nullopt,
                   std::filesystem::path* written = nullptr, VideoExportNotes* notes = nullptr);

namespace detail {

// process_video with the writer's options given (the probe picks an encoder).
bool process_video_with(const std::filesystem::path& source, const std::filesystem::path& output,
                        std::shared_ptr<const DetectionEngine> engine, const Settings& settings,
                        const ProgressCallback& progress, const MaskSet* masks,
                        const std::vector<exemption::Anchor>& anchors, const VideoAnalysis* analysis,
                        const std::optional<FrameRange>& frame_range, std::filesystem::path* written,
                        const WriterOptions& writer_options, VideoExportNotes* notes = nullptr);

// The sub-step's progress mapped into [start, start + share] of the job's.
ProgressCallback scaled(const ProgressCallback& progress, double start, double share);

// analyze_video with the re-identification given (tests hand in a fake).
// `detect_lanes` as for render: the detector runs ahead on that many lanes
// (-1: as the machine has it; 0: inline). Same analysis either way.
std::optional<VideoAnalysis> analyze_video_with(const std::filesystem::path& source,
                                                std::shared_ptr<const DetectionEngine> engine,
                                                const Settings& settings, const ProgressCallback& progress,
                                                const std::optional<FrameRange>& frame_range,
                                                const std::function<std::shared_ptr<exemption::Reidentifier>()>& make_reid,
                                                int detect_lanes = -1);

// A plan box as whole pixels of a width x height image, rounded outward,
// inside the image and at least 1 x 1. A coordinate that is not a number
// reaches out to the image's edge.
Box pixel_box(const BoxF& box, int width, int height);

inline constexpr size_t QUEUE_BYTES = 96ull * 1024 * 1024;
inline constexpr size_t QUEUE_MIN_FRAMES = 2;
inline constexpr size_t QUEUE_MAX_FRAMES = 8;
inline constexpr std::chrono::milliseconds POLL{100};
inline constexpr double ANALYSIS_SHARE = 0.7;
inline constexpr const char* READER_THREAD_NAME = "vandrell-video-read";
inline constexpr const char* WRITER_THREAD_NAME = "vandrell-video-write";
inline constexpr const char* DETECT_THREAD_NAME = "vandrell-video-detect";
// Frames the detection stage may hold ready for the loop, plus one for every lane beyond the first.
inline constexpr size_t DETECTED_FRAMES = 2;

// Frames a queue holds for upright frames of this size: 2 to 8 within 96 MiB.
size_t queue_capacity(int width, int height);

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
void read_frames(FrameReader& source, int rotation, FrameQueue& frames, const StopSignal& stop, ErrorList& errors);
// The same over a capture of which nothing is known beforehand: at most `limit` frames.
void read_frames(cv::VideoCapture& cap, int rotation, FrameQueue& frames, const StopSignal& stop, ErrorList& errors,
                 std::optional<long long> limit = std::nullopt);

// Writer thread body: every frame to `writer.write` until the end marker or
// the stop; a failure is captured and sets the stop. Never throws.
void write_frames(FrameWriter& writer, FrameQueue& frames, StopSignal& stop, ErrorList& errors);

// The frame loop. The capture has delivered no frame yet and is positioned
// at the range's first frame, by OpenCV's seek only where `seekable` (else by
// reading). Takes over the capture and the writer: on every way out the
// capture is released and the writer closed (after a complete, error-free
// pass) or aborted, exactly once. With a plan, its frames are anonymised as
// the plan says (exempt persons stay visible) and later frames are detected.
// Returns the number of frames written, or none when `progress` answered false.
// With `detect_lanes` the detector runs on threads of its own, ahead of the
// anonymisation, on that many frames at once (-1: as video_detect_lanes has
// it for this machine); with 0, inline. Same frames, same boxes either way.
// With the source's `times` a frame that cannot be decoded is stood in for
// (FrameReader); `stood_in` then receives how many were.
std::optional<long long> render(std::unique_ptr<cv::VideoCapture> cap, int rotation, int width, int height,
                                std::unique_ptr<FrameWriter> writer, std::shared_ptr<const DetectionEngine> engine,
                                const Settings& settings, const ProgressCallback& progress, long long total,
                                const MaskSet* masks, const exemption::Plan* plan,
                                const std::optional<FrameRange>& frame_range, bool seekable = true,
                                int detect_lanes = -1, const FrameTimes* times = nullptr,
                                long long* stood_in = nullptr);

// Frames detected at once in a video export, each lane on a twin of the
// engine whose inferences use `threads` threads (0: the budget shared out).
struct DetectLanes {
  int lanes = 1;
  int threads = 0;
};
DetectLanes video_detect_lanes(int cores);
// Replaces video_detect_lanes for the exports from now on (none: back to it). For measurements.
void set_video_detect_lanes(std::optional<DetectLanes> lanes);
// The lanes an export uses now, threads worked out.
DetectLanes video_detect_lanes_in_use();
// For tests: run by a detection lane as it hands a frame on, with the
// frame's place in the stream; what it throws breaks the lane itself (as a
// failed allocation there would), not a detection. Null: none.
using HandOnProbe = void (*)(long long place);
void set_hand_on_probe(HandOnProbe probe);
// The engines of the lanes, twins where the engine has them, sized for the frames.
std::vector<std::shared_ptr<const DetectionEngine>> lane_engines(const std::shared_ptr<const DetectionEngine>& engine,
                                                                 int lanes, int width, int height,
                                                                 const Settings& settings);

}  // namespace detail

}  // namespace vandrell
