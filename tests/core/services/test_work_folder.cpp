#include "services/work_folder.h"
#include "services/work_folder_detail.h"

#include "platform/processes.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "support/env_fixtures.h"
#include "support/tool_path.h"

namespace vandrell {
namespace {

namespace fs = std::filesystem;

using testing::read;
using testing::touch;

// Every case with a temporary folder of its own (TMPDIR), put back after.
class WorkFolderTest : public ::testing::Test {
 protected:
  fs::path base() const { return tmp_.path().toStdString(); }

 private:
  testing::OwnTempDir tmp_;
};

// A process that has ended and been reaped: its id names nobody now.
long long ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// Where working folders are made: the temporary folder, the staging folders
// of photos in an export folder, and the folders of pasted images (here a
// folder of its own inside the export folder).
struct Place {
  const char* name;
  const char* prefix;
  std::function<std::unique_ptr<WorkFolder>()> make;
  std::function<int()> remove_stale;
  fs::path folder;
};

std::vector<Place> places(const fs::path& temporary, const fs::path& export_folder) {
  fs::create_directories(export_folder / "clipboard");
  return {
      {"temporary", "vandrell_", [] { return std::make_unique<WorkFolder>(); }, [] { return remove_stale_work_folders(); },
       temporary},
      {"staging", ".vandrell-export-",
       [export_folder] { return std::make_unique<WorkFolder>(WorkFolder::StagingIn{export_folder}); },
       [export_folder] { return remove_stale_staging_folders(export_folder); }, export_folder},
      {"pasted", "paste-",
       [export_folder] { return std::make_unique<WorkFolder>(WorkFolder::PastedIn{export_folder / "clipboard"}); },
       [export_folder] { return remove_stale_paste_folders(export_folder / "clipboard"); },
       export_folder / "clipboard"},
  };
}

TEST_F(WorkFolderTest, AFolderNamesItsOwnerAndGoesWithItsObject) {
  QTemporaryDir exports;
  for (const Place& place : places(base(), exports.path().toStdString())) {
    SCOPED_TRACE(place.name);
    fs::path made;
    {
      const std::unique_ptr<WorkFolder> work = place.make();
      made = work->path();
      EXPECT_EQ(made.parent_path(), place.folder);
      EXPECT_EQ(made.filename().string().rfind(place.prefix, 0), 0u);
      const platform::ProcessStamp me = platform::current_process();
      const platform::MachineStamp machine = platform::this_machine();
      EXPECT_EQ(read(made / detail::OWNER_MARKER),
                std::to_string(::getpid()) + " " + me.started + " " + machine.host + " " + machine.boot + "\n");
      EXPECT_FALSE(me.started.empty()) << "the start time is read from /proc";
      EXPECT_FALSE(machine.host.empty());
      EXPECT_FALSE(machine.boot.empty()) << "the boot is read from /proc";
      touch(made / "export.bin");
    }
    EXPECT_FALSE(fs::exists(made));
  }
  // A missing export folder is named by the error.
  try {
    const WorkFolder staging(WorkFolder::StagingIn{base() / "gone"});
    ADD_FAILURE() << "made in a missing folder";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.path1(), base() / "gone");
  }
}

TEST_F(WorkFolderTest, OnlyFoldersOfEndedProcessesAreRemoved) {
  // A process that runs meanwhile, with a stamp of its own.
  const pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::pause();
    ::_exit(0);
  }
  const auto sleeping = platform::running_process(sleeper);
  ASSERT_TRUE(sleeping);
  const platform::ProcessStamp me = platform::current_process();

