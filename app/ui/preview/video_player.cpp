// The shown video: frame workers, playback, keys, scrubbing and the time range.

#include "ui/preview/video_player.h"

#include "pipeline/held_regions.h"
#include "services/i18n.h"
#include "services/usable_fps.h"
#include "ui/canvas/preview_widget.h"
#include "ui/common/window_widgets.h"
#include "ui/files/file_session.h"
#include "ui/files/file_strip.h"
#include "ui/persons/pick_plans.h"
#include "ui/preview/canvas_state.h"
#include "ui/settings/engine_host.h"
#include "ui/settings/settings_panel.h"

#include <QAction>
#include <QKeySequence>
#include <QShortcut>
#include <QTimer>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace vandrell {

namespace {

// The frame rate that timing uses: the video's own, 30 where it reports none.
double frame_rate(const VideoPreview& video) {
  return usable_fps(video.fps);
}

// Truncation toward zero of a coordinate that may be anything a plan holds;
// NaN takes `if_nan`, and the bounds keep the cast defined.
int truncated(double value, int if_nan) {
  if (std::isnan(value)) return if_nan;
  return static_cast<int>(std::trunc(std::clamp(value, -1.0e9, 1.0e9)));
}

std::optional<MaskSet> masks_copy(const MaskSet* masks) {
  if (masks == nullptr) return std::nullopt;
  return *masks;
}

// A plan box (video pixels) as a box of a w x h frame: scaled, truncated,
// rounded out at the far edges, inside the frame and at least one pixel wide and high.
Box scaled_plan_box(const BoxF& box, double sx, double sy, int w, int h) {
  const int x1 = std::max(0, std::min(w - 1, truncated(box.x1 * sx, 0)));
  const int y1 = std::max(0, std::min(h - 1, truncated(box.y1 * sy, 0)));
  const int x2 = std::max(x1 + 1, std::min(w, truncated(box.x2 * sx + 0.999, w)));
  const int y2 = std::max(y1 + 1, std::min(h, truncated(box.y2 * sy + 0.999, h)));
  return {x1, y1, x2, y2};
}

}  // namespace

VideoPlayer::VideoPlayer(const RoleContext& context, CanvasState& canvas, const FileStrip& strip, SettingsPanel& panel,
                         const EngineHost& engine)
    : QObject(context.window), _ctx(context), _canvas(canvas), _strip(strip), _panel(panel), _engine(engine) {
  QWidget* window = context.window;
  _play_timer = new QTimer(this);
  connect(_play_timer, &QTimer::timeout, this, &VideoPlayer::play_tick);
  _video_keys = _make_video_keys(window);
  _key_scrub_timer = new QTimer(this);
  _key_scrub_timer->setSingleShot(true);
  _key_scrub_timer->setInterval(0);
  connect(_key_scrub_timer, &QTimer::timeout, this, [this] { on_scrub(_canvas.widget->scrub_position()); });
}

void VideoPlayer::close_video_preview() {
  set_video_keys(false);
  if (_key_scrub_timer != nullptr) _key_scrub_timer->stop();
  _canvas.widget->set_video_info(0, 0.0);
  _canvas.widget->set_range(std::nullopt);
  if (_video_preview) {
    _video_preview->close();
    _video_preview.reset();
  }
}

ScrubWorker* VideoPlayer::make_scrub_worker(const cv::Mat& frame, double position, const Settings& s) {
  const std::optional<QString> path = _strip.current_path();
  std::optional<exemption::Plan> plan;
  if (path) plan = plan_for(*_ctx.session, _engine.engine().get(), *path, s);
  if (plan && _video_preview) {
    const long long index = _video_preview->frame_index(position);
    if (index >= 0 && index < plan->frame_count()) {
      if (const VideoAnalysis* analysis = _ctx.session->analysis(*path)) {
        {
          return planned_scrub_worker(frame, s, *plan, static_cast<int>(index), *analysis);
        }
      }
    }
  }
  std::optional<DetectionKey> key;
  if (path && _video_preview) key = detection_key(*path, s, _engine.generation(), _video_preview->frame_index(position));
  std::optional<Detections> cached;
  if (key) cached = _ctx.session->cached(*key);
  auto* worker = new ScrubWorker(frame, _engine.engine(), s, masks_copy(_strip.current_masks()), this, std::move(cached), key);
  if (key) worker->around = cached_around(*path, s, _video_preview->frame_index(position));
  return worker;
}

