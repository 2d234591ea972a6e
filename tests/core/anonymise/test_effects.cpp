#include "anonymise/effects.h"

#include "support/test_support.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <set>

namespace vandrell {
namespace {

cv::Mat noise(int w, int h, int seed = 1) {
  cv::Mat m(h, w, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

bool same(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Every pixel outside `r` equal between a and b.
bool same_outside(const cv::Mat& a, const cv::Mat& b, const cv::Rect& r) {
  cv::Mat mask(a.size(), CV_8UC1, cv::Scalar(255));
  mask(r).setTo(0);
  return cv::norm(a, b, cv::NORM_INF, mask) == 0;
}

const int STRENGTHS[] = {1, 10, 25, 50, 75, 100};

TEST(Effects, KernelSizeTable) {
  const int sizes[] = {20, 50, 100, 200, 500, 1000, 2000};
  const int expected[7][6] = {
      {5, 5, 5, 9, 11, 15},           {5, 9, 13, 21, 27, 35},         {11, 17, 25, 41, 55, 71},
      {21, 33, 51, 81, 109, 141},     {53, 81, 125, 201, 275, 351},   {107, 161, 251, 401, 549, 701},
      {213, 321, 501, 801, 1099, 1401},
  };
  for (int i = 0; i < 7; ++i) {
    for (int j = 0; j < 6; ++j) {
      SCOPED_TRACE(::testing::Message() << "region " << sizes[i] << " strength " << STRENGTHS[j]);
      EXPECT_EQ(detail::strength_to_kernel(STRENGTHS[j], sizes[i]), expected[i][j]);
    }
  }
}

TEST(Effects, BlockSizeTable) {
  const int sizes[] = {20, 50, 100, 200, 500, 1000, 2000};
  const int expected[7][6] = {
      {4, 4, 4, 4, 4, 4},         {4, 4, 4, 5, 7, 10},          {4, 4, 6, 11, 15, 20},
      {4, 7, 13, 22, 31, 40},     {10, 19, 32, 55, 77, 99},     {21, 38, 65, 110, 155, 199},
      {43, 76, 130, 220, 310, 399},
  };
  for (int i = 0; i < 7; ++i) {
    for (int j = 0; j < 6; ++j) {
      SCOPED_TRACE(::testing::Message() << "region " << sizes[i] << " strength " << STRENGTHS[j]);
      EXPECT_EQ(detail::strength_to_block(STRENGTHS[j], sizes[i]), expected[i][j]);
    }
  }
}

TEST(Effects, NearIntegerProductsAndStrengthCleaning) {
  struct Case {
    const char* name;
    double strength;
    int region;
    int kernel;  // 0: not checked
    int block;   // 0: not checked
  };
  const Case cases[] = {
      {"38 on 250: product just below 82", 38, 250, 81, 0},
      {"12 on 2500", 12, 2500, 429, 0},
      {"75 on 100: just below 55, made odd", 75, 100, 55, 0},
      {"block 20 on 125", 20, 125, 0, 6},
      {"block 5 on 1000", 5, 1000, 0, 28},
      {"block 100 on 500", 100, 500, 0, 99},
      {"block 100 on 100", 100, 100, 0, 20},
      {"zero acts as one", 0, 1000, 107, 21},
      {"negative acts as one", -5, 1000, 107, 21},
      {"150 acts as 100", 150, 1000, 701, 199},
      {"50.9 acts as 50", 50.9, 1000, 401, 110},
      {"nan acts as one", std::numeric_limits<double>::quiet_NaN(), 1000, 107, 21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kernel) {
      EXPECT_EQ(detail::strength_to_kernel(c.strength, c.region), c.kernel);
    }
    if (c.block) {
      EXPECT_EQ(detail::strength_to_block(c.strength, c.region), c.block);
    }
  }
}

// The reduced path is: area-reduce to the stated size, 21x21 Gaussian, linear
// enlarge. The sizes come from the worked examples, not from the code.
TEST(Effects, GaussianPathsAndReducedSizes) {
  struct Case {
    const char* name;
    int w, h, strength;
    int k;
    cv::Size reduced;  // empty: direct path
  };
  const Case cases[] = {
      {"30x30 at 100: direct", 30, 30, 100, 21, {}},
      {"32x10 at 100: first reduced", 32, 10, 100, 23, {29, 9}},
      {"2000x1000 at 50", 2000, 1000, 50, 801, {52, 26}},
      {"5000x3 at 100: height held at 1", 5000, 3, 100, 3501, {29, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat roi = noise(c.w, c.h);
    const int k = detail::strength_to_kernel(c.strength, std::max(c.w, c.h));
    ASSERT_EQ(k, c.k);
    cv::Mat expected;
    if (c.reduced.empty()) {
      cv::GaussianBlur(roi, expected, cv::Size(k, k), 0, 0);
    } else {
      cv::Mat small;
      cv::resize(roi, small, c.reduced, 0, 0, cv::INTER_AREA);
      cv::GaussianBlur(small, small, cv::Size(21, 21), 0, 0);
      cv::resize(small, expected, roi.size(), 0, 0, cv::INTER_LINEAR);
    }
    EXPECT_TRUE(same(detail::gaussian(roi, k), expected));
  }
}

// A region inside a bright frame is filtered as an image of its own: the
// result equals the effect on a standalone copy, and nothing outside changes.
TEST(Effects, RegionsReadAndWriteOnlyTheirOwnPixels) {
  struct Case {
    const char* name;
    QString method;
    int side;
    int strength;
  };
  const Case cases[] = {
      {"blur direct path", "blur", 40, 50},
      {"blur reduced path", "blur", 120, 50},
      {"pixelate", "pixelate", 100, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat image(c.side + 40, c.side + 60, CV_8UC3, cv::Scalar(255, 255, 255));
    const cv::Rect r(30, 20, c.side, c.side);
    noise(c.side, c.side).copyTo(image(r));
    const cv::Mat before = image.clone();
    const uchar* data = image.data;

    cv::Mat alone = image(r).clone();
    anonymize(alone, {Box{0, 0, c.side, c.side}}, c.method, c.strength);

    cv::Mat& out = anonymize(image, {Box{r.x, r.y, r.x + r.width, r.y + r.height}}, c.method, c.strength);
    EXPECT_EQ(&out, &image);
    EXPECT_EQ(image.data, data);
    EXPECT_TRUE(same(image(r), alone));
    EXPECT_FALSE(same(image(r), before(r)));
    EXPECT_TRUE(same_outside(image, before, r));
  }
}

TEST(Effects, ReducedBlurMatchesDirectBlurClosely) {
  VANDRELL_REQUIRE_SHARED(photo, "testdata/photos/000000000139.jpg");
  const cv::Mat image = cv::imread(photo.string(), cv::IMREAD_COLOR);
  ASSERT_FALSE(image.empty());
  for (int strength : {10, 50, 100}) {
    SCOPED_TRACE(::testing::Message() << "strength " << strength);
    const cv::Mat roi = image(cv::Rect(100, 50, 300, 300)).clone();
    const int k = detail::strength_to_kernel(strength, 300);
    ASSERT_GT(k, MAX_GAUSS_KERNEL);
    cv::Mat direct;
    cv::GaussianBlur(roi, direct, cv::Size(k, k), 0, 0);
    const double mad = cv::norm(detail::gaussian(roi, k), direct, cv::NORM_L1) / static_cast<double>(roi.total() * 3);
    EXPECT_LT(mad, 2.5);
  }
}

int distinct_runs(const cv::Mat& line) {
  int runs = 1;
  for (int i = 1; i < static_cast<int>(line.total()); ++i) {
    if (line.at<cv::Vec3b>(i) != line.at<cv::Vec3b>(i - 1)) ++runs;
  }
  return runs;
}

TEST(Effects, PixelationCells) {
  struct Case {
    const char* name;
    int w, h, strength;
    int cells_x, cells_y;
  };
  const Case cases[] = {
      {"100x60 at 50: block 11", 100, 60, 50, 9, 5},
      {"2000x1000 at 50: block 220", 2000, 1000, 50, 9, 4},
      {"20x20 at 1: block 4", 20, 20, 1, 5, 5},
      {"7x3 at 100: one flat cell", 7, 3, 100, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat image = noise(c.w, c.h, 7);
    apply_pixelate(image, {Box{0, 0, c.w, c.h}}, c.strength);
    EXPECT_EQ(distinct_runs(image.row(0).reshape(3, c.w)), c.cells_x);
    EXPECT_EQ(distinct_runs(image.col(0).clone().reshape(3, c.h)), c.cells_y);
  }
}

TEST(Effects, MethodChoiceOrderAndOddBoxes) {
  const cv::Mat base = noise(300, 400, 3);
  const std::vector<Box> boxes{{10, 10, 110, 90}};
  cv::Mat blurred = base.clone();
  apply_blur(blurred, boxes, 50);
  cv::Mat pixelated = base.clone();
  apply_pixelate(pixelated, boxes, 50);
  for (const QString& method : {QString("Pixelate"), QString(""), QString("blur"), QString("pixelate")}) {
    SCOPED_TRACE(method.toStdString());
    cv::Mat m = base.clone();
    anonymize(m, boxes, method, 50);
    EXPECT_TRUE(same(m, method == "pixelate" ? pixelated : blurred));
  }

  cv::Mat untouched = base.clone();
  anonymize(untouched, {}, "blur", 50);
  EXPECT_TRUE(same(untouched, base));

  // Overlapping boxes: the overlap is treated twice, in order.
  const Box a{0, 0, 100, 100}, b{50, 50, 200, 150};
  cv::Mat together = base.clone();
  apply_blur(together, {a, b}, 60);
  cv::Mat stepwise = base.clone();
  apply_blur(stepwise, {a}, 60);
  apply_blur(stepwise, {b}, 60);
  EXPECT_TRUE(same(together, stepwise));

  // A box right of the image treats the last column's rows 100..299 (k = 81).
  cv::Mat edge = base.clone();
  apply_blur(edge, {Box{400, 100, 500, 300}}, 50);
  const cv::Rect strip(299, 100, 1, 200);
  EXPECT_TRUE(same_outside(edge, base, strip));
  EXPECT_FALSE(same(edge(strip), base(strip)));
  EXPECT_TRUE(same(edge(strip), detail::gaussian(base(strip).clone(), 81)));
}

TEST(Effects, RestoreRegionsCopiesExactlyTheRegions) {
  const cv::Mat original = noise(200, 100, 11);
  cv::Mat image(original.size(), CV_8UC3, cv::Scalar(1, 2, 3));
  const cv::Mat before = image.clone();
  restore_regions(image, original, {Box{20, 10, 70, 50}, Box{-5, -5, 3, 2}});
  EXPECT_TRUE(same(image(cv::Rect(20, 10, 50, 40)), original(cv::Rect(20, 10, 50, 40))));
  EXPECT_TRUE(same(image(cv::Rect(0, 0, 3, 2)), original(cv::Rect(0, 0, 3, 2))));
  cv::Mat outside(image.size(), CV_8UC1, cv::Scalar(255));
  outside(cv::Rect(20, 10, 50, 40)).setTo(0);
  outside(cv::Rect(0, 0, 3, 2)).setTo(0);
  EXPECT_EQ(cv::norm(image, before, cv::NORM_INF, outside), 0);

  cv::Mat self = original.clone();
  restore_regions(self, self, {Box{0, 0, 50, 50}});
  EXPECT_TRUE(same(self, original));

  cv::Mat wrong(50, 50, CV_8UC3);
  EXPECT_THROW(restore_regions(image, wrong, {Box{0, 0, 5, 5}}), std::invalid_argument);
}

TEST(Effects, MaskEffectTouchesOnlyMaskedPixels) {
  const cv::Mat base = noise(320, 240, 5);
  for (const QString& method : {QString("blur"), QString("pixelate")}) {
    SCOPED_TRACE(method.toStdString());
    cv::Mat none = base.clone();
    apply_mask_effect(none, std::nullopt, method, 50);
    EXPECT_TRUE(same(none, base));
    apply_mask_effect(none, cv::Mat(base.size(), CV_8UC1, cv::Scalar(0)), method, 50);
    EXPECT_TRUE(same(none, base));

    cv::Mat mask(base.size(), CV_8UC1, cv::Scalar(0));
    cv::circle(mask, {150, 120}, 40, cv::Scalar(255), cv::FILLED);
    const cv::Rect bound = cv::boundingRect(mask);
    cv::Mat expected_rect = base(bound).clone();
    anonymize(expected_rect, {Box{0, 0, bound.width, bound.height}}, method, 50);

    cv::Mat image = base.clone();
    apply_mask_effect(image, mask, method, 50);
    cv::Mat expected = base.clone();
    cv::Mat target = expected(bound);
    expected_rect.copyTo(target, mask(bound));
    EXPECT_TRUE(same(image, expected));
    EXPECT_FALSE(same(image, base));
  }
  cv::Mat image = base.clone();
  EXPECT_THROW(apply_mask_effect(image, cv::Mat(10, 10, CV_8UC1, cv::Scalar(255)), "blur", 50),
               std::invalid_argument);
}

}  // namespace
}  // namespace vandrell
