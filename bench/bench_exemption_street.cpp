// Person exemption on the shared street video with the real detectors and
// re-identification, for both engines (YOLOX nano on ONNX Runtime, and the
// OpenVINO fallback):
// - the whole-video analysis on the detection lanes, the same analysis frame
//   by frame on the one engine with the network on the inference budget (as
//   it ran before the lanes), the plain export of the same clip (no
//   picked persons) and the export of one picked person from the analysis
//   just made (as the window exports after a click), in alternating rounds so that a change of the machine's
//   load hits all three; medians by wall time, ratios to the export of the
//   same round, processor time and the process's peak memory during each;
//   and the peak of the analysis of the first 200 frames against the whole;
// - a plan per click: a click on every detected person in every 10th of the
//   first 300 frames, each planned alone; how many are refused, why, and how
//   many of the refused name a nearby frame where the person would be taken;
// - how boxes of one track change size from frame to frame (the bound of a
//   sudden jump).
//   build/bench/bench_exemption_street [VIDEO] [--engine nano|openvino|both] [--rounds N]
//                                      [--clicks-only]
// (--clicks-only: one analysis per engine and the click figures, no timing.)
#include "bench_support.h"

#include "detect/engine_factory.h"
#include "media/media_input.h"
#include "runtime/inference_runtime.h"
#include "detect/openvino_detector.h"
#include "encode/video_encoder.h"
#include "exemption/exemption_analyzer.h"
#include "exemption/exemption_planner.h"
#include "media/ffmpeg.h"
#include "pipeline/frame_pipeline.h"
#include "pipeline/video_processor.h"
#include "services/settings.h"

#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

namespace ex = vandrell::exemption;
namespace fs = std::filesystem;
using vandrell::bench::cpu_now;
using vandrell::bench::CpuTime;
using vandrell::bench::seconds_since;
using Clock = std::chrono::steady_clock;

namespace {

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t at = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[at];
}

// Peak resident memory since it was reset (VmHWM after /proc/self/clear_refs), in MB.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
double status_mb(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key)) / 1024.0;
  return 0.0;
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

struct Measured {
  double wall = 0;
  double cpu = 0;
  double peak_mb = 0;  // of the whole process, during the body
};

template <class F>
Measured measured(F&& body) {
  reset_peak();
  const CpuTime cpu = cpu_now();
  const auto start = Clock::now();
  body();
  const double wall = seconds_since(start);
  return {wall, cpu_now().self - cpu.self, status_mb("VmHWM:")};
}

Measured median(std::vector<Measured> runs) {
  std::sort(runs.begin(), runs.end(), [](const Measured& a, const Measured& b) { return a.wall < b.wall; });
  return runs[runs.size() / 2];
}

// The first click in the first 300 frames that the analysis takes: the person
// a user picks before exporting.
std::optional<ex::Anchor> first_taken_click(const vandrell::VideoAnalysis& analysis) {
  const ex::ExemptionAnalyzer& analyzer = *analysis.analyzer;
  const ex::Frames& frames = *analyzer.frames();
  for (int f = 0; f < std::min(300, analyzer.frame_count()); f += 10)
    for (const ex::Entry& e : frames[static_cast<std::size_t>(f)]) {
      if (e.class_name != "person" || !e.detected) continue;
      const ex::Anchor anchor{1, analysis.frame_time(f), e.box};
      if (plan_anchors(analyzer, {anchor}).segments_of(anchor.id) != nullptr) return anchor;
    }
  return std::nullopt;
}