ScrubWorker* VideoPlayer::planned_scrub_worker(const cv::Mat& frame, const Settings& s, const exemption::Plan& plan,
                                               int index, const VideoAnalysis& analysis) {
  const int h = frame.rows;
  const int w = frame.cols;
  const double sx = static_cast<double>(w) / analysis.width;
  const double sy = static_cast<double>(h) / analysis.height;
  const std::set<std::string> enabled = s.enabled_classes();
  // The analysis found every class; those switched off are named in the status line.
  Detections unticked;
  std::vector<PlanDetection> blur;
  std::vector<PlanDetection> free;
  std::vector<bool> free_covered;
  std::vector<exemption::Entry> covered_kept;
  if (plan.frames && index >= 0 && index < plan.frame_count()) {
    // By the rule the timeline's marks follow, so that a tag never says
    // visible where the export hides the person.
    const FrameRange bounds = export_bounds();
    const MaskSet* masks = _strip.current_masks();
    const std::vector<bool> visible =
        visible_entries(plan, index, s, analysis.width, analysis.height, masks, held_over(plan, s, analysis, masks, bounds));
    const exemption::FrameEntries& entries = (*plan.frames)[static_cast<size_t>(index)];
    for (size_t k = 0; k < entries.size(); ++k) {
      const exemption::Entry& entry = entries[k];
      Detection det{0, entry.class_name, 1.0, scaled_plan_box(entry.box, sx, sy, w, h)};
      if (!enabled.count(entry.class_name)) {
        unticked.push_back(std::move(det));
      } else if (s.head_only()) {
        if (plan.is_exempt(entry) && (k >= visible.size() || !visible[k])) covered_kept.push_back(entry);
      } else {
        const bool exempt = plan.is_exempt(entry);
        (exempt ? free : blur).emplace_back(std::move(det), entry);
        if (exempt) free_covered.push_back(k >= visible.size() || !visible[k]);
      }
    }
  }
  ScrubWorker* worker = nullptr;
  if (s.head_only()) {
    worker = new ScrubWorker(frame, _engine.engine(), s, masks_copy(_strip.current_masks()), this, std::nullopt, std::nullopt,
                             PlanHeads{plan, index, {sx, sy}});
    worker->covered_kept = std::move(covered_kept);
  } else {
    worker = new ScrubWorker(frame, _engine.engine(), s, masks_copy(_strip.current_masks()), this, detections_of(blur), std::nullopt);
    worker->planned = PlannedHeads{std::move(blur), std::move(free)};
    worker->free_covered = std::move(free_covered);
  }
  worker->unticked = std::move(unticked);
  if (_video_preview) {
    const FrameRange bounds = export_bounds();
    const double fps = _video_preview->fps;
    if (s.head_only()) {
      // The heads of the frames around are searched on the worker, in these frames, as the export does.
      PlanWindow window{0, {}, fps, bounds.first, bounds.last};
      const FramesBeside beside = frames_beside(fps);
      window.first = std::max(0LL, index - beside.before);
      const long long to = std::min(plan.frame_count() - 1LL, index + beside.after);
      for (long long f = window.first; f <= to; ++f) {
        std::optional<cv::Mat> around = f == index ? std::optional<cv::Mat>(frame) : _video_preview->frame_at_index(f);
        window.frames.push_back(around ? *around : cv::Mat());
      }
      worker->plan_window = std::move(window);
    } else {
      const std::optional<MaskSet> masks = masks_copy(_strip.current_masks());
      worker->held = plan_held_boxes(plan, index, s, w, h, fps, masks ? &*masks : nullptr, {sx, sy}, bounds.first,
                                     bounds.last);
    }
  }
  return worker;
}

FrameRange VideoPlayer::export_bounds() const {
  const long long last = _video_preview ? std::max(0LL, _video_preview->frame_count - 1) : 0;
  if (const std::optional<QString> path = _strip.current_path()) {
    if (const FileState* file = _ctx.session->find(*path); file != nullptr && file->range) return *file->range;
  }
  return FrameRange{0, last};
}

std::optional<CachedAround> VideoPlayer::cached_around(const QString& path, const Settings& s, long long index) const {
  if (!_video_preview) return std::nullopt;
  const double fps = _video_preview->fps;
  const long long frames = hold_frames(fps);
  if (frames == 0) return std::nullopt;
  const FrameRange bounds = export_bounds();
  if (index < bounds.first || index > bounds.last) return std::nullopt;
  // As far as an export of the range looks around the frame, also beyond the range's ends.
  CachedAround around;
  around.first = std::max(0LL, index - 2 * frames);
  around.index = index;
  around.fps = fps;
  const long long last = _video_preview->frame_count > 0 ? _video_preview->frame_count - 1 : bounds.last;
  const long long to = std::min(last, index + frames + RegionHold::MOTION_FRAMES);
  for (long long f = around.first; f <= to; ++f) {
    std::optional<Detections> found;
    if (f != index) {
      // Looked at, not used: the cache's order stays the frames' own.
      const DetectionKey key = detection_key(path, s, _engine.generation(), f);
      found = _ctx.session->peek(key);
    }
    around.frames.push_back(std::move(found));
  }
  return around;
}

