/*
 * Turns a video's frame count, rate and optional frame start times into a strip that can be
 * painted and dragged. The rail is linear in frames, not in seconds: the position is a fraction
 * from the first frame (0) to the last (1), and time_at and index_at translate between frames and
 * seconds for the readout and the time scale. Layout runs from right to left: the readout's width
 * comes from the video's total, and the rail takes what remains beside the play button. Painting
 * and hit testing derive the rail from the same functions, so both need the same strip and base
 * font to agree.
 */
#include "ui/canvas/timeline.h"

#include "services/i18n.h"
#include "ui/canvas/canvas_pixels.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPolygonF>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace vandrell {

using canvas::clamp01;
using canvas::floor_div;
using canvas::round_px;
using canvas::trunc_px;

namespace {

// Must stay in ascending order: tick_step takes the first entry that is wide enough and falls back
// to the last.
constexpr std::array<double, 17> TICK_STEPS{0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200};

}  // namespace

// Rounds to whole units of the last decimal first and splits afterwards, so a carry reaches the
// minutes. 59.996 with two decimals becomes 6000 units, thus 60 whole seconds, and reads "1:00.00"
// rather than "0:60.00".
QString format_time(double seconds, int decimals, bool hours) {
  decimals = std::clamp(decimals, 0, 9);
  long long scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  // Far past any real video (about 30 million years); bounds the cast.
  constexpr double max_units = 1e17;
  const double clamped = std::isnan(seconds) ? 0.0 : std::max(0.0, seconds);
  const long long units =
      static_cast<long long>(std::min(max_units, std::nearbyint(clamped * static_cast<double>(scale))));
  const long long whole = units / scale;
  const long long rest = units % scale;
  long long minutes = whole / 60;
  const long long secs = whole % 60;
  const QString tail = decimals > 0 ? QStringLiteral(".%1").arg(rest, decimals, 10, QChar('0')) : QString();
  if (hours || minutes >= 60) {
    const long long h = minutes / 60;
    minutes %= 60;
    return QStringLiteral("%1:%2:%3").arg(h).arg(minutes, 2, 10, QChar('0')).arg(secs, 2, 10, QChar('0')) + tail;
  }
  return QStringLiteral("%1:%2").arg(minutes).arg(secs, 2, 10, QChar('0')) + tail;
}

// With 10 pixels per second and 60 pixels wanted, 5 s gives only 50 pixels, so the result is 10 s.
double tick_step(double pixels_per_second, double min_pixels) {
  for (const double step : TICK_STEPS) {
    if (step * pixels_per_second >= min_pixels) return step;
  }
  return TICK_STEPS.back();
}

// ---- the video and the strip's state -----------------------------------------

void Timeline::set_video_info(double frame_count, double fps, std::vector<double> starts) {
  // Kept exact in a double, since positions and times are computed from it.
  constexpr double max_frames = 9007199254740992.0;  // 2^53
  // NaN is tested on its own because it would pass the comparison with 0 and then reach the
  // integer cast.
  if (std::isnan(frame_count) || frame_count <= 0) {
    frame_count_ = 0;
  } else {
    frame_count_ = static_cast<long long>(std::min(max_frames, std::trunc(frame_count)));
  }
  fps_ = fps > 0 ? fps : 0.0;
  starts_ = std::move(starts);
  // From here on starts_ is either empty or holds one value per frame plus the end of the last.
  // time_at and index_at rely on this and test only for empty.
  if (frame_count_ <= 0 || starts_.size() != static_cast<size_t>(frame_count_) + 1) starts_.clear();
}

// The position and the playing flag keep their values.
void Timeline::clear_video() {
  marks_.clear();
  frame_count_ = 0;
  fps_ = 0.0;
  starts_.clear();
  range_.reset();
}

