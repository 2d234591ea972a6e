/*
 * Pins three steps of detection on large images with worked numbers: cutting an image into
 * overlapping tiles, moving boxes found in a tile back by its origin, and merging boxes that cover
 * the same object. Each step is tested alone on plain values, with exact limits on both sides
 * where a threshold decides.
 */
#include "detect/tile_processor.h"

#include <gtest/gtest.h>

#include <ostream>

namespace vandrell {

// Has to stand in Box's own namespace: argument-dependent lookup would not find it in the unnamed
// one, and GoogleTest would not use it for failed comparisons.
inline void PrintTo(const Box& b, std::ostream* os) { *os << "(" << b.x1 << ", " << b.y1 << ", " << b.x2 << ", " << b.y2 << ")"; }

namespace {

Detection det(const char* name, double conf, Box b, int id = 1) { return {id, name, conf, b}; }

TEST(TileProcessor, TileOriginsFollowTheWorkedExamples) {
  struct Case {
    const char* name;
    int w, h, tile;
    double overlap;
    std::vector<int> cols, rows;
  };
  // The step is the tile size less the overlap, 1280 · 0.85 = 1088, and the last origin is pulled
  // back to end flush: 4000 - 1280 = 2720. A height of 2368 is 1088 + 1280, so the regular step
  // already ends flush and no tile is added. Full overlap would give a step of 0; it counts as 1.
  const Case cases[] = {
      {"4000x3000 normal", 4000, 3000, 1280, 0.15, {0, 1088, 2176, 2720}, {0, 1088, 1720}},
      {"4000x3000 accurate", 4000, 3000, 1024, 0.25, {0, 768, 1536, 2304, 2976}, {0, 768, 1536, 1976}},
      {"5000x1000: one row", 5000, 1000, 1280, 0.15, {0, 1088, 2176, 3264, 3720}, {0}},
      {"1281 wide", 1281, 1000, 1280, 0.15, {0, 1}, {0}},
      {"2368 high ends flush", 1000, 2368, 1280, 0.15, {0}, {0, 1088}},
      {"overlap 1.0 steps by one pixel", 1283, 10, 1280, 1.0, {0, 1, 2, 3}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat image(c.h, c.w, CV_8UC3, cv::Scalar(0));
    const auto tiles = split_into_tiles(image, c.tile, c.overlap);
    // Has to stop the test on a mismatch, since the loops below index tiles without a check, row
    // by row.
    ASSERT_EQ(tiles.size(), c.rows.size() * c.cols.size());
    size_t i = 0;
    for (int y : c.rows) {
      for (int x : c.cols) {
        const TileEntry& t = tiles[i++];
        EXPECT_EQ(t.origin, cv::Point(x, y));
        EXPECT_EQ(t.tile.cols, std::min(c.tile, c.w - x));
        EXPECT_EQ(t.tile.rows, std::min(c.tile, c.h - y));
        // A view sharing the image's pixels, not a copy.
        EXPECT_EQ(t.tile.data, image.ptr(y, x));
      }
    }
  }
}

TEST(TileProcessor, ImageNoLargerThanATileIsItself) {
  for (const cv::Size size : {cv::Size(1280, 1280), cv::Size(300, 200)}) {
    const cv::Mat image(size, CV_8UC3, cv::Scalar(0));
    const auto tiles = split_into_tiles(image, 1280, 0.15);
    ASSERT_EQ(tiles.size(), 1u);
    EXPECT_EQ(tiles[0].origin, cv::Point(0, 0));
    EXPECT_EQ(tiles[0].tile.data, image.data);
    EXPECT_EQ(tiles[0].tile.size(), size);
  }
  EXPECT_THROW(split_into_tiles(cv::Mat(10, 10, CV_8UC3), 0, 0.0), std::invalid_argument);
}

TEST(TileProcessor, MapShiftsEveryBoxUnclamped) {
  EXPECT_TRUE(map_tile_boxes_to_original({}, {5, 5}).empty());
  // The second box starts left of its tile and ends far beyond it; only the shift is applied, -5 +
  // 1088 = 1083 and 2000 + 1088 = 3088.
  const std::vector<Detection> in{det("person", 0.9, {0, 0, 10, 10}), det("bike", 0.4, {-5, 2, 2000, 30}, 3)};
  const auto out = map_tile_boxes_to_original(in, {1088, 768});
  EXPECT_EQ(out, (std::vector<Detection>{det("person", 0.9, {1088, 768, 1098, 778}),
                                         det("bike", 0.4, {1083, 770, 3088, 798}, 3)}));
}

TEST(TileProcessor, MergeDuplicates) {
  struct Case {
    const char* name;
    std::vector<Detection> in;
    std::vector<Detection> expected;
  };
  // Boxes join at an IoU of 0.45 or when 0.7 of the smaller one is covered; 900 / (1450 + 1450 -
  // 900) is exactly 0.45. The result encloses both and keeps the leader's confidence and id. In
  // the chain, C covers 0.7 of the grown box's overlap limit but only 0.4 of A, so the comparison
  // uses A's original box. Ids 2 and 7 merge, so the name decides the class.
  const Case cases[] = {
      {"empty", {}, {}},
      {"iou exactly 0.45 joins (containment 90 / 145)",
       {det("person", 0.5, {55, 0, 200, 10}), det("person", 0.9, {0, 0, 145, 10})},
       {det("person", 0.9, {0, 0, 200, 10})}},
      {"containment exactly 0.7 joins",
       {det("person", 0.9, {0, 0, 100, 100}), det("person", 0.8, {30, 0, 130, 10})},
       {det("person", 0.9, {0, 0, 130, 100})}},
      {"just below both stays apart",
       {det("person", 0.9, {0, 0, 100, 100}), det("person", 0.8, {31, 0, 131, 10})},
       {det("person", 0.9, {0, 0, 100, 100}), det("person", 0.8, {31, 0, 131, 10})}},
      {"equal confidence: the earlier leads",
       {det("vehicle", 0.6, {0, 0, 10, 10}, 2), det("vehicle", 0.6, {1, 1, 11, 11}, 7)},
       {det("vehicle", 0.6, {0, 0, 11, 11}, 2)}},
      {"chain: C overlaps B but not A",
       {det("person", 0.7, {6, 0, 16, 10}), det("person", 0.9, {0, 0, 10, 10}), det("person", 0.8, {3, 0, 13, 10})},
       {det("person", 0.9, {0, 0, 13, 10}), det("person", 0.7, {6, 0, 16, 10})}},
      {"different classes never merge",
       {det("person", 0.9, {0, 0, 10, 10}), det("vehicle", 0.8, {0, 0, 10, 10}, 2)},
       {det("person", 0.9, {0, 0, 10, 10}), det("vehicle", 0.8, {0, 0, 10, 10}, 2)}},
      {"zero-size box stays as it is",
       {det("person", 0.9, {0, 0, 10, 10}), det("person", 0.8, {5, 5, 5, 9})},
       {det("person", 0.9, {0, 0, 10, 10}), det("person", 0.8, {5, 5, 5, 9})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto given = c.in;
    EXPECT_EQ(merge_duplicate_boxes(c.in), c.expected);
    EXPECT_EQ(c.in, given);
  }
}

}  // namespace
}  // namespace vandrell
