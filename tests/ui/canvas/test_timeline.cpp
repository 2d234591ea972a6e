// The timeline's range markers dragged without a widget: the range follows
// the marker, never crosses itself, and spanning the whole video again is no
// range at all; the position goes with the marker.

#include "ui/canvas/timeline.h"

#include <gtest/gtest.h>

#include <optional>

namespace vandrell {
namespace {

TEST(Timeline, ARangeMarkerDraggedTakesTheRangeAndThePositionWithIt) {
  const QRect track(0, 0, 100, 4);  // 11 frames: frame k at x = 10 k
  const struct {
    const char* name;
    std::optional<FrameRange> before;
    const char* marker;
    int x;
    std::optional<FrameRange> want;
    double position;
  } cases[] = {
      {"the start moved in", std::nullopt, "start", 30, FrameRange{3, 10}, 0.3},
      {"the end moved in", std::nullopt, "end", 70, FrameRange{0, 7}, 0.7},
      {"the start stops at the end", FrameRange{2, 5}, "start", 90, FrameRange{5, 5}, 0.5},
      {"the end stops at the start", FrameRange{4, 8}, "end", 10, FrameRange{4, 4}, 0.4},
      {"back to the whole video", FrameRange{0, 6}, "end", 140, std::nullopt, 1.0},
      {"from before the rail", FrameRange{3, 10}, "start", -50, std::nullopt, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Timeline timeline;
    timeline.set_video_info(11, 10.0);
    timeline.set_range(c.before);
    ASSERT_TRUE(timeline.drag_marker(c.marker, c.x, track));
    EXPECT_EQ(timeline.range(), c.want);
    EXPECT_DOUBLE_EQ(timeline.position(), c.position);
  }
  Timeline empty;
  EXPECT_FALSE(empty.drag_marker("start", 30, track)) << "without a video nothing is dragged";
  EXPECT_EQ(empty.range(), std::nullopt);
}

}  // namespace
}  // namespace vandrell
