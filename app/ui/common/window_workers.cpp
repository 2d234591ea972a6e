#include "ui/common/window_workers.h"

#include "anonymise/head_mode.h"
#include "anonymise/image_processor.h"
#include "detect/engine_factory.h"
#include "detect/openvino_detector.h"
#include "media/child_process.h"
#include "pipeline/held_regions.h"
#include "platform/platform.h"
#include "services/file_types.h"
#include "services/i18n.h"
#include "ui/common/system_texts.h"
#include "ui/files/file_reading.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <utility>

namespace vandrell {

QString T(const char* german) { return vandrell::tr(QString::fromUtf8(german)); }

namespace detail {

QString engine_failure_message(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const EngineUnavailableError& e) {
    // Its text was translated when thrown.
    return QString::fromUtf8(e.what()) + "\n\n" +
           vandrell::tr("Tipp: Stelle die Beschleunigung auf „Automatisch“ oder „Prozessor (CPU)“ – das wirkt "
                        "sofort, ohne Neustart.");
  } catch (const ModelNotFoundError& e) {
    // The detail names the model and where it was expected; it stays as the detector wrote it.
    return vandrell::tr(MSG_MODEL_FAILED) + "\n\n" +
           vandrell::tr("Bitte lege die Modelldateien in den models/-Ordner (siehe README).") + "\n\nDetails: " +
           QString::fromUtf8(e.what());
  } catch (...) {
    return vandrell::tr(MSG_MODEL_FAILED);
  }
}

QString engine_unavailable_reason(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const EngineUnavailableError& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return {};
  }
}

WorkersEnd WorkersEnd::from_now(std::chrono::milliseconds patience, std::chrono::milliseconds total) {
  return {QDeadlineTimer(patience, Qt::PreciseTimer), QDeadlineTimer(std::max(patience, total), Qt::PreciseTimer)};
}

bool end_workers(const std::vector<QThread*>& workers, const WorkersEnd& end) {
  auto wait_all = [&](const QDeadlineTimer& deadline) {
    bool all = true;
    for (QThread* worker : workers) all = worker->wait(deadline) && all;
    return all;
  };
  if (wait_all(end.children)) return true;
  end_all_children();
  return wait_all(end.leave);
}

}  // namespace detail

EngineLoader::EngineLoader(Settings settings, QObject* parent) : QThread(parent), _settings(std::move(settings)) {}

void release_worker(QThread* worker) {
  if (worker == nullptr) return;
  QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
  // Ended already: its finished signal has been sent (a second deleteLater is harmless).
  if (!worker->isRunning()) worker->deleteLater();
}

void EngineLoader::run() {
  EnginePtr engine;
  QString description;
  QString notice;
  try {
    EngineChoice choice =
        create_engine({_settings.accelerator.toStdString(), _settings.detection_model.toStdString()});
    notice = stand_in_notice(choice, _settings.detection_model);
    engine = std::move(choice.engine);
    description = QString::fromStdString(choice.status);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    emit failed(detail::engine_failure_message(error), detail::engine_unavailable_reason(error));
    return;
  }
  emit loaded(std::move(engine), description, notice);
}

void UpdateWorker::run() {
  OptionalUpdate info;
  QString error;
  try {
    info = check_for_update();
  } catch (const UpdateCheckError& e) {
    info.reset();
    error = e.message();
  } catch (...) {
    info.reset();
    error = vandrell::tr("Die Update-Prüfung ist fehlgeschlagen.");
  }
  emit result(info, error);
}

// ---- workers of the file workflow ----

PreviewWorker::PreviewWorker(QString path, EnginePtr engine, Settings settings, std::optional<MaskSet> masks,
                             QObject* parent, std::optional<cv::Mat> image, std::optional<Detections> detections,
                             std::optional<DetectionKey> key)
    : QThread(parent),
      cache_key(std::move(key)),
      _path(std::move(path)),
      _engine(std::move(engine)),
      _settings(std::move(settings)),
      _masks(std::move(masks)),
      _image(std::move(image)),
      _detections(std::move(detections)) {}

