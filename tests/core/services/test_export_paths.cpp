#include "services/export_paths.h"
#include "services/work_folder.h"
#include "services/work_folder_detail.h"

#include "platform/processes.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include <csignal>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/env_fixtures.h"
#include "support/tool_path.h"

namespace vandrell {
namespace {

namespace fs = std::filesystem;

using testing::read;
using testing::touch;

class ExportPathTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path().toStdString(); }
  QTemporaryDir tmp_;
};

TEST_F(ExportPathTest, NamesFollowStemSuffixCounterAndExtension) {
  const fs::path d = dir();
  struct Case {
    const char* source;
    const char* suffix;
    std::vector<const char*> taken;  // entries made in the folder first
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"IMG_0042.HEIC", "_anonymisiert", {}, "IMG_0042_anonymisiert.jpg"},
      {"x.heif", "_a", {}, "x_a.jpg"},
      {"Urlaub.MOV", "_anonymisiert", {}, "Urlaub_anonymisiert.MOV"},
      {"a.jpg", "_anonymisiert", {"a_anonymisiert.jpg"}, "a_anonymisiert_2.jpg"},
      {"a.jpg", "_anonymisiert", {"a_anonymisiert.jpg", "a_anonymisiert_2.jpg"}, "a_anonymisiert_3.jpg"},
      {"archiv.tar.gz", "_s", {}, "archiv.tar_s.gz"},
      {"README", "_s", {"README_s"}, "README_s_2"},
      {"v.mp4", "", {}, "v.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    QTemporaryDir target;
    const fs::path t = target.path().toStdString();
    for (const char* name : c.taken) touch(t / name);
    EXPECT_EQ(default_export_path(d / c.source, t, c.suffix), t / c.expected);
  }
  // After _9 comes _10.
  QTemporaryDir target;
  const fs::path t = target.path().toStdString();
  touch(t / "b_s.png");
  for (int i = 2; i <= 9; ++i) touch(t / ("b_s_" + std::to_string(i) + ".png"));
  EXPECT_EQ(default_export_path(d / "b.png", t, "_s"), t / "b_s_10.png");
  EXPECT_EQ(default_export_path(d / "b.png", t, "_s").filename(), "b_s_10.png");
}

TEST_F(ExportPathTest, AnyEntryTakesTheNameAndTheSourceIsNeverTheTarget) {
  const fs::path d = dir();
  touch(d / "a.jpg");
  // Empty suffix beside the source: the source holds the name itself.
  EXPECT_EQ(default_export_path(d / "a.jpg", std::nullopt), d / "a_anonymisiert.jpg");
  EXPECT_EQ(default_export_path(d / "a.jpg", fs::path(), ""), d / "a_2.jpg");
  fs::create_directory(d / "f_anonymisiert.mp4");
  EXPECT_EQ(default_export_path(d / "f.mp4", d), d / "f_anonymisiert_2.mp4");
  // A dangling link is taken too: writing there would create its target.
  fs::create_symlink(d / "nowhere" / "elsewhere.mp4", d / "g_anonymisiert.mp4");
  EXPECT_EQ(default_export_path(d / "g.mp4", d), d / "g_anonymisiert_2.mp4");
}

TEST_F(ExportPathTest, MoveIntoPlaceNeverReplacesNorFollowsALink) {
  const fs::path d = dir();
  touch(d / "done.mp4", "new");
  move_into_place(d / "done.mp4", d / "out.mp4");
  EXPECT_EQ(read(d / "out.mp4"), "new");
  EXPECT_FALSE(fs::exists(d / "done.mp4"));

  struct Case {
    const char* name;
    bool link;
  };
  for (const Case c : {Case{"existing.mp4", false}, Case{"dangling.mp4", true}}) {
    SCOPED_TRACE(c.name);
    touch(d / "done.mp4", "new");
    if (c.link) {
      fs::create_symlink(d / "victim.txt", d / c.name);
    } else {
      touch(d / c.name, "old");
    }
    try {
      move_into_place(d / "done.mp4", d / c.name);
      ADD_FAILURE() << "replaced";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.code(), std::errc::file_exists);
    }
    EXPECT_EQ(read(d / "done.mp4"), "new");
    EXPECT_FALSE(fs::exists(d / "victim.txt"));
    if (!c.link) {
      EXPECT_EQ(read(d / c.name), "old");
    }
  }

  // publish_export takes the next free name.
  touch(d / "clip_anonymisiert.mp4", "old");
  EXPECT_EQ(publish_export(d / "done.mp4", d / "clip.mp4", d, "_anonymisiert"), d / "clip_anonymisiert_2.mp4");
  EXPECT_EQ(read(d / "clip_anonymisiert_2.mp4"), "new");
  EXPECT_EQ(read(d / "clip_anonymisiert.mp4"), "old");
}

