/*
 * Runs one video analysis on a thread of its own and reports its end by signal: a result, a
 * cancellation or a failure. A cancel only sets an atomic flag, which the analysis learns of from
 * the return value of its next progress call.
 */
#include "ui/persons/analysis_worker.h"

#include "platform/platform.h"

#include <iostream>
#include <stdexcept>
#include <utility>

namespace vandrell {

namespace {

constexpr const char* MSG_ANALYSIS_FAILED = "Das Video konnte nicht analysiert werden.";

}  // namespace

AnalysisWorker::AnalysisWorker(QString path_, EnginePtr engine, Settings settings, QObject* parent,
                               std::optional<FrameRange> frame_range)
    : QThread(parent),
      path(std::move(path_)),
      _engine(std::move(engine)),
      _settings(std::move(settings)),
      _frame_range(frame_range) {}

// With a total of 12, frames 5, 10 and 12 are reported; the flag is read on every call, reported
// or not.
bool AnalysisWorker::on_progress(qint64 frame, qint64 total) {
  if (frame % 5 == 0 || frame == total) emit progress(frame, total);
  return !_cancel;
}

void AnalysisWorker::run() {
  try {
    // Without a loaded engine there is nothing to detect with; a failure, not a crash.
    if (!_engine) throw std::runtime_error("no detection engine loaded");
    std::optional<VideoAnalysis> analysis =
        analyze_video(platform::to_path(path), _engine, _settings,
                      [this](long long frame, long long total) { return on_progress(frame, total); }, _frame_range);
    // An empty result means cancelled, not failed, so it must not reach the dereference below.
    if (!analysis) {
      emit cancelled(path);
      return;
    }
    emit finished_ok(path, std::move(*analysis));
  } catch (const std::exception& error) {
    std::cerr << "video analysis of " << path.toStdString() << " failed: " << error.what() << std::endl;
    emit failed(path, T(MSG_ANALYSIS_FAILED));
  } catch (...) {
    // An exception leaving run() would end the whole program, so other types are caught too.
    std::cerr << "video analysis of " << path.toStdString() << " failed with an unknown error" << std::endl;
    emit failed(path, T(MSG_ANALYSIS_FAILED));
  }
}

}  // namespace vandrell
