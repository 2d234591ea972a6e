// The photo batch export: the export worker over a few hundred photos made
// from the shared ones, against the network alone over the same photos, with
// one detection lane, with the lanes of the default plan and with the worker's
// own choice; and peak memory after a long batch.
//
//   bench_photo_export [--files N] [--lanes L] [--lane-threads T]   the comparison
//   bench_photo_export --long N          peak memory after --files, then four batches of N
//   bench_photo_export --shapes R        one batch of 36 photos in six shapes exported R times
//                                        (default 20): resident memory and sessions built after each
//   bench_photo_export --shipped         the batch exported with what the program loads from the
//                                        models folder it ships, against the OpenVINO model alone
//
// --lanes and --lane-threads replace the default plan (for choosing it).
//
// Run it under `taskset -c 0,1` for the two-core figures.

#include "bench_support.h"

#include "anonymise/image_processor.h"
#include "detect/engine_factory.h"
#include "runtime/inference_runtime.h"
#include "detect/openvino_detector.h"
#include "photo/photo_batch.h"
#include "photo/photo_io.h"
#include "platform/platform.h"
#include "services/detection_choices.h"
#include "services/settings.h"
#include "ui/common/window_values.h"
#include "ui/export/export_worker.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <atomic>
#include <memory>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vandrell {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench::peak_mb;
using bench::resident_mb;
using bench::seconds_since;

double cpu_seconds() { return bench::cpu_now().self; }

struct Cost {
  double wall = 0;
  double cpu = 0;
};

// `count` JPEGs in `folder`: the shared photos in turn, each source for a run
// of consecutive files (as a batch from one camera would come), every copy
// cropped by a few pixels and every other one mirrored, so no two are equal.
QStringList make_photos(const std::vector<cv::Mat>& sources, int count, const QString& folder) {
  QStringList paths;
  const int run = std::max(1, count / static_cast<int>(sources.size()));
  for (int i = 0; i < count; ++i) {
    const cv::Mat& source = sources[static_cast<size_t>(i / run) % sources.size()];
    const int k = i % 20;
    cv::Mat copy = source(cv::Rect(k, k / 2, source.cols - 2 * k, source.rows - k)).clone();
    if (k % 2 == 1) cv::flip(copy, copy, 1);
    const QString path = QString("%1/photo_%2.jpg").arg(folder).arg(i, 4, 10, QChar('0'));
    cv::imwrite(path.toStdString(), copy, {cv::IMWRITE_JPEG_QUALITY, 90});
    paths << path;
  }
  return paths;
}

// detect_in_image over every photo, one after another, as the probe's `detect` runs it.
Cost network_alone(const QStringList& paths, const DetectionEngine& engine, const Settings& settings) {
  Cost cost;
  for (const QString& path : paths) {
    const cv::Mat image = load_image_bgr(path.toStdString());
    const double cpu = cpu_seconds();
    const auto start = Clock::now();
    const auto found = detect_in_image(image, engine, settings);
    cost.wall += seconds_since(start);
    cost.cpu += cpu_seconds() - cpu;
    if (found.size() > 100000) std::puts("");  // keep the call
  }
  return cost;
}

// `lanes` 0: the worker's own choice, trial included.
Cost export_batch(const QStringList& paths, const EnginePtr& engine, const Settings& settings,
                  PhotoLanes lanes, int* exported) {
  QTemporaryDir out;
  ExportWorker worker(paths, out.path(), engine, settings);
  if (lanes.lanes > 0) worker.set_photo_lanes(lanes.lanes, lanes.threads);
  int ok = 0;
  QObject::connect(&worker, &ExportWorker::all_done, &worker, [&ok](int n, int, bool) { ok = n; },
                   Qt::DirectConnection);
  const double cpu = cpu_seconds();
  const auto start = Clock::now();
  worker.start();
  worker.wait();
  Cost cost{seconds_since(start), cpu_seconds() - cpu};
  if (exported) *exported = ok;
  return cost;
}

// The real runtime, counting the sessions its engines and their twins open.
class CountingRuntime : public OnnxRuntime {
 public:
  CountingRuntime(std::shared_ptr<OnnxRuntime> real, std::shared_ptr<std::atomic<int>> opened)
      : real_(std::move(real)), opened_(std::move(opened)) {}
  std::vector<std::string> available_providers() const override { return real_->available_providers(); }
  std::unique_ptr<OnnxSession> open_file(const fs::path& model, const std::vector<std::string>& providers) const override {
    ++*opened_;
    return real_->open_file(model, providers);
  }
  std::unique_ptr<OnnxSession> open_bytes(const std::string& model,
                                          const std::vector<std::string>& providers) const override {
    ++*opened_;
    return real_->open_bytes(model, providers);
  }
  std::shared_ptr<OnnxRuntime> with_threads(int threads) const override {
    auto own = real_->with_threads(threads);
    return own ? std::make_shared<CountingRuntime>(std::move(own), opened_) : nullptr;
  }

 private:
  std::shared_ptr<OnnxRuntime> real_;
  std::shared_ptr<std::atomic<int>> opened_;
};

