#pragma once
// The anonymising effects: a Gaussian blur and a pixelation whose strength
// grows with each region's size, putting regions back from the original, and
// the same effects limited to a painted mask.

#include "detect/box_utils.h"

#include <QString>
#include <opencv2/core.hpp>

#include <optional>
#include <vector>

namespace vandrell {

// The largest Gaussian kernel applied at full resolution; larger ones run on a reduced copy.
inline constexpr int MAX_GAUSS_KERNEL = 21;

// Every operation below changes `image` in place and returns it. Boxes are
// clamped to the image first; a box outside it treats the nearest edge strip.

// Blurs every region; the kernel grows with the region's larger side.
cv::Mat& apply_blur(cv::Mat& image, const std::vector<Box>& boxes, double strength);

// Pixelates every region. `block_size` is read as a strength 1..100 and turned
// into a block size per region.
cv::Mat& apply_pixelate(cv::Mat& image, const std::vector<Box>& boxes, double block_size);

// "pixelate" (exactly) pixelates; any other method blurs.
cv::Mat& anonymize(cv::Mat& image, const std::vector<Box>& boxes, const QString& method, double strength);

// Copies `original`'s pixels into `image` inside every region; both must have one size.
cv::Mat& restore_regions(cv::Mat& image, const cv::Mat& original, const std::vector<Box>& boxes);

// The effect on the mask's non-zero pixels only, computed over the mask's
// bounding rectangle. No mask, or one without a set pixel, changes nothing.
// The mask is 8-bit single-channel of the image's size.
cv::Mat& apply_mask_effect(cv::Mat& image, const std::optional<cv::Mat>& mask, const QString& method,
                           double strength);

namespace detail {
// Odd kernel size, at least 5, for a strength and a region's larger side.
int strength_to_kernel(double strength, int region_size);
// Pixelation block size, at least 4.
int strength_to_block(double strength, int region_size);
// A new array holding the region blurred with a k x k Gaussian (on a reduced
// copy above MAX_GAUSS_KERNEL); no pixel outside `roi` is read.
cv::Mat gaussian(const cv::Mat& roi, int k);
}  // namespace detail

}  // namespace vandrell
