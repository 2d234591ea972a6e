#include "anonymise/effects.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vandrell {
namespace {

// The user's strength as a whole number 1..100; NaN acts as the weakest.
int clean_strength(double strength) {
  if (std::isnan(strength)) return 1;
  return static_cast<int>(std::clamp(std::trunc(strength), 1.0, 100.0));
}

// The clamped region of a box, or an empty rectangle for an image without pixels.
cv::Rect region_of(const cv::Mat& image, const Box& box) {
  if (image.cols <= 0 || image.rows <= 0) return {};
  const Box b = clamp_box(box, image.cols, image.rows);
  return {b.x1, b.y1, b.width(), b.height()};
}

}  // namespace

namespace detail {

int strength_to_kernel(double strength, int region_size) {
  const int s = clean_strength(strength);
  const double factor = 0.1 + (s / 100.0) * 0.6;
  int k = static_cast<int>(region_size * factor);
  k = std::max(5, k);
  if (k % 2 == 0) k += 1;
  return k;
}

int strength_to_block(double strength, int region_size) {
  const int s = clean_strength(strength);
  const double factor = 0.02 + (s / 100.0) * 0.18;
  return std::max(4, static_cast<int>(region_size * factor));
}

cv::Mat gaussian(const cv::Mat& roi, int k) {
  cv::Mat out;
  if (k <= MAX_GAUSS_KERNEL) {
    // Isolated: a view into a larger image must not pull in the pixels around it.
    cv::GaussianBlur(roi, out, cv::Size(k, k), 0, 0, cv::BORDER_REFLECT_101 | cv::BORDER_ISOLATED);
    return out;
  }
  // A kernel of k on a copy reduced by k / 21 blurs like k at full size, at a
  // fraction of the cost (the direct cost grows with the cube of the edge).
  const double f = k / static_cast<double>(MAX_GAUSS_KERNEL);
  const int w = roi.cols;
  const int h = roi.rows;
  const cv::Size reduced(std::max(1, static_cast<int>(w / f)), std::max(1, static_cast<int>(h / f)));
  cv::Mat small;
  cv::resize(roi, small, reduced, 0, 0, cv::INTER_AREA);
  cv::GaussianBlur(small, small, cv::Size(MAX_GAUSS_KERNEL, MAX_GAUSS_KERNEL), 0, 0, cv::BORDER_REFLECT_101);
  cv::resize(small, out, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
  return out;
}

}  // namespace detail

cv::Mat& apply_blur(cv::Mat& image, const std::vector<Box>& boxes, double strength) {
  for (const Box& box : boxes) {
    const cv::Rect r = region_of(image, box);
    if (r.empty()) continue;
    cv::Mat region = image(r);
    const int k = detail::strength_to_kernel(strength, std::max(r.width, r.height));
    detail::gaussian(region, k).copyTo(region);
  }
  return image;
}

cv::Mat& apply_pixelate(cv::Mat& image, const std::vector<Box>& boxes, double block_size) {
  for (const Box& box : boxes) {
    const cv::Rect r = region_of(image, box);
    if (r.empty()) continue;
    cv::Mat region = image(r);
    const int block = detail::strength_to_block(block_size, std::max(r.width, r.height));
    const cv::Size reduced(std::max(1, r.width / block), std::max(1, r.height / block));
    cv::Mat small;
    cv::Mat cells;
    cv::resize(region, small, reduced, 0, 0, cv::INTER_LINEAR);
    cv::resize(small, cells, r.size(), 0, 0, cv::INTER_NEAREST);
    cells.copyTo(region);
  }
  return image;
}

cv::Mat& anonymize(cv::Mat& image, const std::vector<Box>& boxes, const QString& method, double strength) {
  if (method == QLatin1String("pixelate")) return apply_pixelate(image, boxes, strength);
  return apply_blur(image, boxes, strength);
}

cv::Mat& restore_regions(cv::Mat& image, const cv::Mat& original, const std::vector<Box>& boxes) {
  if (boxes.empty()) return image;
  if (original.size() != image.size() || original.type() != image.type()) {
    throw std::invalid_argument("restore_regions: the original differs in size or type from the image");
  }
  for (const Box& box : boxes) {
    const cv::Rect r = region_of(image, box);
    if (r.empty()) continue;
    cv::Mat target = image(r);
    original(r).copyTo(target);
  }
  return image;
}

cv::Mat& apply_mask_effect(cv::Mat& image, const std::optional<cv::Mat>& mask, const QString& method,
                           double strength) {
  if (!mask || mask->empty()) return image;
  if (mask->size() != image.size() || mask->type() != CV_8UC1) {
    throw std::invalid_argument("apply_mask_effect: the mask is not one 8-bit channel of the image's size");
  }
  const cv::Rect r = cv::boundingRect(*mask);
  if (r.width == 0 || r.height == 0) return image;
  // Only the bounding rectangle is touched: a brush area is usually a small part of a frame.
  cv::Mat work = image(r).clone();
  anonymize(work, {Box{0, 0, r.width, r.height}}, method, strength);
  cv::Mat target = image(r);
  work.copyTo(target, (*mask)(r));
  return image;
}

}  // namespace vandrell
