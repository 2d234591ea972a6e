/*
 * Turns presses, moves and releases over the preview image into edits of a bound mask set, and
 * paints that set with the gesture in progress. A press starts one of three gestures: dragging a
 * rectangle, drawing a new one, or a brush or eraser stroke. Moves and releases find the running
 * gesture by testing the drag index, then the rectangle's start, then the stroke points. A drag
 * writes into the set as it goes, while a new rectangle or stroke is held apart until the release
 * adds it. Hit tests and painting share the same pixel geometry, so a handle acts where it is
 * drawn.
 */
#include "ui/canvas/mask_editor.h"

#include "services/i18n.h"

#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPixmap>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace vandrell {
namespace {

// Alpha out of 255: strokes cover about 43 %, rectangle fills (46) about 18 %, so the image stays
// visible beneath.
constexpr int STROKE_ALPHA = 110;
constexpr int FILL_ALPHA = 46;
constexpr int TAG_HEIGHT = 18;
const QColor DELETE_COLOR(0xd6, 0x45, 0x45);  // the same in both themes
const QColor TAG_TEXT_COLOR(0xff, 0xff, 0xff);

// Looked up on each call instead of being kept in a constant, which would be filled before the
// program has set its language.
QString tag_text() { return vandrell::tr("Schutzbereich"); }

QColor with_alpha(QColor c, int alpha) {
  c.setAlpha(alpha);
  return c;
}

// Truncation toward zero of a product that stays within the image rectangle
// for stored values; anything else is held inside int range first.
int trunc_px(double v) {
  // Infinities become 0 here too, not the limit; only finite values reach the clamp.
  if (!std::isfinite(v)) return 0;
  return static_cast<int>(std::clamp(v, -1.0e9, 1.0e9));
}

}  // namespace

// The dark palette holds until the host calls apply_theme.
MaskEditor::MaskEditor(std::function<void()> on_changed, std::function<void()> on_repaint)
    : on_changed_(std::move(on_changed)), on_repaint_(std::move(on_repaint)), palette_(DARK) {}

// The drag keeps a pointer into the old set's lists, so it has to end here, before a move could
// write through it.
void MaskEditor::set_masks(MaskSet* masks) {
  masks_ = masks;
  stroke_.clear();
  rect_start_.reset();
  rect_preview_.reset();
  end_drag();
}

void MaskEditor::apply_theme(const Palette& palette) { palette_ = palette; }

bool MaskEditor::has_overlay() const { return masks_ != nullptr && !masks_->is_empty(); }

// ---- geometry ---------------------------------------------------------------

QPointF MaskEditor::to_norm(QPoint pos, const QRect& rect) {
  // The divisor is the width, not the last pixel's offset: in an image 100 wide at x = 0, pixel 99
  // gives 0.99, and 1.0 is reached only by dragging to pixel 100 or beyond.
  const double x = static_cast<double>(pos.x() - rect.x()) / std::max(1, rect.width());
  const double y = static_cast<double>(pos.y() - rect.y()) / std::max(1, rect.height());
  return {std::min(std::max(x, 0.0), 1.0), std::min(std::max(y, 0.0), 1.0)};
}

// For an image at x = 10, 200 wide, a mask from 0.25 to 0.5 gives left = 10 + 50 = 60 and width
// 50. Normalising first keeps the sides positive for a preview whose corners are in pointer order.
QRect MaskEditor::rect_px(const RectMask& r, const QRect& rect) {
  const RectMask n = r.normalized();
  const int left = rect.x() + trunc_px(n.x1 * rect.width());
  const int top = rect.y() + trunc_px(n.y1 * rect.height());
  const int width = std::max(1, trunc_px((n.x2 - n.x1) * rect.width()));
  const int height = std::max(1, trunc_px((n.y2 - n.y1) * rect.height()));
  return {left, top, width, height};
}

