// The main window's workflow: video frame workers, playback, keys, scrubbing and the time range.

#include "ui/main_window.h"
#include "ui/main_window_workers.h"

#include "anonymise/head_mode.h"
#include "anonymise/image_processor.h"
#include "pipeline/held_regions.h"
#include "services/frame_rate.h"
#include "services/i18n.h"
#include "services/setting_values.h"
#include "services/settings.h"
#include "ui/preview_widget.h"

#include <QAction>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QKeySequence>
#include <QListWidget>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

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

std::optional<MaskSet> masks_copy(MaskSet* masks) {
  if (masks == nullptr) return std::nullopt;
  return *masks;
}

Detections detections_of(const std::vector<PlanDetection>& pairs) {
  Detections out;
  out.reserve(pairs.size());
  for (const auto& pair : pairs) out.push_back(pair.first);
  return out;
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

// ---- video frame workers ----

bool MainWindow::_frame_report_is_stale() const {
  const std::optional<QString> path = _current_path();
  const QObject* worker = sender();
  const QVariant started_for = worker != nullptr ? worker->property(WORKER_PATH_PROPERTY) : QVariant();
  return !_video_preview || !_compare_active || !path || (started_for.isValid() && started_for.toString() != *path);
}

ScrubWorker* MainWindow::_make_scrub_worker(const cv::Mat& frame, double position, const Settings& s) {
  const std::optional<QString> path = _current_path();
  std::optional<exemption::Plan> plan;
  if (path) plan = _plan_for(*path, s);
  if (plan && _video_preview) {
    const long long index = _video_preview->frame_index(position);
    if (index >= 0 && index < plan->frame_count()) {
      for (const auto& [analysed, analysis] : _analyses) {
        if (analysed == *path) {
          return _planned_scrub_worker(frame, s, *plan, static_cast<int>(index), analysis);
        }
      }
    }
  }
  std::optional<DetectionKey> key;
  if (path && _video_preview) key = _detection_key(*path, s, _video_preview->frame_index(position));
  std::optional<Detections> cached;
  if (key) cached = _cached_detections(*key);
  auto* worker = new ScrubWorker(frame, engine, s, masks_copy(_current_masks()), this, std::move(cached), key);
  if (key) worker->around = _cached_around(*path, s, _video_preview->frame_index(position));
  return worker;
}

ScrubWorker* MainWindow::_planned_scrub_worker(const cv::Mat& frame, const Settings& s, const exemption::Plan& plan,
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
  if (plan.frames && index >= 0 && index < plan.frame_count()) {
    // By the rule the timeline's marks follow, so that a tag never says
    // visible where the export hides the person.
    const std::vector<bool> visible =
        visible_entries(plan, index, s, analysis.width, analysis.height, _current_masks());
    const exemption::FrameEntries& entries = (*plan.frames)[static_cast<size_t>(index)];
    for (size_t k = 0; k < entries.size(); ++k) {
      const exemption::Entry& entry = entries[k];
      Detection det{0, entry.class_name, 1.0, scaled_plan_box(entry.box, sx, sy, w, h)};
      if (!enabled.count(entry.class_name)) {
        unticked.push_back(std::move(det));
      } else if (!s.head_only()) {
        const bool exempt = plan.is_exempt(entry);
        (exempt ? free : blur).emplace_back(std::move(det), entry);
        if (exempt) free_covered.push_back(k >= visible.size() || !visible[k]);
      }
    }
  }
  ScrubWorker* worker = nullptr;
  if (s.head_only()) {
    worker = new ScrubWorker(frame, engine, s, masks_copy(_current_masks()), this, std::nullopt, std::nullopt,
                             PlanHeads{plan, index, {sx, sy}});
  } else {
    worker = new ScrubWorker(frame, engine, s, masks_copy(_current_masks()), this, detections_of(blur), std::nullopt);
    worker->planned = PlannedHeads{std::move(blur), std::move(free)};
    worker->free_covered = std::move(free_covered);
  }
  worker->unticked = std::move(unticked);
  if (_video_preview) {
    const FrameRange bounds = _export_bounds();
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
      const std::optional<MaskSet> masks = masks_copy(_current_masks());
      worker->held = plan_held_boxes(plan, index, s, w, h, fps, masks ? &*masks : nullptr, {sx, sy}, bounds.first,
                                     bounds.last);
    }
  }
  return worker;
}

