/*
 * Shows one image, or an original and its processed result split by a divider, with detection
 * frames, the editor's overlay and a video strip, and turns mouse input into state changes and
 * signals. Setters store their input, drop the scaled pixmaps where the picture changed and ask
 * for a repaint. The paint pass rebuilds missing pixmaps and records image_rect_, which the hit
 * tests then share with the drawing. A press is classified by press_action_at and starts a drag,
 * an editor gesture or an immediate action; moves continue a drag and the release ends it.
 * Detections, source boxes and exempt indices are tied together by list position, so a new
 * detection list has to replace or drop the others.
 */
#include "ui/canvas/preview_widget.h"

#include "ui/canvas/canvas_pixels.h"
#include "ui/canvas/tag_placement.h"

#include "services/i18n.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QPolygon>
#include <QPolygonF>
#include <QResizeEvent>
#include <QStaticText>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>

namespace vandrell {

using canvas::clamp01;
using canvas::trunc_px;

// Looked up by a detection's class_name. A class without an entry here is shown under its own
// name, so a new detector class still gets a tag.
const std::map<std::string, QString> CLASS_LABELS_DE{
    {"person", QStringLiteral("Person")},
    {"vehicle", QStringLiteral("Fahrzeug")},
    {"bike", QStringLiteral("Zweirad")},
    {"head", QStringLiteral("Kopf")},
};

namespace {

const QString& en_dash_sep() {
  static const QString sep = QStringLiteral(" – ");
  return sep;
}

}  // namespace

namespace detail {

// The tags of one paint repeat a handful of labels; laying each out once
// keeps a frame-heavy paint cheap.
class TagTexts {
public:
  // Keeps the ascent because static text is positioned by its top-left corner, while callers think
  // in baselines.
  TagTexts(const QFont& font, const QFontMetrics& fm) : font_(font), ascent_(fm.ascent()) {}
  // `baseline` as drawText takes it.
  void draw(QPainter& painter, QPoint baseline, const QString& text) {
    auto it = cache_.find(text);
    if (it == cache_.end()) {
      QStaticText st(text);
      // Without this Qt guesses whether a text is rich text; a class name with markup characters
      // has to appear as written.
      st.setTextFormat(Qt::PlainText);
      // Lays the text out now for this font. The painter needs the same font set when drawing,
      // otherwise Qt lays the text out again; paint_boxes sets it before the first draw.
      st.prepare(QTransform(), font_);
      it = cache_.emplace(text, std::move(st)).first;
    }
    // With a baseline at y 113 and an ascent of 11, the text's top goes to y 102.
    painter.drawStaticText(QPointF(baseline.x(), baseline.y() - ascent_), it->second);
  }

private:
  QFont font_;
  int ascent_;
  std::map<QString, QStaticText> cache_;
};

}  // namespace detail

using detail::TagTexts;

QImage bgr_to_qimage(const cv::Mat& image) {
  cv::Mat rgb;
  cv::cvtColor(image, rgb, cv::COLOR_BGR2RGB);
  // The row stride is passed because QImage otherwise assumes rows padded to 4 bytes: 5 pixels
  // take 15 bytes in a packed cv::Mat, but QImage would step 16 and skew the picture.
  const QImage view(rgb.data, rgb.cols, rgb.rows, static_cast<qsizetype>(rgb.step), QImage::Format_RGB888);
  // The view borrows rgb's buffer, which dies with this function.
  return view.copy();
}



// ---- construction and content ----------------------------------------------

PreviewWidget::PreviewWidget(QWidget* parent)
    : QWidget(parent),
      editor([this] { emit masks_changed(); }, [this] { update(); }),
      palette_(DARK),
      hint_(vandrell::tr("Ziehe Fotos oder Videos hierher")) {
  // By name too, for queued connections and QVariant look-ups.
  static const int range_type = qRegisterMetaType<std::optional<FrameRange>>("std::optional<vandrell::FrameRange>");
  (void)range_type;
  // Moves have to arrive with no button held too, or the hover cursor in mouseMoveEvent would not
  // follow the pointer.
  setMouseTracking(true);
  setMinimumSize(320, 220);
  // A Tab stop and a click target for the keys of a video (Space plays).
  setFocusPolicy(Qt::StrongFocus);
}

// The focus ring is part of the paint pass, so gaining or losing focus needs a repaint.
void PreviewWidget::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  update();
}

void PreviewWidget::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  update();
}

// The scaled pixmaps hold no palette colours and stay valid; the cached overlay notices the new
// palette by comparing it.
void PreviewWidget::apply_theme(const Palette& palette) {
  palette_ = palette;
  editor.apply_theme(palette);
  update();
}