// A folder on another file system than the temporary folder, or none.
std::optional<fs::path> other_file_system(const fs::path& here) {
  struct stat a {}, b {};
  if (::stat(here.c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) return std::nullopt;
  if (::access("/dev/shm", W_OK) != 0) return std::nullopt;
  return fs::path("/dev/shm");
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Copied to another file system, a file appears under its name whole or not
// at all: a copy cut short (a full stick, a pulled cable) leaves neither a
// partial file under the export's name nor a hidden one beside it.
TEST_F(ExportPathTest, PlacingOnAnotherFileSystemShowsOnlyAWholeFile) {
  const auto other = other_file_system(dir());
  if (!other) GTEST_SKIP() << "/dev/shm is not another writable file system here";
  QTemporaryDir target_dir(QString::fromStdString((*other / "vandrell-test-XXXXXX").string()));
  ASSERT_TRUE(target_dir.isValid());
  const fs::path t = target_dir.path().toStdString();
  const std::string payload(300000, 'v');

  std::atomic<int> copies{0};
  struct Case {
    const char* name;
    bool copy_fails;
    const char* taken;  // a file standing at the target first
    std::errc expected;  // std::errc{} for none
  };
  const std::vector<Case> cases = {
      {"copied whole", false, nullptr, std::errc{}},
      {"copy cut short", true, nullptr, std::errc::no_space_on_device},
      {"name taken meanwhile", false, "old", std::errc::file_exists},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(t);
    fs::create_directory(t);
    touch(dir() / "done.mp4", payload);
    if (c.taken) touch(t / "out.mp4", c.taken);
    const PlaceOptions stand_in{[&](const fs::path& from, const fs::path& to) {
      ++copies;
      if (!c.copy_fails) {
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        return;
      }
      std::ofstream(to, std::ios::binary) << payload.substr(0, payload.size() / 2);
      throw fs::filesystem_error("stand-in copy", from, to, std::make_error_code(std::errc::no_space_on_device));
    }};
    try {
      move_into_place(dir() / "done.mp4", t / "out.mp4", stand_in);
      EXPECT_EQ(c.expected, std::errc{});
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.code(), c.expected);
    }
    if (c.expected == std::errc{}) {
      EXPECT_EQ(names_in(t), std::vector<std::string>{"out.mp4"});
      EXPECT_EQ(read(t / "out.mp4"), payload);
      EXPECT_FALSE(fs::exists(dir() / "done.mp4"));
    } else {
      EXPECT_EQ(names_in(t), c.taken ? std::vector<std::string>{"out.mp4"} : std::vector<std::string>{});
      if (c.taken) {
        EXPECT_EQ(read(t / "out.mp4"), c.taken);
      }
      EXPECT_EQ(read(dir() / "done.mp4"), payload);
    }
  }

  // The next free name takes the one copy already made.
  fs::remove_all(t);
  fs::create_directory(t);
  touch(t / "clip_anonymisiert.mp4", "old");
  copies = 0;
  const PlaceOptions counted{[&](const fs::path& from, const fs::path& to) {
    ++copies;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  }};
  EXPECT_EQ(publish_export(dir() / "done.mp4", dir() / "clip.mp4", t, "_anonymisiert", counted),
            t / "clip_anonymisiert_2.mp4");
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(names_in(t), (std::vector<std::string>{"clip_anonymisiert.mp4", "clip_anonymisiert_2.mp4"}));
  EXPECT_EQ(read(t / "clip_anonymisiert_2.mp4"), payload);

  // And the real copy, flushed, without the stand-in, readable as any file
  // made there (not owner-only like a temporary file).
  touch(dir() / "done.mp4", payload);
  move_into_place(dir() / "done.mp4", t / "real.mp4");
  EXPECT_EQ(read(t / "real.mp4"), payload);
  EXPECT_EQ(names_in(t).size(), 3u);
  touch(t / "plain.txt");
  EXPECT_EQ(fs::status(t / "real.mp4").permissions(), fs::status(t / "plain.txt").permissions());
}

// The entries of `folder` whose names begin with `prefix`.
std::vector<fs::path> entries_named(const fs::path& folder, const std::string& prefix) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
  }
  return found;
}

