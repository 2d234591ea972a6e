/*
 * Opens a video together with the turn and mirroring its frames still need, and applies these to
 * single frames. open_video only records the orientation and the upright size; decoded frames stay
 * as stored until apply_rotation is called on them.
 */
#include "decode/video_open.h"

#include "mp4/display_rotation.h"

#include <opencv2/imgproc.hpp>

#include <utility>

namespace vandrell {

OpenedVideo open_video(const std::filesystem::path& path, std::optional<unsigned long long> memory_budget) {
  ReadGuard guard;
  guard.memory_budget = memory_budget;
  return open_video(path, guard);
}

OpenedVideo open_video(const std::filesystem::path& path, const ReadGuard& guard) {
  OpenedVideo video;
  video.capture = open_video_source(path, guard);
  // The container's own display matrix where there is one (MP4, MOV), else
  // what the demuxer found for the track.
  const auto shown = read_display_orientation(path);
  // Turn and mirror come from the same origin, since one is only right together with the other.
  video.rotation = shown ? shown->turn : video.capture->rotation();
  video.mirror = shown ? shown->mirror : video.capture->mirrored();
  video.width = video.capture->width();
  video.height = video.capture->height();
  // A stored 1920x1080 with a quarter turn is reported as 1080x1920.
  if (video.rotation == 90 || video.rotation == 270) std::swap(video.width, video.height);
  return video;
}

cv::Mat apply_rotation(const cv::Mat& frame, int rotation, bool mirror) {
  // Order matters: mirrored then turned 90, the top left pixel ends bottom right; the other way
  // round it stays top left.
  if (mirror) {
    cv::Mat mirrored;
    cv::flip(frame, mirrored, 1);
    return apply_rotation(mirrored, rotation, false);
  }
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
