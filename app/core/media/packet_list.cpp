#include "media/packet_list.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>

namespace vandrell {

namespace detail {

std::optional<FramecrcPacket> parse_framecrc_packet(const std::string& line) {
  // Packet lines begin with their stream's number.
  if (line.empty() || line[0] < '0' || line[0] > '9') return std::nullopt;
  FramecrcPacket p;
  long long dts = 0, pts = 0;
  if (std::sscanf(line.c_str(), "%d, %lld, %lld, %lld, %lld,", &p.stream, &dts, &pts, &p.duration, &p.size) != 5) {
    return std::nullopt;
  }
  // FFmpeg prints a missing time as the smallest number. Containers such as
  // AVI give some packets a decoding time only.
  constexpr long long NO_TIME = std::numeric_limits<long long>::min();
  if (pts != NO_TIME) {
    p.time = pts;
  } else if (dts != NO_TIME) {
    p.time = dts;
  }
  const size_t flags_at = line.find("F=0x");
  const unsigned long flags = flags_at == std::string::npos ? 0 : std::strtoul(line.c_str() + flags_at + 4, nullptr, 16);
  p.discarded = (flags & 0x4) != 0;
  return p;
}

}  // namespace detail

std::vector<StreamSpan> parse_stream_spans(const std::string& text) {
  struct Stream {
    StreamSpan span;
    double base = 0.0;   // seconds per tick
    bool heard = false;  // a packet not marked for discarding was seen
  };
  std::vector<Stream> streams;
  auto known = [&](int index) { return index >= 0 && static_cast<size_t>(index) < streams.size(); };
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    int index = -1;
    long long num = 0, den = 0;
    char kind[16] = {};
    if (std::sscanf(line.c_str(), "#tb %d: %lld/%lld", &index, &num, &den) == 3) {
      if (index >= 0 && index < 1024 && num > 0 && den > 0) {
        if (!known(index)) streams.resize(static_cast<size_t>(index) + 1);
        streams[static_cast<size_t>(index)].base = static_cast<double>(num) / static_cast<double>(den);
      }
      continue;
    }
    if (std::sscanf(line.c_str(), "#media_type %d: %15s", &index, kind) == 2) {
      if (known(index)) streams[static_cast<size_t>(index)].span.audio = std::string(kind) == "audio";
      continue;
    }
    const auto packet = detail::parse_framecrc_packet(line);
    if (!packet || !packet->time || !known(packet->stream) ||
        streams[static_cast<size_t>(packet->stream)].base <= 0.0) {
      continue;
    }
    Stream& stream = streams[static_cast<size_t>(packet->stream)];
    StreamSpan& s = stream.span;
    // A picture packet marked for discarding (cut off by an edit list) is
    // never shown; a sound packet so marked still holds the decoder's
    // lead-in, which a copy keeps.
    const bool discarded = packet->discarded;
    if (!s.audio && discarded) continue;
    const double t = static_cast<double>(*packet->time) * stream.base;
    const double length = static_cast<double>(std::max(0LL, packet->duration)) * stream.base;
    s.first = s.packets == 0 ? t : std::min(s.first, t);
    s.end = s.packets == 0 ? t + length : std::max(s.end, t + length);
    if (s.packets == 0 || (!discarded && (!stream.heard || t < s.heard))) {
      s.heard = t;
      s.heard_length = length;
      stream.heard = !discarded;
    }
    ++s.packets;
  }
  std::vector<StreamSpan> out;
  for (const Stream& stream : streams) out.push_back(stream.span);
  return out;
}

std::vector<double> parse_packet_times(const std::string& text) {
  std::vector<double> out;
  double base = 0.0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    long long num = 0, den = 0;
    if (std::sscanf(line.c_str(), "#tb 0: %lld/%lld", &num, &den) == 2 && num > 0 && den > 0) {
      base = static_cast<double>(num) / static_cast<double>(den);
      continue;
    }
    const auto packet = detail::parse_framecrc_packet(line);
    if (base > 0.0 && packet && packet->stream == 0) {
      // A packet marked for discarding (cut off by an edit list) is never shown.
      if (packet->discarded) continue;
      // A packet with no time at all leaves the times unknown.
      if (!packet->time) return {};
      out.push_back(static_cast<double>(*packet->time) * base);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vandrell