// The mixed batch exported `rounds` times in one process, as "Alle
// exportieren" again and again in the window, with the engine the window
// would load from a models folder holding YOLOX nano as its YOLOX-S (staged
// in a folder of its own: the build's models folder is the source tree's).
int run_shapes(const std::vector<cv::Mat>& sources, const fs::path& nano, int rounds, PhotoLanes plan) {
  QTemporaryDir models_copy;
  const fs::path models = models_copy.path().toStdString();
  const fs::path staged = models / "yolox" / detection_model_file(DEFAULT_DETECTION_MODEL);
  std::error_code ec;
  fs::create_directories(staged.parent_path(), ec);
  fs::copy_file(nano, staged, ec);
  if (ec) {
    std::fprintf(stderr, "cannot stage the model at %s: %s\n", staged.string().c_str(), ec.message().c_str());
    return 1;
  }
  auto opened = std::make_shared<std::atomic<int>>(0);
  InferenceRuntimes runtimes;
  runtimes.onnx = std::make_shared<CountingRuntime>(onnx_runtime(), opened);
  Settings settings;
  settings.accelerator = "cpu";
  const auto choice =
      create_engine({settings.accelerator.toStdString(), settings.detection_model.toStdString()}, models, runtimes);
  const auto& engine = choice.engine;
  const auto& status = choice.status;
  QTemporaryDir work;
  const QStringList paths = bench::make_mixed_photos(sources, work.path());
  std::printf("%lld photos in six shapes; engine %s (YOLOX nano); %d lanes of %d threads; preset %s; "
              "resident memory %.0f MB, %d sessions\n",
              static_cast<long long>(paths.size()), status.c_str(), plan.lanes,
              plan.threads, settings.quality.toStdString().c_str(), resident_mb(), opened->load());
  std::vector<double> resident;
  double wall = 0;
  double cpu = 0;
  for (int round = 1; round <= rounds; ++round) {
    const int before = opened->load();
    int ok = 0;
    const Cost cost = export_batch(paths, engine, settings, plan, &ok);
    resident.push_back(resident_mb());
    if (round > 3) {
      wall += cost.wall;
      cpu += cost.cpu;
    }
    std::printf("export %2d: %d written, %.2f s (CPU %.1f s), resident %.0f MB, sessions built %d (%d in all)\n",
                round, ok, cost.wall, cost.cpu, resident.back(), opened->load() - before, opened->load());
    std::fflush(stdout);
  }
  if (rounds >= 4) {
    std::printf("resident after the last export / after the 3rd: %.3f; mean export after the 3rd %.2f s, "
                "CPU %.1f s; peak %.0f MB\n",
                resident.back() / resident[2], wall / (rounds - 3), cpu / (rounds - 3), peak_mb());
  }
  return 0;
}

// What the shipped models folder loads (create_engine, as the window does)
// against the OpenVINO model that ran before a YOLOX network shipped; chunks
// of the batch by each in turn, so that the load of the machine falls on both.
int run_shipped(const std::vector<cv::Mat>& sources, int files, PhotoLanes plan) {
  const fs::path shipped = models_dir();
  EngineOptions options;
  options.accelerator = "cpu";
  const EngineChoice now = create_engine(options, shipped);
  const EnginePtr before = std::make_shared<OpenVINODetectionEngine>(OpenVINODetectionEngine::find_model(shipped));
  QTemporaryDir work;
  const QStringList paths = make_photos(sources, files, work.path());
  const Settings settings;
  std::printf("%d photos; %d lanes of %d threads; preset %s; now %s, before CPU (OpenVINO)\n", files, plan.lanes,
              plan.threads, settings.quality.toStdString().c_str(), now.status.c_str());
  int ok = 0;
  export_batch(paths.mid(0, 20), now.engine, settings, plan, &ok);  // warm-up: sized sessions built
  export_batch(paths.mid(0, 20), before, settings, plan, &ok);
  Cost c_now, c_before;
  const int chunk = 50;
  for (int first = 0, round = 0; first < files; first += chunk, ++round) {
    const QStringList part = paths.mid(first, chunk);
    for (int step = 0; step < 2; ++step) {
      const bool is_now = (step + round) % 2 == 0;
      const Cost c = export_batch(part, is_now ? now.engine : before, settings, plan, &ok);
      Cost& sum = is_now ? c_now : c_before;
      sum.wall += c.wall;
      sum.cpu += c.cpu;
    }
  }
  const double n = files;
  std::printf("| engine | ms/photo | CPU s/photo |\n|---|---|---|\n");
  std::printf("| CPU (OpenVINO) | %.1f | %.3f |\n", 1000 * c_before.wall / n, c_before.cpu / n);
  std::printf("| %s | %.1f | %.3f |\n", now.status.c_str(), 1000 * c_now.wall / n, c_now.cpu / n);
  std::printf("wall ratio now / before %.2f, CPU ratio %.2f\n", c_now.wall / c_before.wall, c_now.cpu / c_before.cpu);
  return 0;
}

