#pragma once
// Opening videos so that every stage sees upright frames: the display
// rotation of phone videos lives in metadata, not in the pixels.

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <filesystem>
#include <memory>
#include <stdexcept>

namespace vandrell {

// The source could not be opened as a video. Untranslated; callers turn it
// into their own message.
class VideoOpenError : public std::runtime_error {
 public:
  VideoOpenError() : std::runtime_error("Video konnte nicht geöffnet werden.") {}
};

struct OpenedVideo {
  std::unique_ptr<cv::VideoCapture> capture;  // the caller's from now on; released when done
  int rotation = 0;                           // clockwise degrees every frame still needs: 0, 90, 180, 270
  int width = 0;                              // upright size
  int height = 0;
};

// The rotation metadata of an open capture as 0, 90, 180 or 270; 0 for
// anything else or when the backend does not know it. Never fails.
int read_rotation(cv::VideoCapture& cap);

// Opens the file with OpenCV's automatic rotation switched off (or, where it
// cannot be, with rotation 0 since the backend turns the frames itself). The
// rotation comes from the container's display matrix where it has one.
// Throws VideoOpenError and leaves no capture open.
OpenedVideo open_video(const std::filesystem::path& path);

namespace detail {
// The backend's rotation value put right for OpenCV releases that report
// quarter turns with the wrong sign.
int corrected_rotation(int reported);
}  // namespace detail

// The frame turned upright: a new frame for 90, 180, 270; the very frame
// otherwise.
cv::Mat apply_rotation(const cv::Mat& frame, int rotation);

}  // namespace vandrell
