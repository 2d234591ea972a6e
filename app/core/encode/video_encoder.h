#pragma once
// The writer of an export's silent video, chosen for its file: H.264 through
// an FFmpeg child where an encoder passes its probe for this size, else an
// FFmpeg encoder of the container's own codec or OpenCV's writer.

#include "encode/ffmpeg_writer.h"
#include "encode/frame_writer.h"
#include "media/media_index.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vandrell {

// One FFmpeg H.264 encoder: its name and its options.
struct H264Encoder {
  std::string name;
  std::vector<std::string> options;
};

// The encoders tried in order: NVENC, then the system's own encoder.
const std::vector<H264Encoder>& h264_encoders();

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

}  // namespace vandrell
