#pragma once
// Folders that only the current user may write, for files the program later
// reads back as trusted (rendered icons in a possibly shared temporary folder).

#include <filesystem>
#include <string>

namespace vandrell::platform {

// Creates `folder` and its missing parents. The levels from `base` (exclusive)
// down to `folder` are created with owner-only rights; every one of them, new
// or found, must be a real folder (no link) owned by the current user, and a
// found one that others may write is narrowed to owner-only. True when
// `folder` can be used; false leaves whatever exists untouched. `folder` must
// lie below `base`. On Windows the user's temporary and home folders are
// private already, so only the creation is done.
bool ensure_private_dir(const std::filesystem::path& base, const std::filesystem::path& folder);

// Creates a new folder named `prefix` plus six free characters in `base`,
// owner-only. Throws std::filesystem::filesystem_error naming `base`.
std::filesystem::path create_unique_private_dir(const std::filesystem::path& base, const std::string& prefix);

// True when `folder` is a real folder (no link) of the current user, whose
// contents the program may treat as its own. On Windows every folder that
// exists counts: the user's temporary folder is private there.
bool is_own_folder(const std::filesystem::path& folder);

}  // namespace vandrell::platform
