/*
 * Checks how a person's box in a frame becomes a feature vector: the box is cut to whole pixels,
 * the crop is stretched into the model's planar input, and the output is scaled to unit length.
 * The first tests cover these steps through the detail functions without a model. The later ones
 * run the real model and use single-box results as the yardstick for batched and prefetched ones.
 * A box that can't be used yields no vector, while a frame of the wrong type throws.
 */
#include "exemption/reidentification.h"

#include "support/exemption_fixtures.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vandrell::exemption {
namespace {

using namespace fixtures;

TEST(PersonReidCrop, TruncatesClipsAndRefusesSmallCrops) {
  struct Case {
    const char* name;
    Box box;
    std::optional<cv::Rect> crop;
  };
  // Corners are truncated before the size is measured: 10.9 to 26.9 becomes 10 to 26, which is 16
  // wide and just enough, while 10 to 25.9 becomes 15 and is refused. The least height is 32. Size
  // is judged after clipping, so a box reaching outside the frame counts only with the part
  // inside.
  const Case cases[] = {
      {"exactly the least size", {10.9, 20.9, 26.9, 52.9}, cv::Rect(10, 20, 16, 32)},
      {"15 wide", {10, 20, 25.9, 60}, std::nullopt},
      {"31 high", {10, 20, 40, 51.9}, std::nullopt},
      {"past the top-left corner", {-5.5, -5.5, 40.0, 80.0}, cv::Rect(0, 0, 40, 80)},
      {"past the bottom-right corner", {90, 150, 500, 500}, cv::Rect(90, 150, 30, 50)},
      {"right edge at column 0", {-40, 0, 0, 80}, std::nullopt},
      {"left edge at the width", {120, 0, 200, 80}, std::nullopt},
      {"huge coordinates", {-1e300, -1e300, 1e300, 1e300}, cv::Rect(0, 0, 120, 200)},
      {"infinite corner", {0, 0, INF, INF}, cv::Rect(0, 0, 120, 200)},
      {"starts beyond infinity", {INF, 0, INF, 80}, std::nullopt},
      {"NaN corner", {0, 0, NaN, 80}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The frame is 120 wide and 200 high. Converting 1e300, infinity or NaN to int is undefined in
    // C++, so such corners have to be clipped or refused while they are still floating point.
    EXPECT_EQ(detail::reid_crop(c.box, 120, 200), c.crop);
  }
}

TEST(PersonReidCrop, UnitFeatureAndPlanarInput) {
  const float good[] = {3.0f, 0.0f, 4.0f};
  // The length of (3, 0, 4) is 5, which gives (0.6, 0, 0.8).
  const auto unit = detail::unit_feature(good, 3);
  ASSERT_TRUE(unit);
  EXPECT_EQ(*unit, (Feature{0.6f, 0.0f, 0.8f}));
  const float zeros[] = {0.0f, 0.0f};
  const float with_nan[] = {1.0f, std::numeric_limits<float>::quiet_NaN()};
  const float with_inf[] = {1.0f, std::numeric_limits<float>::infinity()};
  // A zero vector has no direction, and dividing by its length would give NaN. One NaN or infinite
  // value spoils the length for the whole vector, and a count of 0 is refused even with a valid
  // pointer.
  EXPECT_FALSE(detail::unit_feature(zeros, 2));
  EXPECT_FALSE(detail::unit_feature(with_nan, 2));
  EXPECT_FALSE(detail::unit_feature(with_inf, 2));
  EXPECT_FALSE(detail::unit_feature(good, 0));

  // A tall thin and a wide flat crop are both stretched to fill 128 x 256:
  // a left and a right half of distinct colours stay left and right.
  for (const cv::Size size : {cv::Size(16, 300), cv::Size(400, 32)}) {
    SCOPED_TRACE(size.width);
    cv::Mat crop(size, CV_8UC3, cv::Scalar(10, 20, 30));
    // The right half starts at size.width / 2 and takes the remaining columns, so the two colours
    // cover the full width without a gap.
    crop(cv::Rect(size.width / 2, 0, size.width - size.width / 2, size.height)).setTo(cv::Scalar(200, 100, 50));
    // reid_input writes through a bare pointer, so the caller must provide room for three planes
    // of 256 rows by 128 columns, 98304 floats.
    std::vector<float> input(3 * 256 * 128);
    detail::reid_input(crop, input.data());
    const std::size_t plane = 256 * 128;
    // The corners are where padding would show if the crop kept its proportions. A value sits at
    // plane * 32768 + y * 128 + x, with the channels in the crop's own order and the pixel values
    // unscaled, so 10 stays 10.0.
    for (std::size_t y : {0u, 255u}) {
      EXPECT_EQ(input[y * 128 + 0], 10.0f);
      EXPECT_EQ(input[plane + y * 128 + 0], 20.0f);
      EXPECT_EQ(input[2 * plane + y * 128 + 0], 30.0f);
      EXPECT_EQ(input[y * 128 + 127], 200.0f);
      EXPECT_EQ(input[2 * plane + y * 128 + 127], 50.0f);
    }
  }
  const cv::Mat grey(40, 20, CV_8UC1, cv::Scalar(0));
  std::vector<float> input(3 * 256 * 128);
  // The buffer is large enough here, so the single channel alone is the reason for the throw.
  EXPECT_THROW(detail::reid_input(grey, input.data()), std::invalid_argument);
}

TEST(PersonReid, RealModelGivesUnitVectorsThatTellPersonsApart) {
  VANDRELL_REQUIRE_OPENVINO_CPU();
  // The macro introduces xml as a variable, which is why no other declaration of it appears; the
  // photo paths below come about the same way.
  VANDRELL_REQUIRE_SHARED(xml, REID_XML);
  VANDRELL_REQUIRE_SHARED(skier_file, "testdata/photos/000000000785.jpg");
  VANDRELL_REQUIRE_SHARED(kids_file, "testdata/photos/000000001000.jpg");
  PersonReid reid(xml);
  const cv::Mat skier = cv::imread(skier_file.string());
  const cv::Mat kids = cv::imread(kids_file.string());

  const auto a = reid.vector(skier, {300, 50, 470, 380});
  // Truncation makes this 300, 50 to 469, 379: one column and one row less than the box above.
  const auto a_small = reid.vector(skier, {300.7, 50.2, 469.1, 379.9});
  const auto b = reid.vector(kids, {332, 138, 427, 465});
  ASSERT_TRUE(a && a_small && b);
  EXPECT_EQ(a->size(), 256u);
  EXPECT_NEAR(distance(*a, *a), 0.0, 1e-5) << "unit length";
  EXPECT_LT(distance(*a, *a_small), REENTRY) << "the same person, a pixel off";
  EXPECT_GT(distance(*a, *b), SWAP) << "two different persons";

  EXPECT_TRUE(reid.vector(skier, {10.9, 20.9, 26.9, 52.9})) << "16 x 32 is enough";
  // From 10 to 25 is only 15 columns, one too few.
  EXPECT_FALSE(reid.vector(skier, {10.9, 20.9, 25.9, 52.9}));
  EXPECT_FALSE(reid.vector(skier, {-50, 0, 0, 100}));
  EXPECT_FALSE(reid.vector(skier, {0, 0, NaN, 100}));
  // The box is accepted only if at least 16 columns remain after clipping, so this relies on the
  // photo being at least 636 pixels wide.
  EXPECT_TRUE(reid.vector(skier, {620, 0, 1e9, 1e9})) << "clipped to the frame";
  // The box itself is big enough; a grey frame is a caller's mistake and throws instead of
  // returning no vector.
  EXPECT_THROW(reid.vector(cv::Mat(100, 100, CV_8UC1), {0, 0, 50, 80}), std::invalid_argument);
}

// `got` holds for each of `boxes` of `frame` the vector `alone` gives it
// by itself, or none where it gives none.
void expect_own_vectors(PersonReid& alone, const cv::Mat& frame, const std::vector<Box>& boxes,
                        const std::vector<std::optional<Feature>>& got) {
  // A failed ASSERT leaves only this helper, not the calling test, but it does stop the loop from
  // indexing past the end of got.
  ASSERT_EQ(got.size(), boxes.size());
  for (size_t i = 0; i < boxes.size(); ++i) {
    SCOPED_TRACE(i);
    const std::optional<Feature> own = alone.vector(frame, boxes[i]);
    ASSERT_EQ(got[i].has_value(), own.has_value());
    if (own) {
      // Compared by distance with a small tolerance, since separate runs of a model may differ in
      // the last digits.
      EXPECT_NEAR(distance(*got[i], *own), 0.0, 1e-5);
    }
  }
}

// Several boxes of a frame at once, on three compiled copies: each vector
// as one copy gives it alone, in the boxes' order, none where none can be made.
TEST(PersonReid, BoxesLookedAtTogetherGiveTheirOwnVectors) {
  VANDRELL_REQUIRE_OPENVINO_CPU();
  VANDRELL_REQUIRE_SHARED(xml, REID_XML);
  VANDRELL_REQUIRE_SHARED(skier_file, "testdata/photos/000000000785.jpg");
  const cv::Mat skier = cv::imread(skier_file.string());
  // The second box is 15 wide and the sixth has a NaN corner, so both yield none. Sitting between
  // usable boxes, they would expose results that slip out of place. The five usable boxes
  // outnumber the three copies, so a copy has to serve more than one.
  const std::vector<Box> boxes{{300, 50, 470, 380}, {10.9, 20.9, 25.9, 52.9}, {0, 0, 200, 300}, {320, 60, 450, 360},
                               {100, 100, 180, 260}, {0, 0, NaN, 100}, {400, 0, 640, 420}};
  PersonReid alone(xml, "CPU", 1);
  PersonReid together(xml, "CPU", 1, 3);
  expect_own_vectors(alone, skier, boxes, together.vectors(skier, boxes));
  EXPECT_TRUE(together.vectors(skier, {}).empty());
  EXPECT_THROW(together.vectors(cv::Mat(100, 100, CV_8UC1), boxes), std::invalid_argument);
}

// Looks fetched ahead give what a look asked for at once gives, for the
// frame they were fetched for only: not for another frame of its size,
// not once two later frames were fetched for.
TEST(PersonReid, LooksFetchedAheadAreThoseOfTheirFrame) {
  VANDRELL_REQUIRE_OPENVINO_CPU();
  VANDRELL_REQUIRE_SHARED(xml, REID_XML);
  VANDRELL_REQUIRE_SHARED(skier_file, "testdata/photos/000000000785.jpg");
  const cv::Mat skier = cv::imread(skier_file.string());
  cv::Mat darker;
  // The -1 keeps the pixel type and 0.5 halves the values, giving a frame that matches skier in
  // size and type but not in content.
  skier.convertTo(darker, -1, 0.5);
  const std::vector<Box> boxes{{300, 50, 470, 380}, {10.9, 20.9, 25.9, 52.9}, {100, 100, 180, 260}};
  PersonReid alone(xml, "CPU", 1);
  PersonReid ahead(xml, "CPU", 1, 2);
  const auto same = [&](const cv::Mat& frame, const std::vector<std::optional<Feature>>& got) {
    expect_own_vectors(alone, frame, boxes, got);
  };
  // The blocks below share ahead, so what one of them fetched is still part of the state the next
  // one starts from.
  ahead.prefetch(darker, boxes);
  {
    SCOPED_TRACE("another frame of the same size");
    same(skier, ahead.vectors(skier, boxes));
  }
  {
    SCOPED_TRACE("the frame fetched for, one box not fetched");
    // boxes[2] is left out and has to be worked out on request, then placed after the fetched
    // ones. Asking about darker in between must not disturb what was fetched for skier.
    ahead.prefetch(skier, {boxes[0], boxes[1]});
    same(darker, ahead.vectors(darker, boxes));
    same(skier, ahead.vectors(skier, boxes));
  }
  {
    SCOPED_TRACE("two frames on");
    ahead.prefetch(darker, boxes);
    ahead.prefetch(skier, boxes);
    // clone gives the same pixels in a buffer of their own, whereas plain assignment would share
    // skier's data. Its fetch is the second after darker's.
    const cv::Mat copy = skier.clone();
    ahead.prefetch(copy, {boxes[0]});
    same(darker, ahead.vectors(darker, boxes));
  }
  // The frame type is checked in prefetch itself, so the error reaches the caller there and not at
  // a later call to vectors.
  EXPECT_THROW(ahead.prefetch(cv::Mat(100, 100, CV_8UC1), boxes), std::invalid_argument);
}

TEST(PersonReid, MissingModelThrows) {
  // Loading happens in the constructor, so a bad path fails there and not at the first look. The
  // type of the exception is left open.
  EXPECT_ANY_THROW(PersonReid("/nonexistent/person-reidentification-retail-0286.xml"));
}

}  // namespace
}  // namespace vandrell::exemption
