#include "ui/preview/video_open_worker.h"

#include "pipeline/video_processor.h"
#include "platform/platform.h"
#include "services/i18n.h"
#include "ui/files/file_reading.h"

#include <utility>

namespace vandrell {

VideoOpenWorker::VideoOpenWorker(QString path_, Opener opener)
    : path(std::move(path_)), _opener(std::move(opener)) {
  connect(this, &QThread::finished, this, &QObject::deleteLater);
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

}  // namespace vandrell
