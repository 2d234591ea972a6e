#include "media/media_index.h"

#include "media/media_input.h"
#include "services/i18n.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <system_error>

namespace vandrell {
namespace {

struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct CodecFreer {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Packet = std::unique_ptr<AVPacket, PacketFreer>;
using Codec = std::unique_ptr<AVCodecContext, CodecFreer>;
using Frame = std::unique_ptr<AVFrame, FrameFreer>;

std::optional<int> first_picture_stream(const AVFormatContext* input) {
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (is_picture_stream(input->streams[i])) return static_cast<int>(i);
  }
  return std::nullopt;
}

std::optional<int> code_if(int code, std::initializer_list<std::pair<int, int>> valid_ranges) {
  for (const auto& [from, to] : valid_ranges) {
    if (code >= from && code <= to) return code;
  }
  return std::nullopt;
}

PictureFormat picture_format(AVFormatContext* input, AVStream* stream) {
  const AVCodecParameters* par = stream->codecpar;
  PictureFormat format;
  // The container's pixel shape where it gives one, else the codec's: the one players use.
  AVRational sar = av_guess_sample_aspect_ratio(input, stream, nullptr);
  if (sar.num > 0 && sar.den > 0) {
    av_reduce(&sar.num, &sar.den, sar.num, sar.den, 1 << 30);
    if (sar.num != sar.den) format.sample_aspect = std::make_pair(sar.num, sar.den);
  }
  format.fields = detail::field_order_of(par->field_order);
  // The enumerations' values are the H.273 codes; "unspecified" and the reserved ones say nothing.
  format.primaries = code_if(par->color_primaries, {{1, 1}, {4, 12}, {22, 22}});
  format.transfer = code_if(par->color_trc, {{1, 1}, {4, 18}});
  format.matrix = code_if(par->color_space, {{0, 1}, {4, 14}});
  if (par->color_range == AVCOL_RANGE_MPEG) format.full_range = false;
  if (par->color_range == AVCOL_RANGE_JPEG) format.full_range = true;
  const auto pixels = static_cast<AVPixelFormat>(par->format);
  if (const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(pixels)) {
    // A "yuvj" format is full range whether or not the stream says so, and
    // the export, coded back at full range, must say so.
    format.full_range_frames = std::string(desc->name).rfind("yuvj", 0) == 0;
    if (format.full_range_frames) format.full_range = true;
    // Frames OpenCV takes as they are, with no YUV matrix: the export codes
    // them with the one its conversion uses.
    if (desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) {
      format.matrix = 6;
      format.full_range = false;
    }
  }
  return format;
}

// The packet's time in seconds on the file's time line: presentation time,
// else decoding time (AVI gives some packets only that); none without either.
std::optional<double> packet_seconds(const AVPacket& packet, const AVStream& stream, double start) {
  const int64_t t = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
  if (t == AV_NOPTS_VALUE) return std::nullopt;
  return static_cast<double>(t) * av_q2d(stream.time_base) - start;
}

// The picture's own spacing of frames: the stated rate's where the timed
// frames keep to it (their times may be rounded to the container's clock,
// the rate is exact), else their commonest step, else 25 frames a second.
double frame_spacing(const std::vector<IndexedPacket>& sorted, AVRational rate) {
  const double stated = rate.num > 0 && rate.den > 0 ? av_q2d(av_inv_q(rate)) : 0.0;
  std::vector<double> steps;
  for (size_t i = 1; i < sorted.size(); ++i) {
    const double d = sorted[i].seconds - sorted[i - 1].seconds;
    if (d > 0.0) steps.push_back(d);
  }
  if (steps.empty()) return stated > 0.0 ? stated : 1.0 / 25.0;
  std::nth_element(steps.begin(), steps.begin() + static_cast<long>(steps.size() / 2), steps.end());
  const double common = steps[steps.size() / 2];
  return stated > 0.0 && std::fabs(stated - common) <= common * 0.1 ? stated : common;
}

// Packets stamped far from the packets around them in decoding order, which
// lie close together (a damaged stamp, as of 3 h in a 3-s clip), are timed
// into the place among those that no other packet fills, where the decoder
// shows their picture. Kept, the stamp would stretch the export by the jump
// or move the frame to the end; its picture is whole, so the frame keeps its
// place, and the video its length and its sound. A jump that the following
// packets share is the stream's own and stays. True when one was retimed;
// `first` tells whether the first one in decoding order was.
bool retime_lone_jumps(std::vector<IndexedPacket>& decoding_order, AVRational rate, bool& first) {
  const size_t n = decoding_order.size();
  if (n < 3) return false;
  std::vector<IndexedPacket> sorted = decoding_order;
  std::sort(sorted.begin(), sorted.end(),
            [](const IndexedPacket& a, const IndexedPacket& b) { return a.seconds < b.seconds; });
  const double step = frame_spacing(sorted, rate);
  const double jump = std::max(1.0, 16.0 * step);
  auto t = [&](size_t i) { return decoding_order[i].seconds; };
  // Lone: no packet of the few decoded around it (as far as a decoder
  // reorders) lies near it, while its two neighbours lie near each other.
  constexpr size_t AROUND = 8;
  std::vector<size_t> lone;
  for (size_t i = 0; i < n; ++i) {
    const size_t a = i == 0 ? 1 : i - 1;
    const size_t b = i == 0 ? 2 : i + 1 < n ? i + 1 : i - 2;
    if (!(std::fabs(t(a) - t(b)) < jump)) continue;
    bool alone = true;
    for (size_t j = i > AROUND ? i - AROUND : 0; j < std::min(n, i + AROUND + 1) && alone; ++j) {
      alone = j == i || std::fabs(t(i) - t(j)) > jump;
    }
    if (alone) lone.push_back(i);
  }
  if (lone.empty() || lone.size() * 4 > n) return false;
  // Ordered, and each retimed packet joins them in log time: a file of many
  // lone packets costs n log n, not n squared.
  std::multiset<double> others;
  for (size_t i = 0, k = 0; i < n; ++i) {
    if (k < lone.size() && lone[k] == i) {
      ++k;
    } else {
      others.insert(t(i));
    }
  }
  if (others.empty()) return false;
  // Lone packets decoded before (after) every other one.
  size_t leading = 0;
  while (leading < lone.size() && lone[leading] == leading) ++leading;
  first = leading > 0;
  size_t trailing = 0;
  while (trailing < lone.size() && lone[lone.size() - 1 - trailing] == n - 1 - trailing) ++trailing;
  const double first_other = *others.begin();
  const double last_other = *others.rbegin();
  for (size_t k = 0; k < lone.size(); ++k) {
    const size_t i = lone[k];
    const double a = t(i == 0 ? 1 : i - 1);
    const double b = t(i == 0 ? 2 : i + 1 < n ? i + 1 : i - 2);
    double place = (a + b) / 2.0;
    if (k < leading) {
      // The first in decoding order is shown first: a frame's spacing
      // apart before the others.
      place = first_other - step * static_cast<double>(leading - k);
    } else {
      const double from = std::min(a, b) - 8.0 * step;
      const double to = std::max(a, b) + 8.0 * step;
      // The widest gap near its neighbours: the place nobody else takes.
      // Packets of one time are passed over at once, and a real file has a
      // few dozen times that near; a crafted one is looked at no further.
      constexpr int MAX_TIMES_NEAR = 256;
      double widest = 0.0;
      auto it = others.lower_bound(from);
      for (int seen = 0; it != others.end() && *it <= to && seen < MAX_TIMES_NEAR; ++seen) {
        const auto next = others.upper_bound(*it);
        if (next == others.end()) break;
        if (*next - *it > widest) {
          widest = *next - *it;
          place = (*it + *next) / 2.0;
        }
        it = next;
      }
      if (widest < 1.5 * step) {
        // No place free among them: after them, the last ones after all the others.
        const size_t from_end = lone.size() - 1 - k;
        place = from_end < trailing ? last_other + step * static_cast<double>(trailing - from_end)
                                    : std::max(a, b) + step / 2.0;
      }
    }
    decoding_order[i].seconds = place;
    others.insert(place);
  }
  return true;
}

// Whether a file of the demuxer (by its "-f" name) may begin anywhere in a
// stream: an MPEG transport or program stream, recorded from a broadcast
// or cut by bytes, knows no key frames of its own; its key frames are the
// ones the parser finds. (In MP4 or Matroska a first key frame the parser
// does not find is one the container names: damaged, its frames are lost,
// not absent.)
bool cut_anywhere(const std::string& demuxer) { return demuxer == "mpegts" || demuxer == "mpeg"; }

// Whether FFmpeg's decoder of the codec gives no picture for what comes
// before a stream's first key frame (H.264 waits for a key frame or a
// recovery point, MPEG-1 and MPEG-2 for a sequence header and a reference);
// others (MPEG-4 Part 2, HEVC) show such pictures, made against grey.
bool drops_pictures_before_key(AVCodecID codec) {
  return codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_MPEG2VIDEO || codec == AV_CODEC_ID_MPEG1VIDEO;
}

// Packets shown before the stream's first key frame, when that has a time:
// a stream cut in the middle of a group of pictures (a transport stream
// recorded from a broadcast, one copied from a point that is no key frame)
// begins with pictures that refer to what was cut off, and so do the
// leading pictures decoded after an open group's first key frame. Where
// FFmpeg's decoder gives none of them (drops_pictures_before_key), they are
// no frames of the video. With `only_leading`, those decoded before the key
// frame stay (in MP4 or Matroska the container named that first packet a key
// frame: one that does not decode is damaged, its frames lost, not absent).
// Left out of `decoding_order`; true when one was.
bool leave_out_before_first_key(std::vector<IndexedPacket>& decoding_order, std::optional<size_t> first_key,
                                bool only_leading) {
  if (!first_key || *first_key >= decoding_order.size()) return false;
  const double key = decoding_order[*first_key].seconds;
  const auto from = decoding_order.begin() + static_cast<std::ptrdiff_t>(only_leading ? *first_key + 1 : 0);
  const auto before = [&](const IndexedPacket& p) { return p.seconds < key; };
  // Most of the stream before its first key frame: that one's time is the odd one.
  const auto shown_before = std::count_if(from, decoding_order.end(), before);
  if (shown_before == 0 || static_cast<size_t>(shown_before) * 2 >= decoding_order.size()) return false;
  const auto kept = std::remove_if(from, decoding_order.end(), before);
  decoding_order.erase(kept, decoding_order.end());
  return true;
}

struct SpanState {
  StreamSpan span;
  bool heard = false;  // a packet not marked for discarding was seen
};

void add_to_span(SpanState& state, double t, double length, bool discarded) {
  StreamSpan& s = state.span;
  // A picture packet marked for discarding is never shown; a sound packet so
  // marked still holds the decoder's lead-in, which a copy keeps.
  if (!s.audio && discarded) return;
  s.first = s.packets == 0 ? t : std::min(s.first, t);
  s.end = s.packets == 0 ? t + length : std::max(s.end, t + length);
  if (s.packets == 0 || (!discarded && (!state.heard || t < s.heard))) {
    s.heard = t;
    s.heard_length = length;
    state.heard = !discarded;
  }
  ++s.packets;
}

// The records an index keeps per packet, and the bookkeeping the demuxer
// keeps beside them, are held against the memory budget.
static_assert(sizeof(IndexedPacket) * 3 <= PACKET_RECORD_BYTES);

std::string first_demuxer_name(const char* names) {
  const std::string all = names;
  return all.substr(0, all.find(','));
}

// The demuxer and the picture track of an opened file, before any packet is read.
MediaIndex describe_streams(AVFormatContext* input) {
  MediaIndex index;
  index.demuxer = first_demuxer_name(input->iformat->name);
  index.video_stream = first_picture_stream(input);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (is_picture_stream(input->streams[i])) ++index.video_tracks;
  }
  if (index.video_stream) index.format = picture_format(input, input->streams[*index.video_stream]);
  return index;
}

// What one pass over a file's packets finds beside the picture's timed
// packets (which it puts into the index in decoding order).
struct PacketPass {
  std::vector<SpanState> spans;  // per stream
  // Packets of the picture with no time at all: at the start of a file cut
  // without moving its times (they lie before its time line), or throughout.
  long long lead = 0;
  bool lead_key = false;
  bool untimed = false;
  // Where the first key frame lies among the timed packets in decoding
  // order; none when there is none, when it has no time or is cut off.
  std::optional<size_t> first_key;
};

// Reads every packet once, at most `most` of them; none when the read was
// stopped partway, as what was read then is no index of the file.
std::optional<PacketPass> read_packets(AVFormatContext* input, MediaIndex& index, long long most) {
  PacketPass pass;
  pass.spans.resize(input->nb_streams);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    pass.spans[i].span.audio = input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
  }
  const double start = input->start_time != AV_NOPTS_VALUE ? static_cast<double>(input->start_time) / AV_TIME_BASE : 0.0;
  bool timed_key_seen = false;
  bool key_seen = false;
  const Packet packet(av_packet_alloc());
  if (!packet) return std::nullopt;
  long long read = 0;
  // Any read error ends the pass as FFmpeg's own reading ends there.
  while (av_read_frame(input, packet.get()) >= 0) {
    if (++read > most) throw too_many_packets();
    const int s = packet->stream_index;
    // Streams can appear after the header (a TS program that adds one): those
    // the index did not see at the start are passed over.
    if (s >= 0 && static_cast<size_t>(s) < pass.spans.size()) {
      const AVStream& stream = *input->streams[s];
      const bool discarded = (packet->flags & AV_PKT_FLAG_DISCARD) != 0;
      const auto t = packet_seconds(*packet, stream, start);
      if (t) {
        const double length = static_cast<double>(std::max<int64_t>(0, packet->duration)) * av_q2d(stream.time_base);
        add_to_span(pass.spans[static_cast<size_t>(s)], *t, length, discarded);
      }
      if (index.video_stream && s == *index.video_stream && (packet->flags & AV_PKT_FLAG_KEY) && !key_seen) {
        // A first key frame an edit list cuts off is still decoded first.
        key_seen = true;
        if (t && !discarded) pass.first_key = index.packets.size();
      }
      if (index.video_stream && s == *index.video_stream && !discarded) {
        const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        if (t) {
          index.packets.push_back({*t, key, packet->size});
          timed_key_seen = timed_key_seen || key;
        } else if (!timed_key_seen) {
          ++pass.lead;
          pass.lead_key = pass.lead_key || key;
        } else {
          pass.untimed = true;
        }
      }
    }
    av_packet_unref(packet.get());
  }
  if (read_interrupted(input)) return std::nullopt;
  return pass;
}

