#pragma once
// Opening a media file with FFmpeg's libraries: the one way the index and the
// decoder get at a file, so that both read only what the user chose.

#include <filesystem>
#include <memory>

struct AVFormatContext;
struct AVStream;

namespace vandrell {

struct MediaInputCloser {
  void operator()(AVFormatContext* input) const;
};
using MediaInput = std::unique_ptr<AVFormatContext, MediaInputCloser>;

// The file opened with its stream parameters read; none where the libraries
// cannot. Only a regular file is opened (a FIFO or a device would block the
// open until somebody writes to it), by its absolute path behind "file:", so
// that no name is read as a protocol ("concat:", "pipe:") or an option, and
// only local files may be read for it (a playlist inside names no others).
MediaInput open_media_input(const std::filesystem::path& path);

// A video stream that is no attached picture (cover art).
bool is_picture_stream(const AVStream* stream);

}  // namespace vandrell