// Drops the content and the video, but keeps the divider position, the overlay switch and the
// palette for the next image.
void PreviewWidget::clear() {
  original_.reset();
  processed_.reset();
  detections_.clear();
  detection_sources_.clear();
  exempt_.clear();
  exempt_covered_.clear();
  timeline_.clear_video();
  show_boxes_ = true;
  is_video_ = false;
  hint_ = vandrell::tr("Ziehe Fotos oder Videos hierher");
  invalidate();
  update();
}

void PreviewWidget::set_hint(const QString& text) {
  hint_ = text;
  update();
}

// Detections that are not passed count as none here, whereas set_compare keeps the previous ones.
// Dropping processed_ is what returns the canvas to the single view.
void PreviewWidget::set_original(const cv::Mat& image, bool is_video,
                                 const std::optional<std::vector<Detection>>& detections) {
  original_ = image;
  processed_.reset();
  detections_ = detections.value_or(std::vector<Detection>{});
  detection_sources_.clear();
  exempt_.clear();
  exempt_covered_.clear();
  show_boxes_ = true;
  is_video_ = is_video;
  hint_.clear();
  invalidate();
  update();
}

// Leaves is_video_ as it was, so a comparison of a video frame keeps the strip that set_original
// turned on.
void PreviewWidget::set_compare(const cv::Mat& original, const cv::Mat& processed,
                                const std::optional<std::vector<Detection>>& detections,
                                const std::optional<std::vector<Box>>& sources,
                                const std::optional<std::set<int>>& exempt) {
  original_ = original;
  processed_ = processed;
  if (detections) {
    detections_ = *detections;
    // Sources are read with a detection's index, so a list of another length is dropped whole: 3
    // detections with 2 sources leave none, and the frames are then drawn but do not react to
    // clicks.
    if (sources && sources->size() == detections->size()) {
      detection_sources_ = *sources;
    } else {
      detection_sources_.clear();
    }
    exempt_ = exempt.value_or(std::set<int>{});
    // These indices point into the detection list just replaced.
    exempt_covered_.clear();
  }
  // Affects the single view, which also appears here when the processed image has no pixels; the
  // comparison draws its frames by show_overlays_ instead.
  show_boxes_ = false;
  hint_.clear();
  invalidate();
  update();
}

void PreviewWidget::set_split(double position) {
  // Kept as a fraction of the picture's width, so the divider stays at the same image content when
  // the widget is resized.
  split_ = clamp01(position);
  update();
}

void PreviewWidget::set_show_overlays(bool show) {
  show_overlays_ = show;
  update();
}

// ---- timeline setters -------------------------------------------------------

void PreviewWidget::set_scrub_position(double position) {
  timeline_.set_position(position);
  update();
}

void PreviewWidget::set_video_info(double frame_count, double fps, std::vector<double> starts) {
  timeline_.set_video_info(frame_count, fps, std::move(starts));
  update();
}

void PreviewWidget::set_range(const std::optional<FrameRange>& frame_range) {
  timeline_.set_range(frame_range);
  update();
}

void PreviewWidget::set_playing(bool playing) {
  timeline_.set_playing(playing);
  update();
}

void PreviewWidget::set_timeline_marks(const Marks& marks) {
  timeline_.set_marks(marks);
  update();
}

// ---- geometry ---------------------------------------------------------------

QRect PreviewWidget::content_rect() const {
  const QRect r = rect();
  if (!is_video_) return r;
  return QRect(r.x(), r.y(), r.width(), r.height() - TIMELINE_H);
}

// Computed for a still image as well, so painting and press handling ask is_video_ before they use
// it.
QRect PreviewWidget::timeline_rect() const {
  const QRect r = rect();
  return QRect(r.x(), r.height() - TIMELINE_H, r.width(), TIMELINE_H);
}

std::optional<QString> PreviewWidget::range_marker_at(QPoint pos) const {
  if (!is_video_) return std::nullopt;
  return timeline_.range_marker_at(pos, timeline_rect(), font());
}









// Centre of the grip, which follows the divider but stops a radius short of the picture's edges.
// For a picture at x 10 and 400 wide, split 0 gives 21 rather than 10, and split 1 gives 398
// rather than 410. On a picture narrower than the grip the left limit wins, since it is applied
// last.
int PreviewWidget::handle_center_x() const {
  const QRect& r = image_rect_;
  int x = r.x() + trunc_px(r.width() * split_);
  x = std::min(x, r.right() - HANDLE_R);
  return std::max(x, r.left() + HANDLE_R);
}

// Tests the true divider position, not the clamped grip centre, with 14 pixels of reach to either
// side and only within the picture.
bool PreviewWidget::split_hit(QPoint pos) const {
  if (px_processed_.isNull()) return false;
  const int x = image_rect_.x() + trunc_px(image_rect_.width() * split_);
  return std::abs(pos.x() - x) <= 14 && image_rect_.contains(pos);
}

