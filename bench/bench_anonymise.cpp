// Anonymisation costs.
// 1. Blur of a large region: the reduced-copy path against the direct
//    full-kernel Gaussian, time and mean absolute difference.
// 2. process_image on a 6000 x 4000 photo per quality preset: total time
//    against the time spent inside the engine (overhead ratio).
#include "bench_support.h"

#include "anonymise/effects.h"
#include "anonymise/image_processor.h"
#include "detect/onnx_detector.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

namespace vandrell {
namespace {

// Forwards to an engine and adds up the time spent inside it.
class TimedEngine : public DetectionEngine {
 public:
  // Kept outside the engine and shared, because for_frame() makes further TimedEngine objects and
  // all of them must add to the same totals, which the caller reads afterwards. The times are
  // summed, so if calls to detect() overlap on several threads, ms can exceed the elapsed time.
  struct Clock {
    std::mutex mutex;
    double ms = 0;
    int calls = 0;
  };
  TimedEngine(std::shared_ptr<const DetectionEngine> inner, std::shared_ptr<Clock> clock)
      : inner_(std::move(inner)), clock_(std::move(clock)) {}

  std::vector<Detection> detect(const cv::Mat& image, double threshold, const ClassFilter& classes) const override {
    const auto start = std::chrono::steady_clock::now();
    auto found = inner_->detect(image, threshold, classes);
    // The time is taken before the lock, so waiting for another thread's update is not counted as
    // engine time.
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::lock_guard lock(clock_->mutex);
    clock_->ms += ms;
    clock_->calls += 1;
    return found;
  }
  bool is_ready() const override { return inner_->is_ready(); }
  // The sized engine is wrapped again with the same clock. Returned bare, its detect() calls would
  // go uncounted and their time would show up as time outside the engine.
  std::shared_ptr<const DetectionEngine> for_frame(int w, int h, const std::string& quality) const override {
    return std::make_shared<TimedEngine>(inner_->for_frame(w, h, quality), clock_);
  }

