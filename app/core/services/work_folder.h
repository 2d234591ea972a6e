#pragma once
// The private working folder of an export in the system's temporary folder,
// marked with the process that owns it, so that a later start can remove
// what a process that was killed left behind.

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
  ~WorkFolder();
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The folder the working folders are made in (TMPDIR where it is set).
std::filesystem::path work_folder_base();

// Removes the working folders whose owner is gone: no process of its id
// runs, or one that started at another time. Folders of running processes,
// folders without a marker and other users' folders stay; errors are
// ignored. Returns how many were removed.
int remove_stale_work_folders();

// Why an export of about `needed` bytes cannot start: its export folder or
// the temporary folder is missing, cannot be written, or has plainly too
// little space; the text names the folder at fault. None when both will do.
std::optional<QString> export_room_problem(const std::filesystem::path& output_folder, std::uintmax_t needed);

}  // namespace vandrell