  const platform::MachineStamp here = platform::this_machine();
  const std::string this_boot = " " + here.host + " " + here.boot + "\n";
  struct Case {
    const char* name;  // after the place's prefix
    std::optional<std::string> marker;  // none: no marker file
    bool removed;
    bool prefixed = true;
    int days_old = 0;  // of the marker
  };
  const std::vector<Case> cases = {
      {"ended", std::to_string(ended_pid()) + " 12345\n", true},
      {"reused", std::to_string(me.pid) + " 1\n", true},  // our id, another start: an earlier owner
      {"mine", std::to_string(me.pid) + " " + me.started + "\n", false},
      {"running", std::to_string(sleeping->pid) + " " + sleeping->started + "\n", false},
      {"unmarked", std::nullopt, false},
      {"garbled", std::string("not a pid\n"), false},
      {"other_ended", std::to_string(ended_pid()) + " 1\n", false, false},
      // Markers that name their machine and boot.
      {"here_ended", std::to_string(ended_pid()) + " 12345" + this_boot, true},
      {"here_running", std::to_string(sleeping->pid) + " " + sleeping->started + this_boot, false},
      // Our own id and start time, but before this machine's last start: nothing of then runs.
      {"here_before_boot", std::to_string(me.pid) + " " + me.started + " " + here.host + " an-earlier-boot\n", true},
      // Another machine's export into a shared folder, its ids meaning nothing here.
      {"elsewhere_fresh", std::to_string(ended_pid()) + " 1 another-host some-boot\n", false},
      {"elsewhere_old", std::to_string(ended_pid()) + " 1 another-host some-boot\n", true, true, 2},
      {"unknown_host", std::to_string(ended_pid()) + " 1 - -\n", false},
  };
  QTemporaryDir exports;
  for (const Place& place : places(base(), exports.path().toStdString())) {
    SCOPED_TRACE(place.name);
    const auto folder_of = [&](const Case& c) {
      return place.folder / ((c.prefixed ? std::string(place.prefix) : std::string("other_")) + c.name);
    };
    for (const Case& c : cases) {
      fs::create_directory(folder_of(c));
      touch(folder_of(c) / "photo.jpg");
      if (c.marker) touch(folder_of(c) / detail::OWNER_MARKER, *c.marker);
      if (c.days_old > 0) {
        fs::last_write_time(folder_of(c) / detail::OWNER_MARKER,
                            fs::file_time_type::clock::now() - std::chrono::hours(24 * c.days_old));
      }
    }
    int expected = 0;
    for (const Case& c : cases) expected += c.removed ? 1 : 0;
    EXPECT_EQ(place.remove_stale(), expected);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(fs::exists(folder_of(c)), !c.removed);
    }
  }
  EXPECT_EQ(remove_stale_staging_folders(base() / "gone"), 0);
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

// A working folder notes the staging folders elsewhere that its finished
// file is copied into. When its process is gone, a start removes those whose
// own marker names a process that is gone too; whatever else a note names
// (a folder of the user's, a link, one of a running process) stays.
TEST_F(WorkFolderTest, StagingFoldersNotedByAWorkingFolderOfAnEndedProcessGoWithIt) {
  QTemporaryDir exports;
  const fs::path e = exports.path().toStdString();
  const platform::ProcessStamp me = platform::current_process();
  const std::string gone = std::to_string(me.pid) + " 1\n";  // our id, another start: an earlier owner
  const std::string mine = std::to_string(me.pid) + " " + me.started + "\n";
  auto folder = [&](const std::string& name, const std::optional<std::string>& marker) {
    fs::create_directory(e / name);
    touch(e / name / ".vandrell-part-Ab12Cd", "part");
    if (marker) touch(e / name / detail::OWNER_MARKER, *marker);
    return e / name;
  };
  struct Case {
    fs::path noted;
    bool removed;
  };
  fs::create_directory(e / "elsewhere");
  touch(e / "elsewhere" / detail::OWNER_MARKER, gone);
  fs::create_directory_symlink(e / "elsewhere", e / ".vandrell-export-link");
  // A folder whose name holds a line break is noted whole.
  const std::vector<Case> cases = {
      {folder(".vandrell-export-gone", gone), true},
      {folder(".vandrell-export-line\nbreak", gone), true},
      {folder(".vandrell-export-mine", mine), false},
      {folder(".vandrell-export-unmarked", std::nullopt), false},
      {folder("Photos", gone), false},  // not a staging folder by its name
      {e / ".vandrell-export-link", false},
      {e / ".vandrell-export-missing", false},
  };
  // Noted by a working folder of an ended process, and by one of this one.
  fs::create_directory(base() / "vandrell_ended");
  touch(base() / "vandrell_ended" / detail::OWNER_MARKER, gone);
  for (const Case& c : cases) note_staging_folder(base() / "vandrell_ended", c.noted);
  const WorkFolder running;
  const fs::path kept = folder(".vandrell-export-kept", gone);
  note_staging_folder(running.path(), kept);

  EXPECT_EQ(remove_stale_work_folders(), 3);
  EXPECT_FALSE(fs::exists(base() / "vandrell_ended"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.noted.string());
    EXPECT_EQ(fs::exists(fs::symlink_status(c.noted)), !c.removed && c.noted.filename() != ".vandrell-export-missing");
  }
  EXPECT_TRUE(fs::exists(e / "elsewhere" / detail::OWNER_MARKER));
  EXPECT_TRUE(fs::exists(running.path()));
  EXPECT_TRUE(fs::exists(kept)) << "noted by a process that runs: left to the export folder's own clean-up";
  EXPECT_EQ(remove_stale_staging_folders(e), 1);
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace vandrell
