#include "services/export_paths.h"

#include "platform/file_place.h"
#include "services/file_types.h"
#include "services/work_folder.h"

#include <map>

namespace fs = std::filesystem;

namespace vandrell {
namespace {

const std::map<std::string, std::string> EXPORT_EXT_OVERRIDE = {{".heic", ".jpg"}, {".heif", ".jpg"}};

// Names tried by publish_export before it gives up.
constexpr int NAME_ATTEMPTS = 100;

// Any entry at all, a dangling link included; a path that cannot be examined is free.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

void copy_with(const PlaceOptions& options, const fs::path& from, const fs::path& to) {
  if (options.copy) {
    options.copy(from, to);
  } else {
    platform::copy_durably(from, to);
  }
}

fs::path folder_of(const fs::path& path) {
  const fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// A copy in a hidden staging folder of the target folder, marked with this
// process (WorkFolder), so that what a killed process leaves there is
// removed by a later start; the folder goes with the object, and the copy
// with it unless it was given its final name.
class StagedCopy {
 public:
  StagedCopy(const fs::path& from, const fs::path& folder, const PlaceOptions& options)
      : staging_(WorkFolder::StagingIn{folder}) {
    if (!options.note_in.empty()) note_staging_folder(options.note_in, staging_.path());
    path_ = platform::create_unique_file(staging_.path(), ".vandrell-part-");
    copy_with(options, from, path_);
  }
  StagedCopy(const StagedCopy&) = delete;
  StagedCopy& operator=(const StagedCopy&) = delete;
  const fs::path& path() const { return path_; }

 private:
  WorkFolder staging_;
  fs::path path_;
};

// Gives `from` the first name of `next_name` that is free (none left: the
// last file_exists stands), copying it beside the target first when the
// target lies on another file system. Returns the name given.
template <typename NextName>
fs::path place(const fs::path& from, NextName next_name, const PlaceOptions& options) {
  std::optional<fs::path> target = next_name();
  // Flushed before it gets the name, so that a crash never leaves an empty
  // file under it.
  platform::sync_file(from);
  std::error_code ec = platform::rename_no_replace(from, *target);
  if (!ec) {
    platform::sync_folder(folder_of(*target));
    return *target;
  }
  std::optional<StagedCopy> staged;
  if (ec == std::errc::cross_device_link) {
    staged.emplace(from, folder_of(*target), options);
    ec = platform::rename_no_replace(staged->path(), *target);
  }
  const fs::path& moving = staged ? staged->path() : from;
  while (ec == std::errc::file_exists) {
    std::optional<fs::path> another = next_name();
    if (!another) break;
    target = std::move(another);
    ec = platform::rename_no_replace(moving, *target);
  }
  if (ec) throw fs::filesystem_error("cannot place the export file", from, *target, ec);
  platform::sync_folder(folder_of(*target));
  if (staged) {
    staged.reset();
    std::error_code ignored;
    fs::remove(from, ignored);
  }
  return *target;
}

}  // namespace

fs::path default_export_path(const fs::path& source, const std::optional<fs::path>& export_dir,
                             const std::string& suffix) {
  const fs::path name = source.filename();
  const std::string stem = name.stem().string();
  const std::string ext = name.extension().string();
  const fs::path folder = export_dir && !export_dir->empty() ? *export_dir : source.parent_path();
  const auto override_it = EXPORT_EXT_OVERRIDE.find(lowercase_extension(name));
  const std::string target_ext = override_it != EXPORT_EXT_OVERRIDE.end() ? override_it->second : ext;

  fs::path candidate = folder / (stem + suffix + target_ext);
  for (long long counter = 2; entry_exists(candidate); ++counter) {
    candidate = folder / (stem + suffix + "_" + std::to_string(counter) + target_ext);
  }
  return candidate;
}

void move_into_place(const fs::path& from, const fs::path& to, const PlaceOptions& options) {
  bool asked = false;
  place(
      from,
      [&]() -> std::optional<fs::path> {
        if (asked) return std::nullopt;
        asked = true;
        return to;
      },
      options);
}

fs::path publish_export(const fs::path& finished, const fs::path& source, const std::optional<fs::path>& export_dir,
                        const std::string& suffix, const PlaceOptions& options) {
  int attempts = 0;
  return place(
      finished,
      [&]() -> std::optional<fs::path> {
        if (attempts++ >= NAME_ATTEMPTS) return std::nullopt;
        return default_export_path(source, export_dir, suffix);
      },
      options);
}

}  // namespace vandrell