// Qt's right() is left + width - 1, so a rectangle at 60 with width 50 has its right corners at
// 109.
std::array<QPoint, 4> MaskEditor::corners(const QRect& rpx) {
  return {QPoint(rpx.left(), rpx.top()), QPoint(rpx.right(), rpx.top()), QPoint(rpx.left(), rpx.bottom()),
          QPoint(rpx.right(), rpx.bottom())};
}

QPoint MaskEditor::delete_pos(const QRect& rpx) { return rpx.topLeft(); }

std::vector<QRect> MaskEditor::handle_rects(const QRect& rect) const {
  std::vector<QRect> out;
  if (masks_ == nullptr) return out;
  for (const auto& [name, list] : rect_lists()) {
    for (const RectMask& r : *list) {
      const QRect rpx = rect_px(r, rect);
      const QPoint dp = delete_pos(rpx);
      // The disc reaches 9 pixels each way from its centre pixel, hence 19. A corner square is 8
      // wide with a 2-pixel outline, which adds one pixel on each side, hence 10.
      out.emplace_back(dp.x() - DELETE_R, dp.y() - DELETE_R, 2 * DELETE_R + 1, 2 * DELETE_R + 1);
      for (const QPoint& c : corners(rpx)) out.emplace_back(c.x() - HANDLE / 2 - 1, c.y() - HANDLE / 2 - 1, HANDLE + 2, HANDLE + 2);
    }
  }
  return out;
}

// Needs a bound set, as list_for does: both go through masks_ unchecked, so callers test it first.
// The order matters to zone_at, which searches the first list first and so must find the one
// painted last there.
std::array<std::pair<const char*, std::vector<RectMask>*>, 2> MaskEditor::rect_lists() const {
  return {{{"rect", &masks_->rects}, {"keep", &masks_->keep_rects}}};
}

// Every name but "keep" leads to the extra areas.
std::vector<RectMask>& MaskEditor::list_for(const QString& tool_name) const {
  return tool_name == "keep" ? masks_->keep_rects : masks_->rects;
}

bool MaskEditor::rect_tool() const { return tool && RECT_TOOLS.contains(*tool); }

// Extra areas are painted over protection areas and later rectangles over
// earlier ones, so the search runs in that order from the top: the handle the
// user sees is the one that acts. A rectangle's delete zone comes before its
// corners; its top-left corner zone lies wholly inside the delete zone.
std::optional<MaskEditor::Hit> MaskEditor::zone_at(QPoint pos, const QRect& rect) const {
  for (const auto& [kind, list] : rect_lists()) {
    for (int i = static_cast<int>(list->size()) - 1; i >= 0; --i) {
      const QRect rpx = rect_px((*list)[i], rect);
      // Manhattan distance, so the zone is a diamond reaching 18 pixels along each axis. The
      // farthest point of a top-left corner zone is 8 + 8 = 16 away and so always inside it, which
      // is why the corner loop starts at 1.
      if ((pos - delete_pos(rpx)).manhattanLength() <= 2 * DELETE_R) return Hit{list, i, 0};
      const auto cs = corners(rpx);
      for (int c = 1; c < 4; ++c) {
        if (std::abs(pos.x() - cs[c].x()) <= HANDLE && std::abs(pos.y() - cs[c].y()) <= HANDLE) {
          return Hit{list, i, c};
        }
      }
    }
  }
  return std::nullopt;
}

int MaskEditor::interior_at(const std::vector<RectMask>& list, QPoint pos, const QRect& rect) const {
  // Backwards, because later rectangles are painted over earlier ones.
  for (int i = static_cast<int>(list.size()) - 1; i >= 0; --i) {
    if (rect_px(list[i], rect).contains(pos)) return i;
  }
  return -1;
}

// ---- pointer ----------------------------------------------------------------

bool MaskEditor::hotspot_at(QPoint pos, const QRect& rect) const {
  // Independent of the selected tool and of the image bounds, since delete buttons and corners
  // work without a tool and reach past the edge.
  return masks_ != nullptr && zone_at(pos, rect).has_value();
}

