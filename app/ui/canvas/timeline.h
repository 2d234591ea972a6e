#pragma once
// The timeline along the bottom of a video's canvas: the play button, the
// rail with the position, the marks of the frames that show a kept person,
// the export range with its two markers, the time scale and the readout. It
// holds the shown video's timing and the strip's state, lays itself out in
// the strip it is given and paints itself there; the canvas hands it the
// pointer.

// Hidden from moc, which in this Qt version fails on <compare> (pulled in by
// the core headers).
#ifndef Q_MOC_RUN
#include "pipeline/video_job.h"
#include "ui/common/theme.h"
#endif

#include <QFont>
#include <QPoint>
#include <QRect>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

class QPainter;

namespace vandrell {

// "m:ss", or "h:mm:ss" when `hours` is set or the rounded time reaches an
// hour, with `decimals` digits after a point. The time is rounded once, half
// to even; negative times read as zero.
QString format_time(double seconds, int decimals = 2, bool hours = false);

// The smallest time-scale spacing (seconds) that is at least `min_pixels`
// apart on screen; the largest (7200) when none is.
double tick_step(double pixels_per_second, double min_pixels);

class Timeline {
 public:
  // Geometry in widget pixels.
  static constexpr int HEIGHT = 56;    // the strip
  static constexpr int PLAY_W = 40;    // zone of the play button at the strip's left
  static constexpr int PLAY_D = 26;    // diameter of the play button
  static constexpr int TRACK_H = 4;    // height of the rail
  static constexpr int TRACK_TOP = 17;  // rail's top below the strip's top, with video info

  // Stretches of the rail, as fractions from its start to its end.
  using Marks = std::vector<std::pair<double, double>>;

  // ---- the video and the strip's state ----
  // A fraction of a frame count is dropped; a rate that is not above 0 reads as unknown.
  // `starts`: when each frame starts, in seconds from the first, and the end
  // of the last (frame_count + 1 values); other counts mean frame / fps.
  void set_video_info(double frame_count, double fps, std::vector<double> starts = {});
  // No video any more: no frames, rate, range or marks.
  void clear_video();
  long long frame_count() const { return frame_count_; }
  double fps() const { return fps_; }
  bool has_video_info() const { return frame_count_ > 1 && fps_ > 0; }
  // Seconds from the first frame's start to (fractional) frame `index`.
  double time_at(double index) const;
  // The (fractional) frame at `seconds` from the first frame's start.
  double index_at(double seconds) const;

  // The position on the rail, 0 .. 1.
  void set_position(double position);
  double position() const { return position_; }
  // Stored as given, neither clamped nor ordered.
  void set_range(const std::optional<FrameRange>& frame_range) { range_ = frame_range; }
  const std::optional<FrameRange>& range() const { return range_; }
  void set_playing(bool playing) { playing_ = playing; }
  bool playing() const { return playing_; }
  void set_marks(const Marks& marks) { marks_ = marks; }
  const Marks& marks() const { return marks_; }

  // ---- geometry in `strip`, its texts in fonts made from `base` ----
  static QFont font(const QFont& base, bool bold = false);
  static QRect play_rect(const QRect& strip);
  QRect readout_rect(const QRect& strip, const QFont& base) const;
  // The time line and the frame line; only with video info.
  std::pair<QString, QString> readout_texts() const;
  QRect track_rect(const QRect& strip, const QFont& base) const;
  // x of the range's first and last frame on `track` (the rail's ends without
  // a range); only with video info.
  std::pair<int, int> range_xs(const QRect& track) const;
  // "start", "end" or no value: the marker a press at `pos` grabs.
  std::optional<QString> range_marker_at(QPoint pos, const QRect& strip, const QFont& base) const;

  // ---- the pointer ----
  // The position under `x` on `track`; whether it moved.
  bool scrub_to(int x, const QRect& track);
  // The range's `marker` ("start" or "end") dragged to `x` on `track`: the
  // range follows (none where it spans the whole video again) and the
  // position goes to the marker's frame. Nothing without video info.
  bool drag_marker(const QString& marker, int x, const QRect& track);

  void paint(QPainter& painter, const QRect& strip, const Palette& palette, const QFont& base) const;

 private:
  // Ticks (under the range's veil) or labels (over it).
  void paint_time_scale(QPainter& painter, const QRect& track, const Palette& palette, const QFont& base,
                        bool labels) const;
  void paint_readout(QPainter& painter, const QRect& strip, const Palette& palette, const QFont& base) const;
  void paint_range(QPainter& painter, const QRect& strip, const QRect& track, const Palette& palette,
                   const QFont& base) const;

  long long frame_count_ = 0;
  double fps_ = 0.0;
  std::vector<double> starts_;
  double position_ = 0.0;
  std::optional<FrameRange> range_;
  bool playing_ = false;
  Marks marks_;
};

}  // namespace vandrell
