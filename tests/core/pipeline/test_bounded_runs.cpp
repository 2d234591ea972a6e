// FFmpeg runs that stall (a FIFO as the input or the output, a run that
// never ends): a cancel ends each, a time limit ends them without one, no
// child is left behind, and an export stopped so places nothing.

#include "detect/detection_engine.h"
#include "encode/ffmpeg_writer.h"
#include "encode/encoder_probe_detail.h"
#include "media/child_process.h"
#include "media/ffmpeg.h"
#include "pipeline/video_processor.h"
#include "services/i18n.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"
#include "support/waits.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>

namespace vandrell {
namespace {

namespace fs = std::filesystem;

std::string real_ffmpeg() {
  std::string path;
  if (testing::run_command("command -v ffmpeg", &path) != 0) return {};
  return path.substr(0, path.find_last_not_of("\n") + 1);
}

// No child of this process is left, running or unreaped.
bool no_child_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

class BoundedRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ffmpeg_ = real_ffmpeg();
    if (ffmpeg_.empty()) GTEST_SKIP() << "needs ffmpeg";
    dir_ = fs::path(tmp_.path().toStdString());
    // Opened by nobody else: FFmpeg's open of it blocks, as a read from a dead share does.
    fifo_ = dir_ / "stalled.mp4";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  }

  QTemporaryDir tmp_;
  fs::path dir_;
  fs::path fifo_;
  std::string ffmpeg_;
};

TEST_F(BoundedRunTest, AStalledChildEndsOnCancelAndOnItsTimeLimit) {
  const std::vector<std::string> listing = {ffmpeg_, "-nostdin", "-v", "error", "-i", detail::ffmpeg_file_arg(fifo_),
                                            "-c", "copy", "-f", "framecrc", "pipe:2"};
  struct Case {
    const char* name;
    bool cancel;  // else only the time limit ends it
    std::function<void()> run;
  };
  const std::vector<Case> cases = {
      {"listing, cancelled", true, [&] { detail::run_hidden(listing); }},
      {"listing, out of time", false,
       [&] { detail::run_hidden(listing, detail::RunLimit{std::chrono::milliseconds(300), {}}); }},
      {"probe with input, cancelled", true,
       [&] {
         run_child(listing, std::string(1 << 16, '\0'), true, std::chrono::milliseconds(60000));
       }},
      {"encoder finishing into a FIFO, cancelled", true,
       [&] {
         const fs::path out = dir_ / "out.avi";
         ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
         detail::FfmpegWriter writer(ffmpeg_, "mjpeg", {}, out, 25.0, 64, 48);
         writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(90)));
         writer.close();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> cancelled{false};
    std::thread canceller;
    std::optional<ChildCancelScope> scope;
    if (c.cancel) {
      scope.emplace([&] { return cancelled.load(); });
      canceller = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancelled = true;
      });
    }
    std::optional<ChildRunStopped::Cause> cause;
    try {
      c.run();
    } catch (const ChildRunStopped& e) {
      cause = e.cause();
    }
    if (canceller.joinable()) canceller.join();
    // What ended the run is the event itself: a missed cancel would leave the
    // run to the default limit of a minute, and the cause would say so.
    ASSERT_TRUE(cause) << "the run ended by itself";
    EXPECT_EQ(*cause, c.cancel ? ChildRunStopped::Cause::cancelled : ChildRunStopped::Cause::time_limit);
    EXPECT_TRUE(no_child_left());
  }
}

TEST(RunLimit, GrowsWithTheFilesARunIsGiven) {
  QTemporaryDir tmp;
  const fs::path dir = tmp.path().toStdString();
  std::ofstream(dir / "two_mb.mp4") << std::string(2 << 20, 'x');
  ASSERT_EQ(::mkfifo((dir / "fifo.mp4").c_str(), 0600), 0);
  // Only regular files count, and only where FFmpeg is given a file: a
  // FIFO's size would be a stat that blocks nothing but tells nothing.
  const std::vector<std::string> args = {"ffmpeg", "-i", detail::ffmpeg_file_arg(dir / "two_mb.mp4"),
                                         detail::ffmpeg_file_arg(dir / "fifo.mp4"),
                                         detail::ffmpeg_file_arg(dir / "missing.mp4"), (dir / "two_mb.mp4").string()};
  EXPECT_EQ(detail::file_arg_bytes(args), 2u << 20);
  const detail::RunLimit limit{std::chrono::milliseconds(1000), std::chrono::milliseconds(500)};
  EXPECT_EQ(detail::run_time_limit(limit, 2u << 20), std::chrono::milliseconds(2000));
  EXPECT_EQ(detail::run_time_limit(limit, 0), std::chrono::milliseconds(1000));
}

