// Hostile videos as a user meets them: exported with the probe, each run
// under a watchdog and judged by its time, its peak memory and its words; a
// refused file leaves nothing in the export folder and its source as it was.
// And a stop, or the window's cancel, while an open is stuck, is answered
// as a stop within a second.

#include "detect/detection_engine.h"
#include "pipeline/video_processor.h"
#include "services/settings.h"
#include "support/hostile_media.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vandrell {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

fs::path probe_program() { return testing::build_dir() / "vandrell-probe"; }

std::vector<fs::path> entries(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
  return out;
}

QByteArray digest(const fs::path& file) {
  QFile f(QString::fromStdString(file.string()));
  if (!f.open(QIODevice::ReadOnly)) return {};
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData(&f);
  return hash.result();
}

// One run of the probe and what it came to.
struct ProbeRun {
  int code = -1;          // the exit code; -1 when a signal ended it
  bool watchdog = false;  // it ran past its limit and was killed
  double seconds = 0.0;
  long peak_mb = 0;  // the most memory it held at once
  double stopped_for = 0.0;  // from the stop to its end, where one was sent
  std::string out, err;
};

// The most memory the probe in process `pid` has held since it started (its
// VmHWM), in MB; 0 before the fork has become the probe and once it is
// gone. The rusage of a forked child would count the memory of the test
// process it was forked from.
long held_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  bool probe = false;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Name:", 0) == 0) probe = line.find("vandrell-probe") != std::string::npos;
    if (probe && line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  }
  return 0;
}

// Whether process `pid` holds `file` open.
bool holds_open(pid_t pid, const fs::path& file) {
  std::error_code ec;
  const fs::path wanted = fs::canonical(file, ec);
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(it->path(), link_ec) == wanted) return true;
  }
  return false;
}

// Runs the probe with `args` in a process of its own (the settings in
// `settings_dir`), killed past `limit`; a stop signal after `stop_after`
// where one is given, and not before the probe holds `reading` open (a
// loaded machine may take longer than that to start it).
ProbeRun run_probe(const std::vector<std::string>& args, const fs::path& settings_dir, std::chrono::seconds limit,
              std::optional<std::chrono::milliseconds> stop_after = std::nullopt, const fs::path& reading = {}) {
  ProbeRun run;
  const fs::path out = settings_dir / "stdout.txt";
  const fs::path err = settings_dir / "stderr.txt";
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("VANDRELL_SETTINGS_DIR=", 0) != 0) env_text.emplace_back(*e);
  }
  env_text.push_back("VANDRELL_SETTINGS_DIR=" + settings_dir.string());
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = {probe_program().string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  EXPECT_GT(pid, 0);
  if (pid <= 0) return run;
  int status = 0;
  rusage usage{};
  std::optional<Clock::time_point> stopped;
  for (;;) {
    const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    run.peak_mb = std::max(run.peak_mb, held_mb(pid));
    const auto now = Clock::now();
    if (stop_after && !stopped && now - start >= *stop_after && (reading.empty() || holds_open(pid, reading))) {
      ::kill(pid, SIGTERM);
      stopped = now;
    }
    if (now - start > limit && !run.watchdog) {
      run.watchdog = true;
      ::kill(pid, SIGKILL);
    }
    std::this_thread::sleep_for(5ms);
  }
  const auto end = Clock::now();
  run.seconds = std::chrono::duration<double>(end - start).count();
  if (stopped) run.stopped_for = std::chrono::duration<double>(end - *stopped).count();
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = testing::file_bytes(out);
  run.err = testing::file_bytes(err);
  return run;
}

class HostileVideoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(probe_program())) GTEST_SKIP() << "needs the probe at " << probe_program();
    ASSERT_TRUE(dir_.isValid());
    d_ = dir_.path().toStdString();
    fs::create_directory(d_ / "settings");
    testing::write_bytes(d_ / "settings" / "settings.json", "{\"language\": \"en\"}");
  }
  QTemporaryDir dir_;
  fs::path d_;
};

const std::string TOO_MANY = "This file declares more frames than it can hold or the memory can keep; it is not read.";
const std::string MANY_SOUNDS = "This file holds more sound tracks than a video can use; it is not read.";
const std::string UNREADABLE = "The frame tables of this file cannot be read safely; it is not read.";

