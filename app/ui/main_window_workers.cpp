/*
 * Takes slow work such as loading the engine and checking for updates off the GUI thread, and sets
 * up the threads of the file workflow. Inputs go in by value through the constructors, and results
 * come back as signals. The run methods here turn exceptions into message texts, since one that
 * escapes a QThread's run ends the program. Cancelling is cooperative: the progress callbacks
 * return false once the flag is set.
 */
#include "ui/main_window_workers.h"

#include "detect/engine_factory.h"
#include "detect/inference_runtime.h"
#include "detect/openvino_detector.h"
#include "media/child_process.h"
#include "services/i18n.h"
#include "ui/system_texts.h"

#include <QDeadlineTimer>

#include <exception>
#include <utility>

namespace vandrell {

QString T(const char* german) { return vandrell::tr(QString::fromUtf8(german)); }

namespace detail {

// Rethrows the stored exception so that the catch clauses can pick the text by type. The pointer
// must hold an exception, as rethrowing a null one is undefined.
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

// Gives a reason only for an unavailable engine; every other error yields an empty string, so
// callers can tell the two apart.
QString engine_unavailable_reason(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const EngineUnavailableError& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return {};
  }
}

// Waits in two rounds: up to `patience` for the workers to end by themselves, then, after ending
// the child processes, up to `after_children` more. Returns false if a worker is still running
// after both.
bool end_workers(const std::vector<QThread*>& workers, std::chrono::milliseconds patience,
                 std::chrono::milliseconds after_children) {
  auto wait_all = [&](std::chrono::milliseconds limit) {
    // One deadline shared by all workers: with a limit of 2000 ms, three stuck workers cost about
    // 2 s together, not 6.
    const QDeadlineTimer deadline(static_cast<qint64>(limit.count()));
    bool all = true;
    // The wait stands before `&& all`, so a worker that timed out does not keep the later ones
    // from being waited for.
    for (QThread* worker : workers) all = worker->wait(deadline) && all;
    return all;
  };
  if (wait_all(patience)) return true;
  end_all_children();
  return wait_all(after_children);
}

}  // namespace detail

EngineLoader::EngineLoader(Settings settings, QObject* parent) : QThread(parent), _settings(std::move(settings)) {}

void release_worker(QThread* worker) {
  if (worker == nullptr) return;
  // Connected before the check below: a worker that ends between the two steps is still deleted,
  // whereas the reverse order could miss its signal and leak it.
  QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
  // Ended already: its finished signal has been sent (a second deleteLater is harmless).
  if (!worker->isRunning()) worker->deleteLater();
}

// Ends in exactly one signal, `loaded` or `failed`.
void EngineLoader::run() {
  EnginePtr engine;
  QString description;
  QString notice;
  try {
    EngineChoice choice =
        create_engine({_settings.accelerator.toStdString(), _settings.detection_model.toStdString()});
    // Taken before the engine is moved out, while the choice is still whole.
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

// Reports once in either case. On failure `info` is emptied and `error` carries the text, so a
// receiver never gets an update together with an error.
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


// The optional arguments decide what run() does. Plan heads come first; otherwise, without a key,
// the detections are used just as given; with a key and detections, they are filtered by the
// enabled classes; with a key alone, the frame is searched and the result kept for the cache.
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


// Has no parent and deletes itself when finished, so it must be created with new, and a plain
// pointer to it must not be used after that.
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

// Reports every fifth frame and the last, so a video of 12 frames signals at 5, 10 and 12. The
// cancel flag is looked at on each call, also when nothing is emitted.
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

// With no positive thread count, the processors less one are divided among the lanes: 8 processors
// and 3 lanes give (8 - 1) / 3 = 2 threads each, and never fewer than one. Lanes are raised to at
// least 1 first, which also keeps the divisor from being zero.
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

}  // namespace vandrell
