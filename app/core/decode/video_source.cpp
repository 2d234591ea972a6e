#include "decode/video_source.h"

#include "decode/picture_conversion.h"
#include "decode/video_open.h"

#include "media/media_input.h"
#include "mp4/display_rotation.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <utility>

namespace vandrell {

YuvMatrix conversion_matrix(std::optional<int> h273_matrix) {
  switch (h273_matrix.value_or(2)) {
    case 1:
      return YuvMatrix::bt709;
    case 4:
      return YuvMatrix::fcc;
    case 5:
    case 6:
      return YuvMatrix::bt601;
    case 7:
      return YuvMatrix::smpte240m;
    case 9:
    case 10:
      return YuvMatrix::bt2020;
    default:
      // Unstated (or a code the scaler has no table for): BT.601, as FFmpeg
      // itself decodes such a file, so that a frame shown here is the frame
      // FFmpeg gives; the export is turned back the same way.
      return YuvMatrix::bt601;
  }
}

const char* matrix_filter_name(YuvMatrix matrix) {
  switch (matrix) {
    case YuvMatrix::bt709:
      return "bt709";
    case YuvMatrix::bt2020:
      return "bt2020";
    case YuvMatrix::smpte240m:
      return "smpte240m";
    case YuvMatrix::fcc:
      return "fcc";
    case YuvMatrix::bt601:
      break;
  }
  return "bt601";
}

int quarter_turn(double degrees) {
  if (!std::isfinite(degrees) || std::fabs(degrees) > 1.0e6) return 0;
  // Half a degree either way, both ends included (halfway goes to even).
  const int d = static_cast<int>(std::nearbyint(degrees));
  return d == 90 || d == 180 || d == 270 ? d : 0;
}

bool VideoSource::read(cv::Mat& out) {
  for (;;) {
    switch (decode()) {
      case Read::frame:
        out = picture();
        if (!out.empty()) return true;
        break;
      case Read::damaged:
        break;
      case Read::end:
        return false;
    }
  }
}

namespace {

bool full_range_format(int format) {
  return format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P ||
         format == AV_PIX_FMT_YUVJ440P || format == AV_PIX_FMT_YUVJ411P;
}

// A file sets its stamps freely, up to the limits of their type: sums and
// differences of stamps stop at those limits instead of wrapping.
constexpr int64_t STAMP_MAX = std::numeric_limits<int64_t>::max();
constexpr int64_t STAMP_MIN = std::numeric_limits<int64_t>::min();

int64_t stamp_plus(int64_t a, int64_t b) {
  if (b > 0 && a > STAMP_MAX - b) return STAMP_MAX;
  if (b < 0 && a < STAMP_MIN - b) return STAMP_MIN;
  return a + b;
}

int64_t stamp_minus(int64_t a, int64_t b) {
  if (b < 0 && a > STAMP_MAX + b) return STAMP_MAX;
  if (b > 0 && a < STAMP_MIN + b) return STAMP_MIN;
  return a - b;
}

// `ticks` as a stamp, held within the type (none of the file's making is NaN).
int64_t stamp_of(double ticks) {
  if (!(ticks > -9.2e18)) return STAMP_MIN;
  if (!(ticks < 9.2e18)) return STAMP_MAX;
  return static_cast<int64_t>(ticks);
}

// Decoding errors in a row, with no frame between, after which a decoder counts as broken.
constexpr int MAX_ERRORS_IN_A_ROW = 4096;

// A decoded picture held by its own reference, with the coding it was
// decoded with.
class LibavKeptFrame : public KeptFrame {
 public:
  LibavKeptFrame(AVFrame* frame, YuvMatrix matrix, bool full_range)
      : frame(frame), matrix(matrix), full_range(full_range) {}
  ~LibavKeptFrame() override { av_frame_free(&frame); }
  LibavKeptFrame(const LibavKeptFrame&) = delete;
  LibavKeptFrame& operator=(const LibavKeptFrame&) = delete;
  size_t bytes() const override {
    size_t sum = 0;
    for (const AVBufferRef* b : frame->buf) {
      if (b) sum += b->size;
    }
    return sum;
  }