// The picture's packets put in presentation order, without those shown
// before its first key frame where the decoder shows none of them (in MP4
// and Matroska, the leading pictures decoded after it only; the
// picture then begins with that key frame, and so does the sound that
// belongs to it).
void leave_out_before_the_picture(AVFormatContext* input, MediaIndex& index, PacketPass& pass) {
  const size_t before_leaving_out = index.packets.size();
  const bool left_out = pass.lead == 0 && index.video_stream &&
                        drops_pictures_before_key(input->streams[*index.video_stream]->codecpar->codec_id) &&
                        leave_out_before_first_key(index.packets, pass.first_key, !cut_anywhere(index.demuxer));
  std::stable_sort(index.packets.begin(), index.packets.end(),
                   [](const IndexedPacket& a, const IndexedPacket& b) { return a.seconds < b.seconds; });
  if (!left_out || index.packets.empty()) return;
  StreamSpan& span = pass.spans[static_cast<size_t>(*index.video_stream)].span;
  span.first = index.packets.front().seconds;
  span.heard = span.first;
  span.packets -= static_cast<long long>(before_leaving_out - index.packets.size());
  index.leading_left_out = true;
}

// The untimed packets at the picture's start: the decoder hands their frames
// out first, in its own order; they take the places before the first timed
// one, a frame's spacing apart, so that every frame keeps its number and its
// time against the sound. Without a timed packet nothing is indexed.
void place_untimed_lead(AVFormatContext* input, MediaIndex& index, PacketPass& pass) {
  if (index.packets.empty()) return;
  AVStream* stream = input->streams[*index.video_stream];
  const double step = frame_spacing(index.packets, av_guess_frame_rate(input, stream, nullptr));
  const double first = index.packets.front().seconds;
  std::vector<IndexedPacket> placed;
  placed.reserve(index.packets.size() + static_cast<size_t>(pass.lead));
  for (long long i = 0; i < pass.lead; ++i) {
    placed.push_back({first - step * static_cast<double>(pass.lead - i), i == 0 && pass.lead_key, 0});
  }
  placed.insert(placed.end(), index.packets.begin(), index.packets.end());
  index.packets = std::move(placed);
  StreamSpan& span = pass.spans[static_cast<size_t>(*index.video_stream)].span;
  span.first = std::min(span.first, index.packets.front().seconds);
  span.heard = std::min(span.heard, index.packets.front().seconds);
  span.packets += pass.lead;
  index.start_by_reading = true;
}

}  // namespace

