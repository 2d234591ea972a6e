#pragma once
// What the detectors share about a network's ends: the fixed input size a
// model must declare, and the reading of its output coordinates as pixels.

#include <opencv2/core.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace vandrell {

// The largest side a model's input may claim; keeps the per-input tables
// (grids, blobs) bounded for a model file that declares nonsense.
inline constexpr int64_t MAX_INPUT_SIDE = 1 << 15;

// The width and height of an N x C x H x W input with fixed, positive sides no
// larger than MAX_INPUT_SIDE; none for any other shape (dynamic, wrong rank).
std::optional<cv::Size> fixed_input_size(const std::vector<int64_t>& shape);

// An output coordinate rounded half to even and limited to lo..hi; none for NaN.
std::optional<int> to_pixel(double value, int lo, int hi);

}  // namespace vandrell