FrameRange MainWindow::_export_bounds() const {
  const long long last = _video_preview ? std::max(0LL, _video_preview->frame_count - 1) : 0;
  if (const std::optional<QString> path = _current_path()) {
    if (auto it = _ranges.find(*path); it != _ranges.end()) return it->second;
  }
  return FrameRange{0, last};
}

std::optional<CachedAround> MainWindow::_cached_around(const QString& path, const Settings& s, long long index) const {
  if (!_video_preview) return std::nullopt;
  const double fps = _video_preview->fps;
  const long long frames = hold_frames(fps);
  if (frames == 0) return std::nullopt;
  const FrameRange bounds = _export_bounds();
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
      const DetectionKey key = _detection_key(path, s, f);
      for (const auto& [cached_key, detections] : _detection_cache) {
        if (cached_key == key) found = detections;
      }
    }
    around.frames.push_back(std::move(found));
  }
  return around;
}

std::vector<Box> ScrubWorker::held_around(const CachedAround& cached, const Detections& own) const {
  const int w = _frame.cols;
  const int h = _frame.rows;
  const MaskSet* masks = _masks ? &*_masks : nullptr;
  // Only the unbroken run of known frames around this one: the tracker must see every frame.
  const auto known = [&](long long f) {
    const long long k = f - cached.first;
    return f == cached.index ||
           (k >= 0 && k < static_cast<long long>(cached.frames.size()) && cached.frames[static_cast<size_t>(k)]);
  };
  long long from = cached.index;
  long long to = cached.index;
  while (known(from - 1)) --from;
  while (known(to + 1)) ++to;
  std::vector<std::vector<Detection>> run;
  for (long long f = from; f <= to; ++f) {
    // As the export takes a detected frame: the classes switched on, less what the masks deselect.
    Detections d = f == cached.index ? own
                                     : enabled_detections(*cached.frames[static_cast<size_t>(f - cached.first)],
                                                          _settings);
    if (masks) d = masks->active_detections(std::move(d), w, h);
    run.push_back(std::move(d));
  }
  return detected_held_boxes(run, from, cached.index, _settings, w, h, cached.fps);
}

void ScrubWorker::run() {
  try {
    std::optional<Detections> chosen;
    if (_plan_heads) {
      const auto& [plan, index, scale] = *_plan_heads;
      PlannedHeads heads = plan_frame_heads(_frame, plan, index, _settings.enabled_classes(), get_face_detector(),
                                            _settings.confidence_threshold, scale);
      chosen = detections_of(heads.first);
      planned = std::move(heads);
      if (plan_window) {
        const PlanWindow& window = *plan_window;
        const FramesByNumber frames = [&window](long long f) -> std::optional<cv::Mat> {
          const long long k = f - window.first;
          if (k < 0 || k >= static_cast<long long>(window.frames.size())) return std::nullopt;
          if (window.frames[static_cast<size_t>(k)].empty()) return std::nullopt;
          return window.frames[static_cast<size_t>(k)];
        };
        // The export's own boxes of the frame and those it holds, in its order, so the preview is its frame.
        const MaskSet* masks = _masks ? &*_masks : nullptr;
        const std::vector<Box> boxes =
            plan_frame_boxes(plan, index, _settings, _frame.cols, _frame.rows, window.fps, masks, scale,
                             window.range_first, window.range_last, frames, get_face_detector());
        ProcessedImage result = process_image(_frame, nullptr, _settings, masks, Detections{}, boxes);
        emit finished_ok(_frame, result.image, *chosen);
        return;
      }
    } else if (!cache_key) {
      chosen = _detections;
    } else if (_detections) {
      chosen = enabled_detections(*_detections, _settings);
    } else if (!_settings.enabled_classes().empty()) {
      // A cache miss: all classes, so the cache serves later class switches too.
      if (!_engine) throw std::runtime_error("no detection engine loaded");
      detected = detect_all_classes(_frame, *_engine, _settings);
      chosen = enabled_detections(*detected, _settings);
    }
    if (around && chosen) held = held_around(*around, *chosen);
    ProcessedImage result = process_image(_frame, _engine.get(), _settings, _masks ? &*_masks : nullptr, chosen,
                                          merge_overlapping_boxes(held));
    emit finished_ok(_frame, result.image, result.detections);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ScrubWorker: %s\n", e.what());
    emit failed(vandrell::tr("Frame konnte nicht verarbeitet werden."));
  } catch (...) {
    std::fprintf(stderr, "ScrubWorker: unknown error\n");
    emit failed(vandrell::tr("Frame konnte nicht verarbeitet werden."));
  }
}