// ---- playback ----
void VideoPlayer::toggle_play() {
  if (!_video_preview) return;
  if (_playing) {
    stop_playback();
    return;
  }
  if (_canvas.widget->scrub_position() >= 0.999) _canvas.widget->set_scrub_position(0.0);
  _playing = true;
  _canvas.widget->set_playing(true);
  // Bounded before the cast; at most 50 ticks a second.
  const double ms = std::min(1000.0 / frame_rate(*_video_preview), 3.6e6);
  _play_timer->start(std::max(20, static_cast<int>(ms)));
}

void VideoPlayer::stop_playback() {
  _playing = false;
  _play_timer->stop();
  _canvas.widget->set_playing(false);
}

void VideoPlayer::play_tick() {
  if (!_video_preview) {
    stop_playback();
    return;
  }
  // With the comparison on, playback runs at the pace frames are anonymised.
  if (_canvas.compare_active && _scrub_worker != nullptr && _scrub_worker->isRunning()) return;
  const double step = 1.0 / static_cast<double>(std::max(1LL, _video_preview->frame_count - 1));
  const double position = _canvas.widget->scrub_position() + step;
  if (position >= 1.0) {
    _canvas.widget->set_scrub_position(1.0);
    stop_playback();
    return;
  }
  _canvas.widget->set_scrub_position(position);
  if (_canvas.compare_active) {
    run_scrub(position);
    return;
  }
  if (auto frame = _video_preview->frame_at(position)) _canvas.widget->set_original(*frame, true);
}

// ---- keys ----
void VideoPlayer::step_video(int frames, bool pause) {
  if (!_video_preview || _video_preview->frame_count < 2) return;
  if (pause) stop_playback();
  const long long last = _video_preview->frame_count - 1;
  const long long index = _video_preview->frame_index(_canvas.widget->scrub_position());
  const long long target = std::max(0LL, std::min(last, index + frames));
  if (target == index) return;
  _canvas.widget->set_scrub_position(static_cast<double>(target) / static_cast<double>(last));
  // A burst of key steps ends in one scrub at the position they reached.
  if (!_key_scrub_timer->isActive()) _key_scrub_timer->start();
}

void VideoPlayer::jump_video(int direction) {
  if (!_video_preview) return;
  const int seconds = clean_seek_seconds(static_cast<long long>(_panel.settings().seek_seconds));
  const double frames = std::nearbyint(seconds * frame_rate(*_video_preview));
  // 600 s at any sane rate fits an int; a wild rate is capped instead of overflowing.
  const int step = static_cast<int>(std::clamp(frames, 1.0, static_cast<double>(std::numeric_limits<int>::max() / 2)));
  step_video(direction * step, false);
}

std::vector<QShortcut*> VideoPlayer::_make_video_keys(QWidget* window) {
  const auto make = [this, window](Qt::Key key, auto slot, bool repeat) {
    auto* shortcut = new QShortcut(QKeySequence(key), window);
    shortcut->setContext(Qt::WindowShortcut);
    shortcut->setAutoRepeat(repeat);
    shortcut->setEnabled(false);
    connect(shortcut, &QShortcut::activated, this, slot);
    return shortcut;
  };
  // Space plays from anywhere in the window; the guard leaves it to a text
  // field, and to a control the user reached with Tab.
  new SpaceKeyGuard(window);
  auto* play = make(Qt::Key_Space, [this] { toggle_play(); }, false);
  return {
      play,
      make(Qt::Key_Left, [this] { step_video(-1); }, true),
      make(Qt::Key_Right, [this] { step_video(1); }, true),
      make(Qt::Key_Up, [this] { jump_video(1); }, true),
      make(Qt::Key_Down, [this] { jump_video(-1); }, true),
  };
}

void VideoPlayer::set_video_keys(bool enabled) {
  for (QShortcut* shortcut : _video_keys) shortcut->setEnabled(enabled);
  for (QAction* action : _range_actions) action->setEnabled(enabled);
}

// ---- scrubbing ----
void VideoPlayer::on_scrub(double position) {
  if (!_video_preview) return;
  if (!_canvas.compare_active) {
    if (auto frame = _video_preview->frame_at(position)) _canvas.widget->set_original(*frame, true);
    return;
  }
  if (!_engine.engine()) return;
  if (_scrub_worker != nullptr && _scrub_worker->isRunning()) {
    _pending_scrub = position;
    _pending_scrub_path = _strip.current_path().value_or(QString());
    return;
  }
  run_scrub(position);
}

