#include "pipeline/video_preview.h"

#include "decode/video_open.h"
#include "support/test_support.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

namespace vandrell {
namespace {

namespace fs = std::filesystem;
using testing::run_command;

// A source of `frames` frames whose pixels hold their index, frame n at
// n / 25 s, key frames every 10 frames; it counts seeks, decodes and
// pictures and delivers nothing past the end.
struct ScriptLog {
  int seeks = 0;
  int decodes = 0;
  int pictures = 0;
  bool released = false;
};
constexpr int KEY_INTERVAL = 10;
class IndexSource : public VideoSource {
 public:
  IndexSource(int frames, cv::Size size, std::shared_ptr<ScriptLog> log, double fps = 25.0, int keys = KEY_INTERVAL)
      : frames_(frames), size_(size), fps_(fps), keys_(keys), log_(std::move(log)) {}
  Read decode() override {
    ++log_->decodes;
    if (log_->released || pos_ >= std::abs(frames_)) return Read::end;
    current_ = pos_++;
    return Read::frame;
  }
  double seconds() const override { return current_ / 25.0; }
  cv::Mat picture() override {
    ++log_->pictures;
    cv::Mat out(size_, CV_8UC3, cv::Scalar::all(current_ % 256));
    return out;
  }
  bool seek(double seconds) override {
    ++log_->seeks;
    const int n = std::isfinite(seconds) && seconds > 0 ? static_cast<int>(std::floor(seconds * 25.0 + 1e-6)) : 0;
    pos_ = n / keys_ * keys_;
    return true;
  }
  double fps() const override { return fps_; }
  long long frame_count() const override { return frames_ < 0 ? 0 : frames_; }
  int width() const override { return size_.width; }
  int height() const override { return size_.height; }
  void release() override { log_->released = true; }