ScrubWorker::ScrubWorker(cv::Mat frame, EnginePtr engine, Settings settings, std::optional<MaskSet> masks,
                         QObject* parent, std::optional<Detections> detections, std::optional<DetectionKey> key,
                         std::optional<PlanHeads> plan_heads)
    : QThread(parent),
      cache_key(std::move(key)),
      _frame(std::move(frame)),
      _engine(std::move(engine)),
      _settings(std::move(settings)),
      _masks(std::move(masks)),
      _detections(std::move(detections)),
      _plan_heads(std::move(plan_heads)) {}

ThumbnailWorker::ThumbnailWorker(QStringList paths, QObject* parent) : QThread(parent), _paths(std::move(paths)) {}

VideoOpenWorker::VideoOpenWorker(QString path_, Opener opener)
    : path(std::move(path_)), _opener(std::move(opener)) {
  connect(this, &QThread::finished, this, &QObject::deleteLater);
}

AnalysisWorker::AnalysisWorker(QString path_, EnginePtr engine, Settings settings, QObject* parent,
                               std::optional<FrameRange> frame_range)
    : QThread(parent),
      path(std::move(path_)),
      _engine(std::move(engine)),
      _settings(std::move(settings)),
      _frame_range(frame_range) {}

bool AnalysisWorker::_on_progress(qint64 frame, qint64 total) {
  if (frame % 5 == 0 || frame == total) emit progress(frame, total);
  return !_cancel;
}

ExportWorker::ExportWorker(QStringList paths, std::optional<QString> export_dir, EnginePtr engine, Settings settings,
                           std::optional<MasksByPath> masks_by_path, std::optional<AutoByPath> auto_by_path,
                           QObject* parent, std::optional<AnchorsByPath> anchors_by_path,
                           std::optional<AnalysesByPath> analyses_by_path,
                           std::optional<RangesByPath> ranges_by_path)
    : QThread(parent),
      _batch{.paths = std::move(paths),
             .export_dir = std::move(export_dir),
             .engine = std::move(engine),
             .settings = std::move(settings),
             .masks_by_path = std::move(masks_by_path),
             .auto_by_path = std::move(auto_by_path),
             .anchors_by_path = std::move(anchors_by_path),
             .analyses_by_path = std::move(analyses_by_path),
             .ranges_by_path = std::move(ranges_by_path)} {}

void ExportWorker::set_photo_lanes(int lanes, int threads) {
  PhotoLanes& set = _batch.photo_lanes;
  set.lanes = std::max(1, lanes);
  set.threads = threads > 0 ? threads : std::max(1, (available_processors() - 1) / set.lanes);
  _batch.photo_lanes_fixed = true;
}

bool ExportWorker::_on_progress(qint64 frame, qint64 total) {
  emit file_progress(frame, total);
  return !_cancel;
}

Settings ExportWorker::_settings_for(const QString& path) const { return settings_for(_batch, path); }

// ---- the workers' runs ----

namespace {

constexpr const char* MSG_ANALYSIS_FAILED = "Das Video konnte nicht analysiert werden.";

Detections detections_of(const std::vector<PlanDetection>& pairs) {
  Detections out;
  out.reserve(pairs.size());
  for (const auto& pair : pairs) out.push_back(pair.first);
  return out;
}

}  // namespace

namespace detail {

std::optional<Detections> detections_for(const std::optional<Detections>& given,
                                         const std::optional<DetectionKey>& cache_key, const Settings& settings,
                                         const DetectionEngine* engine, const cv::Mat& image,
                                         std::optional<Detections>& detected) {
  if (given) return enabled_detections(*given, settings);
  if (!cache_key) return std::nullopt;
  if (settings.enabled_classes().empty()) return std::nullopt;
  if (engine == nullptr) throw std::invalid_argument("no detection engine");
  Detections full = detect_all_classes(image, *engine, settings);
  detected = full;
  return enabled_detections(full, settings);
}

}  // namespace detail