bool MaskEditor::takes_press(QPoint pos, const QRect& rect) const {
  if (masks_ == nullptr) return false;
  if (zone_at(pos, rect)) return true;
  // Has to agree with mouse_press. Interiors need no test: with a rectangle tool, a press inside
  // the image is taken either way, as a move or as a new rectangle.
  return rect.contains(pos) && (rect_tool() || tool == "brush" || tool == "erase");
}

bool MaskEditor::mouse_press(QPoint pos, const QRect& rect) {
  if (masks_ == nullptr) return false;

  // Zones before the image bounds: a handle at the image's edge is drawn
  // half outside it, and the outer half must act as it looks.
  if (const auto hit = zone_at(pos, rect)) {
    if (hit->zone == 0) {
      // A drag held by another button keeps its own rectangle.
      if (hit->list == drag_list_) {
        // Erasing shifts later entries down by one: with entry 3 being dragged, deleting entry 1
        // makes it entry 2. Deleting the dragged entry itself ends the drag.
        if (hit->index == drag_rect_) {
          end_drag();
        } else if (hit->index < drag_rect_) {
          --drag_rect_;
        }
      }
      hit->list->erase(hit->list->begin() + hit->index);
      notify_changed();
      return true;
    }
    const RectMask n = (*hit->list)[hit->index].normalized();
    drag_list_ = hit->list;
    drag_rect_ = hit->index;
    drag_corner_ = hit->zone;
    // The fixed point is the corner diagonally opposite: for the top-right corner it is the
    // bottom-left one, (x1, y2).
    switch (hit->zone) {
      case 1: drag_fixed_ = QPointF(n.x1, n.y2); break;
      case 2: drag_fixed_ = QPointF(n.x2, n.y1); break;
      default: drag_fixed_ = QPointF(n.x1, n.y1); break;
    }
    return true;
  }

  if (!rect.contains(pos)) return false;
  const QPointF p = to_norm(pos, rect);
  if (rect_tool()) {
    // Only rectangles of the selected tool's own kind can be moved by their interior; over one of
    // the other kind, a press starts a new rectangle.
    std::vector<RectMask>& list = list_for(*tool);
    if (const int i = interior_at(list, pos, rect); i >= 0) {
      const RectMask n = list[i].normalized();
      drag_list_ = &list;
      drag_rect_ = i;
      drag_corner_ = -1;
      // Kept so the rectangle does not jump to the pointer: grabbed at 0.30 with its left edge at
      // 0.25, it stays 0.05 behind.
      drag_offset_ = QPointF(p.x() - n.x1, p.y() - n.y1);
      return true;
    }
    rect_start_ = p;
    // Remembered so that a change of tool during the gesture still files the rectangle under the
    // kind it was started as.
    rect_kind_ = *tool;
    rect_preview_.reset();
    return true;
  }
  if (tool == "brush" || tool == "erase") {
    // The first point is stored at the press, so a click without a move still leaves a dot.
    stroke_ = {cv::Point2d(p.x(), p.y())};
    repaint();
    return true;
  }
  return false;
}

bool MaskEditor::mouse_move(QPoint pos, const QRect& rect) {
  if (masks_ == nullptr) return false;
  if (drag_rect_ >= 0) {
    drag_rect_to(pos, rect);
    return true;
  }
  if (rect_start_) {
    const QPointF p = to_norm(pos, rect);
    // Left in pointer order; it is normalised when drawn and when committed.
    rect_preview_ = RectMask{rect_start_->x(), rect_start_->y(), p.x(), p.y()};
    repaint();
    return true;
  }
  if (!stroke_.empty()) {
    const QPointF p = to_norm(pos, rect);
    stroke_.emplace_back(p.x(), p.y());
    repaint();
    return true;
  }
  return false;
}

