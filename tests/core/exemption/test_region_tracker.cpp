/*
 * Feeds short runs of detections to a RegionTracker and checks the numbers, boxes and miss counts
 * it returns. The tracker carries state from one update to the next, so the calls within a test
 * form one story and their order matters, while the table-driven cases build a fresh tracker per
 * row. An update pairs detections with known tracks by class and overlap, moves matched boxes,
 * ages unmatched tracks and gives leftover detections new numbers.
 */
#include "exemption/region_tracker.h"

#include "support/exemption_fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vandrell::exemption {
namespace {

using namespace fixtures;

// Keeps the order of the tracks, so comparing with a list of numbers checks their order as well as
// which ones are present.
std::vector<int> ids(const std::vector<Tracked>& tracks) {
  std::vector<int> out;
  for (const Tracked& t : tracks) out.push_back(t.id);
  return out;
}

TEST(RegionTracker, NumbersMatchesAndForgets) {
  RegionTracker tracker;  // max_missed 2, smoothing 0.85
  auto r = tracker.update({{"person", box_at(0)}, {"person", box_at(200)}, {"vehicle", box_at(400)}});
  EXPECT_EQ(ids(r), (std::vector<int>{1, 2, 3}));
  for (const Tracked& t : r) EXPECT_EQ(t.missed, 0);

  // Track 1 follows its detection 85% of the way; track 2 misses.
  r = tracker.update({{"person", box_at(10)}, {"vehicle", box_at(400)}});
  ASSERT_EQ(ids(r), (std::vector<int>{1, 2, 3}));
  // The left edge moves from 0 towards 10: 0.15 * 0 + 0.85 * 10 = 8.5. The right edge goes from 40
  // towards 50 in the same way and lands on 48.5.
  EXPECT_NEAR(r[0].box.x1, 8.5, 1e-12);
  EXPECT_NEAR(r[0].box.x2, 48.5, 1e-12);
  EXPECT_EQ(r[1].missed, 1);
  EXPECT_EQ(r[1].box, box_at(200)) << "a missing track keeps its box";

  // Track 2 survives two misses, comes back under its number, then is gone
  // after three; the vehicle goes after its third miss.
  r = tracker.update({{"person", box_at(10)}});
  EXPECT_EQ(r[1].missed, 2);
  r = tracker.update({{"person", box_at(10)}, {"person", box_at(201)}});
  ASSERT_EQ(ids(r), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(r[2].missed, 2);
  EXPECT_EQ(r[1].missed, 0);
  // The vehicle enters with two misses and is dropped on the first pass. Track 2 was just matched,
  // so its count restarts from 0 and stands at 2 after both passes, one short of being dropped.
  for (int i = 0; i < 2; ++i) r = tracker.update({{"person", box_at(10)}});
  EXPECT_EQ(ids(r), (std::vector<int>{1, 2}));
  r = tracker.update({{"person", box_at(10)}});
  EXPECT_EQ(ids(r), (std::vector<int>{1}));

  // Numbers are never reused; the result is a copy.
  r = tracker.update({});
  r[0].box = box_at(999);
  // Had the edit to r reached the tracker, track 1 would sit at 999 and miss this detection. The
  // box at 600 gets 4 although 2 and 3 are free again.
  r = tracker.update({{"person", box_at(10)}, {"person", box_at(600)}});
  EXPECT_EQ(ids(r), (std::vector<int>{1, 4}));
  EXPECT_EQ(r[0].missed, 0);
}

TEST(RegionTracker, MatchThresholdClassAndGreedyOrder) {
  const Box base = box_at(0);
  struct Case {
    const char* name;
    std::string cls;
    Box det;
    bool matched;
  };
  const Case cases[] = {
      {"IoU just above 0.25", "person", shifted_for_iou(base, 0.2501), true},
      {"IoU just below 0.25", "person", shifted_for_iou(base, 0.2499), false},
      {"other class, same box", "vehicle", base, false},
      {"zero width", "person", {10, 100, 10, 200}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegionTracker tracker;
    tracker.update({{"person", base}});
    const auto r = tracker.update({{c.cls, c.det}});
    if (c.matched) {
      EXPECT_EQ(ids(r), (std::vector<int>{1}));
      EXPECT_EQ(r[0].missed, 0);
    } else {
      // An unmatched detection doesn't replace the old track: track 1 stays with one miss beside
      // the new track 2. This holds even for the box of zero width.
      EXPECT_EQ(ids(r), (std::vector<int>{1, 2}));
      EXPECT_EQ(r[0].missed, 1);
      EXPECT_EQ(r[1].box, c.det) << "a new track takes the detection unsmoothed";
    }
  }

  // Two detections on one track: the better overlap takes it.
  RegionTracker tracker(2, 1.0);
  tracker.update({{"person", base}});
  // The weaker overlap is listed first, so matching in input order would give track 1 the wrong
  // box.
  auto r = tracker.update({{"person", shifted_for_iou(base, 0.5)}, {"person", shifted_for_iou(base, 0.8)}});
  ASSERT_EQ(ids(r), (std::vector<int>{1, 2}));
  EXPECT_EQ(r[0].box, shifted_for_iou(base, 0.8));
  EXPECT_EQ(r[1].box, shifted_for_iou(base, 0.5));

  // Equal overlaps: the later track wins the detection.
  RegionTracker tie(2, 1.0);
  tie.update({{"person", box_at(0)}, {"person", box_at(20)}});
  // The detection at 10 lies midway between the tracks at 0 and 20. With boxes 40 wide it shares
  // 30 of 50 columns with either, an overlap of 0.6.
  r = tie.update({{"person", box_at(10)}});
  ASSERT_EQ(ids(r), (std::vector<int>{1, 2}));
  EXPECT_EQ(r[0].missed, 1);
  EXPECT_EQ(r[1].missed, 0);
}

TEST(RegionTracker, ParametersAreCleaned) {
  struct Case {
    const char* name;
    int max_missed;
    double smoothing;
    int kept_max_missed;
    double kept_smoothing;
  };
  // A negative memory becomes 0, smoothing is held within 0 to 1, and NaN falls back to the
  // default 0.85.
  const Case cases[] = {
      {"defaults", 2, 0.85, 2, 0.85}, {"negative memory", -3, 0.5, 0, 0.5}, {"smoothing above 1", 8, 1.7, 8, 1.0},
      {"negative smoothing", 8, -0.2, 8, 0.0}, {"NaN smoothing", 8, NaN, 8, 0.85},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegionTracker tracker(c.max_missed, c.smoothing);
    EXPECT_EQ(tracker.max_missed(), c.kept_max_missed);
    EXPECT_EQ(tracker.smoothing(), c.kept_smoothing);
    tracker.update({{"person", box_at(0)}});
    const auto moved = tracker.update({{"person", box_at(10)}});
    // The old left edge is 0, so the new one is 10 times the smoothing in force: 5 for 0.5, and 0
    // for smoothing 0, where a matched box stays put.
    EXPECT_NEAR(moved[0].box.x1, 10 * c.kept_smoothing, 1e-12);
    // The track outlives exactly kept_max_missed empty updates and goes on the next. With 0 the
    // loop is skipped and the first empty update removes it.
    for (int i = 0; i < c.kept_max_missed; ++i) EXPECT_EQ(tracker.update({}).size(), 1u);
    EXPECT_TRUE(tracker.update({}).empty());
  }
}

}  // namespace
}  // namespace vandrell::exemption