// An export whose FFmpeg run of one stage never ends: the user's cancel,
// given as the progress callback's answer, ends it within a second; the
// export reports it did not complete and leaves nothing, in the target folder
// or the working one.
class StalledExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_language("de");
    real_ = real_ffmpeg();
    if (real_.empty()) GTEST_SKIP() << "needs ffmpeg";
    dir_ = fs::path(tmp_.path().toStdString());
    std::string log;
    ASSERT_TRUE(testing::make_clip(dir_ / "clip.mkv",
                                   {.source = "testsrc",
                                    .seconds = 1,
                                    .options = "-preset ultrafast -pix_fmt yuv420p -c:a aac",
                                    .sound = true},
                                   &log))
        << log;
    fs::create_directories(dir_ / "work");
    fs::create_directories(dir_ / "out");
    if (const char* p = std::getenv("PATH")) saved_path_ = p;
    if (const char* t = std::getenv("TMPDIR")) saved_tmp_ = t;
    setenv("TMPDIR", (dir_ / "work").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    if (saved_tmp_) setenv("TMPDIR", saved_tmp_->c_str(), 1); else unsetenv("TMPDIR");
  }
  // An FFmpeg on PATH that hangs in the runs whose command line, joined by
  // spaces, matches the shell pattern, and is the real one otherwise. A hung
  // run goes on until release() exists, then ends by itself and says so.
  void hang_in(const std::string& pattern) {
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "ffmpeg") << "#!/bin/sh\ncase \" $* \" in " << pattern << ") : > '" << hung().string()
                                  << "'; while [ ! -e '" << release().string()
                                  << "' ]; do sleep 0.05; done; : > '" << ended_by_itself().string()
                                  << "'; exit 0 ;; esac\n"
                                  << "exec '" << real_ << "' \"$@\"\n";
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    setenv("PATH", (bin.string() + ":" + saved_path_).c_str(), 1);
  }

  // Made by the FFmpeg of hang_in when it starts to hang.
  fs::path hung() const { return dir_ / "hung"; }
  // Lets a hung run end; made by the test, at the latest half a minute in,
  // before the run's own time limit of a minute could end it.
  fs::path release() const { return dir_ / "release"; }
  // Made by a hung run that was released instead of ended.
  fs::path ended_by_itself() const { return dir_ / "ended_by_itself"; }

  QTemporaryDir tmp_;
  fs::path dir_;
  std::string real_;
  std::string saved_path_;
  std::optional<std::string> saved_tmp_;
};

TEST_F(StalledExportTest, ACancelEndsTheRunOfEveryStage) {
  struct Case {
    const char* stage;
    const char* pattern;
  };
  // The packets are read in process; the children left are the encoder's
  // probe and the sound.
  for (const Case c : {Case{"the encoder probe", "*' -f null - '*"}, Case{"the sound", "*' 1:a? '*"}}) {
    SCOPED_TRACE(c.stage);
    detail::clear_probe_cache();
    hang_in(c.pattern);
    for (const fs::path& marker : {hung(), release(), ended_by_itself()}) fs::remove(marker);
    // The user cancels once the run hangs.
    bool seen = false;
    const auto progress = [&](long long, long long) {
      if (!seen && fs::exists(hung())) seen = true;
      return !seen;
    };
    std::atomic<bool> returned{false};
    std::thread releaser([&] {
      testing::wait_until([&] { return returned.load(); }, 30000);
      std::ofstream(release()) << "";
    });
    const fs::path target = dir_ / "out" / "clip.mkv";
    EXPECT_FALSE(process_video(dir_ / "clip.mkv", target, std::make_shared<NullEngine>(), Settings{}, progress));
    returned = true;
    releaser.join();
    ASSERT_TRUE(seen) << "the stage's run never started";
    EXPECT_FALSE(fs::exists(ended_by_itself())) << "the cancel did not end the hung run";
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::is_empty(dir_ / "work")) << "working files left behind";
    EXPECT_TRUE(no_child_left());
  }
}

}  // namespace
}  // namespace vandrell
