#include "services/work_folder.h"
#include "services/work_folder_detail.h"

#include "platform/processes.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "support/tool_path.h"

namespace vandrell {
namespace {

namespace fs = std::filesystem;

using testing::read;
using testing::touch;

// Every case with a temporary folder of its own (TMPDIR), put back after.
class WorkFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* t = std::getenv("TMPDIR")) saved_ = t;
    setenv("TMPDIR", tmp_.path().toUtf8().constData(), 1);
  }
  void TearDown() override {
    if (saved_) {
      setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  fs::path base() const { return tmp_.path().toStdString(); }

 private:
  QTemporaryDir tmp_;
  std::optional<std::string> saved_;
};

// A process that has ended and been reaped: its id names nobody now.
long long ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST_F(WorkFolderTest, AFolderNamesItsOwnerAndGoesWithItsObject) {
  fs::path made;
  {
    const WorkFolder work;
    made = work.path();
    EXPECT_EQ(made.parent_path(), base());
    EXPECT_EQ(made.filename().string().rfind("vandrell_", 0), 0u);
    const platform::ProcessStamp me = platform::current_process();
    EXPECT_EQ(read(made / detail::OWNER_MARKER), std::to_string(::getpid()) + " " + me.started + "\n");
    EXPECT_FALSE(me.started.empty()) << "the start time is read from /proc";
    touch(made / "video_noaudio.mp4");
  }
  EXPECT_FALSE(fs::exists(made));
}

TEST_F(WorkFolderTest, OnlyFoldersOfEndedProcessesAreRemovedAtStart) {
  // A process that runs meanwhile, with a stamp of its own.
  const pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::pause();
    ::_exit(0);
  }
  const auto sleeping = platform::running_process(sleeper);
  ASSERT_TRUE(sleeping);
  const platform::ProcessStamp me = platform::current_process();

  struct Case {
    const char* name;
    std::optional<std::string> marker;  // none: no marker file
    bool removed;
  };
  const std::vector<Case> cases = {
      {"vandrell_ended", std::to_string(ended_pid()) + " 12345\n", true},
      {"vandrell_reused", std::to_string(me.pid) + " 1\n", true},  // our id, another start: an earlier owner
      {"vandrell_mine", std::to_string(me.pid) + " " + me.started + "\n", false},
      {"vandrell_running", std::to_string(sleeping->pid) + " " + sleeping->started + "\n", false},
      {"vandrell_unmarked", std::nullopt, false},
      {"vandrell_garbled", std::string("not a pid\n"), false},
      {"other_ended", std::to_string(ended_pid()) + " 1\n", false},
  };
  for (const Case& c : cases) {
    fs::create_directory(base() / c.name);
    touch(base() / c.name / "video_noaudio.mp4");
    if (c.marker) touch(base() / c.name / detail::OWNER_MARKER, *c.marker);
  }
  int expected = 0;
  for (const Case& c : cases) expected += c.removed ? 1 : 0;
  EXPECT_EQ(remove_stale_work_folders(), expected);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(base() / c.name), !c.removed);
  }
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

}  // namespace
}  // namespace vandrell
