#include "services/work_folder.h"
#include "services/work_folder_detail.h"

#include "platform/file_place.h"
#include "platform/private_dir.h"
#include "platform/processes.h"
#include "services/write_failure.h"

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace vandrell {

namespace fs = std::filesystem;

namespace {

constexpr const char* PREFIX = "vandrell_";
constexpr const char* STAGING_PREFIX = ".vandrell-export-";
constexpr const char* PASTE_PREFIX = "paste-";

// A marker's field for a value that may be unknown.
std::string field(const std::string& value) { return value.empty() ? "-" : value; }
std::string unfield(const std::string& value) { return value == "-" ? std::string() : value; }

// Who made a folder: its process, and the machine and boot that process ran
// on (none in a marker of an earlier version, which named the process alone).
struct Owner {
  platform::ProcessStamp process;
  std::optional<platform::MachineStamp> machine;
  fs::file_time_type marked;  // when the marker was written
};

// The owner named by the marker of `folder`, when it is one of our folders
// with a readable marker.
std::optional<Owner> owner_of(const fs::path& folder) {
  if (!platform::is_own_folder(folder)) return std::nullopt;  // a link, a file, another user's
  const fs::path marker = folder / detail::OWNER_MARKER;
  std::ifstream in(marker);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;  // not ours, or still being made
  std::istringstream fields(line);
  Owner owner;
  if (!(fields >> owner.process.pid)) return std::nullopt;
  fields >> owner.process.started;
  owner.process.started = unfield(owner.process.started);
  std::string host;
  std::string boot;
  if (fields >> host >> boot) owner.machine = platform::MachineStamp{unfield(host), unfield(boot)};
  std::error_code ec;
  owner.marked = fs::last_write_time(marker, ec);
  if (ec) owner.marked = fs::file_time_type::max();
  return owner;
}

// A folder of another machine is taken for left behind only this long after
// it was made: nothing here can tell whether its process still runs.
constexpr std::chrono::hours FOREIGN_AGE{24};

// Whether `folder` is named `prefix` plus more and its marker names a
// process that is gone. On this machine since its boot: no process of its
// id runs, or one that started at another time; on this machine before its
// boot: nothing of then runs. Of another machine (a shared network folder,
// a container with process ids of its own): only once the marker is a day
// old.
bool is_stale(const fs::path& folder, const char* prefix) {
  if (folder.filename().string().rfind(prefix, 0) != 0) return false;
  const std::optional<Owner> owner = owner_of(folder);
  if (!owner) return false;
  if (owner->machine) {
    const platform::MachineStamp here = platform::this_machine();
    if (owner->machine->host != here.host || owner->machine->host.empty()) {
      return owner->marked != fs::file_time_type::max() && fs::file_time_type::clock::now() - owner->marked > FOREIGN_AGE;
    }
    if (!owner->machine->boot.empty() && !here.boot.empty() && owner->machine->boot != here.boot) return true;
  }
  return !platform::still_running(owner->process);
}

bool remove_whole(const fs::path& folder) {
  std::error_code ec;
  return fs::remove_all(folder, ec) > 0 && !ec;
}

// The staging folders a working folder noted, removed where their own
// marker names a process that is gone. How many were.
int remove_noted_staging(const fs::path& work) {
  std::ifstream in(work / detail::STAGED_NOTE);
  int removed = 0;
  // One path after another, each ended by a NUL (a folder's name may hold a line break).
  for (std::string path; std::getline(in, path, '\0');) {
    if (is_stale(fs::path(path), STAGING_PREFIX) && remove_whole(fs::path(path))) ++removed;
  }
  return removed;
}

int remove_stale_in(const fs::path& base, const char* prefix) {
  int removed = 0;
  std::error_code ec;
  fs::directory_iterator it(base, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path folder = it->path();
    if (!is_stale(folder, prefix)) continue;
    // What it was copying into an export folder elsewhere goes first: the
    // note goes with it.
    removed += remove_noted_staging(folder);
    if (remove_whole(folder)) ++removed;
  }
  return removed;
}

}  // namespace

fs::path work_folder_base() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec || base.empty()) base = "/tmp";
  return base;
}

WorkFolder::WorkFolder() : WorkFolder(work_folder_base(), PREFIX) {}

WorkFolder::WorkFolder(const StagingIn& staging) : WorkFolder(staging.export_folder, STAGING_PREFIX) {}

WorkFolder::WorkFolder(const PastedIn& pasted) : WorkFolder(pasted.folder, PASTE_PREFIX) {}

WorkFolder::WorkFolder(const fs::path& base, const char* prefix) {
  path_ = platform::create_unique_private_dir(base, prefix);
  const platform::ProcessStamp me = platform::current_process();
  const platform::MachineStamp machine = platform::this_machine();
  {
    std::ofstream marker(path_ / detail::OWNER_MARKER, std::ios::binary);
    marker << me.pid << ' ' << field(me.started) << ' ' << field(machine.host) << ' ' << field(machine.boot) << '\n';
    marker.flush();
    if (marker) return;
  }
  // A folder that cannot take a few bytes cannot take the export either.
  std::error_code ec;
  fs::remove_all(path_, ec);
  throw fs::filesystem_error("cannot write into the working folder", base,
                             std::make_error_code(std::errc::no_space_on_device));
}

WorkFolder::~WorkFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::optional<QString> folder_room_problem(FolderKind kind, const fs::path& folder, std::uintmax_t needed) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    if (!ec) {
      std::error_code probe;
      const bool something_else = fs::exists(fs::symlink_status(folder, probe));
      ec = std::make_error_code(something_else ? std::errc::not_a_directory : std::errc::no_such_file_or_directory);
    }
    return folder_cause(kind, folder, ec);
  }
  if (const std::error_code denied = platform::folder_write_error(folder)) return folder_cause(kind, folder, denied);
  const fs::space_info room = fs::space(folder, ec);
  if (!ec && room.available < needed) return folder_too_small(kind, folder, needed, room.available);
  return std::nullopt;
}

std::optional<QString> export_room_problem(const fs::path& output_folder, std::uintmax_t needed) {
  if (auto problem = folder_room_problem(FolderKind::output, output_folder, needed)) return problem;
  return folder_room_problem(FolderKind::temporary, work_folder_base(), needed);
}

int remove_stale_work_folders() { return remove_stale_in(work_folder_base(), PREFIX); }

int remove_stale_staging_folders(const fs::path& export_folder) {
  return remove_stale_in(export_folder, STAGING_PREFIX);
}

int remove_stale_paste_folders(const fs::path& folder) { return remove_stale_in(folder, PASTE_PREFIX); }

void note_staging_folder(const fs::path& work_folder, const fs::path& staging_folder) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(staging_folder, ec);
  std::ofstream note(work_folder / detail::STAGED_NOTE, std::ios::binary | std::ios::app);
  note << (ec ? staging_folder : absolute).string() << '\0';
  note.flush();
}

}  // namespace vandrell
