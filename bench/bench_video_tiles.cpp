// Large video frames detected in tiles, as a photo of their size is: the
// export of a 1920 x 1080 and a 3840 x 2160 street clip at each quality
// preset, with the frames' tiles (as the export detects now) and with the
// whole frame alone (as before), alternating in one run; wall clock per frame
// and processor time. Also, for the clip's first frame, how many persons its
// preview finds and how many of them the whole frame alone leaves out.
//
//   bench_video_tiles [--frames N] [--rounds N]
//
// Needs FFmpeg, models/yolox/yolox_nano.onnx and testdata/videos/vtest.avi
// under the shared folder. The clip: vtest.avi 20 times at its own size
// (cropped to 768 x 540), each from another moment, as a 5 x 4 mosaic; the
// 1080p clip is that mosaic halved.

#include "bench_support.h"

#include "anonymise/image_processor.h"
#include "detect/engine_factory.h"
#include "encode/video_encoder.h"
#include "media/ffmpeg.h"
#include "media/media_input.h"
#include "pipeline/video_analysis.h"
#include "pipeline/video_preview.h"
#include "pipeline/video_processor.h"

#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace vandrell {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::cpu_now;
using bench::CpuTime;
using bench::seconds_since;

// The export as it was before frames were tiled: the whole frame through the
// engine fitted to it, while the tiles, which go to this engine itself, cost
// nothing and find nothing.
class WholeFrameOnly : public DetectionEngine {
 public:
  explicit WholeFrameOnly(std::shared_ptr<const DetectionEngine> engine) : engine_(std::move(engine)) {}
  std::vector<Detection> detect(const cv::Mat&, double, const ClassFilter&) const override { return {}; }
  bool is_ready() const override { return engine_->is_ready(); }
  std::shared_ptr<const DetectionEngine> for_frame(int width, int height, const std::string& quality) const override {
    return engine_->for_frame(width, height, quality);
  }
  std::shared_ptr<const DetectionEngine> twin(int threads) const override {
    auto twin = engine_->twin(threads);
    return twin ? std::make_shared<WholeFrameOnly>(twin) : nullptr;
  }

 private:
  std::shared_ptr<const DetectionEngine> engine_;
};

struct Measured {
  double wall = 0;
  double cpu = 0;  // this process and FFmpeg's children
};

Measured median(std::vector<Measured> runs) {
  std::sort(runs.begin(), runs.end(), [](const Measured& a, const Measured& b) { return a.wall < b.wall; });
  return runs[runs.size() / 2];
}

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

bool make_clips(const fs::path& vtest, const fs::path& k4, const fs::path& hd, int frames) {
  std::string inputs;
  std::string chain;
  std::string layout;
  for (int i = 0; i < 20; ++i) {
    inputs += " -ss " + std::to_string(i * 3.5) + " -i '" + vtest.string() + "'";
    const std::string n = std::to_string(i);
    chain.append("[").append(n).append(":v]crop=768:540:0:18[c").append(n).append("];");
    if (i > 0) layout += '|';
    layout += std::to_string(768 * (i % 5)) + "_" + std::to_string(540 * (i / 5));
  }
  for (int i = 0; i < 20; ++i) chain += "[c" + std::to_string(i) + "]";
  chain += "xstack=inputs=20:layout=" + layout;
  return sh("ffmpeg -v error -y" + inputs + " -filter_complex '" + chain + "' -frames:v " + std::to_string(frames) +
            " -r 10 -c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p '" + k4.string() + "'") &&
         sh("ffmpeg -v error -y -i '" + k4.string() + "' -vf scale=1920:1080:flags=area -c:v libx264 -preset veryfast "
            "-crf 18 '" + hd.string() + "'");
}

