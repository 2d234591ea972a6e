#pragma once
// What a video file holds, read in this process by FFmpeg's demuxer library
// in one pass over its packets (nothing decoded): the first video stream's
// packets and picture format, and where every stream's packets lie. Only the
// streams' own parameters count; no tag or file name can pose as one.

#include "media/media_input.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vandrell {

// The order in which a player shows the two fields of a frame.
enum class FieldOrder { progressive, top_first, bottom_first };

// What a video's picture is beyond its pixels: the shape of its pixels, how
// its colours are coded, whether it is made of fields. Carried into the
// export, so that players show the export as they show the source.
struct PictureFormat {
  // Width to height of one pixel; none for square pixels or where unknown.
  std::optional<std::pair<int, int>> sample_aspect;
  FieldOrder fields = FieldOrder::progressive;
  // The colour tags as their ITU-T H.273 codes; none where the source says nothing.
  std::optional<int> primaries;
  std::optional<int> transfer;
  std::optional<int> matrix;
  std::optional<bool> full_range;
  // The frames were decoded from full-range YUV: FFmpeg's "yuvj" formats,
  // the only ones OpenCV reads at full range. They are coded back the same way.
  bool full_range_frames = false;

  bool operator==(const PictureFormat&) const = default;
};

// The format of the frames once turned upright by `rotation` clockwise
// degrees: a quarter turn swaps the width and height of a pixel.
PictureFormat turned(PictureFormat format, int rotation);

// Where one stream's packets lie, in seconds on the file's time line (the
// file's start subtracted, as FFmpeg's input options count).
struct StreamSpan {
  bool audio = false;
  long long packets = 0;
  double first = 0.0;         // start of the earliest packet
  double heard = 0.0;         // start of the earliest one not marked for discarding
  double heard_length = 0.0;  // that packet's duration
  double end = 0.0;           // end of the latest packet
};

struct IndexedPacket {
  double seconds = 0.0;  // presentation time on the file's time line
  bool key = false;
  long long size = 0;
};

struct MediaIndex {
  // The number of the first video stream that is no attached picture (cover
  // art); none without one.
  std::optional<int> video_stream;
  // Its packets by presentation time, those marked for discarding (cut off
  // by an edit list) and those shown before the first key frame
  // (leading_left_out) left out. Packets with no time before the first timed
  // key frame (a file cut without moving its times) come first, in the
  // places and at the times, a frame apart, the decoder gives them; empty
  // when none has a time or one after that has none.
  std::vector<IndexedPacket> packets;
  // The key frames' times among them, sorted.
  std::vector<double> key_seconds;
  // A seek by time does not find the first packet: the first packets have
  // no time (they come first in `packets`), or the first is stamped far off
  // and was timed before the others. The start is reached only by reading
  // from the first packet.
  bool start_by_reading = false;
  // Packets shown before the first key frame, which has a time, were left
  // out: the start of a transport or program stream cut in the middle of a
  // group of pictures, and the leading pictures of an open group, which
  // refer to what was cut off. Only for codecs whose FFmpeg decoder gives no
  // frame for them (H.264, MPEG-1, MPEG-2); a frame a decoder gives for one
  // all the same is none of the video's.
  bool leading_left_out = false;
  PictureFormat format;
  // Video streams that are no attached pictures.
  int video_tracks = 0;
  // Every stream, by its number.
  std::vector<StreamSpan> streams;
  // The demuxer that read it, by the name FFmpeg's "-f" takes.
  std::string demuxer;
};

// One pass over the file's packets; none when it is no regular file, the
// library cannot open it, or `guard` or a stop signal ended the pass. A read
// error partway ends the pass with what was read before it. Throws
// MediaRefusedError as open_media_input does, and for a file that yields or
// declares more packets than its size can hold or than the memory budget
// keeps a record of.
std::optional<MediaIndex> index_media(const std::filesystem::path& path, const ReadGuard& guard = {});

// Where the first video stream's packets lie, then every sound stream's, in
// the order of their numbers; empty without a video stream.
std::vector<StreamSpan> picture_and_sound(const MediaIndex& index);

namespace detail {
// The field order of a stream's parameters (AVFieldOrder's value), by the
// order its fields are shown in.
FieldOrder field_order_of(int av_field_order);
// The index's retiming of packets stamped far from their neighbours in
// decoding order, at a stated rate of rate_num / rate_den (0 / 1: none).
bool retime_lone_jumps(std::vector<IndexedPacket>& decoding_order, int rate_num, int rate_den, bool& first);
}  // namespace detail

}  // namespace vandrell
