/*
 * Works out reduced sizes and resizes images on their way to a network, with area averaging for
 * the large part of a reduction.
 */
#include "detect/image_scale.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>

namespace vandrell {

cv::Size reduced_size(int cols, int rows, int long_edge) {
  const int longest = std::max(cols, rows);
  if (longest <= long_edge || long_edge <= 0) return {cols, rows};
  const double scale = static_cast<double>(long_edge) / longest;
  // Cut, not rounded: 1000 x 333 reduced to 500 becomes 500 x 166. The shorter side of a thin
  // strip stays at least 1.
  return {std::max(1, static_cast<int>(cols * scale)), std::max(1, static_cast<int>(rows * scale))};
}

cv::Mat reduce_to_long_edge(const cv::Mat& image, int long_edge) {
  const cv::Size size = reduced_size(image.cols, image.rows, long_edge);
  if (size == image.size()) return image;
  cv::Mat small;
  cv::resize(image, small, size, 0, 0, cv::INTER_AREA);
  return small;
}

cv::Mat resize_for_network(const cv::Mat& image, cv::Size size) {
  const double ratio = std::min(static_cast<double>(size.width) / image.cols,
                                static_cast<double>(size.height) / image.rows);
  const cv::Mat* source = &image;
  cv::Mat reduced;
  // A ratio of 0.3 gives factor 3; 0.6 gives 1, and the bilinear step does it all. The test for 0
  // avoids a division by zero.
  if (const int factor = ratio > 0 ? static_cast<int>(1.0 / ratio) : 1; factor >= 2) {
    cv::resize(image, reduced, cv::Size(std::max(1, image.cols / factor), std::max(1, image.rows / factor)), 0, 0,
               cv::INTER_AREA);
    source = &reduced;
  }
  cv::Mat resized;
  cv::resize(*source, resized, size, 0, 0, cv::INTER_LINEAR);
  return resized;
}

}  // namespace vandrell
