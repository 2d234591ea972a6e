#pragma once
// Turning a decoded picture into the BGR frame the pipeline works on, with
// the colour coding the source states.

#include "decode/video_source.h"

#include <opencv2/core.hpp>

#include <array>

struct AVFrame;
struct SwsContext;

namespace vandrell {

// One source's conversion; keeps its scaler and buffers from frame to frame.
class PictureConverter {
 public:
  PictureConverter() = default;
  ~PictureConverter();
  PictureConverter(const PictureConverter&) = delete;
  PictureConverter& operator=(const PictureConverter&) = delete;

  // `frame` as CV_8UC3 BGR of `width` x `height` (scaled where its own size
  // differs), in a buffer of its own whose rows are padded; its YUV read
  // with `matrix` and, where `full_range`, as full range (both unused for a
  // picture stored as RGB). Empty where it cannot be converted. A picture
  // of more than 8 bits a sample gives the levels FFmpeg's own deep
  // conversion gives (grey 128 as 128, untinted).
  cv::Mat convert(const AVFrame& frame, int width, int height, YuvMatrix matrix, bool full_range);
  // Frees the scaler and the buffers.
  void reset();
  void set_deep_conversion(DeepConversion how) { deep_ = how; }

 private:
  SwsContext* sws_ = nullptr;
  std::array<cv::Mat, 3> planes_;  // a deep picture's planes rounded to 8 bits
  DeepConversion deep_ = DeepConversion::rounded_to_8_bits;
};

}  // namespace vandrell
