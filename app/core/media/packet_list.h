#pragma once
// FFmpeg's "framecrc" listing of a file's packets: one line per packet,
// behind "#tb" and "#media_type" headers for each stream.

#include <optional>
#include <string>
#include <vector>

namespace vandrell {

// Where one stream's packets lie, in seconds on FFmpeg's time line of the
// file (the file's start subtracted).
struct StreamSpan {
  bool audio = false;
  long long packets = 0;
  double first = 0.0;         // start of the earliest packet
  double heard = 0.0;         // start of the earliest one not marked for discarding
  double heard_length = 0.0;  // that packet's duration
  double end = 0.0;           // end of the latest packet
};

// The streams of a listing, by its stream numbers.
std::vector<StreamSpan> parse_stream_spans(const std::string& text);

// The presentation times of stream 0's packets in seconds, sorted (the
// order frames are shown in); packets marked for discarding left out. Empty
// when a packet has no time at all.
std::vector<double> parse_packet_times(const std::string& text);

namespace detail {
// One packet line of the listing: "stream, dts, pts, duration, size,
// checksum[, F=0xflags]".
struct FramecrcPacket {
  int stream = -1;
  std::optional<long long> time;  // presentation time in the stream's ticks, else decoding time; none without either
  long long duration = 0;
  long long size = 0;
  bool discarded = false;  // marked for discarding (cut off by an edit list)
};
// None for any other line (headers, FFmpeg's report, whose indented lines
// may hold anything).
std::optional<FramecrcPacket> parse_framecrc_packet(const std::string& line);
}  // namespace detail

}  // namespace vandrell
