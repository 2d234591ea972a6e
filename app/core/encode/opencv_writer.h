#pragma once
// The writer of last resort: OpenCV's own VideoWriter, for when no FFmpeg
// encoder serves.

#include "encode/frame_writer.h"

#include <opencv2/videoio.hpp>

#include <filesystem>
#include <string>

namespace vandrell::detail {

class OpenCvWriter final : public FrameWriter {
 public:
  // Motion JPEG for .avi, MPEG-4 Part 2 otherwise. Raises VideoEncodeError
  // "VideoWriter ließ sich nicht öffnen".
  OpenCvWriter(const std::filesystem::path& path, double fps, int width, int height);

  std::string description() const override { return description_; }
  void write(const cv::Mat& frame) override;
  void close() override;
  void abort() override;

 private:
  std::string description_;
  cv::VideoWriter writer_;
};

}  // namespace vandrell::detail