// Interpolates within a frame when start times are known. With starts 0, 0.5 and 2, index 1.5 lies
// halfway through the second frame: 0.5 + 1.5 * 0.5 = 1.25 s. Index frame_count_ gives the end of
// the video. Start times clamp the index to their ends; the plain rate does not.
double Timeline::time_at(double index) const {
  if (starts_.empty()) return fps_ > 0 ? index / fps_ : 0.0;
  const double at = std::clamp(index, 0.0, static_cast<double>(starts_.size() - 1));
  const auto i = static_cast<size_t>(at);
  if (i + 1 >= starts_.size()) return starts_.back();
  return starts_[i] + (starts_[i + 1] - starts_[i]) * (at - static_cast<double>(i));
}

// The inverse of time_at. The search finds the first start later than `seconds`, so the frame
// before it is the one showing: with starts 0, 0.5 and 2, 1.25 s falls in frame 1 and gives 1 +
// 0.75 / 1.5 = 1.5. The start times must be in ascending order for the search to work. Times
// outside them yield the first or last index.
double Timeline::index_at(double seconds) const {
  if (starts_.empty()) return seconds * fps_;
  const auto after = std::upper_bound(starts_.begin(), starts_.end(), seconds);
  if (after == starts_.begin()) return 0.0;
  if (after == starts_.end()) return static_cast<double>(starts_.size() - 1);
  const size_t i = static_cast<size_t>(after - starts_.begin()) - 1;
  const double span = starts_[i + 1] - starts_[i];
  return static_cast<double>(i) + (span > 0 ? (seconds - starts_[i]) / span : 0.0);
}

void Timeline::set_position(double position) { position_ = clamp01(position); }

// ---- geometry ---------------------------------------------------------------

QFont Timeline::font(const QFont& base, bool bold) {
  QFont f = base;
  f.setPointSize(8);
  f.setBold(bold);
  return f;
}

QRect Timeline::play_rect(const QRect& strip) {
  return QRect(strip.x() + 8, strip.y() + (strip.height() - PLAY_D) / 2, PLAY_D, PLAY_D);
}

// The width depends on the video's total and not on the position, so the readout and the rail's
// right end, which is derived from it, stand still while the position moves.
QRect Timeline::readout_rect(const QRect& strip, const QFont& base) const {
  if (!has_video_info()) return QRect(strip.right() - 15, strip.y(), 0, strip.height());
  const double total = time_at(static_cast<double>(frame_count_));
  QString widest = format_time(total, 2, total >= 3600);
  // Measuring zeros makes the width depend on how many digits the time has, not on which ones.
  for (QChar& c : widest) {
    if (c.isDigit()) c = QChar('0');
  }
  const int time_w = QFontMetrics(font(base, true)).horizontalAdvance(widest + QStringLiteral(" / ") + widest);
  const int frame_w = QFontMetrics(font(base))
                          .horizontalAdvance(trf(QStringLiteral("Bild {current} / {total}"),
                                                 {TrArg("current", frame_count_), TrArg("total", frame_count_)}));
  const int w = std::max(time_w, frame_w) + 4;
  return QRect(strip.right() - 13 - w, strip.y(), w, strip.height());
}

// Needs at least one frame. The position picks the nearest frame index, shown counting from 1:
// with 101 frames, 0.5 gives index 50 and reads 51. The current time is that frame's start while
// the total is the last frame's end, so 100 frames at 25 per second finish at 0:03.96 / 0:04.00.
// The total decides on hours for both times, which keeps their form alike.
std::pair<QString, QString> Timeline::readout_texts() const {
  const long long last = frame_count_ - 1;
  const long long index = static_cast<long long>(std::nearbyint(position_ * static_cast<double>(last)));
  const double total = time_at(static_cast<double>(frame_count_));
  const bool hours = total >= 3600;
  QString time = format_time(time_at(static_cast<double>(index)), 2, hours) + QStringLiteral(" / ") +
                 format_time(total, 2, hours);
  QString frame = trf(QStringLiteral("Bild {current} / {total}"),
                      {TrArg("current", index + 1), TrArg("total", frame_count_)});
  return {time, frame};
}