// Clicks on every detected person in every 10th of the first 300 frames.
void click_figures(const vandrell::VideoAnalysis& analysis) {
  const ex::ExemptionAnalyzer& analyzer = *analysis.analyzer;
  const ex::Frames& frames = *analyzer.frames();
  int clicks = 0, refused = 0, named = 0, named_taken = 0, several = 0;
  long long visible = 0;
  std::vector<double> plan_ms;
  std::map<std::string, int> reasons;
  for (int f = 0; f < std::min(300, analyzer.frame_count()); f += 10) {
    for (const ex::Entry& e : frames[static_cast<std::size_t>(f)]) {
      if (e.class_name != "person" || !e.detected) continue;
      ++clicks;
      const ex::Anchor anchor{clicks, analysis.frame_time(f), e.box};
      const auto started = Clock::now();
      const ex::Plan plan = plan_anchors(analyzer, {anchor});
      plan_ms.push_back(1000.0 * seconds_since(started));
      const std::set<int>* mine = plan.segments_of(anchor.id);
      if (mine == nullptr) {
        ++refused;
        const ex::SeedOutcome why = seed_outcome(analyzer, anchor);
        ++reasons[ex::refusal_text(why.refusal)];
        if (const std::optional<ex::Anchor> there = nearby_anchor(analyzer, anchor)) {
          ++named;
          // The frame named must take the person when clicked there.
          named_taken += plan_anchors(analyzer, {*there}).segments_of(there->id) != nullptr ? 1 : 0;
        }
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
              "(over accepted clicks); plan per click median %.2f ms, max %.2f ms\n",
              clicks, refused, several, accepted > 0 ? static_cast<double>(visible) / accepted : 0.0,
              percentile(plan_ms, 0.5), percentile(plan_ms, 1.0));
  for (const auto& [text, n] : reasons) std::printf("  %3d x %s\n", n, text.c_str());
  std::printf("  refused clicks that name a nearby frame: %d (taken when clicked there: %d)\n", named, named_taken);
}

}  // namespace

int main(int argc, char** argv) {
  vandrell::quiet_media_libraries();
  const auto shared = vandrell::bench::shared_dir();
  fs::path video = shared / "testdata/videos/vtest.avi";
  std::string which = "both";
  int rounds = 3;
  bool clicks_only = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--engine") && i + 1 < argc) {
      which = argv[++i];
    } else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--clicks-only")) {
      clicks_only = true;
    } else if (argv[i][0] != '-') {
      video = argv[i];
    } else {
      std::fprintf(stderr, "usage: bench_exemption_street [VIDEO] [--engine nano|openvino|both] [--rounds N] "
                           "[--clicks-only]\n");
      return 2;
    }
  }
  const auto yolox = shared / "models/yolox/yolox_nano.onnx";
  const auto reid_xml = shared / "models" / ex::REID_MODEL_NAME / "FP16" / (std::string(ex::REID_MODEL_NAME) + ".xml");
  if (!fs::exists(video) || !fs::exists(yolox) || !fs::exists(reid_xml) || !vandrell::find_ffmpeg()) {
    std::fprintf(stderr, "needs FFmpeg, %s, %s and %s\n", video.c_str(), yolox.c_str(), reid_xml.c_str());
    return 1;
  }
  QTemporaryDir tmp;
  const fs::path out = fs::path(tmp.path().toStdString()) / "export.mp4";
  vandrell::WriterOptions x264;
  x264.encoders = {{"libx264", {"-preset", "veryfast", "-crf", "23"}}};
  const vandrell::Settings settings;
  // The analysis is the product's own: analyze_video, as the window calls it.
  const auto analyse = [&](const std::shared_ptr<const vandrell::DetectionEngine>& engine,
                           const std::optional<vandrell::FrameRange>& range = std::nullopt) {
    return vandrell::analyze_video(video, engine, settings, {}, range);
  };
  // Frame by frame as the analysis ran before the lanes: the network on the inference budget.
  const auto budget_reid = [&] { return std::make_shared<ex::PersonReid>(reid_xml); };
  vandrell::VideoJobOptions inline_lanes;  // the detector inline, as before the lanes
  inline_lanes.lanes = vandrell::DetectLanes{0, 0};

  std::vector<std::pair<std::string, std::shared_ptr<const vandrell::DetectionEngine>>> engines;
  if (which != "openvino") engines.emplace_back("YOLOX nano, ONNX", vandrell::detail::select_engine(yolox, "cpu", shared / "models", {}).engine);
  if (which != "nano")
    engines.emplace_back("OpenVINO", std::make_shared<vandrell::OpenVINODetectionEngine>(
                                         vandrell::OpenVINODetectionEngine::find_model(shared / "models")));
  const vandrell::DetectLanes lanes = vandrell::video_detect_lanes_in_use();
  std::printf("%s; %d processors, detection lanes %d of %d threads, inference threads %d, re-identification "
              "%d looks at once of one thread, the next frame's fetched ahead; libx264 veryfast as the export's "
              "writer; median of %d rounds\n",
              video.filename().c_str(), vandrell::available_processors(), lanes.lanes, lanes.threads,
              vandrell::inference_threads(), std::min(lanes.lanes, 3), rounds);
  std::printf("| engine | analysis | analysis CPU | plain export | export CPU | analysis / export | frame by frame | "
              "its CPU | frame by frame / export | export of a picked person | (analysis + it) / export | "
              "peak memory: analysis, frame by frame, export |\n");
  std::vector<std::pair<std::string, vandrell::VideoAnalysis>> kept;
  for (const auto& [name, engine] : engines) {
    if (clicks_only) {
      auto analysis = analyse(engine);
      if (!analysis) return 1;
      kept.emplace_back(name, std::move(*analysis));
      continue;
    }
    std::vector<Measured> analyses, sequential, exports, picked;
    std::optional<vandrell::VideoAnalysis> analysis;
    for (int r = 0; r < rounds; ++r) {
      fs::remove(out);
      exports.push_back(measured([&] {
        vandrell::process_video_with(video, out, engine, settings, nullptr, nullptr, {}, nullptr,
                                             std::nullopt, nullptr, x264);
      }));
      analyses.push_back(measured(
          [&] { analysis = analyse(engine); }));
      if (!analysis) return 1;
      const std::optional<ex::Anchor> anchor = first_taken_click(*analysis);
      if (!anchor) {
        std::fprintf(stderr, "no click in the first 300 frames is taken\n");
        return 1;
      }
      fs::remove(out);
      picked.push_back(measured([&] {
        vandrell::process_video_with(video, out, engine, settings, nullptr, nullptr, {*anchor}, &*analysis,
                                     std::nullopt, nullptr, x264);
      }));
      sequential.push_back(measured([&] {
        vandrell::analyze_video_with(video, engine, settings, {}, std::nullopt, budget_reid, inline_lanes);
      }));
    }
    if (!analysis) return 1;
    const Measured a = median(analyses), s = median(sequential), e = median(exports), p = median(picked);
    std::printf("| %s | %.1f s | %.0f s | %.1f s | %.0f s | %.2f | %.1f s | %.0f s | %.2f | %.1f s | %.2f | "
                "%.0f, %.0f, %.0f MB |\n",
                name.c_str(), a.wall, a.cpu, e.wall, e.cpu, a.wall / e.wall, s.wall, s.cpu, s.wall / e.wall, p.wall,
                (a.wall + p.wall) / e.wall, a.peak_mb, s.peak_mb, e.peak_mb);
    std::printf("  rounds, analysis / export:");
    for (int r = 0; r < rounds; ++r) std::printf(" %.2f", analyses[r].wall / exports[r].wall);
    std::printf("; (analysis + export of a picked person) / export:");
    for (int r = 0; r < rounds; ++r) std::printf(" %.2f", (analyses[r].wall + picked[r].wall) / exports[r].wall);
    std::printf("; frame by frame / export:");
    for (int r = 0; r < rounds; ++r) std::printf(" %.2f", sequential[r].wall / exports[r].wall);
    std::printf("\n");
    // Memory flat: the peak does not follow the video's length.
    const Measured part = measured([&] {
      analyse(engine, vandrell::FrameRange{0, 199});
    });
    std::printf("  peak memory of the analysis of frames 0-199: %.0f MB; of the whole clip: %.0f MB\n", part.peak_mb,
                a.peak_mb);
    std::fflush(stdout);
    kept.emplace_back(name, std::move(*analysis));
  }
  for (const auto& [name, analysis] : kept) {
    std::printf("\n%s: %d frames, %zu segments\n", name.c_str(), analysis.analyzer->frame_count(),
                analysis.analyzer->segments().size());
    click_figures(analysis);
    jump_figures(*analysis.analyzer->frames());
  }
  return 0;
}
