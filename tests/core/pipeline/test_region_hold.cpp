#include "pipeline/region_hold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vandrell {
namespace {

TEST(HoldFrames, AFifthOfASecondAndNeverFewerThanFive) {
  struct Case {
    double fps;
    int frames;
  };
  for (const Case& c : {Case{10.0, 5}, Case{25.0, 5}, Case{29.97, 6}, Case{30.0, 6}, Case{50.0, 10},
                        Case{60.0, 12}, Case{120.0, 24}, Case{0.0, 6}, Case{-1.0, 6}}) {
    SCOPED_TRACE(c.fps);
    EXPECT_EQ(hold_frames(c.fps), c.frames);
  }
}

// A track seen in some frames; what is held over the others.
struct Seen {
  int frame;
  int track;
  Box box;
  bool covered = true;
};

std::map<int, std::vector<Box>> held_over(const std::vector<Seen>& seen, int frames, int hold = 5) {
  RegionHold holding(hold, 200, 100);
  std::map<int, std::vector<Box>> out;
  for (int f = 0; f < frames; ++f) {
    std::vector<Sighting> now;
    for (const Seen& s : seen)
      if (s.frame == f) now.push_back(Sighting{{0, s.track}, s.box, s.covered});
    holding.add(now);
    // As the frame loop asks: a frame leaves once the hold's wait is over.
    if (const int wait = holding.wait(); f >= wait) {
      out[f - wait] = holding.held(f - wait);
      holding.done_before(f - wait + 1);
    }
  }
  for (int f = std::max(0, frames - holding.wait()); f < frames; ++f) out[f] = holding.held(f);
  return out;
}

Box at(int x, int y = 40, int w = 20, int h = 30) { return Box{x, y, x + w, y + h}; }

TEST(RegionHold, HeldBeforeAcrossAndAfterItsSightings) {
  struct Case {
    const char* name;
    std::vector<Seen> seen;
    std::map<int, std::vector<Box>> expected;  // frames not named hold nothing
  };
  const auto standing = [] {
    std::map<int, std::vector<Box>> e;
    for (int f : {5, 6, 7, 8, 9, 13, 14, 15, 16, 17}) e[f] = {at(50)};
    return e;
  };
  // A box moved on from a sighting also covers the sighting's own place:
  // from x `still` to the moved box at x `moved`, 20 wide.
  const auto swept = [](int still, int moved) {
    return Box{std::min(still, moved), 40, std::max(still, moved) + 20, 70};
  };
  const auto moving = [&] {
    // 4 pixels a frame to the right, seen in 10..14: moved on 5 frames either way.
    std::map<int, std::vector<Box>> e;
    for (int f = 5; f <= 9; ++f) e[f] = {swept(40, 40 + 4 * (f - 10))};
    for (int f = 15; f <= 19; ++f) e[f] = {swept(56, 40 + 4 * (f - 10))};
    return e;
  };
  const auto gap = [&] {
    // Seen at 0 and 4 only: between them it moves from one box to the
    // other, after them on at 10 pixels a frame.
    std::map<int, std::vector<Box>> e = {{1, {at(60)}}, {2, {at(70)}}, {3, {at(80)}}};
    for (int f = 5; f <= 9; ++f) e[f] = {swept(90, 90 + 10 * (f - 4))};
    return e;
  };
  std::vector<Seen> moving_seen;
  for (int f = 10; f <= 14; ++f) moving_seen.push_back({f, 1, at(40 + 4 * (f - 10))});
  std::vector<Seen> out_of_frame;
  for (int f = 10; f <= 12; ++f) out_of_frame.push_back({f, 1, at(130 + 20 * (f - 10))});
  std::vector<Seen> kept;
  for (int f = 10; f <= 20; ++f) kept.push_back({f, 1, at(50), false});
  // Anonymised up to 12, kept visible from 15: the gap is held from the
  // anonymised side only, and nothing of it reaches the kept frames.
  std::vector<Seen> becomes_kept = {{10, 1, at(50)}, {11, 1, at(50)}, {12, 1, at(50)}};
  for (int f = 15; f <= 24; ++f) becomes_kept.push_back({f, 1, at(50), false});

  const std::vector<Case> cases = {
      {"one box standing, seen 10..12", {{10, 1, at(50)}, {11, 1, at(50)}, {12, 1, at(50)}}, standing()},
      {"a moving track follows its motion", moving_seen, moving()},
      {"a gap is bridged", {{0, 1, at(50)}, {4, 1, at(90)}}, gap()},
      {"a gap longer than twice the hold is held from both ends, standing",
       {{0, 1, at(10)}, {12, 1, at(100)}},
       {{1, {at(10)}}, {2, {at(10)}}, {3, {at(10)}}, {4, {at(10)}}, {5, {at(10)}},
        {7, {at(100)}}, {8, {at(100)}}, {9, {at(100)}}, {10, {at(100)}}, {11, {at(100)}},
        {13, {at(100)}}, {14, {at(100)}}, {15, {at(100)}}, {16, {at(100)}}, {17, {at(100)}}}},
      {"cut at the frame's edge; its still place stays held once the moved box has left",
       out_of_frame,
       {{5, {swept(130, 30)}}, {6, {swept(130, 50)}}, {7, {swept(130, 70)}}, {8, {swept(130, 90)}},
        {9, {swept(130, 110)}}, {13, {Box{170, 40, 200, 70}}}, {14, {Box{170, 40, 200, 70}}},
        {15, {Box{170, 40, 200, 70}}}, {16, {Box{170, 40, 200, 70}}}, {17, {Box{170, 40, 200, 70}}}}},
      {"a kept person is never held", kept, {}},
      {"a region turning into a kept one", becomes_kept,
       {{5, {at(50)}}, {6, {at(50)}}, {7, {at(50)}}, {8, {at(50)}}, {9, {at(50)}},
        {13, {at(50)}}, {14, {at(50)}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto held = held_over(c.seen, 30);
    for (const auto& [frame, boxes] : held) {
      SCOPED_TRACE(frame);
      const auto it = c.expected.find(frame);
      const std::vector<Box> want = it == c.expected.end() ? std::vector<Box>{} : it->second;
      EXPECT_EQ(boxes, want);
    }
  }
}

TEST(RegionHold, EachTrackHeldOnItsOwnAndNothingWithoutAHold) {
  // Two tracks side by side; the first is seen at 10, the second at 10 and 11.
  const std::vector<Seen> two = {{10, 1, at(10)}, {10, 2, at(100)}, {11, 2, at(104)}};
  auto held = held_over(two, 20);
  EXPECT_EQ(held[11], (std::vector<Box>{at(10)}));
  EXPECT_EQ(held[12], (std::vector<Box>{at(10), Box{104, 40, 128, 70}}));
  EXPECT_EQ(held[9], (std::vector<Box>{at(10), Box{96, 40, 120, 70}}));
  // Several boxes of one track in a frame are held as their hull.
  held = held_over({{10, 1, at(10)}, {10, 1, at(40)}}, 20);
  EXPECT_EQ(held[9], (std::vector<Box>{Box{10, 40, 60, 70}}));
  // Hold 0: nothing.
  held = held_over(two, 20, 0);
  for (const auto& [frame, boxes] : held) EXPECT_TRUE(boxes.empty()) << frame;
}

}  // namespace
}  // namespace vandrell
