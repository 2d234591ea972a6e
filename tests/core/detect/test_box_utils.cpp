/*
 * Checks the box arithmetic on hand-computed cases: clamping to an image, padding, overlap
 * measures, merging of overlapping boxes, and head boxes estimated from a person or a face. Most
 * tests walk a table of named cases and compare whole boxes, so a wrong rounding on one edge fails
 * the case whose name is in the trace. The tests share no state and can run in any order.
 */
#include "detect/box_utils.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>

namespace vandrell {

// GoogleTest finds this printer by argument-dependent lookup, which does not look into the unnamed
// namespace below; moved there, failures would no longer show the coordinates.
inline void PrintTo(const Box& b, std::ostream* os) { *os << "(" << b.x1 << ", " << b.y1 << ", " << b.x2 << ", " << b.y2 << ")"; }

namespace {

// `w` and `h` are the image size. The input may be fractional, the result is whole pixels with an
// exclusive end, so `x2` may equal `w`.
struct BoxCase {
  const char* name;
  BoxF in;
  int w;
  int h;
  Box expected;
};

TEST(BoxUtils, ClampBoxMakesEveryBoxValid) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // The start is held within 0 to size - 1 first, then the end within start + 1 to size. So {150,
  // 170} in a width of 100 gives 99 and 100, and an inverted {30, 10} gives 30 and 31.
  const BoxCase cases[] = {
      {"empty box grows to one pixel", {5, 5, 5, 5}, 100, 100, {5, 5, 6, 6}},
      {"outside top left collapses to corner", {-20, -20, -10, -10}, 100, 100, {0, 0, 1, 1}},
      {"outside right becomes last column", {150, 10, 170, 20}, 100, 100, {99, 10, 100, 20}},
      {"inverted box is not swapped", {30, 40, 10, 20}, 100, 100, {30, 40, 31, 41}},
      {"fractions round outward", {0.9, 1.7, 10.9, 20.2}, 100, 100, {0, 1, 11, 21}},
      {"minus a half rounds down, then clamps to zero", {-0.5, -0.5, 3, 3}, 100, 100, {0, 0, 3, 3}},
      {"valid box unchanged", {10, 20, 30, 40}, 100, 100, {10, 20, 30, 40}},
      {"huge and infinite values", {-1e300, -inf, 1e300, inf}, 640, 480, {0, 0, 640, 480}},
      {"nan values act as zero", {nan, nan, nan, nan}, 640, 480, {0, 0, 1, 1}},
      {"one pixel image", {-5, -5, 5, 5}, 1, 1, {0, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clamp_box(c.in, c.w, c.h), c.expected);
  }
}

// A box of fractional pixels (a tracked or scaled one) keeps every pixel it
// touches: the start rounds down, the end up, and only then is it clamped.
TEST(BoxUtils, ClampBoxKeepsPartlyCoveredEdgePixels) {
  const BoxCase cases[] = {
      {"end a hair past a pixel", {10, 20, 30.01, 40.01}, 100, 100, {10, 20, 31, 41}},
      {"start a hair before a pixel", {9.99, 19.99, 30, 40}, 100, 100, {9, 19, 30, 40}},
      {"both ends inside one pixel", {5.2, 5.2, 5.4, 5.4}, 100, 100, {5, 5, 6, 6}},
      {"end past the image edge", {90.5, 90.5, 99.5, 100.5}, 100, 100, {90, 90, 100, 100}},
      {"start a fraction left of the image", {-0.2, -0.7, 4.5, 4.5}, 100, 100, {0, 0, 5, 5}},
      {"wholly left of the image", {-3.5, -3.5, -0.2, -0.2}, 100, 100, {0, 0, 1, 1}},
      {"whole values unchanged", {10, 20, 30, 40}, 100, 100, {10, 20, 30, 40}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clamp_box(c.in, c.w, c.h), c.expected);
  }
}

TEST(BoxUtils, ExpandBoxPadsEachSideAndRoundsHalvesToEven) {
  struct Case {
    const char* name;
    Box in;
    int w, h;
    double pct;
    Box expected;
  };
  // The pad is a percentage of the box's own side, added at both ends: 10 percent of 100 x 40 is
  // 10 and 4, hence {90, 96, 210, 144}.
  const Case cases[] = {
      {"pads of 1.5 round to even", {100, 100, 110, 110}, 1000, 1000, 15, {98, 98, 112, 112}},
      {"zero padding keeps box", {3, 4, 50, 60}, 100, 100, 0, {3, 4, 50, 60}},
      {"clamped to image", {0, 0, 50, 50}, 60, 60, 50, {0, 0, 60, 60}},
      {"width and height padded separately", {100, 100, 200, 140}, 1000, 1000, 10, {90, 96, 210, 144}},
      {"huge padding covers the image", {10, 10, 20, 20}, 100, 100, 1e308, {0, 0, 100, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expand_box(c.in, c.w, c.h, c.pct), c.expected);
  }
}

TEST(BoxUtils, OverlapMeasures) {
  struct Case {
    const char* name;
    Box a, b;
    double iou, containment;
  };
  // Containment divides the intersection by the smaller area: nested boxes share 100 pixels,
  // giving 100 / 10000 as IoU but 100 / 100 here. An inverted box must count as empty although its
  // two negative sides multiply to a positive 100. The area 60000 * 60000 is 3.6e9, too large for
  // a 32-bit int.
  const Case cases[] = {
      {"self", {0, 0, 10, 10}, {0, 0, 10, 10}, 1.0, 1.0},
      {"touching edges do not intersect", {0, 0, 10, 10}, {10, 0, 20, 10}, 0.0, 0.0},
      {"half overlap", {0, 0, 10, 10}, {5, 0, 15, 10}, 50.0 / 150.0, 0.5},
      {"nested", {0, 0, 100, 100}, {10, 10, 20, 20}, 0.01, 1.0},
      {"zero width", {5, 0, 5, 10}, {0, 0, 10, 10}, 0.0, 0.0},
      {"inverted", {10, 10, 0, 0}, {0, 0, 10, 10}, 0.0, 0.0},
      {"areas beyond int range", {0, 0, 60000, 60000}, {0, 0, 30000, 60000}, 0.5, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(box_iou(c.a, c.b), c.iou);
    EXPECT_DOUBLE_EQ(box_iou(c.b, c.a), c.iou);
    EXPECT_DOUBLE_EQ(containment_ratio(c.a, c.b), c.containment);
    EXPECT_DOUBLE_EQ(containment_ratio(c.b, c.a), c.containment);
  }
  EXPECT_EQ(box_center(Box{0, 0, 5, 10}), (std::pair<double, double>{2.5, 5.0}));
  // Fractional boxes compute with their values unconverted.
  EXPECT_DOUBLE_EQ(box_iou(BoxF{0, 0, 1.5, 1}, BoxF{0, 0, 3, 1}), 0.5);
}

TEST(BoxUtils, MergeOverlappingBoxesGroupsBySeed) {
  EXPECT_TRUE(merge_overlapping_boxes({}).empty());

  // IoU of these two is exactly 0.5: equality joins.
  EXPECT_EQ(merge_overlapping_boxes({{0, 0, 30, 10}, {10, 0, 40, 10}}), (std::vector<Box>{{0, 0, 40, 10}}));

  // A-B overlap enough, B-C enough, A-C not: C stays alone even though it
  // overlaps the hull of A and B.
  const Box a{0, 0, 10, 10}, b{3, 0, 13, 10}, c{6, 0, 16, 10};
  // Guards the premise: A and C share 40 of 160 pixels, 0.25. C does reach 70 / 130 with B, so
  // comparing with any member instead of the seed would pull it in.
  ASSERT_LT(box_iou(a, c), 0.5);
  EXPECT_EQ(merge_overlapping_boxes({a, b, c}), (std::vector<Box>{{0, 0, 13, 10}, c}));

  // A later box overlapping two seeds joins the earlier one.
  const Box s1{0, 0, 10, 10}, s2{4, 0, 14, 10}, late{2, 0, 12, 10};
  // `late` reaches 80 / 120 with both seeds, while the seeds share only 60 / 140 and stay apart.
  // Only the order of the seeds decides, and s2 comes out unchanged.
  ASSERT_GE(box_iou(s1, late), 0.5);
  ASSERT_GE(box_iou(s2, late), 0.5);
  ASSERT_LT(box_iou(s1, s2), 0.5);
  EXPECT_EQ(merge_overlapping_boxes({s1, s2, late}), (std::vector<Box>{{0, 0, 12, 10}, s2}));
}

TEST(BoxUtils, HeadEstimates) {
  // At ratio 1.75 both shares lie halfway between the square and the tall ones: 80 percent of the
  // width, centred, and 37.5 percent of the height, 65.625 of 175.
  const BoxCase regions[] = {
      {"square person: top 55 percent", {0, 0, 100, 100}, 1000, 1000, {0, 0, 100, 55}},
      {"tall person: top fifth, 60 percent wide", {100, 100, 200, 400}, 1000, 1000, {120, 100, 180, 160}},
      {"ratio 1.75 interpolates, 65.625 rounds up", {0, 0, 100, 175}, 1000, 1000, {10, 0, 90, 66}},
      {"wide box uses square shares", {0, 0, 300, 100}, 1000, 1000, {0, 0, 300, 55}},
      {"zero height counts as one pixel", {10, 10, 20, 10}, 1000, 1000, {10, 10, 20, 11}},
  };
  for (const auto& c : regions) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(head_region(c.in, c.w, c.h), c.expected);
  }
  // The 40 x 60 face grows by a quarter of its width on each side (10), by 55 percent of its
  // height upward (33) and 15 percent downward (9).
  const BoxCase faces[] = {
      {"face grown to head", {100, 100, 140, 160}, 1000, 1000, {90, 67, 150, 169}},
      {"face at the corner is clamped", {0, 0, 40, 60}, 1000, 1000, {0, 0, 50, 69}},
  };
  for (const auto& c : faces) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(head_from_face(c.in, c.w, c.h), c.expected);
  }
}

}  // namespace
}  // namespace vandrell
