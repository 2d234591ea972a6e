/*
 * Checks two conversions at the network's edge, from a declared input shape to an image size and
 * from a floating-point output to a pixel index, each through a table of named cases where an
 * empty optional means refusal.
 */
#include "runtime/network_io.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vandrell {
namespace {

TEST(NetworkIo, OnlyAFixedBoundedImageInputHasASize) {
  struct Case {
    const char* name;
    std::vector<int64_t> shape;
    std::optional<cv::Size> expected;
  };
  // Shapes put height before width while cv::Size takes width first, so {1, 3, 384, 640} becomes
  // 640 by 384.
  const Case cases[] = {
      {"fixed", {1, 3, 384, 640}, cv::Size(640, 384)},
      {"largest side allowed", {1, 3, MAX_INPUT_SIDE, 8}, cv::Size(8, MAX_INPUT_SIDE)},
      {"one past the largest side", {1, 3, 8, MAX_INPUT_SIDE + 1}, std::nullopt},
      {"side beyond int", {1, 3, 1LL << 40, 640}, std::nullopt},
      {"dynamic sides", {1, 3, -1, -1}, std::nullopt},
      {"zero height", {1, 3, 0, 640}, std::nullopt},
      {"three dimensions", {1, 3, 640}, std::nullopt},
      {"five dimensions", {1, 1, 3, 64, 64}, std::nullopt},
      {"no shape", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fixed_input_size(c.shape), c.expected);
  }
}

TEST(NetworkIo, OutputCoordinatesRoundHalfToEvenWithinTheLimits) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double value;
    std::optional<int> expected;
  };
  // NaN compares false with both limits, so clamping alone cannot catch it; 1e300 must be clamped
  // before the conversion to int, which is undefined out of range.
  const Case cases[] = {
      {"half down to even", 2.5, 2},
      {"half up to even", 3.5, 4},
      {"below the range", -0.6, 0},
      {"above the range", 100.4, 99},
      {"far beyond int", 1e300, 99},
      {"minus infinity", -inf, 0},
      {"not a number", std::nan(""), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both limits are inclusive: 100.4 gives 99 and -0.6 gives 0.
    EXPECT_EQ(to_pixel(c.value, 0, 99), c.expected);
  }
}

}  // namespace
}  // namespace vandrell
