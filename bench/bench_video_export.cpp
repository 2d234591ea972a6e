// The video export as a whole: frames per second of process_video with the
// real nano engine, each stage alone on the same frames (how well the three
// threads overlap), the sound remux against a plain `ffmpeg -c copy`, and the
// scrubbing reader against a seek per frame.

#include "bench_support.h"

#include "core/effects.h"
#include "core/export_tools.h"
#include "core/image_processor.h"
#include "core/engine_factory.h"
#include "core/video_encoder.h"
#include "core/video_preview.h"
#include "core/video_processor.h"

#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vandrell {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

WriterOptions x264() {
  WriterOptions o;
  o.encoders = {{"libx264", {"-preset", "veryfast", "-crf", "23"}}};
  return o;
}

// Each stage alone on `frames` frames of `clip`, then the whole export.
void export_figures(const char* name, const fs::path& clip, int frames,
                    const std::shared_ptr<const DetectionEngine>& engine, const fs::path& work) {
  Settings settings;
  std::vector<cv::Mat> decoded;
  auto start = Clock::now();
  {
    OpenedVideo v = open_video(clip);
    for (cv::Mat f; static_cast<int>(decoded.size()) < frames && v.capture->read(f); f = cv::Mat()) {
      decoded.push_back(apply_rotation(f, v.rotation));
    }
  }
  const double decode = seconds_since(start);
  const int n = static_cast<int>(decoded.size());
  const auto sized = engine->for_frame(decoded[0].cols, decoded[0].rows, "normal");
  std::vector<std::vector<Detection>> found(n);
  start = Clock::now();
  for (int i = 0; i < n; ++i) found[i] = sized->detect(decoded[i], settings.confidence_threshold, settings.enabled_classes());
  const double infer = seconds_since(start);
  size_t boxes = 0;
  start = Clock::now();
  for (int i = 0; i < n; ++i) {
    cv::Mat f = decoded[i].clone();
    const auto b = boxes_for_anonymization(found[i], f.cols, f.rows, settings);
    boxes += b.size();
    anonymize(f, b, settings.method, settings.strength);
  }
  const double anon = seconds_since(start);
  start = Clock::now();
  {
    auto writer = open_writer(work / "alone.mp4", 25.0, decoded[0].cols, decoded[0].rows, x264());
    for (const cv::Mat& f : decoded) writer->write(f);
    writer->close();
  }
  const double encode = seconds_since(start);

  const fs::path out = work / (std::string(name) + "_export.mp4");
  start = Clock::now();
  detail::process_video_with(clip, out, engine, settings, nullptr, nullptr, {}, nullptr, FrameRange{0, n - 1},
                             nullptr, x264());
  const double total = seconds_since(start);
  const double slowest = std::max({decode, infer, anon, encode});
  std::printf("%s, %d frames %dx%d, %zu boxes\n", name, n, decoded[0].cols, decoded[0].rows, boxes);
  std::printf("  decode %.1f fps, inference %.1f fps, anonymisation %.1f fps, encode %.1f fps\n", n / decode,
              n / infer, n / anon, n / encode);
  std::printf("  export %.1f fps (%.2f s incl. remux); slowest stage alone %.1f fps; export/slowest %.2f; "
              "sum of stages %.1f fps\n",
              n / total, total, n / slowest, slowest / total, n / (decode + infer + anon + encode));
}

}  // namespace
}  // namespace vandrell

int main() {
  using namespace vandrell;
  const auto shared = bench::shared_dir();
  const auto nano = shared / "models/yolox/yolox_nano.onnx";
  const auto vtest = shared / "testdata/videos/vtest.avi";
  if (!fs::exists(nano) || !fs::exists(vtest) || !find_ffmpeg()) {
    std::fprintf(stderr, "needs FFmpeg, models/yolox/yolox_nano.onnx and testdata/videos/vtest.avi under %s\n",
                 shared.c_str());
    return 1;
  }
  QTemporaryDir tmp;
  const fs::path work = tmp.path().toStdString();
  const auto [engine, status] = detail::select_engine(nano, "cpu", shared / "models", {});
  std::printf("engine: %s\n", status.c_str());

  const fs::path hd = work / "hd.mp4";
  if (!sh("ffmpeg -y -i '" + vtest.string() + "' -f lavfi -i sine=duration=10 -t 8 -vf scale=1920:1080,fps=25 "
          "-c:v libx264 -preset veryfast -c:a aac -shortest '" + hd.string() + "'")) {
    std::fprintf(stderr, "cannot make the 1080p clip\n");
    return 1;
  }
  export_figures("vtest.avi", vtest, 100, engine, work);
  export_figures("1080p", hd, 80, engine, work);

  // Remux: the job's two-input copy against a plain stream copy of one file.
  const fs::path silent = work / "silent.mp4";
  sh("ffmpeg -y -i '" + hd.string() + "' -an -c:v copy '" + silent.string() + "'");
  const auto mux = bench::measure([&] { mux_audio(silent, hd, work / "muxed.mp4"); }, 5, 1);
  const auto plain = bench::measure(
      [&] { sh("ffmpeg -y -i '" + hd.string() + "' -c copy '" + (work / "copy.mp4").string() + "'"); }, 5, 1);
  bench::report("mux_audio 8 s 1080p", mux);
  bench::report("ffmpeg -c copy same clip", plain);
  std::printf("  remux/plain copy %.2f\n", mux.median_ms / plain.median_ms);

  // Scrubbing: 100 steps forward and 100 back inside the 200 frames of the 1080p clip.
  const auto forward = bench::measure(
      [&] {
        VideoPreview p(hd);
        const double n = static_cast<double>(p.frame_count - 1);
        for (int i = 50; i < 150; ++i) p.frame_at(i / n);
      },
      3, 0);
  const auto backward = bench::measure(
      [&] {
        VideoPreview p(hd);
        const double n = static_cast<double>(p.frame_count - 1);
        for (int i = 150; i > 50; --i) p.frame_at(i / n);
      },
      3, 0);
  const auto seeking = bench::measure(
      [&] {
        OpenedVideo v = open_video(hd);
        cv::Mat f;
        for (int i = 50; i < 150; ++i) {
          v.capture->set(cv::CAP_PROP_POS_FRAMES, i);
          v.capture->read(f);
        }
      },
      3, 0);
  std::printf("scrub forward %.1f steps/s, back %.1f steps/s, seek per frame %.1f steps/s; forward/seek %.2f, "
              "back/seek %.2f\n",
              100000.0 / forward.median_ms, 100000.0 / backward.median_ms, 100000.0 / seeking.median_ms,
              seeking.median_ms / forward.median_ms, seeking.median_ms / backward.median_ms);
  return 0;
}
