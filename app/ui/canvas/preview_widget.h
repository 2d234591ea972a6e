#pragma once
// The preview canvas: the original image alone with its detection frames, or
// original and anonymised image on one rectangle cut by a draggable divider;
// the mask editor drawn over it; for a video, the timeline (timeline.h)
// along the bottom. The tags of the frames are placed by tag_placement.h.
//
// The canvas processes nothing. The main window hands it images, detections
// and timeline values through setters (none of which emits a signal) and
// hears what the user does through the four signals and `on_detection_click`.
// Images are held by reference (cv::Mat shares its pixels); they are
// converted and scaled once per new image or widget size, in the paint pass.

// Hidden from moc, which in this Qt version fails on <compare> (pulled in by
// the core headers); it needs none of their types to read the signals.
#ifndef Q_MOC_RUN
#include "detect/detection_engine.h"
#include "pipeline/video_job.h"
#include "ui/canvas/mask_editor.h"
#include "ui/canvas/timeline.h"
#include "ui/common/theme.h"
#endif

#include <QFont>
#include <QImage>
#include <QMetaType>
#include <QPixmap>
#include <QRect>
#include <QString>
#include <QWidget>

#include <opencv2/core.hpp>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QPainter;

namespace vandrell {

namespace detail {
class TagTexts;  // the frame tags' laid-out texts, per paint
// The tag of a kept person's frame, translated: kept visible, or, where a
// region the export anonymises covers it in the shown frame, hidden there.
QString exempt_tag(bool covered);
}

// German tag label per detection class name, passed through tr when shown.
extern const std::map<std::string, QString> CLASS_LABELS_DE;

// A copy of an 8-bit BGR image as an RGB QImage that owns its pixels, safe to
// hand to another thread. An image of another type throws OpenCV's error.
QImage bgr_to_qimage(const cv::Mat& image);

class PreviewWidget : public QWidget {
  Q_OBJECT

public:
  // Geometry in widget pixels.
  static constexpr int TIMELINE_H = Timeline::HEIGHT;  // strip at the bottom of a video's canvas
  static constexpr int HANDLE_R = 11;                  // radius of the divider's grip
  static constexpr int PLAY_W = Timeline::PLAY_W;
  static constexpr int PLAY_D = Timeline::PLAY_D;
  static constexpr int TRACK_H = Timeline::TRACK_H;
  static constexpr int TRACK_TOP = Timeline::TRACK_TOP;

  using Marks = Timeline::Marks;

  explicit PreviewWidget(QWidget* parent = nullptr);

  // The manual-area tools, owned for the canvas's whole life. Its changes
  // reach the window through masks_changed.
  MaskEditor editor;

  // Asked first about a click on a detection frame, with the frame's index;
  // true means the caller handled it and the canvas does nothing more.
  std::function<bool(int)> on_detection_click;

  // ---- content ----
  void apply_theme(const Palette& palette);
  void clear();
  // The original alone; its frames are drawn but not clickable (no sources).
  void set_original(const cv::Mat& image, bool is_video = false,
                    const std::optional<std::vector<Detection>>& detections = std::nullopt);
  // Original and anonymised image across the divider. Without `detections`
  // the previous detections, sources and exempt indices stay; `sources` (the
  // unpadded boxes) count only with one entry per detection.
  void set_compare(const cv::Mat& original, const cv::Mat& processed,
                   const std::optional<std::vector<Detection>>& detections = std::nullopt,
                   const std::optional<std::vector<Box>>& sources = std::nullopt,
                   const std::optional<std::set<int>>& exempt = std::nullopt);
  // Of the exempt frames of the shown result, those the export hides under
  // another region in that frame; their tags say so. Cleared with the result.
  void set_exempt_covered(std::set<int> covered);
  void set_split(double position);
  // The text the empty canvas shows in place of the drop hint, until the next content.
  void set_hint(const QString& text);
  void set_show_overlays(bool show);
  bool has_content() const { return original_.has_value(); }
  const QString& hint() const { return hint_; }

  // ---- timeline ----
  void set_scrub_position(double position);
  double scrub_position() const { return timeline_.position(); }
  // A fraction of a frame count is dropped; a rate that is not above 0 reads as unknown.
  // `starts`: when each frame starts, in seconds from the first, and the end
  // of the last (frame_count + 1 values); other counts mean frame / fps.
  void set_video_info(double frame_count, double fps, std::vector<double> starts = {});
  // Seconds from the first frame's start to (fractional) frame `index`.
  double time_at(double index) const { return timeline_.time_at(index); }
  // Stored as given, neither clamped nor ordered.
  void set_range(const std::optional<FrameRange>& frame_range);
  std::optional<FrameRange> frame_range() const { return timeline_.range(); }
  void set_playing(bool playing);
  void set_timeline_marks(const Marks& marks);

  // ---- state and geometry (read by the paint pass, the pointer handling and tests) ----
  double split() const { return split_; }
  bool is_video() const { return is_video_; }
  long long frame_count() const { return timeline_.frame_count(); }
  double fps() const { return timeline_.fps(); }
  bool playing() const { return timeline_.playing(); }
  const Palette& palette() const { return palette_; }
  const std::vector<Detection>& detections() const { return detections_; }
  const std::vector<Box>& detection_sources() const { return detection_sources_; }
  const std::set<int>& exempt() const { return exempt_; }
  const std::set<int>& exempt_covered() const { return exempt_covered_; }
  const Marks& timeline_marks() const { return timeline_.marks(); }
  // Where the image is drawn; empty until the first paint with an image.
  QRect image_rect() const { return image_rect_; }
  bool is_comparing() const { return !px_processed_.isNull(); }
  std::optional<QString> dragging_range() const { return dragging_range_; }
  bool dragging_split() const { return dragging_split_; }
  bool dragging_timeline() const { return dragging_timeline_; }

