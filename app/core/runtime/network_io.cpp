/*
 * Checks a model's declared input shape and turns its raw output coordinates into pixels, with
 * nullopt for unusable values.
 */
#include "runtime/network_io.h"

#include <algorithm>
#include <cmath>

namespace vandrell {

std::optional<cv::Size> fixed_input_size(const std::vector<int64_t>& shape) {
  if (shape.size() != 4) return std::nullopt;
  const int64_t h = shape[2];
  const int64_t w = shape[3];
  if (h <= 0 || w <= 0 || h > MAX_INPUT_SIDE || w > MAX_INPUT_SIDE) return std::nullopt;
  return cv::Size(static_cast<int>(w), static_cast<int>(h));
}

std::optional<int> to_pixel(double value, int lo, int hi) {
  // The default rounding mode rounds halves to even.
  const double r = std::nearbyint(value);
  if (std::isnan(r)) return std::nullopt;
  // Clamped before the cast, since converting an out-of-range double to int is undefined; positive
  // infinity becomes hi.
  return static_cast<int>(std::clamp(r, static_cast<double>(lo), static_cast<double>(hi)));
}

}  // namespace vandrell
