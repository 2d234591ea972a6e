#include "exemption/exemption_analyzer.h"
#include "exemption/exemption_planner.h"

#include "support/exemption_fixtures.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include "anonymise/head_mode.h"
#include "detect/openvino_detector.h"
#include "pipeline/video_processor.h"
#include "services/i18n.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <QTemporaryDir>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <thread>

namespace vandrell::exemption {
namespace {

using namespace fixtures;

// Answers with the look scripted for the exact box of the frame being added,
// or of the frame before when asked about that image (a look back at a
// segment's end), and records every request with the frame it was about.
class ScriptedReid : public Reidentifier {
 public:
  using Looks = std::vector<std::pair<Box, std::optional<Feature>>>;
  Looks looks;
  Looks previous;
  const uchar* image = nullptr;  // pixels of the frame being added
  std::vector<std::pair<int, Box>> calls;
  int frame = 0;

  std::optional<Feature> vector(const cv::Mat& img, const Box& box) override {
    const bool back = image != nullptr && img.data != image;
    calls.emplace_back(back ? frame - 1 : frame, box);
    for (const auto& [b, f] : back ? previous : looks)
      if (b == box) return f;
    return std::nullopt;
  }
  std::vector<int> frames_asked(const Box& box) const {
    std::vector<int> out;
    for (const auto& [f, b] : calls)
      if (b == box) out.push_back(f);
    return out;
  }
};

// One tracked box of a scripted frame with the look the network would see.
struct Shot {
  int track;
  Box box;
  std::optional<Feature> look;
  int missed = 0;
  std::string class_name = "person";
};

// Feeds scripted frames to an analyser: the frame's time is index / fps, the
// image a flat grey (changed to make a scene cut).
class Feed {
 public:
  explicit Feed(double fps = 30.0, std::vector<std::string> classes = {"person"})
      : reid(std::make_shared<ScriptedReid>()), analyzer(reid, fps, classes), fps_(fps) {}

  void frame(const std::vector<Shot>& shots) {
    std::vector<Tracked> tracked;
    reid->previous = std::move(reid->looks);
    reid->looks.clear();
    for (const Shot& s : shots) {
      tracked.push_back(Tracked{s.track, s.class_name, s.box, s.missed});
      reid->looks.emplace_back(s.box, s.look);
    }
    reid->frame = analyzer.frame_count();
    // Pixels of their own per frame, as the video reader delivers them.
    const cv::Mat image = image_.clone();
    reid->image = image.data;
    analyzer.add(analyzer.frame_count() / fps_, tracked, image);
  }
  void frames(int count, const std::vector<Shot>& shots) {
    for (int i = 0; i < count; ++i) frame(shots);
  }
  void empty(int count) { frames(count, {}); }
  void cut() { set_grey(grey_ < 128 ? 255 : 0); }
  void set_grey(int value) {
    grey_ = value;
    image_.setTo(cv::Scalar::all(value));
  }
  double time_of(int index) const { return index / fps_; }

  // The segment of the entry of `track` in frame `index`.
  int segment(int index, int track) const {
    for (const Entry& e : (*analyzer.frames())[static_cast<std::size_t>(index)])
      if (e.track == track) return e.segment;
    ADD_FAILURE() << "no entry of track " << track << " in frame " << index;
    return -1;
  }
  const detail::Segment& seg(int number) const { return analyzer.segments().at(static_cast<std::size_t>(number)); }

  std::shared_ptr<ScriptedReid> reid;
  ExemptionAnalyzer analyzer;

 private:
  double fps_;
  int grey_ = 128;
  // Large enough that the scripted boxes stand inside it.
  cv::Mat image_ = cv::Mat(400, 1000, CV_8UC3, cv::Scalar::all(128));
};

// Faces a face search would find, the same in every call.
struct ScriptedFaces : FaceSource {
  std::vector<ScoredFace> full;
  std::vector<ScoredFace> detect_scored(const cv::Mat&) override { return full; }
  std::vector<vandrell::Box> detect_in_box(const cv::Mat&, const BoxF&) override { return {}; }
  double full_pass_scale(const cv::Mat&) const override { return 1.0; }
};

Anchor anchor_on(int id, const Feed& feed, int frame, const Box& box) { return Anchor{id, feed.time_of(frame), box}; }

// The segments a plan frees for an anchor, empty when it has no key.
std::set<int> freed(const Plan& plan, int id) {
  const std::set<int>* s = plan.segments_of(id);
  return s ? *s : std::set<int>{};
}

// ------------------------------------------------------------------ analysis

TEST(ExemptionAnalyzer, FramesSegmentsAndFrameNumbers) {
  Feed feed;
  for (int i = 0; i < 3; ++i) feed.analyzer.skip(i / 30.0);
  feed.frame({{5, box_at(0), look(0)}, {6, box_at(200), look(1)}, {7, box_at(400), std::nullopt, 0, "vehicle"}});
  for (int i = 0; i < 9; ++i) feed.frame({{5, box_at(0), look(0)}});
  EXPECT_EQ(feed.analyzer.frame_count(), 13);
  ASSERT_EQ(feed.analyzer.frames()->size(), 13u);
  ASSERT_EQ(feed.analyzer.times().size(), 13u);
  EXPECT_DOUBLE_EQ(feed.analyzer.times()[3], 3 / 30.0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE((*feed.analyzer.frames())[static_cast<std::size_t>(i)].empty());
  const FrameEntries& first = (*feed.analyzer.frames())[3];
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0], (Entry{0, box_at(0), 5, "person", true}));
  EXPECT_EQ(first[1], (Entry{1, box_at(200), 6, "person", true}));
  EXPECT_EQ(first[2], (Entry{2, box_at(400), 7, "vehicle", true}));
  EXPECT_EQ(feed.seg(0).first_frame, 3) << "the first analysed frame has the video's number";
  EXPECT_EQ(feed.seg(0).last_frame, 12);
  EXPECT_EQ(feed.seg(1).last_frame, 3);
  EXPECT_EQ(feed.analyzer.segments().size(), 3u);

