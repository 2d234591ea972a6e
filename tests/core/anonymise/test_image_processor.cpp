#include "anonymise/image_processor.h"

#include "detect/image_scale.h"

#include "anonymise/effects.h"
#include "anonymise/head_mode.h"
#include "detect/onnx_detector.h"
#include "detect/openvino_detector.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <mutex>

namespace vandrell {
namespace {

// Scripted detector: `script` answers each call (given the image and whether
// the call came through for_frame); every call is logged.
class FakeEngine : public DetectionEngine {
 public:
  struct Call {
    bool whole = false;  // through for_frame
    cv::Size size;
    double threshold = 0;
    ClassFilter classes;
  };
  using Script = std::function<std::vector<Detection>(const cv::Mat& image, bool whole)>;

  explicit FakeEngine(Script script = {}) : log_(std::make_shared<Log>()), whole_(false) {
    log_->script = std::move(script);
  }

  std::vector<Detection> detect(const cv::Mat& image, double threshold,
                                const ClassFilter& classes) const override {
    std::vector<Detection> found;
    {
      std::lock_guard lock(log_->mutex);
      log_->calls.push_back({whole_, image.size(), threshold, classes});
    }
    if (!log_->script) return found;
    for (Detection& d : log_->script(image, whole_)) {
      if (d.confidence >= threshold && (!classes || classes->count(d.class_name))) found.push_back(d);
    }
    return found;
  }
  bool is_ready() const override { return true; }
  std::shared_ptr<const DetectionEngine> for_frame(int width, int height,
                                                   const std::string& quality) const override {
    log_->frame_requests.push_back({width, height, quality});
    return std::shared_ptr<FakeEngine>(new FakeEngine(log_, true));
  }

  std::vector<Call> calls() const { return log_->calls; }
  int tile_calls() const {
    int n = 0;
    for (const Call& c : log_->calls) n += c.whole ? 0 : 1;
    return n;
  }
  struct FrameRequest {
    int width, height;
    std::string quality;
  };
  std::vector<FrameRequest> frame_requests() const { return log_->frame_requests; }

