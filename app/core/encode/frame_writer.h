#pragma once
// What the frame pipeline writes its frames through, whichever writer serves:
// the writer's interface, the run's stop signal it watches, and its error.

#include <opencv2/core.hpp>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <string>
#include <utility>

namespace vandrell {

// Writing the video file failed. The text is technical and untranslated: a
// system error, FFmpeg's own error output, or one of the writers' fixed texts.
class VideoEncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // `cause`: why the file could not be written, as our own check of its
  // folder `folder` found it after the failure; empty when the folder takes files.
  VideoEncodeError(const std::string& what, std::error_code cause, std::filesystem::path folder = {})
      : std::runtime_error(what), cause_(cause), folder_(std::move(folder)) {}
  const std::error_code& cause() const { return cause_; }
  // The folder the file was written in, whose check found the cause; empty when unknown.
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::error_code cause_;
  std::filesystem::path folder_;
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
  virtual ~FrameWriter();
  // "FFmpeg (<encoder>)" or "OpenCV (<four-character code>)".
  virtual std::string description() const = 0;
  // One upright BGR frame of the size the writer was opened for; its rows
  // may be padded.
  virtual void write(const cv::Mat& frame) = 0;
  // Finishes the file.
  virtual void close() = 0;
  // Gives up without finishing; raises nothing.
  virtual void abort() = 0;
  // The run's stop signal; a writer that may block on its output gives up
  // soon after it is set. Null detaches.
  virtual void watch(const StopSignal* stop);
};

}  // namespace vandrell
