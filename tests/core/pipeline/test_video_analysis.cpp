#include "pipeline/video_analysis.h"

#include "anonymise/head_mode.h"
#include "pipeline/frame_pipeline.h"
#include "pipeline/held_regions.h"
#include "services/app_identity.h"
#include "services/setting_values.h"
#include "services/settings.h"
#include "support/video_fakes.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace vandrell {
namespace {

namespace fs = std::filesystem;
using exemption::Entry;
using exemption::Plan;
using testing::make_plan;
using testing::RedSquareEngine;

// ------------------------------------------------------- records

TEST(PipelineRecords, SignatureIgnoresClassesAndTinyThresholdNoise) {
  Settings a;
  Settings b;
  b.confidence_threshold = 0.30000000000000004;
  b.anonymize_vehicle = false;
  EXPECT_EQ(analysis_signature(a, nullptr), analysis_signature(b, nullptr));
  b.confidence_threshold = 0.31;
  EXPECT_NE(analysis_signature(a, nullptr), analysis_signature(b, nullptr));
  b = a;
  b.quality = "fast";
  EXPECT_NE(analysis_signature(a, nullptr), analysis_signature(b, nullptr));
  // The 360-degree mode tiles frames of any size: another analysis.
  b = a;
  b.mode_360 = true;
  EXPECT_NE(analysis_signature(a, nullptr), analysis_signature(b, nullptr));
}

class NoReid : public exemption::Reidentifier {
 public:
  std::optional<exemption::Feature> vector(const cv::Mat&, const BoxF&) override { return std::nullopt; }
};

TEST(PipelineRecords, AnalysisCoversFrameCountAndTime) {
  auto analyzer = std::make_shared<exemption::ExemptionAnalyzer>(std::make_shared<NoReid>(), 25.0);
  const cv::Mat frame(8, 8, CV_8UC3, cv::Scalar::all(0));
  for (int i = 0; i < 100; ++i) analyzer->skip(i / 25.0);
  for (int i = 100; i < 150; ++i) analyzer->add(i / 25.0, {}, frame);
  const VideoAnalysis ranged{analyzer, 25.0, 8, 8, analysis_signature(Settings{}, nullptr), FrameRange{100, 200}};
  EXPECT_EQ(ranged.frame_count(), 150);
  EXPECT_DOUBLE_EQ(ranged.frame_time(50), 2.0);
  const VideoAnalysis whole{analyzer, 30.0, 8, 8, analysis_signature(Settings{}, nullptr), std::nullopt};
  EXPECT_DOUBLE_EQ(whole.frame_time(45), 1.5);
  struct Case {
    std::optional<FrameRange> asked;
    bool whole, ranged;
  };
  for (const Case c : {Case{FrameRange{10, 20}, true, false}, Case{std::nullopt, true, false},
                       Case{FrameRange{100, 200}, true, true}, Case{FrameRange{120, 150}, true, true},
                       Case{FrameRange{90, 150}, true, false}, Case{FrameRange{150, 201}, true, false}}) {
    SCOPED_TRACE(c.asked ? std::to_string(c.asked->first) : "none");
    EXPECT_EQ(whole.covers(c.asked), c.whole);
    EXPECT_EQ(ranged.covers(c.asked), c.ranged);
  }
}

// ------------------------------------------------------------ plan frames

TEST(PlanFrame, PixelBoxRoundsOutwardAndStaysInside) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    BoxF box;
    int w, h;
    Box expected;
  };
  for (const Case& c : {Case{{-3.5, 10.2, 5000.0, 10.4}, 1920, 1080, {0, 10, 1920, 11}},
                        Case{{2000.0, 0.0, 2100.0, 10.0}, 1920, 1080, {1919, 0, 1920, 10}},
                        Case{{10, 20, 30, 40}, 100, 100, {10, 20, 30, 40}},
                        Case{{50.1, 25.35, 100.05, 75.0}, 960, 540, {50, 25, 101, 75}},
                        Case{{30, 30, 10, 10}, 100, 100, {30, 30, 31, 31}},
                        Case{{nan, 5, nan, 1e300}, 100, 50, {0, 5, 100, 50}}}) {
    SCOPED_TRACE(c.box.x1);
    EXPECT_EQ(detail::pixel_box(c.box, c.w, c.h), c.expected);
  }
}