 private:
  int frames_;  // negative: that many frames, count and times not known
  cv::Size size_;
  double fps_;
  int keys_;
  int pos_ = 0;
  int current_ = -1;
  std::shared_ptr<ScriptLog> log_;
};

struct Scripted {
  std::shared_ptr<ScriptLog> log = std::make_shared<ScriptLog>();
  std::unique_ptr<VideoPreview> preview;
  // With `keys`, the times name a key frame every `keys` frames, as the source has them.
  Scripted(int frames, cv::Size size = {64, 36}, int rotation = 0, double fps = 25.0, int long_edge = 1280,
           std::optional<int> keys = std::nullopt) {
    OpenedVideo v;
    v.capture = std::make_unique<IndexSource>(frames, size, log, fps, keys.value_or(KEY_INTERVAL));
    v.rotation = rotation;
    v.width = rotation % 180 ? size.height : size.width;
    v.height = rotation % 180 ? size.width : size.height;
    FrameTimes times;
    for (int n = 0; n < frames; ++n) {
      times.seconds.push_back(n / 25.0);
      if (keys && n % *keys == 0) times.key_seconds.push_back(n / 25.0);
    }
    times.frame_count = std::max(0, frames);
    times.seekable = frames > 0;
    preview = std::make_unique<VideoPreview>(std::move(v), std::move(times), long_edge);
  }
  // The index a delivered frame holds.
  int at(long long index) {
    const double n = std::max<long long>(1, preview->frame_count - 1);
    auto f = preview->frame_at(static_cast<double>(index) / n);
    return f ? f->at<cv::Vec3b>(0, 0)[0] : -1;
  }
};

TEST(Scrubbing, IndexRoundingDurationAndRate) {
  Scripted s(98, {64, 36}, 0, 0.0);
  EXPECT_DOUBLE_EQ(s.preview->fps, 30.0);
  EXPECT_EQ(s.preview->frame_index(0.5), 48);  // 48.5 goes to the even neighbour
  EXPECT_EQ(s.preview->frame_index(0.0), 0);
  EXPECT_EQ(s.preview->frame_index(1.0), 97);
  s.preview->frame_count = 1;
  EXPECT_EQ(s.preview->frame_index(0.7), 0);
  s.preview->frame_count = 0;
  EXPECT_DOUBLE_EQ(s.preview->duration_seconds(), 0.0);
  Scripted t(250, {64, 36}, 0, 25.0);
  EXPECT_DOUBLE_EQ(t.preview->duration_seconds(), 10.0);
}

// Times come from the frames themselves: a gap lasts what it lasts, the
// first frame is 0, a time out of order never runs the clock backwards, and
// the last frame lasts as long as the one before it.
TEST(Scrubbing, FrameTimesFollowTheFramesOwnTimes) {
  const struct {
    const char* name;
    std::vector<double> seconds;
    std::vector<double> starts;
  } cases[] = {
      {"gap of ten seconds after an offset start", {1.0, 1.04, 1.08, 11.08, 11.12}, {0, 0.04, 0.08, 10.08, 10.12, 10.16}},
      {"a time out of order", {0.0, 0.04, 0.02, 0.08}, {0, 0.04, 0.04, 0.08, 0.12}},
      {"one frame lasts one nominal frame", {5.0}, {0, 0.04}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.seconds.size());
    OpenedVideo v;
    v.capture = std::make_unique<IndexSource>(n, cv::Size{64, 36}, std::make_shared<ScriptLog>(), 25.0);
    v.width = 64;
    v.height = 36;
    FrameTimes times;
    times.seconds = c.seconds;
    times.frame_count = n;
    VideoPreview preview(std::move(v), std::move(times));
    const std::vector<double> starts = preview.frame_starts();
    ASSERT_EQ(starts.size(), c.starts.size());
    for (size_t i = 0; i < starts.size(); ++i) {
      EXPECT_NEAR(starts[i], c.starts[i], 1e-9) << i;
      EXPECT_NEAR(preview.time_of(static_cast<long long>(i)), c.starts[i], 1e-9) << i;
    }
    EXPECT_NEAR(preview.duration_seconds(), c.starts.back(), 1e-9);
    // A count that is not the times' count: the times describe other frames.
    preview.frame_count = n + 10;
    EXPECT_TRUE(preview.frame_starts().empty());
    EXPECT_DOUBLE_EQ(preview.time_of(5), 0.2);
  }
}

TEST(Scrubbing, ReadsOnDecodesAheadSeeksOnlyWhenItMust) {
  Scripted s(200);
  ASSERT_EQ(s.at(10), 10);
  EXPECT_EQ(s.log->seeks, 1);  // the first read always seeks
  EXPECT_EQ(s.at(11), 11);
  EXPECT_EQ(s.log->seeks, 1);
  const int pictures = s.log->pictures;
  EXPECT_EQ(s.at(24), 24);  // 12 frames passed over, decoded but not turned into pictures
  EXPECT_LE(s.log->pictures - pictures, 3);
  EXPECT_EQ(s.log->seeks, 1);
  EXPECT_EQ(s.at(38), 38);  // 13 ahead: a seek
  EXPECT_EQ(s.log->seeks, 2);
  for (int i = 39; i < 60; ++i) ASSERT_EQ(s.at(i), i);  // playing: no seek, all cached
  EXPECT_EQ(s.log->seeks, 2);
  EXPECT_TRUE(s.preview->is_cached(59));
  const int decodes = s.log->decodes;
  EXPECT_EQ(s.at(59), 59);  // again: from the cache
  EXPECT_EQ(s.log->decodes, decodes);
  // A seek lands on the key frame before: the reader decodes forward from it.
  EXPECT_EQ(s.at(157), 157);
  EXPECT_EQ(s.log->seeks, 3);

  // Full size bypasses the cache and seeks back.
  auto full = s.preview->frame_at(59.0 / 199.0, false);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->at<cv::Vec3b>(0, 0)[0], 59);
  EXPECT_EQ(s.log->seeks, 4);
  // Handed-out frames are the caller's: drawing on one spoils nothing.
  auto mine = s.preview->frame_at(59.0 / 199.0);
  mine->setTo(cv::Scalar::all(255));
  EXPECT_EQ(s.at(59), 59);
}

TEST(Scrubbing, StepBackReadsARunIntoTheCache) {
  Scripted s(200);
  ASSERT_EQ(s.at(100), 100);
  ASSERT_EQ(s.at(99), 99);  // not cached: frames 84 to 99 read after one seek
  EXPECT_EQ(s.log->seeks, 2);
  for (int i = 84; i <= 99; ++i) EXPECT_TRUE(s.preview->is_cached(i)) << i;
  const int decodes = s.log->decodes;
  for (int i = 98; i >= 84; --i) ASSERT_EQ(s.at(i), i);
  EXPECT_EQ(s.log->decodes, decodes);
  EXPECT_EQ(s.at(83), 83);  // the next run: 68 to 83
  EXPECT_TRUE(s.preview->is_cached(68));
  EXPECT_EQ(s.log->seeks, 3);
  // Two back is no step back: one frame on its own.
  ASSERT_EQ(s.at(150), 150);
  ASSERT_EQ(s.at(148), 148);
  EXPECT_FALSE(s.preview->is_cached(147));
  // Near the start the run begins at 0.
  ASSERT_EQ(s.at(10), 10);
  ASSERT_EQ(s.at(9), 9);
  EXPECT_TRUE(s.preview->is_cached(0));
}

// In a long group of pictures a step back keeps every frame its reading
// decodes since the key frame, as far as three quarters of the cache hold
// them: stepping back through the group then decodes nothing more.
TEST(Scrubbing, StepBackThroughALongGroupDecodesItOnce) {
  Scripted s(250, {64, 36}, 0, 25.0, 1280, 200);  // key frames at 0 and 200
  ASSERT_EQ(s.at(199), 199);
  ASSERT_EQ(s.at(198), 198);
  const int seeks = s.log->seeks;
  const int decodes = s.log->decodes;
  for (int i = 197; i >= 0; --i) ASSERT_EQ(s.at(i), i);
  EXPECT_EQ(s.log->seeks, seeks);
  EXPECT_EQ(s.log->decodes, decodes);
  // Just past a key frame the run is the usual one, across it.
  Scripted past(250, {64, 36}, 0, 25.0, 1280, 200);
  ASSERT_EQ(past.at(205), 205);
  ASSERT_EQ(past.at(204), 204);
  EXPECT_TRUE(past.preview->is_cached(189));
  EXPECT_FALSE(past.preview->is_cached(188));

  // 1280 x 720 reduced frames: 27 fit three quarters of the budget.
  Scripted big(250, {2560, 1440}, 0, 25.0, 1280, 200);
  ASSERT_EQ(big.at(199), 199);
  ASSERT_EQ(big.at(198), 198);
  for (int i = 172; i <= 199; ++i) EXPECT_TRUE(big.preview->is_cached(i)) << i;
  EXPECT_FALSE(big.preview->is_cached(171));
  EXPECT_LE(big.preview->cache_size(), VideoPreview::CACHE_BYTES);
}

TEST(Scrubbing, CacheBudgetSizesAndUnknownCount) {
  // 1280 x 720 reduced frames: 36 fit the budget, the 37th drops the oldest.
  Scripted big(100, {2560, 1440});
  for (int i = 0; i < 37; ++i) ASSERT_EQ(big.at(i), i);
  EXPECT_EQ(big.preview->cached_frames(), 36u);
  EXPECT_FALSE(big.preview->is_cached(0));
  EXPECT_LE(big.preview->cache_size(), VideoPreview::CACHE_BYTES);
  EXPECT_EQ(big.preview->frame_at(0.5)->size(), cv::Size(1280, 720));
  // A single frame larger than the budget stays alone.
  Scripted huge(10, {8000, 6000}, 0, 25.0, 8000);
  ASSERT_EQ(huge.at(1), 1);
  ASSERT_EQ(huge.at(2), 2);
  EXPECT_EQ(huge.preview->cached_frames(), 1u);

  struct Case {
    cv::Size stored;
    int rotation;
    cv::Size expected;
  };
  for (const Case& c : std::vector<Case>{{{640, 360}, 0, {640, 360}},
                                         {{3840, 2160}, 0, {1280, 720}},
                                         {{1920, 1080}, 90, {720, 1280}},
                                         {{2704, 1520}, 0, {1280, 719}}}) {
    SCOPED_TRACE(c.expected.width);
    Scripted s(5, c.stored, c.rotation);
    EXPECT_EQ(s.preview->frame_at(0.0)->size(), c.expected);
  }

  // No frame count: successive frames wherever the position points; close twice.
  Scripted unknown(-5);
  EXPECT_EQ(unknown.preview->frame_count, 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(unknown.preview->frame_at(i % 2 ? 0.9 : 0.1)->at<cv::Vec3b>(0, 0)[0], i);
  EXPECT_FALSE(unknown.preview->frame_at(0.0));
  EXPECT_EQ(unknown.log->seeks, 0);
  unknown.preview->close();
  unknown.preview->close();
  EXPECT_TRUE(unknown.log->released);
  EXPECT_FALSE(unknown.preview->frame_at(0.0));
}
// Each frame's brightness encodes its index; key frames every 10 frames, so
// seeking really has to decode forward from a key frame, and one key frame
// for all 60, so every frame before a jump's target is decoded on the way
// and kept.
TEST(Scrubbing, EveryPositionGivesItsExactFrameForwardAndBack) {
  for (const int group : {10, 60}) {
    SCOPED_TRACE(group);
    QTemporaryDir dir;
    const fs::path clip = fs::path(dir.path().toStdString()) / "indexed.mp4";
    std::string out;
    ASSERT_EQ(run_command("ffmpeg -v error -y -f lavfi -i 'color=c=black:s=32x24:r=25:d=2.4,format=gray,"
                          "geq=lum=16+3*N' -pix_fmt yuv420p -c:v libx264 -sc_threshold 0 -g " + std::to_string(group) +
                          " -qp 0 '" + clip.string() + "'", &out),
              0) << out;
    VideoPreview preview(clip);
    ASSERT_EQ(preview.frame_count, 60);
    // The frames as a plain sequential decode gives them, each unlike the others.
    std::vector<cv::Mat> reference;
    {
      OpenedVideo v = open_video(clip);
      for (cv::Mat f; v.capture->read(f); f = cv::Mat()) reference.push_back(f);
    }
    ASSERT_EQ(reference.size(), 60u);
    for (size_t i = 1; i < reference.size(); ++i) ASSERT_GT(cv::mean(reference[i])[0], cv::mean(reference[i - 1])[0]);
    const auto index_of = [&](const cv::Mat& f) {
      for (size_t k = 0; k < reference.size(); ++k) {
        if (cv::norm(f, reference[k], cv::NORM_INF) == 0) return static_cast<int>(k);
      }
      return -1;
    };
    // A jump to the end, then back to the start and forward again.
    ASSERT_TRUE(preview.frame_at(1.0));
    EXPECT_EQ(preview.kept_frames(), group == 60 ? 59u : 9u);
    std::vector<int> order;
    for (int i = 58; i >= 0; --i) order.push_back(i);
    for (int i = 0; i < 60; ++i) order.push_back(i);
    std::mt19937 rng(7);
    for (int i = 0; i < 40; ++i) order.push_back(static_cast<int>(rng() % 60));
    for (int i : order) {
      SCOPED_TRACE(i);
      auto f = preview.frame_at(i / 59.0);
      ASSERT_TRUE(f);
      EXPECT_EQ(index_of(*f), i);
      auto full = preview.frame_at(i / 59.0, false);
      ASSERT_TRUE(full);
      EXPECT_EQ(index_of(*full), i);
    }
    EXPECT_FALSE(preview.frame_at(2.0));
    preview.close();
    EXPECT_EQ(preview.kept_frames(), 0u);
  }
}

}  // namespace
}  // namespace vandrell
