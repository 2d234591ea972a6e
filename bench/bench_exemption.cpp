// Person exemption: re-identification per crop, plan() over a long video's
// analysis, and the analyser's own cost per 1080p frame.
//   build/bench/bench_exemption
#include "bench_support.h"

#include "exemption/exemption_analyzer.h"
#include "exemption/exemption_planner.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>

namespace ex = vandrell::exemption;
using vandrell::bench::measure;
using vandrell::bench::report;

namespace {

constexpr int DIM = 256;  // the real network's vector length

// A unit look per identity, with a small deterministic wobble per frame.
ex::Feature look(int identity, int frame) {
  ex::Feature v(DIM, 0.0f);
  // The main component sits at the identity's own index. The synthetic analysis uses identities 0
  // to 31, whose wobble lands on 97 to 128, so different identities share no component and their
  // dot product is 0.
  v[static_cast<std::size_t>(identity % DIM)] = 1.0f;
  // The wobble runs from 0 to 0.3 over seven frames. At its largest, the look still has a cosine
  // of about 0.96 with the one without wobble (1 / sqrt(1.09)).
  v[static_cast<std::size_t>((identity + 97) % DIM)] = 0.05f * static_cast<float>(frame % 7);
  double n = 0;
  for (float x : v) n += static_cast<double>(x) * x;
  // The squared length is at least 1 because of the main component, so this never divides by zero.
  for (float& x : v) x = static_cast<float>(x / std::sqrt(n));
  return v;
}

// Stands in for the network: answers from a table set per frame.
class TableReid : public ex::Reidentifier {
 public:
  // Filled from outside before each add(); the image passed to vector() plays no part in the
  // answer.
  std::vector<std::pair<ex::Box, ex::Feature>> looks;
  std::optional<ex::Feature> vector(const cv::Mat&, const ex::Box& box) override {
    // The match is exact, so the table must hold the very box given to the analyser. A box changed
    // on the way finds no look.
    for (const auto& [b, f] : looks)
      if (b == box) return f;
    return std::nullopt;
  }
};

// 27,000 frames (15 minutes at 30 fps) with eight persons at a time: each
// place shows a track for 60 frames, then nobody for 12; every fourth track
// of a place is the same identity again, so re-entry has work to do.
constexpr int FRAMES = 27000, PLACES = 8, TRACK_LIFE = 60, TRACK_PERIOD = 72;

// All places drift right together by one pixel per frame and jump back after 72 frames. Boxes are
// 90 wide and 200 apart, so neighbours keep a gap of 110 and never overlap.
ex::Box place_box(int place, int frame) {
  const double x = 200.0 * place + (frame % TRACK_PERIOD);
  return {x, 300, x + 90, 520};
}

std::unique_ptr<ex::ExemptionAnalyzer> synthetic_analysis() {
  auto reid = std::make_shared<TableReid>();
  auto analyzer = std::make_unique<ex::ExemptionAnalyzer>(reid, 30.0);
  // One small flat picture serves every frame: the table needs no pixels, and the picture never
  // changes between frames. The boxes lie in a larger nominal frame, not within these 32 x 18
  // pixels.
  const cv::Mat tiny(18, 32, CV_8UC3, cv::Scalar::all(90));
  for (int f = 0; f < FRAMES; ++f) {
    std::vector<ex::Tracked> tracked;
    // Boxes repeat every 72 frames, and the first match wins. Without the clear, frame 72 at place
    // 0 would get the look of identity 0 from frame 0 instead of that of identity 8.
    reid->looks.clear();
    for (int p = 0; p < PLACES; ++p) {
      const int n = f / TRACK_PERIOD;
      if (f % TRACK_PERIOD >= TRACK_LIFE) continue;
      const ex::Box box = place_box(p, f);
      // Track ids start at 1 and are never reused: period 1 at place 2 gives 1 + 8 + 2 = 11. The
      // 375 periods make 3,000 tracks.
      tracked.push_back({1 + n * PLACES + p, "person", box, 0});
      // Place 3 shows identities 3, 11, 19 and 27 in turn, then 3 again from frame 288 under a new
      // track id.
      reid->looks.emplace_back(box, look(p + PLACES * (n % 4), f));
    }
    // Called for empty frames as well, so that the gaps are part of the analysis and the frame
    // count reaches 27,000.
    analyzer->add(f / 30.0, tracked, tiny);
  }
  return analyzer;
}

void bench_reid() {
  const auto root = vandrell::bench::shared_dir();
  const auto xml = root / "models/person-reidentification-retail-0286/FP16/person-reidentification-retail-0286.xml";
  const cv::Mat photo = cv::imread((root / "testdata/photos/000000000785.jpg").string());
  if (photo.empty() || !std::filesystem::exists(xml)) {
    std::printf("re-identification: skipped (model or photo missing under %s)\n", root.c_str());
    return;
  }
  ex::PersonReid reid(xml);
  const ex::Box box{300, 50, 470, 380};
  // Allocated once outside the timed body, so the preparation figure holds no allocation of this
  // buffer.
  std::vector<float> input(3 * 256 * 128);
  const auto prep = measure([&] {
    const auto crop = ex::detail::reid_crop(box, photo.cols, photo.rows);
    ex::detail::reid_input(photo(*crop), input.data());
  }, 200, 10);
  const auto full = measure([&] { (void)reid.vector(photo, box); }, 200, 10);
  report("re-identification: crop and input only", prep);
  report("re-identification: vector() per crop", full);
  std::printf("  vector() / input preparation: %.1f\n", full.median_ms / prep.median_ms);
}

void bench_plan() {
  const auto start = std::chrono::steady_clock::now();
  const auto analyzer = synthetic_analysis();
  const double build_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("synthetic analysis: %d frames, %zu segments (built in %.0f ms)\n", analyzer->frame_count(),
              analyzer->segments().size(), build_ms);

  // The anchor repeats the box and time of the synthetic frame, so the frame must be one where the
  // place shows somebody: frame % 72 below 60.
  const auto anchor = [](int id, int place, int frame) {
    return ex::Anchor{id, frame / 30.0, place_box(place, frame)};
  };
  const std::vector<ex::Anchor> one{anchor(1, 3, 5)};
  // Frames 5, 13000 and 26000 fall on positions 5, 40 and 8 of their periods, so each click has a
  // person under it. They are three different identities: 3, 6 and 8.
  const std::vector<ex::Anchor> three{anchor(1, 3, 5), anchor(2, 6, 13000), anchor(3, 0, 26000)};
  ex::Plan plan = plan_anchors(*analyzer, one);
  std::printf("  one anchor frees %zu segments\n", plan.exempt.size());

  // Measured on the plan with one anchor, before the three-anchor run below replaces it.
  const auto pass = measure([&] { (void)plan.exempt_frames(); }, 20, 2);
  const auto plan_one = measure([&] { plan = plan_anchors(*analyzer, one); }, 20, 2);
  const auto plan_three = measure([&] { plan = plan_anchors(*analyzer, three); }, 10, 1);
  report("plan: one pass over all entries (exempt_frames)", pass);
  report("plan: plan() with one anchor", plan_one);
  report("plan: plan() with three anchors", plan_three);
  std::printf("  plan(one) / entry pass: %.1f\n", plan_one.median_ms / pass.median_ms);
}

void bench_analyzer_frame() {
  cv::Mat frame(1080, 1920, CV_8UC3);
  cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(255));
  cv::Mat other = frame.clone();
  cv::GaussianBlur(other, other, cv::Size(5, 5), 0);
  // Ten persons, two of them overlapping (sampled every frame).
  std::vector<ex::Tracked> tracked;
  for (int p = 0; p < 10; ++p) {
    // Person 1 moves from x = 150 to 90 and so overlaps person 0 (0 to 100) by 10 pixels. The
    // others stay 50 apart.
    const double x = 150.0 * p + (p == 1 ? -60 : 0);
    tracked.push_back({p + 1, "person", {x, 400, x + 100, 700}, 0});
  }
  auto reid = std::make_shared<TableReid>();
  // Filled once, since the boxes stay the same in every timed frame.
  for (int p = 0; p < 10; ++p) reid->looks.emplace_back(tracked[static_cast<std::size_t>(p)].box, look(p, 0));

  const auto grey = measure([&] {
    cv::Mat g, small;
    cv::cvtColor(frame, g, cv::COLOR_BGR2GRAY);
    cv::resize(g, small, cv::Size(32, 18), 0, 0, cv::INTER_AREA);
  }, 200, 5);
  ex::ExemptionAnalyzer analyzer(reid, 30.0);
  // Counts across warm-up and timed runs, so timestamps keep rising through all the add() calls on
  // this one analyser.
  int i = 0;
  const auto add = measure([&] {
    const cv::Mat& image = i % 2 ? frame : other;  // alternate, so every other frame is a cut
    analyzer.add(i / 30.0, tracked, image);
    ++i;
  }, 200, 5);
  report("analyser: grey thumbnail of a 1080p frame alone", grey);
  report("analyser: add() per 1080p frame, 10 persons, table re-identification", add);
  std::printf("  add() / grey thumbnail: %.2f\n", add.median_ms / grey.median_ms);
}

}  // namespace

int main() {
  bench_reid();
  bench_plan();
  bench_analyzer_frame();
  return 0;
}