  AVFrame* frame;
  YuvMatrix matrix;
  bool full_range;
};

class LibavSource : public VideoSource {
 public:
  LibavSource(std::filesystem::path path, const ReadGuard& guard)
      : path_(std::move(path)), memory_budget_(guard.memory_budget), open_limit_(guard.open_limit) {
    // The caller's cancel answers this open only: later reads (decoding, on
    // other threads) stop for the stop signal and by the caller's own checks.
    auto opening = std::make_shared<std::atomic<bool>>(true);
    if (guard.cancelled) {
      cancelled_ = [opening, cancelled = guard.cancelled] { return opening->load() && cancelled(); };
    }
    const bool opened = opening_step([this] { return open(); }, [this] { close(); });
    opening->store(false);
    if (!opened) {
      close();
      throw VideoOpenError();
    }
  }
  ~LibavSource() override { close(); }
  LibavSource(const LibavSource&) = delete;
  LibavSource& operator=(const LibavSource&) = delete;

  Read decode() override {
    if (damaged_owed_ > 0) {
      --damaged_owed_;
      return Read::damaged;
    }
    if (frame_queued_) {
      frame_queued_ = false;
      return Read::frame;
    }
    if (!codec_) return Read::end;
    int errors = 0;
    for (;;) {
      const int got = avcodec_receive_frame(codec_, frame_);
      if (got == 0) return on_frame();
      const bool drained = got == AVERROR_EOF || (flushing_ && got == AVERROR(EAGAIN));
      if (drained || ++errors > MAX_ERRORS_IN_A_ROW) {
        // Packets still unanswered decoded to nothing.
        has_frame_ = false;
        if (!sent_.empty()) {
          damaged_owed_ = static_cast<long long>(sent_.size()) - 1;
          sent_.clear();
          return Read::damaged;
        }
        if (!drained) {
          // A decoder that only fails: given up, as at the end.
          avcodec_free_context(&codec_);
        }
        return Read::end;
      }
      // A decoding error: the packets it concerns stay unanswered and are
      // counted when a later frame or the end comes; without their times,
      // it is told at once.
      if (got != AVERROR(EAGAIN)) {
        if (last_untimed_) return Read::damaged;
        continue;
      }
      feed();
    }
  }

  double seconds() const override {
    // A frame whose packet stored no presentation time (AVI, raw streams,
    // the start of a cut file) has only the decoder's guess from the
    // decoding order, a frame or more off: such frames are told by counting.
    if (!has_frame_ || untimed_ || frame_->pts == AV_NOPTS_VALUE) return std::numeric_limits<double>::quiet_NaN();
    // The packet's own stamp, as the index lists it: the decoder's best
    // effort turns to the decoding times for good once one stamp runs back.
    return static_cast<double>(frame_->pts) * av_q2d(stream_->time_base) - start_seconds_;
  }

  cv::Mat picture() override {
    if (!has_frame_ || frame_->width <= 0 || frame_->height <= 0) return {};
    // The source's own matrix and range; swscale would take BT.601 limited.
    return converter_.convert(*frame_, width_, height_, conversion_matrix(stated_matrix()), full_range());
  }

  std::unique_ptr<KeptFrame> keep() override {
    if (!has_frame_ || frame_->width <= 0 || frame_->height <= 0 || !frame_->buf[0]) return nullptr;
    AVFrame* held = av_frame_clone(frame_);
    if (!held) return nullptr;
    return std::make_unique<LibavKeptFrame>(held, conversion_matrix(stated_matrix()), full_range());
  }

  cv::Mat picture(const KeptFrame& kept) override {
    const auto* mine = dynamic_cast<const LibavKeptFrame*>(&kept);
    if (!mine) return {};
    return converter_.convert(*mine->frame, width_, height_, mine->matrix, mine->full_range);
  }