// MP4s whose claims of twenty million samples lie where the demuxer reads
// them, a table that reaches past its box, Cues whose 250,000 points fall,
// edit lists that repeat a clip's frames, a transport stream of a hundred
// sound tracks, and real files with bytes after their last box: each refused or exported
// in seconds and in the memory of a small clip.
TEST_F(HostileVideoTest, EachIsAnsweredInTimeAndMemory) {
  ASSERT_TRUE(testing::make_clip(d_ / "one.mp4", {.frames = 1}));
  ASSERT_TRUE(testing::make_clip(d_ / "clip.mp4", {.frames = 25, .sound = true}));
  ASSERT_TRUE(testing::make_clip(d_ / "clip.mkv", {.frames = 50, .options = "-g 10"}));
  ASSERT_TRUE(testing::make_clip(d_ / "fifty.mp4", {.frames = 50, .options = "-use_editlist 0"}));
  const std::string fifty = testing::file_bytes(d_ / "fifty.mp4");
  const std::string one = testing::file_bytes(d_ / "one.mp4");
  const testing::ClaimingMp4s m = testing::claiming_mp4s(one, 20'000'000);
  const std::string reaching = testing::description_past_its_box(one);
  // Edits padded to a file of more bytes than they show frames, as many as
  // one packet per byte allows: bounded by the 50 frames the file holds.
  const auto padded = [](std::string mp4, std::uint64_t shown) {
    const std::uint64_t room = shown + 100'000 > mp4.size() + 8 ? shown + 100'000 - mp4.size() : 8;
    return mp4 + testing::be32(static_cast<std::uint32_t>(room)) + "free" + std::string(room - 8, '\0');
  };
  // A second of picture with 100 sound tracks, all the same tone.
  std::string sounds = "ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=25:duration=1 -f lavfi -i "
                       "sine=duration=1 -map 0:v";
  for (int i = 0; i < 100; ++i) sounds += " -map 1:a";
  ASSERT_EQ(testing::run_command(sounds + " -c:v libx264 -c:a mp2 -b:a 32k " + testing::quoted(d_ / "sounds.ts")), 0);
  struct Case {
    const char* name;
    std::string bytes;
    int code;
    std::string words;  // on standard error; empty: an export is placed
  };
  const Case cases[] = {
      {"claims.mp4", m.plain, 1, TOO_MANY},
      {"claims_then_free.mp4", m.trailing, 1, TOO_MANY},
      {"claims_in_user_data.mp4", m.in_user_data, 1, TOO_MANY},
      {"claims_in_second_dinf.mp4", m.second_dinf, 1, TOO_MANY},
      {"claims_in_metadata.mp4", m.in_metadata, 1, TOO_MANY},
      {"claims_in_description.mp4", m.in_description, 1, TOO_MANY},
      {"claims_compressed.mp4", m.compressed, 1, TOO_MANY},
      {"description_past_its_box.mp4", reaching, 1, UNREADABLE},
      // A million edits each showing all 50 frames (8 s and 3.2 GB before the
      // refusal), 20,000 edits of one tick each (220,000 packets to scrub).
      {"edits_whole.mp4", testing::with_edits(fifty, 1'000'000, 2000), 1, TOO_MANY},
      {"edits_ticks.mp4", testing::with_edits(fifty, 20'000, 1), 1, TOO_MANY},
      // 100,000 edits in 5.2 MB: 5 M frames to list (20-32 s and 708 MB before the refusal).
      {"edits_whole_padded.mp4", padded(testing::with_edits(fifty, 100'000, 2000), 5'000'000), 1, TOO_MANY},
      {"edits_ticks_padded.mp4", padded(testing::with_edits(fifty, 100'000, 1), 5'000'000), 1, TOO_MANY},
      // A clip shown twice over is a clip.
      {"edits_twice.mp4", testing::with_edits(fifty, 2, 2000), 0, ""},
      {"falling_cues.mkv", testing::falling_cues_mkv(testing::file_bytes(d_ / "clip.mkv"), 250'000), 0, ""},
      {"many_sounds.ts", testing::file_bytes(d_ / "sounds.ts"), 1, MANY_SOUNDS},
      {"real_then_free.mp4", testing::file_bytes(d_ / "clip.mp4") + testing::be32(4) + "free", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = d_ / c.name;
    testing::write_bytes(source, c.bytes);
    const QByteArray before = digest(source);
    const fs::path out = d_ / (std::string(c.name) + ".out");
    fs::create_directory(out);
    const ProbeRun run = run_probe({"video-export", "--detector", "none", source.string(), out.string()}, d_ / "settings",
                              120s);
    std::cout << c.name << ": " << run.seconds << " s, " << run.peak_mb << " MB, exit " << run.code << "\n";
    EXPECT_FALSE(run.watchdog);
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_LT(run.seconds, 15.0);
    // A small clip's export holds some 100 MB; a claim read would take gigabytes.
    EXPECT_LT(run.peak_mb, 400);
    EXPECT_EQ(digest(source), before) << "the source was changed";
    if (c.words.empty()) {
      ASSERT_EQ(entries(out).size(), 1u) << run.err;
      EXPECT_FALSE(testing::frame_times(entries(out).front()).empty());
    } else {
      EXPECT_NE(run.err.find(c.words), std::string::npos) << run.err;
      EXPECT_TRUE(entries(out).empty()) << "written: " << entries(out).front();
    }
  }
}

// A stop while the open is stuck (it reads a gigabyte in search of the
// segment's first element) is answered as a stop within a second: exit 143
// as for any stop, "cancelled" and the cancel's words, nothing placed.
TEST_F(HostileVideoTest, AStopDuringAStuckOpenIsAStop) {
  ASSERT_TRUE(testing::make_clip(d_ / "clip.mkv", {.frames = 5}));
  const fs::path stuck = d_ / "stuck.mkv";
  testing::stuck_open_mkv(stuck, testing::file_bytes(d_ / "clip.mkv"), 4ull << 30);
  fs::create_directory(d_ / "out");
  const ProbeRun run = run_probe({"video-export", "--detector", "none", stuck.string(), (d_ / "out").string()},
                            d_ / "settings", 120s, 1000ms, stuck);
  EXPECT_FALSE(run.watchdog);
  EXPECT_EQ(run.code, 128 + SIGTERM) << run.err;
  EXPECT_LT(run.stopped_for, 1.0);
  EXPECT_EQ(run.out, "cancelled\n") << run.err;
  EXPECT_NE(run.err.find("Export canceled."), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("could not be opened"), std::string::npos) << run.err;
  EXPECT_TRUE(entries(d_ / "out").empty());
}

// The probe's scrub answers a stop during a stuck open as its export does.
TEST_F(HostileVideoTest, AStopDuringAStuckScrubIsAStop) {
  ASSERT_TRUE(testing::make_clip(d_ / "clip.mkv", {.frames = 5}));
  const fs::path stuck = d_ / "stuck.mkv";
  testing::stuck_open_mkv(stuck, testing::file_bytes(d_ / "clip.mkv"), 4ull << 30);
  const fs::path frames = d_ / "frames";
  const ProbeRun run =
      run_probe({"scrub", "--out", frames.string(), stuck.string(), "0"}, d_ / "settings", 120s, 1000ms, stuck);
  EXPECT_FALSE(run.watchdog);
  EXPECT_EQ(run.code, 128 + SIGTERM) << run.err;
  EXPECT_LT(run.stopped_for, 1.0);
  EXPECT_TRUE(!fs::exists(frames) || entries(frames).empty());
}

// The window's cancel, answered while the open is stuck: the export ends as
// cancelled within a second, nothing placed.
TEST_F(HostileVideoTest, ACancelDuringAStuckOpenEndsTheExportAsCancelled) {
  ASSERT_TRUE(testing::make_clip(d_ / "clip.mkv", {.frames = 5}));
  const fs::path stuck = d_ / "stuck.mkv";
  testing::stuck_open_mkv(stuck, testing::file_bytes(d_ / "clip.mkv"), 4ull << 30);
  fs::create_directory(d_ / "out");
  const auto start = Clock::now();
  std::atomic<bool> asked_late{false};
  const ProgressCallback progress = [&](long long, long long) {
    // The user cancels a second in.
    const bool go_on = Clock::now() - start < 1s;
    if (!go_on) asked_late = true;
    return go_on;
  };
  std::optional<bool> finished;
  std::thread job([&] {
    finished = process_video(stuck, d_ / "out" / "stuck_anonymised.mkv", std::make_shared<NullEngine>(), Settings{},
                             progress);
  });
  job.join();
  const auto took = Clock::now() - start;
  ASSERT_TRUE(finished);
  EXPECT_FALSE(*finished);
  EXPECT_TRUE(asked_late.load());
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(entries(d_ / "out").empty());
}

}  // namespace
}  // namespace vandrell