TEST(PlanFrame, HeadsOfPersonsAndWholeOtherClasses) {
  const cv::Mat frame(200, 400, CV_8UC3, cv::Scalar::all(0));
  // A (not exempt), B and C (exempt), an exempt and a plain vehicle, a bike switched off.
  const Plan plan = make_plan({{Entry{1, {10, 10, 60, 190}, 1, "person"}, Entry{2, {100, 10, 150, 190}, 2, "person"},
                                Entry{3, {200, 10, 250, 190}, 3, "person"}, Entry{2, {300, 100, 390, 150}, 4, "vehicle"},
                                Entry{5, {300, 10, 390, 60}, 5, "vehicle"}, Entry{6, {0, 0, 5, 5}, 6, "bike"}},
                               {}},
                              {2, 3});
  const std::set<std::string> enabled = {"person", "vehicle"};
  const auto [blur, free] = plan_frame_heads(frame, plan, 0, enabled, nullptr, 0.3);
  // To blur: the plain vehicle (plan order), then A's head.
  ASSERT_EQ(blur.size(), 2u);
  EXPECT_EQ(blur[0].first.class_name, "vehicle");
  EXPECT_EQ(blur[0].second->track, 5);
  EXPECT_EQ(blur[0].first.class_id, 0);
  EXPECT_EQ(blur[0].first.confidence, 1.0);
  EXPECT_EQ(blur[1].first.class_name, "head");
  EXPECT_EQ(blur[1].second->track, 1);
  EXPECT_LE(blur[1].first.bbox.y2, 100);  // a head, not the whole person
  // Free: the exempt vehicle, then the heads of B and C in order.
  ASSERT_EQ(free.size(), 3u);
  EXPECT_EQ(free[0].second->track, 4);
  EXPECT_EQ(free[1].second->track, 2);
  EXPECT_EQ(free[2].second->track, 3);
  // An empty frame gives nothing here (no face search without a face detector).
  const auto empty = plan_frame_heads(frame, plan, 1, enabled, nullptr, 0.3);
  EXPECT_TRUE(empty.first.empty() && empty.second.empty());
  // Without "person" no person reaches the head split.
  EXPECT_EQ(plan_frame_heads(frame, plan, 0, {"vehicle"}, nullptr, 0.3).first.size(), 1u);
  // Scaled to a preview of half the size.
  const auto half = plan_frame_heads(cv::Mat(100, 200, CV_8UC3), plan, 0, {"vehicle"}, nullptr, 0.3, {0.5, 0.5});
  EXPECT_EQ(half.first[0].first.bbox, (Box{150, 5, 195, 30}));
  EXPECT_THROW(plan_frame_heads(frame, plan, 2, enabled, nullptr, 0.3), std::out_of_range);
  EXPECT_THROW(plan_frame_heads(frame, plan, -1, enabled, nullptr, 0.3), std::out_of_range);
}