// A square around the grip's centre, 11 + 5 = 16 pixels to each side, so the grip can be caught
// slightly outside its circle.
bool PreviewWidget::split_handle_hit(QPoint pos) const {
  if (px_processed_.isNull()) return false;
  return std::abs(pos.x() - handle_center_x()) <= HANDLE_R + 5 &&
         std::abs(pos.y() - image_rect_.center().y()) <= HANDLE_R + 5;
}

int PreviewWidget::detection_at(QPoint pos) const {
  // An empty image_rect_ contains no point, so this test also keeps the divisions by its size
  // below from dividing by zero.
  if (!original_ || detection_sources_.empty() || !show_overlays_ || !image_rect_.contains(pos)) return -1;
  const QRect& r = image_rect_;
  if (!px_processed_.isNull()) {
    // No frames are drawn right of the divider.
    if (pos.x() > r.x() + trunc_px(r.width() * split_)) return -1;
  } else if (!show_boxes_) {
    return -1;
  }
  // From widget pixels to image pixels: a picture 4000 wide drawn 800 wide at x 10 maps a click at
  // x 210 to (210 - 10) * 4000 / 800 = 1000.
  const double px = (pos.x() - r.x()) * static_cast<double>(original_->cols) / r.width();
  const double py = (pos.y() - r.y()) * static_cast<double>(original_->rows) / r.height();
  int best = -1;
  double best_area = 0.0;
  for (int i = 0; i < static_cast<int>(detections_.size()); ++i) {
    const Box& b = detections_[i].bbox;
    if (b.x1 <= px && px <= b.x2 && b.y1 <= py && py <= b.y2) {
      // The smallest box wins, so a head inside a person's frame can still be reached; on equal
      // areas the earlier detection stays.
      const double area = static_cast<double>(b.x2 - b.x1) * (b.y2 - b.y1);
      if (best < 0 || area < best_area) {
        best = i;
        best_area = area;
      }
    }
  }
  return best;
}

bool PreviewWidget::is_skipped(int index) const {
  const MaskSet* masks = editor.masks();
  // Exempt comes first: such a detection is never reported as skipped, and the drawing order in
  // paint_boxes relies on that.
  if (masks == nullptr || !original_ || exempt_.count(index) > 0) return false;
  // Checking against the sources is enough for detections_ as well, because the source list is
  // either empty or equally long.
  if (index < 0 || index >= static_cast<int>(detection_sources_.size())) return false;
  return masks->skips(detection_sources_[index], detections_[index].class_name, original_->cols, original_->rows);
}

// Narrower than is_skipped, which also covers protected areas; the exempt set is not consulted
// here.
bool PreviewWidget::is_ignored(int index) const {
  const MaskSet* masks = editor.masks();
  if (masks == nullptr || !original_) return false;
  if (index < 0 || index >= static_cast<int>(detection_sources_.size())) return false;
  return masks->is_ignored(detection_sources_[index], detections_[index].class_name, original_->cols,
                           original_->rows);
}

// ---- painting ---------------------------------------------------------------

void PreviewWidget::invalidate() {
  // A null original pixmap makes the next paint rebuild both. Until then the hit tests for the
  // divider also answer no, as they look at px_processed_.
  px_original_ = QPixmap();
  px_processed_ = QPixmap();
}

// No update() is needed, since Qt sends a paint event after a resize.
void PreviewWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  invalidate();
}

