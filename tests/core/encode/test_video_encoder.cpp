#include "encode/video_encoder.h"

#include "encode/encode_args.h"
#include "encode/encoder_probe.h"
#include "encode/encoder_probe_detail.h"
#include "encode/ffmpeg_writer.h"
#include "encode/encoder_rate.h"
#include "encode/opencv_writer.h"

#include "media/child_process.h"
#include "media/ffmpeg.h"
#include "support/test_support.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <opencv2/videoio.hpp>

extern "C" {
#include <libavutil/log.h>
}

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vandrell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<std::string> X264 = {"-preset", "ultrafast"};

int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// No child of this process is left, not even a zombie.
bool no_children() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

std::string real_ffmpeg() {
  const auto f = find_ffmpeg();
  return f ? *f : std::string();
}

int ffprobe_frames(const fs::path& file) {
  std::string out;
  testing::run_command("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                       "-of csv=p=0 '" + file.string() + "'", &out);
  return std::atoi(out.c_str());
}

std::string ffprobe_codec(const fs::path& file) {
  std::string out;
  testing::run_command("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 '" +
                       file.string() + "'", &out);
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out;
}

cv::Mat pattern(int width, int height, int seed) {
  cv::Mat m(height, width, CV_8UC3);
  cv::randu(m, cv::Scalar::all(0), cv::Scalar::all(255));
  m.row(0).setTo(cv::Scalar(seed, 0, 0));
  return m;
}

class EncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.isValid());
    if (const char* p = std::getenv("PATH")) path_ = p;
  }
  void TearDown() override { setenv("PATH", path_.c_str(), 1); }

  fs::path dir() const { return tmp_.path().toStdString(); }
  // A stand-in for FFmpeg: a small shell script.
  std::string script(const std::string& name, const std::string& body) const {
    const fs::path p = dir() / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p.string();
  }

  QTemporaryDir tmp_;
  std::string path_;
};

TEST(FrameRate, ClosestFractionWithSmallDenominator) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double fps;
    long long num, den;
  };
  // Reference values from Python's Fraction(fps).limit_denominator(1001).
  for (const Case c : {Case{25.0, 25, 1}, Case{30.0, 30, 1}, Case{12.5, 25, 2}, Case{30000.0 / 1001, 30000, 1001},
                       Case{24000.0 / 1001, 24000, 1001}, Case{29.97, 2997, 100}, Case{59.94, 2997, 50},
                       Case{23.976, 2997, 125}, Case{119.88, 2997, 25}, Case{2.0 / 3.0, 2, 3},
                       Case{0.1, 1, 10}, Case{1000.5, 2001, 2}, Case{0.0007, 1, 1001}, Case{M_PI, 355, 113},
                       // Never 0/1, and no rate at all is taken as 30.
                       Case{0.0004, 1, 1001}, Case{1e-300, 1, 1001}, Case{0.0, 30, 1}, Case{-25.0, 30, 1},
                       Case{nan, 30, 1}, Case{inf, 30, 1}, Case{1e300, 30, 1}}) {
    SCOPED_TRACE(c.fps);
    EXPECT_EQ(detail::frame_rate_fraction(c.fps), std::make_pair(c.num, c.den));
  }
}

TEST(FfmpegArgs, ProbeAndExportCommandLines) {
  const std::vector<std::string> nvenc = {"-c:v", "h264_nvenc", "-preset", "p4", "-rc", "vbr",
                                          "-cq",  "23",         "-b:v",    "0"};
  const std::vector<std::string> probe = {
      "/opt/ff", "-hide_banner", "-loglevel", "error", "-y",   "-f",         "rawvideo", "-pix_fmt", "bgr24",
      "-s",      "1280x720",     "-framerate", "30/1", "-i",   "-",          "-an",
      "-sws_flags", "area+accurate_rnd", "-c:v",     "h264_nvenc",
      "-preset", "p4",           "-rc",       "vbr",   "-cq",  "23",         "-b:v",     "0",        "-pix_fmt",
      "yuv420p", "-f",           "null",      "-"};
  EXPECT_EQ(detail::ffmpeg_args("/opt/ff", nvenc, 30.0, 1280, 720, {"-f", "null", "-"}), probe);
  const auto exported = detail::ffmpeg_args("/opt/ff", nvenc, 30000.0 / 1001, 1280, 720, {"file:/x/out.mp4"});
  EXPECT_EQ(exported[12], "30000/1001");
  EXPECT_EQ(exported.back(), "file:/x/out.mp4");
  EXPECT_EQ(detail::ffmpeg_args("/opt/ff", nvenc, 29.97, 8, 8, {})[12], "2997/100");
}