TEST(PlanFrame, CoveredFractionCountsTheUnionOnce) {
  const Box box{0, 0, 10, 10};
  const struct {
    const char* name;
    std::vector<Box> cover;
    double want;
  } cases[] = {
      {"nothing", {}, 0.0},
      {"disjoint", {{20, 20, 30, 30}}, 0.0},
      {"whole and beyond", {{-5, -5, 15, 15}}, 1.0},
      {"left half twice", {{0, 0, 5, 10}, {0, 0, 5, 10}}, 0.5},
      {"overlapping halves", {{0, 0, 6, 10}, {4, 0, 10, 10}}, 1.0},
      {"two corners", {{0, 0, 5, 5}, {5, 5, 10, 10}}, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(detail::covered_fraction(box, c.cover), c.want);
  }
}

// A kept person counts only where the export leaves it recognisable, by the
// head: what the timeline shows green must not be pixelated in the written
// video, and a person whose head stays sharp is not called covered.
TEST(PlanFrame, KeptFramesAreThoseTheExportLeavesTheKeptPersonVisibleIn) {
  const Box kept{100, 100, 200, 400};
  const Entry exempt{1, kept, 1, "person"};
  Settings head;
  head.person_scope = QString::fromUtf8(PERSON_SCOPE_HEAD);
  Settings no_vehicles;
  no_vehicles.anonymize_vehicle = false;
  MaskSet protected_car;
  protected_car.keep_rects.push_back(RectMask{0.0, 0.0, 0.5, 1.0});  // over everything left of x = 500
  // The user's own areas over the kept person (x 100..200, y 100..400 of 1000 x 500).
  MaskSet own_rect;
  own_rect.rects.push_back(RectMask{0.09, 0.18, 0.21, 0.82});
  MaskSet over_head;
  over_head.rects.push_back(RectMask{0.1, 0.2, 0.2, 0.4});  // its top third, the head in it
  MaskSet over_legs;
  over_legs.rects.push_back(RectMask{0.1, 0.4, 0.2, 0.8});  // the two thirds below
  MaskSet own_stroke;
  own_stroke.strokes.push_back(BrushStroke{{{0.15, 0.15}, {0.15, 0.85}}, 0.06, false});
  MaskSet erased_stroke = own_stroke;
  erased_stroke.strokes.push_back(BrushStroke{{{0.15, 0.15}, {0.15, 0.85}}, 0.08, true});
  MaskSet rect_in_protection = protected_car;
  rect_in_protection.rects = own_rect.rects;
  const struct {
    const char* name;
    std::vector<Entry> frame;
    Settings settings;
    const MaskSet* masks;
    bool want;
  } cases[] = {
      {"alone", {exempt}, Settings{}, nullptr, true},
      {"under a second, unpicked track of the same person", {exempt, Entry{2, kept, 2, "person"}}, Settings{}, nullptr,
       false},
      {"beside a neighbour whose padding overlaps a little", {exempt, Entry{2, {205, 100, 305, 400}, 2, "person"}},
       Settings{}, nullptr, true},
      {"under a vehicle", {exempt, Entry{3, {90, 90, 210, 410}, 3, "vehicle"}}, Settings{}, nullptr, false},
      {"under a vehicle switched off", {exempt, Entry{3, {90, 90, 210, 410}, 3, "vehicle"}}, no_vehicles, nullptr,
       true},
      {"under a vehicle in a protection area", {exempt, Entry{3, {90, 90, 210, 410}, 3, "vehicle"}}, Settings{},
       &protected_car, true},
      {"head-only, found in the frame", {exempt}, head, nullptr, true},
      {"head-only, only carried through the frame", {Entry{1, kept, 1, "person", false}}, head, nullptr, false},
      // The export never frees a face that a person who is not kept may claim too.
      {"head-only, his face claimed by another person's box as well", {exempt, Entry{2, kept, 2, "person"}}, head,
       nullptr, false},
      {"head-only, his face claimed by a box only carried through the frame", {exempt, Entry{2, kept, 2, "person", false}},
       head, nullptr, false},
      {"head-only, beside a neighbour whose box holds no part of his head", {exempt, Entry{2, {205, 100, 305, 400}, 2, "person"}},
       head, nullptr, true},
      {"head-only, his face low in a tall neighbour's box", {exempt, Entry{2, {90, 0, 210, 150}, 2, "person"}}, head,
       nullptr, true},
      // The export anonymises a kept box whole where another person may stand in it.
      {"holding another person's box carried there", {exempt, Entry{2, {120, 300, 180, 400}, 2, "person", false}},
       Settings{}, nullptr, false},
      {"nobody kept", {Entry{2, kept, 2, "person"}}, Settings{}, nullptr, false},
      {"under the user's rectangle", {exempt}, Settings{}, &own_rect, false},
      {"the user's rectangle over his head, a third of him", {exempt}, Settings{}, &over_head, false},
      {"the user's rectangle over the two thirds below his head", {exempt}, Settings{}, &over_legs, true},
      {"behind a two-wheeler up to his chest", {exempt, Entry{3, {90, 200, 210, 410}, 3, "bike"}}, Settings{},
       nullptr, true},
      {"a neighbour's box over his head alone", {exempt, Entry{2, {110, 60, 190, 150}, 2, "person"}}, Settings{},
       nullptr, false},
      {"under the user's brush stroke", {exempt}, Settings{}, &own_stroke, false},
      {"the stroke erased again", {exempt}, Settings{}, &erased_stroke, true},
      {"under the user's rectangle in a protection area", {exempt}, Settings{}, &rect_in_protection, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Plan plan = make_plan({c.frame}, {1});
    EXPECT_EQ(kept_frames(plan, c.settings, 1000, 500, c.masks), std::vector<bool>{c.want});
    // The label of each box follows the same rule: only the first entry can be the kept one.
    std::vector<bool> entries(c.frame.size(), false);
    entries[0] = c.want;
    EXPECT_EQ(visible_entries(plan, 0, c.settings, 1000, 500, c.masks), entries);
  }
  EXPECT_TRUE(kept_frames(Plan{}, Settings{}, 1000, 500).empty());

  // Two kept persons, one under a vehicle: the frame still shows somebody, and
  // the entries say which one is hidden.
  const Plan two = make_plan({{exempt, Entry{3, {90, 90, 210, 410}, 3, "vehicle"}, Entry{4, {600, 100, 700, 400}, 4, "person"}},
                              {exempt}},
                             {1, 4});
  EXPECT_EQ(kept_frames(two, Settings{}, 1000, 500), (std::vector<bool>{true, true}));
  EXPECT_EQ(visible_entries(two, 0, Settings{}, 1000, 500), (std::vector<bool>{false, false, true}));
  EXPECT_EQ(visible_entries(two, 1, Settings{}, 1000, 500), std::vector<bool>{true});
  for (const long long outside : {-1LL, 2LL}) EXPECT_TRUE(visible_entries(two, outside, Settings{}, 1000, 500).empty());
}

// A region the export holds over a frame from the frames around it hides a
// kept person there as the frame's own boxes do: a neighbour who stood over
// him in frame 0 and is lost in frame 1 is held over frame 1 too.
TEST(PlanFrame, RegionsHeldOverAFrameHideAKeptPerson) {
  const Entry exempt{1, {100, 100, 200, 400}, 1, "person"};
  // Over his head, but mostly outside his box: nobody who may have stepped into it.
  const Entry over{2, {40, 50, 200, 200}, 2, "person"};
  std::vector<std::vector<Entry>> frames(12, std::vector<Entry>{exempt});
  frames[0].push_back(over);
  Plan plan = make_plan(frames, {1});
  plan.by_anchor = {{10, {1}}};
  const Settings s;
  const HeldOver held = held_over(plan, s, 1000, 500, 10.0, nullptr, 0, 11);
  ASSERT_FALSE(held(1).empty());
  ASSERT_TRUE(held(11).empty());
  const std::vector<bool> without = kept_frames(plan, s, 1000, 500);
  const std::vector<bool> with_hold = kept_frames(plan, s, 1000, 500, nullptr, held);
  ASSERT_EQ(with_hold.size(), frames.size());
  EXPECT_FALSE(without[0]);
  EXPECT_TRUE(without[1]);
  EXPECT_FALSE(with_hold[0]);
  EXPECT_FALSE(with_hold[1]) << "held over frame 1, yet called visible";
  EXPECT_TRUE(with_hold[11]);
  EXPECT_EQ(visible_entries(plan, 1, s, 1000, 500, nullptr, held), std::vector<bool>{false});
  EXPECT_EQ(visible_entries(plan, 11, s, 1000, 500, nullptr, held), std::vector<bool>{true});
  EXPECT_EQ(visible_anchors(plan, s, 1000, 500, nullptr, held), std::set<int>{10});
  // Held boxes count as they come: held over every frame, he is seen nowhere.
  const HeldOver everywhere = [](long long) { return std::vector<Box>{Box{0, 0, 1000, 500}}; };
  EXPECT_EQ(kept_frames(plan, s, 1000, 500, nullptr, everywhere), std::vector<bool>(frames.size(), false));
  EXPECT_TRUE(visible_anchors(plan, s, 1000, 500, nullptr, everywhere).empty());
}

// The count of persons kept follows the same rule: one covered in every frame it is kept in is not seen.
TEST(PlanFrame, VisibleAnchorsAreThoseSeenInSomeFrame) {
  const Entry first{1, {100, 100, 200, 400}, 1, "person"};
  const Entry second{2, {600, 100, 700, 400}, 2, "person"};
  Plan plan = make_plan({{first, second}, {first}}, {1, 2});
  plan.by_anchor = {{10, {1}}, {20, {2}}};  // the picks free the two segments
  EXPECT_EQ(visible_anchors(plan, Settings{}, 1000, 500), (std::set<int>{10, 20}));
  MaskSet over_second;
  over_second.rects.push_back(RectMask{0.59, 0.18, 0.71, 0.82});
  EXPECT_EQ(visible_anchors(plan, Settings{}, 1000, 500, &over_second), std::set<int>{10});
  MaskSet over_both = over_second;
  over_both.strokes.push_back(BrushStroke{{{0.15, 0.15}, {0.15, 0.85}}, 0.06, false});
  EXPECT_TRUE(visible_anchors(plan, Settings{}, 1000, 500, &over_both).empty());
  EXPECT_TRUE(visible_anchors(Plan{}, Settings{}, 1000, 500).empty());
}

TEST(PlanFrame, CoveredFractionCountsPaintWithTheBoxes) {
  const Box box{0, 0, 10, 10};
  cv::Mat paint(20, 20, CV_8UC1, cv::Scalar(0));
  EXPECT_DOUBLE_EQ(detail::covered_fraction(box, {}, paint), 0.0);
  paint(cv::Rect(0, 0, 5, 10)).setTo(255);  // the left half painted
  EXPECT_DOUBLE_EQ(detail::covered_fraction(box, {}, paint), 0.5);
  EXPECT_DOUBLE_EQ(detail::covered_fraction(box, {{0, 0, 5, 10}}, paint), 0.5);  // counted once
  EXPECT_DOUBLE_EQ(detail::covered_fraction(box, {{5, 0, 10, 5}}, paint), 0.75);
}

struct ScriptedFaces : FaceSource {
  std::vector<ScoredFace> full;
  std::vector<ScoredFace> detect_scored(const cv::Mat&) override { return full; }
  std::vector<Box> detect_in_box(const cv::Mat&, const BoxF&) override { return {}; }
  double full_pass_scale(const cv::Mat&) const override { return 1.0; }
};

TEST(PlanFrame, ExemptPersonKeepsOneFaceEverythingElseIsAnonymised) {
  const cv::Mat frame(1000, 1000, CV_8UC3, cv::Scalar::all(0));
  const Plan plan = make_plan({{Entry{1, {100, 100, 300, 500}, 1, "person"}, Entry{2, {600, 100, 800, 500}, 2, "person"}}},
                              {2});
  ScriptedFaces faces;
  const Box a_face{180, 130, 220, 180};
  const Box b_face{680, 130, 720, 180};
  const Box behind_b{620, 250, 650, 290};  // someone looking over B's shoulder
  const Box lone{900, 800, 940, 850};      // a face without a person
  faces.full = {{a_face, 0.95}, {b_face, 0.95}, {behind_b, 0.95}, {lone, 0.95}};
  const auto [blur, free] = plan_frame_heads(frame, plan, 0, {"person"}, &faces, 0.3);
  ASSERT_EQ(free.size(), 1u);
  EXPECT_EQ(free[0].second->track, 2);
  EXPECT_EQ(free[0].first.bbox, head_from_face(b_face, 1000, 1000));
  auto owner_of = [&](const Box& face) -> std::optional<int> {
    const Box head = head_from_face(face, 1000, 1000);
    for (const auto& [d, entry] : blur) {
      if (d.bbox == head) return entry ? entry->track : -1;
    }
    return std::nullopt;
  };
  EXPECT_EQ(owner_of(a_face), 1);
  EXPECT_EQ(owner_of(behind_b), -1);
  EXPECT_EQ(owner_of(lone), -1);
  EXPECT_EQ(owner_of(b_face), std::nullopt);
  EXPECT_EQ(blur.size(), 3u);
}

// ------------------------------------------------------------- analysis pass

class FixedReid : public exemption::Reidentifier {
 public:
  std::optional<exemption::Feature> vector(const cv::Mat&, const BoxF&) override {
    return exemption::Feature(256, 1.0f / 16.0f);
  }
};

// The red clip, analysed.
class RedClipAnalysis : public testing::RedSquareClip {};

TEST_F(RedClipAnalysis, AnalysisOfARangeKeepsTheVideosFrameNumbers) {
  const auto make = [] { return std::make_shared<FixedReid>(); };
  std::vector<std::pair<long long, long long>> seen;
  auto engine = std::make_shared<RedSquareEngine>();
  auto result = analyze_video_with(clip(), engine, Settings{},
                                           [&](long long d, long long t) {
                                             seen.emplace_back(d, t);
                                             return true;
                                           },
                                           FrameRange{8, 17}, make);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->frame_count(), 18);
  EXPECT_EQ(result->frame_range, (FrameRange{8, 17}));
  EXPECT_DOUBLE_EQ(result->fps, 10.0);
  EXPECT_DOUBLE_EQ(result->analyzer->times()[3], 0.3);
  EXPECT_DOUBLE_EQ(result->analyzer->times()[17], 1.7);
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_EQ(seen.front(), std::make_pair(1LL, 10LL));
  EXPECT_EQ(seen.back(), std::make_pair(10LL, 10LL));
  EXPECT_EQ(engine->calls, 10);
  // Frames 10 to 14 hold the red person, and only those entries have boxes.
  const auto& frames = *result->analyzer->frames();
  EXPECT_TRUE(frames[9].empty());
  EXPECT_FALSE(frames[10].empty());

  // The whole video; a cancel at the first report stops after one frame.
  // The network goes with the pass: a stored analysis does not hold it.
  std::weak_ptr<FixedReid> network;
  result = analyze_video_with(clip(), engine, Settings{}, nullptr, FrameRange{0, 29}, [&] {
    auto made = std::make_shared<FixedReid>();
    network = made;
    return made;
  });
  ASSERT_TRUE(result);
  EXPECT_TRUE(network.expired());
  EXPECT_EQ(result->frame_count(), 30);
  EXPECT_EQ(result->frame_range, std::nullopt);
  // Frame by frame the pass detects that one frame only; on lanes, the few
  // the lanes had taken ahead besides.
  engine->calls = 0;
  EXPECT_FALSE(analyze_video_with(clip(), engine, Settings{}, [](long long, long long) { return false; },
                                          std::nullopt, make, testing::on_lanes(0)));
  EXPECT_EQ(engine->calls, 1);
  engine->calls = 0;
  EXPECT_FALSE(analyze_video_with(clip(), engine, Settings{}, [](long long, long long) { return false; },
                                          std::nullopt, make, testing::on_lanes(3)));
  EXPECT_LE(engine->calls, static_cast<int>(detail::DETECTED_FRAMES) + 2 * 3);

  // A detector that breaks partway (on the frame that looks like frame 5):
  // its error comes out as it is, inline and from the lanes alike, and the
  // pass ends with no thread left waiting.
  struct Broken : std::runtime_error {
    Broken() : std::runtime_error("network broke") {}
  };
  struct BreakingEngine : RedSquareEngine {
    std::vector<Detection> detect(const cv::Mat& image, double t, const ClassFilter& c) const override {
      if (image.at<cv::Vec3b>(0, 0) == reference_[5].at<cv::Vec3b>(0, 0)) throw Broken();
      return RedSquareEngine::detect(image, t, c);
    }
  };
  for (const int lanes : {0, 3}) {
    SCOPED_TRACE(lanes);
    EXPECT_THROW(analyze_video_with(clip(), std::make_shared<BreakingEngine>(), Settings{}, nullptr,
                                            std::nullopt, make, testing::on_lanes(lanes)),
                 Broken);
  }
  EXPECT_THROW(analyze_video_with(fs::path(dir_->path().toStdString()) / "none.mp4", engine, Settings{},
                                          nullptr, std::nullopt, make),
               VideoProcessingError);
}

// Three coloured figures that walk across a noisy street, cross each other,
// grow from too small to look at, leave at the border, and a cut to another
// scene: what the analysis meets, as a lossless clip made at test time.
class StreetFigures : public ::testing::Test {
 protected:
  static constexpr int FRAMES = 60;
  static void SetUpTestSuite() {
    dir_ = new QTemporaryDir();
    const fs::path d = dir_->path().toStdString();
    cv::RNG rng(7);
    for (int n = 0; n < FRAMES; ++n) {
      cv::Mat f(96, 160, CV_8UC3, n < 40 ? cv::Scalar(90, 110, 100) : cv::Scalar(200, 190, 170));
      cv::Mat noise(f.size(), CV_8UC3);
      rng.fill(noise, cv::RNG::UNIFORM, 0, 30);
      f += noise;
      // Red walks right and green walks left: they cross around frame 16.
      cv::rectangle(f, cv::Rect(8 + 4 * n, 30, 18, 40), cv::Scalar(0, 0, 255), -1);
      if (n % 11 != 7) cv::rectangle(f, cv::Rect(136 - 4 * n % 150, 28, 18, 42), cv::Scalar(0, 255, 0), -1);
      // Blue comes nearer: too small to look at before frame 10.
      const int h = 20 + 2 * n % 50;
      cv::rectangle(f, cv::Rect(70, 94 - h, h / 2, h), cv::Scalar(255, 0, 0), -1);
      ASSERT_TRUE(cv::imwrite((d / cv::format("f%03d.png", n)).string(), f));
    }
    std::string out;
    ASSERT_EQ(testing::run_command("ffmpeg -v error -y -framerate 10 -i '" + (d / "f%03d.png").string() +
                                       "' -c:v ffv1 -pix_fmt bgr0 '" + clip().string() + "'",
                                   &out),
              0)
        << out;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path clip() { return fs::path(dir_->path().toStdString()) / "street.mkv"; }
  static QTemporaryDir* dir_;
};
QTemporaryDir* StreetFigures::dir_ = nullptr;

// Finds the pure red, green and blue figures as persons (blue from the
// clip's second half a vehicle), each by its visible pixels; its twins too.
class FiguresEngine : public DetectionEngine {
 public:
  std::vector<Detection> detect(const cv::Mat& image, double, const ClassFilter&) const override {
    std::vector<Detection> found;
    const cv::Scalar colours[] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}};
    for (int c = 0; c < 3; ++c) {
      cv::Mat mask;
      cv::inRange(image, colours[c] - cv::Scalar::all(20), colours[c] + cv::Scalar::all(20), mask);
      if (cv::countNonZero(mask) < 30) continue;
      const cv::Rect r = cv::boundingRect(mask);
      const bool vehicle = c == 2 && image.at<cv::Vec3b>(0, 0)[0] > 150;
      found.push_back(Detection{vehicle ? 2 : 1, vehicle ? "vehicle" : "person", 0.9,
                                Box{r.x, r.y, r.x + r.width, r.y + r.height}});
    }
    return found;
  }
  bool is_ready() const override { return true; }
  std::shared_ptr<const DetectionEngine> twin(int) const override { return std::make_shared<FiguresEngine>(); }
};

