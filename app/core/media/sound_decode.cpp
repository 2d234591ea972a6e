#include "media/sound_decode.h"

#include "media/media_input.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <memory>
#include <vector>

namespace vandrell {
namespace {

// Packets of one stream that may pass without a sample before it counts as
// undecodable: a decoder that needs a few to start (priming, a damaged first
// packet) has them.
constexpr int PACKETS_WITHOUT_SAMPLES = 64;

struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

struct Track {
  int stream = -1;
  std::unique_ptr<AVCodecContext, CodecCloser> codec;
  int fed = 0;
  bool heard = false;
};

// Takes what the decoder has ready; true once it gave samples.
bool drain(Track& t, AVFrame* frame) {
  while (avcodec_receive_frame(t.codec.get(), frame) == 0) {
    if (frame->nb_samples > 0) t.heard = true;
    av_frame_unref(frame);
  }
  return t.heard;
}

}  // namespace

bool sound_decodes(const std::filesystem::path& file) {
  MediaInput input;
  try {
    input = open_media_input(file);
  } catch (const MediaRefusedError&) {
    return false;
  }
  if (!input) return false;
  std::vector<Track> tracks;
  std::vector<int> track_of(input->nb_streams, -1);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    AVStream* st = input->streams[i];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
      st->discard = AVDISCARD_ALL;
      continue;
    }
    const AVCodec* decoder = avcodec_find_decoder(st->codecpar->codec_id);
    if (!decoder) {
      // A codec these libraries do not decode is not judged.
      st->discard = AVDISCARD_ALL;
      continue;
    }
    Track t;
    t.stream = static_cast<int>(i);
    t.codec.reset(avcodec_alloc_context3(decoder));
    if (!t.codec || avcodec_parameters_to_context(t.codec.get(), st->codecpar) < 0) return false;
    t.codec->pkt_timebase = st->time_base;
    if (avcodec_open2(t.codec.get(), decoder, nullptr) < 0) return false;
    track_of[i] = static_cast<int>(tracks.size());
    tracks.push_back(std::move(t));
  }
  if (tracks.empty()) return true;
  const std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  const std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
  if (!packet || !frame) return false;
  size_t waiting = tracks.size();
  while (waiting > 0 && av_read_frame(input.get(), packet.get()) >= 0) {
    const int s = packet->stream_index;
    const int k = s >= 0 && static_cast<size_t>(s) < track_of.size() ? track_of[static_cast<size_t>(s)] : -1;
    if (k >= 0 && !tracks[static_cast<size_t>(k)].heard) {
      Track& t = tracks[static_cast<size_t>(k)];
      ++t.fed;
      avcodec_send_packet(t.codec.get(), packet.get());
      if (drain(t, frame.get())) {
        --waiting;
      } else if (t.fed >= PACKETS_WITHOUT_SAMPLES) {
        return false;
      }
    }
    av_packet_unref(packet.get());
  }
  if (read_interrupted(input.get())) return false;
  // What a decoder still holds at the end counts too.
  for (Track& t : tracks) {
    if (t.heard || t.fed == 0) continue;
    avcodec_send_packet(t.codec.get(), nullptr);
    if (!drain(t, frame.get())) return false;
  }
  return true;
}

}  // namespace vandrell