void MaskEditor::drag_rect_to(QPoint pos, const QRect& rect) {
  // The lists belong to the set's owner; an entry gone behind the editor's
  // back ends the drag instead of writing past the list.
  if (drag_list_ == nullptr || drag_rect_ >= static_cast<int>(drag_list_->size())) {
    end_drag();
    return;
  }
  RectMask& entry = (*drag_list_)[drag_rect_];
  const QPointF p = to_norm(pos, rect);
  if (drag_corner_ < 0) {
    const RectMask r = entry.normalized();
    const double w = r.x2 - r.x1;
    const double h = r.y2 - r.y1;
    // Holding the left edge between 0 and 1 - w keeps the size when the pointer goes past the
    // border: with w = 0.4, pointer 0.9 and offset 0.1, the wanted 0.8 becomes 0.6 and the right
    // edge lands on 1.0.
    const double x1 = std::min(std::max(0.0, p.x() - drag_offset_.x()), 1.0 - w);
    const double y1 = std::min(std::max(0.0, p.y() - drag_offset_.y()), 1.0 - h);
    entry = RectMask{x1, y1, x1 + w, y1 + h};
  } else {
    // The opposite corner stays where it was at the press, also when the
    // pointer crosses it and the rectangle turns over.
    entry = RectMask{drag_fixed_.x(), drag_fixed_.y(), p.x(), p.y()}.normalized();
  }
  // Only a repaint: the set has already changed, but on_changed_ waits for the release.
  repaint();
}

// The release position counts only for a new rectangle, as its second corner. A drag keeps what
// the last move wrote, and a stroke ends at its last recorded point.
bool MaskEditor::mouse_release(QPoint pos, const QRect& rect) {
  if (masks_ == nullptr) return false;
  if (drag_rect_ >= 0) {
    end_drag();
    notify_changed();
    return true;
  }
  if (rect_start_) {
    const QPointF start = *rect_start_;
    rect_start_.reset();
    rect_preview_.reset();
    const QPointF p = to_norm(pos, rect);
    // Measured in widget pixels, so the limit depends on the zoom. On an image 400 by 300, a drag
    // of 0.05 by 0.02 is 20 by 6 pixels and is dropped, because both sides must reach 12.
    const double wpx = std::abs(p.x() - start.x()) * rect.width();
    const double hpx = std::abs(p.y() - start.y()) * rect.height();
    if (wpx >= MIN_RECT && hpx >= MIN_RECT) {
      list_for(rect_kind_).push_back(RectMask{start.x(), start.y(), p.x(), p.y()}.normalized());
      notify_changed();
    } else {
      // Takes the dropped preview off the screen; the set is unchanged, so no change is reported.
      repaint();
    }
    return true;
  }
  if (!stroke_.empty()) {
    BrushStroke stroke;
    stroke.points = std::exchange(stroke_, {});
    // Stored as a fraction of the image width, so the stroke scales with the image: 18 pixels at a
    // width of 600 is 0.03, which is drawn 36 pixels across there and 72 at a width of 1200.
    stroke.radius = static_cast<double>(brush_radius) / std::max(1, rect.width());
    stroke.erase = tool == "erase";
    masks_->strokes.push_back(std::move(stroke));
    notify_changed();
    return true;
  }
  return false;
}

std::optional<QCursor> MaskEditor::cursor_for(QPoint pos, const QRect& rect) {
  if (masks_ == nullptr) return std::nullopt;
  // Same precedence as a press: every zone before any interior.
  if (const auto hit = zone_at(pos, rect)) {
    switch (hit->zone) {
      case 0: return QCursor(Qt::PointingHandCursor);
      // The bottom-right corner moves along the falling diagonal, the other two along the rising
      // one.
      case 3: return QCursor(Qt::SizeFDiagCursor);
      default: return QCursor(Qt::SizeBDiagCursor);
    }
  }
  if (!rect.contains(pos)) return std::nullopt;
  if (tool == "brush" || tool == "erase") return circle_cursor(brush_radius);
  if (rect_tool()) {
    if (interior_at(list_for(*tool), pos, rect) >= 0) return QCursor(Qt::SizeAllCursor);
    return QCursor(Qt::CrossCursor);
  }
  return std::nullopt;
}

