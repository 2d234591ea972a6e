// Child processes stay ours to end: each in a process group of its own, all
// of them ended at once when the program must go, and their error output
// read in bounded steps and kept in bounded size.

#include "media/child_process.h"
#include "media/ffmpeg.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <csignal>
#include <unistd.h>

namespace vandrell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether `pid` still runs (a zombie that nobody reaps does not).
bool runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

pid_t read_pid(const fs::path& file) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

TEST(ChildProcess, LeadsAGroupOfItsOwnAndEndsWithItsWholeGroup) {
  QTemporaryDir dir;
  const fs::path pid_file = fs::path(dir.path().toStdString()) / "grandchild";
  const std::string script = "sleep 600 & echo $! > '" + pid_file.string() + "'; wait";
  for (const bool all_at_once : {false, true}) {
    SCOPED_TRACE(all_at_once ? "end_all_children" : "kill");
    ChildProcess child({"/bin/sh", "-c", script}, ChildInput::Null);
    // Not in this program's group: the terminal's Ctrl+C and a signal to
    // our group do not reach it.
    EXPECT_EQ(::getpgid(child.pid()), child.pid());
    EXPECT_NE(::getpgid(child.pid()), ::getpgrp());
    const pid_t grandchild = read_pid(pid_file);
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(::getpgid(grandchild), child.pid());
    if (all_at_once) {
      end_all_children();
    } else {
      child.kill();
    }
    EXPECT_EQ(child.wait(), -SIGKILL);
    // The grandchild went with the group; nobody may reap it here, so it is
    // watched until it no longer runs.
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
      gone = !runs(grandchild);
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone);
    fs::remove(pid_file);
  }
  // A reaped child is no longer among those ended at once.
  ChildProcess quick({"/bin/sh", "-c", "exit 3"}, ChildInput::Null);
  EXPECT_EQ(quick.wait(), 3);
  end_all_children();
  EXPECT_EQ(quick.wait(), 3);
}

// A child that writes to its error output without pause is still ended by a
// cancel and by its time limit: the reads give the checks their turn.
TEST(ChildProcess, AFloodOfErrorOutputDoesNotHoldOffTheStop) {
  struct Case {
    const char* name;
    bool cancel;
    ChildRunStopped::Cause expected;
  };
  const Case cases[] = {{"cancelled", true, ChildRunStopped::Cause::cancelled},
                        {"time ran out", false, ChildRunStopped::Cause::time_limit}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildCancelScope scope([&] { return c.cancel; });
    std::optional<ChildRunStopped::Cause> stopped;
    try {
      detail::run_hidden({"/bin/sh", "-c", "exec yes flood >&2"}, detail::RunLimit{1000ms, 0ms});
    } catch (const ChildRunStopped& e) {
      stopped = e.cause();
    }
    ASSERT_TRUE(stopped.has_value()) << "the run ended by itself";
    EXPECT_EQ(*stopped, c.expected);
  }
}

// What is kept of a child's error output: all of a short one; of a long one
// its end, where the last words are, from a whole character on.
TEST(ChildProcess, KeepsTheEndOfALongErrorOutput) {
  struct Case {
    const char* name;
    std::string script;
    std::string ending;
    size_t size;  // 0: no more than KEPT_ERROR_BYTES
  };
  const Case cases[] = {
      {"short", "printf 'only words' >&2; exit 1", "only words", 10},
      {"long", "head -c 3000000 /dev/zero | tr '\\000' x >&2; printf 'last words' >&2; exit 1", "xlast words", 0},
      // Two-byte characters, cut at an odd place: the first kept byte starts one.
      {"long in UTF-8", "i=0; while [ $i -lt 40000 ]; do printf '\\303\\244' >&2; i=$((i+1)); done; printf 'x' >&2; exit 1",
       "\xC3\xA4x", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const detail::CompletedRun run = detail::run_hidden({"/bin/sh", "-c", c.script});
    EXPECT_EQ(run.returncode, 1);
    ASSERT_GE(run.stderr_bytes.size(), c.ending.size());
    EXPECT_EQ(run.stderr_bytes.substr(run.stderr_bytes.size() - c.ending.size()), c.ending);
    if (c.size > 0) {
      EXPECT_EQ(run.stderr_bytes.size(), c.size);
    } else {
      EXPECT_LE(run.stderr_bytes.size(), KEPT_ERROR_BYTES);
      EXPECT_GT(run.stderr_bytes.size(), KEPT_ERROR_BYTES - 4);
      EXPECT_NE(static_cast<unsigned char>(run.stderr_bytes.front()) & 0xC0, 0x80) << "starts inside a character";
    }
  }
}

}  // namespace
}  // namespace vandrell