// With video info the rail sits near the top to leave room for the time scale below; without it,
// the rail is centred and runs almost to the strip's end. A width of at least 1 keeps it usable as
// a divisor in a very narrow strip.
QRect Timeline::track_rect(const QRect& strip, const QFont& base) const {
  const int left = strip.x() + PLAY_W + 12;
  if (has_video_info()) {
    const int right = readout_rect(strip, base).x() - 22;
    return QRect(left, strip.y() + TRACK_TOP, std::max(1, right - left), TRACK_H);
  }
  const int right = strip.right() - 15;
  return QRect(left, strip.y() + (strip.height() - TRACK_H) / 2, std::max(1, right - left), TRACK_H);
}

// Divides by the last index, so it needs two frames or more. On a rail at x 52 that is 400 wide,
// frames 25 to 50 of 101 give 152 and 252.
std::pair<int, int> Timeline::range_xs(const QRect& track) const {
  const double last = static_cast<double>(frame_count_ - 1);
  const double first = range_ ? static_cast<double>(range_->first) : 0.0;
  const double end = range_ ? static_cast<double>(range_->last) : last;
  return {track.x() + round_px(track.width() * first / last), track.x() + round_px(track.width() * end / last)};
}

std::optional<QString> Timeline::range_marker_at(QPoint pos, const QRect& strip, const QFont& base) const {
  if (!has_video_info()) return std::nullopt;
  const QRect track = track_rect(strip, base);
  // Markers are grabbed from the strip's top down to 3 pixels above the rail; a press on the rail
  // itself grabs none.
  if (pos.y() < strip.y() || pos.y() > track.y() - 3) return std::nullopt;
  const auto [x1, x2] = range_xs(track);
  const int d1 = std::abs(pos.x() - x1);
  const int d2 = std::abs(pos.x() - x2);
  if (std::min(d1, d2) > 8) return std::nullopt;
  // Matters most when both markers stand on the same x: a press to the left takes the start and
  // one at or right of them takes the end, so either can be pulled outwards.
  if (d1 == d2) return pos.x() >= x1 ? QStringLiteral("end") : QStringLiteral("start");
  return d1 < d2 ? QStringLiteral("start") : QStringLiteral("end");
}

// ---- the pointer ------------------------------------------------------------

bool Timeline::scrub_to(int x, const QRect& track) {
  if (track.width() <= 0) return false;
  position_ = clamp01(static_cast<double>(x - track.x()) / track.width());
  return true;
}

// Without a range, the drag starts from the whole video. Any marker name other than "start" moves
// the end.
bool Timeline::drag_marker(const QString& marker, int x, const QRect& track) {
  if (!has_video_info()) return false;
  const long long last = frame_count_ - 1;
  const double frac = clamp01(static_cast<double>(x - track.x()) / std::max(1, track.width()));
  long long frame = static_cast<long long>(std::nearbyint(frac * static_cast<double>(last)));
  long long first = range_ ? range_->first : 0;
  long long end = range_ ? range_->last : last;
  if (marker == QStringLiteral("start")) {
    // The dragged marker stops at the other one, so the two cannot swap; both on one frame make a
    // range of a single frame.
    frame = std::min(frame, end);
    first = frame;
  } else {
    frame = std::max(frame, first);
    end = frame;
  }
  if (first == 0 && end == last) {
    range_.reset();
  } else {
    range_ = FrameRange{first, end};
  }
  // The same fraction that readout_texts multiplies by the last index, so the readout names the
  // marker's frame. `last` is at least 1 because of the check for video info.
  position_ = static_cast<double>(frame) / static_cast<double>(last);
  return true;
}

// ---- painting ---------------------------------------------------------------