 private:
  std::shared_ptr<const DetectionEngine> inner_;
  std::shared_ptr<Clock> clock_;
};

// Stands in for the detector until the real one is in the core: reports a
// few people and a vehicle in the whole image (none in tiles), costing no
// inference, so every preset does the same effect work.
class ScriptedEngine : public DetectionEngine {
 public:
  // Threshold and classes are ignored, so the same three boxes come back whatever the settings
  // ask. They scale with the image: at 6000 x 4000 the first person spans x 600 to 1100 and y 1000
  // to 3000.
  std::vector<Detection> detect(const cv::Mat& image, double, const ClassFilter&) const override {
    const int w = image.cols, h = image.rows;
    // A view narrower than its parent image has gaps between its rows, so it is not continuous,
    // while a freshly allocated image is. A copied tile, or a view of the full width, would count
    // as a whole image here.
    if (!image.isContinuous()) return {};  // a tile
    return {{1, "person", 0.9, {w / 10, h / 4, w / 10 + w / 12, h / 4 + h / 2}},
            {1, "person", 0.8, {w / 2, h / 3, w / 2 + w / 30, h / 3 + h / 8}},
            {2, "vehicle", 0.7, {w / 3, h / 2, w / 3 + w / 5, h / 2 + h / 6}}};
  }
  bool is_ready() const override { return true; }
};

cv::Mat photo(int w, int h) {
  const auto path = bench::shared_dir() / "testdata/photos/000000000139.jpg";
  cv::Mat src = cv::imread(path.string(), cv::IMREAD_COLOR);
  if (src.empty()) {
    std::printf("(no test photo at %s: using noise)\n", path.c_str());
    // Rows come before columns: this is 640 wide and 426 high. The resize below then treats it
    // like the photo, without keeping the aspect ratio.
    src = cv::Mat(426, 640, CV_8UC3);
    cv::randu(src, 0, 256);
  }
  cv::Mat out;
  cv::resize(src, out, cv::Size(w, h), 0, 0, cv::INTER_CUBIC);
  return out;
}

void bench_blur_paths() {
  std::printf("\n== Blur of one region: reduced path vs direct Gaussian ==\n");
  struct Case {
    const char* name;
    int photo_w, photo_h;
    cv::Rect region;
    int strength;
  };
  const Case cases[] = {
      {"600x400 region of a 640x426 photo, strength 50", 640, 426, {20, 13, 600, 400}, 50},
      {"2000x1000 region of a 6000x4000 photo, strength 50", 6000, 4000, {1000, 1500, 2000, 1000}, 50},
      {"1000x2000 person of a 6000x4000 photo, strength 100", 6000, 4000, {3000, 1000, 1000, 2000}, 100},
  };
  for (const auto& c : cases) {
    const cv::Mat image = photo(c.photo_w, c.photo_h);
    // The clone cuts the region off from the photo. On a plain view, GaussianBlur would read the
    // neighbouring pixels outside the region instead of extrapolating its border.
    const cv::Mat roi = image(c.region).clone();
    // The kernel follows the region's longer side, so the 1000x2000 person is sized by 2000. Both
    // paths get the same k, otherwise the difference below would mean nothing.
    const int k = detail::strength_to_kernel(c.strength, std::max(c.region.width, c.region.height));
    cv::Mat reduced, direct;
    const auto t_reduced = bench::measure([&] { reduced = detail::gaussian(roi, k); }, 10, 1);
    const auto t_direct = bench::measure([&] { cv::GaussianBlur(roi, direct, cv::Size(k, k), 0, 0); }, 3, 0);
    // total() counts pixels, so the sum of differences is divided by pixels times channels: 600 x
    // 400 x 3 = 720,000 values in the first case.
    const double mad = cv::norm(reduced, direct, cv::NORM_L1) / static_cast<double>(roi.total() * roi.channels());
    std::printf("%s (k = %d)\n", c.name, k);
    bench::report("  reduced path", t_reduced);
    bench::report("  direct Gaussian", t_direct);
    std::printf("  speed-up %.0fx, mean absolute difference %.2f of 255\n", t_direct.median_ms / t_reduced.median_ms,
                mad);
  }
}

void bench_process_image(const std::shared_ptr<const DetectionEngine>& engine, const char* engine_name) {
  std::printf("\n== process_image on 6000x4000 (%s) ==\n", engine_name);
  const cv::Mat image = photo(6000, 4000);
  const auto clone_time = bench::measure([&] { cv::Mat copy = image.clone(); }, 10, 1);
  bench::report("baseline: one copy of the photo", clone_time);
  for (const char* quality : {"fast", "normal", "accurate"}) {
    Settings settings;
    settings.quality = quality;
    // A new clock per preset, so that no preset inherits the time and calls of the one before.
    auto clock = std::make_shared<TimedEngine::Clock>();
    const TimedEngine timed(engine, clock);
    const int runs = 5;
    const auto total = bench::measure([&] { process_image(image, &timed, settings); }, runs, 1);
    // The warm-up run goes through the clock too, hence runs + 1: with 5 runs, 60 calls in total
    // are 10 per run. This is a mean while the total is a median, so the "outside" figure is an
    // estimate and can be slightly off when runs vary.
    const double engine_ms = clock->ms / (runs + 1);
    const int inferences = clock->calls / (runs + 1);
    std::printf("preset %s: %d inferences\n", quality, inferences);
    bench::report("  process_image", total);
    std::printf("  inside the engine %.2f ms per run; outside %.2f ms", engine_ms, total.median_ms - engine_ms);
    // The scripted engine takes next to no time, and dividing by it would give a huge, meaningless
    // ratio. With a real engine, 120 ms in total against 100 ms inside gives 1.200.
    if (engine_ms > 1.0) std::printf("; overhead ratio %.3f", total.median_ms / engine_ms);
    std::printf(" (%.1fx the copy)\n", (total.median_ms - engine_ms) / clone_time.median_ms);
  }
}

}  // namespace
}  // namespace vandrell

int main() {
  using namespace vandrell;
  cv::setNumThreads(cv::getNumberOfCPUs());
  bench_blur_paths();
  bench_process_image(std::make_shared<ScriptedEngine>(), "scripted engine, no inference");
  const auto nano = bench::shared_dir() / "models" / "yolox" / "yolox_nano.onnx";
  if (std::filesystem::exists(nano)) {
    bench_process_image(std::make_shared<OnnxDetectionEngine>(nano, false), "YOLOX nano, CPU");
  } else {
    std::printf("\n(no %s: the real-engine run is left out)\n", nano.c_str());
  }
  return 0;
}
