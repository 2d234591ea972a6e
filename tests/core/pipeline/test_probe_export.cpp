// The video export as a user's run of the probe: stopped by the system, and
// given file names that FFmpeg would read as protocols or options.

#include "services/work_folder_detail.h"
#include "support/test_support.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace vandrell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path probe_program() { return testing::build_dir() / "vandrell-probe"; }

// Runs ffmpeg with the arguments as given (no shell, so any name is safe).
bool ffmpeg(const QStringList& args, QByteArray* out = nullptr) {
  QProcess p;
  p.start("ffmpeg", QStringList{"-nostdin", "-v", "error", "-y"} + args);
  if (!p.waitForFinished(120000)) return false;
  if (out) *out = p.readAllStandardOutput();
  return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

QString file_arg(const fs::path& p) { return QString::fromStdString("file:" + fs::absolute(p).string()); }

std::vector<fs::path> entries(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
  return out;
}

// The mean colour (R, G, B) of a video's first frame, decoded by FFmpeg.
std::vector<int> first_frame_colour(const fs::path& video) {
  QByteArray rgb;
  if (!ffmpeg({"-i", file_arg(video), "-frames:v", "1", "-vf", "scale=1:1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
              &rgb) ||
      rgb.size() != 3) {
    return {};
  }
  return {static_cast<unsigned char>(rgb[0]), static_cast<unsigned char>(rgb[1]), static_cast<unsigned char>(rgb[2])};
}

class ProbeExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(probe_program())) GTEST_SKIP() << "needs the probe at " << probe_program();
  }
};

// SIGTERM, SIGINT or SIGHUP in the middle of an export: the work is
// cancelled, its temporary folder goes, nothing stands in the export folder;
// and a working folder that a killed run left behind is cleared at start.
TEST_F(ProbeExportTest, AStopBySignalLeavesNothingBehind) {
  QTemporaryDir dir;
  const fs::path d = dir.path().toStdString();
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=60", "-f", "lavfi", "-i",
                      "sine=duration=60", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                      file_arg(d / "clip.mp4")}));
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    QTemporaryDir tmp;
    QTemporaryDir out;
    const fs::path t = tmp.path().toStdString();
    // Left by a run that was killed: its process has ended.
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    fs::create_directory(t / "vandrell_killed");
    std::ofstream(t / "vandrell_killed" / detail::OWNER_MARKER) << ended << " 1\n";
    std::ofstream(t / "vandrell_killed" / "video_noaudio.mp4") << "x";

    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", tmp.path());
    probe.setProcessEnvironment(env);
    probe.start(QString::fromStdString(probe_program().string()),
                {"video-export", "--detector", "red", QString::fromStdString((d / "clip.mp4").string()), out.path()});
    ASSERT_TRUE(probe.waitForStarted());

    // Stopped once its silent video is being written.
    bool writing = false;
    for (auto until = std::chrono::steady_clock::now() + 60s; !writing && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
      if (probe.state() != QProcess::Running) break;
      std::error_code ec;
      for (const auto& work : fs::directory_iterator(t, ec)) {
        for (const auto& file : fs::directory_iterator(work.path(), ec)) {
          if (work.path().filename() != "vandrell_killed" && file.path().stem() == "video_noaudio" &&
              fs::file_size(file.path(), ec) > 0) {
            writing = true;
          }
        }
      }
    }
    ASSERT_TRUE(writing) << "the export never began: " << probe.readAllStandardError().toStdString();
    ::kill(static_cast<pid_t>(probe.processId()), signal);
    ASSERT_TRUE(probe.waitForFinished(60000));
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit) << "died of the signal instead of cancelling";
    EXPECT_EQ(probe.exitCode(), 128 + signal);
    EXPECT_TRUE(entries(t).empty()) << "left in the temporary folder: " << entries(t).front();
    EXPECT_TRUE(entries(out.path().toStdString()).empty()) << "a partial export stands";
  }
}

