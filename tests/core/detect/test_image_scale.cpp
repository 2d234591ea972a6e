/*
 * Checks how images are shrunk before detection. reduced_size works out the target size,
 * reduce_to_long_edge applies it, and resize_for_network makes the exact size a network takes;
 * plain colours and stripes let each result be predicted by hand.
 */
#include "detect/image_scale.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <string>

namespace vandrell {
namespace {

TEST(ImageScale, ReducedSizeKeepsTheShapeAndNeverEnlarges) {
  const struct {
    int cols, rows, long_edge, want_cols, want_rows;
  } cases[] = {
      {3840, 2160, 1280, 1280, 720}, {1920, 1080, 1280, 1280, 720}, {1080, 1920, 1280, 720, 1280},
      {1280, 720, 1280, 1280, 720},  {640, 480, 1280, 640, 480},    {5000, 3, 1280, 1280, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
    EXPECT_EQ(reduced_size(c.cols, c.rows, c.long_edge), cv::Size(c.want_cols, c.want_rows));
  }
  const cv::Mat small(480, 640, CV_8UC3, cv::Scalar::all(7));
  // Equal data pointers prove that the pixels are shared, not copied.
  EXPECT_EQ(reduce_to_long_edge(small, 1280).data, small.data) << "a small image is passed on as it is";
}

// One-pixel stripes of black and white: what a network input made from them
// shows must be their mean grey, not a few sampled stripes (aliasing).
TEST(ImageScale, NetworkInputOfALargeImageIsAveragedNotSampled) {
  for (const cv::Size from : {cv::Size(3840, 2160), cv::Size(1920, 1080), cv::Size(1000, 700)}) {
    SCOPED_TRACE(std::to_string(from.width));
    cv::Mat stripes(from, CV_8UC3, cv::Scalar::all(0));
    for (int x = 1; x < from.width; x += 2) stripes.col(x).setTo(cv::Scalar::all(255));
    const cv::Mat input = resize_for_network(stripes, cv::Size(416, 234));
    ASSERT_EQ(input.size(), cv::Size(416, 234));
    double lo = 0, hi = 0;
    // reshape(1) views the three channels as one, so the limits cover each of them.
    cv::minMaxLoc(input.reshape(1), &lo, &hi);
    // Black and white in equal parts average 127.5; sampled stripes would give values near 0 or
    // 255 and break a limit.
    EXPECT_GT(lo, 90.0);
    EXPECT_LT(hi, 165.0);
  }
  // Enlarging stays bilinear.
  const cv::Mat tiny(10, 10, CV_8UC3, cv::Scalar(10, 20, 30));
  const cv::Mat grown = resize_for_network(tiny, cv::Size(40, 40));
  EXPECT_EQ(grown.at<cv::Vec3b>(20, 20), cv::Vec3b(10, 20, 30));
}

}  // namespace
}  // namespace vandrell