// ---- playback ----

void MainWindow::_toggle_play() {
  if (!_video_preview) return;
  if (_playing) {
    _stop_playback();
    return;
  }
  if (preview->scrub_position() >= 0.999) preview->set_scrub_position(0.0);
  _playing = true;
  preview->set_playing(true);
  // Bounded before the cast; at most 50 ticks a second.
  const double ms = std::min(1000.0 / frame_rate(*_video_preview), 3.6e6);
  _play_timer->start(std::max(20, static_cast<int>(ms)));
}

void MainWindow::_stop_playback() {
  _playing = false;
  _play_timer->stop();
  preview->set_playing(false);
}

void MainWindow::_play_tick() {
  if (!_video_preview) {
    _stop_playback();
    return;
  }
  // With the comparison on, playback runs at the pace frames are anonymised.
  if (_compare_active && _scrub_worker != nullptr && _scrub_worker->isRunning()) return;
  const double step = 1.0 / static_cast<double>(std::max(1LL, _video_preview->frame_count - 1));
  const double position = preview->scrub_position() + step;
  if (position >= 1.0) {
    preview->set_scrub_position(1.0);
    _stop_playback();
    return;
  }
  preview->set_scrub_position(position);
  if (_compare_active) {
    _run_scrub(position);
    return;
  }
  if (auto frame = _video_preview->frame_at(position)) preview->set_original(*frame, true);
}

// ---- keys ----

void MainWindow::_step_video(int frames, bool pause) {
  if (!_video_preview || _video_preview->frame_count < 2) return;
  if (pause) _stop_playback();
  const long long last = _video_preview->frame_count - 1;
  const long long index = _video_preview->frame_index(preview->scrub_position());
  const long long target = std::max(0LL, std::min(last, index + frames));
  if (target == index) return;
  preview->set_scrub_position(static_cast<double>(target) / static_cast<double>(last));
  // A burst of key steps ends in one scrub at the position they reached.
  if (!_key_scrub_timer->isActive()) _key_scrub_timer->start();
}

void MainWindow::_jump_video(int direction) {
  if (!_video_preview) return;
  const int seconds = clean_seek_seconds(static_cast<long long>(settings.seek_seconds));
  const double frames = std::nearbyint(seconds * frame_rate(*_video_preview));
  // 600 s at any sane rate fits an int; a wild rate is capped instead of overflowing.
  const int step = static_cast<int>(std::clamp(frames, 1.0, static_cast<double>(std::numeric_limits<int>::max() / 2)));
  _step_video(direction * step, false);
}

// ---- scrubbing ----

void MainWindow::_on_scrub(double position) {
  if (!_video_preview) return;
  if (!_compare_active) {
    if (auto frame = _video_preview->frame_at(position)) preview->set_original(*frame, true);
    return;
  }
  if (!engine) return;
  if (_scrub_worker != nullptr && _scrub_worker->isRunning()) {
    _pending_scrub = position;
    _pending_scrub_path = _current_path().value_or(QString());
    return;
  }
  _run_scrub(position);
}

void MainWindow::_run_scrub(double position) {
  if (!_video_preview) return;
  std::optional<cv::Mat> frame = _video_preview->frame_at(position);
  if (!frame) return;
  _pending_scrub.reset();
  ScrubWorker* worker = _make_scrub_worker(*frame, position, _effective_settings(_current_path()));
  if (worker == nullptr) return;
  _start_frame_worker(worker, position, &MainWindow::_scrub_done, &MainWindow::_scrub_failed);
}

void MainWindow::_start_frame_worker(ScrubWorker* worker, double position,
                                     void (MainWindow::*done)(const cv::Mat&, const cv::Mat&, const Detections&),
                                     void (MainWindow::*fail)(const QString&)) {
  // Tagged so that a report arriving after the user moved on is not drawn over
  // another file, and so that a click knows which frame the presented boxes are of.
  worker->setProperty(WORKER_PATH_PROPERTY, _current_path().value_or(QString()));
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
    if (_scrub_worker != worker) worker->deleteLater();
  });
  _scrub_worker = worker;
  connect(worker, &ScrubWorker::finished_ok, this, done);
  connect(worker, &ScrubWorker::failed, this, fail);
  worker->start();
}

