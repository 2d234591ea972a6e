#include "pipeline/held_regions.h"

#include "anonymise/head_mode.h"
#include "anonymise/image_processor.h"
#include "pipeline/frame_loop.h"
#include "support/media_fixtures.h"
#include "support/video_fakes.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vandrell {
namespace {

using exemption::Entry;
using exemption::Plan;
using testing::FakeWriter;
using testing::make_plan;
using testing::street_plan;
using testing::RedSquareEngine;
using testing::WriterLog;

constexpr double FPS = 10.0;  // regions held 5 frames each way
constexpr int W = 96;
constexpr int H = 64;

class HeldRegionsTest : public testing::RedSquareClip {};

TEST_F(HeldRegionsTest, HeldBesideTheSightingsOfPlanFrames) {
  const Plan plan = street_plan();
  const Settings s;
  const auto held = [&](long long k) { return plan_held_boxes(plan, k, s, W, H, FPS, nullptr, {1.0, 1.0}, 0, 29); };
  // The walker: held 5 frames before 10 and after 16, across 13; seen frames decide their own box.
  for (long long k : {5LL, 9LL, 13LL, 17LL, 21LL}) EXPECT_EQ(held(k).size(), 1u) << k;
  for (long long k : {4LL, 10LL, 12LL, 16LL, 22LL}) EXPECT_TRUE(held(k).empty()) << k;
  // Across the gap halfway between its neighbours' boxes; after its last moving on
  // while still covering where it was last seen.
  const Box across = held(13).front();
  const auto own = [&](int k) {
    return boxes_for_anonymization({detail::plan_detection((*plan.frames)[k][0], 1.0, 1.0, W, H)}, W, H, s).front();
  };
  EXPECT_EQ(across.x1 + across.x2, (own(12).x1 + own(12).x2 + own(14).x1 + own(14).x2) / 2);
  EXPECT_EQ(held(18).front().x1, own(16).x1);
  EXPECT_GT(held(18).front().x2, own(16).x2);
  // The vehicle seen only in 28: held from 23, standing still; outside the pass nothing is held.
  EXPECT_EQ(held(23), std::vector<Box>{own(28)});
  // An export of a range sees the frames beyond its end: the vehicle is held there too.
  EXPECT_EQ(plan_held_boxes(plan, 23, s, W, H, FPS, nullptr, {1.0, 1.0}, 0, 27), std::vector<Box>{own(28)});
  EXPECT_TRUE(plan_held_boxes(plan, 23, s, W, H, FPS, nullptr, {1.0, 1.0}, 24, 29).empty());
  EXPECT_TRUE(plan_held_boxes(plan, 40, s, W, H, FPS, nullptr, {1.0, 1.0}, 0, 60).empty());
  // Scaled into a frame half the plan's size.
  const std::vector<Box> half = plan_held_boxes(plan, 23, s, W / 2, H / 2, FPS, nullptr, {0.5, 0.5}, 0, 29);
  ASSERT_EQ(half.size(), 1u);
  EXPECT_NEAR(half[0].x1, own(28).x1 / 2, 1);
  EXPECT_NEAR(half[0].y2, own(28).y2 / 2, 1);
}

TEST(DetectedHeldBoxes, TheTrackerLinksTheFramesAround) {
  const Settings s;
  const auto seen = [](int x) { return std::vector<Detection>{Detection{0, "person", 0.9, Box{x, 10, x + 12, 40}}}; };
  // Frames 20..26: seen in 23 and 24 only.
  const std::vector<std::vector<Detection>> around{{}, {}, {}, seen(30), seen(32), {}, {}};
  EXPECT_EQ(detected_held_boxes(around, 20, 22, s, W, H, FPS).size(), 1u);
  EXPECT_EQ(detected_held_boxes(around, 20, 26, s, W, H, FPS).size(), 1u);
  EXPECT_TRUE(detected_held_boxes(around, 20, 23, s, W, H, FPS).empty());
  // Before the first sighting it moves as the track moved after it.
  const Box before = detected_held_boxes(around, 20, 22, s, W, H, FPS).front();
  const Box at = boxes_for_anonymization(seen(30), W, H, s).front();
  EXPECT_LT(before.x1, at.x1);
  EXPECT_TRUE(detected_held_boxes(around, 20, 27, s, W, H, FPS).empty());  // not among the frames given
}

}  // namespace
}  // namespace vandrell