 private:
  struct Log {
    std::mutex mutex;
    Script script;
    std::vector<Call> calls;
    std::vector<FrameRequest> frame_requests;
  };
  FakeEngine(std::shared_ptr<Log> log, bool whole) : log_(std::move(log)), whole_(whole) {}
  std::shared_ptr<Log> log_;
  bool whole_;
};

Detection det(const char* name, double conf, Box b) {
  const int id = std::string(name) == "vehicle" ? 2 : std::string(name) == "bike" ? 3 : 1;
  return {id, name, conf, b};
}

cv::Mat noise(int w, int h) {
  cv::Mat m(h, w, CV_8UC3);
  cv::RNG rng(42);
  rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

bool same(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF) == 0; }

TEST(ImageProcessor, WholeImagePlusTileInferences) {
  struct Case {
    const char* name;
    int w, h;
    const char* quality;
    bool mode_360;
    int tiles;
  };
  const Case cases[] = {
      {"4000x3000 normal", 4000, 3000, "normal", false, 12},
      {"4000x3000 accurate", 4000, 3000, "accurate", false, 20},
      {"4000x3000 fast: none", 4000, 3000, "fast", false, 0},
      {"fast never tiles, not even 360", 4000, 2000, "fast", true, 0},
      {"unknown preset tiles like normal", 4000, 3000, "ultra", false, 12},
      {"long side exactly 1600: not tiled", 1600, 900, "normal", false, 0},
      {"one pixel more: tiled", 1601, 900, "normal", false, 2},
      {"small 360 photo is its own tile", 640, 320, "normal", true, 1},
      {"360 panorama", 2560, 1280, "normal", true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat image(c.h, c.w, CV_8UC3, cv::Scalar(0));
    FakeEngine engine;
    Settings s;
    s.quality = c.quality;
    s.mode_360 = c.mode_360;
    s.confidence_threshold = 0.42;
    detect_in_image(image, engine, s);
    const auto calls = engine.calls();
    ASSERT_EQ(calls.size(), 1u + c.tiles);
    EXPECT_TRUE(calls[0].whole);
    // The whole image as the window's video preview shows it: reduced to its long edge.
    const cv::Size whole = reduced_size(c.w, c.h, WHOLE_PASS_LONG_EDGE);
    EXPECT_EQ(calls[0].size, whole);
    EXPECT_EQ(engine.tile_calls(), c.tiles);
    for (const auto& call : calls) {
      EXPECT_EQ(call.threshold, 0.42);
      EXPECT_EQ(call.classes, (ClassFilter{{"bike", "person", "vehicle"}}));
    }
    ASSERT_EQ(engine.frame_requests().size(), 1u);
    EXPECT_EQ(engine.frame_requests()[0].quality, c.quality);
    EXPECT_EQ(engine.frame_requests()[0].width, whole.width);
    EXPECT_EQ(engine.frame_requests()[0].height, whole.height);
  }
}

TEST(ImageProcessor, NoClassSwitchedOnCallsNothing) {
  FakeEngine engine([](const cv::Mat&, bool) { return std::vector<Detection>{det("person", 0.9, {0, 0, 5, 5})}; });
  Settings s;
  s.anonymize_person = s.anonymize_vehicle = s.anonymize_bike = false;
  const cv::Mat image = noise(64, 48);
  EXPECT_TRUE(detect_in_image(image, engine, s).empty());
  EXPECT_TRUE(engine.frame_requests().empty());
  EXPECT_TRUE(engine.calls().empty());

  // Manual areas still apply.
  MaskSet masks;
  masks.rects.push_back({0.0, 0.0, 0.5, 0.5});
  const auto [out, found] = process_image(image, &engine, s, &masks);
  EXPECT_TRUE(found.empty());
  cv::Mat expected = image.clone();
  anonymize(expected, {Box{0, 0, 32, 24}}, s.method, s.strength);
  EXPECT_TRUE(same(out, expected));
  EXPECT_TRUE(engine.calls().empty());
}

// The stop is asked before each tile: once it answers, the next tile is not
// detected, and the detection ends as stopped rather than with what it had.
TEST(ImageProcessor, TheStopEndsTheTilesBeforeTheNextPass) {
  const cv::Mat image(3000, 4000, CV_8UC3, cv::Scalar(0));  // 12 tiles at "normal"
  Settings s;
  for (const int answered_after : {0, 1, 5}) {
    SCOPED_TRACE(answered_after);
    FakeEngine engine;
    int asked = 0;
    EXPECT_THROW(detect_in_image(image, engine, s, [&] { return asked++ == answered_after; }), DetectionStopped);
    EXPECT_EQ(engine.tile_calls(), answered_after);
    EXPECT_EQ(engine.calls().size(), 1u + answered_after);  // the whole pass comes first
    EXPECT_THROW(process_image(image, &engine, s, nullptr, std::nullopt, {}, [] { return true; }), DetectionStopped);
  }
  // A stop never asked for: every tile, as without one.
  FakeEngine engine;
  detect_in_image(image, engine, s, [] { return false; });
  EXPECT_EQ(engine.tile_calls(), 12);
}

// Where a tile's view starts in the image it was cut from.
cv::Point origin_in(const cv::Mat& tile, const cv::Mat& image) {
  const auto offset = tile.data - image.data;
  return {static_cast<int>((offset % image.step[0]) / image.elemSize()), static_cast<int>(offset / image.step[0])};
}

TEST(ImageProcessor, WholeImageAndTileFindingsMerge) {
  const cv::Mat image(1000, 2000, CV_8UC3, cv::Scalar(0));
  // Tiles of 1280 at 0.15: columns 0 and 720, one row.
  FakeEngine engine([&](const cv::Mat& m, bool whole) {
    if (whole) {
      // In the pixels of the whole image as it is detected, reduced to 1280 x 640
      // (1.5625 times smaller): {1000, 100, 1100, 400}, {0, 0, 50, 50} and {1, 1, 50, 50}.
      EXPECT_EQ(m.size(), cv::Size(1280, 640));
      return std::vector<Detection>{det("person", 0.6, {640, 64, 704, 256}), det("vehicle", 0.7, {0, 0, 32, 32}),
                                    det("vehicle", 0.5, {1, 1, 32, 32})};
    }
    if (origin_in(m, image) == cv::Point(720, 0)) {
      // The same person, seen a little wider in the tile, and a small one only the tile finds.
      return std::vector<Detection>{det("person", 0.8, {275, 100, 385, 410}), det("person", 0.4, {1000, 900, 1010, 930})};
    }
    return std::vector<Detection>{};
  });
  Settings s;
  s.mode_360 = true;
  const auto found = detect_in_image(image, engine, s);
  EXPECT_EQ(engine.tile_calls(), 2);
  EXPECT_EQ(found, (std::vector<Detection>{det("person", 0.8, {995, 100, 1105, 410}),
                                           det("vehicle", 0.7, {0, 0, 50, 50}),
                                           det("person", 0.4, {1720, 900, 1730, 930})}));

  // Without tiles the whole-image duplicates are merged too.
  s.mode_360 = false;
  s.quality = "fast";
  s.anonymize_person = false;
  EXPECT_EQ(detect_in_image(image, engine, s), (std::vector<Detection>{det("vehicle", 0.7, {0, 0, 50, 50})}));
}

TEST(ImageProcessor, HeadScopeAndClassSwitches) {
  const cv::Mat image(1000, 1000, CV_8UC3, cv::Scalar(0));
  FakeEngine engine([](const cv::Mat&, bool) {
    return std::vector<Detection>{det("person", 0.9, {100, 100, 200, 400}), det("vehicle", 0.8, {500, 500, 900, 700})};
  });
  Settings s;
  s.person_scope = PERSON_SCOPE_HEAD;
  const auto heads = detect_in_image(image, engine, s);
  EXPECT_EQ(heads, (std::vector<Detection>{det("vehicle", 0.8, {500, 500, 900, 700}),
                                           Detection{4, "head", 0.9, {120, 100, 180, 160}}}));

  // All classes with the person switch off: heads still come back; the caller's record is untouched.
  s.anonymize_person = false;
  const Settings before = s;
  const auto all = detect_all_classes(image, engine, s);
  EXPECT_EQ(s, before);
  EXPECT_EQ(all, heads);
  EXPECT_EQ(enabled_detections(all, s), (std::vector<Detection>{heads[0]}));
  s.anonymize_person = true;
  s.anonymize_vehicle = false;
  EXPECT_EQ(enabled_detections(all, s), (std::vector<Detection>{heads[1]}));

  // Per class, all-classes detection equals detection with that class alone.
  Settings full;
  Settings only_vehicle;
  only_vehicle.anonymize_person = only_vehicle.anonymize_bike = false;
  EXPECT_EQ(enabled_detections(detect_all_classes(image, engine, full), only_vehicle),
            detect_in_image(image, engine, only_vehicle));
}

TEST(ImageProcessor, PaddingPerClass) {
  Settings s;
  s.padding_percent = 15;
  const std::vector<Detection> dets{det("person", 0.9, {100, 100, 200, 200}), det("vehicle", 0.9, {100, 100, 200, 200}),
                                    det("bike", 0.9, {100, 100, 200, 200}), Detection{4, "head", 0.9, {100, 100, 200, 200}}};
  EXPECT_EQ(boxes_for_anonymization(dets, 1000, 1000, s),
            (std::vector<Box>{{85, 85, 215, 215}, {80, 80, 220, 220}, {85, 85, 215, 215}, {85, 85, 215, 215}}));
}

class ProcessImage : public ::testing::Test {
 protected:
  const cv::Mat image = noise(400, 300);
  const cv::Mat pristine = image.clone();
  Settings settings;

  void TearDown() override { EXPECT_TRUE(same(image, pristine)) << "the caller's image changed"; }

  // The effect calls the pipeline should amount to, made directly.
  cv::Mat blurred(const std::vector<Box>& boxes, cv::Mat from = {}) const {
    cv::Mat m = from.empty() ? image.clone() : from;
    anonymize(m, boxes, settings.method, settings.strength);
    return m;
  }
};

TEST_F(ProcessImage, DetectsAndAnonymisesPaddedBoxesOnly) {
  const Detection person = det("person", 0.9, {100, 100, 160, 220});
  FakeEngine engine([&](const cv::Mat&, bool) { return std::vector<Detection>{person}; });
  for (const char* method : {"blur", "pixelate"}) {
    SCOPED_TRACE(method);
    settings.method = method;
    const auto [out, found] = process_image(image, &engine, settings);
    EXPECT_EQ(found, std::vector<Detection>{person});
    const Box padded{91, 82, 169, 238};
    EXPECT_EQ(boxes_for_anonymization(found, 400, 300, settings), std::vector<Box>{padded});
    EXPECT_TRUE(same(out, blurred({padded})));
    const cv::Rect r(91, 82, 78, 156);
    EXPECT_FALSE(same(out(r), image(r)));
    cv::Mat outside(image.size(), CV_8UC1, cv::Scalar(255));
    outside(r).setTo(0);
    EXPECT_EQ(cv::norm(out, image, cv::NORM_INF, outside), 0);
    EXPECT_EQ(out.size(), image.size());
  }
}

TEST_F(ProcessImage, GivenDetectionsSkipTheEngine) {
  FakeEngine engine;
  const auto [out, found] = process_image(image, &engine, settings, nullptr, std::vector<Detection>{});
  EXPECT_TRUE(found.empty());
  EXPECT_TRUE(same(out, image));
  EXPECT_TRUE(engine.calls().empty());

  const std::vector<Detection> given{det("bike", 0.5, {10, 10, 50, 50})};
  const auto [out2, found2] = process_image(image, nullptr, settings, nullptr, given);
  EXPECT_EQ(found2, given);
  EXPECT_TRUE(same(out2, blurred({expand_box(given[0].bbox, 400, 300, 15)})));
  EXPECT_THROW(process_image(image, nullptr, settings), std::invalid_argument);
}

TEST_F(ProcessImage, DeselectionAndProtectionAreas) {
  const Detection deselected = det("person", 0.9, {20, 20, 60, 100});
  const Detection mostly_kept = det("person", 0.8, {200, 100, 250, 200});  // 80 % inside the area
  const Detection partly_kept = det("vehicle", 0.7, {300, 170, 400, 270}); // 30 % inside the area
  const std::vector<Detection> dets{deselected, mostly_kept, partly_kept};
  MaskSet masks;
  masks.ignored.push_back({{20 / 400.0, 20 / 300.0, 60 / 400.0, 100 / 300.0}, "person"});
  masks.keep_rects.push_back({200 / 400.0, 120 / 300.0, 1.0, 200 / 300.0});  // (200, 120, 400, 200)
  masks.rects.push_back({210 / 400.0, 130 / 300.0, 240 / 400.0, 150 / 300.0});  // manual, inside the area

  const auto [out, found] = process_image(image, nullptr, settings, &masks, dets);
  EXPECT_EQ(found, dets);  // all returned, the skipped ones too

  cv::Mat expected = blurred(boxes_for_anonymization({partly_kept}, 400, 300, settings));
  image(cv::Rect(200, 120, 200, 80)).copyTo(expected(cv::Rect(200, 120, 200, 80)));
  expected = blurred({Box{210, 130, 240, 150}}, expected);
  EXPECT_TRUE(same(out, expected));

  // The protected area is the original's except where the user drew a rectangle.
  cv::Mat area_mask(image.size(), CV_8UC1, cv::Scalar(0));
  area_mask(cv::Rect(200, 120, 200, 80)).setTo(255);
  area_mask(cv::Rect(210, 130, 30, 20)).setTo(0);
  EXPECT_EQ(cv::norm(out, image, cv::NORM_INF, area_mask), 0);
  EXPECT_FALSE(same(out(cv::Rect(210, 130, 30, 20)), image(cv::Rect(210, 130, 30, 20))));
  // The vehicle is anonymised outside the area.
  EXPECT_FALSE(same(out(cv::Rect(300, 200, 100, 60)), image(cv::Rect(300, 200, 100, 60))));
  // The deselected person is left alone.
  EXPECT_TRUE(same(out(cv::Rect(20, 20, 40, 80)), image(cv::Rect(20, 20, 40, 80))));
}

// Share of the pixels in `r` where `a` and `b` differ in some channel.
double changed_share(const cv::Mat& a, const cv::Mat& b, const Box& box) {
  const cv::Rect r(box.x1, box.y1, box.x2 - box.x1, box.y2 - box.y1);
  cv::Mat d;
  cv::absdiff(a(r), b(r), d);
  d = d.reshape(1, static_cast<int>(d.total()));
  cv::reduce(d, d, 1, cv::REDUCE_MAX);
  return static_cast<double>(cv::countNonZero(d)) / static_cast<double>(r.area());
}

// A rider on a bicycle and a person in front of a car, each pair at one
// place: deselecting one of a pair leaves the other anonymised.
TEST_F(ProcessImage, DeselectionSparesOnlyTheClickedClass) {
  const std::vector<Detection> scene{
      det("bike", 0.9, {40, 140, 120, 260}),
      det("person", 0.9, {44, 100, 116, 256}),    // the rider, IoU 0.67 with the bicycle
      det("vehicle", 0.9, {200, 100, 360, 260}),
      det("person", 0.8, {220, 108, 340, 260}),   // in front of the car, IoU 0.71 with it
  };
  FakeEngine engine([&](const cv::Mat&, bool) { return scene; });
  const struct {
    const char* name;
    std::vector<size_t> deselected;
  } cases[] = {
      {"the bicycle", {0}}, {"its rider", {1}},         {"the car", {2}},
      {"the person in front of the car", {3}},          {"bicycle and rider", {0, 1}},
  };
  for (const char* method : {"blur", "pixelate"}) {
    settings.method = method;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(method) + ": " + c.name);
      MaskSet masks;
      // Clicked on a preview of half the size, as the canvas stores it.
      for (const size_t i : c.deselected) {
        const Box& b = scene[i].bbox;
        ASSERT_TRUE(masks.toggle_ignored({b.x1 / 2, b.y1 / 2, b.x2 / 2, b.y2 / 2}, scene[i].class_name, 200, 150));
      }
      const auto [out, found] = process_image(image, &engine, settings, &masks);
      EXPECT_EQ(found, scene);

      std::vector<Detection> active;
      for (size_t i = 0; i < scene.size(); ++i) {
        if (std::find(c.deselected.begin(), c.deselected.end(), i) == c.deselected.end()) active.push_back(scene[i]);
      }
      const std::vector<Box> covered = boxes_for_anonymization(active, 400, 300, settings);
      EXPECT_TRUE(same(out, blurred(covered)));
      for (const Detection& d : active) {
        EXPECT_GT(changed_share(out, image, d.bbox), 0.9) << d.class_name << " left sharp";
      }
      // What no remaining box covers of a deselected one is the original's.
      cv::Mat spared(image.size(), CV_8UC1, cv::Scalar(0));
      for (const size_t i : c.deselected) {
        const Box b = boxes_for_anonymization({scene[i]}, 400, 300, settings).front();
        spared(cv::Rect(b.x1, b.y1, b.x2 - b.x1, b.y2 - b.y1)).setTo(255);
      }
      for (const Box& b : covered) spared(cv::Rect(b.x1, b.y1, b.x2 - b.x1, b.y2 - b.y1)).setTo(0);
      EXPECT_EQ(cv::norm(out, image, cv::NORM_INF, spared), 0);
    }
  }
}

TEST_F(ProcessImage, BrushStrokesComeLast) {
  MaskSet masks;
  masks.rects.push_back({0.0, 0.0, 0.25, 0.25});
  const BrushStroke paint{{{0.5, 0.5}, {0.8, 0.6}}, 0.02, false};
  BrushStroke eraser = paint;
  eraser.erase = true;

  masks.strokes = {paint, eraser};
  const auto [erased, f1] = process_image(image, nullptr, settings, &masks, std::vector<Detection>{});
  const cv::Mat after_rects = blurred({Box{0, 0, 100, 75}});
  EXPECT_TRUE(same(erased, after_rects));

  masks.strokes = {paint};
  const auto [painted, f2] = process_image(image, nullptr, settings, &masks, std::vector<Detection>{});
  cv::Mat expected = after_rects.clone();
  apply_mask_effect(expected, masks.rasterize_strokes(400, 300), settings.method, settings.strength);
  EXPECT_TRUE(same(painted, expected));
  EXPECT_FALSE(same(painted, after_rects));
}

// A photo as a camera would have taken it `stops` darker: in linear light,
// with the shot noise of a small sensor that collects `full_well` electrons
// at white and `read_noise` electrons of its own (none for 0), kept where
// `keep` is set (a lit background behind people), saved as JPEG at 90.
cv::Mat darker_copy(const cv::Mat& photo, double stops, double full_well, double read_noise,
                    const cv::Mat& keep = cv::Mat()) {
  cv::RNG rng(7);
  cv::Mat out(photo.size(), CV_8UC3);
  std::array<double, 256> linear{};
  for (int v = 0; v < 256; ++v) linear[static_cast<size_t>(v)] = std::pow(v / 255.0, 2.2);
  const double gain = std::pow(2.0, -stops);
  for (int y = 0; y < photo.rows; ++y) {
    for (int x = 0; x < photo.cols; ++x) {
      const float kept = keep.empty() ? 0.0f : keep.at<float>(y, x);
      for (int c = 0; c < 3; ++c) {
        const uchar v = photo.at<cv::Vec3b>(y, x)[c];
        double e = linear[v] * gain * full_well;
        if (read_noise > 0) e += rng.gaussian(std::sqrt(std::max(e, 0.0))) + rng.gaussian(read_noise);
        const double dark = 255.0 * std::pow(std::clamp(e / full_well, 0.0, 1.0), 1.0 / 2.2);
        out.at<cv::Vec3b>(y, x)[c] = cv::saturate_cast<uchar>(kept * v + (1.0f - kept) * dark);
      }
    }
  }
  std::vector<uchar> jpeg;
  cv::imencode(".jpg", out, jpeg, {cv::IMWRITE_JPEG_QUALITY, 90});
  return cv::imdecode(jpeg, cv::IMREAD_COLOR);
}

// The share of `face` that the copy's anonymised regions cover.
double covered_share(const Box& face, const std::vector<Detection>& found, const cv::Size& size,
                     const Settings& settings) {
  cv::Mat covered(size, CV_8U, cv::Scalar(0));
  for (const Box& b : boxes_for_anonymization(enabled_detections(found, settings), size.width, size.height, settings)) {
    covered(cv::Rect(b.x1, b.y1, b.width(), b.height())).setTo(255);
  }
  const cv::Rect r(face.x1, face.y1, face.width(), face.height());
  return static_cast<double>(cv::countNonZero(covered(r))) / r.area();
}

// Under-exposed photos (every value a quarter or an eighth, saved as a camera
// saves them) lose none of the persons found in the photos as taken, with
// either network: at least half of each stays under what the copy
// anonymises. The anonymised copy stays as dark as its source.
// A photo's faces that no box holds are covered; a video frame is detected
// as the video export's frame loop detects it, so its preview shows the
// export's frame: by the network's boxes alone.
TEST(ImageProcessor, OnlyAPhotoGetsTheFacesNoBoxHolds) {
  VANDRELL_REQUIRE_SHARED(photos, "testdata/photos");
  if (!face_model_available()) GTEST_SKIP() << "the face model is not where the program finds it";
  const FakeEngine engine;  // finds nobody
  const Settings settings;
  int with_faces = 0;
  for (const auto& entry : std::filesystem::directory_iterator(photos)) {
    SCOPED_TRACE(entry.path().string());
    const cv::Mat photo = cv::imread(entry.path().string(), cv::IMREAD_COLOR);
    ASSERT_FALSE(photo.empty());
    with_faces += detect_in_image(photo, engine, settings).empty() ? 0 : 1;
    EXPECT_TRUE(detect_in_image(photo, engine, settings, {}, PictureKind::video_frame).empty());
    EXPECT_TRUE(detect_all_classes(photo, engine, settings, PictureKind::video_frame).empty());
  }
  EXPECT_GT(with_faces, 0) << "no photo held a face the face network finds";
}

TEST(DarkPhotos, PersonsFoundInThePhotoAsTakenAreFoundDarker) {
  VANDRELL_REQUIRE_SHARED(nano, "models/yolox/yolox_nano.onnx");
  VANDRELL_REQUIRE_SHARED(photos, "testdata/photos");
  VANDRELL_REQUIRE_OPENVINO_CPU();
  VANDRELL_REQUIRE_SHARED(fallback, std::string("models/") + MODEL_NAME + "/FP16/" + MODEL_NAME + ".xml");
  const std::pair<const char*, std::shared_ptr<const DetectionEngine>> engines[] = {
      {"YOLOX-Nano", std::make_shared<OnnxDetectionEngine>(nano, false)},
      {"OpenVINO", std::make_shared<OpenVINODetectionEngine>(fallback)},
  };
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(photos)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  const Settings settings;

  for (const auto& [engine_name, engine] : engines) {
    for (const double factor : {0.25, 0.125}) {
      int persons = 0;
      for (const auto& file : files) {
        const cv::Mat photo = cv::imread(file.string(), cv::IMREAD_COLOR);
        ASSERT_FALSE(photo.empty()) << file;
        std::vector<uchar> jpeg;
        cv::Mat scaled;
        photo.convertTo(scaled, CV_8UC3, factor);
        cv::imencode(".jpg", scaled, jpeg, {cv::IMWRITE_JPEG_QUALITY, 92});
        const cv::Mat dark = cv::imdecode(jpeg, cv::IMREAD_COLOR);

        const auto lit = process_image(photo, engine.get(), settings);
        const auto darker = process_image(dark, engine.get(), settings);
        for (const Detection& d : lit.detections) {
          // Slivers at the edge, found barely in the photo as taken, are left to the threshold.
          if (d.class_name != "person" || d.confidence < 0.5) continue;
          ++persons;
          EXPECT_GE(covered_share(d.bbox, darker.detections, dark.size(), settings), 0.5)
              << engine_name << ", " << factor << ": " << file.filename() << " person at " << d.bbox.x1 << ","
              << d.bbox.y1 << " " << d.bbox.width() << "x" << d.bbox.height();
        }
        EXPECT_LE(cv::mean(darker.image)[0], cv::mean(dark)[0] + 2.0) << "the copy is brightened: " << file.filename();
      }
      EXPECT_GT(persons, 10) << engine_name;
    }
  }
}

// Dark photos as cameras make them: noisy night shots, four stops under, and
// people against a lit background. Every face that the photo as taken has
// covered stays covered, judged by the share of the face box that the
// anonymised regions hold; the faces are YuNet's, found in the lit photo
// (whole faces that it is sure of).
TEST(DarkPhotos, FacesCoveredInThePhotoAsTakenStayCoveredInCamerasDarkCopies) {
  VANDRELL_REQUIRE_SHARED(nano, "models/yolox/yolox_nano.onnx");
  VANDRELL_REQUIRE_SHARED(photos, "testdata/photos");
  VANDRELL_REQUIRE_SHARED(yunet, "models/yunet/face_detection_yunet_2023mar.onnx");
  const auto engine = std::make_shared<OnnxDetectionEngine>(nano, false);
  FaceDetector faces(yunet);
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(photos)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  const Settings settings;

  struct Darkening {
    const char* name;
    double stops, full_well, read_noise;
    bool backlit;  // only the people darker
  };
  const Darkening cases[] = {
      {"3 stops under with a phone's night noise", 3.0, 400.0, 3.0, false},
      {"3 stops under with more noise", 3.0, 300.0, 4.0, false},
      {"4 stops under with noise", 4.0, 1000.0, 3.0, false},
      {"4 stops under", 4.0, 1.0e6, 0.0, false},
      {"people 3.5 stops darker than the background, with noise", 3.5, 800.0, 3.0, true},
  };
  for (const Darkening& c : cases) {
    SCOPED_TRACE(c.name);
    int judged = 0;
    for (const auto& file : files) {
      const cv::Mat photo = cv::imread(file.string(), cv::IMREAD_COLOR);
      ASSERT_FALSE(photo.empty()) << file;
      const auto lit = process_image(photo, engine.get(), settings);
      cv::Mat keep;
      if (c.backlit) {
        keep = cv::Mat(photo.size(), CV_32F, cv::Scalar(1.0f));
        for (const Detection& d : lit.detections) {
          if (d.class_name != "person") continue;
          const Box b = expand_box(d.bbox, photo.cols, photo.rows, 10.0);
          keep(cv::Rect(b.x1, b.y1, b.width(), b.height())).setTo(0.0f);
        }
        cv::GaussianBlur(keep, keep, cv::Size(0, 0), 4.0);
      }
      const cv::Mat dark = darker_copy(photo, c.stops, c.full_well, c.read_noise, keep);
      const auto darker = process_image(dark, engine.get(), settings);
      for (const ScoredFace& face : faces.detect_scored(photo)) {
        // A face cut by the photo's edge is half a face: in the dark, no more
        // than noise is left of it.
        const Box& f = face.first;
        if (f.x1 == 0 || f.y1 == 0 || f.x2 == photo.cols || f.y2 == photo.rows) continue;
        if (face.second < 0.8 || covered_share(f, lit.detections, photo.size(), settings) < 0.9) continue;
        ++judged;
        const double share = covered_share(face.first, darker.detections, photo.size(), settings);
        EXPECT_GE(share, 0.9) << file.filename() << " share " << share << ": face at " << face.first.x1 << "," << face.first.y1 << " "
                              << face.first.width() << "x" << face.first.height();
      }
      EXPECT_LE(cv::mean(darker.image)[1], cv::mean(dark)[1] + 2.0) << "the copy is brightened: " << file.filename();
    }
    EXPECT_GE(judged, 10);
  }
}

}  // namespace
}  // namespace vandrell