void PreviewWidget::rebuild_pixmaps() {
  const QRect area = content_rect().adjusted(10, 10, -10, -10);
  // Leaves the pixmaps null and image_rect_ as it was, so the next paint tries again.
  if (!original_ || area.width() < 10 || area.height() < 10 || original_->rows == 0 || original_->cols == 0) return;
  const double w = original_->cols;
  const double h = original_->rows;
  // The tighter side decides, which keeps the proportions. A 1920 x 1080 image in a 780 x 580 area
  // gets min(0.406, 0.537), so it is drawn 780 x 438 with 71 pixels free above.
  const double scale = std::min(area.width() / w, area.height() / h);
  // At least one pixel, since a very long and thin image could otherwise truncate to a width or
  // height of 0.
  const int tw = std::max(1, static_cast<int>(w * scale));
  const int th = std::max(1, static_cast<int>(h * scale));
  image_rect_ = QRect(area.x() + (area.width() - tw) / 2, area.y() + (area.height() - th) / 2, tw, th);
  px_original_ =
      QPixmap::fromImage(bgr_to_qimage(*original_)).scaled(tw, th, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  // An anonymised image without pixels shows as the single view rather than failing the paint.
  if (processed_ && !processed_->empty()) {
    // Scaled to the original's target size whatever its own size is, so both halves line up at the
    // divider.
    px_processed_ = QPixmap::fromImage(bgr_to_qimage(*processed_))
                        .scaled(tw, th, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  } else {
    px_processed_ = QPixmap();
  }
}

void PreviewWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillRect(rect(), qcolor(palette_.canvas));
  if (!original_) {
    paint_hint(painter);
    if (is_video_) timeline_.paint(painter, timeline_rect(), palette_, font());
    paint_focus_ring(painter);
    return;
  }
  if (px_original_.isNull()) rebuild_pixmaps();
  // Read after the rebuild, which may just have moved it.
  const QRect r = image_rect_;
  std::optional<QRect> left_part;
  // Without a pixmap (an image without pixels) only the overlay and the strip are drawn.
  if (!px_original_.isNull()) {
    if (!px_processed_.isNull()) {
      const int split_x = r.x() + trunc_px(r.width() * split_);
      left_part = QRect(r.x(), r.y(), split_x - r.x(), r.height());
      // QRect::right() is the last pixel inside, hence the + 1. With x 10, width 400 and split 0.5
      // the left part covers 10 to 209 and the right part 210 to 409.
      const QRect right_part(split_x, r.y(), r.right() - split_x + 1, r.height());
      painter.drawPixmap(r.topLeft(), px_original_);
      if (!detections_.empty() && show_overlays_) {
        painter.save();
        // The clip does more than cut the frames at the divider: paint_boxes reads it back to keep
        // the tags in the visible part.
        painter.setClipRect(*left_part);
        paint_boxes(painter, r);
        painter.restore();
      }
      painter.save();
      painter.setClipRect(right_part);
      // Drawn at the same origin as the original and cut by the clip, so moving the divider needs
      // no new scaling.
      painter.drawPixmap(r.topLeft(), px_processed_);
      painter.restore();
      paint_split_handle(painter, split_x, r);
      paint_corner_labels(painter, r);
    } else {
      painter.drawPixmap(r.topLeft(), px_original_);
      if (show_boxes_) paint_boxes(painter, r);
    }
  }
  paint_editor(painter, r, left_part);
  // The grip takes a press before anything under it, so it is drawn on top.
  if (left_part) paint_split_grip(painter, r);
  if (is_video_) timeline_.paint(painter, timeline_rect(), palette_, font());
  paint_focus_ring(painter);
}

void PreviewWidget::paint_focus_ring(QPainter& painter) {
  if (!hasFocus()) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setPen(QPen(qcolor(palette_.accent), 2));
  painter.setBrush(Qt::NoBrush);
  // Moved in by one pixel so that the 2 pixel pen stays within the widget.
  painter.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
  painter.restore();
}

void PreviewWidget::paint_editor(QPainter& painter, const QRect& rect, const std::optional<QRect>& committed_clip) {
  const MaskSet* masks = editor.masks();
  if (editor_gesture_ || masks == nullptr) {
    // Dropped during a gesture, so the first paint after the release draws the finished areas
    // afresh.
    overlay_cache_.reset();
    editor.paint(painter, rect, committed_clip);
    return;
  }
  // Without a gesture everything the editor draws is committed, so the
  // whole overlay takes the committed clip. Repainting a file's strokes on
  // every divider move or video frame would cost far more than a blit.
  const bool fresh = overlay_cache_ && overlay_cache_->bound == masks && overlay_cache_->image_rect == rect &&
                     overlay_cache_->palette == palette_ && overlay_cache_->font == font() &&
                     overlay_cache_->masks == *masks;
  if (!fresh) {
    // Delete buttons and handles reach a little past the image's edges.
    constexpr int margin = 16;
    const QRect area = rect.adjusted(-margin, -margin, margin, margin).intersected(this->rect());
    // The pixmap is allocated in device pixels and drawn in widget pixels, which keeps the overlay
    // sharp on scaled displays.
    const qreal dpr = devicePixelRatioF();
    // Holds a copy of the mask set besides its address: the address reveals that another set was
    // bound, the copy that the same set was edited in place.
    OverlayCache cache{QPixmap(area.size() * dpr), area.topLeft(), masks, *masks, rect, palette_, font()};
    cache.pixmap.setDevicePixelRatio(dpr);
    cache.pixmap.fill(Qt::transparent);
    {
      // The inner block ends this painter before the pixmap is moved into the cache; a pixmap must
      // not be handed on while it is being painted.
      QPainter p(&cache.pixmap);
      p.setRenderHint(QPainter::Antialiasing);
      // A painter on a pixmap does not start with the widget's font.
      p.setFont(font());
      // The editor paints in widget coordinates. With the picture at x 50 the area starts at 34,
      // so widget x 50 lands at pixmap x 16.
      p.translate(-area.topLeft());
      // Painted without the committed clip, which is applied when the cache is drawn; the cache
      // thus stays usable while the divider moves.
      editor.paint(p, rect);
    }
    overlay_cache_ = std::move(cache);
  }
  painter.save();
  if (committed_clip) painter.setClipRect(*committed_clip);
  painter.drawPixmap(overlay_cache_->origin, overlay_cache_->pixmap);
  painter.restore();
}

void PreviewWidget::paint_hint(QPainter& painter) {
  painter.setPen(qcolor(palette_.text_muted));
  QFont f = font();
  f.setPointSize(13);
  painter.setFont(f);
  painter.drawText(content_rect().adjusted(24, 0, -24, 0), Qt::AlignCenter | Qt::TextWordWrap, hint_);
}

void PreviewWidget::paint_split_handle(QPainter& painter, int x, const QRect& rect) {
  painter.setPen(QPen(qcolor(palette_.accent), 2));
  painter.drawLine(x, rect.top(), x, rect.bottom());
}

void PreviewWidget::paint_split_grip(QPainter& painter, const QRect& rect) {
  const QColor accent = qcolor(palette_.accent);
  painter.setPen(QPen(accent, 2));
  // The same centre that split_handle_hit tests, so the grip is caught where it is seen.
  const int cx = handle_center_x();
  const int cy = rect.center().y();
  painter.setBrush(accent);
  painter.drawEllipse(QPoint(cx, cy), HANDLE_R, HANDLE_R);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor("#ffffff"));
  painter.drawPolygon(QPolygon({QPoint(cx - 3, cy - 4), QPoint(cx - 7, cy), QPoint(cx - 3, cy + 4)}));
  painter.drawPolygon(QPolygon({QPoint(cx + 3, cy - 4), QPoint(cx + 7, cy), QPoint(cx + 3, cy + 4)}));
}

