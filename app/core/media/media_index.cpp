#include "media/media_index.h"

#include "media/media_input.h"
#include "platform/memory_budget.h"
#include "services/i18n.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <memory>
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
// keeps beside them, held against the memory budget.
long long packets_in_budget() {
  constexpr long long PACKET_BYTES = static_cast<long long>(sizeof(IndexedPacket)) * 3;
  return static_cast<long long>(platform::memory_budget_bytes() / PACKET_BYTES);
}

std::string first_demuxer_name(const char* names) {
  const std::string all = names;
  return all.substr(0, all.find(','));
}

}  // namespace

namespace detail {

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
  const MediaInput input = open_media_input(path, guard);
  if (!input) return std::nullopt;
  std::error_code ec;
  const auto file_bytes = static_cast<long long>(std::filesystem::file_size(path, ec));
  if (ec) return std::nullopt;
  const long long most_packets = std::min(file_bytes / MIN_PACKET_BYTES + 1, packets_in_budget());
  // A sample table (MP4's) is the demuxer's index before any packet is read.
  long long declared = 0;
  for (unsigned i = 0; i < input->nb_streams; ++i) declared += avformat_index_get_entries_count(input->streams[i]);
  if (declared > most_packets) throw too_many_packets();
  MediaIndex index;
  index.demuxer = first_demuxer_name(input->iformat->name);
  index.video_stream = first_picture_stream(input.get());
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (is_picture_stream(input->streams[i])) ++index.video_tracks;
  }
  if (index.video_stream) index.format = picture_format(input.get(), input->streams[*index.video_stream]);

  const double start = input->start_time != AV_NOPTS_VALUE ? static_cast<double>(input->start_time) / AV_TIME_BASE : 0.0;
  std::vector<SpanState> spans(input->nb_streams);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    spans[i].span.audio = input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
  }
  bool untimed = false;
  const Packet packet(av_packet_alloc());
  if (!packet) return std::nullopt;
  long long read = 0;
  // Any read error ends the pass as FFmpeg's own reading ends there.
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    if (++read > most_packets) throw too_many_packets();
    const int s = packet->stream_index;
    // Streams can appear after the header (a TS program that adds one): those
    // the index did not see at the start are passed over.
    if (s >= 0 && static_cast<size_t>(s) < spans.size()) {
      const AVStream& stream = *input->streams[s];
      const bool discarded = (packet->flags & AV_PKT_FLAG_DISCARD) != 0;
      const auto t = packet_seconds(*packet, stream, start);
      if (t) {
        const double length = static_cast<double>(std::max<int64_t>(0, packet->duration)) * av_q2d(stream.time_base);
        add_to_span(spans[static_cast<size_t>(s)], *t, length, discarded);
      }
      if (index.video_stream && s == *index.video_stream && !discarded) {
        if (t) {
          index.packets.push_back({*t, (packet->flags & AV_PKT_FLAG_KEY) != 0, packet->size});
        } else {
          untimed = true;
        }
      }
    }
    av_packet_unref(packet.get());
  }
  // Stopped partway: what was read is no index of the file.
  if (read_interrupted(input.get())) return std::nullopt;
  if (untimed) index.packets.clear();
  std::stable_sort(index.packets.begin(), index.packets.end(),
                   [](const IndexedPacket& a, const IndexedPacket& b) { return a.seconds < b.seconds; });
  for (const IndexedPacket& p : index.packets) {
    if (p.key) index.key_seconds.push_back(p.seconds);
  }
  for (const SpanState& s : spans) index.streams.push_back(s.span);
  return index;
}

bool key_frame_sizes_differ(const std::filesystem::path& path) {
  MediaInput input;
  std::optional<int> video;
  try {
    input = open_media_input(path);
    if (input) video = first_picture_stream(input.get());
    if (video) {
      const AVCodecParameters* declared = input->streams[*video]->codecpar;
      check_picture_memory(declared->width, declared->height);
    }
  } catch (const MediaRefusedError&) {
    // Not read at all: nothing to compare.
    return false;
  }
  if (!video) return false;
  const AVCodecParameters* par = input->streams[*video]->codecpar;
  const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
  if (!decoder) return false;
  const Codec codec(avcodec_alloc_context3(decoder));
  if (!codec || avcodec_parameters_to_context(codec.get(), par) < 0) return false;
  codec->skip_frame = AVDISCARD_NONKEY;
  if (avcodec_open2(codec.get(), decoder, nullptr) < 0) return false;
  const Packet packet(av_packet_alloc());
  const Frame frame(av_frame_alloc());
  if (!packet || !frame) return false;

  std::optional<std::pair<int, int>> first;
  bool differ = false;
  auto drain = [&] {
    while (!differ && avcodec_receive_frame(codec.get(), frame.get()) >= 0) {
      const std::pair<int, int> size{frame->width, frame->height};
      if (!first) first = size;
      differ = size != *first;
      av_frame_unref(frame.get());
    }
  };
  while (!differ && av_read_frame(input.get(), packet.get()) >= 0) {
    // A key frame that does not decode is passed over, as a player would.
    if (packet->stream_index == *video && (packet->flags & AV_PKT_FLAG_KEY)) {
      const int sent = avcodec_send_packet(codec.get(), packet.get());
      drain();
      if (sent == AVERROR(EAGAIN) && !differ && avcodec_send_packet(codec.get(), packet.get()) >= 0) drain();
    }
    av_packet_unref(packet.get());
  }
  if (!differ && avcodec_send_packet(codec.get(), nullptr) >= 0) drain();
  return differ;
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
