#include "video/video_open.h"

#include "mp4/display_rotation.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <utility>

namespace vandrell {

int read_rotation(cv::VideoCapture& cap) {
  double value = 0.0;
  try {
    value = cap.get(cv::CAP_PROP_ORIENTATION_META);
  } catch (...) {
    return 0;
  }
  // Half a degree either way, both ends included (halfway goes to even).
  if (!std::isfinite(value) || std::fabs(value) > 1.0e6) return 0;
  const int degrees = static_cast<int>(std::nearbyint(value));
  switch (degrees) {
    case 90:
    case 180:
    case 270:
      return degrees;
    default:
      return 0;
  }
}

namespace detail {

int corrected_rotation(int reported) {
#if CV_VERSION_MAJOR < 4 || (CV_VERSION_MAJOR == 4 && CV_VERSION_MINOR < 7)
  // These releases give the quarter turns the wrong way round.
  if (reported == 90 || reported == 270) return 360 - reported;
#endif
  return reported;
}

}  // namespace detail

namespace {

// The container's own display matrix where there is one (MP4, MOV), else
// what the backend reports.
int source_rotation(const std::filesystem::path& path, cv::VideoCapture& cap) {
  if (const auto turn = read_display_rotation(path)) return *turn;
  return detail::corrected_rotation(read_rotation(cap));
}

}  // namespace

OpenedVideo open_video(const std::filesystem::path& path) {
  auto cap = std::make_unique<cv::VideoCapture>();
  bool opened = false;
  try {
    // Files only: the FFmpeg back end (no camera back end probes devices for
    // a path), given an absolute path, so that a name like "concat:a.mp4" is
    // never read as one of FFmpeg's protocols.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    opened = !ec && cap->open(absolute.string(), cv::CAP_FFMPEG) && cap->isOpened();
  } catch (const cv::Exception&) {
    opened = false;
  }
  if (!opened) {
    cap->release();
    throw VideoOpenError();
  }
  OpenedVideo video;
  try {
    cap->set(cv::CAP_PROP_ORIENTATION_AUTO, 0);
    const bool opencv_rotates = cap->get(cv::CAP_PROP_ORIENTATION_AUTO) >= 0.5;
    video.rotation = opencv_rotates ? 0 : source_rotation(path, *cap);
    auto dimension = [&](int prop) {
      const double v = cap->get(prop);
      return std::isfinite(v) && v > 0.0 && v < 1.0e6 ? static_cast<int>(v) : 0;
    };
    video.width = dimension(cv::CAP_PROP_FRAME_WIDTH);
    video.height = dimension(cv::CAP_PROP_FRAME_HEIGHT);
  } catch (...) {
    cap->release();
    throw;
  }
  if (video.rotation == 90 || video.rotation == 270) std::swap(video.width, video.height);
  video.capture = std::move(cap);
  return video;
}

cv::Mat apply_rotation(const cv::Mat& frame, int rotation) {
  cv::Mat out;
  switch (rotation) {
    case 90:
      cv::rotate(frame, out, cv::ROTATE_90_CLOCKWISE);
      return out;
    case 180:
      cv::rotate(frame, out, cv::ROTATE_180);
      return out;
    case 270:
      cv::rotate(frame, out, cv::ROTATE_90_COUNTERCLOCKWISE);
      return out;
    default:
      return frame;
  }
}

}  // namespace vandrell