// Cursors are cached by radius, as this is asked for on hover moves. The returned reference stays
// valid when others are added, because a std::map does not move its entries.
const QCursor& MaskEditor::circle_cursor(int radius) {
  if (const auto it = circle_cursors_.find(radius); it != circle_cursors_.end()) return it->second;
  // The 4 extra pixels leave room for the ring's pen: radius 18 gives a pixmap of 40 with the
  // hotspot at 20.
  const int d = std::max(10, 2 * radius + 4);
  QPixmap pixmap(d, d);
  pixmap.fill(Qt::transparent);
  {
    // The inner scope ends this painter before the pixmap is handed to the cursor.
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(Qt::NoBrush);
    const QPointF centre(d / 2.0, d / 2.0);
    // A wide dark ring under a thin light one keeps the circle visible on bright and dark images
    // alike.
    p.setPen(QPen(QColor(0, 0, 0, 170), 3));
    p.drawEllipse(centre, radius, radius);
    p.setPen(QPen(QColor(255, 255, 255, 230), 1.6));
    p.drawEllipse(centre, radius, radius);
  }
  const int h = d / 2;
  return circle_cursors_.emplace(radius, QCursor(pixmap, h, h)).first->second;
}

// The offset and the fixed corner may keep old values: a press sets the one its drag will read.
void MaskEditor::end_drag() {
  drag_list_ = nullptr;
  drag_rect_ = -1;
  drag_corner_ = -1;
}

void MaskEditor::repaint() {
  if (on_repaint_) on_repaint_();
}

// Callers finish editing the set before they call this, so on_changed_ sees the completed change.
void MaskEditor::notify_changed() {
  repaint();
  if (on_changed_) on_changed_();
}

// ---- painting ---------------------------------------------------------------

void MaskEditor::paint(QPainter& painter, const QRect& rect, const std::optional<QRect>& committed_clip) const {
  if (masks_ == nullptr) return;
  const QColor accent = qcolor(palette_.accent);
  const QColor keep = qcolor(palette_.ok);

  std::optional<BrushStroke> current;
  if (!stroke_.empty()) {
    current = BrushStroke{stroke_, static_cast<double>(brush_radius) / std::max(1, rect.width()), tool == "erase"};
  }

  // With no committed strokes a live eraser has nothing to clear, so it is not painted at all.
  if (!masks_->strokes.empty()) {
    std::vector<const BrushStroke*> committed;
    committed.reserve(masks_->strokes.size() + 1);
    for (const BrushStroke& s : masks_->strokes) committed.push_back(&s);
    // A live eraser clears the committed strokes in their own overlay.
    if (current && current->erase) committed.push_back(&*current);
    painter.save();
    if (committed_clip) painter.setClipRect(*committed_clip);
    paint_strokes(painter, rect, committed, accent);
    painter.restore();
  }
  // A live brush stroke gets its own overlay outside the clip, so it shows whole even across the
  // comparison's border.
  if (current && !current->erase) paint_strokes(painter, rect, {&*current}, accent);

  if (!masks_->rects.empty() || !masks_->keep_rects.empty()) {
    painter.save();
    if (committed_clip) painter.setClipRect(*committed_clip);
    // Protection areas first, extra areas over them; zone_at searches in the reverse of this
    // order, and the two must change together.
    paint_rects(painter, rect, masks_->keep_rects, keep, tag_text(), true);
    paint_rects(painter, rect, masks_->rects, accent, QString(), true);
    painter.restore();
  }

  if (rect_preview_) {
    const bool is_keep = rect_kind_ == "keep";
    // No handles yet, since the rectangle is not in the set and zone_at cannot find it.
    paint_rects(painter, rect, {*rect_preview_}, is_keep ? keep : accent, is_keep ? tag_text() : QString(), false);
  }
}

