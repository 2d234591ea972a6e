/*
 * Encodes in-process through OpenCV: the constructor opens the file or throws, write passes each
 * frame straight on, and close and abort both release the writer.
 */
#include "encode/opencv_writer.h"

#include "media/media_input.h"
#include "services/file_types.h"

#include <cmath>

namespace vandrell::detail {

OpenCvWriter::OpenCvWriter(const std::filesystem::path& path, double fps, int width, int height) {
  const std::string codec = lowercase_extension(path) == ".avi" ? "MJPG" : "mp4v";
  description_ = "OpenCV (" + codec + ")";
  // A NaN, infinite or non-positive value skips the open and so ends in the same error as a failed
  // one.
  const bool usable = std::isfinite(fps) && fps > 0.0 && width > 0 && height > 0;
  if (usable) {
    writer_.open(path.string(), cv::VideoWriter::fourcc(codec[0], codec[1], codec[2], codec[3]), fps,
                 cv::Size(width, height));
    // Its first open sets FFmpeg's log level to its own.
    quiet_media_libraries();
  }
  if (!writer_.isOpened()) {
    writer_.release();
    throw VideoEncodeError("VideoWriter ließ sich nicht öffnen");
  }
}

void OpenCvWriter::write(const cv::Mat& frame) { writer_.write(frame); }
void OpenCvWriter::close() { writer_.release(); }
// Deletes nothing: frames already written may stay behind as a partial file.
void OpenCvWriter::abort() { writer_.release(); }

}  // namespace vandrell::detail