namespace {

constexpr int PILL_H = 20;

// Used for measuring in corner_label_rects and for drawing in corner_pill; both need the same font
// or the text would not fit its pill.
QFont pill_font(QFont f) {
  f.setPointSize(8);
  f.setBold(true);
  return f;
}

}  // namespace

std::pair<QRect, QRect> PreviewWidget::corner_label_rects(const QRect& picture) const {
  const QFontMetrics fm(pill_font(font()));
  // The 16 extra pixels leave 8 on either side of the text.
  const int wl = fm.horizontalAdvance(vandrell::tr("ORIGINAL")) + 16;
  const int wr = fm.horizontalAdvance(vandrell::tr("ANONYMISIERT")) + 16;
  const QRect& r = picture;
  const QRect area = content_rect();
  constexpr int inset = 8;
  constexpr int gap = 4;
  // Inside while the two cover at most half the picture's width and a small
  // part of its height, so the picture stays what one looks at.
  if (2 * (inset + wl + inset + wr + inset) <= r.width() && r.height() >= 6 * PILL_H) {
    // With labels 80 and 110 wide this case needs a picture at least 2 * (8 + 80 + 8 + 110 + 8) =
    // 428 wide and 120 high.
    const int y = r.top() + inset;
    return {QRect(r.left() + inset, y, wl, PILL_H), QRect(r.right() + 1 - inset - wr, y, wr, PILL_H)};
  }
  // Above the picture, over its two ends.
  if (r.top() - area.top() >= PILL_H + gap && wl + gap + wr <= r.width()) {
    const int y = r.top() - gap - PILL_H;
    return {QRect(r.left(), y, wl, PILL_H), QRect(r.right() + 1 - wr, y, wr, PILL_H)};
  }
  // Beside it, at its top, each on the side it names.
  if (r.left() - area.left() >= wl + gap && area.right() - r.right() >= wr + gap) {
    return {QRect(r.left() - gap - wl, r.top(), wl, PILL_H), QRect(r.right() + 1 + gap, r.top(), wr, PILL_H)};
  }
  // No room outside: inside, the second one under the first where they would meet.
  const QRect left(r.left() + inset, r.top() + inset, wl, PILL_H);
  // In a picture 150 wide starting at 0, with labels 80 and 110 wide, the right pill would begin
  // at 32 while the left one ends at 87, so it moves down to 5 pixels past the left one's last
  // row.
  QRect right(r.right() + 1 - inset - wr, r.top() + inset, wr, PILL_H);
  if (right.left() < left.right() + 1 + gap) right.moveTop(left.bottom() + 1 + gap);
  return {left, right};
}

void PreviewWidget::paint_corner_labels(QPainter& painter, const QRect& rect) {
  const auto [left, right] = corner_label_rects(rect);
  corner_pill(painter, vandrell::tr("ORIGINAL"), left);
  corner_pill(painter, vandrell::tr("ANONYMISIERT"), right);
}