TEST_F(EncoderTest, ChildSeesOnlyItsStandardStreams) {
  // A descriptor some library opened without close-on-exec.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  const std::string check = "[ -e /proc/self/fd/" + std::to_string(leaked) + " ] && exit 7; read x; exit 3";
  ChildProcess child({"/bin/sh", "-c", check}, ChildInput::Null);
  // Standard input is /dev/null: `read` ends at once.
  EXPECT_EQ(child.wait_for(5s), 3);
  ::close(leaked);
  EXPECT_TRUE(no_children());
  EXPECT_THROW(ChildProcess({(dir() / "missing").string()}, ChildInput::Null), std::system_error);
}

TEST_F(EncoderTest, RealFfmpegWritesEveryFrameAndPacksViews) {
  const std::string ffmpeg = real_ffmpeg();
  ASSERT_FALSE(ffmpeg.empty());
  const int fds = open_descriptors();
  {
    detail::FfmpegWriter w(ffmpeg, "libx264", X264, dir() / "a.mp4", 10.0, 64, 48);
    EXPECT_EQ(w.description(), "FFmpeg (libx264)");
    for (int i = 0; i < 12; ++i) w.write(pattern(64, 48, i));
    w.close();
  }
  EXPECT_EQ(ffprobe_frames(dir() / "a.mp4"), 12);
  EXPECT_EQ(ffprobe_codec(dir() / "a.mp4"), "h264");

  // A view into a larger image is written with its own pixels: lossless
  // output decodes it exactly like its packed copy, as bare frames and as
  // timed ones, which keep their times to the millisecond.
  cv::Mat big(80, 100, CV_8UC3);
  for (int y = 0; y < big.rows; ++y)
    for (int x = 0; x < big.cols; ++x) big.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(2 * x), uchar(3 * y), uchar(x + y));
  const cv::Mat view = big(cv::Rect(10, 20, 64, 48));
  ASSERT_FALSE(view.isContinuous());
  for (const bool timed : {false, true}) {
    SCOPED_TRACE(timed ? "timed" : "bare");
    const fs::path file = dir() / (timed ? "timed.mkv" : "v.mkv");
    const std::vector<double> times = timed ? std::vector<double>{0.0, 0.25, 0.2504} : std::vector<double>{};
    {
      detail::FfmpegWriter w(ffmpeg, "ffv1", {}, file, 10.0, 64, 48, {}, times);
      w.write(view);
      w.write(view.clone());
      w.write(view);
      w.close();
    }
    cv::VideoCapture cap(file.string());
    cv::Mat a, b, c;
    ASSERT_TRUE(cap.read(a));
    ASSERT_TRUE(cap.read(b));
    ASSERT_TRUE(cap.read(c));
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(a, c, cv::NORM_INF), 0.0);
    EXPECT_LT(cv::norm(a, view, cv::NORM_L1) / view.total(), 12.0);  // yuv420p rounding only
    cap.release();
    std::string out;
    testing::run_command("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 '" +
                         file.string() + "'", &out);
    // Whole milliseconds, each later than the one before.
    EXPECT_EQ(out, timed ? "0.000000\n0.250000\n0.251000\n" : "0.000000\n0.100000\n0.200000\n");
  }

  // A file name that FFmpeg would otherwise read as a protocol.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir());
  {
    detail::FfmpegWriter w(ffmpeg, "libx264", X264, "concat:x.mp4", 10.0, 64, 48);
    w.write(pattern(64, 48, 1));
    w.close();
  }
  fs::current_path(cwd);
  EXPECT_EQ(ffprobe_frames(dir() / "concat:x.mp4"), 1);

  // A frame of another size would corrupt the stream.
  detail::FfmpegWriter w(ffmpeg, "libx264", X264, dir() / "b.mp4", 10.0, 64, 48);
  EXPECT_THROW(w.write(pattern(48, 64, 0)), VideoEncodeError);
  w.abort();
  EXPECT_EQ(open_descriptors(), fds);
  EXPECT_TRUE(no_children());
}