// A look made from the crop's colours and shape, so that the figures look
// different and a track passing from one to the other is cut; none below
// the least crop.
class ColourReid : public exemption::Reidentifier {
 public:
  std::optional<exemption::Feature> vector(const cv::Mat& frame, const BoxF& box) override {
    const auto crop = exemption::detail::reid_crop(box, frame.cols, frame.rows);
    if (!crop) return std::nullopt;
    const cv::Scalar mean = cv::mean(frame(*crop));
    const float v[] = {static_cast<float>(mean[0]), static_cast<float>(mean[1]), static_cast<float>(mean[2]),
                       static_cast<float>(crop->width), static_cast<float>(crop->height)};
    return exemption::detail::unit_feature(v, 5);
  }
  // How many looks were asked for, and how many of them had been fetched
  // while an earlier frame's were asked for: fetched ahead.
  std::vector<std::optional<exemption::Feature>> vectors(const cv::Mat& frame, const std::vector<BoxF>& boxes) override {
    // What was fetched for this frame just before is its own; what for another, ahead.
    for (auto& f : pending)
      if (f.first.data != frame.data) ahead.push_back(std::move(f));
    pending.clear();
    for (const BoxF& box : boxes) {
      ++asked;
      foreseen += std::any_of(ahead.begin(), ahead.end(),
                              [&](const auto& f) { return f.first.data == frame.data && f.second == box; });
    }
    return Reidentifier::vectors(frame, boxes);
  }
  void prefetch(const cv::Mat& frame, const std::vector<BoxF>& boxes) override {
    for (const BoxF& box : boxes) pending.emplace_back(frame, box);
  }
  std::vector<std::pair<cv::Mat, BoxF>> pending, ahead;
  int asked = 0;
  int foreseen = 0;
};

