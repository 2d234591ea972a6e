#include "pipeline/held_regions.h"

#include "anonymise/head_mode.h"
#include "anonymise/image_processor.h"
#include "pipeline/frame_loop.h"
#include "support/media_fixtures.h"
#include "support/video_fakes.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vandrell {
namespace {

using exemption::Entry;
using exemption::Plan;
using testing::FakeWriter;
using testing::make_plan;
using testing::RedSquareEngine;
using testing::WriterLog;

constexpr double FPS = 10.0;  // regions held 5 frames each way
constexpr int W = 96;
constexpr int H = 64;

// A plan over the red clip: a walker seen in 10..16 but for 13, a kept
// person in 8..20 (carried, not seen, in 15), a vehicle seen in 28 only.
Plan street_plan() {
  std::vector<std::vector<Entry>> frames(30);
  for (int k = 10; k <= 16; ++k) {
    if (k == 13) continue;
    const double x = 4.0 + 2.0 * (k - 10);
    frames[k].push_back(Entry{1, {x, 10.0, x + 14.0, 40.0}, 1, "person"});
  }
  for (int k = 8; k <= 20; ++k) frames[k].push_back(Entry{2, {66.0, 12.0, 90.0, 50.0}, 2, "person", k != 15});
  frames[28].push_back(Entry{3, {30.0, 44.0, 50.0, 60.0}, 3, "vehicle"});
  return make_plan(std::move(frames), {2});
}

class HeldRegionsTest : public testing::RedSquareClip {};

// What the window shows for plan frame `k` of `frames`: its own plan boxes
// and the held ones; in the head-only scope the heads searched in the frames
// around, as the window's scrub worker does.
cv::Mat shown(const std::vector<cv::Mat>& frames, const Plan& plan, int k, const Settings& s, const MaskSet* masks,
              const FrameRange& pass) {
  const cv::Mat& source = frames[static_cast<size_t>(k)];
  const int w = source.cols;
  const int h = source.rows;
  const FramesByNumber around = [&frames](long long f) -> std::optional<cv::Mat> {
    if (f < 0 || f >= static_cast<long long>(frames.size())) return std::nullopt;
    return frames[static_cast<size_t>(f)];
  };
  if (s.head_only()) {
    // Heads are anonymised as the export lays them, its own and the held ones in its order.
    const std::vector<Box> boxes =
        plan_frame_boxes(plan, k, s, w, h, FPS, masks, {1.0, 1.0}, pass.first, pass.last, around, get_face_detector());
    return process_image(source, nullptr, s, masks, std::vector<Detection>{}, boxes).image;
  }
  std::vector<Detection> own;
  for (const Entry& e : (*plan.frames)[k])
    if (!plan.is_exempt(e) && s.enabled_classes().count(e.class_name)) {
      own.push_back(detail::plan_detection(e, 1.0, 1.0, w, h));
    }
  const std::vector<Box> held = plan_held_boxes(plan, k, s, w, h, FPS, masks, {1.0, 1.0}, pass.first, pass.last);
  return process_image(source, nullptr, s, masks, own, merge_overlapping_boxes(held)).image;
}

struct PreviewCase {
  const char* name;
  Settings settings;
  const MaskSet* masks;
  std::optional<FrameRange> range;
};

// Every frame of each case's export (`plan` over `clip`, whose decoded
// frames are `frames`) against what the window shows for it, all alike;
// `kept`, where given, stays as decoded in every frame but `doubt`.
void expect_preview_is_export(const std::filesystem::path& clip, const std::vector<cv::Mat>& frames,
                              const Plan& plan, const std::vector<PreviewCase>& cases,
                              std::optional<cv::Rect> kept = std::nullopt, long long doubt = -1) {
  const auto count = static_cast<long long>(frames.size());
  for (const PreviewCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<WriterLog>();
    OpenedVideo v = open_video(clip);
    const long long total = c.range ? c.range->last - c.range->first + 1 : count;
    ASSERT_EQ(render_frames(std::move(v.capture), v.rotation, v.width, v.height, std::make_unique<FakeWriter>(log),
                             std::make_shared<RedSquareEngine>(), c.settings, nullptr, total, c.masks, &plan, c.range,
                             true, nullptr, nullptr, FPS, testing::on_lanes(0)),
              total);
    const FrameRange pass = c.range.value_or(FrameRange{0, count - 1});
    ASSERT_EQ(log->frames.size(), static_cast<size_t>(total));
    bool any_held = false;
    std::vector<long long> differing;
    for (long long k = pass.first; k <= pass.last; ++k) {
      SCOPED_TRACE(k);
      const cv::Mat& exported = log->frames[static_cast<size_t>(k - pass.first)];
      const cv::Mat preview = shown(frames, plan, static_cast<int>(k), c.settings, c.masks, pass);
      if (cv::norm(preview, exported, cv::NORM_INF) > 0.0) differing.push_back(k);
      any_held = any_held || !plan_held_boxes(plan, k, c.settings, v.width, v.height, FPS, c.masks, {1.0, 1.0},
                                              pass.first, pass.last)
                                  .empty();
      // The kept person stays visible: inside its box, away from the walker, nothing changes.
      if (kept && k != doubt) {
        EXPECT_EQ(cv::norm(preview(*kept), frames[static_cast<size_t>(k)](*kept), cv::NORM_INF), 0.0);
      }
    }
    EXPECT_TRUE(differing.empty()) << differing.size() << " frames differ, the first " << differing.front();
    EXPECT_TRUE(any_held);
  }
}

TEST_F(HeldRegionsTest, PlanFramesShowWhatTheExportWrites) {
  const Plan plan = street_plan();
  Settings pixelated;
  pixelated.method = "pixelate";
  MaskSet deselect;  // the walker's early boxes deselected: never covered, so never held
  deselect.keep_rects.push_back({0.0, 0.0, 20.0 / W, 1.0});
  expect_preview_is_export(clip(), reference_, plan,
                           {
                               {"whole persons", Settings{}, nullptr, std::nullopt},
                               {"a range", Settings{}, nullptr, FrameRange{12, 28}},
                               {"a range beside the sightings", Settings{}, nullptr, FrameRange{17, 24}},
                               {"pixelated, protection area", pixelated, &deselect, std::nullopt},
                           },
                           cv::Rect(70, 16, 18, 30), 15);
}

// The head-only scope on a clip of real faces (a photo panned across): the
// heads the window shows held over the frames around a person's sightings
// are the export's, found by the same face search.
TEST(HeldRegionsFaces, HeadOnlyPlanFramesShowWhatTheExportWrites) {
  VANDRELL_REQUIRE_SHARED(photo, "testdata/photos/000000000872.jpg");
  QTemporaryDir dir;
  const std::filesystem::path clip = std::filesystem::path(dir.path().toStdString()) / "faces.mkv";
  constexpr int FRAMES = 30;
  constexpr int CROP_X = 150;
  constexpr int CROP_Y = 80;
  testing::checked_run("ffmpeg -v error -y -loop 1 -framerate 10 -i " + testing::quoted(photo) +
                       " -vf 'crop=320:240:" + std::to_string(CROP_X) + "+n:" + std::to_string(CROP_Y) +
                       "' -frames:v " + std::to_string(FRAMES) + " -c:v ffv1 -pix_fmt bgr0 " + testing::quoted(clip));
  std::vector<cv::Mat> frames;
  {
    OpenedVideo v = open_video(clip);
    for (cv::Mat f; v.capture->read(f); f = cv::Mat()) frames.push_back(f);
  }
  ASSERT_EQ(frames.size(), static_cast<size_t>(FRAMES));
  // The two persons of the photo, around their faces: the left one seen in
  // 10..16 but for 13, the right one kept visible throughout.
  const auto person = [&](double fx1, double fy1, double fx2, int k) {
    const double dx = CROP_X + static_cast<double>(k);
    return BoxF(fx1 - 20 - dx, fy1 - 10 - CROP_Y, fx2 + 20 - dx, 239.0);
  };
  std::vector<std::vector<Entry>> entries(FRAMES);
  for (int k = 0; k < FRAMES; ++k) {
    if (k >= 10 && k <= 16 && k != 13) entries[k].push_back(Entry{1, person(209, 162, 248, k), 1, "person"});
    entries[k].push_back(Entry{2, person(337, 121, 368, k), 2, "person"});
  }
  const Plan plan = make_plan(std::move(entries), {2});
  // The face search finds the faces in these frames, or the case shows nothing.
  ASSERT_NE(get_face_detector(), nullptr) << "the face model is part of the repository";
  Settings head_only;
  head_only.person_scope = QString::fromUtf8(PERSON_SCOPE_HEAD);
  // Heads estimated instead of searched would differ in most frames.
  expect_preview_is_export(clip, frames, plan,
                           {
                               {"heads only", head_only, nullptr, std::nullopt},
                               {"heads only, a range beside the sightings", head_only, nullptr, FrameRange{17, 24}},
                           });
}

TEST_F(HeldRegionsTest, HeldBesideTheSightingsOfPlanFrames) {
  const Plan plan = street_plan();
  const Settings s;
  const auto held = [&](long long k) { return plan_held_boxes(plan, k, s, W, H, FPS, nullptr, {1.0, 1.0}, 0, 29); };
  // The walker: held 5 frames before 10 and after 16, across 13; seen frames decide their own box.
  for (long long k : {5LL, 9LL, 13LL, 17LL, 21LL}) EXPECT_EQ(held(k).size(), 1u) << k;
  for (long long k : {4LL, 10LL, 12LL, 16LL, 22LL}) EXPECT_TRUE(held(k).empty()) << k;
  // Across the gap halfway between its neighbours' boxes; after its last moving on
  // while still covering where it was last seen.
  const Box across = held(13).front();
  const auto own = [&](int k) {
    return boxes_for_anonymization({detail::plan_detection((*plan.frames)[k][0], 1.0, 1.0, W, H)}, W, H, s).front();
  };
  EXPECT_EQ(across.x1 + across.x2, (own(12).x1 + own(12).x2 + own(14).x1 + own(14).x2) / 2);
  EXPECT_EQ(held(18).front().x1, own(16).x1);
  EXPECT_GT(held(18).front().x2, own(16).x2);
  // The vehicle seen only in 28: held from 23, standing still; outside the pass nothing is held.
  EXPECT_EQ(held(23), std::vector<Box>{own(28)});
  // An export of a range sees the frames beyond its end: the vehicle is held there too.
  EXPECT_EQ(plan_held_boxes(plan, 23, s, W, H, FPS, nullptr, {1.0, 1.0}, 0, 27), std::vector<Box>{own(28)});
  EXPECT_TRUE(plan_held_boxes(plan, 23, s, W, H, FPS, nullptr, {1.0, 1.0}, 24, 29).empty());
  EXPECT_TRUE(plan_held_boxes(plan, 40, s, W, H, FPS, nullptr, {1.0, 1.0}, 0, 60).empty());
  // Scaled into a frame half the plan's size.
  const std::vector<Box> half = plan_held_boxes(plan, 23, s, W / 2, H / 2, FPS, nullptr, {0.5, 0.5}, 0, 29);
  ASSERT_EQ(half.size(), 1u);
  EXPECT_NEAR(half[0].x1, own(28).x1 / 2, 1);
  EXPECT_NEAR(half[0].y2, own(28).y2 / 2, 1);
}

TEST(DetectedHeldBoxes, TheTrackerLinksTheFramesAround) {
  const Settings s;
  const auto seen = [](int x) { return std::vector<Detection>{Detection{0, "person", 0.9, Box{x, 10, x + 12, 40}}}; };
  // Frames 20..26: seen in 23 and 24 only.
  const std::vector<std::vector<Detection>> around{{}, {}, {}, seen(30), seen(32), {}, {}};
  EXPECT_EQ(detected_held_boxes(around, 20, 22, s, W, H, FPS).size(), 1u);
  EXPECT_EQ(detected_held_boxes(around, 20, 26, s, W, H, FPS).size(), 1u);
  EXPECT_TRUE(detected_held_boxes(around, 20, 23, s, W, H, FPS).empty());
  // Before the first sighting it moves as the track moved after it.
  const Box before = detected_held_boxes(around, 20, 22, s, W, H, FPS).front();
  const Box at = boxes_for_anonymization(seen(30), W, H, s).front();
  EXPECT_LT(before.x1, at.x1);
  EXPECT_TRUE(detected_held_boxes(around, 20, 27, s, W, H, FPS).empty());  // not among the frames given
}

}  // namespace
}  // namespace vandrell