void Timeline::paint(QPainter& painter, const QRect& strip, const Palette& palette, const QFont& base) const {
  painter.fillRect(strip, qcolor(palette.surface));
  painter.setPen(QPen(qcolor(palette.border), 1));
  painter.drawLine(strip.left(), strip.top(), strip.right(), strip.top());

  const QRect play = play_rect(strip);
  painter.setPen(Qt::NoPen);
  painter.setBrush(qcolor(palette.accent));
  painter.drawEllipse(play);
  painter.setBrush(qcolor(palette.accent_text));
  const QPointF c = QRectF(play).center();
  if (playing_) {
    painter.drawRect(QRectF(c.x() - 5, c.y() - 6, 3, 12));
    painter.drawRect(QRectF(c.x() + 2, c.y() - 6, 3, 12));
  } else {
    // The three x offsets add up to zero, which puts the triangle's centre of gravity, not its
    // bounding box, on the button's centre.
    painter.drawPolygon(QPolygonF({QPointF(c.x() - 3, c.y() - 6), QPointF(c.x() + 6, c.y()),
                                   QPointF(c.x() - 3, c.y() + 6)}));
  }

  const QRect track = track_rect(strip, base);
  const bool info = has_video_info();
  if (info) {
    paint_time_scale(painter, track, palette, base, false);
    paint_readout(painter, strip, palette, base);
  }

  painter.setPen(Qt::NoPen);
  painter.setBrush(qcolor(palette.surface_alt));
  painter.drawRoundedRect(track, 2, 2);
  // Also places the knob at the end, so the filled part and the knob's centre match.
  const int played = trunc_px(track.width() * position_);
  if (played > 0) {
    painter.setBrush(qcolor(palette.accent));
    painter.drawRoundedRect(QRect(track.left(), track.top(), played, TRACK_H), 2, 2);
  }

  const QColor ok = qcolor(palette.ok);
  for (const auto& [start, end] : marks_) {
    const int x1 = track.left() + trunc_px(track.width() * clamp01(start));
    const int x2 = track.left() + trunc_px(track.width() * clamp01(end));
    // At least 2 pixels wide, so that a mark of a single frame in a long video still shows.
    painter.fillRect(QRect(x1, track.top() - 8, std::max(2, x2 - x1), 4), ok);
  }

  if (info) {
    // The veil dims what is already painted, so the ticks, rail and marks have to come before it.
    paint_range(painter, strip, track, palette, base);
    // A label at a rail end overhangs the rail; drawn under the veil, its
    // overhang would read as cut off. Each label takes the look of its tick.
    paint_time_scale(painter, track, palette, base, true);
  }

  // Painted last, so the knob stays bright even where the position lies outside the range.
  painter.setBrush(qcolor(palette.accent));
  painter.setPen(QPen(qcolor(palette.surface), 3));
  painter.drawEllipse(QPointF(track.left() + played, track.top() + TRACK_H / 2.0), 8, 8);
}

void Timeline::paint_time_scale(QPainter& painter, const QRect& track, const Palette& palette, const QFont& base,
                                bool labels) const {
  const double last = static_cast<double>(frame_count_ - 1);
  const double seconds = time_at(last);
  // Written as a negation so that NaN leaves too, along with start times that do not advance; the
  // next line divides by this value.
  if (!(seconds > 0)) return;
  const double per_second = track.width() / seconds;
  const QFont f = font(base);
  const QFontMetrics fm(f);
  const bool hours = seconds >= 3600;
  const QString sample = format_time(seconds, 0, hours);
  // Room for the longest label, the one at the end, plus a gap of 34 pixels.
  const double step = tick_step(per_second, fm.horizontalAdvance(sample) + 34);
  const int decimals = step < 1 ? 1 : 0;
  int parts = 1;
  // Splits each labelled step into five, else two, if the small ticks stay 7 pixels apart. At 4
  // pixels per second and a step of 15 s, a fifth is 3 s or 12 pixels, so five parts are used.
  for (const int n : {5, 2}) {
    if (step / n * per_second >= 7) {
      parts = n;
      break;
    }
  }
  const int top = track.top() + TRACK_H + 8;
  painter.setFont(f);
  // The small addition keeps the final tick when the division lands just below a whole number.
  const double ticks = seconds / step * parts + 0.000001;
  // Ticks closer than a pixel (a video claiming more than two hours per
  // pixel of rail, a broken frame count or rate) cannot be told apart and
  // would cost a loop per claimed tick at every paint.
  if (ticks > track.width() + 1.0) return;
  const int count = static_cast<int>(ticks);
  const QPen major_pen(qcolor(palette.text_muted), 1);
  const QPen minor_pen(qcolor(palette.border), 1);
  // A label outside the range looks as it would under the veil.
  const QPen veiled_pen(qcolor(detail::mix(palette.text_muted, palette.surface, 185.0 / 255.0)), 1);
  const auto [x1, x2] = range_xs(track);
  // Where frames leave a gap in time, several labels fall on one place: the
  // first one there is shown.
  int label_end = std::numeric_limits<int>::min();
  for (int i = 0; i <= count; ++i) {
    // Computed from the index each time, so rounding errors do not add up along the rail.
    const double t = i * step / parts;
    // The rail runs by frames: a tick stands at the frame shown at its time.
    const int x = track.left() + round_px(track.width() * index_at(t) / last);
    const bool major = i % parts == 0;
    if (!labels) {
      painter.setPen(major ? major_pen : minor_pen);
      painter.drawLine(x, top, x, top + (major ? 5 : 3));
      continue;
    }
    if (!major) continue;
    painter.setPen(x1 <= x && x <= x2 ? major_pen : veiled_pen);
    const QString label = format_time(t, decimals, hours);
    const int w = fm.horizontalAdvance(label);
    const int h = w / 2;
    // Compares the label's box, with its margin of 2 pixels on each side, against the end of the
    // last one drawn and keeps 4 pixels between them.
    if (x - h - 2 < label_end + 4) continue;
    label_end = x - h + w + 2;
    painter.drawText(QRect(x - h - 2, top + 6, w + 4, fm.height()), Qt::AlignCenter, label);
  }
}