// A name is a file, whatever it looks like to FFmpeg: the export of each
// holds that file's own pictures, not those of a file its name points to.
TEST_F(ProbeExportTest, NamesThatLookLikeProtocolsOrOptionsAreFiles) {
  QTemporaryDir dir;
  const fs::path d = dir.path().toStdString();
  struct Clip {
    std::string name;
    const char* colour;
    std::vector<int> rgb;
  };
  // a.mp4 and x.mp4 are what "concat:a.mp4" and "file:x.mp4" would read.
  const std::vector<Clip> decoys = {{"a.mp4", "blue", {0, 0, 255}}, {"x.mp4", "blue", {0, 0, 255}}};
  const std::vector<Clip> chosen = {
      {"concat:a.mp4", "red", {255, 0, 0}},
      {"pipe:1.mp4", "lime", {0, 255, 0}},
      {"file:x.mp4", "yellow", {255, 255, 0}},
      {"-x.mp4", "white", {255, 255, 255}},
      {"line\nbreak.mp4", "magenta", {255, 0, 255}},
  };
  for (const auto* clips : {&decoys, &chosen}) {
    for (const Clip& c : *clips) {
      ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", QString("color=c=%1:size=64x48:rate=25:duration=1").arg(c.colour),
                          "-c:v", "libx264", "-pix_fmt", "yuv420p", file_arg(d / c.name)}))
          << c.name;
    }
  }
  fs::create_directory(d / "out");
  for (const Clip& c : chosen) {
    SCOPED_TRACE(c.name);
    // Run relative to the folder, as a user in a shell would.
    QProcess probe;
    probe.setWorkingDirectory(dir.path());
    probe.start(QString::fromStdString(probe_program().string()),
                {"video-export", "--detector", "none", QString::fromStdString(c.name), "out"});
    ASSERT_TRUE(probe.waitForFinished(120000));
    ASSERT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
    const fs::path written = d / "out" / (fs::path(c.name).stem().string() + "_anonymisiert.mp4");
    ASSERT_TRUE(fs::exists(written)) << probe.readAllStandardOutput().toStdString();
    const std::vector<int> seen = first_frame_colour(written);
    ASSERT_EQ(seen.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(seen[i], c.rgb[i], 40) << "channel " << i;
  }
}

// The probe's scrub writes each asked frame, full size, as DIR/<index>.png
// into a folder it makes, and each is the frame FFmpeg decodes at that
// number, asked in any order.
TEST_F(ProbeExportTest, ScrubWritesTheFramesFfmpegDecodesAtThoseNumbers) {
  QTemporaryDir dir;
  const fs::path d = dir.path().toStdString();
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=4", "-c:v", "libx264", "-bf", "2",
                      "-g", "30", "-pix_fmt", "yuv420p", file_arg(d / "clip.mp4")}));
  const fs::path out = d / "frames" / "deep";
  QProcess probe;
  probe.start(QString::fromStdString(probe_program().string()),
              {"scrub", "--out", QString::fromStdString(out.string()), QString::fromStdString((d / "clip.mp4").string()),
               "99", "0", "61", "60"});
  ASSERT_TRUE(probe.waitForFinished(60000));
  ASSERT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
  for (const int n : {99, 0, 61, 60}) {
    SCOPED_TRACE(n);
    QByteArray theirs;
    QByteArray ours;
    ASSERT_TRUE(ffmpeg({"-i", file_arg(d / "clip.mp4"), "-vf", QString("select=eq(n\\,%1)").arg(n), "-frames:v", "1",
                        "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                       &theirs));
    ASSERT_TRUE(ffmpeg({"-i", file_arg(out / (std::to_string(n) + ".png")), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                       &ours));
    ASSERT_EQ(ours.size(), 160 * 120 * 3);
    ASSERT_EQ(theirs.size(), ours.size());
    double sum = 0.0;
    for (qsizetype i = 0; i < ours.size(); ++i) {
      sum += std::abs(static_cast<int>(static_cast<unsigned char>(ours[i])) -
                      static_cast<int>(static_cast<unsigned char>(theirs[i])));
    }
    EXPECT_LE(sum / static_cast<double>(ours.size()), 1.5);
  }
}

// The probe speaks the language of the settings, as the window does.
TEST_F(ProbeExportTest, MessagesFollowTheLanguageOfTheSettings) {
  QTemporaryDir dir;
  const fs::path d = dir.path().toStdString();
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "color=c=red:size=64x48:rate=25:duration=1", "-c:v", "libx264",
                      file_arg(d / "clip.mp4")}));
  const std::string missing = (d / "gone").string();
  for (const auto& [language, expected] :
       {std::pair<const char*, std::string>{"de", "Der Exportordner „" + missing + "“ existiert nicht."},
        {"en", "The export folder “" + missing + "” does not exist."}}) {
    SCOPED_TRACE(language);
    std::ofstream(d / "settings.json") << "{\"language\": \"" << language << "\"}";
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VANDRELL_SETTINGS_DIR", dir.path());
    env.insert("LANG", "C");
    probe.setProcessEnvironment(env);
    probe.start(QString::fromStdString(probe_program().string()),
                {"video-export", "--detector", "none", QString::fromStdString((d / "clip.mp4").string()),
                 QString::fromStdString(missing)});
    ASSERT_TRUE(probe.waitForFinished(60000));
    EXPECT_EQ(probe.exitCode(), 1);
    const std::string err = probe.readAllStandardError().toStdString();
    EXPECT_NE(err.find(expected), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace vandrell
