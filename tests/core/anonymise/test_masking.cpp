#include "anonymise/masking.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <ostream>

namespace vandrell {

inline void PrintTo(const Box& b, std::ostream* os) { *os << "(" << b.x1 << ", " << b.y1 << ", " << b.x2 << ", " << b.y2 << ")"; }
inline void PrintTo(const Deselection& d, std::ostream* os) {
  *os << d.class_name.value_or("any class") << " at (" << d.place.x1 << ", " << d.place.y1 << ", " << d.place.x2
      << ", " << d.place.y2 << ")";
}

namespace {

Detection det(Box b, const char* name = "person") { return {1, name, 0.9, b}; }

TEST(Masking, RectangleNormalisationAndPixels) {
  const RectMask given{0.8, 0.6, 0.2, 0.1};
  EXPECT_EQ(given.normalized(), (RectMask{0.2, 0.1, 0.8, 0.6}));
  EXPECT_EQ(given, (RectMask{0.8, 0.6, 0.2, 0.1}));
  EXPECT_EQ((RectMask{-0.5, 2.0, 1.5, -1.0}).normalized(), (RectMask{-0.5, -1.0, 1.5, 2.0}));

  struct Case {
    const char* name;
    RectMask r;
    int w, h;
    Box expected;
  };
  const Case cases[] = {
      {"plain", {0.25, 0.1, 0.75, 0.9}, 10, 10, {2, 1, 8, 9}},
      {"halves to even", {0.1, 0.1, 0.3, 0.3}, 5, 5, {0, 0, 2, 2}},
      {"unordered corners", {0.9, 0.5, 0.3, 0.2}, 10, 10, {3, 2, 9, 5}},
      {"beyond the image", {-0.2, -0.1, 1.3, 1.2}, 100, 50, {0, 0, 100, 50}},
      {"zero size at far corner", {1.0, 1.0, 1.0, 1.0}, 640, 480, {639, 479, 640, 480}},
      {"zero size in the middle", {0.5, 0.5, 0.5, 0.5}, 101, 101, {50, 50, 51, 51}},
      {"non-finite values", {-HUGE_VAL, NAN, HUGE_VAL, NAN}, 64, 48, {0, 0, 64, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.r.to_pixels(c.w, c.h), c.expected);
  }
}

TEST(Masking, KindsOfContent) {
  MaskSet erasers;
  erasers.strokes.push_back({{{0.5, 0.5}}, 0.1, true});
  EXPECT_FALSE(erasers.is_empty());
  EXPECT_TRUE(erasers.has_manual_areas());
  EXPECT_FALSE(erasers.has_strokes());
  EXPECT_FALSE(erasers.rasterize_strokes(100, 100).has_value());

  MaskSet exceptions;
  exceptions.keep_rects.push_back({0, 0, 0.5, 0.5});
  EXPECT_TRUE(exceptions.has_exceptions());
  EXPECT_FALSE(exceptions.has_manual_areas());
  EXPECT_TRUE(exceptions.rect_boxes(100, 100).empty());
  EXPECT_EQ(exceptions.keep_boxes(100, 100), (std::vector<Box>{{0, 0, 50, 50}}));

  EXPECT_TRUE(MaskSet{}.is_empty());
}

TEST(Masking, DeselectionAndProtectionThresholds) {
  // Deselection: IoU 0.5 exactly counts, 0.49 does not. The stored place is
  // (0, 0, 100, 100) on a 1000 x 1000 image.
  MaskSet ignored;
  ignored.ignored.push_back({{0.0, 0.0, 0.1, 0.1}, "person"});
  EXPECT_TRUE(ignored.is_ignored({0, 0, 50, 100}, "person", 1000, 1000));    // 5000 / 10000
  EXPECT_FALSE(ignored.is_ignored({0, 0, 49, 100}, "person", 1000, 1000));   // 4900 / 10000
  EXPECT_TRUE(ignored.skips({0, 0, 100, 100}, "person", 1000, 1000));

  // Protection on 1000 x 800 with the lower half protected.
  MaskSet keep;
  keep.keep_rects.push_back({0.0, 0.5, 1.0, 1.0});
  struct Case {
    const char* name;
    Box box;
    bool protected_;
  };
  const Case cases[] = {
      {"half inside", {100, 300, 200, 500}, false},
      {"exactly 70 percent", {100, 340, 200, 540}, true},
      {"zero area inside", {100, 600, 100, 700}, false},
      {"inverted inside", {200, 700, 100, 600}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keep.is_protected(c.box, 1000, 800), c.protected_);
    EXPECT_EQ(keep.skips(c.box, "vehicle", 1000, 800), c.protected_);
  }
  // Shares of two areas are never added: 40 % in each of two neighbours.
  MaskSet split;
  split.keep_rects.push_back({0.0, 0.0, 0.14, 1.0});
  split.keep_rects.push_back({0.14, 0.0, 0.28, 1.0});
  EXPECT_FALSE(split.is_protected({60, 0, 235, 100}, 1000, 1000));  // 80 and 95 of 175 columns
  EXPECT_FALSE(MaskSet{}.is_protected({0, 0, 10, 10}, 100, 100));
}

TEST(Masking, ActiveDetections) {
  const std::vector<Detection> all{det({0, 0, 100, 100}), det({500, 500, 600, 600}, "vehicle"),
                                   det({0, 700, 100, 800})};
  EXPECT_EQ(MaskSet{}.active_detections(all, 1000, 1000), all);

  MaskSet masks;
  masks.ignored.push_back({{0.0, 0.0, 0.1, 0.1}, "person"});
  masks.keep_rects.push_back({0.0, 0.6, 0.5, 1.0});
  EXPECT_EQ(masks.active_detections(all, 1000, 1000), (std::vector<Detection>{all[1]}));

  masks.keep_rects.push_back({0.0, 0.0, 1.0, 1.0});
  EXPECT_TRUE(masks.active_detections(all, 1000, 1000).empty());

  // A deselection on a 640 x 480 preview holds on the 1920 x 1440 export, and so does protection.
  MaskSet preview;
  EXPECT_TRUE(preview.toggle_ignored({64, 48, 320, 240}, "person", 640, 480));
  EXPECT_EQ(preview.ignored.front(), (Deselection{{0.1, 0.1, 0.5, 0.5}, "person"}));
  EXPECT_EQ(preview.ignored.front().place.to_pixels(1920, 1440), (Box{192, 144, 960, 720}));
  preview.keep_rects.push_back({0.5, 0.5, 1.0, 1.0});
  const std::vector<Detection> full{det({192, 144, 960, 720}), det({1000, 800, 1800, 1400}),
                                    det({0, 1000, 300, 1400})};
  EXPECT_EQ(preview.active_detections(full, 1920, 1440), (std::vector<Detection>{full[2]}));
}

TEST(Masking, ToggleIgnored) {
  MaskSet masks;
  masks.ignored.push_back({{0.5, 0.5, 0.6, 0.6}, "person"});
  const auto before = masks.ignored;
  EXPECT_TRUE(masks.toggle_ignored({10, 10, 50, 50}, "person", 100, 100));
  EXPECT_EQ(masks.ignored.size(), 2u);
  EXPECT_FALSE(masks.toggle_ignored({10, 10, 50, 50}, "person", 100, 100));
  EXPECT_EQ(masks.ignored, before);

  // Two matching entries of the clicked class go with one call, so one click
  // always reselects; another class's entry at the same place stays.
  masks.ignored = {{{0.1, 0.1, 0.5, 0.5}, "person"},
                   {{0.5, 0.5, 0.6, 0.6}, "person"},
                   {{0.1, 0.1, 0.49, 0.5}, "person"},
                   {{0.1, 0.1, 0.5, 0.5}, "bike"}};
  EXPECT_FALSE(masks.toggle_ignored({10, 10, 50, 50}, "person", 100, 100));
  EXPECT_EQ(masks.ignored, (std::vector<Deselection>{{{0.5, 0.5, 0.6, 0.6}, "person"}, {{0.1, 0.1, 0.5, 0.5}, "bike"}}));
}

// Boxes on a 1000 x 1000 image: a rider on a bicycle and a person in front of
// a car, each pair at one place (intersection over union well above 0.5).
constexpr Box BIKE{100, 400, 300, 700};
constexpr Box RIDER{110, 300, 290, 690};    // IoU 0.67 with the bicycle
constexpr Box CAR{500, 300, 900, 700};
constexpr Box IN_FRONT{550, 320, 850, 700};  // IoU 0.71 with the car

RectMask place_of(const Box& b) { return {b.x1 / 1000.0, b.y1 / 1000.0, b.x2 / 1000.0, b.y2 / 1000.0}; }

TEST(Masking, DeselectionKeepsItsClass) {
  ASSERT_GE(box_iou(BIKE, RIDER), 0.5);
  ASSERT_GE(box_iou(CAR, IN_FRONT), 0.5);
  const std::vector<Detection> scene{det(BIKE, "bike"), det(RIDER, "person"), det(CAR, "vehicle"),
                                     det(IN_FRONT, "person")};
  struct Case {
    const char* name;
    std::vector<Deselection> ignored;
    std::vector<bool> skipped;  // per detection of the scene
  };
  const Case cases[] = {
      {"the bicycle", {{place_of(BIKE), "bike"}}, {true, false, false, false}},
      {"its rider", {{place_of(RIDER), "person"}}, {false, true, false, false}},
      {"the car", {{place_of(CAR), "vehicle"}}, {false, false, true, false}},
      {"the person in front of the car", {{place_of(IN_FRONT), "person"}}, {false, false, false, true}},
      {"the rider stored at the bicycle's place", {{place_of(BIKE), "person"}}, {false, true, false, false}},
      {"bicycle and rider", {{place_of(BIKE), "bike"}, {place_of(RIDER), "person"}}, {true, true, false, false}},
      {"an entry made without a class matches every class there", {{place_of(BIKE), std::nullopt}},
       {true, true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MaskSet masks;
    masks.ignored = c.ignored;
    std::vector<Detection> want;
    for (size_t i = 0; i < scene.size(); ++i) {
      EXPECT_EQ(masks.is_ignored(scene[i].bbox, scene[i].class_name, 1000, 1000), c.skipped[i]) << i;
      EXPECT_EQ(masks.skips(scene[i].bbox, scene[i].class_name, 1000, 1000), c.skipped[i]) << i;
      if (!c.skipped[i]) want.push_back(scene[i]);
    }
    EXPECT_EQ(masks.active_detections(scene, 1000, 1000), want);
  }
}

TEST(Masking, ToggleAtASharedPlace) {
  MaskSet masks;
  // Deselecting the bicycle leaves its rider selected; the rider gets an entry of its own.
  EXPECT_TRUE(masks.toggle_ignored(BIKE, "bike", 1000, 1000));
  EXPECT_FALSE(masks.is_ignored(RIDER, "person", 1000, 1000));
  EXPECT_TRUE(masks.toggle_ignored(RIDER, "person", 1000, 1000));
  ASSERT_EQ(masks.ignored.size(), 2u);
  const Deselection rider = masks.ignored[1];
  EXPECT_EQ(rider, (Deselection{place_of(RIDER), "person"}));

  // Reselecting the bicycle drops exactly its entry.
  EXPECT_FALSE(masks.toggle_ignored(BIKE, "bike", 1000, 1000));
  EXPECT_EQ(masks.ignored, std::vector<Deselection>{rider});
  EXPECT_TRUE(masks.is_ignored(RIDER, "person", 1000, 1000));
  EXPECT_FALSE(masks.is_ignored(BIKE, "bike", 1000, 1000));

  // An entry without a class is reselected by a click on any detection it matches.
  masks.ignored = {{place_of(CAR), std::nullopt}, rider};
  EXPECT_TRUE(masks.is_ignored(IN_FRONT, "person", 1000, 1000));
  EXPECT_FALSE(masks.toggle_ignored(IN_FRONT, "person", 1000, 1000));
  EXPECT_EQ(masks.ignored, std::vector<Deselection>{rider});
  EXPECT_FALSE(masks.is_ignored(CAR, "vehicle", 1000, 1000));
}

cv::Mat disc_mask(int w, int h, cv::Point c, int r) {
  cv::Mat m(h, w, CV_8UC1, cv::Scalar(0));
  cv::circle(m, c, r, cv::Scalar(255), cv::FILLED, cv::LINE_8);
  return m;
}

bool same(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF) == 0; }

TEST(Masking, RasterizeStrokes) {
  // Radius 0.02 on width 1000: thickness 40, discs of 20.
  MaskSet one;
  one.strokes.push_back({{{0.5, 0.5}}, 0.02, false});
  auto m = one.rasterize_strokes(1000, 500);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), cv::Size(1000, 500));
  EXPECT_TRUE(same(*m, disc_mask(1000, 500, {500, 250}, 20)));

  // Thickness 2.5 rounds to 2 (disc 1); radius 0 gives thickness 1 and disc 1.
  for (double radius : {0.00125, 0.0}) {
    SCOPED_TRACE(radius);
    MaskSet s;
    s.strokes.push_back({{{0.5, 0.5}}, radius, false});
    EXPECT_TRUE(same(*s.rasterize_strokes(1000, 100), disc_mask(1000, 100, {500, 50}, 1)));
  }

  // A polyline with round ends; only 0 and 255 occur.
  MaskSet line;
  line.strokes.push_back({{{0.1, 0.5}, {0.5, 0.5}, {0.5, 0.9}}, 0.01, false});
  m = line.rasterize_strokes(200, 100);
  ASSERT_TRUE(m);
  cv::Mat expected(100, 200, CV_8UC1, cv::Scalar(0));
  cv::polylines(expected, std::vector<std::vector<cv::Point>>{{{20, 50}, {100, 50}, {100, 90}}}, false,
                cv::Scalar(255), 4, cv::LINE_8);
  cv::circle(expected, {20, 50}, 2, cv::Scalar(255), cv::FILLED);
  cv::circle(expected, {100, 90}, 2, cv::Scalar(255), cv::FILLED);
  EXPECT_TRUE(same(*m, expected));

  // Paint then eraser over the same path: nothing left. Eraser first: paint stays.
  BrushStroke paint{{{0.2, 0.2}, {0.8, 0.7}}, 0.03, false};
  BrushStroke eraser = paint;
  eraser.erase = true;
  MaskSet erased;
  erased.strokes = {paint, eraser};
  EXPECT_FALSE(erased.rasterize_strokes(300, 200));
  MaskSet kept;
  kept.strokes = {eraser, paint};
  MaskSet paint_only;
  paint_only.strokes = {paint};
  ASSERT_TRUE(kept.rasterize_strokes(300, 200));
  EXPECT_TRUE(same(*kept.rasterize_strokes(300, 200), *paint_only.rasterize_strokes(300, 200)));

  // Shapes wholly outside the image, also with far-off coordinates.
  MaskSet outside;
  outside.strokes.push_back({{{2.0, 2.0}, {3.0, 2.5}}, 0.01, false});
  outside.strokes.push_back({{{1e300, -1e300}}, 0.01, false});
  EXPECT_FALSE(outside.rasterize_strokes(100, 100));
}

// A brush thicker than OpenCV's line drawing accepts (a wide brush on a very
// wide panorama) must still paint its band, not throw.
TEST(Masking, VeryWideBrushOnWidePanorama) {
  const int w = 80000, h = 60;
  MaskSet masks;
  // Thickness 2 * 0.25 * 80000 = 40000, beyond 32767.
  masks.strokes.push_back({{{0.3, 0.0}, {0.7, 0.0}}, 0.25, false});
  std::optional<cv::Mat> m;
  ASSERT_NO_THROW(m = masks.rasterize_strokes(w, h));
  ASSERT_TRUE(m);
  // The band spans 20000 px around the path and beyond its ends (round caps).
  EXPECT_EQ(m->at<uchar>(h - 1, 24000), 255);
  EXPECT_EQ(m->at<uchar>(h - 1, 40000), 255);
  EXPECT_EQ(m->at<uchar>(0, 4500), 255);
  EXPECT_EQ(m->at<uchar>(0, 75500), 255);
  EXPECT_EQ(m->at<uchar>(0, 3000), 0);
  EXPECT_EQ(m->at<uchar>(0, 77000), 0);

  // A huge radius never reaches an integer cast unchecked.
  MaskSet huge;
  huge.strokes.push_back({{{0.1, 0.5}, {0.9, 0.5}}, 1e300, false});
  ASSERT_NO_THROW(m = huge.rasterize_strokes(200, 100));
  ASSERT_TRUE(m);
  EXPECT_EQ(cv::countNonZero(*m), 200 * 100);
}

}  // namespace
}  // namespace vandrell
