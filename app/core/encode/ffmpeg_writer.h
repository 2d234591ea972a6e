#pragma once
// The writer that hands frames over a pipe to an FFmpeg child, which
// encodes them: bare raw video at a fixed rate, or raw video in NUT where
// each frame keeps its own time.

#include "encode/frame_writer.h"
#include "media/media_index.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vandrell {

class ChildProcess;

// How long FFmpeg may keep the export waiting.
struct FfmpegLimits {
  // Frames are waiting and FFmpeg has taken no byte for this long: it hangs.
  std::chrono::milliseconds stalled{60000};
  // The run has stopped (cancel, failure) and FFmpeg takes no byte for this long.
  std::chrono::milliseconds after_stop{2000};
  // close: FFmpeg has all frames and has not finished the file after this long.
  std::chrono::milliseconds finish{300000};
};

namespace detail {

class TimedStream;

class FfmpegWriter final : public FrameWriter {
 public:
  // Starts FFmpeg with the encoder `name` and its options, writing `path`;
  // `frame_times` and the container of `path` decide how frames travel and
  // are timed (WriterOptions). Raises VideoEncodeError when the child cannot
  // be started.
  FfmpegWriter(const std::string& ffmpeg, const std::string& name, const std::vector<std::string>& encoder_args,
               const std::filesystem::path& path, double fps, int width, int height, FfmpegLimits limits = {},
               std::vector<double> frame_times = {}, const PictureFormat& format = {});
  ~FfmpegWriter() override;

  std::string description() const override { return description_; }
  void write(const cv::Mat& frame) override;
  void close() override;
  void abort() override;
  void watch(const StopSignal* stop) override { stop_.store(stop); }

  // The last KEPT_ERROR_BYTES of what FFmpeg has written to its error stream
  // so far, trimmed.
  std::string message() const;

 private:
  void end_child();
  void send(const char* data, size_t size);
  void send_picture(const cv::Mat& frame);
  // The time of the next timed frame in whole milliseconds, later than the last.
  long long next_ms();
  // The error of a failed run: FFmpeg's exit status (`otherwise` while it
  // runs) and message(), with the cause our own check of the output folder
  // finds.
  VideoEncodeError failure(const std::string& otherwise) const;

  std::string description_;
  std::filesystem::path output_dir_;
  int width_;
  int height_;
  FfmpegLimits limits_;
  int log_fd_ = -1;
  std::unique_ptr<ChildProcess> proc_;
  std::atomic<const StopSignal*> stop_{nullptr};
  // Timed frames travel in a stream that carries a time per frame; untimed
  // ones as bare raw video at the fixed rate.
  std::vector<double> frame_times_;
  std::unique_ptr<TimedStream> stream_;
  // For a container of one fixed rate: how often each timed frame is written.
  std::vector<long long> copies_;
  long long frames_sent_ = 0;
  long long last_ms_ = -1;
};

}  // namespace detail

}  // namespace vandrell