namespace detail {

bool retime_lone_jumps(std::vector<IndexedPacket>& decoding_order, int rate_num, int rate_den, bool& first) {
  return vandrell::retime_lone_jumps(decoding_order, AVRational{rate_num, rate_den}, first);
}

FieldOrder field_order_of(int av_field_order) {
  // The second letter is the field shown first: "TB" is coded top first but
  // shown bottom first.
  switch (av_field_order) {
    case AV_FIELD_TT:
    case AV_FIELD_BT:
      return FieldOrder::top_first;
    case AV_FIELD_BB:
    case AV_FIELD_TB:
      return FieldOrder::bottom_first;
    default:
      return FieldOrder::progressive;
  }
}

}  // namespace detail

std::optional<MediaIndex> index_media(const std::filesystem::path& path, const ReadGuard& guard) {
  MediaInput input;
  try {
    input = open_media_input(path, guard);
  } catch (const ReadStoppedError&) {
    return std::nullopt;
  }
  if (!input) return std::nullopt;
  std::error_code ec;
  const std::uintmax_t file_bytes = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  const long long most = most_packets(file_bytes, guard);
  // A sample table (MP4's) is the demuxer's index before any packet is read.
  long long declared = 0;
  for (unsigned i = 0; i < input->nb_streams; ++i) declared += avformat_index_get_entries_count(input->streams[i]);
  if (declared > most) throw too_many_packets();

  MediaIndex index = describe_streams(input.get());
  std::optional<PacketPass> pass = read_packets(input.get(), index, most);
  if (!pass) return std::nullopt;
  if (pass->untimed) index.packets.clear();
  bool first_retimed = false;
  const bool retimed =
      index.video_stream &&
      retime_lone_jumps(index.packets,
                        av_guess_frame_rate(input.get(), input->streams[*index.video_stream], nullptr), first_retimed);
  index.start_by_reading = first_retimed;
  leave_out_before_the_picture(input.get(), index, *pass);
  if (pass->lead > 0) place_untimed_lead(input.get(), index, *pass);
  if (retimed && !index.packets.empty()) {
    StreamSpan& span = pass->spans[static_cast<size_t>(*index.video_stream)].span;
    span.first = index.packets.front().seconds;
    span.end = index.packets.back().seconds + frame_spacing(index.packets, {0, 1});
  }
  for (const IndexedPacket& p : index.packets) {
    if (p.key) index.key_seconds.push_back(p.seconds);
  }
  for (const SpanState& state : pass->spans) index.streams.push_back(state.span);
  return index;
}

std::vector<StreamSpan> picture_and_sound(const MediaIndex& index) {
  std::vector<StreamSpan> spans;
  if (!index.video_stream) return spans;
  spans.push_back(index.streams[static_cast<size_t>(*index.video_stream)]);
  for (const StreamSpan& s : index.streams) {
    if (s.audio) spans.push_back(s);
  }
  return spans;
}

PictureFormat turned(PictureFormat format, int rotation) {
  if (rotation == 90 || rotation == 270) {
    if (format.sample_aspect) std::swap(format.sample_aspect->first, format.sample_aspect->second);
    // The fields' rows have become columns.
    format.fields = FieldOrder::progressive;
  } else if (rotation == 180 && format.fields != FieldOrder::progressive) {
    // The first row is now the last: the top field's rows are the bottom one's.
    format.fields = format.fields == FieldOrder::top_first ? FieldOrder::bottom_first : FieldOrder::top_first;
  }
  return format;
}

}  // namespace vandrell
