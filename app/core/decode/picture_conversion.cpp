#include "decode/picture_conversion.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <optional>

namespace vandrell {
namespace {

int swscale_colorspace(YuvMatrix m) {
  switch (m) {
    case YuvMatrix::bt709:
      return SWS_CS_ITU709;
    case YuvMatrix::bt2020:
      return SWS_CS_BT2020;
    case YuvMatrix::smpte240m:
      return SWS_CS_SMPTE240M;
    case YuvMatrix::fcc:
      return SWS_CS_FCC;
    case YuvMatrix::bt601:
      break;
  }
  return SWS_CS_ITU601;
}

// Pixels a row of a converted picture takes in its buffer: at least 32 more
// than the picture's width, and a multiple of 64, so every row starts on a
// 64-byte boundary (OpenCV aligns the buffer itself to 64 bytes).
int padded_width(int width) { return (width + 32 + 63) / 64 * 64; }

bool deep(const AVPixFmtDescriptor& d) { return d.nb_components > 0 && d.comp[0].depth > 8; }

// The 8-bit planar YUV format with the chroma planes of `d`, where `d` is
// planar YUV 4:2:0, 4:2:2 or 4:4:4 of 9 to 16 bits a sample in
// little-endian words, each component in a plane of its own (an alpha plane
// is passed over); none for any other format.
std::optional<AVPixelFormat> eight_bit_twin(const AVPixFmtDescriptor& d) {
  constexpr auto OTHER = AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM |
                         AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_BAYER |
                         AV_PIX_FMT_FLAG_FLOAT;
  if ((d.flags & OTHER) || !(d.flags & AV_PIX_FMT_FLAG_PLANAR) || d.nb_components < 3) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    const AVComponentDescriptor& c = d.comp[i];
    if (c.plane != i || c.step != 2 || c.offset != 0 || c.shift != 0 || c.depth <= 8 || c.depth > 16 ||
        c.depth != d.comp[0].depth) {
      return std::nullopt;
    }
  }
  // The layouts video codecs store; rarer ones (4:4:0 of JPEG) go the accurate way.
  const int w = d.log2_chroma_w, h = d.log2_chroma_h;
  if (w == 1 && h == 1) return AV_PIX_FMT_YUV420P;
  if (w == 1 && h == 0) return AV_PIX_FMT_YUV422P;
  if (w == 0 && h == 0) return AV_PIX_FMT_YUV444P;
  return std::nullopt;
}

}  // namespace

PictureConverter::~PictureConverter() { reset(); }

void PictureConverter::reset() {
  sws_freeContext(sws_);
  sws_ = nullptr;
  for (cv::Mat& p : planes_) p.release();
}

cv::Mat PictureConverter::convert(const AVFrame& frame, int width, int height, YuvMatrix matrix, bool full_range) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
  if (!d || width <= 0 || height <= 0) return {};
  auto format = static_cast<AVPixelFormat>(frame.format);
  const uint8_t* const* data = frame.data;
  const int* linesize = frame.linesize;
  // swscale's fast path turns deep YUV to 8-bit BGR a level or two low and
  // tinted (grey 128 as 128, 126, 128); with accurate rounding and full
  // chroma interpolation it gives the right levels at about four times the
  // cost. Rounded to 8 bits first, the planes take the fast 8-bit path, whose
  // levels are right, for less than half what the fast deep path costs.
  int flags = SWS_BICUBIC;
  const uint8_t* eight_bit[4] = {nullptr, nullptr, nullptr, nullptr};
  int eight_bit_size[4] = {0, 0, 0, 0};
  if (deep(*d) && deep_ != DeepConversion::fast) {
    const std::optional<AVPixelFormat> twin = deep_ == DeepConversion::rounded_to_8_bits
                                                  ? eight_bit_twin(*d)
                                                  : std::nullopt;
    if (twin && frame.linesize[0] > 0 && frame.linesize[1] > 0 && frame.linesize[2] > 0) {
      const double scale = 1.0 / static_cast<double>(1 << (d->comp[0].depth - 8));
      for (int i = 0; i < 3; ++i) {
        const int w = i == 0 ? frame.width : AV_CEIL_RSHIFT(frame.width, d->log2_chroma_w);
        const int h = i == 0 ? frame.height : AV_CEIL_RSHIFT(frame.height, d->log2_chroma_h);
        const cv::Mat samples(h, w, CV_16UC1, frame.data[i], static_cast<size_t>(frame.linesize[i]));
        // Rows aligned, and a row to spare, as swscale's vector code reads them.
        cv::Mat& store = planes_[static_cast<size_t>(i)];
        if (store.rows != h + 1 || store.cols != padded_width(w)) store.create(h + 1, padded_width(w), CV_8UC1);
        cv::Mat rounded = store(cv::Rect(0, 0, w, h));
        samples.convertTo(rounded, CV_8U, scale);
        eight_bit[i] = store.data;
        eight_bit_size[i] = static_cast<int>(store.step[0]);
      }
      format = *twin;
      data = eight_bit;
      linesize = eight_bit_size;
    } else {
      flags |= SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT;
    }
  }
  sws_ = sws_getCachedContext(sws_, frame.width, frame.height, format, width, height, AV_PIX_FMT_BGR24, flags, nullptr,
                              nullptr, nullptr);
  if (!sws_) return {};
  if (!(d->flags & AV_PIX_FMT_FLAG_RGB)) {
    sws_setColorspaceDetails(sws_, sws_getCoefficients(swscale_colorspace(matrix)), full_range ? 1 : 0,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
  }
  // swscale's vector code stores whole vectors: it wants each row to start
  // aligned and writes a little past a row's end and past the last row. The
  // picture is a view into a buffer padded for that.
  cv::Mat buffer(height + 1, padded_width(width), CV_8UC3);
  uint8_t* planes[4] = {buffer.data, nullptr, nullptr, nullptr};
  int strides[4] = {static_cast<int>(buffer.step[0]), 0, 0, 0};
  if (sws_scale(sws_, data, linesize, 0, frame.height, planes, strides) != height) return {};
  return buffer(cv::Rect(0, 0, width, height));
}

}  // namespace vandrell
