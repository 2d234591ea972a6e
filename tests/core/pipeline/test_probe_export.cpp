// The video export as a user's run of the probe: stopped by the system, given
// file names that FFmpeg would read as protocols or options, and frames of
// every size.

#include "services/work_folder_detail.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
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

// A stop signal sent to the probe's whole process group, as a terminal's
// Ctrl+C is sent: FFmpeg has a group of its own and is ended by the probe,
// so the run reads as cancelled every time, while the picture is written and
// while the sound is added. A stop that comes when the file is already
// finished may keep it, and then says so.
TEST_F(ProbeExportTest, AStopSentToTheWholeGroupReadsAsCancelled) {
  QTemporaryDir dir;
  const fs::path d = dir.path().toStdString();
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=30", "-f", "lavfi", "-i",
                      "sine=duration=30", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                      file_arg(d / "clip.mp4")}));
  std::ofstream(d / "settings.json") << "{\"language\": \"en\"}";
  struct Case {
    const char* phase;
    const char* stem;  // the working folder's file that marks the phase
    int signal;
  };
  const Case cases[] = {{"picture", "video_noaudio", SIGINT}, {"picture", "video_noaudio", SIGTERM},
                        {"picture", "video_noaudio", SIGINT}, {"sound", "export", SIGINT},
                        {"sound", "export", SIGTERM},         {"sound", "export", SIGINT}};
  int sound_hits = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.phase) + " " + std::to_string(c.signal));
    QTemporaryDir tmp;
    QTemporaryDir out;
    const fs::path t = tmp.path().toStdString();
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", tmp.path());
    env.insert("VANDRELL_SETTINGS_DIR", dir.path());
    probe.setProcessEnvironment(env);
    probe.setChildProcessModifier([] { ::setpgid(0, 0); });
    probe.start(QString::fromStdString(probe_program().string()),
                {"video-export", "--detector", "red", QString::fromStdString((d / "clip.mp4").string()), out.path()});
    ASSERT_TRUE(probe.waitForStarted());
    bool reached = false;
    for (auto until = std::chrono::steady_clock::now() + 60s; !reached && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(2ms);
      if (probe.state() != QProcess::Running) break;
      std::error_code ec;
      for (const auto& work : fs::directory_iterator(t, ec)) {
        for (const auto& file : fs::directory_iterator(work.path(), ec)) {
          if (file.path().stem() == c.stem && fs::file_size(file.path(), ec) > 0) reached = true;
        }
      }
    }
    if (!reached && std::string(c.phase) == "sound") continue;  // over before it was seen
    ASSERT_TRUE(reached) << "the export never began: " << probe.readAllStandardError().toStdString();
    ::kill(-static_cast<pid_t>(probe.processId()), c.signal);
    ASSERT_TRUE(probe.waitForFinished(60000));
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit) << "died of the signal instead of cancelling";
    const std::string said = probe.readAllStandardOutput().toStdString();
    const std::string err = probe.readAllStandardError().toStdString();
    EXPECT_EQ(probe.exitCode(), 128 + c.signal) << err;
    const std::vector<fs::path> placed = entries(out.path().toStdString());
    if (std::string(c.phase) == "picture" || said == "cancelled\n") {
      EXPECT_EQ(said, "cancelled\n") << err;
      EXPECT_TRUE(placed.empty()) << "a partial export stands";
    } else {
      ++sound_hits;
      // Kept: whole, and said so.
      ASSERT_EQ(placed.size(), 1u);
      EXPECT_EQ(said.substr(0, said.find('\n')), placed.front().string());
      EXPECT_NE(err.find("Export canceled; the video was already finished and has been saved."), std::string::npos)
          << err;
      EXPECT_EQ(testing::frame_times(placed.front()).size(), 750u);
    }
    std::error_code ec;
    EXPECT_TRUE(entries(t).empty()) << "left in the temporary folder";
  }
  if (sound_hits == 0) std::cout << "the sound step was never caught before the file was kept\n";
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

// Every frame size a camera or an editor makes, through the probe (so a crash
// is a failed run, not a failed test program): the export and the scrub give
// every frame as FFmpeg decodes the source. swscale writes past the end of a
// picture whose rows are packed tight at many of these widths.
struct FrameSize {
  const char* name;
  int width;
  int height;
};

void PrintTo(const FrameSize& size, std::ostream* os) { *os << size.name << " " << size.width << "x" << size.height; }

class FrameSizeTest : public ProbeExportTest, public ::testing::WithParamInterface<FrameSize> {};