void PreviewWorker::run() {
  try {
    cv::Mat image;
    if (_image) {
      image = *_image;
    } else if (is_image(platform::to_path(_path))) {
      image = load_image_bgr(platform::to_path(_path));
    } else if (is_video(platform::to_path(_path))) {
      image = detail::first_frame(_path);
    } else {
      emit failed(vandrell::tr(QString::fromUtf8(MSG_UNSUPPORTED)));
      return;
    }
    const std::optional<Detections> given =
        detail::detections_for(_detections, cache_key, _settings, _engine.get(), image, detected);
    ProcessedImage result = process_image(image, _engine.get(), _settings, _masks ? &*_masks : nullptr, given);
    emit finished_ok(image, result.image, result.detections);
  } catch (const std::exception& error) {
    std::cerr << "Preview of " << _path.toStdString() << " failed: " << error.what() << '\n';
    emit failed(T("Die Vorschau konnte nicht erstellt werden."));
  } catch (...) {
    std::cerr << "Preview of " << _path.toStdString() << " failed: unknown error\n";
    emit failed(T("Die Vorschau konnte nicht erstellt werden."));
  }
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

void VideoOpenWorker::run() {
  try {
    const ReadGuard guard{[cancelled = _cancelled] { return cancelled->load(); }};
    std::unique_ptr<VideoPreview> opened =
        _opener ? _opener(path, guard) : std::make_unique<VideoPreview>(platform::to_path(path), guard);
    // Nobody waits for it; a read the guard ended is no picture of the file.
    if (_cancelled->load()) return;
    if (!opened) throw VideoProcessingError(vandrell::tr("Dieses Video konnte nicht geöffnet werden."));
    const std::optional<cv::Mat> frame = opened->frame_at(0.0);
    if (!frame || frame->empty()) throw VideoProcessingError(vandrell::tr("Dieses Video konnte nicht geöffnet werden."));
    first = *frame;
    video = std::move(opened);
  } catch (const ReadStoppedError&) {
    // Ended by its cancel (nobody waits for it) or by the stop signal: no
    // fault of the file, and none is told.
    if (_cancelled->load()) return;
    failure = vandrell::tr("Wird abgebrochen…");
  } catch (const std::exception& error) {
    failure = detail::unreadable_text(error, path);
  } catch (...) {
    failure = vandrell::tr("Diese Datei konnte nicht geladen werden.") + " " +
              vandrell::tr("Die Datei lässt sich nicht lesen.");
  }
  emit opened();
}

void ThumbnailWorker::run() {
  // A stop ends the read of a large or hostile photo in the middle, not after it.
  const auto stopped = [this] { return isInterruptionRequested(); };
  for (const QString& path : _paths) {
    if (stopped()) return;
    if (std::optional<QImage> image = detail::thumbnail_image(path, stopped)) {
      emit ready(path, *image);
    } else if (stopped()) {
      return;  // cut short: nothing to tell of the file
    } else if (std::optional<QString> reason = detail::unreadable_reason(path, stopped)) {
      if (stopped()) return;
      emit unreadable(path, *reason);
    }
  }
}

void AnalysisWorker::run() {
  try {
    // Without a loaded engine there is nothing to detect with; a failure, not a crash.
    if (!_engine) throw std::runtime_error("no detection engine loaded");
    std::optional<VideoAnalysis> analysis =
        analyze_video(platform::to_path(path), _engine, _settings,
                      [this](long long frame, long long total) { return _on_progress(frame, total); }, _frame_range);
    if (!analysis) {
      emit cancelled(path);
      return;
    }
    emit finished_ok(path, std::move(*analysis));
  } catch (const std::exception& error) {
    std::cerr << "video analysis of " << path.toStdString() << " failed: " << error.what() << std::endl;
    emit failed(path, T(MSG_ANALYSIS_FAILED));
  } catch (...) {
    std::cerr << "video analysis of " << path.toStdString() << " failed with an unknown error" << std::endl;
    emit failed(path, T(MSG_ANALYSIS_FAILED));
  }
}

// ---- export worker ----
void ExportWorker::run() {
  BatchEvents events;
  events.started = [this](int index, const QString& name) { emit file_started(index, name); };
  events.progress = [this](long long done, long long total) { return _on_progress(done, total); };
  events.done = [this](int index, const ExportedFile& file) {
    emit file_done(index, file.target, file.first_page_only, file.notes.damaged_frames,
                   file.notes.video_tracks_left_out);
  };
  events.failed = [this](int index, const QString& message) { emit file_failed(index, message); };
  const BatchOutcome outcome = run_batch_export(_batch, events, _cancel);
  emit all_done(outcome.exported, outcome.failed, outcome.cancelled);
}

}  // namespace vandrell
