#pragma once
// The file-system steps of placing a finished export: a rename that never
// replaces, a new file under a name nobody holds, a copy flushed to its
// device, and whether a folder takes new files.

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

namespace vandrell::platform {

// Gives `from` the name `to` in one step, never replacing or writing through
// whatever stands at `to`. errc::file_exists when `to` is taken,
// errc::cross_device_link when the two lie on different file systems; `from`
// is then left as it was.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates a new, empty file named `prefix` plus six free characters in
// `folder`, with the mode any new file gets there, never through a link.
// Throws std::filesystem::filesystem_error.
std::filesystem::path create_unique_file(const std::filesystem::path& folder, const std::string& prefix);

// Copies the bytes of `from` into the existing file `to` (replacing what it
// holds) and flushes them to the device. Throws std::filesystem::filesystem_error.
void copy_durably(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a file's data, or a folder's entries, to the device; failures are
// ignored (a file system may not offer it).
void sync_file(const std::filesystem::path& file);
void sync_folder(const std::filesystem::path& folder);

// Whether a new file can be made in `folder`: tried with a hidden file that
// is removed at once. Empty when it can.
std::error_code folder_write_error(const std::filesystem::path& folder);

// The longest file name, in bytes, that the file system of `folder` takes
// (its own limit where it says, else 255).
size_t name_max(const std::filesystem::path& folder);

// The longest path, in bytes, that the system takes in a call.
size_t path_max();

}  // namespace vandrell::platform