// All frames of a video as FFmpeg decodes them, RGB, one after the other.
QByteArray decoded_frames(const fs::path& video) {
  QByteArray rgb;
  if (!ffmpeg({"-i", file_arg(video), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"}, &rgb)) return {};
  return rgb;
}

// Peak signal to noise ratio of two RGB pictures, in dB.
double psnr(const char* a, const char* b, qsizetype size) {
  double sum = 0.0;
  for (qsizetype i = 0; i < size; ++i) {
    const double e = static_cast<double>(static_cast<unsigned char>(a[i])) - static_cast<unsigned char>(b[i]);
    sum += e * e;
  }
  const double mse = size > 0 ? sum / static_cast<double>(size) : 0.0;
  return mse <= 1e-12 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

double mean_difference(const char* a, const char* b, qsizetype size) {
  double sum = 0.0;
  for (qsizetype i = 0; i < size; ++i) {
    sum += std::abs(static_cast<int>(static_cast<unsigned char>(a[i])) - static_cast<int>(static_cast<unsigned char>(b[i])));
  }
  return size > 0 ? sum / static_cast<double>(size) : 0.0;
}

TEST_P(FrameSizeTest, ExportAndScrubGiveEveryFrameAsFfmpegDecodesIt) {
  const FrameSize size = GetParam();
  constexpr int FRAMES = 3;
  QTemporaryDir dir;
  const fs::path d = dir.path().toStdString();
  const fs::path clip = d / "clip.mkv";
  // 4:2:0 as phones record, 4:4:4 where the size is odd (a pattern that
  // keeps odd sizes).
  const bool odd = size.width % 2 != 0 || size.height % 2 != 0;
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i",
                      QString("%1=size=%2x%3:rate=25").arg(odd ? "testsrc" : "testsrc2").arg(size.width).arg(size.height),
                      "-frames:v",
                      QString::number(FRAMES), "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-pix_fmt",
                      odd ? "yuv444p" : "yuv420p", file_arg(clip)}));
  const QByteArray source = decoded_frames(clip);
  const qsizetype frame_bytes = qsizetype(size.width) * size.height * 3;
  ASSERT_EQ(source.size(), frame_bytes * FRAMES);

  const fs::path out = d / "out";
  fs::create_directories(out);
  QProcess probe;
  probe.start(QString::fromStdString(probe_program().string()),
              {"video-export", "--detector", "none", QString::fromStdString(clip.string()),
               QString::fromStdString(out.string())});
  ASSERT_TRUE(probe.waitForFinished(120000));
  ASSERT_EQ(probe.exitStatus(), QProcess::NormalExit) << "the export crashed";
  ASSERT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
  const QByteArray exported = decoded_frames(out / "clip_anonymisiert.mkv");
  ASSERT_EQ(exported.size(), source.size());
  for (int f = 0; f < FRAMES; ++f) {
    EXPECT_GE(psnr(exported.constData() + f * frame_bytes, source.constData() + f * frame_bytes, frame_bytes), 22.0)
        << "exported frame " << f;
  }

  QProcess scrub;
  scrub.start(QString::fromStdString(probe_program().string()),
              {"scrub", "--out", QString::fromStdString((d / "frames").string()), QString::fromStdString(clip.string()),
               "2", "0", "1"});
  ASSERT_TRUE(scrub.waitForFinished(120000));
  ASSERT_EQ(scrub.exitStatus(), QProcess::NormalExit) << "the scrub crashed";
  ASSERT_EQ(scrub.exitCode(), 0) << scrub.readAllStandardError().toStdString();
  for (int f = 0; f < FRAMES; ++f) {
    QByteArray ours;
    ASSERT_TRUE(ffmpeg({"-i", file_arg(d / "frames" / (std::to_string(f) + ".png")), "-f", "rawvideo", "-pix_fmt",
                        "rgb24", "-"},
                       &ours));
    ASSERT_EQ(ours.size(), frame_bytes) << "scrubbed frame " << f;
    EXPECT_LE(mean_difference(ours.constData(), source.constData() + f * frame_bytes, frame_bytes), 1.5)
        << "scrubbed frame " << f;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FrameSizeTest,
    ::testing::Values(FrameSize{"odd", 33, 25}, FrameSize{"tiny", 4, 4}, FrameSize{"w6", 6, 16},
                      FrameSize{"w24", 24, 16}, FrameSize{"w40", 40, 30}, FrameSize{"w200", 200, 112},
                      FrameSize{"w424", 424, 240}, FrameSize{"w568", 568, 320}, FrameSize{"w856", 856, 480},
                      FrameSize{"w1928", 1928, 1080}, FrameSize{"portrait_360", 360, 640},
                      FrameSize{"portrait_540", 540, 960}, FrameSize{"portrait_1080", 1080, 1920},
                      FrameSize{"landscape_1080", 1920, 1080}, FrameSize{"uhd", 3840, 2160}),
    [](const ::testing::TestParamInfo<FrameSize>& info) { return std::string(info.param.name); });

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

// A range that ends before it starts or lies past the video's end is
// refused with its reason; nothing is exported. A range running past the
// end is cut to the frames there.
TEST_F(ProbeExportTest, ARangeOutsideTheVideoIsRefused) {
  QTemporaryDir dir;
  const fs::path d = dir.path().toStdString();
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-frames:v", "100", "-c:v", "libx264",
                      file_arg(d / "clip.mp4")}));
  struct Case {
    const char* range;
    int rc;
    std::string said;  // on standard error; empty: exported
    int frames;        // exported
  };
  const std::vector<Case> cases = {
      {"50:40", 2, "the last frame comes before the first", 0},
      {"100:120", 1, "Der Zeitbereich 100–120 liegt außerhalb dieses Videos (100 Bilder).", 0},
      {"400:400", 1, "Der Zeitbereich 400–400 liegt außerhalb dieses Videos (100 Bilder).", 0},
      {"99:99", 0, "", 1},
      {"90:120", 0, "", 10},
  };
  std::ofstream(d / "settings.json") << "{\"language\": \"de\"}";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    QTemporaryDir out;
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VANDRELL_SETTINGS_DIR", dir.path());
    probe.setProcessEnvironment(env);
    probe.start(QString::fromStdString(probe_program().string()),
                {"video-export", "--detector", "none", "--range", c.range,
                 QString::fromStdString((d / "clip.mp4").string()), out.path()});
    ASSERT_TRUE(probe.waitForFinished(60000));
    EXPECT_EQ(probe.exitCode(), c.rc);
    const std::string err = probe.readAllStandardError().toStdString();
    const fs::path written = fs::path(out.path().toStdString()) / "clip_anonymisiert.mp4";
    if (c.said.empty()) {
      ASSERT_TRUE(fs::exists(written)) << err;
      std::string counted;
      EXPECT_EQ(testing::run_command("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                     "stream=nb_read_frames -of csv=p=0 '" + written.string() + "'", &counted), 0);
      EXPECT_EQ(std::atoi(counted.c_str()), c.frames) << counted;
    } else {
      EXPECT_NE(err.find(c.said), std::string::npos) << err;
      EXPECT_FALSE(fs::exists(written));
    }
  }
}