  bool seek(double seconds) override {
    if (!format_) return false;
    restart_decoder();
    const AVRational tb = stream_->time_base;
    if (std::isfinite(seconds) && seconds > 0.0) {
      untouched_ = false;
      const int64_t ts = stamp_of(std::round((seconds + start_seconds_) / av_q2d(tb)));
      if (avformat_seek_file(format_, stream_index_, std::numeric_limits<int64_t>::min(), ts, ts, 0) >= 0) return true;
      if (av_seek_frame(format_, stream_index_, ts, AVSEEK_FLAG_BACKWARD) >= 0) return true;
    }
    // Nothing read yet: the first packet is next.
    if (untouched_) return true;
    // Packets with no time at the start cannot be sought by time: opened anew.
    if (untimed_start_) return reopen();
    // To the first frame: to the first key frame after a time well before
    // it (the first packets' decoding times lie before its presentation
    // time), else to its byte, else opened anew. The track's start may be a
    // first packet stamped far off; the file's start is its earliest stream's.
    int64_t first = stream_->start_time != AV_NOPTS_VALUE ? stream_->start_time : 0;
    if (format_->start_time != AV_NOPTS_VALUE) {
      first = std::min(first, av_rescale_q(format_->start_time, AV_TIME_BASE_Q, tb));
    }
    const int64_t before = stamp_minus(first, av_rescale_q(60 * AV_TIME_BASE, AV_TIME_BASE_Q, tb));
    if (av_seek_frame(format_, stream_index_, before, 0) >= 0) return true;
    if (!(format_->iformat->flags & AVFMT_NO_BYTE_SEEK) &&
        av_seek_frame(format_, stream_index_, 0, AVSEEK_FLAG_BYTE) >= 0)
      return true;
    return reopen();
  }

  double fps() const override { return fps_; }
  long long frame_count() const override { return count_; }

  // The file opened anew, at its first packet; false when it no longer opens.
  bool reopen() {
    close();
    try {
      if (open()) return true;
    } catch (const MediaRefusedError&) {
      // Refused now, read before: it cannot be sought.
    } catch (const ReadStoppedError&) {
      // Stopped: nothing more is read.
    }
    close();
    return false;
  }
  int width() const override { return width_; }
  int height() const override { return height_; }
  int rotation() const override { return rotation_; }
  bool mirrored() const override { return mirrored_; }
  void reach_start_by_reading() override { start_by_reading_ = untimed_start_ = true; }
  void release() override { close(); }
  void refuse_size_change() override { one_size_ = true; }
  void convert_deep_pictures(DeepConversion how) override { converter_.set_deep_conversion(how); }

