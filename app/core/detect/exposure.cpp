#include "detect/exposure.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cstdint>

namespace vandrell {

namespace detail {

namespace {

// The brightest share of the pixels that is not yet taken for the bright
// end: a few lamps or reflections do not make a dark picture bright.
constexpr double BRIGHT_SHARE = 0.01;

// The value that the brightest BRIGHT_SHARE of the pixels reach in their
// brightest channel; a large picture is sampled on every second row and column.
int bright_end(const cv::Mat& image) {
  const int step = image.total() > 512 * 512 ? 2 : 1;
  std::array<uint64_t, 256> counts{};
  uint64_t total = 0;
  for (int y = 0; y < image.rows; y += step) {
    const cv::Vec3b* row = image.ptr<cv::Vec3b>(y);
    for (int x = 0; x < image.cols; x += step) {
      const cv::Vec3b& p = row[x];
      ++counts[std::max({p[0], p[1], p[2]})];
      ++total;
    }
  }
  const auto wanted = static_cast<uint64_t>(static_cast<double>(total) * BRIGHT_SHARE);
  uint64_t above = 0;
  for (int v = 255; v > 0; --v) {
    above += counts[static_cast<size_t>(v)];
    if (above > wanted) return v;
  }
  return 0;
}

}  // namespace

double exposure_gain(const cv::Mat& image) {
  if (image.empty() || image.type() != CV_8UC3) return 1.0;
  const int end = bright_end(image);
  if (end >= DARK_BRIGHT_END) return 1.0;
  // A black picture holds nothing to find; it is not brightened into noise.
  if (end == 0) return 1.0;
  return std::min(MAX_EXPOSURE_GAIN, static_cast<double>(EXPOSURE_TARGET) / end);
}

}  // namespace detail

cv::Mat exposure_normalised(const cv::Mat& image) {
  const double gain = detail::exposure_gain(image);
  if (gain <= 1.0) return image;
  cv::Mat table(1, 256, CV_8U);
  for (int v = 0; v < 256; ++v) table.at<uint8_t>(v) = cv::saturate_cast<uint8_t>(v * gain);
  cv::Mat out;
  cv::LUT(image, table, out);
  // Brightened by two stops or more, a dark picture's noise and coarse steps
  // are brightened as much: a slight smoothing shows the network the shapes.
  if (gain >= detail::SMOOTHING_GAIN) cv::GaussianBlur(out, out, cv::Size(3, 3), 0);
  return out;
}

}  // namespace vandrell
