#include "video/frame_times.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace vandrell {

namespace {

long long backend_count(cv::VideoCapture& cap) {
  const double n = cap.get(cv::CAP_PROP_FRAME_COUNT);
  return std::isfinite(n) && n > 0.0 && n < 1.0e15 ? static_cast<long long>(n) : 0;
}

}  // namespace

std::vector<double> packet_times(const std::filesystem::path& path) { return scan_packets(path).times; }

PacketScan scan_packets(const std::filesystem::path& path) {
  const std::optional<MediaIndex> index = index_media(path);
  if (!index) return {};
  PacketScan scan;
  scan.times.reserve(index->packets.size());
  for (const IndexedPacket& p : index->packets) scan.times.push_back(p.seconds);
  if (!scan.times.empty()) scan.key_times = index->key_seconds;
  scan.format = index->format;
  scan.video_tracks = index->video_tracks;
  return scan;
}

bool size_changes(const std::filesystem::path& path) { return key_frame_sizes_differ(path); }

FrameTimes read_frame_times(const std::filesystem::path& path, cv::VideoCapture& cap) {
  FrameTimes times;
  const long long counted = backend_count(cap);
  PacketScan scan = scan_packets(path);
  times.seconds = std::move(scan.times);
  times.key_seconds = std::move(scan.key_times);
  times.format = scan.format;
  times.video_tracks = scan.video_tracks;
  if (times.seconds.empty()) {
    times.frame_count = counted;
    times.seekable = counted > 0;
  } else {
    times.frame_count = static_cast<long long>(times.seconds.size());
    times.seekable = counted == times.frame_count && constant_rate(times.seconds);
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