void MaskEditor::paint_strokes(QPainter& painter, const QRect& rect, const std::vector<const BrushStroke*>& strokes,
                               const QColor& accent) const {
  if (strokes.empty() || rect.isEmpty()) return;
  // Each stroke is composed over the earlier ones of the same overlay, so an
  // eraser clears only painted strokes and never the image beneath.
  const qreal dpr = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
  // Sized in device pixels but drawn in widget pixels: an image of 400 by 300 at a ratio of 2 gets
  // an overlay of 800 by 600, which keeps strokes sharp.
  QPixmap overlay(rect.size() * dpr);
  overlay.setDevicePixelRatio(dpr);
  overlay.fill(Qt::transparent);
  {
    QPainter p(&overlay);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(Qt::NoBrush);
    const QColor colour = with_alpha(accent, STROKE_ALPHA);
    for (const BrushStroke* stroke : strokes) {
      // front() below needs at least one point.
      if (stroke->points.empty()) continue;
      p.setPen(QPen(colour, stroke->radius * 2.0 * rect.width(), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.setCompositionMode(stroke->erase ? QPainter::CompositionMode_Clear : QPainter::CompositionMode_SourceOver);
      // Relative to the overlay's own corner; the image's position is added once, when the overlay
      // is drawn.
      const auto at = [&rect](const cv::Point2d& pt) { return QPointF(pt.x * rect.width(), pt.y * rect.height()); };
      QPainterPath path(at(stroke->points.front()));
      for (std::size_t i = 1; i < stroke->points.size(); ++i) path.lineTo(at(stroke->points[i]));
      // A single point still shows as a dot of the stroke's diameter.
      if (stroke->points.size() == 1) path.lineTo(at(stroke->points.front()) + QPointF(0.01, 0.0));
      // One path per stroke, so a stroke that crosses itself does not get denser at the crossing.
      p.drawPath(path);
    }
  }
  painter.drawPixmap(rect.topLeft(), overlay);
}

void MaskEditor::paint_rects(QPainter& painter, const QRect& rect, const std::vector<RectMask>& rects,
                             const QColor& accent, const QString& label, bool with_handles) const {
  const QColor surface = qcolor(palette_.surface);
  for (const RectMask& r : rects) {
    const QRect rpx = rect_px(r, rect);
    painter.fillRect(rpx, with_alpha(accent, FILL_ALPHA));
    // Set again for each rectangle, because the handles of the one before leave another pen and
    // brush behind.
    painter.setPen(QPen(accent, 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(rpx);
    if (!label.isEmpty()) paint_label(painter, rpx, accent, label);
    if (!with_handles) continue;

    painter.setPen(QPen(accent, 2));
    painter.setBrush(surface);
    for (const QPoint& c : corners(rpx)) {
      painter.drawRect(c.x() - HANDLE / 2, c.y() - HANDLE / 2, HANDLE, HANDLE);
    }
    // Drawn after the corner squares, so the disc of radius 9 covers the top-left square, whose
    // outline reaches about 7 pixels from the centre at its corners.
    const QPoint dp = delete_pos(rpx);
    painter.setBrush(DELETE_COLOR);
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(dp, DELETE_R, DELETE_R);
    painter.setPen(QPen(TAG_TEXT_COLOR, 2));
    painter.drawLine(dp.x() - 4, dp.y() - 4, dp.x() + 4, dp.y() + 4);
    painter.drawLine(dp.x() - 4, dp.y() + 4, dp.x() + 4, dp.y() - 4);
  }
}

void MaskEditor::paint_label(QPainter& painter, const QRect& rpx, const QColor& color, const QString& label) {
  QFont font = painter.font();
  font.setPointSize(9);
  font.setBold(true);
  painter.save();
  painter.setFont(font);
  // 6 pixels of padding on each side of the text.
  const int width = QFontMetrics(font).horizontalAdvance(label) + 12;
  const int x = rpx.left() + DELETE_R + 6;
  // The label starts 15 pixels in, clear of the delete button, and is left out where it does not
  // fit: a text 80 wide needs a rectangle at least 92 + 15 = 107 wide and 18 high.
  if (width + DELETE_R + 6 <= rpx.width() && rpx.height() >= TAG_HEIGHT) {
    painter.fillRect(x, rpx.top(), width, TAG_HEIGHT, color);
    painter.setPen(TAG_TEXT_COLOR);
    painter.drawText(x + 6, rpx.top() + 13, label);
  }
  painter.restore();
}

}  // namespace vandrell