// A process killed while its export is copied onto another file system
// leaves the copy cut short in the user's folder, hidden, in a staging
// folder marked with the process. The next start removes it, through the
// working folder's note or, when the temporary folder was emptied meanwhile
// (a tmpfs after a restart), through the export folder's own clean-up; a
// running process' copy and the user's own files stay.
TEST_F(ExportPathTest, ACopyCutShortByAKillIsRemovedByTheNextStart) {
  const testing::OwnTempDir temporary;
  const fs::path temp = temporary.path().toStdString();
  const auto other = other_file_system(temp);
  if (!other) GTEST_SKIP() << "/dev/shm is not another writable file system here";
  const std::string payload(2000000, 'v');
  struct Case {
    const char* name;
    bool temporary_emptied;  // the temporary folder lost everything before the next start
  };
  for (const Case c : {Case{"the working folder's note", false}, Case{"the export folder's clean-up", true}}) {
    SCOPED_TRACE(c.name);
    QTemporaryDir target_dir(QString::fromStdString((*other / "vandrell-test-XXXXXX").string()));
    ASSERT_TRUE(target_dir.isValid());
    const fs::path t = target_dir.path().toStdString();
    // The user's own files, a hidden one named as the program once named its copies among them.
    touch(t / "holiday.mp4", "mine");
    touch(t / ".vandrell-part-Ab12Cd", "mine too");
    fs::create_directory(t / ".vandrell-export-mine");
    touch(t / ".vandrell-export-mine" / "notes.txt", "mine as well");

    const pid_t child = ::fork();
    if (child == 0) {
      // Killed halfway through the copy, as by the system.
      const WorkFolder work;
      touch(work.path() / "export.mp4", payload);
      PlaceOptions options{[&](const fs::path&, const fs::path& to) {
                             std::ofstream(to, std::ios::binary) << payload.substr(0, payload.size() / 10);
                             ::raise(SIGKILL);
                           },
                           work.path()};
      try {
        move_into_place(work.path() / "export.mp4", t / "clip.mp4", options);
      } catch (...) {
      }
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    // What the kill left: the copy cut short, hidden, beside the user's files.
    const std::vector<fs::path> left = entries_named(t, ".vandrell-export-");
    ASSERT_EQ(left.size(), 2u);
    const fs::path staging = left[0] == t / ".vandrell-export-mine" ? left[1] : left[0];
    const std::vector<fs::path> parts = entries_named(staging, ".vandrell-part-");
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(fs::file_size(parts[0]), payload.size() / 10);
    EXPECT_FALSE(fs::exists(t / "clip.mp4"));
    ASSERT_EQ(entries_named(temp, "vandrell_").size(), 1u);
    EXPECT_TRUE(fs::exists(entries_named(temp, "vandrell_")[0] / detail::STAGED_NOTE));

    // A copy of a process that runs, this one's.
    const WorkFolder running(WorkFolder::StagingIn{t});
    touch(running.path() / ".vandrell-part-Xy98Zw", "in the making");

    // The next start.
    if (c.temporary_emptied) {
      for (const fs::path& work : entries_named(temp, "vandrell_")) fs::remove_all(work);
      EXPECT_EQ(remove_stale_work_folders(), 0);
      EXPECT_TRUE(fs::exists(staging)) << "nothing names it now but its folder";
      EXPECT_EQ(remove_stale_staging_folders(t), 1);
    } else {
      EXPECT_EQ(remove_stale_work_folders(), 2);  // the working folder and the staging folder it noted
    }
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_TRUE(entries_named(temp, "vandrell_").empty());
    EXPECT_EQ(read(running.path() / ".vandrell-part-Xy98Zw"), "in the making");
    EXPECT_EQ(read(t / "holiday.mp4"), "mine");
    EXPECT_EQ(read(t / ".vandrell-part-Ab12Cd"), "mine too");
    EXPECT_EQ(read(t / ".vandrell-export-mine" / "notes.txt"), "mine as well");
    std::vector<std::string> stayed = {".vandrell-export-mine", running.path().filename().string(),
                                       ".vandrell-part-Ab12Cd", "holiday.mp4"};
    std::sort(stayed.begin(), stayed.end());
    EXPECT_EQ(names_in(t), stayed);
  }
}

}  // namespace
}  // namespace vandrell
