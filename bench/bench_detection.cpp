// Detection latency on the processor: the YOLOX engine at the model's own
// size and at the aspect-ratio sizes of every preset, the same network
// through OpenCV's DNN module as a baseline, the OpenVINO fallback, the cost
// of building a sized session, and two threads sharing one engine.
//   build/bench/bench_detection
#include "bench_support.h"

#include "detect/onnx_detector.h"
#include "detect/onnx_reshape.h"
#include "detect/openvino_detector.h"

#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

using namespace vandrell;

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Wall time of `total` detections split over `threads` threads.
// `one(i)` is detection number i; thread t takes every `threads`-th from t.
double wall_ms(int threads, int total, const std::function<void(int)>& one) {
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        for (int i = t; i < total; i += threads) one(i);
      });
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  const auto shared = bench::shared_dir();
  const auto nano = shared / "models/yolox/yolox_nano.onnx";
  const auto ov_xml = shared / "models" / MODEL_NAME / "FP16" / (std::string(MODEL_NAME) + ".xml");
  const cv::Mat source = cv::imread((shared / "testdata/photos/000000001000.jpg").string(), cv::IMREAD_COLOR);
  if (source.empty() || !std::filesystem::exists(nano)) {
    std::fprintf(stderr, "needs models/yolox/yolox_nano.onnx and testdata/photos under %s\n", shared.c_str());
    return 1;
  }
  std::printf("hardware threads: %u\n", std::thread::hardware_concurrency());

  // A 4:3 photo (the source is 640 × 480) and a 16:9 one cut from it.
  cv::Mat photo_43, photo_169;
  cv::resize(source, photo_43, cv::Size(1600, 1200));
  cv::resize(source(cv::Rect(0, 60, 640, 360)), photo_169, cv::Size(1920, 1080));

  const auto engine = std::make_shared<OnnxDetectionEngine>(nano, false);
  const auto [net_h, net_w] = engine->input_size();
  const auto own = bench::measure([&] { engine->detect(photo_43, 0.3); }, 15, 2);
  bench::report("onnx " + std::to_string(net_w) + "x" + std::to_string(net_h) + " (model's own, 4:3 letterboxed)", own);

  for (const char* quality : {"fast", "normal", "accurate"}) {
    for (const auto& [name, photo] : {std::pair{"4:3", &photo_43}, std::pair{"16:9", &photo_169}}) {
      const auto view = engine->for_frame(photo->cols, photo->rows, quality);
      const auto [h, w] = frame_input_size(photo->cols, photo->rows, quality);
      const auto t = bench::measure([&] { view->detect(*photo, 0.3); }, 10, 2);
      bench::report(std::string("onnx ") + quality + " " + name + " " + std::to_string(w) + "x" + std::to_string(h), t);
      std::printf("  ratio to the model's own size: %.2f\n", t.median_ms / own.median_ms);
    }
  }

  // Network alone, same blob, same size: ONNX Runtime against OpenCV DNN.
  detail::Net ort_net(onnx_runtime()->open_file(nano, {CPU_PROVIDER}));
  const auto blob = ort_net.preprocess(photo_43);
  cv::dnn::Net cv_net = cv::dnn::readNetFromONNX(nano.string());
  cv_net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  cv_net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  const int dims[] = {1, 3, net_h, net_w};
  const cv::Mat cv_blob(4, dims, CV_32F, const_cast<float*>(blob.values.data()));
  cv::Mat cv_out;
  const auto cv_forward = [&] {
    cv_net.setInput(cv_blob);
    cv_out = cv_net.forward();
  };
  // In alternating blocks, so that a change in the machine's load hits both
  // alike while neither thread pool is woken cold for every single run.
  bench::Timing ort, ocv;
  std::vector<double> ort_ms, cv_ms;
  for (int round = 0; round < 3; ++round) {
    ort_net.run(blob);
    cv_forward();
  }
  for (int block = 0; block < 6; ++block) {
    ort_net.run(blob);
    for (int i = 0; i < 5; ++i) ort_ms.push_back(bench::measure([&] { ort_net.run(blob); }, 1, 0).median_ms);
    cv_forward();
    for (int i = 0; i < 5; ++i) cv_ms.push_back(bench::measure(cv_forward, 1, 0).median_ms);
  }
  for (const auto& [ms, timing] : {std::pair{&ort_ms, &ort}, std::pair{&cv_ms, &ocv}}) {
    std::sort(ms->begin(), ms->end());
    *timing = {(*ms)[ms->size() / 2], ms->front(), ms->back(), static_cast<int>(ms->size())};
  }
  const cv::Mat ort_out = ort_net.run(blob);
  const cv::Mat cv_rows(ort_out.rows, ort_out.cols, CV_32F, cv_out.ptr<float>());
  bench::report("network only, ONNX Runtime", ort);
  bench::report("network only, OpenCV DNN", ocv);
  std::printf("  OpenCV DNN / ONNX Runtime: %.2f (largest output difference %.2g)\n", ocv.median_ms / ort.median_ms,
              cv::norm(ort_out, cv_rows, cv::NORM_INF));

  if (std::filesystem::exists(ov_xml)) {
    const auto build = bench::measure([&] { OpenVINODetectionEngine e(ov_xml); }, 3, 0);
    bench::report("openvino engine build (read + compile)", build);
    const OpenVINODetectionEngine fallback(ov_xml);
    const auto ov = bench::measure([&] { fallback.detect(photo_43, 0.3); }, 10, 2);
    bench::report("openvino fallback 1024x1024", ov);
    std::printf("  ratio to onnx at the model's own size: %.2f\n", ov.median_ms / own.median_ms);
  }

  // A sized session: reading the file, the rewrite, the session.
  const auto rewrite = bench::measure([&] { with_input_size(read_file(nano), 480, 864); }, 10, 1);
  bench::report("read + rewrite to 864x480", rewrite);
  const auto session = bench::measure([&] {
    detail::Net net(onnx_runtime()->open_bytes(with_input_size(read_file(nano), 480, 864), {CPU_PROVIDER}));
  }, 8, 1);
  bench::report("sized session build 864x480 (read + rewrite + session)", session);
  std::printf("  ratio to one detection at the model's own size: %.2f\n", session.median_ms / own.median_ms);

  // Sixteen photos through one shared engine: on one session the inferences
  // queue behind its lock; on two sessions (the default and a sized one) they may overlap.
  const auto view = engine->for_frame(photo_43.cols, photo_43.rows, "normal");
  const auto same = [&](int) { engine->detect(photo_43, 0.3); };
  const auto mixed = [&](int i) { (i % 2 ? view : std::static_pointer_cast<const DetectionEngine>(engine))->detect(photo_43, 0.3); };
  wall_ms(1, 4, mixed);
  const double single = wall_ms(1, 16, same);
  const double two_same = wall_ms(2, 16, same);
  const double single_mixed = wall_ms(1, 16, mixed);
  const double two_mixed = wall_ms(2, 16, mixed);
  std::printf("16 detections, one session: 1 thread %.0f ms, 2 threads %.0f ms (ratio %.2f)\n", single, two_same,
              two_same / single);
  std::printf("16 detections, two sessions: 1 thread %.0f ms, 2 threads %.0f ms (ratio %.2f)\n", single_mixed,
              two_mixed, two_mixed / single_mixed);
  return 0;
}
