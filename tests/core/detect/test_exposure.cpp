#include "detect/exposure.h"

#include <gtest/gtest.h>

#include <string>

namespace vandrell {
namespace {

// A grey ramp from 0 to `top`, with `lamps` of its pixels white.
cv::Mat ramp(int top, double lamps = 0.0) {
  cv::Mat image(100, 256, CV_8UC3);
  for (int x = 0; x < image.cols; ++x) image.col(x).setTo(cv::Scalar::all(x * top / 255));
  const int white_rows = static_cast<int>(lamps * image.rows);
  if (white_rows > 0) image.rowRange(0, white_rows).setTo(cv::Scalar::all(255));
  return image;
}

TEST(Exposure, OnlyADarkPictureIsBrightenedForTheNetwork) {
  const struct {
    const char* name;
    cv::Mat image;
    double gain;
  } cases[] = {
      {"exposed as usual", ramp(255), 1.0},
      {"one stop under, still near white", ramp(140), 1.0},
      {"two stops under", ramp(64), 250.0 / 63},
      {"three stops under", ramp(32), 250.0 / 31},
      {"dark with a few lamps (under 1 %)", [] { return ramp(32, 0.005); }(), 250.0 / 31},
      {"dark with lamps and windows (2 %)", [] { return ramp(32, 0.02); }(), 1.0},
      {"nearly black: at most four stops", ramp(8), detail::MAX_EXPOSURE_GAIN},
      {"black", ramp(0), 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(detail::exposure_gain(c.image), c.gain, 0.05);
    const cv::Mat seen = exposure_normalised(c.image);
    if (c.gain == 1.0) {
      EXPECT_EQ(seen.data, c.image.data) << "passed on without a copy";
    } else {
      double lo = 0, hi = 0;
      cv::minMaxLoc(seen.reshape(1), &lo, &hi);
      if (c.gain < detail::MAX_EXPOSURE_GAIN) EXPECT_GE(hi, detail::EXPOSURE_TARGET - 1);
      EXPECT_EQ(lo, 0.0) << "black stays black";
    }
  }
  const cv::Mat dark = ramp(32);
  const cv::Mat before = dark.clone();
  exposure_normalised(dark);
  EXPECT_EQ(cv::norm(dark, before, cv::NORM_INF), 0.0) << "the picture itself is not changed";
}

}  // namespace
}  // namespace vandrell
