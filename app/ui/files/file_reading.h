#pragma once
// Reading a file for the window: why a file cannot be shown, in words a user
// reads; the first frame and the thumbnail of a file; and where a pasted
// image is kept.

#include <QImage>
#include <QString>

#include <opencv2/core.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace vandrell::detail {

// Why a file could not be read, in words a user reads, from the error of reading it.
QString read_failure_reason(const std::exception& error);
// "Diese Datei konnte nicht geladen werden." and the reason, both translated;
// the reason for a `path` that is gone (deleted or moved since it was added)
// says so, whatever the reader made of it.
QString unreadable_text(const std::exception& error, const QString& path = {});
// The reason `path` cannot be shown (it is read through to its first picture), or none.
// A photo's read ends early once `cancelled` answers true (the reason is then of no use).
std::optional<QString> unreadable_reason(const QString& path, const std::function<bool()>& cancelled = {});
// The first frame of a video, upright; throws
// VideoProcessingError when it cannot be opened or read. Any thread.
cv::Mat first_frame(const QString& path);
// Width and height of a video's thumbnail: fitted
// to THUMB_WIDTH x THUMB_HEIGHT, enlarged too, at least 1 x 1.
std::pair<int, int> video_thumb_size(int width, int height);
// A file's thumbnail inside THUMB_WIDTH x
// THUMB_HEIGHT, or none when it cannot be made. A photo's read ends early, with
// none, once `cancelled` answers true. Never throws; any thread.
std::optional<QImage> thumbnail_image(const QString& path, const std::function<bool()>& cancelled = {});
// The folder pasted images are saved in, "Vandrell/clipboard" below the
// temporary folder, else below the home folder; owner-only, never a link.
// Empty when neither can be made private.
QString clipboard_dir();
// Saves `image` as PNG under a name in `folder` that nothing holds yet (no
// file, no link): `stem`.png, else `stem`_2.png, ... Each candidate is created
// exclusively, so nothing is overwritten or written through. The path written,
// or nothing when the image could not be saved (no partial file is left).
std::optional<QString> save_new_png(const QImage& image, const QString& folder, const QString& stem);

}  // namespace vandrell::detail
