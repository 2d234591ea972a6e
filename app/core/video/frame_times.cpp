#include "video/frame_times.h"

#include "media/ffmpeg.h"
#include "media/packet_list.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace vandrell {

namespace {

long long backend_count(VideoSource& source) { return std::max(0LL, source.frame_count()); }

}  // namespace

std::vector<double> packet_times(const std::filesystem::path& path) { return scan_packets(path).times; }

PacketScan scan_packets(const std::filesystem::path& path) {
  const auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) return {};
  // Packets as copied, not decoded; a copy skips what precedes the first key
  // frame just as the decoder does. The list goes to the error pipe, behind
  // FFmpeg's report on its input, which tells the picture's format; each
  // packet's line is written whole, so no message can split one.
  try {
    const detail::CompletedRun run = detail::run_hidden(
        {*ffmpeg, "-nostdin", "-hide_banner", "-nostats", "-v", "info", "-i", detail::ffmpeg_file_arg(path), "-map",
         "0:V:0", "-c", "copy", "-flush_packets", "1", "-f", "framecrc", "pipe:2"});
    if (run.returncode != 0) return {};
    return {parse_packet_times(run.stderr_bytes), parse_picture_format(run.stderr_bytes),
            count_video_tracks(run.stderr_bytes)};
  } catch (const std::system_error&) {
    return {};
  }
}

bool size_changes(const std::filesystem::path& path) {
  const auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) return false;
  // Key frames only, decoded at their own size (FFmpeg would otherwise scale
  // them all to the first one's); a frame's byte count in grey is its area.
  try {
    const detail::CompletedRun run = detail::run_hidden(
        {*ffmpeg, "-nostdin", "-v", "quiet", "-skip_frame", "nokey", "-i", detail::ffmpeg_file_arg(path), "-map",
         "0:V:0", "-an", "-autoscale", "0", "-fps_mode", "passthrough", "-c:v", "rawvideo", "-pix_fmt", "gray",
         "-f", "framecrc", "pipe:2"});
    std::optional<long long> first;
    size_t at = 0;
    const std::string& text = run.stderr_bytes;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      const auto packet = detail::parse_framecrc_packet(line);
      if (!packet) continue;
      if (!first) first = packet->size;
      if (packet->size != *first) return true;
    }
  } catch (const std::system_error&) {
  }
  return false;
}

FrameTimes read_frame_times(const std::filesystem::path& path, VideoSource& source) {
  FrameTimes times;
  const long long counted = backend_count(source);
  PacketScan scan = scan_packets(path);
  times.seconds = std::move(scan.times);
  times.format = scan.format;
  times.video_tracks = scan.video_tracks;
  if (times.seconds.empty()) {
    times.frame_count = counted;
    times.seekable = false;
  } else {
    times.frame_count = static_cast<long long>(times.seconds.size());
    times.seekable = true;
  }
  return times;
}

bool constant_rate(const std::vector<double>& seconds) {
  if (seconds.size() < 3) return true;
  const double step = (seconds.back() - seconds.front()) / static_cast<double>(seconds.size() - 1);
  for (size_t i = 1; i < seconds.size(); ++i) {
    if (std::fabs(seconds[i] - seconds[i - 1] - step) > step * 0.1) return false;
  }
  return true;
}

}  // namespace vandrell