void PreviewWidget::corner_pill(QPainter& painter, const QString& text, const QRect& pill) {
  painter.setFont(pill_font(font()));
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0, 0, 0, 150));
  painter.drawRoundedRect(pill, 5, 5);
  painter.setPen(QColor("#ffffff"));
  painter.drawText(pill, Qt::AlignCenter, text);
}

// Needs an original with pixels, as it divides by its size; paintEvent ensures this by asking for
// a built pixmap first. Works in steps: project the boxes, sort them, place the tags, then draw
// frames and finally tags.
void PreviewWidget::paint_boxes(QPainter& painter, const QRect& rect) {
  const std::map<std::string, QColor> class_colors{
      {"person", qcolor(palette_.box_person)},
      {"head", qcolor(palette_.box_person)},
      {"vehicle", qcolor(palette_.box_vehicle)},
      {"bike", qcolor(palette_.box_bike)},
  };
  const QColor muted = qcolor(palette_.text_muted);
  const QColor accent = qcolor(palette_.accent);
  // Widget pixels per image pixel. At 0.5 a box from x 100 to 351 starts 50 pixels into the
  // picture and is 125 wide, the half pixel being cut off.
  const double sx = rect.width() / static_cast<double>(original_->cols);
  const double sy = rect.height() / static_cast<double>(original_->rows);

  QFont f = font();
  f.setPointSize(9);
  f.setBold(true);
  painter.setFont(f);
  const QFontMetrics fm(f);
  TagTexts texts(f, fm);
  std::map<QString, int> widths;
  tag_rects_.clear();
  badge_rects_.clear();
  // The badges over the picture are taken; tags go where the picture is not clipped away.
  if (!px_processed_.isNull()) {
    const auto [left, right] = corner_label_rects(rect);
    badge_rects_ = {left, right};
  }
  // So are the user's rectangles' delete buttons and handles, drawn over the tags.
  const std::vector<QRect> handles = editor.handle_rects(rect);
  badge_rects_.insert(badge_rects_.end(), handles.begin(), handles.end());
  const QRect clip = painter.hasClipping() ? painter.clipBoundingRect().toAlignedRect() : rect;
  // The part of the picture where a tag can be seen: with a picture 400 wide and the divider at
  // 0.25, the leftmost 100 pixels.
  const QRect area = rect & clip;

  const int n = static_cast<int>(detections_.size());
  std::vector<QRect> frames(n);
  for (int i = 0; i < n; ++i) {
    const Box& b = detections_[i].bbox;
    frames[i] = QRect(rect.left() + trunc_px(b.x1 * sx), rect.top() + trunc_px(b.y1 * sy),
                      trunc_px((b.x2 - b.x1) * sx), trunc_px((b.y2 - b.y1) * sy));
  }
  // Normal frames first, then skipped, then exempt, each in list order, so
  // nothing is ever drawn over a followed person's frame.
  std::vector<std::pair<bool, bool>> keys(n);
  // Pairs compare by their first member, then the second, so (false, false) sorts before (false,
  // true) before (true, false). Both true cannot occur, as is_skipped answers false for an exempt
  // index.
  for (int i = 0; i < n; ++i) keys[i] = {exempt_.count(i) > 0, is_skipped(i)};
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&keys](int a, int b) { return keys[a] < keys[b]; });

  // The tags are placed before anything is drawn, a followed person's first:
  // a tag never lies on another tag, a badge or a rectangle's handle, nor on
  // another box, nor on its own box but at the top of a large one; where
  // the whole label finds no place its short form is tried, and a tag with
  // no place at all is not drawn (the frame's colour still says it).
  struct Tag {
    QRect rect;
    QString label;
    QColor color;
  };
  std::vector<std::optional<Tag>> tags(n);
  const auto color_of = [&](int i) {
    if (keys[i].first) return qcolor(exempt_covered_.count(i) > 0 ? palette_.warn : palette_.ok);
    if (keys[i].second) return muted;
    const auto it = class_colors.find(detections_[i].class_name);
    return it != class_colors.end() ? it->second : accent;
  };
  // The label of a frame's tag, or its short form (the class alone, the mark
  // and the class for a kept person) where the whole one finds no place.
  const auto label_of = [&](int i, bool short_form) -> std::optional<QString> {
    const bool covered = exempt_covered_.count(i) > 0;
    if (keys[i].first && !short_form) return detail::exempt_tag(covered);
    if (keys[i].second && !keys[i].first && !is_ignored(i)) return std::nullopt;  // protected: no tag
    const Detection& det = detections_[i];
    const auto label_it = CLASS_LABELS_DE.find(det.class_name);
    QString label = vandrell::tr(label_it != CLASS_LABELS_DE.end() ? label_it->second
                                                                   : QString::fromStdString(det.class_name));
    if (keys[i].first) {
      return covered ? label + en_dash_sep() + vandrell::tr(QString::fromUtf8("überdeckt"))
                     : QStringLiteral("✓ ") + label;
    }
    if (keys[i].second && !short_form) label += en_dash_sep() + vandrell::tr(QStringLiteral("bleibt sichtbar"));
    return label;
  };
  // All full labels are tried in both kinds of room before any short one, so a full label inside a
  // large box is preferred to a short one in clear space.
  for (const bool short_form : {false, true}) {
    for (const TagRoom room : {TagRoom::clear, TagRoom::inside_large}) {
      // Runs against the drawing order, so exempt detections choose first, then skipped ones, then
      // the rest.
      for (auto it = order.rbegin(); it != order.rend(); ++it) {
        const int i = *it;
        if (tags[i]) continue;
        const std::optional<QString> label = label_of(i, short_form);
        if (!label) continue;
        // Each distinct label is measured once per paint, although the passes ask for it
        // repeatedly.
        auto width = widths.find(*label);
        if (width == widths.end()) width = widths.emplace(*label, fm.horizontalAdvance(*label)).first;
        // The 12 extra pixels are the 6 on either side of the text; the 18 high tag matches the
        // baseline 13 below its top used when drawing.
        if (const auto placed =
                place_tag(QSize(width->second + 12, 18), frames[i], area, frames, room, tag_rects_, badge_rects_)) {
          // Recorded at once, because the next place_tag call has to avoid this tag.
          tag_rects_.push_back(*placed);
          tags[i] = Tag{*placed, *label, color_of(i)};
        }
      }
    }
  }

  for (const int i : order) {
    const QRect& frame = frames[i];
    painter.setBrush(Qt::NoBrush);
    if (keys[i].first) {
      // Hidden by another region here: not the green of a person left visible,
      // and dashed, so it is told so also where no tag finds room.
      QPen kept_pen(color_of(i), 5);
      if (exempt_covered_.count(i) > 0) kept_pen.setStyle(Qt::DashLine);
      painter.setPen(kept_pen);
      painter.drawRect(frame);
      // A thin white line in the middle of the 5 pixel one sets a kept person's frame apart from
      // the others.
      painter.setPen(QPen(QColor("#ffffff"), 1));
      painter.drawRect(frame);
      continue;
    }
    QPen pen(color_of(i), 2);
    if (keys[i].second) pen.setStyle(Qt::DashLine);
    painter.setPen(pen);
    painter.drawRect(frame);
  }
  // One entry per detection, so tag_of can be asked by index; tag_rects_ keeps the order of
  // placing instead.
  tag_of_.assign(static_cast<size_t>(n), std::nullopt);
  for (int i = 0; i < n; ++i) {
    if (tags[i]) tag_of_[static_cast<size_t>(i)] = tags[i]->rect;
  }
  // A second pass after all frames, so no frame line crosses a tag's text.
  for (const int i : order) {
    if (!tags[i]) continue;
    painter.fillRect(tags[i]->rect, tags[i]->color);
    painter.setPen(QColor("#ffffff"));
    texts.draw(painter, QPoint(tags[i]->rect.left() + 6, tags[i]->rect.top() + 13), tags[i]->label);
  }
}