  for (const double fps : {0.0, -5.0, NaN, INF}) {
    SCOPED_TRACE(fps);
    EXPECT_EQ(ExemptionAnalyzer(std::make_shared<ScriptedReid>(), fps).fps(), 30.0);
  }
  EXPECT_EQ(ExemptionAnalyzer(std::make_shared<ScriptedReid>(), 25.0).fps(), 25.0);
  EXPECT_THROW(ExemptionAnalyzer(nullptr, 25.0), std::invalid_argument);
}

TEST(ExemptionAnalyzer, SceneCutsAndEmptyFramesCloseSegments) {
  // A grey step just below and just above SCENE_CUT (0.1 of 255 = 25.5).
  for (const auto& [step, cut] : {std::pair{25, false}, std::pair{26, true}}) {
    SCOPED_TRACE(step);
    Feed feed;
    feed.set_grey(100);
    feed.frames(3, {{1, box_at(0), look(0)}, {2, box_at(200), look(1)}});
    feed.set_grey(100 + step);
    feed.frames(2, {{1, box_at(0), look(0)}, {2, box_at(200), look(1)}});
    if (cut) {
      EXPECT_EQ(feed.segment(3, 1), 2) << "a continuing tracker id gets a new segment";
      EXPECT_EQ(feed.segment(3, 2), 3);
      EXPECT_EQ(feed.seg(0).last_frame, 2);
      EXPECT_EQ(feed.seg(2).first_frame, 3);
    } else {
      EXPECT_EQ(feed.segment(4, 1), 0);
      EXPECT_EQ(feed.segment(4, 2), 1);
    }
  }

  Feed feed;
  feed.frames(2, {{1, box_at(0), look(0)}});
  feed.empty(1);
  feed.frame({{1, box_at(0), look(0)}});
  EXPECT_TRUE((*feed.analyzer.frames())[2].empty());
  EXPECT_EQ(feed.segment(3, 1), 1) << "a track absent from a frame is closed for good";
  EXPECT_EQ(feed.seg(0).last_frame, 1);
}

TEST(ExemptionAnalyzer, SamplingIntervalCrowdingAndRetries) {
  Feed feed;
  const Box lone = box_at(0), a = box_at(300), kept = box_at(325), b = box_at(330);
  // Frames 0-5: a and b overlap, so both are sampled every frame; from frame
  // 6 on they stand apart and fall back to every fifth frame.
  for (int i = 0; i < 15; ++i) {
    std::vector<Shot> shots{{1, lone, look(0)}, {2, a, look(1)}, {3, i < 6 ? b : box_at(500), look(2)}};
    feed.frame(shots);
  }
  EXPECT_EQ(feed.reid->frames_asked(lone), (std::vector<int>{0, 5, 10}));
  EXPECT_EQ(feed.reid->frames_asked(a), (std::vector<int>{0, 1, 2, 3, 4, 5, 10}));
  EXPECT_EQ(feed.reid->frames_asked(box_at(500)), (std::vector<int>{10}));
  EXPECT_EQ(feed.seg(1).samples, 7);
  EXPECT_EQ(feed.seg(1).head.size(), 2u);
  EXPECT_EQ(feed.seg(1).head[1].first, 1);
  ASSERT_EQ(feed.seg(1).tail.size(), 2u);
  EXPECT_EQ(feed.seg(1).tail[0].first, 5);
  EXPECT_EQ(feed.seg(1).tail[1].first, 10);
  EXPECT_EQ(feed.seg(1).last_sample_frame, 10);

  // A box the tracker only keeps alive: recorded undetected, never sampled,
  // never moves its segment's end, yet crowds the box it overlaps.
  Feed alive;
  alive.frames(3, {{1, a, look(1)}});
  alive.frames(4, {{1, kept, look(1), 1}, {2, box_at(310), look(2)}});
  const Entry& e = (*alive.analyzer.frames())[4][0];
  EXPECT_FALSE(e.detected);
  EXPECT_EQ(e.box, kept);
  EXPECT_EQ(alive.seg(0).last_frame, 2);
  EXPECT_EQ(alive.seg(0).last_box, a);
  EXPECT_TRUE(alive.reid->frames_asked(kept).empty());
  EXPECT_EQ(alive.reid->frames_asked(box_at(310)), (std::vector<int>{3, 4, 5, 6}));

  // No vector: asked again every frame until one comes.
  Feed retry;
  retry.frames(3, {{1, lone, std::nullopt}});
  retry.frames(6, {{1, lone, look(0)}});
  EXPECT_EQ(retry.reid->frames_asked(lone), (std::vector<int>{0, 1, 2, 3, 8}));
  EXPECT_EQ(retry.seg(0).head.front().first, 3);

  // Classes outside the analysed ones are never sampled and never cut.
  Feed vehicles;
  vehicles.frames(6, {{1, lone, look(0), 0, "vehicle"}});
  vehicles.frames(6, {{1, lone, look(1), 0, "vehicle"}});
  EXPECT_TRUE(vehicles.reid->calls.empty());
  EXPECT_EQ(vehicles.analyzer.segments().size(), 1u);
  EXPECT_FALSE(vehicles.seg(0).mean());
}

TEST(ExemptionAnalyzer, SwapCutsAndSegmentsOfDoubt) {
  // Sample distance just below and just above SWAP on a lone box.
  for (const auto& [d, swapped] : {std::pair{0.34, false}, std::pair{0.36, true}}) {
    SCOPED_TRACE(d);
    Feed feed;
    feed.frames(5, {{1, box_at(0), look(0)}});
    feed.frames(1, {{1, box_at(0), look(0, d)}});
    EXPECT_EQ(feed.analyzer.segments().size(), swapped ? 3u : 1u);
  }

  // Swap five frames after the last sample: the four frames between go to a
  // segment of doubt cut from the old one.
  Feed feed;
  feed.frames(6, {{1, box_at(0), look(0)}});  // samples at 0 and 5
  for (int i = 6; i < 10; ++i) feed.frame({{1, box_at(i), look(1)}, {2, box_at(400), look(2)}});
  feed.frame({{1, box_at(10), look(1)}});  // sample due: a stranger
  feed.frames(2, {{1, box_at(11), look(1)}});
  ASSERT_EQ(feed.analyzer.segments().size(), 4u);  // 0 old, 1 track 2, 2 doubt, 3 new
  const detail::Segment& doubt = feed.seg(2);
  EXPECT_EQ(doubt.origin, 0);
  EXPECT_EQ(doubt.first_frame, 6);
  EXPECT_EQ(doubt.last_frame, 9);
  EXPECT_EQ(doubt.first_box, box_at(10));
  EXPECT_EQ(doubt.last_box, box_at(10));
  EXPECT_EQ(doubt.samples, 0);
  EXPECT_FALSE(doubt.mean());
  for (int i = 6; i < 10; ++i) {
    EXPECT_EQ(feed.segment(i, 1), 2);
    EXPECT_EQ(feed.segment(i, 2), 1) << "other tracks' entries stay";
    EXPECT_EQ((*feed.analyzer.frames())[static_cast<std::size_t>(i)][0].box, box_at(i));
  }
  EXPECT_EQ(feed.seg(0).last_frame, 5);
  EXPECT_EQ(feed.seg(0).last_box, box_at(9)) << "the end box of the last detection stays";
  EXPECT_EQ(feed.segment(10, 1), 3);
  EXPECT_EQ(feed.seg(3).first_frame, 10);
  EXPECT_EQ(feed.seg(3).samples, 1);
  EXPECT_EQ(feed.segment(12, 1), 3);
  // A click on a frame of doubt seeds nothing: who it shows is unknown.
  const Anchor on_doubt = anchor_on(1, feed, 7, box_at(7));
  EXPECT_EQ(seed_outcome(feed.analyzer, on_doubt).refusal, SeedRefusal::uncertain);
  EXPECT_EQ(freed(plan_anchors(feed.analyzer, {on_doubt}), 1), std::set<int>{});
  // A click before them frees the old segment; the doubt and the stranger
  // after it stay anonymised.
  const Plan plan = plan_anchors(feed.analyzer, {anchor_on(1, feed, 1, box_at(1))});
  EXPECT_EQ(freed(plan, 1), std::set<int>{0});
  EXPECT_EQ(plan.exempt_frames()[7], false);
  EXPECT_EQ(plan.exempt_frames()[5], true);

  // Swap right after the last sample (crowded boxes): no segment of doubt.
  Feed crowd;
  crowd.frames(3, {{1, box_at(0), look(0)}, {2, box_at(20), look(1)}});
  crowd.frame({{1, box_at(0), look(1)}, {2, box_at(20), look(0)}});
  ASSERT_EQ(crowd.analyzer.segments().size(), 4u);
  EXPECT_EQ(crowd.seg(0).last_frame, 2);
  EXPECT_EQ(crowd.seg(2).first_frame, 3);
  EXPECT_FALSE(crowd.seg(2).origin);
  EXPECT_FALSE(crowd.seg(3).origin);

  // mean() is the normalised sum.
  Feed one;
  one.reid->looks.clear();
  one.frame({{1, box_at(0), Feature{3.0f, 4.0f}}});
  EXPECT_EQ(one.seg(0).mean(), (Feature{0.6f, 0.8f}));
}

// -------------------------------------------------------------------- plan

TEST(ExemptionPlanning, SeedWindowOverlapDetectionAndClass) {
  Feed feed(10.0, {"person"});
  const Box person = box_at(0), vehicle = box_at(300);
  feed.empty(5);
  feed.frame({{1, person, look(0)}, {2, vehicle, std::nullopt, 0, "vehicle"}});  // frame 5, 0.5 s
  feed.frame({{1, box_at(100), look(0), 1}});                                        // kept alive
  feed.empty(5);
  struct Case {
    const char* name;
    Anchor anchor;
    bool found;
  };
  const Case cases[] = {
      {"on the box", {1, 0.5, person}, true},
      {"nearer its frame than the one after", {1, 0.5 + 0.049, person}, true},
      {"nearer its frame than the one before", {1, 0.5 - 0.049, person}, true},
      {"nearer the frame after, where it is only kept alive", {1, 0.5 + 0.051, person}, false},
      {"nearer the empty frame before", {1, 0.5 - 0.051, person}, false},
      {"time not a number", {1, NaN, person}, false},
      {"overlap just above 0.45", {1, 0.5, shifted_for_iou(person, 0.451)}, true},
      {"overlap just below 0.45", {1, 0.5, shifted_for_iou(person, 0.449)}, false},
      {"only kept alive there", {1, 0.6, box_at(100)}, false},
      {"class not analysed", {1, 0.5, vehicle, "vehicle"}, false},
      {"outside the analysed frames", {1, 50.0, person}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Plan plan = plan_anchors(feed.analyzer, {c.anchor});
    EXPECT_EQ(plan.segments_of(1) != nullptr, c.found);
    EXPECT_EQ(plan.exempt, c.found ? std::set<int>{0} : std::set<int>{});
    EXPECT_EQ(plan.frames, feed.analyzer.frames()) << "shared, not copied";
  }
  const Plan none = plan_anchors(feed.analyzer, {});
  EXPECT_TRUE(none.exempt.empty());
  EXPECT_TRUE(none.by_anchor.empty());
  EXPECT_EQ(none.frame_count(), 12);
}

// Segment A (track 1, frames 0-9) and segment B (track 2) after a gap of
// `gap_frames` at 30 fps; A's looks are person 0's base, B's at `d` from it.
struct Continuation {
  const char* name;
  int gap_frames;
  Box b_box;
  double d;
  bool joins;
  int b_track = 2;
  std::string b_class = "person";
};

TEST(ExemptionPlanning, ContinuationAcrossShortAndLongGaps) {
  const Box src = box_at(100);  // (100, 100, 140, 200): reach (70, 50, 170, 250)
  const Continuation cases[] = {
      {"short gap, same place, loose match", 11, src, 0.35, true},
      {"just past the short gap, loose match", 13, src, 0.35, false},
      {"just past the short gap, strict match", 13, src, 0.29, true},
      {"just inside the long gap", 44, src, 0.29, true},
      {"just past the long gap", 46, src, 0.0, false},
      {"short gap, overlap just above 0.3", 5, shifted_for_iou(src, 0.31), 0.35, true},
      {"short gap, overlap just below 0.3", 5, shifted_for_iou(src, 0.29), 0.35, false},
      {"short gap, distance just above LOOSE", 5, src, 0.41, false},
      {"short gap, distance just below LOOSE", 5, src, 0.39, true},
      {"reach, distance just above STRICT", 20, src, 0.31, false},
      {"reach, just inside its right edge", 20, box_at(169), 0.29, true},
      {"reach, just outside its right edge", 20, box_at(171), 0.29, false},
      {"reach, just inside its top edge", 20, box_at(100, -49), 0.29, true},
      {"reach, just outside its top edge", 20, box_at(100, -51), 0.29, false},
      {"same track", 5, src, 0.0, false, 1},
      {"other class", 5, src, 0.0, false, 2, "bike"},
      {"sharing a frame", 0, src, 0.0, false},
  };
  for (const Continuation& c : cases) {
    SCOPED_TRACE(c.name);
    Feed feed(30.0, {"person", "bike"});
    const int b_start = 9 + c.gap_frames;
    for (int f = 0; f <= b_start + 5; ++f) {
      std::vector<Shot> shots;
      if (f <= 9) shots.push_back({1, src, look(0)});
      if (f >= b_start) shots.push_back({c.b_track, c.b_box, look(0, c.d), 0, c.b_class});
      feed.frame(shots);
    }
    const Plan plan = plan_anchors(feed.analyzer, {anchor_on(1, feed, 0, src)});
    EXPECT_EQ(freed(plan, 1), (c.joins ? std::set<int>{0, 1} : std::set<int>{0}));
  }
}

TEST(ExemptionPlanning, SharingFramesRulesOutAndTheCloserContinues) {
  // C (track 3) overlaps A in time: never joins, however alike.
  Feed feed;
  for (int i = 0; i < 30; ++i) {
    std::vector<Shot> shots{{1, box_at(0), look(0)}};
    if (i >= 10 && i < 20) shots.push_back({3, box_at(300), look(0)});
    feed.frame(shots);
  }
  EXPECT_EQ(freed(plan_anchors(feed.analyzer, {anchor_on(1, feed, 0, box_at(0))}), 1), std::set<int>{0});

  // B and C both continue A and overlap each other, so one of them is
  // somebody else: the closer one joins, and on equal distances neither.
  for (const auto& [d_b, d_c, joined] : {std::tuple{0.0, 0.0, std::set<int>{0}}, std::tuple{0.1, 0.01, std::set<int>{0, 2}},
                                         std::tuple{0.01, 0.1, std::set<int>{0, 1}}}) {
    SCOPED_TRACE(::testing::Message() << d_b << " / " << d_c);
    Feed two;
    two.frames(10, {{1, box_at(0), look(0)}});
    two.empty(2);
    for (int i = 0; i < 8; ++i) {
      std::vector<Shot> shots{{2, box_at(0), look(0, d_b)}};
      if (i >= 2) shots.push_back({3, box_at(2), look(0, d_c)});
      two.frame(shots);
    }
    EXPECT_EQ(freed(plan_anchors(two.analyzer, {anchor_on(1, two, 0, box_at(0))}), 1), joined);
  }
}

TEST(ExemptionPlanning, ReentryByAppearance) {
  // A: frames 0-29 (six samples of person 0). After two seconds away a
  // candidate comes back elsewhere with `samples` samples at `d`.
  struct Case {
    const char* name;
    int frames;
    double d;
    bool joins;
  };
  const Case cases[] = {
      {"three samples, just below REENTRY", 11, 0.19, true},
      {"two samples", 6, 0.19, false},
      {"three samples, just above REENTRY", 11, 0.21, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Feed feed;
    feed.frames(30, {{1, box_at(0), look(0)}});
    feed.empty(60);
    feed.frames(c.frames, {{2, box_at(500), look(0, c.d)}});
    EXPECT_EQ(freed(plan_anchors(feed.analyzer, {anchor_on(1, feed, 0, box_at(0))}), 1),
              (c.joins ? std::set<int>{0, 1} : std::set<int>{0}));
  }

  // Two candidates sharing frames: the closer one re-enters and the other is
  // then ruled out by overlap; equally close, one is somebody else: neither.
  for (const auto& [d_b, d_c, joined] :
       {std::tuple{0.1, 0.1, std::set<int>{0}}, std::tuple{0.1, 0.05, std::set<int>{0, 2}}}) {
    SCOPED_TRACE(d_c);
    Feed feed;
    feed.frames(30, {{1, box_at(0), look(0)}});
    feed.empty(60);
    feed.frames(15, {{2, box_at(300), look(0, d_b)}, {3, box_at(500), look(0, d_c)}});
    EXPECT_EQ(freed(plan_anchors(feed.analyzer, {anchor_on(1, feed, 0, box_at(0))}), 1), joined);
  }
  // Equally close but one after the other: the lower number first, then the other.
  Feed apart;
  apart.frames(30, {{1, box_at(0), look(0)}});
  apart.empty(60);
  apart.frames(15, {{2, box_at(300), look(0, 0.1)}});
  apart.empty(60);
  apart.frames(15, {{3, box_at(500), look(0, 0.1)}});
  EXPECT_EQ(freed(plan_anchors(apart.analyzer, {anchor_on(1, apart, 0, box_at(0))}), 1), (std::set<int>{0, 1, 2}));

  // After a re-entry, a segment that only continues the re-entered segment
  // (too far from the reference to re-enter itself) joins too.
  Feed chain;
  chain.frames(30, {{1, box_at(0), look(0)}});
  chain.empty(60);
  chain.frames(15, {{2, box_at(500), look(0, 0.1)}});
  chain.empty(3);
  chain.frames(15, {{3, box_at(500), look(0, 0.3)}});
  EXPECT_EQ(freed(plan_anchors(chain.analyzer, {anchor_on(1, chain, 0, box_at(0))}), 1), (std::set<int>{0, 1, 2}));

  // A box whose segment never got a look sample is never checked: a click on
  // it is refused.
  Feed blind;
  blind.frames(30, {{1, box_at(0), std::nullopt}});
  blind.frames(30, {{2, box_at(0), look(0)}});
  EXPECT_EQ(seed_outcome(blind.analyzer, anchor_on(1, blind, 0, box_at(0))).refusal, SeedRefusal::uncertain);
  EXPECT_EQ(freed(plan_anchors(blind.analyzer, {anchor_on(1, blind, 0, box_at(0))}), 1), std::set<int>{});
}

TEST(ExemptionPlanning, AnchorsAndTheirIds) {
  Feed feed;
  feed.frames(20, {{1, box_at(0), look(0)}, {2, box_at(300), look(1)}});
  const Anchor on_a = anchor_on(1, feed, 0, box_at(0));
  const Anchor on_b = anchor_on(2, feed, 0, box_at(300));
  const Anchor missed = anchor_on(3, feed, 0, box_at(900));

  Plan plan = plan_anchors(feed.analyzer, {on_a, missed, on_b, Anchor{4, on_a.time, on_a.box}});
  ASSERT_EQ(plan.by_anchor.size(), 3u) << "an anchor that found nobody has no key";
  EXPECT_EQ(plan.by_anchor[0].first, 1);
  EXPECT_EQ(plan.by_anchor[1].first, 2);
  EXPECT_EQ(plan.by_anchor[2].first, 4);
  EXPECT_EQ(plan.exempt, (std::set<int>{0, 1}));
  const Entry& a_entry = (*plan.frames)[5][0];
  EXPECT_EQ(plan.anchors_for(a_entry), (std::vector<int>{1, 4}));

  // Two anchors with one id free the union under that id: every exempt
  // segment has an owner among the keys.
  plan = plan_anchors(feed.analyzer, {on_a, Anchor{1, on_b.time, on_b.box}});
  ASSERT_EQ(plan.by_anchor.size(), 1u);
  EXPECT_EQ(plan.by_anchor[0].second, (std::set<int>{0, 1}));
  EXPECT_EQ(plan.exempt, (std::set<int>{0, 1}));
  EXPECT_EQ(plan.anchors_for((*plan.frames)[5][1]), (std::vector<int>{1}));

  // An anchor of another analysed class frees its own segment.
  auto reid = std::make_shared<ScriptedReid>();
  reid->looks = {{box_at(0), look(0)}};
  ExemptionAnalyzer bikes(reid, 30.0, {"bike"});
  bikes.add(0.0, {Tracked{1, "bike", box_at(0), 0}}, cv::Mat(18, 32, CV_8UC3, cv::Scalar::all(0)));
  EXPECT_EQ(freed(plan_anchors(bikes, {Anchor{7, 0.0, box_at(0), "bike"}}), 7), std::set<int>{0});
}

// Scripted scenes as the analysis meets them: crossing persons whose tracker
// ids swap, a stranger taking over a track between samples, and a scene cut
// after which the tracker's id goes on a different person.
TEST(ExemptionScenario, SwapsDoubtAndCutsNeverFreeAStranger) {
  Feed feed;
  // Frames 0-19: A (person 0) walks right on track 1, B (person 1) walks left
  // on track 2; they overlap from frame 8 and the tracker swaps them at 10.
  for (int i = 0; i < 20; ++i) {
    const Box a = box_at(100 + 10 * i), b = box_at(300 - 10 * i);
    const bool swapped = i >= 10;
    feed.frame({{1, swapped ? b : a, swapped ? look(1) : look(0)}, {2, swapped ? a : b, swapped ? look(0) : look(1)}});
  }
  // Frames 20-44: B leaves; A walks on alone on track 2. At 31 a stranger
  // (person 2) takes over track 2 where A was, between two samples.
  for (int i = 20; i < 45; ++i)
    feed.frame({{2, box_at(100 + 10 * std::min(i, 30)), i <= 30 ? look(0, 0.02) : look(2)}});
  // A cut: the tracker's id 2 goes on with the stranger; A is back on track 5.
  feed.cut();
  feed.frames(20, {{2, box_at(400), look(2)}, {5, box_at(50), look(0, 0.05)}});

  const Plan plan = plan_anchors(feed.analyzer, {anchor_on(1, feed, 2, box_at(120))});
  for (int i = 0; i < plan.frame_count(); ++i) {
    SCOPED_TRACE(i);
    for (const Entry& e : (*plan.frames)[static_cast<std::size_t>(i)]) {
      const bool is_a = (i < 10 && e.track == 1) || (i >= 10 && i <= 30 && e.track == 2) || (i >= 45 && e.track == 5);
      if (!is_a) {
        EXPECT_FALSE(plan.is_exempt(e)) << "track " << e.track;
      } else if (i < 8 || i >= 45) {
        EXPECT_TRUE(plan.is_exempt(e)) << "A alone is followed";
      }
    }
  }
  // The doubt frames between A's last sample and the stranger's first stay
  // anonymised.
  EXPECT_FALSE(plan.exempt_frames()[31]);
  EXPECT_TRUE(plan.exempt_frames()[20]);
}

TEST(ExemptionScenario, PlansAreTheSameOnEveryThread) {
  Feed feed;
  for (int i = 0; i < 200; ++i) {
    std::vector<Shot> shots;
    for (int p = 0; p < 6; ++p)
      if ((i / 20 + p) % 3 != 0) shots.push_back({p + 10 * (i / 40), box_at(60.0 * p + i % 7), look(p, 0.01 * (i % 5))});
    feed.frame(shots);
  }
  const std::vector<Anchor> anchors{anchor_on(1, feed, 25, box_at(60 + 25 % 7)), anchor_on(2, feed, 90, box_at(180 + 90 % 7))};
  const Plan reference = plan_anchors(feed.analyzer, anchors);
  ASSERT_FALSE(reference.exempt.empty());
  std::vector<Plan> plans(4);
  std::vector<std::thread> threads;
  for (Plan& p : plans) threads.emplace_back([&] { p = plan_anchors(feed.analyzer, anchors); });
  for (auto& t : threads) t.join();
  for (const Plan& p : plans) {
    EXPECT_EQ(p.exempt, reference.exempt);
    EXPECT_EQ(p.by_anchor, reference.by_anchor);
  }
}

// ------------------------------------------------- who may stay visible

// A unit look between persons a (t = 0) and b (t = 1), on the quarter circle
// from a's base look to b's.
Feature blend(int a, int b, double t) {
  Feature v(DIM, 0.0f);
  v[static_cast<std::size_t>(a)] = static_cast<float>(std::cos(t * M_PI / 2));
  v[static_cast<std::size_t>(b)] = static_cast<float>(std::sin(t * M_PI / 2));
  return v;
}

// Scripted frames with the truth of who each tracked box shows, and the faces
// a face search would find (head-only scope).
struct Truth {
  std::map<std::pair<int, int>, int> who;  // (frame, track) -> person; -1 nobody in particular
  std::map<int, std::vector<std::pair<vandrell::Box, int>>> faces;  // frame -> (face, person)
};

struct Seen {
  int track;
  int person;
  Box box;
  std::optional<Feature> look;
  int missed = 0;
};

void play(Feed& feed, Truth& truth, const std::vector<Seen>& shots) {
  std::vector<Shot> plain;
  for (const Seen& s : shots) {
    plain.push_back({s.track, s.box, s.look, s.missed});
    truth.who[{feed.analyzer.frame_count(), s.track}] = s.person;
  }
  feed.frame(plain);
}

struct ExemptCase {
  const char* name;
  std::function<void(Feed&, Truth&)> script;
  int click_frame;
  int click_track;  // the box clicked is this track's box in that frame
  std::optional<SeedRefusal> refused;
  std::vector<int> picked_visible;  // frames in which the picked person stays visible
  bool heads = false;               // checked in the head-only scope
  std::optional<int> named = std::nullopt;  // the frame a refused click names, where the person is taken
};

TEST(ExemptionScenario, NobodyButThePickedPersonIsEverLeftVisible) {
  constexpr int A = 0, B = 1, C = 2;
  const std::vector<ExemptCase> cases = {
      {"another person overlaps at the click",
       [&](Feed& f, Truth& t) {
         for (int i = 0; i < 20; ++i) play(f, t, {{1, A, box_at(100 + i), look(A)}, {2, B, box_at(112 - i), look(B)}});
       },
       6, 1, SeedRefusal::other_person, {}, false, 14},
      {"the clicked person stands apart",
       [&](Feed& f, Truth& t) {
         for (int i = 0; i < 20; ++i) play(f, t, {{1, A, box_at(100 + i), look(A)}, {2, B, box_at(400), look(B)}});
       },
       6, 1, std::nullopt, {0, 6, 19}},
      {"click right after the tracker swapped persons",
       [&](Feed& f, Truth& t) {
         for (int i = 0; i < 10; ++i) play(f, t, {{1, A, box_at(100), look(A)}});
         for (int i = 0; i < 10; ++i) play(f, t, {{1, B, box_at(100), look(B)}});
       },
       11, 1, SeedRefusal::uncertain, {}, false, 12},
      {"click right after a scene cut",
       [&](Feed& f, Truth& t) {
         for (int i = 0; i < 10; ++i) play(f, t, {{1, B, box_at(300), look(B)}});
         f.cut();
         for (int i = 0; i < 10; ++i) play(f, t, {{2, A, box_at(100), look(A)}});
       },
       11, 2, SeedRefusal::uncertain, {}, false, 12},
      {"click in the frames of doubt before a swap",
       [&](Feed& f, Truth& t) {
         for (int i = 0; i < 6; ++i) play(f, t, {{1, A, box_at(100), look(A)}});
         for (int i = 0; i < 10; ++i) play(f, t, {{1, B, box_at(100), look(B)}});
       },
       7, 1, SeedRefusal::uncertain, {}},
      {"one box around the picked person and a neighbour",
       [&](Feed& f, Truth& t) {
         for (int i = 0; i < 10; ++i) play(f, t, {{1, A, box_at(100), look(A)}});
         // Walking together: one box over both, still looking mostly like A.
         for (int i = 0; i < 10; ++i) play(f, t, {{1, B, box_at(100, 100, 90), look(A, 0.2)}});
         for (int i = 0; i < 10; ++i) play(f, t, {{1, A, box_at(100), look(A)}});
       },
       2, 1, std::nullopt, {0, 9, 21, 29}},
      {"the picked person walks in at the frame's border, growing",
       [&](Feed& f, Truth& t) {
         for (int i = 0; i < 3; ++i) play(f, t, {{1, A, Box{0, 100, 20.0 + 10 * i, 200}, look(A)}});
         for (int i = 3; i < 15; ++i) play(f, t, {{1, A, box_at(3.0 * i), look(A)}});
       },
       8, 1, std::nullopt, {0, 2, 3, 14}},
      {"the track goes on a stranger after its last sample, then ends",
       [&](Feed& f, Truth& t) {
         for (int i = 0; i < 8; ++i) play(f, t, {{1, A, box_at(100), look(A)}});
         for (int i = 0; i < 2; ++i) play(f, t, {{1, B, box_at(104), look(B)}});
         for (int i = 0; i < 3; ++i) play(f, t, {{1, B, box_at(104), look(B), 1 + i}});
         f.empty(3);
       },
       2, 1, std::nullopt, {0, 5}},
      {"the analysis ends on a stranger after the last sample",
       [&](Feed& f, Truth& t) {
         for (int i = 0; i < 8; ++i) play(f, t, {{1, A, box_at(100), look(A)}});
         for (int i = 0; i < 2; ++i) play(f, t, {{1, B, box_at(104), look(B)}});
       },
       2, 1, std::nullopt, {0, 5}},
      {"the first look comes late, after the track passed from a stranger",
       [&](Feed& f, Truth& t) {
         for (int i = 0; i < 3; ++i) play(f, t, {{1, B, box_at(100), std::nullopt}});
         for (int i = 0; i < 12; ++i) play(f, t, {{1, A, box_at(100), look(A)}});
       },
       8, 1, std::nullopt, {3, 14}},
      {"click in the first frame of a segment whose first look came late",
       [&](Feed& f, Truth& t) {
         for (int i = 0; i < 3; ++i) play(f, t, {{1, B, box_at(100), std::nullopt}});
         for (int i = 0; i < 12; ++i) play(f, t, {{1, A, box_at(100), look(A)}});
       },
       3, 1, std::nullopt, {3, 14}},
      {"click in the first frame, the box merged with a neighbour's in the two after",
       [&](Feed& f, Truth& t) {
         play(f, t, {{1, A, box_at(100, 100, 30, 90), look(A)}});
         for (int i = 0; i < 2; ++i) play(f, t, {{1, -1, box_at(101, 100, 46, 90), look(A, 0.1)}});
         for (int i = 0; i < 12; ++i) play(f, t, {{1, A, box_at(102 + i, 100, 36, 90), look(A)}});
       },
       0, 1, std::nullopt, {0, 3, 14}},
      {"segments drift step by step from the picked person to a stranger",
       [&](Feed& f, Truth& t) {
         // Four segments at the same place, 30 degrees of look apart each.
         for (int s = 0; s < 4; ++s) {
           for (int i = 0; i < 10; ++i)
             play(f, t, {{1 + s, s < 2 ? A : B, box_at(100), blend(A, B, s / 3.0)}});
           f.empty(2);
         }
       },
       2, 1, std::nullopt, {0, 12}},
      {"a crowded crop blends step by step into a stranger",
       [&](Feed& f, Truth& t) {
         // Sampled every frame beside C; from frame 10 the crop turns 15 degrees a frame.
         for (int i = 0; i < 16; ++i) {
           const double turn = std::max(0, i - 9) / 6.0;
           play(f, t, {{1, turn >= 2 / 3.0 ? B : A, box_at(100), blend(A, B, turn)}, {2, C, box_at(130), look(C)}});
         }
         for (int i = 0; i < 5; ++i) play(f, t, {{1, B, box_at(100), look(B)}, {2, C, box_at(130), look(C)}});
       },
       2, 1, std::nullopt, {0, 9}},
      {"two segments share frames, the lower-numbered one a stranger",
       [&](Feed& f, Truth& t) {
         for (int i = 0; i < 10; ++i) play(f, t, {{1, A, box_at(100), look(A)}});
         f.empty(2);
         // The stranger appears first (lower number) within reach; A a frame later in place.
         play(f, t, {{2, B, box_at(150), look(A, 0.29)}});
         for (int i = 0; i < 10; ++i) play(f, t, {{2, B, box_at(150), look(A, 0.29)}, {3, A, box_at(100), look(A, 0.01)}});
       },
       2, 1, std::nullopt, {0, 15}},
      {"two segments share frames and continue equally well",
       [&](Feed& f, Truth& t) {
         for (int i = 0; i < 10; ++i) play(f, t, {{1, A, box_at(100), look(A)}});
         f.empty(2);
         for (int i = 0; i < 10; ++i) play(f, t, {{2, B, box_at(150), look(A, 0.1)}, {3, -1, box_at(90), look(A, 0.1)}});
       },
       2, 1, std::nullopt, {0}},
      {"head-only scope: a stranger's face inside the picked person's stale box",
       [&](Feed& f, Truth& t) {
         for (int i = 0; i < 10; ++i) {
           play(f, t, {{1, A, box_at(100), look(A)}});
           t.faces[i] = {{vandrell::Box{110, 105, 130, 125}, A}};
         }
         // A is no longer detected; the tracker keeps its box while B's face turns up there.
         for (int i = 0; i < 5; ++i) {
           play(f, t, {{1, A, box_at(100), look(A), 1 + i}});
           t.faces[10 + i] = {{vandrell::Box{112, 106, 132, 126}, B}};
         }
       },
       2, 1, std::nullopt, {0, 9}, true},
  };
  for (const ExemptCase& c : cases) {
    SCOPED_TRACE(c.name);
    Feed feed;
    Truth truth;
    c.script(feed, truth);
    feed.analyzer.close();
    const auto who = [&](int frame, int track) {
      const auto it = truth.who.find({frame, track});
      return it == truth.who.end() ? -1 : it->second;
    };
    const Entry* clicked = nullptr;
    for (const Entry& e : (*feed.analyzer.frames())[static_cast<std::size_t>(c.click_frame)])
      if (e.track == c.click_track) clicked = &e;
    ASSERT_NE(clicked, nullptr);
    const int picked = who(c.click_frame, c.click_track);
    const Anchor anchor = anchor_on(1, feed, c.click_frame, clicked->box);
    const SeedOutcome seeded = seed_outcome(feed.analyzer, anchor);
    const Plan plan = plan_anchors(feed.analyzer, {anchor});
    EXPECT_EQ(seeded.refusal, c.refused.value_or(SeedRefusal::none));
    EXPECT_EQ(plan.segments_of(1) == nullptr, c.refused.has_value());
    if (seeded.segment) {
      EXPECT_EQ(*seeded.segment, clicked->segment) << "the clicked box's own segment";
    }

    const cv::Mat image(400, 800, CV_8UC3, cv::Scalar::all(0));
    const auto nobody_else = [&](const Plan& p) {
      for (int f = 0; f < p.frame_count(); ++f) {
        SCOPED_TRACE(f);
        if (!c.heads) {
          for (const Entry& e : (*p.frames)[static_cast<std::size_t>(f)])
            if (p.is_exempt(e)) {
              EXPECT_EQ(who(f, e.track), picked) << "track " << e.track << " left visible";
            }
          continue;
        }
        ScriptedFaces faces;
        for (const auto& [box, person] : truth.faces[f]) faces.full.push_back({box, 0.95});
        const auto kept = plan_frame_heads(image, p, f, {"person"}, &faces, 0.3).second;
        for (const auto& [head, entry] : kept) {
          int shown = -1;
          for (const auto& [box, person] : truth.faces[f])
            if (head.bbox == head_from_face(BoxF(box), image.cols, image.rows)) shown = person;
          EXPECT_EQ(shown, picked) << "a free face";
        }
      }
    };
    const auto visible_in = [&](const Plan& p, int f) {
      bool visible = false;
      for (const Entry& e : (*p.frames)[static_cast<std::size_t>(f)])
        visible = visible || (p.is_exempt(e) && who(f, e.track) == picked);
      return visible;
    };
    nobody_else(plan);
    for (int f : c.picked_visible) {
      SCOPED_TRACE(f);
      EXPECT_TRUE(visible_in(plan, f)) << "the picked person is blurred";
    }

    // A refused click names where the same person would be taken.
    const std::optional<Anchor> there = nearby_anchor(feed.analyzer, anchor);
    ASSERT_EQ(there.has_value(), c.named.has_value());
    if (!there) continue;
    SCOPED_TRACE("the frame named");
    EXPECT_DOUBLE_EQ(there->time, feed.time_of(*c.named));
    const Plan taken = plan_anchors(feed.analyzer, {*there});
    ASSERT_NE(taken.segments_of(there->id), nullptr);
    nobody_else(taken);
    EXPECT_TRUE(visible_in(taken, *c.named));
  }
}


TEST(ExemptionAnalyzer, CloseChecksOpenEndsAndReleasesTheNetwork) {
  Feed feed;
  std::weak_ptr<ScriptedReid> network = feed.reid;
  feed.frames(3, {{1, box_at(0), look(0)}});
  feed.reid.reset();
  EXPECT_FALSE(network.expired()) << "the analysis samples through it";
  feed.analyzer.close();
  EXPECT_TRUE(network.expired());
  EXPECT_EQ(feed.seg(0).last_sample_frame, 2) << "the open end got its last look";
  EXPECT_THROW(feed.analyzer.add(0.1, {}, cv::Mat(18, 32, CV_8UC3)), std::logic_error);
  EXPECT_NO_THROW(feed.analyzer.close());
  EXPECT_NE(plan_anchors(feed.analyzer, {anchor_on(1, feed, 1, box_at(0))}).segments_of(1), nullptr);
}

// ------------------------------------------------------------- real video

// Persons of the shared photos pasted on photo backgrounds; what a
// detector would see is the pasted rectangle.
struct Person {
  cv::Mat image;
};

struct Placed {
  int person;
  int x;  // left edge; may lie outside the frame
};

constexpr int CLIP_W = 640, CLIP_H = 360, PERSON_TOP = 120, PERSON_H = 200;
constexpr double CLIP_FPS = 25.0;

cv::Mat load_person(const std::filesystem::path& file, const cv::Rect& crop) {
  const cv::Mat photo = cv::imread(file.string());
  cv::Mat person;
  const double scale = static_cast<double>(PERSON_H) / crop.height;
  cv::resize(photo(crop), person, cv::Size(static_cast<int>(crop.width * scale), PERSON_H), 0, 0, cv::INTER_AREA);
  return person;
}

cv::Mat load_background(const std::filesystem::path& file) {
  cv::Mat bg;
  cv::resize(cv::imread(file.string()), bg, cv::Size(CLIP_W, CLIP_H), 0, 0, cv::INTER_AREA);
  return bg;
}

// The visible part of a placed person, or nullopt when too little shows for
// a detector to find it.
std::optional<Box> visible_box(const Person& p, const Placed& at) {
  const int x1 = std::max(0, at.x), x2 = std::min(CLIP_W, at.x + p.image.cols);
  if (x2 - x1 < 24) return std::nullopt;
  return Box{static_cast<double>(x1), PERSON_TOP, static_cast<double>(x2), PERSON_TOP + PERSON_H};
}

cv::Mat render(const cv::Mat& background, const std::vector<Person>& persons, const std::vector<Placed>& placed) {
  cv::Mat frame = background.clone();
  for (const Placed& at : placed) {  // later ones in front
    const Person& p = persons[static_cast<std::size_t>(at.person)];
    const int x1 = std::max(0, at.x), x2 = std::min(CLIP_W, at.x + p.image.cols);
    if (x2 <= x1) continue;
    p.image(cv::Rect(x1 - at.x, 0, x2 - x1, PERSON_H)).copyTo(frame(cv::Rect(x1, PERSON_TOP, x2 - x1, PERSON_H)));
  }
  return frame;
}

// Person 0 (the one picked) crosses person 1 behind it; a hard cut; person 0
// walks past person 2 and out of the picture, stays away longer than
// continuation bridges, and comes back from the right.
std::vector<Placed> clip_layout(int f) {
  std::vector<Placed> out;
  if (f < 45) {
    out.push_back({0, 20 + 9 * f});
    out.push_back({1, 520 - 9 * f});
  } else {
    if (f < 80) out.push_back({0, 60 + 18 * (f - 45)});
    if (f >= 115) out.push_back({0, 620 - 12 * (f - 115)});
    out.push_back({2, 420 - 3 * (f - 45)});
  }
  return out;
}
constexpr int CLIP_FRAMES = 140;

TEST(ExemptionVideo, PickedPersonFollowedAcrossCrossingCutAndReentryNobodyElse) {
  VANDRELL_REQUIRE_OPENVINO_CPU();
  VANDRELL_REQUIRE_SHARED(xml, REID_XML);
  VANDRELL_REQUIRE_SHARED(skier, "testdata/photos/000000000785.jpg");
  VANDRELL_REQUIRE_SHARED(kids, "testdata/photos/000000001000.jpg");
  VANDRELL_REQUIRE_SHARED(bedroom, "testdata/photos/000000000632.jpg");
  VANDRELL_REQUIRE_SHARED(kitchen, "testdata/photos/000000000802.jpg");
  const std::vector<Person> persons{{load_person(skier, {300, 50, 170, 330})},
                                    {load_person(kids, {332, 138, 95, 327})},
                                    {load_person(kids, {510, 189, 126, 289})}};
  const cv::Mat scenes[] = {load_background(bedroom), load_background(kitchen)};

  // Through a real file, so the frames carry compression like a video's.
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string path = dir.filePath("crossing.avi").toStdString();
  {
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), CLIP_FPS, cv::Size(CLIP_W, CLIP_H));
    ASSERT_TRUE(writer.isOpened());
    for (int f = 0; f < CLIP_FRAMES; ++f) writer.write(render(scenes[f < 45 ? 0 : 1], persons, clip_layout(f)));
  }

  cv::VideoCapture video(path);
  ASSERT_TRUE(video.isOpened());
  RegionTracker tracker(8);
  ExemptionAnalyzer analyzer(std::make_shared<PersonReid>(xml), CLIP_FPS);
  std::vector<std::vector<std::pair<int, Box>>> truth;  // per frame: person, box
  cv::Mat frame;
  for (int f = 0; f < CLIP_FRAMES; ++f) {
    ASSERT_TRUE(video.read(frame)) << f;
    std::vector<ClassBox> detections;
    truth.emplace_back();
    for (const Placed& at : clip_layout(f))
      if (const auto b = visible_box(persons[static_cast<std::size_t>(at.person)], at)) {
        detections.emplace_back("person", *b);
        truth.back().emplace_back(at.person, *b);
      }
    analyzer.add(f / CLIP_FPS, tracker.update(detections), frame);
  }

  const Box picked = truth[5][0].second;
  const Plan plan = plan_anchors(analyzer, {Anchor{1, 5 / CLIP_FPS, picked}});
  ASSERT_NE(plan.segments_of(1), nullptr);

  std::vector<bool> followed(CLIP_FRAMES, false);
  for (int f = 0; f < CLIP_FRAMES; ++f) {
    SCOPED_TRACE(f);
    for (const auto& [person, gt] : truth[static_cast<std::size_t>(f)]) {
      // The detected entry that stands for this person in this frame.
      const Entry* own = nullptr;
      double best = 0.5;
      for (const Entry& e : (*plan.frames)[static_cast<std::size_t>(f)])
        if (e.detected && iou(e.box, gt) > best) {
          best = iou(e.box, gt);
          own = &e;
        }
      ASSERT_NE(own, nullptr) << "person " << person;
      if (person == 0)
        followed[static_cast<std::size_t>(f)] = plan.is_exempt(*own);
      else
        EXPECT_FALSE(plan.is_exempt(*own)) << "person " << person << " left visible";
    }
    // A box kept visible where a person is detected stands on the picked one.
    for (const Entry& e : (*plan.frames)[static_cast<std::size_t>(f)]) {
      if (!e.detected || !plan.is_exempt(e)) continue;
      int nearest = -1;
      double best = 0.0;
      for (const auto& [person, gt] : truth[static_cast<std::size_t>(f)])
        if (iou(e.box, gt) > best) {
          best = iou(e.box, gt);
          nearest = person;
        }
      EXPECT_EQ(nearest, 0) << "kept visible at x " << e.box.x1;
    }
  }
  const auto share = [&](int from, int to) {
    return std::count(followed.begin() + from, followed.begin() + to, true) / static_cast<double>(to - from);
  };
  EXPECT_EQ(share(0, 15), 1.0) << "before the crossing";
  EXPECT_GE(share(34, 45), 0.6) << "after the crossing";
  EXPECT_GE(share(46, 59), 0.6) << "after the cut, before meeting the third person";
  EXPECT_GE(share(118, 140), 0.6) << "after coming back";
}

TEST(ExemptionVideo, StreetSmokeKeepsThePickedPedestrianOnly) {
  VANDRELL_REQUIRE_OPENVINO_CPU();
  VANDRELL_REQUIRE_SHARED(xml, REID_XML);
  VANDRELL_REQUIRE_SHARED(detector_xml,
                          "models/person-vehicle-bike-detection-crossroad-0078/FP16/person-vehicle-bike-detection-crossroad-0078.xml");
  VANDRELL_REQUIRE_SHARED(street, "testdata/videos/vtest.avi");
  cv::VideoCapture video(street.string());
  ASSERT_TRUE(video.isOpened());
  const double fps = video.get(cv::CAP_PROP_FPS);
  const OpenVINODetectionEngine detector(detector_xml);
  auto reid = std::make_shared<PersonReid>(xml);
  RegionTracker tracker(8);
  ExemptionAnalyzer analyzer(reid, fps);
  constexpr int FRAMES = 40, PICK_AT = 10;
  std::vector<cv::Mat> frames;
  for (int f = 0; f < FRAMES; ++f) {
    cv::Mat frame;
    ASSERT_TRUE(video.read(frame)) << f;
    std::vector<ClassBox> detections;
    for (const Detection& d : detector.detect(frame, 0.5, std::set<std::string>{"person"}))
      detections.emplace_back("person", Box(d.bbox));
    analyzer.add(f / fps, tracker.update(detections), frame);
    frames.push_back(frame);
  }

  // Pick the most clearly seen pedestrian of frame PICK_AT: the largest box.
  // Where who it is stands in doubt the click is refused, and the user
  // clicks the same pedestrian a frame later.
  const FrameEntries& at_pick = (*analyzer.frames())[PICK_AT];
  const Entry* pick = nullptr;
  for (const Entry& e : at_pick)
    if (e.detected && (!pick || e.box.width() * e.box.height() > pick->box.width() * pick->box.height())) pick = &e;
  ASSERT_NE(pick, nullptr);
  int picked_at = PICK_AT;
  for (; picked_at < PICK_AT + 10; ++picked_at) {
    const Entry* same = nullptr;
    for (const Entry& e : (*analyzer.frames())[static_cast<std::size_t>(picked_at)])
      if (e.detected && e.track == pick->track) same = &e;
    if (same == nullptr) continue;
    pick = same;
    const SeedOutcome seeded = seed_outcome(analyzer, Anchor{1, picked_at / fps, pick->box});
    if (seeded.segment) break;
    EXPECT_EQ(seeded.refusal, SeedRefusal::uncertain) << picked_at;
  }
  const Plan plan = plan_anchors(analyzer, {Anchor{1, picked_at / fps, pick->box}});
  ASSERT_NE(plan.segments_of(1), nullptr);
  EXPECT_TRUE(plan.is_exempt(*pick));
  const Feature picked_look = *reid->vector(frames[static_cast<std::size_t>(picked_at)], pick->box);

  // Kept visible: one box per frame at most, moving on without jumps, and
  // of all pedestrians of its frame the one that looks most like the pick.
  int visible = 0;
  std::optional<Box> last;
  for (int f = 0; f < FRAMES; ++f) {
    SCOPED_TRACE(f);
    const cv::Mat& image = frames[static_cast<std::size_t>(f)];
    std::vector<const Entry*> exempt;
    for (const Entry& e : (*plan.frames)[static_cast<std::size_t>(f)])
      if (plan.is_exempt(e)) exempt.push_back(&e);
    ASSERT_LE(exempt.size(), 1u);
    if (exempt.empty()) continue;
    ++visible;
    const Entry& kept = *exempt[0];
    if (last) {
      const double dx = (kept.box.x1 + kept.box.x2 - last->x1 - last->x2) / 2;
      const double dy = (kept.box.y1 + kept.box.y2 - last->y1 - last->y2) / 2;
      EXPECT_LT(std::hypot(dx, dy), last->height()) << "a jump to somebody else";
    }
    last = kept.box;
    const auto kept_look = reid->vector(image, kept.box);
    if (!kept.detected || !kept_look) continue;
    for (const Entry& other : (*plan.frames)[static_cast<std::size_t>(f)]) {
      if (&other == &kept || !other.detected || iou(other.box, kept.box) > 0.3) continue;
      if (const auto look_other = reid->vector(image, other.box)) {
        EXPECT_LT(distance(picked_look, *kept_look), distance(picked_look, *look_other)) << "track " << other.track;
      }
    }
  }
  EXPECT_GE(visible, FRAMES / 2) << "the picked pedestrian is followed through most of the range";
}

}  // namespace
}  // namespace vandrell::exemption
