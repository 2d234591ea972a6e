#pragma once
// Where a video's frames lie in time, from the index of its packets (nothing
// is decoded).

#include "decode/video_source.h"
#include "media/media_index.h"

#include <filesystem>
#include <vector>

namespace vandrell {

// Where a video's frames lie in time. Frame n is always the n-th frame a
// read from the start delivers; analysis, plan, range, preview and export all
// count that way.
struct FrameTimes {
  // Presentation time of every frame in reading order, in seconds on the time
  // line FFmpeg's input options count on; empty when the file cannot be read.
  std::vector<double> seconds;
  // The key frames' times among them, sorted, on the same time line.
  std::vector<double> key_seconds;
  // A seek by time does not find the first frames (MediaIndex::start_by_reading):
  // the start is reached by reading from the file's first packet.
  bool start_by_reading = false;
  // Packets shown before the first key frame are no frames of the video
  // (MediaIndex::leading_left_out): a frame decoded for one is passed over.
  bool leading_left_out = false;
  // A frame can be sought by its time: the times are known.
  bool seekable = true;
  // Frames in the video: the times' count where known, else the backend's.
  long long frame_count = 0;
  // What the picture is beyond its pixels, from the same pass; the default
  // where the file cannot be read.
  PictureFormat format;
  // The file's video tracks, cover pictures not counted (only the first is
  // read); 0 where the file cannot be read.
  int video_tracks = 0;
  // Where the picture's and the sound's packets lie, as picture_and_sound
  // lists them; empty where the file cannot be read.
  std::vector<StreamSpan> streams;
};

// What one pass over a file's video packets gives (nothing decoded; all
// empty for a file that cannot be read): the presentation times of its
// frames in reading order, every packet counted, those before the first
// decodable key frame too; the key frames' times; the picture's format and
// the number of video tracks.
struct PacketScan {
  std::vector<double> times;
  std::vector<double> key_times;
  bool start_by_reading = false;  // as MediaIndex has it
  bool leading_left_out = false;  // as MediaIndex has it
  PictureFormat format;
  int video_tracks = 0;
  std::vector<StreamSpan> streams;
};
// `guard` answers the index's reads (media_input.h); a read it ends gives the
// empty scan.
PacketScan scan_packets(const std::filesystem::path& path, const ReadGuard& guard = {});

// The times of the video's frames, from a pass over its packets (nothing is
// decoded). `source` is the same file open for decoding (for its count; it
// is told where its start has to be read from the first packet);
// `guard` answers the pass's reads, as for scan_packets.
FrameTimes read_frame_times(const std::filesystem::path& path, VideoSource& source, const ReadGuard& guard = {});

// Whether successive times are one frame length apart, within a tenth of it.
bool constant_rate(const std::vector<double>& seconds);

}  // namespace vandrell
