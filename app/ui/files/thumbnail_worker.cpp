#include "ui/files/thumbnail_worker.h"

#include "ui/files/file_reading.h"

#include <optional>
#include <utility>

namespace vandrell {

ThumbnailWorker::ThumbnailWorker(QStringList paths, QObject* parent) : QThread(parent), _paths(std::move(paths)) {}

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

}  // namespace vandrell
