#include "encode/timed_stream.h"

#include "encode/encoder_rate.h"
#include "encode/frame_writer.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace vandrell::detail {
namespace {

// Room for the stream's own small records; frames bypass it.
constexpr int IO_BUFFER_BYTES = 64 * 1024;

constexpr AVRational MILLISECONDS{1, 1000};

#if LIBAVFORMAT_VERSION_MAJOR >= 61
using IoBytes = const std::uint8_t*;
#else
using IoBytes = std::uint8_t*;
#endif

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace

struct TimedStream::Muxer {
  Sink sink;
  AVFormatContext* format = nullptr;
  AVIOContext* io = nullptr;
  AVPacket* packet = nullptr;
  // What the sink raised; libavformat only sees a failed write.
  std::exception_ptr failure;
  // A frame with padded rows, packed: a packet is one run of bytes.
  std::vector<std::uint8_t> packed;
  bool header_written = false;
  bool finished = false;

  static int take(void* opaque, IoBytes data, int size) {
    auto* self = static_cast<Muxer*>(opaque);
    if (self->failure) return AVERROR(EPIPE);
    try {
      self->sink(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
      return size;
    } catch (...) {
      self->failure = std::current_exception();
      return AVERROR(EPIPE);
    }
  }

  // The sink's own failure first: it says more than libavformat's code for it.
  void check(int code, const char* step) const {
    if (failure) std::rethrow_exception(failure);
    if (code < 0) throw VideoEncodeError(std::string("NUT stream, ") + step + ": " + av_error_text(code));
  }

  explicit Muxer(Sink out) : sink(std::move(out)) {}
  Muxer(const Muxer&) = delete;
  Muxer& operator=(const Muxer&) = delete;

  // Apart from the constructor, so that the destructor frees what a failure leaves.
  void open(int width, int height, double fps) {
    check(avformat_alloc_output_context2(&format, nullptr, "nut", nullptr), "setup");
    auto* buffer = static_cast<unsigned char*>(av_malloc(IO_BUFFER_BYTES));
    if (buffer) io = avio_alloc_context(buffer, IO_BUFFER_BYTES, 1, this, nullptr, &Muxer::take, nullptr);
    if (!io) {
      av_free(buffer);
      check(AVERROR(ENOMEM), "setup");
    }
    // Frames go to the sink as they lie, not copied through the buffer; each
    // packet is handed over whole before av_write_frame returns.
    io->direct = 1;
    format->pb = io;
    format->flags |= AVFMT_FLAG_CUSTOM_IO | AVFMT_FLAG_FLUSH_PACKETS;
    AVStream* stream = avformat_new_stream(format, nullptr);
    packet = av_packet_alloc();
    if (!stream || !packet) check(AVERROR(ENOMEM), "setup");
    stream->time_base = MILLISECONDS;
    if (fps > 0.0) {
      // NUT keeps no duration per frame, only the stream's rate: FFmpeg
      // lets the last frame last one step of it. Without one that frame
      // lasts no time, and an MP4 of one or two frames cuts it off.
      const auto [num, den] = frame_rate_fraction(fps);
      stream->r_frame_rate = stream->avg_frame_rate = AVRational{static_cast<int>(num), static_cast<int>(den)};
    }
    AVCodecParameters* par = stream->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_RAWVIDEO;
    par->format = AV_PIX_FMT_BGR24;
    par->codec_tag = avcodec_pix_fmt_to_codec_tag(AV_PIX_FMT_BGR24);
    par->width = width;
    par->height = height;
    check(avformat_init_output(format, nullptr), "setup");
  }

  ~Muxer() {
    av_packet_free(&packet);
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
    avformat_free_context(format);
  }
};

TimedStream::TimedStream(int width, int height, Sink sink, double fps)
    : muxer_(std::make_unique<Muxer>(std::move(sink))) {
  muxer_->open(width, height, fps);
}

TimedStream::~TimedStream() = default;

void TimedStream::write(const cv::Mat& frame, long long ms) {
  Muxer& m = *muxer_;
  if (m.failure) std::rethrow_exception(m.failure);
  const size_t row = static_cast<size_t>(frame.cols) * frame.elemSize();
  const size_t size = row * static_cast<size_t>(frame.rows);
  if (size > static_cast<size_t>(INT_MAX)) throw VideoEncodeError("NUT stream, frame: too large");
  if (!m.header_written) {
    m.check(avformat_write_header(m.format, nullptr), "header");
    m.header_written = true;
  }
  const std::uint8_t* data = frame.data;
  if (!frame.isContinuous()) {
    m.packed.resize(size);
    for (int y = 0; y < frame.rows; ++y) std::memcpy(m.packed.data() + row * static_cast<size_t>(y), frame.ptr(y), row);
    data = m.packed.data();
  }
  AVPacket* p = m.packet;
  // Not reference-counted: libavformat writes the bytes before it returns, copying nothing.
  p->data = const_cast<std::uint8_t*>(data);
  p->size = static_cast<int>(size);
  p->stream_index = 0;
  p->pts = p->dts = av_rescale_q(ms, MILLISECONDS, m.format->streams[0]->time_base);
  p->flags = AV_PKT_FLAG_KEY;
  const int code = av_write_frame(m.format, p);
  av_packet_unref(p);
  m.check(code, "frame");
}

void TimedStream::finish() {
  Muxer& m = *muxer_;
  if (m.finished) return;
  m.finished = true;
  if (!m.header_written) return;
  m.check(av_write_trailer(m.format), "end");
}

}  // namespace vandrell::detail