QString detail::exempt_tag(bool covered) {
  if (covered) {
    return vandrell::tr(QStringLiteral("Person")) + en_dash_sep() +
           vandrell::tr(QString::fromUtf8("hier überdeckt, wird anonymisiert"));
  }
  return QStringLiteral("✓ ") + vandrell::tr(QStringLiteral("Person")) + en_dash_sep() +
         vandrell::tr(QStringLiteral("bleibt sichtbar"));
}

// To be called after set_compare, which empties this set when it receives detections.
void PreviewWidget::set_exempt_covered(std::set<int> covered) {
  exempt_covered_ = std::move(covered);
  update();
}





// ---- pointer ----------------------------------------------------------------

bool PreviewWidget::toggle_detection_at(QPoint pos) {
  const int index = detection_at(pos);
  if (index < 0) return false;
  // The callback may handle the click itself; otherwise the click toggles the detection in the
  // bound mask set.
  if (on_detection_click && on_detection_click(index)) return true;
  MaskSet* masks = editor.masks();
  if (masks == nullptr || exempt_.count(index) > 0) return false;
  // The callback may have replaced the content.
  if (!original_ || index >= static_cast<int>(detection_sources_.size())) return false;
  // The mask set is given the source box and class instead of the index, together with the image
  // size.
  masks->toggle_ignored(detection_sources_[index], detections_[index].class_name, original_->cols, original_->rows);
  update();
  emit masks_changed();
  return true;
}

