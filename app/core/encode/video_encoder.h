#pragma once
// The writers of an export's silent video: H.264 through an FFmpeg child fed
// raw frames over a pipe, or OpenCV's own VideoWriter where no H.264 encoder
// works; and the choice between them with its per-size encoder probe.

#include "media/media_index.h"

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vandrell {

class ChildProcess;

// Writing the video file failed. The text is technical and untranslated: a
// system error, FFmpeg's own error output, or one of the fixed texts below.
class VideoEncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The stop signal of one pipeline run: starts cleared, is set once, never
// cleared; safe from every thread.
class StopSignal {
 public:
  void set() { flag_.store(true, std::memory_order_release); }
  bool is_set() const { return flag_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> flag_{false};
};

// Writes the frames of one export, in order. Calling order: write zero or
// more times, then exactly one of close or abort, once.
class FrameWriter {
 public:
  virtual ~FrameWriter() = default;
  // "FFmpeg (<encoder>)" or "OpenCV (<four-character code>)".
  virtual std::string description() const = 0;
  // One upright BGR frame of the size the writer was opened for.
  virtual void write(const cv::Mat& frame) = 0;
  // Finishes the file.
  virtual void close() = 0;
  // Gives up without finishing; raises nothing.
  virtual void abort() = 0;
  // The run's stop signal; a writer that may block on its output gives up
  // soon after it is set. Null detaches.
  virtual void watch(const StopSignal* stop) { (void)stop; }
};

// One FFmpeg H.264 encoder: its name and its options.
struct H264Encoder {
  std::string name;
  std::vector<std::string> options;
};

// The encoders tried in order: NVENC, then the system's own encoder.
const std::vector<H264Encoder>& h264_encoders();

// How long FFmpeg may keep the export waiting.
struct FfmpegLimits {
  // Frames are waiting and FFmpeg has taken no byte for this long: it hangs.
  std::chrono::milliseconds stalled{60000};
  // The run has stopped (cancel, failure) and FFmpeg takes no byte for this long.
  std::chrono::milliseconds after_stop{2000};
  // close: FFmpeg has all frames and has not finished the file after this long.
  std::chrono::milliseconds finish{300000};
};

struct WriterOptions {
  // When given, the times of the frames to come in seconds (the first at 0):
  // each keeps its own time, for a source whose rate varies. Frames beyond
  // the list follow at the last step. Empty: one frame every 1/fps. A
  // container of one fixed rate (AVI) keeps the times at `fps` instead: a
  // frame is repeated across a gap and dropped where the next one shares
  // its place.
  std::vector<double> frame_times;
  // How the picture is stored beyond its pixels: the source's, for the export.
  PictureFormat format;
  std::vector<H264Encoder> encoders = h264_encoders();
  std::chrono::milliseconds probe_timeout{30000};
  FfmpegLimits limits{};
};

// The writer for `path`: H.264 through FFmpeg for .mp4, .mov and .mkv
// when FFmpeg is found and an encoder passes its probe for this size; else
// OpenCV's writer (MJPG for .avi, mp4v otherwise), or FFmpeg's own encoder
// of that codec for an odd size, timed frames or non-square pixels, which
// OpenCV cannot keep. Raises VideoEncodeError
// only when OpenCV's writer does not open either. `fps` must be positive and
// finite (the caller passes 30 for a source that reports none).
std::unique_ptr<FrameWriter> open_writer(const std::filesystem::path& path, double fps, int width, int height,
                                         const WriterOptions& options = {});

// How many frames the writer open_writer gives for `path` stores for the
// first `count` frames: `count`, but for timed frames in a container of one
// fixed rate, the places at `fps` they fill.
long long stored_frame_count(const std::filesystem::path& path, double fps, long long count,
                             const std::vector<double>& frame_times);

namespace detail {

inline constexpr int PROBE_FRAMES = 2;

// The fixed rate timed frames are written at: `fps`, unless most steps
// between the times say another rate, by more than a tenth (a rate reported
// as the average over a gap).
double fixed_rate_for(const std::vector<double>& times, double fps);

// How often each frame at `times` (seconds, the first at 0, rising) is
// written at the fixed rate `fps` so that it stays at its time: frame i fills
// the places from its own, round(times[i] * fps), up to the next frame's; 0
// for a frame whose place the next frame takes; the last one fills one.
std::vector<long long> fixed_rate_copies(const std::vector<double>& times, double fps);

// The rate as the closest fraction whose denominator is at most 1001, never
// 0/1: a positive rate too small for that gives 1/1001; a rate that is not
// finite, not positive or beyond what FFmpeg can take gives 30/1.
std::pair<long long, long long> frame_rate_fraction(double fps);

// The output options that store frames of this size in `format` with the
// encoder `name`: the pixel format (4:4:4 for an odd size, which halved
// colour planes cannot fit), the pixels' shape, and for H.264 the fields and
// the colour tags. Square, progressive, untagged frames of an even size get
// "-pix_fmt yuv420p" alone.
std::vector<std::string> picture_args(const std::string& name, const PictureFormat& format, int width, int height);

// The complete command line for raw BGR frames on standard input; `picture`
// as picture_args gives it.
std::vector<std::string> ffmpeg_args(const std::string& ffmpeg, const std::vector<std::string>& encoder_args,
                                     double fps, int width, int height, const std::vector<std::string>& target,
                                     const std::vector<std::string>& picture = {"-pix_fmt", "yuv420p"});

// Whether `name` encodes frames of this size stored in `format`, with the
// very output options of the export; remembered per (ffmpeg, name, width,
// height, those options) for the life of the process, failures included.
bool encoder_works(const std::string& ffmpeg, const std::string& name, const std::vector<std::string>& encoder_args,
                   int width, int height, std::chrono::milliseconds timeout = std::chrono::milliseconds(30000),
                   const PictureFormat& format = {});

class FfmpegWriter final : public FrameWriter {
 public:
  // Starts FFmpeg; raises VideoEncodeError when the child cannot be started.
  FfmpegWriter(const std::string& ffmpeg, const std::string& name, const std::vector<std::string>& encoder_args,
               const std::filesystem::path& path, double fps, int width, int height, FfmpegLimits limits = {},
               std::vector<double> frame_times = {}, const PictureFormat& format = {});
  ~FfmpegWriter() override;

  std::string description() const override { return description_; }
  void write(const cv::Mat& frame) override;
  void close() override;
  void abort() override;
  void watch(const StopSignal* stop) override { stop_.store(stop); }

  // What FFmpeg has written to its error stream so far, trimmed.
  std::string message() const;

 private:
  void end_child();
  void send(const char* data, size_t size);
  void send_picture(const cv::Mat& frame);
  // message(), or when FFmpeg said nothing, a word of the cause or `otherwise`.
  std::string failure_text(const std::string& otherwise) const;

  std::string description_;
  std::filesystem::path output_dir_;
  int width_;
  int height_;
  FfmpegLimits limits_;
  int log_fd_ = -1;
  std::unique_ptr<ChildProcess> proc_;
  std::atomic<const StopSignal*> stop_{nullptr};
  // Timed frames go to FFmpeg as raw video in Matroska, which carries a time
  // per frame; untimed ones as bare raw video at the fixed rate.
  std::vector<double> frame_times_;
  // For a container of one fixed rate: how often each timed frame is written.
  std::vector<long long> copies_;
  bool header_sent_ = false;
  long long frames_sent_ = 0;
  long long last_ms_ = -1;
};

// The command line for frames that carry their own times (Matroska on stdin).
std::vector<std::string> ffmpeg_timed_args(const std::string& ffmpeg, const std::vector<std::string>& encoder_args,
                                           const std::vector<std::string>& target,
                                           const std::vector<std::string>& picture = {"-pix_fmt", "yuv420p"});

class OpenCvWriter final : public FrameWriter {
 public:
  // Raises VideoEncodeError "VideoWriter ließ sich nicht öffnen".
  OpenCvWriter(const std::filesystem::path& path, double fps, int width, int height);

  std::string description() const override { return description_; }
  void write(const cv::Mat& frame) override;
  void close() override;
  void abort() override;

 private:
  std::string description_;
  cv::VideoWriter writer_;
};

}  // namespace detail

}  // namespace vandrell
