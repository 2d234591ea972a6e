#include "decode/video_open.h"

#include "support/test_support.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <string>

namespace vandrell {
namespace {

namespace fs = std::filesystem;
using testing::run_command;

// Short clips made once per test binary run: 64 x 48 stored, rotated by
// display metadata only (the pixels are the same stream, copied).
class VideoOpenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new QTemporaryDir();
    const fs::path d = dir_->path().toStdString();
    std::string out;
    ASSERT_EQ(run_command("ffmpeg -v error -y -f lavfi -i testsrc2=size=64x48:rate=10 -t 1 -c:v libx264 "
                          "-pix_fmt yuv420p '" + (d / "plain.mp4").string() + "'", &out), 0) << out;
    for (int r : {90, 180, 270}) {
      ASSERT_EQ(run_command("ffmpeg -v error -y -i '" + (d / "plain.mp4").string() + "' -metadata:s:v:0 rotate=" +
                            std::to_string(r) + " -c copy '" + (d / ("rot" + std::to_string(r) + ".mp4")).string() +
                            "'", &out), 0) << out;
    }
    ASSERT_EQ(run_command("ffmpeg -v error -y -i '" + (d / "plain.mp4").string() +
                          "' -metadata:s:v:0 rotate=90 -c copy -f mov '" + (d / "phone.mov").string() + "'", &out),
              0) << out;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path file(const std::string& name) { return fs::path(dir_->path().toStdString()) / name; }

  static QTemporaryDir* dir_;
};
QTemporaryDir* VideoOpenTest::dir_ = nullptr;

// FFmpeg's own decode of the first frame, turned upright by FFmpeg.
cv::Mat ffmpeg_upright(const fs::path& source, const fs::path& png) {
  std::string out;
  EXPECT_EQ(run_command("ffmpeg -v error -y -i '" + source.string() + "' -frames:v 1 '" + png.string() + "'", &out), 0)
      << out;
  return cv::imread(png.string(), cv::IMREAD_COLOR);
}

TEST_F(VideoOpenTest, OpensUprightAsFfmpegShowsIt) {
  struct Case {
    const char* file;
    int width, height;
  };
  // phone.mov: a QuickTime file with a turned matrix that also moves the
  // picture back into view, as phones write it.
  for (const Case c : {Case{"plain.mp4", 64, 48}, Case{"rot90.mp4", 48, 64}, Case{"rot180.mp4", 64, 48},
                       Case{"rot270.mp4", 48, 64}, Case{"phone.mov", 48, 64}}) {
    SCOPED_TRACE(c.file);
    OpenedVideo v = open_video(file(c.file));
    ASSERT_TRUE(v.capture);
    EXPECT_EQ(v.width, c.width);
    EXPECT_EQ(v.height, c.height);
    // The frames come as stored (the decoder does not turn them as well).
    cv::Mat stored;
    ASSERT_TRUE(v.capture->read(stored));
    EXPECT_EQ(stored.size(), cv::Size(64, 48));
    const cv::Mat upright = apply_rotation(stored, v.rotation);
    ASSERT_EQ(upright.size(), cv::Size(c.width, c.height));
    const cv::Mat reference = ffmpeg_upright(file(c.file), file(std::string(c.file) + ".png"));
    ASSERT_EQ(reference.size(), upright.size());
    EXPECT_GT(cv::PSNR(upright, reference), 30.0);
    EXPECT_LT(cv::PSNR(apply_rotation(upright, 180), reference), 10.0);
  }
}

// Names that FFmpeg's libraries would read as a protocol or an option are
// files like any other: `concat:` would join two files, `pipe:` read the
// standard input.
TEST_F(VideoOpenTest, EveryNameIsJustAFile) {
  const fs::path before = fs::current_path();
  fs::current_path(file(""));
  for (const char* name : {"concat:plain.mp4|plain.mp4", "pipe:0.mp4", "-i.mp4", "line\nbreak.mp4", "file:x.mp4"}) {
    SCOPED_TRACE(name);
    fs::copy_file("plain.mp4", name, fs::copy_options::overwrite_existing);
    OpenedVideo v = open_video(name);
    int frames = 0;
    for (cv::Mat f; v.capture->read(f); f = cv::Mat()) ++frames;
    EXPECT_EQ(frames, 10);
    EXPECT_EQ(v.width, 64);
  }
  fs::current_path(before);
}

TEST_F(VideoOpenTest, UnopenableSourcesRaiseTheirOwnKind) {
  const fs::path garbage = file("garbage.mp4");
  std::ofstream(garbage) << "this is not a video";
  for (const fs::path& p : {file("missing.mp4"), garbage, file("")}) {
    SCOPED_TRACE(p.string());
    try {
      open_video(p);
      ADD_FAILURE() << "opened";
    } catch (const VideoOpenError& e) {
      EXPECT_STREQ(e.what(), "Video konnte nicht geöffnet werden.");
    }
  }
}

// A FIFO named like a video would block the open until somebody writes to
// it, out of reach of any cancel: it is refused at once.
TEST_F(VideoOpenTest, AFifoNamedLikeAVideoIsRefusedAtOnce) {
  const fs::path fifo = file("stalled.mp4");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto opening = std::async(std::launch::async, [&] {
    try {
      open_video(fifo);
      return false;
    } catch (const VideoOpenError&) {
      return true;
    }
  });
  if (opening.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // Let the blocked open go so the test can end.
    std::ofstream(fifo) << "x";
    FAIL() << "the open blocked on the FIFO";
  }
  EXPECT_TRUE(opening.get());
}

TEST(QuarterTurn, AcceptsOnlyTheFourAnglesWithinHalfADegree) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    int expected;
  };
  for (const Case c : {Case{0, 0}, Case{90, 90}, Case{89.5, 90}, Case{90.5, 90}, Case{89.4, 0}, Case{91, 0},
                       Case{180, 180}, Case{270.49, 270}, Case{360, 0}, Case{-90, 0}, Case{45, 0}, Case{nan, 0},
                       Case{inf, 0}, Case{1e300, 0}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(quarter_turn(c.value), c.expected);
  }
}

TEST(ApplyRotation, TurnsClockwiseAndLeavesZeroUntouched) {
  cv::Mat frame(2, 3, CV_8UC3);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) frame.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(10 * y + x), 0, 0);
  // Upright pixel (0, 0) is the stored corner that a clockwise turn brings to the top left.
  struct Case {
    int rotation;
    cv::Size size;
    uchar top_left;
  };
  for (const Case c : {Case{90, {2, 3}, 10}, Case{180, {3, 2}, 12}, Case{270, {2, 3}, 2}, Case{0, {3, 2}, 0},
                       Case{45, {3, 2}, 0}}) {
    SCOPED_TRACE(c.rotation);
    const cv::Mat out = apply_rotation(frame, c.rotation);
    EXPECT_EQ(out.size(), c.size);
    EXPECT_EQ(out.at<cv::Vec3b>(0, 0)[0], c.top_left);
    EXPECT_EQ(out.data == frame.data, c.rotation == 0 || c.rotation == 45);
  }
}

}  // namespace
}  // namespace vandrell
