#pragma once
// Turning the canvas's fractions and sizes into pixel coordinates, bounded
// so that a nonsense value (a stored range far outside the video) never
// reaches an integer cast unbounded.

#include <algorithm>
#include <cmath>

namespace vandrell::canvas {

// Pixel coordinates far beyond any screen.
inline constexpr double COORD_LIMIT = 1e9;

// Half to even, for values that end up as pixel coordinates.
inline int round_px(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<int>(std::nearbyint(std::clamp(v, -COORD_LIMIT, COORD_LIMIT)));
}

// Toward zero, for products of a pixel size and a fraction.
inline int trunc_px(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<int>(std::clamp(v, -COORD_LIMIT, COORD_LIMIT));
}

inline int floor_div(int a, int b) {
  const int q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

inline double clamp01(double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); }

}  // namespace vandrell::canvas
