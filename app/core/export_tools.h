#pragma once
// Export helpers: target paths, the FFmpeg look-up, placing a finished file.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vandrell {

// FFmpeg wurde auf dem System nicht gefunden. Raised without a text: whoever
// catches it shows a message of its own.
class FFmpegNotFoundError : public std::runtime_error {
 public:
  FFmpegNotFoundError() : std::runtime_error("") {}
};

// The path of an FFmpeg executable, or none. A shipped one (the "ffmpeg"
// folder under a bundle root) wins over one on PATH. Only a regular,
// executable file counts; the current folder and empty or relative PATH
// entries are never searched. Never raises; searches anew on every call.
std::optional<std::string> find_ffmpeg();

// The collision-free target for an exported copy of `source`: its stem, the
// suffix, then "_2", "_3", ... while any file-system entry (a dangling link
// included) holds the name, and its extension (".jpg" for HEIC/HEIF).
// `export_dir` none or empty: the source's own folder. Nothing is created.
std::filesystem::path default_export_path(const std::filesystem::path& source,
                                          const std::optional<std::filesystem::path>& export_dir,
                                          const std::string& suffix = "_anonymisiert");

// Moves the finished file `from` to `to` without ever replacing or writing
// through whatever stands at `to`. Throws std::filesystem::filesystem_error,
// with errc::file_exists when the name was taken meanwhile; `from` is then
// left as it was.
void move_into_place(const std::filesystem::path& from, const std::filesystem::path& to);

// Places the finished file under default_export_path, taking the next free
// name when one is taken between the look-up and the move. Returns the path.
std::filesystem::path publish_export(const std::filesystem::path& finished, const std::filesystem::path& source,
                                     const std::optional<std::filesystem::path>& export_dir,
                                     const std::string& suffix);

namespace detail {
// The folders a shipped FFmpeg may lie under, in order; not tested for existence.
std::vector<std::filesystem::path> bundle_roots();
// Whether `path` is a regular file this process may execute (links followed).
bool is_executable_file(const std::filesystem::path& path);
}  // namespace detail

}  // namespace vandrell
