/*
 * Drives a mask editor with synthetic pointer events and checks three things: the masks it edits,
 * the callbacks it fires and the pixels it paints. The geometry tests call static conversions
 * between normalised 0..1 coordinates and widget pixels. The pointer tests share a fixture that
 * binds one mask set to one editor and counts change and repaint callbacks, while gestures run as
 * press, moves, release against an image rectangle passed with each call. The painting fixture
 * builds on it, renders onto a black image and compares single pixels with colours blended by
 * hand. Many expected numbers depend on the exact size of the image rectangles, so changing those
 * shifts the hit zones and probe points.
 */
#include "ui/canvas/mask_editor.h"

#include "services/i18n.h"
#include "ui/common/theme.h"
#include "ui_test_app.h"

#include <gtest/gtest.h>

#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QPixmap>

#include <cmath>
#include <string>

namespace vandrell {
namespace {

// Compares side by side in stored order, so a rectangle with swapped corners does not match its
// normalised form. The tiny tolerance absorbs the division from pixels to fractions, not a pixel
// of error: one pixel of a 400 wide image is already 0.0025.
void expect_rect(const RectMask& got, const RectMask& want, double tol = 1e-9) {
  EXPECT_NEAR(got.x1, want.x1, tol);
  EXPECT_NEAR(got.y1, want.y1, tol);
  EXPECT_NEAR(got.x2, want.x2, tol);
  EXPECT_NEAR(got.y2, want.y2, tol);
}

// ---- geometry ---------------------------------------------------------------

TEST(MaskEditorGeometry, MaskRectanglesInWidgetPixels) {
  // The first case by hand: x = 100 + 0.25 * 400 = 200, y = 50 + 0.5 * 300 = 200, width 0.5 * 400
  // = 200, height 0.5 * 300 = 150. Reversed corners must give the same rectangle, and a side of
  // zero length is raised to 1 pixel, also when the image rectangle itself is empty.
  const QRect example(100, 50, 400, 300);
  const struct {
    const char* name;
    RectMask r;
    QRect image;
    QRect want;
  } cases[] = {
      {"example", {0.25, 0.5, 0.75, 1.0}, example, {200, 200, 200, 150}},
      {"stored reversed", {0.75, 1.0, 0.25, 0.5}, example, {200, 200, 200, 150}},
      {"both corners at one point", {0.5, 0.5, 0.5, 0.5}, example, {300, 200, 1, 1}},
      // 0.25 * 333 = 83.25: the side comes from the difference, not from two truncated edges
      {"333 wide", {0.5, 0.0, 0.75, 1.0}, {0, 0, 333, 100}, {166, 0, 83, 100}},
      {"empty image rectangle", {0.2, 0.2, 0.8, 0.8}, {10, 20, 0, 0}, {10, 20, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MaskEditor::rect_px(c.r, c.image), c.want);
  }

  // Corners come in the order top-left, top-right, bottom-left, bottom-right and are the last
  // pixels inside: 200 + 200 - 1 = 399 and 200 + 150 - 1 = 349. Pointer tests further down rely on
  // this when they grab a corner such as (399, 289).
  const QRect rpx = MaskEditor::rect_px({0.25, 0.5, 0.75, 1.0}, example);
  const auto cs = MaskEditor::corners(rpx);
  EXPECT_EQ(cs[0], QPoint(200, 200));
  EXPECT_EQ(cs[1], QPoint(399, 200));
  EXPECT_EQ(cs[2], QPoint(200, 349));
  EXPECT_EQ(cs[3], QPoint(399, 349));
  EXPECT_EQ(MaskEditor::delete_pos(rpx), QPoint(200, 200));
}

TEST(MaskEditorGeometry, PositionsNormalisedAndClamped) {
  // A position is its offset from the image origin over the image size, clamped to 0..1. The last
  // pixel inside gives 399 / 400, so 1.0 takes a pointer past the edge. With zero width the
  // divisor becomes 1: (103 - 100) / 1 = 3, clamped to 1.0.
  const QRect example(100, 50, 400, 300);
  const struct {
    const char* name;
    QPoint pos;
    QRect image;
    QPointF want;
  } cases[] = {
      {"centre", {300, 200}, example, {0.5, 0.5}},
      {"above left", {50, 20}, example, {0.0, 0.0}},
      {"below right", {600, 400}, example, {1.0, 1.0}},
      {"last column inside", {499, 349}, example, {399.0 / 400.0, 299.0 / 300.0}},
      {"zero width divides by one", {103, 200}, {100, 50, 0, 300}, {1.0, 0.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QPointF got = MaskEditor::to_norm(c.pos, c.image);
    EXPECT_DOUBLE_EQ(got.x(), c.want.x());
    EXPECT_DOUBLE_EQ(got.y(), c.want.y());
  }
}

// ---- pointer ----------------------------------------------------------------

class MaskEditorTest : public ::testing::Test {
 protected:
  // The application has to exist before cursors, pixmaps and fonts are used. The editor keeps
  // working on the address bound here, so a test may assign a fresh MaskSet to `masks` without
  // binding again; binding again matters where a gesture must be ended.
  void SetUp() override {
    testing::ui_app();
    editor.set_masks(&masks);
  }

  // Puts the language back after each test, which the tag test needs because it switches between
  // German and English.
  testing::ScopedLanguage language_;

  // Widget pixel of a normalised point of R.
  static QPoint at(double fx, double fy) {
    // Truncates to whole pixels. A right or bottom fraction lands one pixel past the rectangle's
    // last pixel: at(0.75, 0.75) is (400, 290), while the corner of a rectangle ending there is
    // (399, 289).
    return {R.x() + static_cast<int>(fx * R.width()), R.y() + static_cast<int>(fy * R.height())};
  }
  // One whole gesture with a single move; the release repeats the position of that move.
  void drag(QPoint from, QPoint to) {
    editor.mouse_press(from, R);
    editor.mouse_move(to, R);
    editor.mouse_release(to, R);
  }
  void reset_counts() { changed = repaints = 0; }

  // 400 x 320 so that the quarters and eighths used below are whole pixels.
  static inline const QRect R{100, 50, 400, 320};
  // Counts calls of the editor's first callback, the report that the masks changed; `repaints`
  // counts the second, the request to paint again. They are kept apart because a drag repaints as
  // it goes but reports its change at the release.
  int changed = 0;
  int repaints = 0;
  MaskSet masks;
  MaskEditor editor{[this] { ++changed; }, [this] { ++repaints; }};
};

// One rectangle well inside: rpx (200, 130) 200 x 160, bottom-right corner (399, 289).
TEST_F(MaskEditorTest, HitZonesJustInsideAndJustOutside) {
  // The two zones have different shapes. Deleting goes by |dx| + |dy| up to 18 from the top-left
  // corner, so (-9, -9) counts 18 and deletes while (10, 9) counts 19 and does not. Resizing uses
  // a square of 8 pixels to every side of the other three corners, so (8, 8) is in and (9, 0) is
  // out.
  const QPoint tl(200, 130);
  const QPoint br(399, 289);
  enum Effect { Deletes, Resizes, Ignored };
  const struct {
    const char* name;
    QPoint pos;
    Effect effect;
  } cases[] = {
      {"on the top-left corner", tl, Deletes},
      {"18 right of it", tl + QPoint(18, 0), Deletes},
      {"18 below it", tl + QPoint(0, 18), Deletes},
      {"18 up-left, outside the rectangle", tl + QPoint(-9, -9), Deletes},
      {"distance 19 inside the rectangle", tl + QPoint(10, 9), Ignored},
      {"bottom-right corner", br, Resizes},
      {"8 right and 8 below it", br + QPoint(8, 8), Resizes},
      {"9 right of it", br + QPoint(9, 0), Ignored},
      {"9 below it", br + QPoint(0, 9), Ignored},
      {"top-right corner 8 inside", QPoint(391, 138), Resizes},
      {"bottom-left corner 8 outside", QPoint(192, 297), Resizes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    masks = MaskSet{};
    masks.rects = {{0.25, 0.25, 0.75, 0.75}};
    editor.set_masks(&masks);
    reset_counts();
    // The hover query and the press must agree on every position, or the pointer would promise
    // something the click does not do.
    EXPECT_EQ(editor.hotspot_at(c.pos, R), c.effect != Ignored);
    EXPECT_EQ(editor.mouse_press(c.pos, R), c.effect != Ignored);
    // Deletion happens at the press itself, with its change report and repaint, and needs no
    // release.
    if (c.effect == Deletes) {
      EXPECT_TRUE(masks.rects.empty());
      EXPECT_EQ(changed, 1);
      EXPECT_EQ(repaints, 1);
    } else {
      ASSERT_EQ(masks.rects.size(), 1u);
      // With no tool chosen a press in the interior starts no gesture, so the following move and
      // release are refused as well.
      EXPECT_EQ(editor.mouse_move({300, 210}, R), c.effect == Resizes);
      const bool moved = masks.rects[0] != RectMask{0.25, 0.25, 0.75, 0.75};
      EXPECT_EQ(moved, c.effect == Resizes);
      EXPECT_EQ(changed, 0);  // a drag reports at its release
      EXPECT_EQ(editor.mouse_release({300, 210}, R), c.effect == Resizes);
      EXPECT_EQ(changed, c.effect == Resizes ? 1 : 0);
    }
  }
}

TEST_F(MaskEditorTest, NarrowRectangleDeletesFromTheNearPartOfItsCornerZone) {
  // 25 pixels wide: the top-right corner zone overlaps the delete diamond.
  masks.rects = {{0.25, 0.25, 0.3125, 0.75}};
  // The width is 0.0625 * 400 = 25, so x runs from 200 to 224. The point (216, 132) is 16 + 2 = 18
  // from the top-left corner and 8 left of the top-right one: it lies in both zones, and deletion
  // wins.
  const QPoint tl(200, 130);
  const QPoint tr(224, 130);
  EXPECT_TRUE(editor.mouse_press(tl + QPoint(16, 2), R));  // distance 18, also in the corner zone
  EXPECT_TRUE(masks.rects.empty());

  masks.rects = {{0.25, 0.25, 0.3125, 0.75}};
  EXPECT_TRUE(editor.mouse_press(tr, R));  // distance 24: a resize
  editor.mouse_move({260, 100}, R);
  editor.mouse_release({260, 100}, R);
  ASSERT_EQ(masks.rects.size(), 1u);
  // The grabbed top-right corner follows the pointer, x = (260 - 100) / 400 = 0.4 and y = (100 -
  // 50) / 320, while the bottom-left corner (0.25, 0.75) stays.
  expect_rect(masks.rects[0], {0.25, 50.0 / 320.0, 0.4, 0.75});
}

TEST_F(MaskEditorTest, WhatAPressDoesPerTool) {
  // Extra area at the left, protection area at the right, a blank part below.
  const QPoint in_extra = at(0.2, 0.2);
  // The interior points lie clear of the handles: `in_extra` is (180, 114), which is 30 + 24 = 54
  // from its rectangle's top-left corner (150, 90). Otherwise the zones, which act with every tool
  // and with none, would take the press first.
  const QPoint in_keep = at(0.7, 0.2);
  const QPoint blank = at(0.5, 0.8);
  const QPoint extra_delete = at(0.125, 0.125);
  // This is (450, 170), one pixel beyond the corner (449, 169) and so inside its zone.
  const QPoint keep_corner = at(0.875, 0.375);
  // The table fixes the precedence: handles first, whatever the tool; then a brush or eraser
  // starts a stroke even inside a rectangle; a rectangle tool moves an area of its own kind but
  // draws a new one over an area of the other kind.
  enum Outcome { NotTaken, Deleted, Resized, Moved, NewExtra, NewKeep, Stroke };
  const struct {
    const char* name;
    std::optional<QString> tool;
    QPoint pos;
    Outcome outcome;
  } cases[] = {
      {"no tool, interior", std::nullopt, in_extra, NotTaken},
      {"no tool, blank", std::nullopt, blank, NotTaken},
      {"no tool, delete zone", std::nullopt, extra_delete, Deleted},
      {"no tool, corner zone", std::nullopt, keep_corner, Resized},
      {"brush, delete zone", "brush", extra_delete, Deleted},
      {"eraser, corner zone", "erase", keep_corner, Resized},
      {"brush inside a rectangle", "brush", in_extra, Stroke},
      {"eraser inside a rectangle", "erase", in_keep, Stroke},
      {"rect tool inside an extra area", "rect", in_extra, Moved},
      {"rect tool inside a protection area", "rect", in_keep, NewExtra},
      {"keep tool inside a protection area", "keep", in_keep, Moved},
      {"keep tool inside an extra area", "keep", in_extra, NewKeep},
      {"keep tool on a delete zone", "keep", extra_delete, Deleted},
  };
  const RectMask extra{0.125, 0.125, 0.375, 0.375};
  const RectMask keep{0.625, 0.125, 0.875, 0.375};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    masks = MaskSet{};
    masks.rects = {extra};
    masks.keep_rects = {keep};
    editor.set_masks(&masks);
    editor.tool = c.tool;
    reset_counts();
    EXPECT_EQ(editor.mouse_press(c.pos, R), c.outcome != NotTaken);
    // 20 pixels left and 40 down is enough for a new rectangle to pass the minimum size, and moves
    // the existing areas without pushing them against an edge, so each drag outcome leaves a
    // visible difference.
    const QPoint to = c.pos + QPoint(-20, 40);
    editor.mouse_move(to, R);
    editor.mouse_release(to, R);
    const bool extra_same = masks.rects.size() == 1 && masks.rects[0] == extra;
    const bool keep_same = masks.keep_rects.size() == 1 && masks.keep_rects[0] == keep;
    switch (c.outcome) {
      case NotTaken:
        EXPECT_TRUE(extra_same && keep_same);
        EXPECT_TRUE(masks.strokes.empty());
        EXPECT_EQ(changed, 0);
        break;
      case Deleted: EXPECT_TRUE(masks.rects.empty()); break;
      case Resized: EXPECT_FALSE(keep_same); EXPECT_TRUE(extra_same); break;
      // The inequality of the two flags means that exactly one of the areas changed.
      case Moved: EXPECT_NE(extra_same, keep_same); break;
      case NewExtra: EXPECT_EQ(masks.rects.size(), 2u); EXPECT_TRUE(keep_same); break;
      case NewKeep: EXPECT_EQ(masks.keep_rects.size(), 2u); EXPECT_TRUE(extra_same); break;
      case Stroke:
        ASSERT_EQ(masks.strokes.size(), 1u);
        EXPECT_EQ(masks.strokes[0].erase, c.tool == "erase");
        EXPECT_TRUE(extra_same && keep_same);
        break;
    }
    // Whatever a taken press turns into, the whole gesture reports one change: a deletion at the
    // press, the others at the release.
    if (c.outcome != NotTaken) {
      EXPECT_EQ(changed, 1);
    }
  }
}

// A handle at the image's edge is drawn half outside it; that half acts too,
// while a press outside the image away from every zone is never taken.
TEST_F(MaskEditorTest, ZoneOutsideTheImageTakesThePress) {
  masks.rects = {{0.0, 0.0, 0.25, 0.25}};
  // The offset is (-5, -5), a distance of 10, so the press deletes although it misses the image.
  const QPoint outside(95, 45);  // delete diamond of the corner at (100, 50)
  EXPECT_TRUE(editor.hotspot_at(outside, R));
  EXPECT_TRUE(editor.takes_press(outside, R));
  ASSERT_TRUE(editor.cursor_for(outside, R));
  EXPECT_EQ(editor.cursor_for(outside, R)->shape(), Qt::PointingHandCursor);
  EXPECT_TRUE(editor.mouse_press(outside, R));
  EXPECT_TRUE(masks.rects.empty());
  EXPECT_EQ(changed, 1);

  editor.tool = "brush";
  // Just as far left of the image, but 21 pixels below the rectangle's bottom-left corner at (100,
  // 129) and thus out of reach of its zone. The brush is chosen to show that a drawing tool does
  // not start outside either.
  const QPoint away(95, 150);
  EXPECT_FALSE(editor.takes_press(away, R));
  EXPECT_FALSE(editor.cursor_for(away, R));
  EXPECT_FALSE(editor.mouse_press(away, R));
  EXPECT_FALSE(editor.mouse_release(away, R));
  EXPECT_TRUE(masks.strokes.empty());
}

TEST_F(MaskEditorTest, MoveKeepsSizeAndStopsAtTheEdges) {
  editor.tool = "rect";
  masks.rects = {{0.25, 0.25, 0.5, 0.5}};
  // The grab point (220, 146) is 20 + 16 = 36 from the top-left corner, past the delete zone, so
  // the press starts a move.
  const QPoint grab = at(0.3, 0.3);
  ASSERT_TRUE(editor.mouse_press(grab, R));
  EXPECT_TRUE(editor.mouse_move(at(0.4, 0.45), R));
  EXPECT_TRUE(editor.mouse_move(QPoint(900, -50), R));  // far beyond the top-right
  EXPECT_EQ(changed, 0);
  // One repaint for each move and none for the press, since grabbing alone changes nothing on
  // screen.
  EXPECT_EQ(repaints, 2);
  EXPECT_TRUE(editor.mouse_release(QPoint(900, -50), R));
  EXPECT_EQ(changed, 1);
  ASSERT_EQ(masks.rects.size(), 1u);
  // The rectangle is pushed back as a whole: its right side stops at 1.0 and its top at 0.0, and
  // the size of 0.25 by 0.25 survives. Clamping the sides one by one would have squashed it.
  expect_rect(masks.rects[0], {0.75, 0.0, 1.0, 0.25});
}

TEST_F(MaskEditorTest, NewRectangleNormalisedOnlyAtRelease) {
  editor.tool = "keep";
  const QPoint from = at(0.75, 0.75);
  const QPoint to = at(0.25, 0.5);
  ASSERT_TRUE(editor.mouse_press(from, R));
  // A press alone shows no preview; the first move creates it. So a mere click draws nothing.
  EXPECT_FALSE(editor.rect_preview());
  ASSERT_TRUE(editor.mouse_move(to, R));
  ASSERT_TRUE(editor.rect_preview());
  expect_rect(*editor.rect_preview(), {0.75, 0.75, 0.25, 0.5});  // pointer order
  EXPECT_EQ(changed, 0);
  EXPECT_TRUE(editor.mouse_release(to, R));
  EXPECT_FALSE(editor.rect_preview());
  EXPECT_TRUE(masks.rects.empty());
  ASSERT_EQ(masks.keep_rects.size(), 1u);
  // The commit sorts the corners: the pointer went from (0.75, 0.75) to (0.25, 0.5), and the
  // stored area runs from its smaller to its larger values.
  expect_rect(masks.keep_rects[0], {0.25, 0.5, 0.75, 0.75});
  EXPECT_EQ(changed, 1);
}

TEST_F(MaskEditorTest, TooSmallRectanglesAreDropped) {
  editor.tool = "rect";
  // Both sides have to reach the minimum; one long side does not make up for a short one. The
  // table brackets the limit with 11 and 13 and leaves 12 itself open.
  const struct {
    const char* name;
    QPoint size;
    bool kept;
  } cases[] = {
      {"11 wide", {11, 200}, false},
      {"11 high", {300, 11}, false},
      {"13 x 13", {13, 13}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    masks = MaskSet{};
    reset_counts();
    const QPoint from(120, 60);
    ASSERT_TRUE(editor.mouse_press(from, R));
    editor.mouse_move(from + c.size, R);
    // The release is taken even when the rectangle is dropped, because the gesture belonged to the
    // editor; what is missing is the change report.
    EXPECT_TRUE(editor.mouse_release(from + c.size, R));
    EXPECT_EQ(masks.rects.size(), c.kept ? 1u : 0u);
    EXPECT_EQ(changed, c.kept ? 1 : 0);
    EXPECT_EQ(repaints, 2);  // the preview move, then the commit or the drop
  }
}

TEST_F(MaskEditorTest, StrokesCommitTheirPointsAndRelativeRadius) {
  // Width and height differ on purpose, so that the radius shows which one it is divided by: 18 /
  // 600 = 0.03 here and 30 / 600 = 0.05 below, not 30 / 400.
  const QRect wide(0, 0, 600, 400);
  editor.tool = "brush";
  ASSERT_TRUE(editor.mouse_press({300, 200}, wide));
  EXPECT_EQ(repaints, 1);
  EXPECT_TRUE(editor.mouse_release({310, 200}, wide));  // the release point is not added
  ASSERT_EQ(masks.strokes.size(), 1u);
  // A click without a move still makes a stroke, of one point.
  EXPECT_EQ(masks.strokes[0].points, (std::vector<cv::Point2d>{{0.5, 0.5}}));
  EXPECT_DOUBLE_EQ(masks.strokes[0].radius, 0.03);
  EXPECT_FALSE(masks.strokes[0].erase);
  EXPECT_EQ(changed, 1);

  editor.tool = "erase";
  editor.brush_radius = 30;
  reset_counts();
  editor.mouse_press({0, 0}, wide);
  // The repeated position is stored twice, and the point far outside is clamped to (1, 1).
  for (const QPoint p : {QPoint(60, 40), QPoint(60, 40), QPoint(900, 900)}) EXPECT_TRUE(editor.mouse_move(p, wide));
  EXPECT_EQ(changed, 0);
  editor.mouse_release({0, 0}, wide);
  ASSERT_EQ(masks.strokes.size(), 2u);
  EXPECT_EQ(masks.strokes[1].points, (std::vector<cv::Point2d>{{0, 0}, {0.1, 0.1}, {0.1, 0.1}, {1, 1}}));
  EXPECT_DOUBLE_EQ(masks.strokes[1].radius, 0.05);
  EXPECT_TRUE(masks.strokes[1].erase);
  EXPECT_EQ(changed, 1);
  // One repaint for the press, three for the moves and one for the release.
  EXPECT_EQ(repaints, 5);
}

TEST_F(MaskEditorTest, HandleClickWithoutMovementReportsAChange) {
  masks.rects = {{0.25, 0.25, 0.75, 0.75}};
  ASSERT_TRUE(editor.mouse_press({399, 289}, R));
  EXPECT_TRUE(editor.mouse_release({399, 289}, R));
  EXPECT_EQ(changed, 1);
  // The pointer pixel stands for (399 - 100) / 400 = 0.7475. The side staying at 0.75 shows that
  // the release does not write its position; otherwise each click on a handle would shrink the
  // rectangle slightly.
  expect_rect(masks.rects[0], {0.25, 0.25, 0.75, 0.75});
  EXPECT_FALSE(editor.mouse_release({399, 289}, R));  // no gesture left
}

TEST_F(MaskEditorTest, DeletingShiftsLaterRectangles) {
  masks.rects = {{0.0, 0.5, 0.25, 0.75}, {0.5, 0.5, 0.75, 0.75}, {0.5, 0.0, 0.75, 0.25}};
  // The press hits the top-left corner of the first rectangle; the two others move up one index
  // and keep their order.
  ASSERT_TRUE(editor.mouse_press(at(0.0, 0.5), R));
  ASSERT_EQ(masks.rects.size(), 2u);
  EXPECT_EQ(masks.rects[0], (RectMask{0.5, 0.5, 0.75, 0.75}));
  EXPECT_EQ(masks.rects[1], (RectMask{0.5, 0.0, 0.75, 0.25}));
}

// The corner opposite the grabbed one stays put from press to release, also
// when the pointer crosses it.
TEST_F(MaskEditorTest, ResizeKeepsTheOppositeCornerFixed) {
  // On 1000 pixels a pointer coordinate divides to a readable fraction: 100 is 0.1. Grabbing the
  // bottom-right corner fixes (0.2, 0.2); moving to (100, 100) makes that point the bottom-right
  // one. The next moves show that the anchor is still the same point, although the rectangle is
  // stored normalised after each move and its corners have changed roles.
  const QRect square(0, 0, 1000, 1000);
  const struct {
    const char* name;
    QPoint grab;
    std::vector<std::pair<QPoint, RectMask>> moves;
  } cases[] = {
      {"bottom-right across the fixed corner and back",
       {499, 499},
       {{{100, 100}, {0.1, 0.1, 0.2, 0.2}}, {{50, 50}, {0.05, 0.05, 0.2, 0.2}}, {{300, 300}, {0.2, 0.2, 0.3, 0.3}}}},
      {"top-right across on x only",
       {499, 200},
       {{{100, 300}, {0.1, 0.3, 0.2, 0.5}}, {{50, 300}, {0.05, 0.3, 0.2, 0.5}}, {{600, 100}, {0.2, 0.1, 0.6, 0.5}}}},
      {"bottom-left onto the fixed x",
       {200, 499},
       {{{500, 700}, {0.5, 0.2, 0.5, 0.7}}, {{400, 100}, {0.4, 0.1, 0.5, 0.2}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    masks = MaskSet{};
    masks.rects = {{0.2, 0.2, 0.5, 0.5}};
    editor.set_masks(&masks);
    reset_counts();
    ASSERT_TRUE(editor.mouse_press(c.grab, square));
    for (const auto& [pos, want] : c.moves) {
      SCOPED_TRACE(std::to_string(pos.x()) + "," + std::to_string(pos.y()));
      EXPECT_TRUE(editor.mouse_move(pos, square));
      // The third case passes through a width of zero, from 0.5 to 0.5. The minimum size of new
      // rectangles does not apply to a resize, so the area must still be there to be widened
      // again.
      ASSERT_EQ(masks.rects.size(), 1u);
      expect_rect(masks.rects[0], want);
    }
    editor.mouse_release(c.moves.back().first, square);
    EXPECT_EQ(changed, 1);
    ASSERT_EQ(masks.rects.size(), 1u);  // a rectangle of zero width stays
  }
}

// The handle painted on top is the one that acts: extra areas over protection
// areas, later rectangles over earlier ones.
TEST_F(MaskEditorTest, TopmostRectangleTakesThePress) {
  const RectMask under{0.25, 0.25, 0.5, 0.5};
  const RectMask over{0.26, 0.26, 0.6, 0.6};
  // This is about (204, 133), 4 + 3 = 7 from the corner of `under` at (200, 130), so both diamonds
  // contain it and the stacking order has to decide.
  const QPoint both_deletes = MaskEditor::rect_px(over, R).topLeft();  // in both delete diamonds

  masks.rects = {under, over};
  ASSERT_TRUE(editor.mouse_press(both_deletes, R));
  ASSERT_EQ(masks.rects.size(), 1u);
  EXPECT_EQ(masks.rects[0], under);

  masks = MaskSet{};
  masks.keep_rects = {under};
  masks.rects = {over};
  ASSERT_TRUE(editor.mouse_press(both_deletes, R));
  EXPECT_TRUE(masks.rects.empty());
  EXPECT_EQ(masks.keep_rects.size(), 1u);

  // Overlapping interiors: the later rectangle moves.
  editor.tool = "rect";
  masks = MaskSet{};
  masks.rects = {under, over};
  drag(at(0.4, 0.4), at(0.45, 0.45));
  EXPECT_EQ(masks.rects[0], under);
  EXPECT_NE(masks.rects[1], over);
}

// Where an interior of the current tool's kind overlaps another rectangle's
// zone, the cursor says what the press will do.
TEST_F(MaskEditorTest, CursorFollowsThePressPrecedence) {
  editor.tool = "rect";
  // This area fills the image, so every probe below also lies in an interior the rect tool could
  // move. The handles of the protection area have to win over it, though they belong to the other
  // kind.
  const RectMask big{0.0, 0.0, 1.0, 1.0};
  const RectMask keep{0.25, 0.25, 0.5, 0.5};
  const QRect kpx = MaskEditor::rect_px(keep, R);
  const struct {
    const char* name;
    QPoint pos;
    Qt::CursorShape shape;
    bool deletes;
  } cases[] = {
      {"protection area's delete zone", kpx.topLeft() + QPoint(3, 3), Qt::PointingHandCursor, true},
      {"its bottom-right corner", kpx.bottomRight(), Qt::SizeFDiagCursor, false},
      {"its bottom-left corner", kpx.bottomLeft(), Qt::SizeBDiagCursor, false},
      {"its interior", kpx.center(), Qt::SizeAllCursor, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    masks = MaskSet{};
    masks.rects = {big};
    masks.keep_rects = {keep};
    editor.set_masks(&masks);
    // The cursor is asked for before the press, since the press may delete the rectangle that the
    // answer depends on.
    const auto cursor = editor.cursor_for(c.pos, R);
    ASSERT_TRUE(cursor);
    EXPECT_EQ(cursor->shape(), c.shape);
    ASSERT_TRUE(editor.mouse_press(c.pos, R));
    editor.mouse_move(c.pos + QPoint(10, 10), R);
    editor.mouse_release(c.pos + QPoint(10, 10), R);
    EXPECT_EQ(masks.keep_rects.empty(), c.deletes);
    const bool keep_changed = !masks.keep_rects.empty() && masks.keep_rects[0] != keep;
    const bool big_moved = masks.rects[0] != big;
    // Just the two diagonal cursors promise a resize. In the interior case the press grabs the
    // large area, not the protection area, so the latter stays as it was.
    EXPECT_EQ(keep_changed, c.shape == Qt::SizeFDiagCursor || c.shape == Qt::SizeBDiagCursor);
    EXPECT_FALSE(big_moved);  // already at the edges: a move keeps it in place
  }
}

TEST_F(MaskEditorTest, CursorsPerTool) {
  // No cursor at all is a result of its own: it is expected without a tool and, with an empty set,
  // for brush and rectangle tools outside the image.
  const struct {
    const char* name;
    std::optional<QString> tool;
    QPoint pos;
    std::optional<Qt::CursorShape> shape;
  } cases[] = {
      {"no tool", std::nullopt, {300, 200}, std::nullopt},
      {"brush", "brush", {300, 200}, Qt::BitmapCursor},
      {"eraser", "erase", {300, 200}, Qt::BitmapCursor},
      {"brush outside the image", "brush", {50, 200}, std::nullopt},
      {"rectangle", "rect", {300, 200}, Qt::CrossCursor},
      {"protection area", "keep", {300, 200}, Qt::CrossCursor},
      {"rectangle outside the image", "rect", {300, 10}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    editor.tool = c.tool;
    const auto cursor = editor.cursor_for(c.pos, R);
    ASSERT_EQ(cursor.has_value(), c.shape.has_value());
    if (cursor) {
      EXPECT_EQ(cursor->shape(), *c.shape);
    }
  }
}

TEST_F(MaskEditorTest, RingCursorPerRadiusMadeOnce) {
  editor.tool = "brush";
  const struct {
    int radius;
    // The side is 2 * radius + 4, which leaves 2 pixels around the ring: 18 gives 40 and 40 gives
    // 84. Radius 1 would give 6 but is held at 10, the side of radius 3.
    int side;
  } cases[] = {{18, 40}, {3, 10}, {1, 10}, {40, 84}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.radius);
    editor.brush_radius = c.radius;
    const QCursor first = *editor.cursor_for({300, 200}, R);
    const QPixmap pm = first.pixmap();
    EXPECT_EQ(pm.size(), QSize(c.side, c.side));
    EXPECT_EQ(first.hotSpot(), QPoint(c.side / 2, c.side / 2));
    const QImage img = pm.toImage();
    // Small rings are left out of this check because their line runs too close to the centre for
    // it to be surely empty.
    if (c.radius >= 10) {
      EXPECT_EQ(qAlpha(img.pixel(c.side / 2, c.side / 2)), 0) << "hollow ring";
    }
    EXPECT_GT(qAlpha(img.pixel(c.side / 2 + c.radius, c.side / 2)), 100) << "ring at the radius";
    // Equal cache keys mean the very same pixmap, not one redrawn alike. Since the cursor is asked
    // for while the pointer moves, it must not be drawn anew at each position.
    EXPECT_EQ(editor.cursor_for({310, 210}, R)->pixmap().cacheKey(), pm.cacheKey());
  }
}

TEST_F(MaskEditorTest, BindingAnotherSetEndsEveryGesture) {
  MaskSet other;
  const struct {
    const char* name;
    std::optional<QString> tool;
    QPoint press;
    MaskSet* rebind;
  } cases[] = {
      {"stroke, same set", "brush", at(0.5, 0.9), &masks},
      {"stroke, unbound", "erase", at(0.5, 0.9), nullptr},
      {"new rectangle, other set", "rect", at(0.5, 0.9), &other},
      {"new protection area, same set", "keep", at(0.5, 0.9), &masks},
      {"resize, same set", std::nullopt, at(0.75, 0.75) - QPoint(1, 1), &masks},
      {"move, other set", "rect", at(0.5, 0.5), &other},
  };
  const RectMask r{0.25, 0.25, 0.75, 0.75};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    masks = MaskSet{};
    masks.rects = {r};
    other = MaskSet{};
    other.rects = {r};
    editor.set_masks(&masks);
    editor.tool = c.tool;
    ASSERT_TRUE(editor.mouse_press(c.press, R));
    // Puts the gesture well under way, so that a resize or move has already altered the set and a
    // new rectangle has its preview.
    editor.mouse_move(c.press + QPoint(-40, -30), R);
    reset_counts();
    // Binding drops the gesture even when it is given the set already bound. If it did not, a
    // later move could write through an index or stroke that belongs to earlier contents. It fires
    // no callback itself, as the zero counts below confirm.
    editor.set_masks(c.rebind);
    EXPECT_FALSE(editor.rect_preview());
    EXPECT_FALSE(editor.mouse_move(c.press + QPoint(-60, -50), R));
    EXPECT_FALSE(editor.mouse_release(c.press + QPoint(-60, -50), R));
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(repaints, 0);
    for (const MaskSet* s : {&masks, &other}) {
      EXPECT_TRUE(s->strokes.empty());
      EXPECT_TRUE(s->keep_rects.empty());
      // For `masks` the count alone is checked, because a resize or move edits in place and what
      // it did before the rebinding remains.
      ASSERT_EQ(s->rects.size(), 1u);
    }
    EXPECT_EQ(other.rects[0], r);  // a move already under way touched only its own set
  }
}

TEST_F(MaskEditorTest, NoBoundSetTakesNothing) {
  masks.rects = {{0.25, 0.25, 0.75, 0.75}};
  editor.set_masks(nullptr);
  editor.tool = "brush";
  EXPECT_FALSE(editor.has_overlay());
  // With the set bound this point would be the centre of the delete zone, so the refusal comes
  // from the missing set.
  EXPECT_FALSE(editor.hotspot_at({200, 130}, R));
  EXPECT_FALSE(editor.mouse_press({200, 130}, R));
  EXPECT_FALSE(editor.mouse_move({250, 150}, R));
  EXPECT_FALSE(editor.mouse_release({250, 150}, R));
  EXPECT_FALSE(editor.cursor_for({250, 150}, R));
  EXPECT_EQ(masks.rects.size(), 1u);
  EXPECT_EQ(changed + repaints, 0);

  MaskSet only_ignored;
  // Deselected detections count as an overlay on their own, although the editor paints nothing for
  // them.
  only_ignored.ignored = {{{0.1, 0.1, 0.2, 0.2}, std::nullopt}};
  editor.set_masks(&only_ignored);
  EXPECT_TRUE(editor.has_overlay());
  editor.set_masks(&masks);
  EXPECT_TRUE(editor.has_overlay());
  EXPECT_TRUE(editor.active());
}

// A second button deleting a rectangle while another one is being resized:
// the drag keeps the rectangle it holds.
TEST_F(MaskEditorTest, DeletionDuringADragKeepsTheHeldRectangle) {
  const RectMask first{0.0, 0.5, 0.25, 0.75};
  const RectMask held{0.5, 0.5, 0.75, 0.75};
  masks.rects = {first, held};
  ASSERT_TRUE(editor.mouse_press(MaskEditor::rect_px(held, R).bottomRight(), R));
  // No release comes in between. The deletion shifts the held rectangle from index 1 to 0, and the
  // drag has to follow it; keeping the old index would point past the end of the list.
  ASSERT_TRUE(editor.mouse_press(at(0.0, 0.5), R));  // deletes `first`
  ASSERT_EQ(masks.rects.size(), 1u);
  EXPECT_TRUE(editor.mouse_move(at(0.875, 0.875), R));
  expect_rect(masks.rects[0], {0.5, 0.5, 0.875, 0.875});

  // Deleting the held rectangle itself ends the drag.
  ASSERT_TRUE(editor.mouse_press(MaskEditor::rect_px(masks.rects[0], R).topLeft(), R));
  EXPECT_TRUE(masks.rects.empty());
  EXPECT_FALSE(editor.mouse_move(at(0.9, 0.9), R));
  EXPECT_FALSE(editor.mouse_release(at(0.9, 0.9), R));
}

// ---- painting ---------------------------------------------------------------

class MaskEditorPaint : public MaskEditorTest {
 protected:
  // 512 x 256 so that eighths and sixteenths are whole pixels.
  static inline const QRect P{40, 20, 512, 256};

  // The canvas is larger than `P` on all sides, so that handles sticking out of the image
  // rectangle can be probed too. The opaque black ground makes the expected blends computable, and
  // the fixed font keeps the tag's width in step with the metrics measured in the tag test.
  QImage render(const std::optional<QRect>& clip = std::nullopt) {
    QImage img(600, 320, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::black);
    QPainter painter(&img);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setFont(font());
    editor.paint(painter, P, clip);
    return img;
  }
  static QFont font() { return QFont("DejaVu Sans", 10); }
  // Hides the base class's function of the same name: in the painting tests fractions refer to
  // `P`, not to `R`.
  static QPoint at(double fx, double fy) {
    return {P.x() + static_cast<int>(fx * P.width()), P.y() + static_cast<int>(fy * P.height())};
  }
  // `c` at `alpha` over `under`.
  static QColor over(const QColor& c, int alpha, const QColor& under = Qt::black) {
    // Plain source-over blending per channel. An alpha of 46 over black leaves 46 / 255, about 18
    // percent of the colour; passing another blend as `under` stacks two layers.
    const double a = alpha / 255.0;
    return QColor::fromRgbF(c.redF() * a + under.redF() * (1 - a), c.greenF() * a + under.greenF() * (1 - a),
                            c.blueF() * a + under.blueF() * (1 - a));
  }
  // The tolerance of 3 per channel covers rounding in the 8-bit premultiplied image.
  static void expect_colour(const QImage& img, QPoint p, const QColor& want, int tol = 3) {
    const QColor got = img.pixelColor(p);
    EXPECT_NEAR(got.red(), want.red(), tol) << p.x() << "," << p.y();
    EXPECT_NEAR(got.green(), want.green(), tol) << p.x() << "," << p.y();
    EXPECT_NEAR(got.blue(), want.blue(), tol) << p.x() << "," << p.y();
  }
  static bool untouched(const QImage& img) {
    QImage black(img.size(), img.format());
    black.fill(Qt::black);
    return img == black;
  }

  const QColor accent = qcolor(DARK.accent);
  const QColor ok = qcolor(DARK.ok);
};

TEST_F(MaskEditorPaint, FillStrokeErasedSpotHandleAndDisc) {
  masks.rects = {{0.5, 0.5, 0.75, 0.875}};
  // On 512 pixels the radius 0.03 is about 15 pixels and the eraser's 0.02 about 10. A probe 12
  // below the erased centre therefore lies outside the eraser's dot and still inside the stroke.
  masks.strokes.push_back({{{0.125, 0.25}, {0.375, 0.25}}, 0.03, false});
  masks.strokes.push_back({{{0.25, 0.25}}, 0.02, true});
  const QImage img = render();

  const QRect rpx = MaskEditor::rect_px(masks.rects[0], P);
  expect_colour(img, rpx.center(), over(accent, 46));                 // fill
  expect_colour(img, at(0.15, 0.25), over(accent, 110));              // stroke
  expect_colour(img, at(0.25, 0.25), Qt::black);                       // erased spot
  expect_colour(img, at(0.25, 0.25) + QPoint(0, 12), over(accent, 110));  // beside the erased dot
  expect_colour(img, rpx.bottomRight(), qcolor(DARK.surface));         // handle centre
  expect_colour(img, rpx.topLeft() + QPoint(0, 6), QColor(0xd6, 0x45, 0x45));  // delete disc
  const QColor cross = img.pixelColor(rpx.topLeft() + QPoint(2, 2));
  // The disc's own green is 0x45 = 69, so a value above 200 can come from the cross alone.
  EXPECT_GT(cross.green(), 200);  // white cross over the red disc
  expect_colour(img, rpx.topLeft() + QPoint(0, -12), Qt::black);       // disc radius 9 only

  // Same masks, new colours: the theme is looked up at painting time or updated here, and the
  // accent follows it.
  editor.apply_theme(LIGHT);
  expect_colour(render(), rpx.center(), over(qcolor(LIGHT.accent), 46));
}

TEST_F(MaskEditorPaint, StrokesInProgress) {
  // A click of the brush paints a dot whose diameter is the pen width (36).
  editor.tool = "brush";
  editor.mouse_press(at(0.5, 0.5), P);
  QImage img = render();
  // The dot has a radius of 18, so 16 to the right and 16 up are painted and 20 is not.
  expect_colour(img, at(0.5, 0.5) + QPoint(16, 0), over(accent, 110));
  expect_colour(img, at(0.5, 0.5) + QPoint(0, -16), over(accent, 110));
  expect_colour(img, at(0.5, 0.5) + QPoint(20, 0), Qt::black);
  editor.mouse_release(at(0.5, 0.5), P);

  // A live eraser clears the committed dot before its release.
  editor.tool = "erase";
  editor.mouse_press(at(0.5, 0.5), P);
  img = render();
  expect_colour(img, at(0.5, 0.5), Qt::black);

  // With nothing committed a live eraser paints nothing.
  MaskSet fresh;
  // The eraser gesture above was not released; binding the new set ends it, so the next press
  // starts from nothing.
  editor.set_masks(&fresh);
  editor.mouse_press(at(0.5, 0.5), P);
  EXPECT_TRUE(untouched(render()));
}

TEST_F(MaskEditorPaint, NothingToPaint) {
  EXPECT_TRUE(untouched(render())) << "empty set";
  masks.ignored = {{{0.1, 0.1, 0.5, 0.5}, std::nullopt}};
  EXPECT_TRUE(untouched(render())) << "deselected detections only";
  // There is something to paint in `masks` now, so an untouched image below follows from the
  // unbound set.
  masks.rects = {{0.1, 0.1, 0.5, 0.5}};
  editor.set_masks(nullptr);
  EXPECT_TRUE(untouched(render())) << "no bound set";
}

TEST_F(MaskEditorPaint, PreviewHasNoHandlesUntilCommitted) {
  editor.tool = "keep";
  editor.mouse_press(at(0.125, 0.25), P);
  editor.mouse_move(at(0.75, 0.75), P);
  const QRect rpx = MaskEditor::rect_px(*editor.rect_preview(), P);
  const QPoint disc = rpx.topLeft() + QPoint(0, 6);
  QImage img = render();
  expect_colour(img, rpx.center(), over(ok, 46));
  expect_colour(img, rpx.bottomRight(), ok);  // the frame, no handle square
  expect_colour(img, rpx.topLeft() + QPoint(17, 4), ok);  // the tag
  // The disc's red is 0xd6 = 214, so a value below 100 rules it out; the point then shows the left
  // side of the frame.
  EXPECT_LT(img.pixelColor(disc).red(), 100);

  editor.mouse_release(at(0.75, 0.75), P);
  // The press and release positions divide to exact fractions of `P`, so the committed rectangle
  // covers the same pixels as the preview and the same probes apply.
  img = render();
  expect_colour(img, rpx.bottomRight(), qcolor(DARK.surface));
  expect_colour(img, disc, QColor(0xd6, 0x45, 0x45));
}

TEST_F(MaskEditorPaint, ClipCutsCommittedAreasButNotTheLiveStroke) {
  masks.rects = {{0.0, 0.5, 1.0, 1.0}};
  masks.strokes.push_back({{{0.125, 0.25}, {0.875, 0.25}}, 0.02, false});
  editor.tool = "brush";
  // The live dot reaches down to about 52 + 18 = 70 and the committed stroke starts near 84 - 10 =
  // 74, so the two do not mix at the probes.
  editor.mouse_press(at(0.875, 0.125), P);
  // The clip starts at the left edge of `P`, so it removes the right half and also whatever sticks
  // out to the left.
  const QRect left_half(P.x(), P.y(), P.width() / 2, P.height());
  const QImage img = render(left_half);

  expect_colour(img, at(0.25, 0.75), over(accent, 46));
  expect_colour(img, at(0.75, 0.75), Qt::black);
  expect_colour(img, at(0.25, 0.25), over(accent, 110));
  expect_colour(img, at(0.75, 0.25), Qt::black);
  expect_colour(img, at(0.875, 0.125), over(accent, 110));  // being drawn: whole
  // The delete disc sticks out of the image rectangle; the clip cuts it.
  expect_colour(img, MaskEditor::rect_px(masks.rects[0], P).topLeft() + QPoint(-6, 0), Qt::black);
  expect_colour(render(), MaskEditor::rect_px(masks.rects[0], P).topLeft() + QPoint(-6, 0), QColor(0xd6, 0x45, 0x45));
}

TEST_F(MaskEditorPaint, ExtraAreaOverProtectionArea) {
  masks.keep_rects = {{0.0, 0.0, 0.5, 0.5}};
  masks.rects = {{0.25, 0.25, 0.75, 0.75}};
  const QImage img = render();
  expect_colour(img, at(0.125, 0.375), over(ok, 46));
  // The order of blending shows in the colour: the protection area goes down first and the extra
  // area over it, the same order in which presses pick the topmost one.
  expect_colour(img, at(0.375, 0.375), over(accent, 46, over(ok, 46)));
  expect_colour(img, at(0.625, 0.625), over(accent, 46));
}

// The tag "Schutzbereich" fits a protection area at least its width + 15
// wide and 18 high; its width follows the translated text.
TEST_F(MaskEditorPaint, ProtectionTagFitsAndIsTranslated) {
  for (const char* lang : {"de", "en"}) {
    set_language(lang);
    QFont tag_font = font();
    tag_font.setPointSize(9);
    tag_font.setBold(true);
    // The text's advance in 9 point bold plus 12 pixels of padding. It is measured anew per
    // language, so the width limits in the table move with the translation.
    const int tag_w = QFontMetrics(tag_font).horizontalAdvance(vandrell::tr("Schutzbereich")) + 12;
    const struct {
      const char* name;
      int width;
      int height;
      bool shown;
    } cases[] = {
        {"just wide enough", tag_w + 15, 40, true},
        {"one pixel too narrow", tag_w + 14, 40, false},
        {"exactly 18 high", 200, 18, true},
        {"17 high", 200, 17, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(lang) + ": " + c.name);
      masks = MaskSet{};
      masks.keep_rects = {{0.0625, 0.25, 0.0625 + c.width / 512.0, 0.25 + c.height / 256.0}};
      const QImage img = render();
      const QRect rpx = MaskEditor::rect_px(masks.keep_rects[0], P);
      // The sides went through fractions and back, where truncation could lose a pixel. The cases
      // differ by a single pixel, so the sizes are confirmed before anything is concluded from
      // them.
      ASSERT_EQ(rpx.size(), QSize(c.width, c.height));
      // The tag starts 15 pixels in from the left, clear of the delete disc of radius 9. Hence the
      // limit tag_w + 15: there the tag ends exactly at the rectangle's right side.
      const int x = rpx.left() + 15;
      const int y = rpx.top() + 4;
      expect_colour(img, {x + 2, y}, c.shown ? ok : over(ok, 46));
      if (c.shown) {
        expect_colour(img, {x + tag_w - 2, y}, ok);          // the tag ends where its text says
        // In the narrowest shown case this point would fall past the rectangle, so the check runs
        // only with room left before the right side and its handle.
        if (x + tag_w + 2 < rpx.right() - 6) expect_colour(img, {x + tag_w + 2, y}, over(ok, 46));
        // Counting light pixels proves that text was drawn without depending on the shape of any
        // glyph.
        int white = 0;
        for (int px = x; px < x + tag_w; ++px) {
          for (int py = rpx.top(); py < rpx.top() + 18; ++py) white += img.pixelColor(px, py).lightness() > 200;
        }
        EXPECT_GT(white, 20) << "white text on the tag";
      }
    }
  }
  // The two texts differ in width, so the probe above saw each language's own.
  set_language("de");
  const int de = QFontMetrics(QFont("DejaVu Sans", 9, QFont::Bold)).horizontalAdvance(vandrell::tr("Schutzbereich"));
  set_language("en");
  EXPECT_EQ(vandrell::tr("Schutzbereich"), "Protected area");
  EXPECT_NE(QFontMetrics(QFont("DejaVu Sans", 9, QFont::Bold)).horizontalAdvance(vandrell::tr("Schutzbereich")), de);
}

}  // namespace
}  // namespace vandrell
