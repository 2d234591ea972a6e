// Reading a file for the window: failure reasons, first frames, thumbnails
// and the folder of pasted images.

#include "ui/files/file_reading.h"

#include "decode/video_open.h"
#include "photo/photo_io.h"
#include "photo/photo_batch.h"
#include "pipeline/video_preview.h"
#include "platform/platform.h"
#include "platform/private_dir.h"
#include "services/file_types.h"
#include "services/i18n.h"
#include "ui/canvas/preview_widget.h"
#include "ui/common/window_values.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <exception>
#include <filesystem>

namespace vandrell {

namespace detail {

// Tries the temporary folder, then the home folder, and returns the first that ensure_private_dir
// accepts. The result is empty when neither is; check for that before passing it to save_new_png,
// because QDir takes an empty path as the current directory.
QString clipboard_dir() {
  const std::filesystem::path temp = platform::to_path(QDir::tempPath());
  const std::filesystem::path home = platform::to_path(QDir::homePath());
  // A shared temporary folder may hold another user's "Vandrell": then the home folder.
  for (const auto& base : {temp, home}) {
    const std::filesystem::path dir = base / "Vandrell" / "clipboard";
    if (platform::ensure_private_dir(base, dir)) return platform::from_path(dir);
  }
  return {};
}

// Tries `stem`.png, then `stem`_2.png up to `stem`_9999.png, and returns the path it wrote. With
// shot.png and shot_2.png present, the image goes to shot_3.png. No value means that every name
// was taken or that creating or writing the file failed.
std::optional<QString> save_new_png(const QImage& image, const QString& folder, const QString& stem) {
  const QDir dir(folder);
  for (int n = 1; n < 10000; ++n) {
    const QString candidate = dir.filePath(n == 1 ? stem + ".png" : stem + QString("_%1.png").arg(n));
    // NewOnly creates the file or fails: it never opens an existing file and
    // never follows a link, not even a dangling one.
    QFile file(candidate);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
      // exists() follows links and is false for a dangling one, so isSymLink() is needed to count
      // that name as taken too. If neither holds, the name was not the obstacle, and the search
      // ends instead of trying thousands more.
      if (QFileInfo(candidate).exists() || QFileInfo(candidate).isSymLink()) continue;  // taken
      return std::nullopt;
    }
    // QFile buffers its writes, so save() can succeed before the last bytes have left the buffer;
    // flush() brings a late write error to light while the file can still be removed.
    if (image.save(&file, "PNG") && file.flush()) return candidate;
    file.close();
    file.remove();
    return std::nullopt;
  }
  return std::nullopt;
}

QString read_failure_reason(const std::exception& error) {
  if (const auto* read = dynamic_cast<const ImageReadError*>(&error)) return photo_read_failure_reason(*read);
  // A VideoOpenError without a refusal fails this test and gets the general video text below.
  if (const auto* open = dynamic_cast<const VideoOpenError*>(&error); open != nullptr && open->refusal()) {
    return QString::fromStdString(*open->refusal());
  }
  if (dynamic_cast<const VideoProcessingError*>(&error) != nullptr ||
      dynamic_cast<const VideoOpenError*>(&error) != nullptr) {
    return vandrell::tr("Das Video lässt sich nicht öffnen oder enthält kein lesbares Bild.");
  }
  return vandrell::tr("Die Datei lässt sich nicht lesen.");
}

// A file that has vanished outranks whatever `error` says. An empty `path` skips that check, so
// the reason then comes from the exception alone.
QString unreadable_text(const std::exception& error, const QString& path) {
  const bool gone = !path.isEmpty() && !QFileInfo::exists(path);
  return vandrell::tr("Diese Datei konnte nicht geladen werden.") + " " +
         (gone ? vandrell::tr("Die Datei gibt es nicht mehr.") : read_failure_reason(error));
}

namespace {

PixelLimits until(const std::function<bool()>& cancelled) {
  PixelLimits limits;
  limits.cancelled = cancelled;
  return limits;
}

}  // namespace

// No value does not prove the file readable: it also comes back when `cancelled` stopped the read,
// and for a file that is neither image nor video, which is not opened at all. The cheap checks for
// a missing or empty file come first, so these get their own text instead of a decoder's error.
std::optional<QString> unreadable_reason(const QString& path, const std::function<bool()>& cancelled) {
  const QFileInfo info(path);
  if (!info.exists()) return vandrell::tr("Die Datei gibt es nicht mehr.");
  if (info.isFile() && info.size() == 0) return vandrell::tr("Die Datei ist leer.");
  try {
    if (is_image(platform::to_path(path))) {
      if (load_image_bgr(platform::to_path(path), until(cancelled)).empty()) {
        return vandrell::tr("Die Datei lässt sich nicht lesen.");
      }
    } else if (is_video(platform::to_path(path))) {
      (void)first_frame(path);
    }
  } catch (const ReadStoppedError&) {
    // The stop signal ended the read: nothing is known of the file.
    return std::nullopt;
  } catch (const std::exception& error) {
    return read_failure_reason(error);
  } catch (...) {
    return vandrell::tr("Die Datei lässt sich nicht lesen.");
  }
  return std::nullopt;
}

// Returns the first frame with the video's orientation applied. A video that does not open and one
// that yields no frame both end in a VideoProcessingError; in the first case the VideoOpenError
// stays nested inside it.
cv::Mat first_frame(const QString& path) {
  OpenedVideo video;
  try {
    video = open_video(platform::to_path(path));
  } catch (const VideoOpenError& e) {
    std::throw_with_nested(VideoProcessingError(e.refusal() ? QString::fromStdString(*e.refusal())
                                                            : vandrell::tr("Dieses Video konnte nicht geöffnet werden.")));
  }
  // Releases the capture on the normal return and on the throw below. It is declared after
  // `video`, so it is destroyed first, while the capture it points to still exists.
  struct Release {
    VideoSource* capture;
    ~Release() {
      if (capture != nullptr) capture->release();
    }
  } release{video.capture.get()};
  cv::Mat frame;
  if (video.capture == nullptr || !video.capture->read(frame) || frame.empty()) {
    throw VideoProcessingError(vandrell::tr("Dieses Video konnte nicht geöffnet werden."));
  }
  return apply_rotation(frame, video.orientation());
}

// Fits the frame into the thumbnail bounds with its proportions kept; smaller frames are scaled
// up. If the bounds were 128 by 128, a 2048x1024 frame would get the scale 0.0625 and become
// 128x64. A 2048x8 frame would come to a height of 0.5, cut to 0 and raised to 1, since cv::resize
// rejects an empty size.
std::pair<int, int> video_thumb_size(int width, int height) {
  if (width <= 0 || height <= 0) return {1, 1};
  const double scale = std::min(static_cast<double>(THUMB_WIDTH) / width, static_cast<double>(THUMB_HEIGHT) / height);
  // Both products are at most the bound, so the casts stay in range.
  return {std::max(1, static_cast<int>(width * scale)), std::max(1, static_cast<int>(height * scale))};
}

// Every failure, a cancelled read included, ends as no value and no exception leaves;
// unreadable_reason gives the text for the user.
std::optional<QImage> thumbnail_image(const QString& path, const std::function<bool()>& cancelled) {
  try {
    cv::Mat small;
    if (is_image(platform::to_path(path))) {
      small = load_thumbnail_bgr(platform::to_path(path), THUMB_WIDTH, THUMB_HEIGHT, until(cancelled));
    } else if (is_video(platform::to_path(path))) {
      const cv::Mat frame = first_frame(path);
      const auto [w, h] = video_thumb_size(frame.cols, frame.rows);
      // INTER_AREA averages the source pixels under each target pixel, which avoids moiré when a
      // large frame is shrunk this far.
      cv::resize(frame, small, cv::Size(w, h), 0, 0, cv::INTER_AREA);
    } else {
      return std::nullopt;
    }
    if (small.empty()) return std::nullopt;
    return bgr_to_qimage(small);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace detail

}  // namespace vandrell
