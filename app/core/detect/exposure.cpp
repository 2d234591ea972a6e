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

// The value that the brightest BRIGHT_SHARE of `values` (one channel) reach.
int bright_end_of(const cv::Mat& values) {
  std::array<uint64_t, 256> counts{};
  for (int y = 0; y < values.rows; ++y) {
    const uint8_t* row = values.ptr<uint8_t>(y);
    for (int x = 0; x < values.cols; ++x) ++counts[row[x]];
  }
  const auto wanted = static_cast<uint64_t>(static_cast<double>(values.total()) * BRIGHT_SHARE);
  uint64_t above = 0;
  for (int v = 255; v > 0; --v) {
    above += counts[static_cast<size_t>(v)];
    if (above > wanted) return v;
  }
  return 0;
}

// The gain that brings a bright end to EXPOSURE_TARGET: 1.0 for one at
// `dark_below` or brighter, and for black, which holds nothing to find.
double gain_for(int end, int dark_below = DARK_BRIGHT_END) {
  if (end >= dark_below || end == 0) return 1.0;
  return std::min(MAX_EXPOSURE_GAIN, static_cast<double>(EXPOSURE_TARGET) / end);
}

}  // namespace

cv::Mat brightness_map(const cv::Mat& image) {
  cv::Mat brightest;
  if (image.empty() || image.type() != CV_8UC3) return brightest;
  // Averaged over cells first: a dark picture's noise reaches far above its
  // real bright end pixel by pixel, and would be taken for light.
  const int cell = std::max(MIN_CELL, std::min(image.cols, image.rows) / BRIGHTNESS_CELLS);
  cv::Mat reduced;
  if (cell > 1) {
    cv::resize(image, reduced, cv::Size(std::max(1, image.cols / cell), std::max(1, image.rows / cell)), 0, 0,
               cv::INTER_AREA);
  } else {
    reduced = image;
  }
  std::array<cv::Mat, 3> channels;
  cv::split(reduced, channels.data());
  cv::max(channels[0], channels[1], brightest);
  cv::max(brightest, channels[2], brightest);
  return brightest;
}

double exposure_gain(const cv::Mat& image) {
  const cv::Mat brightest = brightness_map(image);
  if (brightest.empty()) return 1.0;
  return gain_for(bright_end_of(brightest));
}

cv::Mat exposure_gains(const cv::Mat& image) {
  const cv::Mat brightest = brightness_map(image);
  cv::Mat gains(LIFT_GRID, LIFT_GRID, CV_32F, cv::Scalar(1.0f));
  if (brightest.empty()) return gains;
  const double whole = gain_for(bright_end_of(brightest));
  // A region of a small picture keeps enough cells for its bright end to be more than one cell's noise.
  const int across = std::clamp(brightest.cols / MIN_REGION_CELLS, 1, LIFT_GRID);
  const int down = std::clamp(brightest.rows / MIN_REGION_CELLS, 1, LIFT_GRID);
  for (int gy = 0; gy < LIFT_GRID; ++gy) {
    for (int gx = 0; gx < LIFT_GRID; ++gx) {
      const int rx = gx * across / LIFT_GRID;
      const int ry = gy * down / LIFT_GRID;
      const int x1 = rx * brightest.cols / across;
      const int x2 = (rx + 1) * brightest.cols / across;
      const int y1 = ry * brightest.rows / down;
      const int y2 = (ry + 1) * brightest.rows / down;
      // In a dark picture every dark region is lifted to its own light, the
      // picture's gain the least (a black region holds nothing of its own);
      // one lit as a whole keeps its light and lifts only what lies in deep
      // shade (people against the light).
      double gain = whole;
      if (x2 > x1 && y2 > y1) {
        const int end = bright_end_of(brightest(cv::Rect(x1, y1, x2 - x1, y2 - y1)));
        gain = std::max(whole, gain_for(end, whole > 1.0 ? DARK_BRIGHT_END : DARK_REGION_END));
      }
      gains.at<float>(gy, gx) = static_cast<float>(gain);
    }
  }
  return gains;
}

}  // namespace detail

cv::Mat exposure_normalised(const cv::Mat& image) {
  const cv::Mat gains = detail::exposure_gains(image);
  double top = 1.0;
  cv::minMaxLoc(gains, nullptr, &top);
  if (top <= 1.0) return image;
  // The regions' gains flow into each other over the picture, so that the
  // network sees no edges where none are.
  cv::Mat map;
  cv::resize(gains, map, image.size(), 0, 0, cv::INTER_LINEAR);
  cv::Mat out(image.size(), CV_8UC3);
  for (int y = 0; y < image.rows; ++y) {
    const cv::Vec3b* in = image.ptr<cv::Vec3b>(y);
    const float* g = map.ptr<float>(y);
    cv::Vec3b* o = out.ptr<cv::Vec3b>(y);
    for (int x = 0; x < image.cols; ++x) {
      for (int c = 0; c < 3; ++c) o[x][c] = cv::saturate_cast<uint8_t>(in[x][c] * g[x]);
    }
  }
  // Brightened by two stops or more, a dark picture's noise and coarse steps
  // are brightened as much: smoothing there shows the network the shapes.
  if (top >= detail::SMOOTHING_GAIN) {
    cv::Mat smooth;
    cv::GaussianBlur(out, smooth, cv::Size(5, 5), 0);
    for (int y = 0; y < out.rows; ++y) {
      const float* g = map.ptr<float>(y);
      const cv::Vec3b* s = smooth.ptr<cv::Vec3b>(y);
      cv::Vec3b* o = out.ptr<cv::Vec3b>(y);
      for (int x = 0; x < out.cols; ++x) {
        const float w = std::clamp((g[x] - 1.0f) / static_cast<float>(detail::SMOOTHING_GAIN - 1.0), 0.0f, 1.0f);
        for (int c = 0; c < 3; ++c) o[x][c] = cv::saturate_cast<uint8_t>(o[x][c] + w * (s[x][c] - o[x][c]));
      }
    }
  }
  return out;
}

}  // namespace vandrell
