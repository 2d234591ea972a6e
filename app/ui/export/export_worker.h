#pragma once
// The batch export, off the window's thread.
// Hidden from moc, which in this Qt version fails on <compare> (pulled in by
// the core headers); it needs none of their types to read the signals.
#ifndef Q_MOC_RUN
#include "pipeline/batch_export.h"
#include "services/settings.h"
#endif
#include "ui/common/window_values.h"

#include <QString>
#include <QStringList>
#include <QThread>
#include <atomic>
#include <optional>

namespace vandrell {

// A batch export of the given files (run_batch_export), its reports as
// signals. Photos are read ahead and detected while earlier ones are
// anonymised and written; every signal still comes in file order, and a
// cancel leaves nothing written after the file in hand.
class ExportWorker : public QThread {
  Q_OBJECT

 public:
  ExportWorker(QStringList paths, std::optional<QString> export_dir, EnginePtr engine, Settings settings,
               std::optional<MasksByPath> masks_by_path = std::nullopt,
               std::optional<AutoByPath> auto_by_path = std::nullopt, QObject* parent = nullptr,
               std::optional<AnchorsByPath> anchors_by_path = std::nullopt,
               std::optional<AnalysesByPath> analyses_by_path = std::nullopt,
               std::optional<RangesByPath> ranges_by_path = std::nullopt);

  void cancel() { _cancel = true; }
  // The video export's progress callback; false once cancelled.
  bool on_progress(qint64 frame, qint64 total);
  Settings settings_for_file(const QString& path) const;
  // How many photos are detected at the same time (at least 1), fixed, and
  // the inference threads of each lane's engine (0: the processors this
  // process may use, less one, shared out among the lanes); set before the start. By default the processor
  // cores this process may use give the lanes. Each lane detects on a twin of
  // the engine; for an engine without twins, whose lanes share its one
  // session, a trial on the batch's first photos decides whether more than
  // one lane is faster here.
  void set_photo_lanes(int lanes, int threads = 0);
  PhotoLanes photo_lanes() const { return _batch.photo_lanes; }

 signals:
  void file_started(int index, QString name);
  void file_progress(qint64 frame, qint64 total);
  // `first_page_only`: the source holds more pages or frames than the one written;
  // `damaged_frames`, `video_tracks_left_out`: what a video export tells (VideoExportNotes).
  void file_done(int index, QString target, bool first_page_only = false, qint64 damaged_frames = 0,
                 int video_tracks_left_out = 0);
  void file_failed(int index, QString message);
  void all_done(int ok, int failed, bool cancelled);

 protected:
  void run() override;

 private:
  BatchExport _batch;
  std::atomic<bool> _cancel{false};
};

}  // namespace vandrell
