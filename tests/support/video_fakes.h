#pragma once
// Fakes for the video tests: a detector of red squares, a source and a
// writer that log what they are asked, and a short clip with a red square in
// a few of its frames.

#include "detect/detection_engine.h"
#include "encode/video_encoder.h"
#include "exemption/exemption.h"
#include "pipeline/video_job.h"
#include "pipeline/video_preview.h"
#include "services/i18n.h"
#include "support/test_support.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace vandrell::testing {

// A video job's options with the detector on `lanes` lanes (0: inline).
inline VideoJobOptions on_lanes(int lanes) {
  VideoJobOptions options;
  options.lanes = DetectLanes{lanes, 0};
  return options;
}

// Finds one pure red square (the "person") in a frame; counts its calls.
class RedSquareEngine : public DetectionEngine {
 public:
  std::vector<Detection> detect(const cv::Mat& image, double, const ClassFilter& classes) const override {
    ++calls;
    if (classes && !classes->count("person")) return {};
    cv::Mat mask;
    cv::inRange(image, cv::Scalar(0, 0, 200), cv::Scalar(80, 80, 255), mask);
    if (cv::countNonZero(mask) < 20) return {};
    const cv::Rect r = cv::boundingRect(mask);
    return {Detection{1, "person", 0.99, Box{r.x, r.y, r.x + r.width, r.y + r.height}}};
  }
  bool is_ready() const override { return true; }
  mutable std::atomic<int> calls{0};
};

// A source of `frames` frames, each filled with its own number and without
// a time; it may fail at one read. Logs its reads and where it was sought.
struct CaptureLog {
  std::atomic<bool> released{false};
  std::atomic<int> reads{0};
  double position = -1;
};
struct ReadFailure : std::runtime_error {
  ReadFailure() : std::runtime_error("decoder broke") {}
};
class FakeSource : public VideoSource {
 public:
  FakeSource(int frames, cv::Size size, std::shared_ptr<CaptureLog> log, int fail_at = -1)
      : frames_(frames), size_(size), fail_at_(fail_at), log_(std::move(log)) {}
  Read decode() override {
    const int n = log_->reads++;
    if (n == fail_at_) throw ReadFailure();
    if (n >= frames_ || log_->released) return Read::end;
    current_ = n;
    return Read::frame;
  }
  double seconds() const override { return std::numeric_limits<double>::quiet_NaN(); }
  cv::Mat picture() override { return cv::Mat(size_, CV_8UC3, cv::Scalar::all(current_ % 256)); }
  bool seek(double seconds) override {
    log_->position = seconds;
    return true;
  }
  double fps() const override { return 0.0; }
  int width() const override { return size_.width; }
  int height() const override { return size_.height; }
  void release() override { log_->released = true; }

 private:
  int frames_;
  cv::Size size_;
  int fail_at_;
  int current_ = -1;
  std::shared_ptr<CaptureLog> log_;
};

// Keeps what it is given; may fail at a frame or when closing.
struct WriterLog {
  std::mutex mutex;
  std::vector<cv::Mat> frames;
  int closed = 0;
  int aborted = 0;
};
class FakeWriter : public FrameWriter {
 public:
  explicit FakeWriter(std::shared_ptr<WriterLog> log, int fail_at = -1, bool fail_close = false)
      : log_(std::move(log)), fail_at_(fail_at), fail_close_(fail_close) {}
  std::string description() const override { return "fake"; }
  void write(const cv::Mat& frame) override {
    std::lock_guard lock(log_->mutex);
    if (static_cast<int>(log_->frames.size()) == fail_at_) throw VideoEncodeError("disk full");
    log_->frames.push_back(frame.clone());
  }
  void close() override {
    ++log_->closed;
    if (fail_close_) throw VideoEncodeError("FFmpeg endete mit 1");
  }
  void abort() override { ++log_->aborted; }

 private:
  std::shared_ptr<WriterLog> log_;
  int fail_at_;
  bool fail_close_;
};

inline exemption::Plan make_plan(std::vector<std::vector<exemption::Entry>> frames, std::set<int> exempt) {
  exemption::Plan p;
  p.frames = std::make_shared<exemption::Frames>(std::move(frames));
  p.exempt = std::move(exempt);
  return p;
}

// A plan over the red clip: a walker seen in 10..16 but for 13, a kept
// person in 8..20 (carried, not seen, in 15), a vehicle seen in 28 only.
inline exemption::Plan street_plan() {
  std::vector<std::vector<exemption::Entry>> frames(30);
  for (int k = 10; k <= 16; ++k) {
    if (k == 13) continue;
    const double x = 4.0 + 2.0 * (k - 10);
    frames[k].push_back(exemption::Entry{1, {x, 10.0, x + 14.0, 40.0}, 1, "person"});
  }
  for (int k = 8; k <= 20; ++k) frames[k].push_back(exemption::Entry{2, {66.0, 12.0, 90.0, 50.0}, 2, "person", k != 15});
  frames[28].push_back(exemption::Entry{3, {30.0, 44.0, 50.0, 60.0}, 3, "vehicle"});
  return make_plan(std::move(frames), {2});
}

// A 96 x 64 clip of 30 frames of noise, lossless, with a red square in
// frames 10 to 14 only; and its decoded frames as the reference.
class RedSquareClip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    set_language("de");
    dir_ = new QTemporaryDir();
    std::string out;
    ASSERT_EQ(testing::run_command(
                  "ffmpeg -v error -y -f lavfi -i 'color=c=0x406080:s=96x64:r=10:d=3,noise=alls=40:allf=t,"
                  "drawbox=x=40:y=24:w=16:h=16:color=red:t=fill:enable=between(n\\,10\\,14)' -c:v ffv1 "
                  "-pix_fmt bgr0 '" + clip().string() + "'", &out), 0) << out;
    OpenedVideo v = open_video(clip());
    for (cv::Mat f; v.capture->read(f); f = cv::Mat()) reference_.push_back(f);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    reference_.clear();  // the suite may run again in this process
  }
  static std::filesystem::path clip() { return std::filesystem::path(dir_->path().toStdString()) / "red.mkv"; }

  static inline QTemporaryDir* dir_ = nullptr;
  static inline std::vector<cv::Mat> reference_;
};

}  // namespace vandrell::testing