 private:
  bool open() {
    untouched_ = true;
    ReadGuard guard;
    guard.cancelled = cancelled_;
    guard.open_limit = open_limit_;
    guard.memory_budget = memory_budget_;
    format_ = open_media_input(path_, guard).release();
    if (!format_) return false;
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      AVStream* st = format_->streams[i];
      if (is_picture_stream(st) && !stream_) {
        stream_ = st;
        stream_index_ = static_cast<int>(i);
      } else {
        st->discard = AVDISCARD_ALL;
      }
    }
    if (!stream_) return false;
    width_ = stream_->codecpar->width;
    height_ = stream_->codecpar->height;
    if (width_ <= 0 || height_ <= 0) return false;
    check_picture_memory(width_, height_, memory_budget_);
    const AVCodec* decoder = avcodec_find_decoder(stream_->codecpar->codec_id);
    if (!decoder) return false;
    codec_ = avcodec_alloc_context3(decoder);
    if (!codec_ || avcodec_parameters_to_context(codec_, stream_->codecpar) < 0) return false;
    codec_->pkt_timebase = stream_->time_base;
    codec_->thread_count = 0;
    codec_->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    if (avcodec_open2(codec_, decoder, nullptr) < 0) return false;
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!frame_ || !packet_) return false;
    start_seconds_ = format_->start_time != AV_NOPTS_VALUE ? static_cast<double>(format_->start_time) / AV_TIME_BASE : 0.0;
    const AVRational rate = av_guess_frame_rate(format_, stream_, nullptr);
    fps_ = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0.0;
    if (stream_->nb_frames > 0) {
      count_ = stream_->nb_frames;
    } else if (stream_->duration != AV_NOPTS_VALUE && fps_ > 0.0) {
      count_ = std::llround(static_cast<double>(stream_->duration) * av_q2d(stream_->time_base) * fps_);
    } else if (format_->duration != AV_NOPTS_VALUE && fps_ > 0.0) {
      count_ = std::llround(static_cast<double>(format_->duration) / AV_TIME_BASE * fps_);
    }
    size_t matrix_size = 0;
    const uint8_t* matrix = av_stream_get_side_data(stream_, AV_PKT_DATA_DISPLAYMATRIX, &matrix_size);
    if (matrix && matrix_size >= 9 * sizeof(int32_t)) {
      // The matrix as FFmpeg's player shows the picture: turned, and mirrored
      // where it reverses the picture.
      int32_t m[9];
      std::memcpy(m, matrix, sizeof(m));
      if (const auto shown = matrix_orientation(m[0], m[1], m[3], m[4])) {
        rotation_ = shown->turn;
        mirrored_ = shown->mirror;
      }
    }
    return true;
  }

