// Person exemption on the shared street video with the real detector and
// re-identification: how boxes of one track change size from frame to frame
// (the bound of a sudden jump), and what clicks on every detected person in
// every 10th of the first 300 frames give.
//   build/bench/bench_exemption_street [VIDEO [crossroad]]
// (YOLOX-nano by default; "crossroad" takes the OpenVINO person-vehicle-bike
// detector instead.)
#include "bench_support.h"

#include "core/engine_factory.h"
#include "core/exemption.h"
#include "core/openvino_detector.h"
#include "core/settings.h"
#include "core/video_processor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>

namespace ex = vandrell::exemption;

namespace {

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t at = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[at];
}

// Size and aspect change of each detected person box against the same
// track's box in the frame before, both detected: |ln| of the ratios.
void jump_figures(const ex::Frames& frames) {
  std::vector<double> size, aspect;
  std::map<int, ex::Box> previous;  // track -> its detected box in the frame before
  for (const ex::FrameEntries& entries : frames) {
    std::map<int, ex::Box> now;
    for (const ex::Entry& e : entries) {
      if (e.class_name != "person" || !e.detected) continue;
      now[e.track] = e.box;
      const auto it = previous.find(e.track);
      if (it == previous.end()) continue;
      const ex::Box& a = it->second;
      const double rw = std::abs(std::log(e.box.width() / a.width()));
      const double rh = std::abs(std::log(e.box.height() / a.height()));
      size.push_back(std::max(rw, rh));
      aspect.push_back(std::abs(std::log((e.box.width() / e.box.height()) / (a.width() / a.height()))));
    }
    previous = std::move(now);
  }
  std::printf("box changes of one track between consecutive detected frames: %zu pairs\n", size.size());
  for (const double p : {0.5, 0.9, 0.99, 0.999, 1.0})
    std::printf("  p%-5g size x%.3f  aspect x%.3f\n", p * 100, std::exp(percentile(size, p)),
                std::exp(percentile(aspect, p)));
  for (const double bound : {1.25, 1.35, 1.5, 1.75})
    std::printf("  above x%.2f: size %ld, aspect %ld\n", bound,
                std::count_if(size.begin(), size.end(), [&](double v) { return v > std::log(bound); }),
                std::count_if(aspect.begin(), aspect.end(), [&](double v) { return v > std::log(bound); }));
}

}  // namespace

int main(int argc, char** argv) {
  const auto shared = vandrell::bench::shared_dir();
  const std::filesystem::path video = argc > 1 ? argv[1] : shared / "testdata/videos/vtest.avi";
  const auto yolox = shared / "models/yolox/yolox_nano.onnx";
  const auto reid_xml = shared / "models" / ex::REID_MODEL_NAME / "FP16" / (std::string(ex::REID_MODEL_NAME) + ".xml");
  if (!std::filesystem::exists(video) || !std::filesystem::exists(yolox) || !std::filesystem::exists(reid_xml)) {
    std::fprintf(stderr, "needs %s, %s and %s\n", video.c_str(), yolox.c_str(), reid_xml.c_str());
    return 1;
  }
  vandrell::Settings settings;
  auto [engine, status] = vandrell::detail::select_engine(yolox, "cpu", shared / "models", {});
  if (argc > 2 && std::string(argv[2]) == "crossroad") {
    const auto xml = shared / "models/person-vehicle-bike-detection-crossroad-0078/FP16/"
                              "person-vehicle-bike-detection-crossroad-0078.xml";
    engine = std::make_shared<vandrell::OpenVINODetectionEngine>(xml);
    status = "OpenVINO crossroad-0078";
  }
  const auto started = std::chrono::steady_clock::now();
  const auto analysis = vandrell::detail::analyze_video_with(
      video, engine, settings, {}, std::nullopt, [&] { return std::make_shared<ex::PersonReid>(reid_xml); });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!analysis) return 1;
  const ex::ExemptionAnalyzer& analyzer = *analysis->analyzer;
  const ex::Frames& frames = *analyzer.frames();
  std::printf("engine %s; %d frames analysed in %.1f s; %zu segments\n", status.c_str(), analyzer.frame_count(),
              seconds, analyzer.segments().size());
  jump_figures(frames);

  int clicks = 0, refused = 0, several = 0;
  long long visible = 0;
  std::map<std::string, int> reasons;
  for (int f = 0; f < std::min(300, analyzer.frame_count()); f += 10) {
    for (const ex::Entry& e : frames[static_cast<std::size_t>(f)]) {
      if (e.class_name != "person" || !e.detected) continue;
      ++clicks;
      const ex::Anchor anchor{clicks, analysis->frame_time(f), e.box};
      const ex::Plan plan = analyzer.plan({anchor});
      const std::set<int>* mine = plan.segments_of(anchor.id);
      if (mine == nullptr) {
        ++refused;
        ++reasons[ex::refusal_text(analyzer.seed_outcome(anchor).refusal)];
        continue;
      }
      // Members that share frames can only come from a seed of several segments.
      bool overlapping = false;
      for (int a : *mine)
        for (int b : *mine) {
          const auto& sa = analyzer.segments()[static_cast<std::size_t>(a)];
          const auto& sb = analyzer.segments()[static_cast<std::size_t>(b)];
          if (a < b && sa.first_frame <= sb.last_frame && sb.first_frame <= sa.last_frame) overlapping = true;
        }
      several += overlapping ? 1 : 0;
      const std::vector<bool> marks = plan.exempt_frames();
      visible += std::count(marks.begin(), marks.end(), true);
    }
  }
  const int accepted = clicks - refused;
  std::printf("clicks %d: refused %d, seeding several segments %d; picked person visible %.1f frames on average "
              "(over accepted clicks)\n",
              clicks, refused, several, accepted > 0 ? static_cast<double>(visible) / accepted : 0.0);
  for (const auto& [text, n] : reasons) std::printf("  %3d x %s\n", n, text.c_str());
  return 0;
}