void Timeline::paint_readout(QPainter& painter, const QRect& strip, const Palette& palette,
                             const QFont& base) const {
  const QRect rect = readout_rect(strip, base);
  const auto [time_text, frame_text] = readout_texts();
  const QFont bold = font(base, true);
  const int line = QFontMetrics(bold).height();
  // Centres two lines with 2 pixels between them: in a strip 56 high with lines of 13, the block
  // is 28 high and starts 14 down.
  const int top = rect.top() + floor_div(rect.height() - 2 * line - 2, 2);
  const Qt::Alignment align = Qt::AlignRight | Qt::AlignVCenter;
  painter.setFont(bold);
  painter.setPen(qcolor(palette.text));
  painter.drawText(QRect(rect.left(), top, rect.width(), line), align, time_text);
  painter.setFont(font(base));
  painter.setPen(qcolor(palette.text_muted));
  painter.drawText(QRect(rect.left(), top + line + 2, rect.width(), line), align, frame_text);
}

void Timeline::paint_range(QPainter& painter, const QRect& strip, const QRect& track, const Palette& palette,
                           const QFont& base) const {
  const QRect& tl = strip;
  const auto [x1, x2] = range_xs(track);
  const bool active = range_.has_value();
  painter.setPen(Qt::NoPen);

  QColor veil = qcolor(palette.surface);
  // Tied to the 185 / 255 in paint_time_scale, which gives labels outside the range the same
  // dimming; change both together.
  veil.setAlpha(185);
  const int left = track.left() - 10;
  const int right = readout_rect(strip, base).x() - 6;
  // Starts one pixel down to leave the strip's top border undimmed. The width is held at 0 or more
  // for a marker that lies beyond the veil's limit.
  painter.fillRect(QRect(left, tl.top() + 1, std::max(0, x1 - left), tl.height() - 1), veil);
  painter.fillRect(QRect(x2 + 1, tl.top() + 1, std::max(0, right - x2 - 1), tl.height() - 1), veil);

  // A range of a single frame has both ends on one x and still gets a bar one pixel wide.
  painter.fillRect(QRect(x1, track.top() + TRACK_H + 2, std::max(1, x2 - x1), 2), qcolor(palette.warn));

  const QColor color = qcolor(active ? palette.warn : palette.text_muted);
  const int top = tl.top() + 4;
  // The handles show even without a range, muted and at the rail's ends, where a drag can begin
  // one; the lines down to the rail appear once a range is set.
  for (const int x : {x1, x2}) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawPolygon(QPolygonF({QPointF(x - 5, top), QPointF(x + 5, top), QPointF(x, top + 7)}));
    if (active) {
      painter.setPen(QPen(color, 1));
      painter.drawLine(QPointF(x, top + 7), QPointF(x, track.top() + TRACK_H + 3));
    }
  }
}

}  // namespace vandrell
