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
// folder, owner-only, holding a marker with this process' id and start time
// and the machine and boot it runs on; removed with everything in it when
// the object goes.
class WorkFolder {
 public:
  // Throws std::filesystem::filesystem_error whose first path is the
  // temporary folder that could not take it.
  WorkFolder();
  // The hidden staging folder of an export, ".vandrell-export-" plus six
  // characters in the export folder itself, marked as above: a photo is
  // written in it, a video finished elsewhere copied into it (the finished
  // file is then only renamed). Throws as above, naming the export folder.
  struct StagingIn {
    std::filesystem::path export_folder;
  };
  explicit WorkFolder(const StagingIn& staging);
  // The folder of one run's images pasted from the clipboard, "paste-" plus
  // six characters in `folder` (the window's folder of pasted images), marked
  // as above: what it holds was never anonymised, so a run that was killed
  // must not leave it behind.
  struct PastedIn {
    std::filesystem::path folder;
  };
  explicit WorkFolder(const PastedIn& pasted);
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

// Removes the working folders whose owner is gone: on this machine, no
// process of its id runs, or one that started at another time, or the
// machine was started again since; of another machine (a folder several
// write to, a container), only once its marker is a day old. Folders of
// running processes, folders without a marker and other users' folders
// stay; errors are ignored. The staging folders a removed one noted (note_staging_folder)
// go with it, wherever they lie, where their own marker names a process
// that is gone too. Returns how many folders were removed.
int remove_stale_work_folders();

// The same for the staging folders in `export_folder`. A folder that cannot
// be read removes nothing.
int remove_stale_staging_folders(const std::filesystem::path& export_folder);

// The same for the folders of pasted images in `folder`.
int remove_stale_paste_folders(const std::filesystem::path& folder);

// Notes in the working folder `work_folder` the staging folder
// `staging_folder` (elsewhere, in an export folder) that its finished file is
// being copied into, so that a start after this process was killed finds it
// wherever it lies. A note that cannot be written is left out: the clean-up
// of the export folder itself still finds the staging folder.
void note_staging_folder(const std::filesystem::path& work_folder, const std::filesystem::path& staging_folder);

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
