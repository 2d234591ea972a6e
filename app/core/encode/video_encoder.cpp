#include "encode/video_encoder.h"

#include "encode/encoder_probe.h"
#include "encode/encoder_rate.h"
#include "encode/opencv_writer.h"
#include "media/ffmpeg.h"
#include "platform/media_tools.h"
#include "services/file_types.h"

#include <set>

namespace fs = std::filesystem;

namespace vandrell {
namespace {

const std::set<std::string> H264_SUFFIXES = {".mp4", ".mov", ".m4v", ".mkv"};

// The source's format first; then, for an encoder that cannot code fields
// or an FFmpeg without the tagging filter, less of it, before H.264 is given
// up for the fallback writer.
std::vector<PictureFormat> formats_to_try(const PictureFormat& format) {
  std::vector<PictureFormat> formats = {format};
  if (format.fields != FieldOrder::progressive) {
    formats.push_back(format);
    formats.back().fields = FieldOrder::progressive;
  }
  PictureFormat shape_only;
  shape_only.sample_aspect = format.sample_aspect;
  if (shape_only != formats.back()) formats.push_back(shape_only);
  return formats;
}

}  // namespace

const std::vector<H264Encoder>& h264_encoders() {
  static const std::vector<H264Encoder> encoders = [] {
    const platform::FfmpegEncoder system = platform::system_h264_encoder();
    return std::vector<H264Encoder>{
        {"h264_nvenc", {"-preset", "p4", "-rc", "vbr", "-cq", "23", "-b:v", "0"}},
        {system.name, system.options},
    };
  }();
  return encoders;
}

long long stored_frame_count(const fs::path& path, double fps, long long count, const std::vector<double>& frame_times) {
  if (frame_times.empty() || !detail::holds_one_rate(path) || count <= 0) return count;
  const std::vector<long long> copies =
      detail::fixed_rate_copies(frame_times, detail::exact_rate(detail::fixed_rate_for(frame_times, fps)));
  long long stored = 0;
  for (long long i = 0; i < count; ++i) stored += static_cast<size_t>(i) < copies.size() ? copies[static_cast<size_t>(i)] : 1;
  return stored;
}

std::unique_ptr<FrameWriter> open_writer(const fs::path& path, double fps, int width, int height,
                                         const WriterOptions& options) {
  if (H264_SUFFIXES.count(lowercase_extension(path))) {
    if (const auto ffmpeg = find_ffmpeg()) {
      for (const PictureFormat& format : formats_to_try(options.format)) {
        for (const auto& encoder : options.encoders) {
          if (!detail::encoder_works(*ffmpeg, encoder.name, encoder.options, width, height, options.probe_timeout,
                                     format)) {
            continue;
          }
          try {
            return std::make_unique<detail::FfmpegWriter>(*ffmpeg, encoder.name, encoder.options, path, fps, width,
                                                          height, options.limits, options.frame_times, format);
          } catch (const VideoEncodeError&) {
            // It passed its probe but does not start now: the next one.
          }
        }
      }
    }
  }
  // OpenCV's writer drops an odd row and column and knows neither frame
  // times nor the pixels' shape; FFmpeg's own encoder of the same codec keeps
  // them. OpenCV's Motion JPEG is coded at a bit rate, so that the first
  // frames of every pass come out coarser than the rest: FFmpeg's, at one
  // quantiser, codes each frame alike, wherever a range starts.
  const bool avi = lowercase_extension(path) == ".avi";
  if (width % 2 != 0 || height % 2 != 0 || !options.frame_times.empty() || options.format.sample_aspect || avi) {
    if (const auto ffmpeg = find_ffmpeg()) {
      // MPEG-4 Part 2 knows only halved colour planes; Motion JPEG takes full ones.
      const bool odd = width % 2 != 0 || height % 2 != 0;
      const std::string codec = odd || avi ? "mjpeg" : "mpeg4";
      try {
        return std::make_unique<detail::FfmpegWriter>(*ffmpeg, codec, std::vector<std::string>{"-q:v", "2"}, path,
                                                      fps, width, height, options.limits, options.frame_times,
                                                      options.format);
      } catch (const VideoEncodeError&) {
        // Not startable now: OpenCV's writer after all.
      }
    }
  }
  return std::make_unique<detail::OpenCvWriter>(path, fps, width, height);
}

}  // namespace vandrell
