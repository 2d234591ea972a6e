#pragma once
// The private working folder of an export in the system's temporary folder,
// marked with the process that owns it, so that a later start can remove
// what a process that was killed left behind.

#include "services/write_failure.h"

#include <QString>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vandrell {

// A new folder "vandrell_" plus six characters under the system's temporary
// folder, owner-only, holding a marker with this process' id and start time;
// removed with everything in it when the object goes.
class WorkFolder {
 public:
  // Throws std::filesystem::filesystem_error whose first path is the
  // temporary folder that could not take it.
  WorkFolder();
  // The hidden staging folder of a photo export, ".vandrell-export-" plus six
  // characters in the export folder itself (the finished photo is then only
  // renamed), marked as above. Throws as above, naming the export folder.
  struct StagingIn {
    std::filesystem::path export_folder;
  };
  explicit WorkFolder(const StagingIn& staging);
  ~WorkFolder();
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  WorkFolder(const std::filesystem::path& base, const char* prefix);
  std::filesystem::path path_;
};

// The folder the working folders are made in (TMPDIR where it is set).
std::filesystem::path work_folder_base();

// Removes the working folders whose owner is gone: no process of its id
// runs, or one that started at another time. Folders of running processes,
// folders without a marker and other users' folders stay; errors are
// ignored. Returns how many were removed.
int remove_stale_work_folders();

// The same for the staging folders in `export_folder`. A folder that cannot
// be read removes nothing.
int remove_stale_staging_folders(const std::filesystem::path& export_folder);

// Why `folder`, the export's folder of `kind`, cannot take about `needed`
// bytes: missing, no file can be made in it, or plainly too little space;
// the text names the folder. None when it will do.
std::optional<QString> folder_room_problem(FolderKind kind, const std::filesystem::path& folder,
                                           std::uintmax_t needed);

// Why an export of about `needed` bytes cannot start: its export folder or
// the temporary folder is missing, cannot be written, or has plainly too
// little space; the text names the folder at fault. None when both will do.
std::optional<QString> export_room_problem(const std::filesystem::path& output_folder, std::uintmax_t needed);

}  // namespace vandrell
