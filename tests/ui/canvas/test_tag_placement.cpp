// Where a frame's tag goes, worked out without a widget: beside its frame
// first, clear of everything placed or drawn over the picture, inside a large
// frame only when asked, nowhere when no place is near enough.

#include "ui/canvas/tag_placement.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace vandrell {
namespace {

TEST(TagPlacement, TakesTheFirstFreePlaceNearItsFrame) {
  const QRect area(0, 0, 400, 300);
  const QSize tag(40, 18);
  const QRect frame(100, 100, 50, 80);  // rows 100..179
  const struct {
    const char* name;
    QRect frame;
    QSize size;
    std::vector<QRect> others;    // the other frames drawn
    std::vector<QRect> placed;    // tags placed before
    std::vector<QRect> reserved;  // badges and handles
    TagRoom room;
    std::optional<QRect> want;
  } cases[] = {
      {"above its left edge", frame, tag, {}, {}, {}, TagRoom::clear, QRect(100, 82, 40, 18)},
      {"below, where tags sit above", frame, tag, {}, {QRect(100, 82, 40, 18), QRect(110, 82, 40, 18)}, {},
       TagRoom::clear, QRect(100, 181, 40, 18)},
      {"below, where another frame is above", frame, tag, {QRect(90, 60, 80, 30)}, {}, {}, TagRoom::clear,
       QRect(100, 181, 40, 18)},
      {"clear of a badge", frame, tag, {}, {}, {QRect(60, 70, 120, 30)}, TagRoom::clear, QRect(100, 181, 40, 18)},
      {"kept in the area at its right edge", QRect(370, 100, 30, 80), tag, {}, {}, {}, TagRoom::clear,
       QRect(360, 82, 40, 18)},
      {"none for a frame past the divider", QRect(500, 100, 50, 80), tag, {}, {}, {}, TagRoom::clear, std::nullopt},
      {"none for a tag wider than the area", frame, QSize(500, 18), {}, {}, {}, TagRoom::clear, std::nullopt},
      {"none outside a frame that fills the area", area, tag, {}, {}, {}, TagRoom::clear, std::nullopt},
      {"inside at the top of a large frame", area, tag, {}, {}, {}, TagRoom::inside_large, QRect(3, 3, 40, 18)},
      {"never inside a small frame", QRect(100, 100, 50, 30), tag, {}, {}, {}, TagRoom::inside_large, std::nullopt},
      {"none where frames surround it", frame, tag,
       {QRect(60, 40, 130, 60), QRect(60, 180, 130, 60)}, {}, {}, TagRoom::clear, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<QRect> boxes = c.others;
    boxes.push_back(c.frame);
    EXPECT_EQ(place_tag(c.size, c.frame, area, boxes, c.room, c.placed, c.reserved), c.want);
  }
}

TEST(TagPlacement, AFrameCutByTheDividerKeepsItsTagOverThePartShown) {
  const QRect left_half(0, 0, 200, 300);
  const QRect cut(180, 100, 60, 80);  // columns 180..239, 20 of them left of the divider
  const std::optional<QRect> tag = place_tag(QSize(40, 18), cut, left_half, {cut}, TagRoom::clear, {}, {});
  ASSERT_TRUE(tag);
  EXPECT_TRUE(left_half.contains(*tag));
  EXPECT_GE(tag->right(), cut.left()) << "over the part of the frame that shows";
}

}  // namespace
}  // namespace vandrell