void VideoPlayer::run_scrub(double position) {
  if (!_video_preview) return;
  std::optional<cv::Mat> frame = _video_preview->frame_at(position);
  if (!frame) return;
  _pending_scrub.reset();
  ScrubWorker* worker = make_scrub_worker(*frame, position, _panel.effective_settings(_strip.current_path()));
  if (worker == nullptr) return;
  emit scrub_started(worker);
  start_frame_worker(worker, position);
}

void VideoPlayer::start_frame_worker(ScrubWorker* worker, double position) {
  // Tagged so that a report arriving after the user moved on is not drawn over
  // another file, and so that a click knows which frame the presented boxes are of.
  worker->setProperty(WORKER_PATH_PROPERTY, _strip.current_path().value_or(QString()));
  if (_video_preview) {
    worker->frame_index = _video_preview->frame_index(position);
  }
  // Only the newest worker is kept; the others go once they have finished
  // (their report, queued before `finished`, has been delivered by then).
  ScrubWorker* previous = _scrub_worker;
  if (previous != nullptr && previous != worker && previous->parent() == this && !previous->isRunning()) {
    previous->deleteLater();
  }
  connect(worker, &QThread::finished, worker, [this, worker] {
    if (_scrub_worker != worker) {
      worker->deleteLater();
      return;
    }
    // A position asked for after this frame's result, while its thread was
    // still ending, waits for no further result: it runs now.
    if (_pending_scrub) after_frame_result();
  });
  _scrub_worker = worker;
  worker->start();
}

void VideoPlayer::after_frame_result() {
  // A position asked for meanwhile runs when it was asked for on the file shown
  // now, also after a stale report (the file shown again asked while the
  // previous file's frame was still in work).
  if (!_pending_scrub) return;
  if (!_video_preview || !_canvas.compare_active || _strip.current_path().value_or(QString()) != _pending_scrub_path) {
    _pending_scrub.reset();
    return;
  }
  run_scrub(*_pending_scrub);
}

// ---- time range ----
void VideoPlayer::set_range_edge(bool start) {
  const std::optional<QString> path = _strip.current_path();
  if (!path || !_video_preview || _video_preview->frame_count < 2) return;
  const long long last = _video_preview->frame_count - 1;
  const long long index = _video_preview->frame_index(_canvas.widget->scrub_position());
  long long first = 0;
  long long end = last;
  if (const FileState* file = _ctx.session->find(*path); file != nullptr && file->range) {
    first = file->range->first;
    end = file->range->last;
  }
  if (start) {
    first = index;
    if (end < index) end = last;  // the end jumps to the video's end, not to the new start
  } else {
    end = index;
    if (first > index) first = 0;
  }
  apply_range(*path, FrameRange{first, end});
}

void VideoPlayer::clear_range() {
  const std::optional<QString> path = _strip.current_path();
  if (!path || !_video_preview) return;
  apply_range(*path, std::nullopt);
}

void VideoPlayer::range_dragged(const std::optional<FrameRange>& frame_range) {
  const std::optional<QString> path = _strip.current_path();
  if (!path || !_video_preview) return;
  apply_range(*path, frame_range);
}

void VideoPlayer::apply_range(const QString& path, const std::optional<FrameRange>& requested) {
  if (!_video_preview) return;
  std::optional<FrameRange> frame_range;
  try {
    frame_range = clamp_range(requested, _video_preview->frame_count);
  } catch (const VideoProcessingError& e) {
    // The range stays as it was; the export never sees the refused one.
    _ctx.status->setText(QString::fromStdString(e.what()));
    return;
  }
  _ctx.session->set_range(path, frame_range);
  if (!frame_range) {
    _ctx.status->setText(vandrell::tr(QString::fromUtf8("Zeitbereich aufgehoben – das ganze Video wird exportiert.")));
  } else {
    const long long count = frame_range->last - frame_range->first + 1;
    // The frames' own times: a variable-rate clip's range lasts what its frames last.
    const double start = _video_preview->time_of(frame_range->first);
    const double end = _video_preview->time_of(frame_range->last + 1);
    const QString seconds = QString::number(end - start, 'f', 1);
    const bool hours = _video_preview->time_of(_video_preview->frame_count) >= 3600;  // as the timeline writes it
    _ctx.status->setText(trf(
        QString::fromUtf8("Zeitbereich {start} – {end} ({seconds} s, {n} Bilder): Nur dieser Abschnitt wird "
                          "analysiert und exportiert."),
        // Each edge is named by its frame's time, as the timeline reads it
        // there; the length takes the last frame whole.
        {{"start", format_time(start, 2, hours)},
         {"end", format_time(_video_preview->time_of(frame_range->last), 2, hours)},
         {"seconds", seconds},
         {"n", count}}));
  }
  // The refresh the range sets off does not take the confirmation away.
  _ctx.status->hold_until_input();
  _canvas.widget->set_range(frame_range);
  emit range_changed();
}

}  // namespace vandrell
