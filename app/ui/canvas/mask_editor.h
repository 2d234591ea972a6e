#pragma once
// The manual-area tools of the preview canvas: brush and eraser, rectangles to
// anonymise and protection areas, drawn over the image the canvas shows.
//
// MaskEditor is a plain object, not a widget: it owns no window, has no
// signals and receives nothing from Qt by itself. Its host (the preview
// canvas) creates one editor and
//   - hands it every press, move and release, with the pointer in integer
//     widget pixels and the image rectangle (where the image is drawn):
//       mouse_press    for each press the host does not take for itself; true
//                      means consumed, the host does nothing else with it;
//       mouse_move     for every move, also with no button held; true means a
//                      gesture took it and the host leaves the cursor alone;
//       cursor_for     for a move that mouse_move did not take; no value lets
//                      the host choose;
//       mouse_release  for every release;
//       hotspot_at     where its own handles (a divider) compete with the
//                      editor's: true means the editor's handle wins;
//       takes_press    on hover, whether a press there would be the editor's,
//                      so the cursor shows the action a press takes;
//   - calls paint after drawing the image, with its active painter;
//   - forwards every palette through apply_theme, then repaints itself.
// The editor answers through return values and the two callables given at
// construction: `on_repaint` (the host's deferred repaint) while a gesture
// runs, and `on_repaint` then `on_changed` once per completed change of the
// bound set (a deletion, the end of a move or resize, a committed rectangle or
// stroke).
//
// The editor edits the bound MaskSet in place and never copies it. All it
// stores is normalised to 0..1 of the image; pixel geometry is derived from
// the image rectangle on every call. The set's owner keeps it alive while it
// is bound and unbinds (set_masks(nullptr)) or rebinds before destroying it.

#include "anonymise/masking.h"
#include "ui/common/theme.h"

#include <QCursor>
#include <QPoint>
#include <QPointF>
#include <QRect>
#include <QString>
#include <QStringList>

#include <opencv2/core.hpp>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <vector>

class QColor;
class QPainter;

namespace vandrell {

class MaskEditor {
public:
  // Class scope rather than namespace scope: HANDLE is a Windows type name.
  static constexpr int HANDLE = 8;     // side of a corner handle; reach of a corner's hit zone
  static constexpr int DELETE_R = 9;   // radius of the round delete button
  static constexpr int MIN_RECT = 12;  // smallest side of a newly drawn rectangle that is kept
  static inline const QStringList RECT_TOOLS{"rect", "keep"};

  // Values of `tool`: no value (none selected; delete buttons and corner
  // handles still work), "brush", "erase", "rect" (extra areas) and "keep"
  // (protection areas).
  std::optional<QString> tool;
  // Radius of the brush and eraser on screen, in widget pixels.
  int brush_radius = 18;

  MaskEditor(std::function<void()> on_changed, std::function<void()> on_repaint);

  // The bound set, or null.
  MaskSet* masks() const { return masks_; }
  // Binds `masks` (null unbinds) and ends every gesture in progress without
  // adding anything to any set; tool, radius, palette and cursors stay.
  // Neither notifies nor repaints.
  void set_masks(MaskSet* masks);
  // Stored for later paints; does not repaint.
  void apply_theme(const Palette& palette);
  // A tool is selected.
  bool active() const { return tool.has_value(); }
  // A set is bound and not empty; deselected detections count.
  bool has_overlay() const;

  bool hotspot_at(QPoint pos, const QRect& rect) const;
  // mouse_press would take a press at `pos`; changes nothing.
  bool takes_press(QPoint pos, const QRect& rect) const;
  bool mouse_press(QPoint pos, const QRect& rect);
  bool mouse_move(QPoint pos, const QRect& rect);
  bool mouse_release(QPoint pos, const QRect& rect);
  std::optional<QCursor> cursor_for(QPoint pos, const QRect& rect);

  // The manual areas over the image. `committed_clip` (the unprocessed side
  // of a comparison) cuts what is already in the set; what is being drawn is
  // shown whole. Leaves the painter's clip as it was; pen and brush may change.
  void paint(QPainter& painter, const QRect& rect, const std::optional<QRect>& committed_clip = std::nullopt) const;

  // Where paint() draws the committed rectangles' delete buttons and corner
  // handles, in widget pixels, for an image at `rect`: what the canvas's tags keep clear of.
  std::vector<QRect> handle_rects(const QRect& rect) const;

  // The rectangle being drawn, corners in pointer order, once the pointer moved.
  const std::optional<RectMask>& rect_preview() const { return rect_preview_; }

  // Geometry, shared with the host's own hit tests. A position normalised to
  // the image rectangle and clamped to 0..1; an empty rectangle counts as 1 wide.
  static QPointF to_norm(QPoint pos, const QRect& rect);
  // Widget-pixel rectangle of a mask rectangle: edges and sides truncated,
  // sides at least 1.
  static QRect rect_px(const RectMask& r, const QRect& rect);
  // Top-left, top-right, bottom-left, bottom-right (Qt's inclusive edges).
  static std::array<QPoint, 4> corners(const QRect& rpx);
  // Centre of the delete button: the top-left corner.
  static QPoint delete_pos(const QRect& rpx);

private:
  // A rectangle's delete zone (zone 0) or corner zone (1 top-right,
  // 2 bottom-left, 3 bottom-right) under the pointer.
  struct Hit {
    std::vector<RectMask>* list;
    int index;
    int zone;
  };

  // Extra areas, then protection areas.
  std::array<std::pair<const char*, std::vector<RectMask>*>, 2> rect_lists() const;
  std::vector<RectMask>& list_for(const QString& tool_name) const;
  // The zone that acts, searched from the topmost painted rectangle down.
  std::optional<Hit> zone_at(QPoint pos, const QRect& rect) const;
  // The topmost rectangle of `list` whose interior holds the pointer, or -1.
  int interior_at(const std::vector<RectMask>& list, QPoint pos, const QRect& rect) const;
  bool rect_tool() const;
  void end_drag();
  void drag_rect_to(QPoint pos, const QRect& rect);
  void notify_changed();
  void repaint();
  const QCursor& circle_cursor(int radius);

  void paint_strokes(QPainter& painter, const QRect& rect, const std::vector<const BrushStroke*>& strokes,
                     const QColor& accent) const;
  void paint_rects(QPainter& painter, const QRect& rect, const std::vector<RectMask>& rects, const QColor& accent,
                   const QString& label, bool with_handles) const;
  static void paint_label(QPainter& painter, const QRect& rpx, const QColor& color, const QString& label);

  std::function<void()> on_changed_;
  std::function<void()> on_repaint_;
  MaskSet* masks_ = nullptr;
  Palette palette_;

  std::vector<cv::Point2d> stroke_;        // normalised points of the stroke being drawn
  std::optional<QPointF> rect_start_;      // normalised start of the rectangle being drawn
  std::optional<RectMask> rect_preview_;
  QString rect_kind_ = "rect";             // tool that started the rectangle being drawn
  std::vector<RectMask>* drag_list_ = nullptr;  // list of the bound set holding the dragged rectangle
  int drag_rect_ = -1;                     // its index; -1 when nothing is dragged
  int drag_corner_ = -1;                   // grabbed corner (1..3); -1 for a move
  QPointF drag_offset_;                    // grab point minus the moved rectangle's top-left
  QPointF drag_fixed_;                     // corner opposite the grabbed one, fixed for the whole resize
  std::map<int, QCursor> circle_cursors_;
};

}  // namespace vandrell
