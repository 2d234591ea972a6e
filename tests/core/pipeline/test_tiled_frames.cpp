// Large video frames are detected as a photo of their size is: whole and in
// tiles. What the preview of a frame covers, the export covers and the
// analysis tracks.

#include "anonymise/image_processor.h"
#include "detect/engine_factory.h"
#include "pipeline/video_analysis.h"
#include "pipeline/video_preview.h"
#include "pipeline/video_processor.h"
#include "services/i18n.h"
#include "support/media_fixtures.h"
#include "support/video_fakes.h"
#include "support/test_support.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace vandrell {
namespace {

namespace fs = std::filesystem;

// Finds every pure red square of at least 20 pixels a side as a person: in
// the whole of a large frame, which is reduced for that pass, the squares are
// too small to be seen; a tile shows them at full size. Counts its calls.
class SmallSightEngine : public DetectionEngine {
 public:
  std::vector<Detection> detect(const cv::Mat& image, double, const ClassFilter& classes) const override {
    ++calls;
    if (classes && !classes->count("person")) return {};
    cv::Mat red;
    cv::inRange(image, cv::Scalar(0, 0, 200), cv::Scalar(80, 80, 255), red);
    std::vector<std::vector<cv::Point>> blobs;
    cv::findContours(red, blobs, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    std::vector<Detection> found;
    for (const auto& blob : blobs) {
      const cv::Rect r = cv::boundingRect(blob);
      // A square cut by a tile's edge lies whole in the tile beside it.
      if (r.width >= 20 && r.height >= 20) found.push_back(Detection{1, "person", 0.9, Box{r.x, r.y, r.x + r.width, r.y + r.height}});
    }
    return found;
  }
  bool is_ready() const override { return true; }
  mutable std::atomic<int> calls{0};
};

class NoReid : public exemption::Reidentifier {
 public:
  std::optional<exemption::Feature> vector(const cv::Mat&, const BoxF&) override { return std::nullopt; }
};

WriterOptions lossless() {
  WriterOptions o;
  o.encoders = {{"libx264", {"-preset", "ultrafast", "-qp", "0"}}};
  return o;
}

std::vector<Detection> persons(const std::vector<Detection>& detections) {
  std::vector<Detection> out;
  for (const Detection& d : detections)
    if (d.class_name == "person") out.push_back(d);
  return out;
}

// Mean absolute difference per channel value between two frames inside a box.
double change(const cv::Mat& a, const cv::Mat& b, const Box& box) {
  const cv::Rect r(box.x1, box.y1, box.width(), box.height());
  return cv::norm(a(r), b(r), cv::NORM_L1) / (r.area() * 3.0);
}

// A 1920 x 1080 clip of two noisy frames with small red squares, lossless:
// found in tiles only. One square lies where two tiles of every preset overlap.
TEST(TiledFrames, WhatThePreviewOfALargeFrameCoversTheExportAndTheAnalysisCoverAtEachPreset) {
  set_language("de");
  QTemporaryDir dir;
  const fs::path d = dir.path().toStdString();
  const fs::path clip = d / "small.mkv";
  const std::vector<Box> squares = {{100, 100, 124, 124},   {900, 500, 924, 524},   {1700, 900, 1724, 924},
                                    {1270, 300, 1294, 324}, {300, 1000, 324, 1024}, {850, 60, 874, 84}};
  std::string draw;
  for (const Box& b : squares) {
    draw += ",drawbox=x=" + std::to_string(b.x1) + ":y=" + std::to_string(b.y1) + ":w=" + std::to_string(b.width()) +
            ":h=" + std::to_string(b.height()) + ":color=red:t=fill";
  }
  std::string out;
  ASSERT_EQ(testing::run_command("ffmpeg -v error -y -f lavfi -i 'color=c=0x406080:s=1920x1080:r=10:d=0.2,"
                                 "noise=alls=40:allf=t" + draw + "' -c:v ffv1 -pix_fmt bgr0 '" + clip.string() + "'",
                                 &out), 0) << out;
  const std::vector<cv::Mat> source = testing::decoded_frames(clip, 1920, 1080, d / "source.bgr");
  ASSERT_EQ(source.size(), 2u);

  struct Case {
    const char* quality;
    bool tiled;
  };
  for (const Case& c : {Case{"normal", true}, Case{"accurate", true}, Case{"fast", false}}) {
    SCOPED_TRACE(c.quality);
    Settings settings;
    settings.quality = c.quality;
    auto engine = std::make_shared<SmallSightEngine>();

    // The preview: the frame as the window's reader gives it at full size.
    VideoPreview preview(clip);
    const std::optional<cv::Mat> frame = preview.frame_at_index(0, false);
    ASSERT_TRUE(frame);
    const std::vector<Detection> previewed =
        persons(detect_all_classes(*frame, *engine, settings, PictureKind::video_frame));
    EXPECT_EQ(previewed.size(), c.tiled ? squares.size() : 0u);

    // The export, judged by FFmpeg's decode: every square the preview found
    // is anonymised, and at the fast preset every square is left as it is.
    engine->calls = 0;
    const fs::path exported = d / (std::string(c.quality) + ".mp4");
    ASSERT_TRUE(process_video_with(clip, exported, engine, settings, nullptr, nullptr, {}, nullptr,
                                           std::nullopt, nullptr, lossless()));
    if (!c.tiled) {
      EXPECT_EQ(engine->calls, 2) << "the fast preset detects each frame whole, once";
    }
    const std::vector<cv::Mat> frames = testing::decoded_frames(exported, 1920, 1080, d / "export.bgr");
    ASSERT_EQ(frames.size(), 2u);
    for (size_t k = 0; k < frames.size(); ++k) {
      for (const Box& b : squares) {
        SCOPED_TRACE("square at " + std::to_string(b.x1) + "," + std::to_string(b.y1));
        // The square and the noise around it, as far as the padding reaches.
        const Box around{b.x1 - 4, b.y1 - 4, b.x2 + 4, b.y2 + 4};
        if (c.tiled) {
          EXPECT_GT(change(frames[k], source[k], around), 10.0) << "left visible in the export";
        } else {
          EXPECT_LT(change(frames[k], source[k], around), 3.0) << "anonymised without being found";
        }
      }
    }

    // The analysis tracks the preview's boxes, inline and on lanes alike.
    for (const int lanes : {0, 3}) {
      SCOPED_TRACE(lanes);
      const auto analysis = analyze_video_with(clip, engine, settings, nullptr, std::nullopt,
                                                       [] { return std::make_shared<NoReid>(); }, testing::on_lanes(lanes));
      ASSERT_TRUE(analysis);
      const auto& entries = (*analysis->analyzer->frames())[0];
      ASSERT_EQ(entries.size(), previewed.size());
      for (const Detection& p : previewed) {
        EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const exemption::Entry& e) {
          return e.class_name == "person" && box_iou(e.box, BoxF(p.bbox)) > 0.95;
        })) << "no track at " << p.bbox.x1 << "," << p.bbox.y1;
      }
    }
  }
}

