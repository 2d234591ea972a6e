#pragma once
// Naming and placing an exported photo or video: a free name beside the
// source or in the export folder, and a move that never replaces anything.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vandrell {

// The collision-free target for an exported copy of `source`: its stem, the
// suffix, then "_2", "_3", ... while any file-system entry (a dangling link
// included) holds the name, and its extension (".jpg" for HEIC/HEIF).
// `export_dir` none or empty: the source's own folder. Nothing is created.
std::filesystem::path default_export_path(const std::filesystem::path& source,
                                          const std::optional<std::filesystem::path>& export_dir,
                                          const std::string& suffix = "_anonymisiert");

// The copy step of a placing across file systems: fills the existing file
// `to` with the bytes of `from`, durably, or throws.
using CopyStep = std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>;

// How a placing moves its file; the defaults are the program's own.
struct PlaceOptions {
  CopyStep copy{};  // empty: the durable copy of the platform (tests stand in one that fails midway)
  // The working folder (WorkFolder) that `from` was finished in, which notes
  // where its copy is staged (note_staging_folder); empty: none notes it.
  std::filesystem::path note_in{};
};

// Moves the finished file `from` to `to` without ever replacing or writing
// through whatever stands at `to`. On another file system it is copied into
// a hidden staging folder in `to`'s folder first (".vandrell-export-" plus
// six characters, marked with this process like a working folder, so that
// a start after a kill removes it), flushed, and only then renamed, so no
// cut-short copy ever stands under `to`; on any failure that copy is removed
// with its folder.
// Throws std::filesystem::filesystem_error, with errc::file_exists when the
// name was taken meanwhile; `from` is then left as it was.
void move_into_place(const std::filesystem::path& from, const std::filesystem::path& to,
                     const PlaceOptions& options = {});

// Places the finished file under default_export_path, taking the next free
// name when one is taken between the look-up and the move. Returns the path.
std::filesystem::path publish_export(const std::filesystem::path& finished, const std::filesystem::path& source,
                                     const std::optional<std::filesystem::path>& export_dir,
                                     const std::string& suffix, const PlaceOptions& options = {});

}  // namespace vandrell