  QRect content_rect() const;
  QRect timeline_rect() const;
  bool has_video_info() const { return timeline_.has_video_info(); }
  QFont timeline_font(bool bold = false) const { return Timeline::font(font(), bold); }
  QRect play_rect() const { return Timeline::play_rect(timeline_rect()); }
  QRect readout_rect() const { return timeline_.readout_rect(timeline_rect(), font()); }
  // Where the ORIGINAL and ANONYMISIERT labels of the comparison stand for
  // the picture at `picture`: inside its top corners while it is large
  // enough to carry them, else above or beside it, never on one another.
  std::pair<QRect, QRect> corner_label_rects(const QRect& picture) const;
  // The frame tags of the latest paint, in the order they were placed.
  const std::vector<QRect>& tag_rects() const { return tag_rects_; }
  // The tag of detection `index` in the latest paint; none when it has none.
  std::optional<QRect> tag_of(int index) const {
    return index >= 0 && static_cast<size_t>(index) < tag_of_.size() ? tag_of_[static_cast<size_t>(index)]
                                                                      : std::nullopt;
  }
  // The time line and the frame line; only with video info.
  std::pair<QString, QString> readout_texts() const { return timeline_.readout_texts(); }
  // The (fractional) frame at `seconds` from the first frame's start.
  double index_at(double seconds) const { return timeline_.index_at(seconds); }
  QRect track_rect() const { return timeline_.track_rect(timeline_rect(), font()); }
  // x of the range's first and last frame on `track` (the rail's ends without
  // a range); only with video info.
  std::pair<int, int> range_xs(const QRect& track) const { return timeline_.range_xs(track); }
  // "start", "end" or no value: the marker a press at `pos` grabs.
  std::optional<QString> range_marker_at(QPoint pos) const;
  int handle_center_x() const;
  bool split_hit(QPoint pos) const;
  bool split_handle_hit(QPoint pos) const;
  // Index of the smallest frame under `pos` that reacts to clicks, or -1.
  int detection_at(QPoint pos) const;
  // Not anonymised: deselected or protected (never for an exempt person).
  bool is_skipped(int index) const;
  // Deselected by the user.
  bool is_ignored(int index) const;

signals:
  void scrub_requested(double position);
  void masks_changed();
  void play_clicked();
  // After a range-marker drag; no value when the range covers the whole video.
  void range_changed(std::optional<vandrell::FrameRange> frame_range);

protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

private:
  void invalidate();
  void rebuild_pixmaps();
  void paint_hint(QPainter& painter);
  void paint_focus_ring(QPainter& painter);
  void paint_split_handle(QPainter& painter, int x, const QRect& rect);
  void paint_split_grip(QPainter& painter, const QRect& rect);
  void paint_corner_labels(QPainter& painter, const QRect& rect);
  void corner_pill(QPainter& painter, const QString& text, const QRect& pill);
  void paint_boxes(QPainter& painter, const QRect& rect);

  // The editor's overlay: drawn directly while an editor gesture runs,
  // otherwise from a cached pixmap of the committed areas, rebuilt when the
  // bound set, the image rectangle, the palette or the font changed.
  void paint_editor(QPainter& painter, const QRect& rect, const std::optional<QRect>& committed_clip);

  // What a press at a position does. Press and hover cursor both follow it,
  // so the cursor always shows the action a press takes.
  enum class PressAction { Nothing, Play, RangeMarker, Scrub, Divider, Editor, Detection };
  PressAction press_action_at(QPoint pos) const;

  bool toggle_detection_at(QPoint pos);
  void update_split(QPoint pos);
  void update_scrub(QPoint pos);
  void drag_range(QPoint pos);

  Palette palette_;
  std::optional<cv::Mat> original_;
  std::optional<cv::Mat> processed_;
  std::vector<Detection> detections_;
  std::vector<Box> detection_sources_;
  std::set<int> exempt_;
  std::set<int> exempt_covered_;
  bool show_boxes_ = true;
  double split_ = 0.5;
  bool is_video_ = false;
  std::vector<QRect> tag_rects_;
  std::vector<QRect> badge_rects_;  // "ORIGINAL" and "ANONYMISIERT" over the picture, when drawn
  std::vector<std::optional<QRect>> tag_of_;
  std::optional<QString> dragging_range_;
  Timeline timeline_;
  bool show_overlays_ = true;
  QString hint_;
  bool dragging_split_ = false;
  bool dragging_timeline_ = false;
  QPixmap px_original_;   // null: not built
  QPixmap px_processed_;  // null: single view
  QRect image_rect_;

  bool editor_gesture_ = false;  // the editor took the last press; until the release
  struct OverlayCache {
    QPixmap pixmap;
    QPoint origin;
    const MaskSet* bound = nullptr;
    MaskSet masks;
    QRect image_rect;
    Palette palette;
    QFont font;
  };
  std::optional<OverlayCache> overlay_cache_;
};

}  // namespace vandrell

Q_DECLARE_METATYPE(std::optional<vandrell::FrameRange>)
