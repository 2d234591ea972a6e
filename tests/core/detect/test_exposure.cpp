/*
 * Checks on drawn pictures how dark images are brightened before detection: exposure_gain gives
 * one factor for a whole picture, exposure_normalised returns the picture to analyse. Ramps with a
 * known brightest level make the expected factor computable, and added noise shows that stray
 * bright pixels do not mislead it.
 */
#include "detect/exposure.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <string>

namespace vandrell {
namespace {

// A grey ramp from 0 to `top` in every row, with `lamps` of its rows white.
cv::Mat ramp(int top, double lamps = 0.0) {
  cv::Mat image(100, 256, CV_8UC3);
  for (int x = 0; x < image.cols; ++x) image.col(x).setTo(cv::Scalar::all(x * top / 255));
  const int white_rows = static_cast<int>(lamps * image.rows);
  if (white_rows > 0) image.rowRange(0, white_rows).setTo(cv::Scalar::all(255));
  return image;
}

// `image` with the noise of a dark camera picture: a spread of `sigma` levels.
cv::Mat noisy(const cv::Mat& image, double sigma) {
  // Signed 16-bit values let the noise go below zero; the conversion back to 8 bits clips to
  // 0..255. The fixed seed gives the same noise on each run.
  cv::Mat noise(image.size(), CV_16SC3);
  cv::RNG rng(3);
  rng.fill(noise, cv::RNG::NORMAL, 0, sigma);
  cv::Mat wide;
  image.convertTo(wide, CV_16SC3);
  cv::Mat out;
  cv::add(wide, noise, wide);
  wide.convertTo(out, CV_8UC3);
  return out;
}

double mean_of(const cv::Mat& image, const cv::Rect& r) { return cv::mean(image(r))[0]; }

TEST(Exposure, TheWholePicturesGainFollowsItsBrightEndNotItsNoise) {
  const struct {
    const char* name;
    cv::Mat image;
    double gain;
  } cases[] = {
      {"exposed as usual", ramp(255), 1.0},
      {"one stop under, still near white", ramp(140), 1.0},
      {"two stops under", ramp(64), 250.0 / 63},
      {"three stops under", ramp(32), 250.0 / 31},
      {"three stops under with noise", noisy(ramp(32), 12.0), 250.0 / 31},
      {"dark with a few lamps (under 1 %)", ramp(32, 0.005), 250.0 / 31},
      {"dark with lamps and windows (2 %)", ramp(32, 0.02), 1.0},
      {"nearly black: at most four stops", ramp(8), detail::MAX_EXPOSURE_GAIN},
      {"black", ramp(0), 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The factor aims at 250 from a level just under the ramp's top: for top 32 that is 250 / 31,
    // about 8.1, and 6.5 to 9.7 passes.
    EXPECT_NEAR(detail::exposure_gain(c.image), c.gain, c.gain * 0.2);
  }
}

TEST(Exposure, DarkRegionsAreBrightenedForTheNetworkAndLitOnesStay) {
  {
    SCOPED_TRACE("lit everywhere: passed on without a copy");
    cv::Mat lit(120, 160, CV_8UC3, cv::Scalar::all(90));
    for (int y = 0; y < lit.rows; y += 10) lit.row(y).setTo(cv::Scalar::all(220));
    for (int x = 0; x < lit.cols; x += 10) lit.col(x).setTo(cv::Scalar::all(220));
    // Equal data pointers prove that no pixels were copied.
    EXPECT_EQ(exposure_normalised(lit).data, lit.data);
  }
  {
    SCOPED_TRACE("black: nothing to find, nothing brightened into noise");
    const cv::Mat black(120, 160, CV_8UC3, cv::Scalar::all(0));
    EXPECT_EQ(exposure_normalised(black).data, black.data);
  }
  {
    SCOPED_TRACE("three stops under with noise");
    const cv::Mat dark = noisy(ramp(32), 12.0);
    // A plain cv::Mat copy would share its pixels and hide a change.
    const cv::Mat before = dark.clone();
    const cv::Mat seen = exposure_normalised(dark);
    EXPECT_EQ(cv::norm(dark, before, cv::NORM_INF), 0.0) << "the picture itself is not changed";
    // These columns hold levels 24 to 32, so passing 150 takes a gain above five.
    EXPECT_GT(mean_of(seen, cv::Rect(192, 0, 64, 100)), 150.0) << "the bright end brought near white";
  }
  {
    SCOPED_TRACE("a dark figure before a lit background");
    cv::Mat backlit(240, 320, CV_8UC3, cv::Scalar::all(230));
    const cv::Rect figure(40, 60, 90, 170);
    backlit(figure).setTo(cv::Scalar::all(12));
    backlit(cv::Rect(70, 90, 30, 30)).setTo(cv::Scalar::all(24));  // a face, a little brighter
    const cv::Mat lifted = noisy(backlit, 4.0);
    const cv::Mat seen = exposure_normalised(lifted);
    EXPECT_GT(mean_of(seen, cv::Rect(75, 95, 20, 20)), 3.0 * mean_of(lifted, cv::Rect(75, 95, 20, 20)))
        << "the face is brightened";
    // The noise averages out over the patch, so a shift beyond 3 levels would mean the figure's
    // gain reached this far.
    EXPECT_NEAR(mean_of(seen, cv::Rect(260, 20, 40, 40)), 230.0, 3.0) << "the far background stays";
  }
}

}  // namespace
}  // namespace vandrell
