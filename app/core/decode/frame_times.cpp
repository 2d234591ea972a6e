/*
 * Turns a video's packet index into the frame times and count that callers work with. scan_packets
 * copies the index into plain lists, and read_frame_times joins them with the open source, whose
 * own count matters only when the index yields no times. constant_rate then judges such a list by
 * itself.
 */
#include "decode/frame_times.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace vandrell {

namespace {

long long backend_count(VideoSource& source) { return std::max(0LL, source.frame_count()); }

}  // namespace

PacketScan scan_packets(const std::filesystem::path& path, const ReadGuard& guard) {
  const std::optional<MediaIndex> index = index_media(path, guard);
  if (!index) return {};
  PacketScan scan;
  scan.times.reserve(index->packets.size());
  for (const IndexedPacket& p : index->packets) scan.times.push_back(p.seconds);
  // Key times and both flags describe entries of `times`, so without entries they keep their
  // defaults; format and tracks are still passed on.
  if (!scan.times.empty()) {
    scan.key_times = index->key_seconds;
    scan.start_by_reading = index->start_by_reading;
    scan.leading_left_out = index->leading_left_out;
  }
  scan.format = index->format;
  scan.video_tracks = index->video_tracks;
  scan.streams = picture_and_sound(*index);
  return scan;
}

FrameTimes read_frame_times(const std::filesystem::path& path, VideoSource& source, const ReadGuard& guard) {
  FrameTimes times;
  const long long counted = backend_count(source);
  PacketScan scan = scan_packets(path, guard);
  times.seconds = std::move(scan.times);
  times.key_seconds = std::move(scan.key_times);
  times.start_by_reading = scan.start_by_reading;
  times.leading_left_out = scan.leading_left_out;
  // Makes a later seek to the start reopen the file rather than seek by time.
  if (times.start_by_reading) source.reach_start_by_reading();
  times.format = scan.format;
  times.video_tracks = scan.video_tracks;
  times.streams = std::move(scan.streams);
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
  // The mean gap: 0, 0.04, 0.08, 0.13 give 0.0433, and the last gap of 0.05 misses it by more than
  // 0.0043, so the result is false.
  const double step = (seconds.back() - seconds.front()) / static_cast<double>(seconds.size() - 1);
  for (size_t i = 1; i < seconds.size(); ++i) {
    if (std::fabs(seconds[i] - seconds[i - 1] - step) > step * 0.1) return false;
  }
  return true;
}

}  // namespace vandrell