// video-export reads the export's settings from --settings FILE as
// anonymise does: the classes (a person-shaped red square the red detector
// finds stays as it is when persons are off), the suffix of the name, the
// capture tags; a file that cannot be read or is none is refused.
TEST_F(ProbeExportTest, VideoExportTakesItsSettingsFromAFile) {
  QTemporaryDir dir;
  const fs::path d = dir.path().toStdString();
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "color=c=gray:size=128x96:rate=25:duration=1", "-vf",
                      "drawbox=x=40:y=20:w=40:h=60:color=red:t=fill", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                      "-metadata", "location=+48.1+011.5/", file_arg(d / "clip.mkv")}));
  std::ofstream(d / "off.json") << R"({"anonymize_person": false, "export_suffix": "_kopie"})";
  std::ofstream(d / "tags.json") << R"({"keep_metadata": true})";
  std::ofstream(d / "none.json") << "[1, 2]";
  struct Case {
    const char* name;
    QStringList settings;
    int rc;
    std::string said;     // on standard error; empty: exported
    const char* written;  // the export's name
    bool square_kept;     // the red square as in the source
    bool tags_kept;
  };
  const std::vector<Case> cases = {
      {"defaults", {}, 0, "", "clip_anonymisiert.mkv", false, false},
      {"persons off, own suffix", {"--settings", QString::fromStdString((d / "off.json").string())}, 0, "",
       "clip_kopie.mkv", true, false},
      {"capture tags kept", {"--settings", QString::fromStdString((d / "tags.json").string())}, 0, "",
       "clip_anonymisiert.mkv", false, true},
      {"missing file", {"--settings", QString::fromStdString((d / "gone.json").string())}, 1, "cannot open", "", false,
       false},
      {"no settings file", {"--settings", QString::fromStdString((d / "none.json").string())}, 1,
       "is no settings file", "", false, false},
  };
  const cv::Mat source = testing::decoded_frame(d / "clip.mkv", 10, d / "source.png");
  const cv::Rect square(44, 24, 32, 52);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir out;
    QProcess probe;
    probe.start(QString::fromStdString(probe_program().string()),
                QStringList{"video-export", "--detector", "red"} + c.settings +
                    QStringList{QString::fromStdString((d / "clip.mkv").string()), out.path()});
    ASSERT_TRUE(probe.waitForFinished(120000));
    EXPECT_EQ(probe.exitCode(), c.rc);
    const std::string err = probe.readAllStandardError().toStdString();
    const std::vector<fs::path> made = entries(out.path().toStdString());
    if (!c.said.empty()) {
      EXPECT_NE(err.find(c.said), std::string::npos) << err;
      EXPECT_TRUE(made.empty());
      continue;
    }
    ASSERT_EQ(made.size(), 1u) << err;
    EXPECT_EQ(made[0].filename().string(), c.written);
    const cv::Mat exported = testing::decoded_frame(made[0], 10, d / "exported.png");
    ASSERT_EQ(exported.size(), source.size());
    EXPECT_EQ(cv::PSNR(exported(square), source(square)) > 30.0, c.square_kept);
    std::string tags;
    testing::run_command("ffprobe -v error -show_entries format_tags -of flat " + testing::quoted(made[0]), &tags);
    EXPECT_EQ(tags.find("48.1") != std::string::npos, c.tags_kept) << tags;
  }
}

}  // namespace
}  // namespace vandrell