// The street video laid out as a 3840 x 2160 mosaic (its persons at their own
// size, small for the whole frame): with YOLOX-Nano, at every preset, every
// person the window covers, on the frame reduced for scrubbing or on the
// full frame, the export covers too.
TEST(TiledFrames, StreetMosaicIn4kExportCoversEveryPersonItsPreviewCovers) {
  VANDRELL_REQUIRE_SHARED(video, "testdata/videos/vtest.avi");
  VANDRELL_REQUIRE_SHARED(nano, "models/yolox/yolox_nano.onnx");
  set_language("de");
  QTemporaryDir dir;
  const fs::path d = dir.path().toStdString();
  const fs::path clip = d / "mosaic.mkv";
  std::string out;
  ASSERT_EQ(testing::run_command("ffmpeg -v error -y -i '" + video.string() +
                                 "' -vf \"crop=768:540:0:18,select='not(mod(n\\,9))',tile=5x4\" -frames:v 1 "
                                 "-c:v ffv1 -pix_fmt bgr0 '" + clip.string() + "'", &out), 0) << out;
  const auto engine = detail::select_engine(nano, "cpu", nano.parent_path().parent_path(), {}).engine;
  const std::vector<cv::Mat> source = testing::decoded_frames(clip, 3840, 2160, d / "source.bgr");
  ASSERT_EQ(source.size(), 1u);

  VideoPreview preview(clip);
  const std::optional<cv::Mat> full = preview.frame_at_index(0, false);
  const std::optional<cv::Mat> reduced = preview.frame_at_index(0);
  ASSERT_TRUE(full && reduced);
  ASSERT_EQ(full->cols, 3840);
  ASSERT_LT(reduced->cols, 3840);
  const double scale = static_cast<double>(full->cols) / reduced->cols;

  for (const char* quality : {"fast", "normal", "accurate"}) {
    SCOPED_TRACE(quality);
    Settings settings;
    settings.quality = quality;
    std::vector<Box> shown;  // in the full frame's pixels
    for (const Detection& p : persons(detect_all_classes(*full, *engine, settings, PictureKind::video_frame)))
      shown.push_back(p.bbox);
    for (const Detection& p : persons(detect_all_classes(*reduced, *engine, settings, PictureKind::video_frame))) {
      shown.push_back(Box{static_cast<int>(p.bbox.x1 * scale), static_cast<int>(p.bbox.y1 * scale),
                          static_cast<int>(p.bbox.x2 * scale), static_cast<int>(p.bbox.y2 * scale)});
    }
    ASSERT_FALSE(shown.empty());
    if (std::string(quality) == "normal") {
      // Not vacuous: the full frame alone at the network's input, as the
      // export detected it before, leaves some of them out.
      const auto whole = engine->for_frame(full->cols, full->rows, quality)
                             ->detect(*full, settings.confidence_threshold, std::set<std::string>{"person"});
      std::vector<Box> whole_boxes;
      for (const Detection& w : whole) whole_boxes.push_back(w.bbox);
      int left_out = 0;
      for (const Box& b : shown) left_out += detail::covered_fraction(b, whole_boxes) < 0.5;
      ASSERT_GT(left_out, 5) << "of " << shown.size() << " persons";
    }

    const fs::path exported = d / (std::string(quality) + ".mp4");
    ASSERT_TRUE(process_video_with(clip, exported, engine, settings, nullptr, nullptr, {}, nullptr,
                                           std::nullopt, nullptr, lossless()));
    const std::vector<cv::Mat> frames = testing::decoded_frames(exported, 3840, 2160, d / "export.bgr");
    ASSERT_EQ(frames.size(), 1u);
    // Every quarter of every person shown has changed.
    for (const Box& b : shown) {
      SCOPED_TRACE("person at " + std::to_string(b.x1) + "," + std::to_string(b.y1));
      const int hw = std::max(1, b.width() / 2);
      const int hh = std::max(1, b.height() / 2);
      for (const cv::Rect q : {cv::Rect(b.x1, b.y1, hw, hh), cv::Rect(b.x1 + hw, b.y1, hw, hh),
                               cv::Rect(b.x1, b.y1 + hh, hw, hh), cv::Rect(b.x1 + hw, b.y1 + hh, hw, hh)}) {
        EXPECT_GT(cv::norm(frames[0](q), source[0](q), cv::NORM_L1) / (q.area() * 3.0), 2.0);
      }
    }
  }
}

}  // namespace
}  // namespace vandrell