int run(int argc, char** argv) {
  int files = 200;
  int long_files = 0;
  int shape_rounds = 0;
  bool shipped = false;
  const int cores = available_processors();
  PhotoLanes plan = photo_lanes_for(cores);
  for (int i = 1; i < argc; ++i) shipped = shipped || std::strcmp(argv[i], "--shipped") == 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--files") == 0) files = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--long") == 0) long_files = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--shapes") == 0) shape_rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--lanes") == 0) plan.lanes = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--lane-threads") == 0) plan.threads = std::max(1, std::atoi(argv[i + 1]));
  }
  const fs::path shared = bench::shared_dir();
  const fs::path nano = shared / "models/yolox/yolox_nano.onnx";
  std::vector<cv::Mat> sources;
  for (const auto& entry : fs::directory_iterator(shared / "testdata/photos")) {
    if (entry.path().extension() == ".jpg") sources.push_back(load_image_bgr(entry.path()));
  }
  if (sources.empty() || !fs::exists(nano)) {
    std::fprintf(stderr, "needs testdata/photos/*.jpg and models/yolox/yolox_nano.onnx under %s\n",
                 shared.string().c_str());
    return 1;
  }
  if (shape_rounds > 0) return run_shapes(sources, nano, shape_rounds, plan);
  if (shipped) return run_shipped(sources, files, plan);
  QTemporaryDir work;
  const QStringList paths = make_photos(sources, files, work.path());
  const Settings settings;
  const EnginePtr engine = detail::select_engine(nano, "cpu", shared / "models", {}).engine;
  std::printf("%d photos made from %zu shared ones; %d usable cores; inference threads %d; %d lanes of %d threads; "
              "quality preset %s\n",
              files, sources.size(), cores, inference_threads(), plan.lanes, plan.threads,
              settings.quality.toStdString().c_str());

  if (long_files > 0) {
    // Peak memory alone: the batch above, then a long one, with nothing else in between.
    int ok = 0;
    export_batch(paths, engine, settings, plan, &ok);
    const double after_short = peak_mb();
    std::printf("peak memory: %.0f MB after exporting %d photos\n", after_short, files);
    QTemporaryDir long_work;
    const QStringList many = make_photos(sources, long_files, long_work.path());
    for (int round = 1; round <= 4; ++round) {
      const Cost cost = export_batch(many, engine, settings, plan, &ok);
      std::printf("peak memory: %.0f MB after %d more (%d written, %.1f s)\n", peak_mb(), round * long_files, ok,
                  cost.wall);
    }
    return 0;
  }

  // Warm-up: every sized session built, caches filled.
  network_alone(paths.mid(0, 40), *engine, settings);

  // The load of a shared machine comes and goes within seconds, so the ways
  // are measured in turns over chunks of the batch, each chunk by every way,
  // in an order that rotates; the figures are sums over all chunks.
  const int chunk = 100;
  Cost alone, one_lane, lanes, chosen;
  int ok1 = 0, ok2 = 0, ok3 = 0;
  for (int first = 0, round = 0; first < files; first += chunk, ++round) {
    const QStringList part = paths.mid(first, chunk);
    for (int step = 0; step < 4; ++step) {
      int ok = 0;
      Cost c;
      switch ((step + round) % 4) {
        case 0:
          c = network_alone(part, *engine, settings);
          alone.wall += c.wall;
          alone.cpu += c.cpu;
          break;
        case 1:
          c = export_batch(part, engine, settings, {1, inference_threads()}, &ok);
          one_lane.wall += c.wall;
          one_lane.cpu += c.cpu;
          ok1 += ok;
          break;
        case 2:
          c = export_batch(part, engine, settings, plan, &ok);
          lanes.wall += c.wall;
          lanes.cpu += c.cpu;
          ok2 += ok;
          break;
        default:
          c = export_batch(part, engine, settings, {0, 0}, &ok);
          chosen.wall += c.wall;
          chosen.cpu += c.cpu;
          ok3 += ok;
      }
    }
  }

  const double n = files;
  std::printf("network alone: %.2f s (%.1f ms/photo), CPU %.1f s\n", alone.wall, 1000 * alone.wall / n, alone.cpu);
  const std::string planned = "export, " + std::to_string(plan.lanes) + " lanes of " + std::to_string(plan.threads);
  for (const auto& [name, cost, ok] : {std::tuple{std::string("export, 1 lane"), one_lane, ok1},
                                       {planned, lanes, ok2}, {std::string("export, worker's choice"), chosen, ok3}}) {
    std::printf("%s: %.2f s (%.1f ms/photo), CPU %.1f s, %d written; wall / network %.2f, CPU / network %.2f\n",
                name.c_str(), cost.wall, 1000 * cost.wall / n, cost.cpu, ok, cost.wall / alone.wall,
                cost.cpu / alone.cpu);
  }

  return 0;
}

}  // namespace
}  // namespace vandrell

int main(int argc, char** argv) {
  // As the program's own start does.
  vandrell::platform::use_one_memory_pool();
  QCoreApplication app(argc, argv);
  return vandrell::run(argc, argv);
}