TEST_F(StreetFigures, AnalysisOnLanesIsTheAnalysisFrameByFrame) {
  struct Case {
    const char* name;
    std::optional<FrameRange> range;
  };
  const auto same_segments = [](const exemption::detail::Segment& a, const exemption::detail::Segment& b) {
    return std::tie(a.track, a.class_name, a.first_frame, a.last_frame, a.first_box, a.last_box, a.head, a.tail,
                    a.last_sample_frame, a.total, a.samples, a.origin) ==
           std::tie(b.track, b.class_name, b.first_frame, b.last_frame, b.first_box, b.last_box, b.head, b.tail,
                    b.last_sample_frame, b.total, b.samples, b.origin);
  };
  for (const Case& c : {Case{"the whole clip", std::nullopt}, Case{"a range across the cut", FrameRange{12, 51}}}) {
    SCOPED_TRACE(c.name);
    struct Outcome {
      std::optional<VideoAnalysis> analysis;
      std::vector<long long> progress;
      std::shared_ptr<ColourReid> reid = std::make_shared<ColourReid>();
    };
    const auto run = [&](int lanes) {
      Outcome o;
      o.analysis = analyze_video_with(
          clip(), std::make_shared<FiguresEngine>(), Settings{},
          [&](long long done, long long) {
            o.progress.push_back(done);
            return true;
          },
          c.range, [&o] { return o.reid; }, testing::on_lanes(lanes));
      return o;
    };
    const Outcome sequential = run(0);
    ASSERT_TRUE(sequential.analysis);
    const exemption::ExemptionAnalyzer& one = *sequential.analysis->analyzer;
    // Not a vacuous comparison: persons and a vehicle, swaps and doubt.
    const auto& segments = one.segments();
    EXPECT_GT(std::count_if(segments.begin(), segments.end(), [](const auto& s) { return s.samples > 0; }), 3);
    EXPECT_TRUE(std::any_of(segments.begin(), segments.end(), [](const auto& s) { return s.origin.has_value(); }));
    EXPECT_TRUE(std::any_of(segments.begin(), segments.end(), [](const auto& s) { return s.class_name == "vehicle"; }));
    EXPECT_TRUE(sequential.reid->ahead.empty());
    for (const int lanes : {1, 3}) {
      SCOPED_TRACE(lanes);
      const Outcome o = run(lanes);
      ASSERT_TRUE(o.analysis);
      // On lanes the next frame's looks are fetched ahead, and most are those asked for then.
      EXPECT_GT(o.reid->foreseen * 2, o.reid->asked) << o.reid->foreseen << " of " << o.reid->asked;
      EXPECT_LT(o.reid->ahead.size(), static_cast<size_t>(o.reid->asked));
      const exemption::ExemptionAnalyzer& other = *o.analysis->analyzer;
      EXPECT_EQ(o.progress, sequential.progress);
      EXPECT_EQ(other.times(), one.times());
      EXPECT_EQ(*other.frames(), *one.frames());
      ASSERT_EQ(other.segments().size(), segments.size());
      for (size_t s = 0; s < segments.size(); ++s) EXPECT_TRUE(same_segments(other.segments()[s], segments[s])) << s;
      EXPECT_EQ(o.analysis->frame_range, sequential.analysis->frame_range);
    }
  }
}

TEST(AnalysisPass, ExemptionSwitch) {
  Settings off;
  off.anonymize_person = false;
  EXPECT_FALSE(exemption_possible(off));
  EXPECT_EQ(reid_model_path(), models_dir() / "person-reidentification-retail-0286" / "FP16" /
                                   "person-reidentification-retail-0286.xml");
}

}  // namespace
}  // namespace vandrell
