#pragma once
// The whole-video person analysis, off the window's thread.
// Hidden from moc, which in this Qt version fails on <compare> (pulled in by
// the core headers); it needs none of their types to read the signals.
#ifndef Q_MOC_RUN
#include "pipeline/video_analysis.h"
#include "pipeline/video_job.h"
#include "services/settings.h"
#endif
#include "ui/common/window_values.h"

#include <QString>
#include <QThread>
#include <atomic>
#include <optional>

namespace vandrell {

// The whole-video person analysis behind person exemption.
class AnalysisWorker : public QThread {
  Q_OBJECT

 public:
  AnalysisWorker(QString path, EnginePtr engine, Settings settings, QObject* parent = nullptr,
                 std::optional<FrameRange> frame_range = std::nullopt);

  const QString path;

  void cancel() { _cancel = true; }
  // The analysis' progress callback: reports every fifth frame and the last; false once cancelled.
  bool on_progress(qint64 frame, qint64 total);

 signals:
  void progress(qint64 frame, qint64 total);
  void finished_ok(QString path, vandrell::VideoAnalysis analysis);
  void failed(QString path, QString message);
  void cancelled(QString path);

 protected:
  void run() override;

 private:
  EnginePtr _engine;
  Settings _settings;
  std::optional<FrameRange> _frame_range;
  std::atomic<bool> _cancel{false};
};

}  // namespace vandrell
