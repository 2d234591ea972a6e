/*
 * Checks that a video opens for preview with its rotation and upright size, and that turning a
 * stored frame gives the upright picture. Clips made with FFmpeg exercise open_video and
 * apply_rotation together. A scripted capture feeds read_rotation values that are hard to get from
 * real files, and a tiny numbered frame shows which corner ends up at the top left.
 */
#include "core/video_preview.h"

#include "support/test_support.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <fstream>
#include <limits>

namespace vandrell {
namespace {

namespace fs = std::filesystem;
using testing::run_command;

// Short clips made once per test binary run: 64 x 48 stored, rotated by
// display metadata only (the pixels are the same stream, copied).
class VideoPreviewTest : public ::testing::Test {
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
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path file(const std::string& name) { return fs::path(dir_->path().toStdString()) / name; }

  static QTemporaryDir* dir_;
};
QTemporaryDir* VideoPreviewTest::dir_ = nullptr;

TEST_F(VideoPreviewTest, OpensUprightWithRotationAndSize) {
  struct Case {
    const char* file;
    int rotation, width, height;
  };
  // The reported size is the upright one: at 90 and 270 the stored 64 x 48 becomes 48 x 64, while
  // 180 keeps it.
  for (const Case c : {Case{"plain.mp4", 0, 64, 48}, Case{"rot90.mp4", 90, 48, 64}, Case{"rot180.mp4", 180, 64, 48},
                       Case{"rot270.mp4", 270, 48, 64}}) {
    SCOPED_TRACE(c.file);
    OpenedVideo v = open_video(file(c.file));
    // Fatal, because the following lines use the capture.
    ASSERT_TRUE(v.capture && v.capture->isOpened());
    EXPECT_EQ(v.capture->getBackendName(), "FFMPEG");
    EXPECT_EQ(v.rotation, c.rotation);
    EXPECT_EQ(v.width, c.width);
    EXPECT_EQ(v.height, c.height);
    // The frames come as stored (OpenCV does not turn them as well) and stand
    // upright once turned, equal to the unrotated clip's frame turned the same way.
    cv::Mat stored;
    ASSERT_TRUE(v.capture->read(stored));
    EXPECT_EQ(stored.size(), cv::Size(64, 48));
    const cv::Mat upright = apply_rotation(stored, v.rotation);
    EXPECT_EQ(upright.size(), cv::Size(c.width, c.height));
    OpenedVideo plain = open_video(file("plain.mp4"));
    cv::Mat reference;
    ASSERT_TRUE(plain.capture->read(reference));
    // The largest difference over all pixels and channels must be zero. So strict a comparison
    // works only because the rotated clips carry the same encoded stream.
    EXPECT_EQ(cv::norm(upright, apply_rotation(reference, c.rotation), cv::NORM_INF), 0.0);
  }
}

TEST_F(VideoPreviewTest, UnopenableSourcesRaiseTheirOwnKind) {
  const fs::path garbage = file("garbage.mp4");
  std::ofstream(garbage) << "this is not a video";
  // Covers a path that does not exist, a file that is no video, and the folder itself, which is
  // what file("") gives.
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

// A capture whose rotation property is scripted.
class ScriptedCapture : public cv::VideoCapture {
 public:
  explicit ScriptedCapture(double value, bool throws = false) : value_(value), throws_(throws) {}
  // Overrides the virtual get, so read_rotation can be tested without opening a file. Properties
  // other than the orientation read as 0.
  double get(int prop) const override {
    if (prop != cv::CAP_PROP_ORIENTATION_META) return 0.0;
    if (throws_) throw cv::Exception(0, "no such property", "get", __FILE__, __LINE__);
    return value_;
  }

 private:
  double value_;
  bool throws_;
};

TEST(ReadRotation, AcceptsOnlyTheFourAnglesWithinHalfADegree) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    int expected;
  };
  // The half degree is inclusive: 89.5 and 90.5 count as 90, while 89.4 is 0.6 away and gives 0.
  // Angles are not wrapped, so -90 gives 0 and not 270. NaN, infinity and 1e300 do not fit an int,
  // and converting them directly would be undefined behaviour.
  for (const Case c : {Case{0, 0}, Case{90, 90}, Case{89.5, 90}, Case{90.5, 90}, Case{89.4, 0}, Case{91, 0},
                       Case{180, 180}, Case{270.49, 270}, Case{360, 0}, Case{-90, 0}, Case{45, 0}, Case{nan, 0},
                       Case{inf, 0}, Case{1e300, 0}}) {
    SCOPED_TRACE(c.value);
    ScriptedCapture cap(c.value);
    EXPECT_EQ(read_rotation(cap), c.expected);
  }
  // An exception while reading the property must end as "no rotation" and not reach the caller.
  ScriptedCapture failing(90, true);
  EXPECT_EQ(read_rotation(failing), 0);
}

TEST(ApplyRotation, TurnsClockwiseAndLeavesZeroUntouched) {
  cv::Mat frame(2, 3, CV_8UC3);
  // Numbers the pixels 0 1 2 in the upper row and 10 11 12 in the lower. A clockwise quarter turn
  // brings the lower left 10 to the top left, a half turn the 12, and 270 degrees the upper right
  // 2.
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
    // For 0 and for an unsupported angle the result shares the input's pixels instead of copying
    // them, so writing to it would change the input frame too.
    EXPECT_EQ(out.data == frame.data, c.rotation == 0 || c.rotation == 45);
  }
}

}  // namespace
}  // namespace vandrell
