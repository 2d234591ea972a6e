#pragma once
// The open of the selected video off the window's thread.
// Hidden from moc, which in this Qt version fails on <compare> (pulled in by
// the core headers); it needs none of their types to read the signals.
#ifndef Q_MOC_RUN
#include "pipeline/video_preview.h"
#endif
#include "ui/common/window_values.h"

#include <QString>
#include <QThread>
#include <opencv2/core.hpp>
#include <atomic>
#include <functional>
#include <memory>

namespace vandrell {

// Opens the selected video and reads its first frame off the window's thread,
// so that a large or hostile file cannot hold the window up. Made without a
// parent: closing the window does not wait for it, and it deletes itself when
// its run is over. The results wait in its fields for the slot of `opened`.
// `cancel()` ends its read once the file is no longer wanted; what it read
// then is dropped.
class VideoOpenWorker : public QThread {
  Q_OBJECT

 public:
  // Opens a video for the window, its reads answered by `guard`; throws what
  // opening it throws.
  using Opener = std::function<std::unique_ptr<VideoPreview>(const QString& path, const ReadGuard& guard)>;
  VideoOpenWorker(QString path, Opener opener);
  void cancel() { _cancelled->store(true); }

  const QString path;
  std::unique_ptr<VideoPreview> video;  // none when it failed
  cv::Mat first;                         // its first frame, upright and reduced
  QString failure;                       // why it cannot be shown, translated; empty on success

 signals:
  void opened();

 protected:
  void run() override;

 private:
  Opener _opener;
  // Shared with the guard, which the read may keep to its end.
  std::shared_ptr<std::atomic<bool>> _cancelled = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace vandrell