void MainWindow::_after_frame_result(bool) {
  // A position asked for meanwhile runs when it was asked for on the file shown
  // now, also after a stale report (the file shown again asked while the
  // previous file's frame was still in work).
  if (!_pending_scrub) return;
  if (!_video_preview || !_compare_active || _current_path().value_or(QString()) != _pending_scrub_path) {
    _pending_scrub.reset();
    return;
  }
  _run_scrub(*_pending_scrub);
}

void MainWindow::_scrub_done(const cv::Mat& original, const cv::Mat& processed, const Detections& detections) {
  _remember_detections(detections);  // a late result still serves its own frame later
  const bool stale = _frame_report_is_stale();
  if (!stale) {
    _present(original, processed, detections);
    lbl_status->setText(_detection_summary(detections, original) + _exemption_note() + QStringLiteral(" · ") +
                        vandrell::tr(QString::fromUtf8("Zeitleiste oder ▶ Play")));
  }
  _after_frame_result(stale);
}

void MainWindow::_scrub_failed(const QString& message) {
  // The status line says it, not a box: during playback every frame may fail alike.
  const bool stale = _frame_report_is_stale();
  if (!stale) lbl_status->setText(message);
  _after_frame_result(stale);
}

// ---- time range ----

void MainWindow::_set_range_edge(bool start) {
  const std::optional<QString> path = _current_path();
  if (!path || !_video_preview || _video_preview->frame_count < 2) return;
  const long long last = _video_preview->frame_count - 1;
  const long long index = _video_preview->frame_index(preview->scrub_position());
  long long first = 0;
  long long end = last;
  if (auto it = _ranges.find(*path); it != _ranges.end()) {
    first = it->second.first;
    end = it->second.last;
  }
  if (start) {
    first = index;
    if (end < index) end = last;  // the end jumps to the video's end, not to the new start
  } else {
    end = index;
    if (first > index) first = 0;
  }
  _apply_range(*path, FrameRange{first, end});
}

void MainWindow::_clear_range() {
  const std::optional<QString> path = _current_path();
  if (!path || !_video_preview) return;
  _apply_range(*path, std::nullopt);
}

void MainWindow::_range_dragged(const std::optional<FrameRange>& frame_range) {
  const std::optional<QString> path = _current_path();
  if (!path || !_video_preview) return;
  _apply_range(*path, frame_range);
}

void MainWindow::_apply_range(const QString& path, const std::optional<FrameRange>& requested) {
  if (!_video_preview) return;
  std::optional<FrameRange> frame_range;
  try {
    frame_range = clamp_range(requested, _video_preview->frame_count);
  } catch (const VideoProcessingError& e) {
    // The range stays as it was; the export never sees the refused one.
    lbl_status->setText(QString::fromStdString(e.what()));
    return;
  }
  _forget_done(path);
  if (!frame_range) {
    _ranges.erase(path);
    lbl_status->setText(vandrell::tr(QString::fromUtf8("Zeitbereich aufgehoben – das ganze Video wird exportiert.")));
  } else {
    _ranges[path] = *frame_range;
    const long long count = frame_range->last - frame_range->first + 1;
    // The frames' own times: a variable-rate clip's range lasts what its frames last.
    const double start = _video_preview->time_of(frame_range->first);
    const double end = _video_preview->time_of(frame_range->last + 1);
    const QString seconds = QString::number(end - start, 'f', 1);
    lbl_status->setText(trf(
        QString::fromUtf8("Zeitbereich {start} – {end} ({seconds} s, {n} Bilder): Nur dieser Abschnitt wird "
                          "analysiert und exportiert."),
        // The last frame is taken whole: the range ends where it ends, as the length counts it.
        {{"start", format_time(start)},
         {"end", format_time(end)},
         {"seconds", seconds},
         {"n", count}}));
  }
  preview->set_range(frame_range);
  _update_timeline_marks();
  if (_compare_active) _schedule_live_refresh();
}

}  // namespace vandrell
