#include "decode/picture_conversion.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace vandrell {
namespace {

struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FrameFreer>;

// A `width` x `height` picture of `format` holding one colour: `y`, `cb`,
// `cr` as 8-bit limited-range YUV (`g`, `b`, `r` for a format stored as
// RGB), each shifted to the format's depth, the alpha plane opaque.
Frame flat(AVPixelFormat format, int width, int height, double y, double cb, double cr) {
  Frame f(av_frame_alloc());
  f->format = format;
  f->width = width;
  f->height = height;
  EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  // Written into zeros: the samples of interleaved planes are or-ed in.
  for (int p = 0; p < 4 && f->buf[p]; ++p) std::fill(f->buf[p]->data, f->buf[p]->data + f->buf[p]->size, 0);
  const bool rgb = d->flags & AV_PIX_FMT_FLAG_RGB;
  for (int c = 0; c < d->nb_components; ++c) {
    const int depth = d->comp[c].depth;
    // RGB components in the order G, B, R of planar RGB; YUV as Y, Cb, Cr.
    const double value = c == 3 ? 255.0 : c == 0 ? y : c == 1 ? cb : cr;
    const double scaled = value * (1 << (depth - 8));
    const auto sample = static_cast<uint16_t>(std::lround(scaled));
    const bool chroma = c == 1 || c == 2;
    const int w = chroma && !rgb ? AV_CEIL_RSHIFT(width, d->log2_chroma_w) : width;
    const int h = chroma && !rgb ? AV_CEIL_RSHIFT(height, d->log2_chroma_h) : height;
    const std::vector<uint16_t> line(static_cast<size_t>(w), sample);
    for (int row = 0; row < h; ++row) av_write_image_line2(line.data(), f->data, f->linesize, d, 0, row, c, w, 2);
  }
  return f;
}

// Every way a decoder hands out a picture of one grey, 8 to 16 bits, planar
// and interleaved, either byte order, with alpha and as RGB: turned to BGR it
// is that grey, untinted, at the size asked for. The grey's YUV is the
// hand-computed BT.601 limited-range value of each level.
TEST(PictureConverter, GreyIsGreyAtEveryDepthAndLayout) {
  const std::vector<AVPixelFormat> formats = {
      AV_PIX_FMT_YUV420P,     AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_YUV420P10BE, AV_PIX_FMT_YUV422P10LE,
      AV_PIX_FMT_YUV444P10LE, AV_PIX_FMT_YUV420P12LE, AV_PIX_FMT_YUV444P16LE, AV_PIX_FMT_YUV440P10LE,
      AV_PIX_FMT_YUVA420P10LE, AV_PIX_FMT_P010LE,     AV_PIX_FMT_P016LE,     AV_PIX_FMT_GBRP10LE,
      AV_PIX_FMT_GBRP12LE,
  };
  for (const int level : {16, 60, 128, 235, 250}) {
    const double y = 16.0 + level * 219.0 / 255.0;
    for (const AVPixelFormat format : formats) {
      SCOPED_TRACE(std::string(av_get_pix_fmt_name(format)) + " grey " + std::to_string(level));
      const bool rgb = av_pix_fmt_desc_get(format)->flags & AV_PIX_FMT_FLAG_RGB;
      const Frame f = rgb ? flat(format, 66, 34, level, level, level) : flat(format, 66, 34, y, 128.0, 128.0);
      PictureConverter converter;
      for (const auto& [w, h] : {std::pair{66, 34}, std::pair{33, 17}}) {
        const cv::Mat bgr = converter.convert(*f, w, h, YuvMatrix::bt601, false);
        ASSERT_EQ(bgr.type(), CV_8UC3);
        ASSERT_EQ(bgr.cols, w);
        ASSERT_EQ(bgr.rows, h);
        double lowest = 255, highest = 0;
        for (int row = 0; row < h; ++row) {
          for (int col = 0; col < w; ++col) {
            const cv::Vec3b p = bgr.at<cv::Vec3b>(row, col);
            for (int c = 0; c < 3; ++c) {
              lowest = std::min<double>(lowest, p[c]);
              highest = std::max<double>(highest, p[c]);
            }
          }
        }
        // A level whose deep YUV lies halfway between two 8-bit ones may round either way.
        EXPECT_GE(lowest, level - 1) << w << "x" << h;
        EXPECT_LE(highest, level + 1) << w << "x" << h;
        EXPECT_LE(highest - lowest, 1) << w << "x" << h;
        if (level == 128 || level == 235) {
          EXPECT_EQ(lowest, level) << w << "x" << h;
          EXPECT_EQ(highest, level) << w << "x" << h;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vandrell