TEST_F(EncoderTest, FailuresCarryFfmpegsExitStatusAndOwnWords) {
  const cv::Mat frame = pattern(64, 48, 0);
  const int fds = open_descriptors();
  struct Case {
    const char* name;
    const char* body;
    int frames;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"silent", "cat >/dev/null; exit 1", 0, "FFmpeg endete mit 1"},
      {"two_lines", "cat >/dev/null; printf 'first line\\nsecond line\\n' >&2; exit 1", 3,
       "FFmpeg endete mit 1: first line\nsecond line"},
      {"bad_utf8", "cat >/dev/null; printf 'bad \\377 byte\\n' >&2; exit 2", 1, "FFmpeg endete mit 2: bad \xEF\xBF\xBD byte"},
      {"signal", "cat >/dev/null; kill -9 $$", 1, "FFmpeg endete mit -9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detail::FfmpegWriter w(script(c.name, c.body), "enc", {}, dir() / "o.mp4", 25.0, 64, 48);
    for (int i = 0; i < c.frames; ++i) w.write(frame);
    try {
      w.close();
      ADD_FAILURE() << "closed";
    } catch (const VideoEncodeError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Exit 0 is success whatever it printed.
  {
    detail::FfmpegWriter w(script("ok", "cat >/dev/null; echo chatter >&2; exit 0"), "enc", {}, dir() / "o.mp4",
                           25.0, 64, 48);
    w.write(frame);
    EXPECT_NO_THROW(w.close());
  }
  // Dies mid-stream: the next write fails with what it said, for bare and
  // for timed frames alike; abort is clean.
  const std::string dies = script("dies", "head -c 1000 >/dev/null; echo 'encoder gave up' >&2; exit 3");
  for (const std::vector<double>& times : {std::vector<double>{}, std::vector<double>{0.0, 0.04, 0.1}}) {
    SCOPED_TRACE(times.empty() ? "bare" : "timed");
    detail::FfmpegWriter w(dies, "enc", {}, dir() / "o.mp4", 25.0, 64, 48, {}, times);
    bool failed = false;
    for (int i = 0; i < 2000 && !failed; ++i) {
      try {
        w.write(frame);
      } catch (const VideoEncodeError& e) {
        failed = true;
        EXPECT_EQ(std::string(e.what()), "FFmpeg endete mit 3: encoder gave up");
      }
    }
    EXPECT_TRUE(failed);
    w.abort();
  }
  // A missing program: the system's text, no temporary file, no descriptor left.
  try {
    detail::FfmpegWriter w((dir() / "nope").string(), "enc", {}, dir() / "o.mp4", 25.0, 64, 48);
    ADD_FAILURE() << "started";
  } catch (const VideoEncodeError& e) {
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
    EXPECT_THROW(std::rethrow_if_nested(e), std::system_error);
  }
  // Abort of a child that has already ended raises nothing.
  {
    detail::FfmpegWriter w(script("quick", "exit 0"), "enc", {}, dir() / "o.mp4", 25.0, 64, 48);
    std::this_thread::sleep_for(100ms);
    EXPECT_NO_THROW(w.abort());
  }
  EXPECT_EQ(open_descriptors(), fds);
  EXPECT_TRUE(no_children());
}

TEST_F(EncoderTest, AnFfmpegThatStopsReadingIsEndedInBoundedTime) {
  const cv::Mat frame = pattern(1024, 768, 0);  // larger than the pipe's buffer
  const std::string hang = script("hang", "exec sleep 30");
  struct Case {
    const char* name;
    FfmpegLimits limits;
    bool stop;
    bool timed = false;
  };
  for (const Case c : {Case{"stalled", {300ms, 60s, 60s}, false}, Case{"after stop", {60s, 200ms, 60s}, true},
                       Case{"timed, stalled", {300ms, 60s, 60s}, false, true},
                       Case{"timed, after stop", {60s, 200ms, 60s}, true, true}}) {
    SCOPED_TRACE(c.name);
    const std::vector<double> times = c.timed ? std::vector<double>{0.0, 0.04} : std::vector<double>{};
    detail::FfmpegWriter w(hang, "enc", {}, dir() / "o.mp4", 25.0, 1024, 768, c.limits, times);
    StopSignal stop;
    if (c.stop) stop.set();
    w.watch(&stop);
    // Ended by its limit, not by the child's own end half a minute later
    // (which would break the pipe instead).
    try {
      w.write(frame);
      ADD_FAILURE() << "written";
    } catch (const VideoEncodeError& e) {
      EXPECT_STREQ(e.what(), "FFmpeg nimmt keine Bilder mehr an");
    }
    w.abort();
  }
  // It takes every frame but never finishes the file.
  detail::FfmpegWriter w(script("no_end", "cat >/dev/null; exec sleep 30"), "enc", {}, dir() / "o.mp4", 25.0, 64, 48,
                         {60s, 60s, 300ms});
  w.write(pattern(64, 48, 0));
  EXPECT_THROW(w.close(), VideoEncodeError);
  EXPECT_TRUE(no_children());
}

TEST_F(EncoderTest, ProbeIsRememberedPerPathEncoderAndSize) {
  detail::clear_probe_cache();
  const std::string ffmpeg = real_ffmpeg();
  ASSERT_FALSE(ffmpeg.empty());
  // The probe asks with the export's own pixel format: libx264 refuses an
  // odd size in 4:2:0 but takes it in the 4:4:4 the export then uses.
  EXPECT_TRUE(detail::encoder_works(ffmpeg, "libx264", X264, 64, 48));
  EXPECT_TRUE(detail::encoder_works(ffmpeg, "libx264", X264, 65, 47));
  EXPECT_FALSE(detail::encoder_works(ffmpeg, "no_such_encoder", {}, 64, 48));

  const fs::path runs = dir() / "runs";
  const std::string counting = script("count", "echo run >> '" + runs.string() + "'; cat >/dev/null; exit 0");
  auto lines = [](const fs::path& file) {
    std::ifstream in(file);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  auto count = [&] { return lines(runs); };
  EXPECT_TRUE(detail::encoder_works(counting, "enc", {}, 32, 32));
  EXPECT_TRUE(detail::encoder_works(counting, "enc", {}, 32, 32));
  EXPECT_EQ(count(), 1);
  EXPECT_TRUE(detail::encoder_works(counting, "enc", {}, 32, 16));  // another size probes again
  EXPECT_TRUE(detail::encoder_works(counting, "other", {}, 32, 32));
  EXPECT_EQ(count(), 3);
  PictureFormat wide;
  wide.sample_aspect = std::make_pair(4, 3);
  EXPECT_TRUE(detail::encoder_works(counting, "enc", {}, 32, 32, 30s, wide));  // another picture format too
  EXPECT_EQ(count(), 4);

  // A probe that hangs is stopped (else it would end well after half a
  // minute) and counts as failed, for this call only: the next one probes again.
  const fs::path hangs = dir() / "hangs";
  const std::string hang = script("hang", "echo run >> '" + hangs.string() + "'; exec sleep 30");
  EXPECT_FALSE(detail::encoder_works(hang, "enc", {}, 32, 32, 300ms));
  EXPECT_FALSE(detail::encoder_works(hang, "enc", {}, 32, 32, 300ms));
  EXPECT_EQ(lines(hangs), 2);
  // One that failed once (a machine under load) and works on the next try is
  // taken then, and remembered from there on.
  const fs::path tries = dir() / "tries";
  const std::string flaky = script("flaky", "cat >/dev/null; echo run >> '" + tries.string() + "'; [ $(wc -l < '" +
                                                tries.string() + "') -ge 2 ]");
  EXPECT_FALSE(detail::encoder_works(flaky, "enc", {}, 32, 32));
  EXPECT_TRUE(detail::encoder_works(flaky, "enc", {}, 32, 32));
  EXPECT_TRUE(detail::encoder_works(flaky, "enc", {}, 32, 32));
  EXPECT_EQ(lines(tries), 2);
  // One that stops reading early is judged by its exit code.
  EXPECT_TRUE(detail::encoder_works(script("early", "head -c 10 >/dev/null; exit 0"), "enc", {}, 640, 480));
  EXPECT_TRUE(no_children());
}

TEST_F(EncoderTest, WriterChoiceBySuffixFfmpegAndProbe) {
  detail::clear_probe_cache();
  const std::string ffmpeg = real_ffmpeg();
  ASSERT_FALSE(ffmpeg.empty());
  const fs::path with_ffmpeg = dir() / "bin";
  const fs::path without = dir() / "empty";
  fs::create_directories(with_ffmpeg);
  fs::create_directories(without);
  fs::create_symlink(ffmpeg, with_ffmpeg / "ffmpeg");

  const H264Encoder x264{"libx264", X264};
  const H264Encoder broken{"no_such_encoder", {}};
  struct Case {
    const char* file;
    bool ffmpeg_found;
    std::vector<H264Encoder> encoders;
    const char* description;
  };
  const std::vector<Case> cases = {
      {"a.MP4", true, {x264, broken}, "FFmpeg (libx264)"},
      {"b.mov", true, {broken, x264}, "FFmpeg (libx264)"},
      {"c.mkv", true, {broken}, "OpenCV (mp4v)"},
      {"d.m4v", true, {}, "OpenCV (mp4v)"},
      {"k.M4V", true, {broken, x264}, "FFmpeg (libx264)"},
      {"e.AVI", true, {x264}, "FFmpeg (mjpeg)"},  // one quantiser for every frame
      {"f.avi", false, {x264}, "OpenCV (MJPG)"},
      {"g.mov", false, {x264}, "OpenCV (mp4v)"},
      {"h.mp4", true, h264_encoders(), "FFmpeg (libx264)"},  // NVENC fails its probe here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    setenv("PATH", (c.ffmpeg_found ? with_ffmpeg : without).c_str(), 1);
    WriterOptions options;
    options.encoders = c.encoders;
    auto w = open_writer(dir() / c.file, 25.0, 64, 48, options);
    EXPECT_EQ(w->description(), c.description);
    w->write(pattern(64, 48, 0));
    w->close();
  }
  setenv("PATH", path_.c_str(), 1);
  EXPECT_EQ(ffprobe_frames(dir() / "h.mp4"), 1);
  EXPECT_EQ(ffprobe_codec(dir() / "h.mp4"), "h264");
  EXPECT_EQ(ffprobe_codec(dir() / "k.M4V"), "h264");

  // An encoder that passed its probe but does not start: the next one.
  setenv("PATH", with_ffmpeg.c_str(), 1);
  ASSERT_TRUE(detail::encoder_works((with_ffmpeg / "ffmpeg").string(), "libx264", X264, 32, 32));
  fs::remove(with_ffmpeg / "ffmpeg");
  std::ofstream(with_ffmpeg / "ffmpeg") << "not a program";
  ::chmod((with_ffmpeg / "ffmpeg").c_str(), 0755);
  WriterOptions options;
  options.encoders = {x264};
  EXPECT_EQ(open_writer(dir() / "i.mp4", 25.0, 32, 32, options)->description(), "OpenCV (mp4v)");

  // Nothing opens at all: the OpenCV writer's error.
  for (const char* name : {"missing/j.avi", "no_suffix"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(open_writer(dir() / name, 25.0, 32, 32, options), VideoEncodeError);
  }
}

// OpenCV's FFmpeg writer sets a log level of its own when it first opens (as
// here); the libraries are quiet again after it, so that a broken file's
// complaints never reach the terminal.
TEST_F(EncoderTest, TheOpenCvWriterLeavesFfmpegQuiet) {
  av_log_set_level(AV_LOG_ERROR);
  detail::OpenCvWriter writer(dir() / "quiet.mp4", 25.0, 32, 32);
  EXPECT_EQ(av_log_get_level(), AV_LOG_QUIET);
  writer.abort();
}

// An FFmpeg whose encoders cannot code fields, or that lacks the filter that
// writes the colour tags, still gives H.264 with what it can keep, not the
// fallback writer.
TEST_F(EncoderTest, WhatAnEncoderCannotKeepIsLeftOutButH264Stays) {
  const std::string ffmpeg = real_ffmpeg();
  ASSERT_FALSE(ffmpeg.empty());
  PictureFormat format;
  format.sample_aspect = std::make_pair(16, 11);
  format.fields = FieldOrder::top_first;
  format.matrix = 1;
  format.primaries = 1;
  format.transfer = 1;
  struct Case {
    const char* refused;
    const char* field_order;
    const char* color_space;
  };
  const std::vector<Case> cases = {{"+ildct+ilme", "progressive", "bt709"},
                                   {"-bsf:v", "progressive", "unknown"},
                                   {"nothing", "tt", "bt709"}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.refused);
    detail::clear_probe_cache();
    const fs::path bin = dir() / ("bin" + std::to_string(i));
    fs::create_directories(bin);
    std::ofstream(bin / "ffmpeg") << "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = '" << c.refused
                                  << "' ] && exit 1; done\nexec '" << ffmpeg << "' \"$@\"\n";
    ::chmod((bin / "ffmpeg").c_str(), 0755);
    setenv("PATH", bin.c_str(), 1);
    WriterOptions options;
    options.encoders = {{"libx264", X264}};
    options.format = format;
    const fs::path file = dir() / ("fields" + std::to_string(i) + ".mp4");
    auto w = open_writer(file, 25.0, 64, 48, options);
    setenv("PATH", path_.c_str(), 1);
    EXPECT_EQ(w->description(), "FFmpeg (libx264)");
    for (int n = 0; n < 3; ++n) w->write(pattern(64, 48, n));
    w->close();
    std::string out;
    testing::run_command("ffprobe -v error -select_streams v:0 -show_entries stream=sample_aspect_ratio,field_order,"
                         "color_space -of csv=p=0 '" + file.string() + "'", &out);
    EXPECT_EQ(out, std::string("16:11,") + c.color_space + "," + c.field_order + "\n");
  }
}

}  // namespace
}  // namespace vandrell