void PreviewWidget::update_split(QPoint pos) {
  const QRect& r = image_rect_;
  // Before the first paint with an image the rectangle is empty and the division below would fail.
  if (r.width() <= 0) return;
  // With the picture at x 10 and 400 wide, a pointer at x 110 gives 0.25; positions beyond the
  // edges end at 0 or 1.
  split_ = clamp01(static_cast<double>(pos.x() - r.x()) / r.width());
  update();
}

void PreviewWidget::update_scrub(QPoint pos) {
  // When the timeline does not accept the position, neither a repaint nor a signal follows.
  if (!timeline_.scrub_to(pos.x(), track_rect())) return;
  update();
  emit scrub_requested(timeline_.position());
}

void PreviewWidget::drag_range(QPoint pos) {
  // The video may have been cleared or replaced while the marker was held.
  if (!dragging_range_ || !timeline_.drag_marker(*dragging_range_, pos.x(), track_rect())) return;
  update();
  emit scrub_requested(timeline_.position());
}

// The order of the tests is the order of precedence where zones overlap. The function changes
// nothing, so hovering can call it freely.
PreviewWidget::PressAction PreviewWidget::press_action_at(QPoint pos) const {
  if (is_video_ && timeline_rect().contains(pos)) {
    // A press in the strip never reaches the image's users.
    if (play_rect().adjusted(-4, -4, 4, 4).contains(pos)) return PressAction::Play;
    if (range_marker_at(pos)) return PressAction::RangeMarker;
    const QRect track = track_rect();
    // Reaches 12 pixels past both ends of the track, so the first and last positions are easy to
    // hit: a track from 60 to 459 accepts 48 to 471.
    if (track.x() - 12 <= pos.x() && pos.x() <= track.right() + 12) return PressAction::Scrub;
    return PressAction::Nothing;
  }
  // The grip wins over every editor zone under it; on the line, an editor
  // zone wins over the line.
  if (split_handle_hit(pos)) return PressAction::Divider;
  if (split_hit(pos) && !editor.hotspot_at(pos, image_rect_)) return PressAction::Divider;
  if (editor.takes_press(pos, image_rect_)) return PressAction::Editor;
  // With a tool chosen, detection frames do not react, so a press there cannot toggle one by
  // mistake.
  if (!editor.tool && detection_at(pos) >= 0) return PressAction::Detection;
  return PressAction::Nothing;
}

void PreviewWidget::mousePressEvent(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  switch (press_action_at(pos)) {
    case PressAction::Play:
      emit play_clicked();
      break;
    case PressAction::RangeMarker:
      dragging_range_ = range_marker_at(pos);
      break;
    case PressAction::Scrub:
      dragging_timeline_ = true;
      // The press itself already scrubs; no move is needed.
      update_scrub(pos);
      break;
    case PressAction::Divider:
      // The divider stays put on the press and first moves with the pointer, so a plain click near
      // it does not shift it.
      dragging_split_ = true;
      break;
    case PressAction::Editor:
      // Set only when the editor accepted the press; paint_editor then bypasses its cache until
      // the release.
      if (editor.mouse_press(pos, image_rect_)) editor_gesture_ = true;
      break;
    case PressAction::Detection:
      toggle_detection_at(pos);
      break;
    case PressAction::Nothing:
      break;
  }
}

void PreviewWidget::mouseMoveEvent(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  // A running drag keeps every move, even when the pointer leaves the zone where it began.
  if (dragging_range_) {
    drag_range(pos);
    return;
  }
  if (dragging_timeline_) {
    update_scrub(pos);
    return;
  }
  if (dragging_split_) {
    update_split(pos);
    return;
  }
  // When the editor uses the move itself, the cursor is left as it is.
  if (editor.mouse_move(pos, image_rect_)) return;

  // The cursor of the action a press here takes.
  switch (press_action_at(pos)) {
    case PressAction::Play:
    case PressAction::Scrub:
    case PressAction::Detection:
      setCursor(Qt::PointingHandCursor);
      break;
    case PressAction::RangeMarker:
      setCursor(Qt::SizeHorCursor);
      break;
    case PressAction::Divider:
      setCursor(Qt::SplitHCursor);
      break;
    case PressAction::Editor:
      setCursor(editor.cursor_for(pos, image_rect_).value_or(QCursor(Qt::ArrowCursor)));
      break;
    case PressAction::Nothing:
      setCursor(Qt::ArrowCursor);
      break;
  }
}

void PreviewWidget::mouseReleaseEvent(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  // Told about each release, including those whose press went elsewhere.
  editor.mouse_release(pos, image_rect_);
  editor_gesture_ = false;
  dragging_split_ = false;
  dragging_timeline_ = false;
  if (dragging_range_) {
    // Reset before the signal, so a slot that asks dragging_range() already sees the drag as over.
    // The range is reported once here, while moves during the drag send scrub requests.
    dragging_range_.reset();
    emit range_changed(timeline_.range());
  }
}

}  // namespace vandrell