  void close() {
    converter_.reset();
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&codec_);
    MediaInputCloser{}(format_);
    format_ = nullptr;
    stream_ = nullptr;
    stream_index_ = -1;
    has_frame_ = false;
    frame_queued_ = false;
    damaged_owed_ = 0;
    sent_.clear();
  }

  void restart_decoder() {
    if (codec_) avcodec_flush_buffers(codec_);
    sent_.clear();
    flushing_ = false;
    has_frame_ = false;
    frame_queued_ = false;
    damaged_owed_ = 0;
  }

  // One packet of the track to the decoder, or the end of them.
  void feed() {
    for (;;) {
      const int read = av_read_frame(format_, packet_);
      if (read < 0) {
        // The end, or a file cut off or unreadable from here: what the
        // decoder holds still comes out.
        avcodec_send_packet(codec_, nullptr);
        flushing_ = true;
        return;
      }
      if (packet_->stream_index != stream_index_) {
        av_packet_unref(packet_);
        continue;
      }
      last_untimed_ = packet_->pts == AV_NOPTS_VALUE;
      // Packets with a decoding time only (AVI), or with no time past the
      // untimed start of a cut file: the decoder's times are guesses, so
      // every frame is told by counting.
      if (last_untimed_ && (packet_->dts != AV_NOPTS_VALUE || timed_key_fed_)) untimed_ = true;
      if (!last_untimed_ && (packet_->flags & AV_PKT_FLAG_KEY)) timed_key_fed_ = true;
      if (untouched_) {
        untimed_start_ = start_by_reading_ || (packet_->pts == AV_NOPTS_VALUE && packet_->dts == AV_NOPTS_VALUE);
      }
      untouched_ = false;
      if (packet_->pts != AV_NOPTS_VALUE && !(packet_->flags & AV_PKT_FLAG_DISCARD)) sent_.insert(packet_->pts);
      // A packet the decoder refuses stays unanswered: it decoded to nothing.
      avcodec_send_packet(codec_, packet_);
      av_packet_unref(packet_);
      return;
    }
  }

  Read on_frame() {
    has_frame_ = true;
    if (one_size_ && (frame_->width != width_ || frame_->height != height_)) throw FrameSizeChangedError();
    const int64_t key = frame_->pts;
    if (key == AV_NOPTS_VALUE) return Read::frame;
    // A stamp far past every packet still in the decoder is a damaged stamp
    // (the index times that frame among its neighbours), no sign of them lost.
    if (!sent_.empty() &&
        static_cast<double>(stamp_minus(key, *sent_.begin())) * av_q2d(stream_->time_base) > lone_jump()) {
      if (auto own = sent_.find(key); own != sent_.end()) sent_.erase(own);
      return Read::frame;
    }
    // Frames come out in presentation order: packets shown before this one
    // that gave no frame decoded to nothing. Twins, stamped a tick or so
    // apart on a clock coarser than the stream's jitter (the decoder may give
    // the later stamp first), are no loss of each other.
    const int64_t near = twin_ticks();
    long long lost = 0;
    auto it = sent_.begin();
    while (it != sent_.end() && *it < stamp_minus(key, near)) {
      it = sent_.erase(it);
      ++lost;
    }
    if (auto own = sent_.find(key); own != sent_.end()) {
      sent_.erase(own);
    } else if (it != sent_.end() && *it <= stamp_plus(key, near)) {
      sent_.erase(it);
    }
    if (lost == 0) return Read::frame;
    damaged_owed_ = lost - 1;
    frame_queued_ = true;
    return Read::damaged;
  }

  // Stamps at most this many ticks apart are twins.
  int64_t twin_ticks() const {
    return stamp_of(twin_seconds(fps_ > 0.0 ? 1.0 / fps_ : 0.0) / av_q2d(stream_->time_base));
  }

  // Seconds past its neighbours from which a frame's stamp counts as
  // damaged: as the index judges a lone jump.
  double lone_jump() const { return std::max(1.0, fps_ > 0.0 ? 16.0 / fps_ : 16.0 / 25.0); }

  std::optional<int> stated_matrix() const {
    const int m = frame_->colorspace != AVCOL_SPC_UNSPECIFIED ? frame_->colorspace : stream_->codecpar->color_space;
    if (m == AVCOL_SPC_UNSPECIFIED || m == AVCOL_SPC_RESERVED) return std::nullopt;
    return m;
  }

  bool full_range() const {
    if (full_range_format(frame_->format)) return true;
    if (frame_->color_range != AVCOL_RANGE_UNSPECIFIED) return frame_->color_range == AVCOL_RANGE_JPEG;
    return stream_->codecpar->color_range == AVCOL_RANGE_JPEG;
  }

  std::filesystem::path path_;
  std::optional<unsigned long long> memory_budget_;
  std::chrono::milliseconds open_limit_;
  std::function<bool()> cancelled_;
  AVFormatContext* format_ = nullptr;
  AVStream* stream_ = nullptr;
  int stream_index_ = -1;
  AVCodecContext* codec_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  PictureConverter converter_;
  std::multiset<int64_t> sent_;  // times of packets sent that no frame has answered yet
  bool flushing_ = false;
  bool last_untimed_ = false;    // the packet sent last had no presentation time
  bool untimed_ = false;         // frames are told by counting alone
  bool timed_key_fed_ = false;   // a key frame with a presentation time was sent
  bool untouched_ = true;        // no packet read since the file was opened
  bool untimed_start_ = false;   // the first packet had no time at all
  bool start_by_reading_ = false;  // the index found so (reach_start_by_reading)
  bool one_size_ = false;        // a frame of another size is refused
  bool has_frame_ = false;
  bool frame_queued_ = false;    // a frame decoded, due after the damage reported before it
  long long damaged_owed_ = 0;
  double start_seconds_ = 0.0;
  double fps_ = 0.0;
  long long count_ = 0;
  int width_ = 0;
  int height_ = 0;
  int rotation_ = 0;
  bool mirrored_ = false;
};

}  // namespace

std::unique_ptr<VideoSource> open_video_source(const std::filesystem::path& path,
                                               std::optional<unsigned long long> memory_budget) {
  ReadGuard guard;
  guard.memory_budget = memory_budget;
  return open_video_source(path, guard);
}

std::unique_ptr<VideoSource> open_video_source(const std::filesystem::path& path, const ReadGuard& guard) {
  return std::make_unique<LibavSource>(path, guard);
}

}  // namespace vandrell