// Persons of the first frame: found by its preview (detect_all_classes of
// the frame at full size), and of those, left out by the whole frame alone.
std::pair<int, int> first_frame_persons(const fs::path& clip, const DetectionEngine& engine, const Settings& s) {
  VideoPreview preview(clip);
  const std::optional<cv::Mat> frame = preview.frame_at_index(0, false);
  if (!frame) return {0, 0};
  std::vector<Box> whole;
  for (const Detection& d : engine.for_frame(frame->cols, frame->rows, s.quality.toStdString())
                                ->detect(*frame, s.confidence_threshold, std::set<std::string>{"person"}))
    whole.push_back(d.bbox);
  int found = 0;
  int left_out = 0;
  for (const Detection& d : detect_all_classes(*frame, engine, s, PictureKind::video_frame)) {
    if (d.class_name != "person") continue;
    ++found;
    left_out += detail::covered_fraction(d.bbox, whole) < 0.5;
  }
  return {found, left_out};
}

int run(int argc, char** argv) {
  int frames = 30;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--frames")) frames = std::max(2, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  const fs::path shared = bench::shared_dir();
  const fs::path nano = shared / "models/yolox/yolox_nano.onnx";
  const fs::path vtest = shared / "testdata/videos/vtest.avi";
  if (!fs::exists(nano) || !fs::exists(vtest) || !find_ffmpeg()) {
    std::fprintf(stderr, "needs FFmpeg, models/yolox/yolox_nano.onnx and testdata/videos/vtest.avi under %s\n",
                 shared.string().c_str());
    return 1;
  }
  QTemporaryDir dir;
  const fs::path d = dir.path().toStdString();
  const fs::path k4 = d / "street_4k.mp4";
  const fs::path hd = d / "street_1080p.mp4";
  if (!make_clips(vtest, k4, hd, frames)) {
    std::fprintf(stderr, "could not make the clips\n");
    return 1;
  }
  const std::shared_ptr<const DetectionEngine> tiled =
      detail::select_engine(nano, "cpu", shared / "models", {}).engine;
  const auto whole = std::make_shared<WholeFrameOnly>(tiled);
  WriterOptions x264;
  x264.encoders = {{"libx264", {"-preset", "veryfast", "-crf", "23"}}};

  std::printf("%u processors, %d frames, %d rounds, YOLOX nano on the processor\n\n",
              std::thread::hardware_concurrency(), frames, rounds);
  std::printf("| clip | preset | persons in the preview of frame 0 | of them left out by the whole frame | "
              "export before (whole frame) | export after (whole + tiles) | wall ratio | CPU before / after | CPU ratio |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& [name, clip] : {std::pair<const char*, fs::path>{"1920 x 1080", hd}, {"3840 x 2160", k4}}) {
    for (const char* quality : {"fast", "normal", "accurate"}) {
      Settings settings;
      settings.quality = quality;
      const auto [found, left_out] = first_frame_persons(clip, *tiled, settings);
      std::vector<Measured> before;
      std::vector<Measured> after;
      const fs::path out = d / "export.mp4";
      const auto export_with = [&](const std::shared_ptr<const DetectionEngine>& engine) {
        fs::remove(out);
        const CpuTime cpu = cpu_now();
        const auto start = Clock::now();
        process_video_with(clip, out, engine, settings, nullptr, nullptr, {}, nullptr, std::nullopt, nullptr,
                                   x264);
        const double wall = seconds_since(start);
        const CpuTime done = cpu_now();
        return Measured{wall, done.self - cpu.self + done.children - cpu.children};
      };
      export_with(tiled);  // warm-up: the sized sessions and the twins are built once
      for (int r = 0; r < rounds; ++r) {
        before.push_back(export_with(whole));
        after.push_back(export_with(tiled));
      }
      const Measured b = median(before);
      const Measured a = median(after);
      std::printf("| %s | %s | %d | %d | %.1f ms | %.1f ms | %.2f | %.1f / %.1f s | %.2f |\n", name, quality, found,
                  left_out, 1000 * b.wall / frames, 1000 * a.wall / frames, a.wall / b.wall, b.cpu, a.cpu,
                  a.cpu / b.cpu);
      std::fflush(stdout);
    }
  }
  return 0;
}

}  // namespace
}  // namespace vandrell

int main(int argc, char** argv) {
  vandrell::quiet_media_libraries();
  return vandrell::run(argc, argv);
}
