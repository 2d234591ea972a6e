/*
 * Runs one batch export on its own thread and reports it as signals. The constructor moves the
 * whole job into `_batch`, and run() hands it to run_batch_export with callbacks that turn each
 * report into a signal. The photo lanes must be set before the thread starts, since run() uses
 * `_batch` without a lock; `_cancel` is atomic because another thread may set it during the run.
 */
#include "ui/export/export_worker.h"

#include "platform/platform.h"

#include <algorithm>
#include <utility>

namespace vandrell {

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
  // With `threads` at 0 or below, one processor is held back and the rest divided, rounding down:
  // 8 processors and 3 lanes give (8 - 1) / 3 = 2 threads each, while 4 processors and 6 lanes
  // give 0, raised to 1.
  set.threads = threads > 0 ? threads : std::max(1, (available_processors() - 1) / set.lanes);
  _batch.photo_lanes_fixed = true;
}

// The progress is emitted before the flag is read, so the call that returns false has still
// reported its frame.
bool ExportWorker::on_progress(qint64 frame, qint64 total) {
  emit file_progress(frame, total);
  return !_cancel;
}

Settings ExportWorker::settings_for_file(const QString& path) const { return settings_for(_batch, path); }

void ExportWorker::run() {
  BatchEvents events;
  events.started = [this](int index, const QString& name) { emit file_started(index, name); };
  events.progress = [this](long long done, long long total) { return on_progress(done, total); };
  events.done = [this](int index, const ExportedFile& file) {
    emit file_done(index, file.target, file.first_page_only, file.notes.damaged_frames,
                   file.notes.video_tracks_left_out);
  };
  events.failed = [this](int index, const QString& message) { emit file_failed(index, message); };
  const BatchOutcome outcome = run_batch_export(_batch, events, _cancel);
  emit all_done(outcome.exported, outcome.failed, outcome.cancelled);
}

}  // namespace vandrell
