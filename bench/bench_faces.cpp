// Face and head regions.
// 1. The whole-image face pass on a 4000 x 3000 photo, with its reduction
//    and its inference apart.
// 2. The crop pass per person, for crops of typical sizes.
// 3. process_image in the head-only scope against the full-person scope on
//    the same photo and the same detections (ratio).
// Persons come from the OpenVINO person-vehicle-bike model run directly here
// (the engine selection is not in the core yet).
#include "bench_support.h"

#include "anonymise/head_mode.h"
#include "anonymise/image_processor.h"
#include "detect/face_detector.h"

#include <openvino/openvino.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <memory>
#include <mutex>

namespace vandrell {
namespace {

// Channel planes of 32-bit floats of an 8-bit BGR image, values unchanged.
cv::Mat planar_floats(const cv::Mat& image) {
  std::vector<cv::Mat> channels;
  cv::split(image, channels);
  cv::Mat planar(3, image.rows * image.cols, CV_32F);
  for (int c = 0; c < 3; ++c) channels[c].reshape(1, 1).convertTo(planar.row(c), CV_32F);
  return planar;
}

// person-vehicle-bike-detection-crossroad-0078 on the CPU: the whole image
// stretched to the network's input, rows [id, label, conf, x1, y1, x2, y2].
class OpenVinoPersons : public DetectionEngine {
 public:
  explicit OpenVinoPersons(const std::filesystem::path& xml) {
    ov::Core core;
    compiled_ = core.compile_model(xml.string(), "CPU");
    const ov::Shape shape = compiled_.input().get_shape();
    net_h_ = static_cast<int>(shape[2]);
    net_w_ = static_cast<int>(shape[3]);
    request_ = compiled_.create_infer_request();
  }

  std::vector<Detection> detect(const cv::Mat& image, double threshold, const ClassFilter& classes) const override {
    static const char* names[] = {nullptr, "person", "vehicle", "bike"};
    cv::Mat resized;
    cv::resize(image, resized, cv::Size(net_w_, net_h_), 0, 0, cv::INTER_LINEAR);
    cv::Mat planar = planar_floats(resized);
    std::lock_guard lock(mutex_);
    ov::Tensor input(ov::element::f32, {1, 3, static_cast<size_t>(net_h_), static_cast<size_t>(net_w_)},
                     planar.ptr<float>());
    request_.set_input_tensor(input);
    request_.infer();
    const ov::Tensor out = request_.get_output_tensor(0);
    const float* v = out.data<float>();
    std::vector<Detection> found;
    for (size_t r = 0; r < out.get_size() / 7; ++r) {
      const float* row = v + r * 7;
      const int label = static_cast<int>(row[1]);
      if (row[0] < 0 || label < 1 || label > 3 || row[2] < threshold) continue;
      if (classes && classes->count(names[label]) == 0) continue;
      found.push_back({label, names[label], row[2],
                       clamp_box({row[3] * image.cols, row[4] * image.rows, row[5] * image.cols, row[6] * image.rows},
                                 image.cols, image.rows)});
    }
    return found;
  }
  bool is_ready() const override { return true; }

 private:
  ov::CompiledModel compiled_;
  mutable ov::InferRequest request_;
  mutable std::mutex mutex_;
  int net_w_ = 0;
  int net_h_ = 0;
};

}  // namespace
}  // namespace vandrell

namespace vandrell {
namespace {

cv::Mat photo(int w, int h) {
  const auto path = bench::shared_dir() / "testdata/photos/000000001000.jpg";  // twelve people facing the camera
  cv::Mat src = cv::imread(path.string(), cv::IMREAD_COLOR);
  if (src.empty()) throw std::runtime_error("needs " + path.string());
  cv::Mat out;
  cv::resize(src, out, cv::Size(w, h), 0, 0, cv::INTER_CUBIC);
  return out;
}

void bench_face_pass(FaceDetector& faces, const cv::Mat& image) {
  std::printf("\n== Whole-image face pass, %d x %d ==\n", image.cols, image.rows);
  std::vector<ScoredFace> found;
  const auto whole = bench::measure([&] { found = faces.detect_scored(image); }, 10, 2);
  bench::report("detect_scored", whole);
  std::printf("  %zu faces\n", found.size());
  cv::Mat reduced;
  const double scale = faces.full_pass_scale(image);
  const auto reduce = bench::measure(
      [&] { cv::resize(image, reduced, detail::scaled_size(image.cols, image.rows, scale), 0, 0, cv::INTER_AREA); },
      10, 1);
  bench::report("  of which the reduction to 1024 x 768", reduce);
  const auto net = bench::measure([&] { faces.detect_scored(reduced); }, 10, 1);
  bench::report("  of which the pass at 1024 x 768", net);
}

void bench_crop_pass(FaceDetector& faces, const cv::Mat& image) {
  std::printf("\n== Crop pass per person ==\n");
  struct Crop {
    const char* name;
    int w, h;
  };
  const Crop crops[] = {{"40 x 60 (distant person's head zone), enlarged to 192 x 288", 40, 60},
                        {"120 x 200, enlarged to 192 x 320", 120, 200},
                        {"250 x 400, as it is", 250, 400},
                        {"700 x 1200, reduced to 373 x 640", 700, 1200}};
  for (const Crop& c : crops) {
    const BoxF box(1500, 800, 1500 + c.w, 800 + c.h);
    bench::report(c.name, bench::measure([&] { faces.detect_in_box(image, box); }, 20, 2));
  }
}

void bench_scopes(FaceDetector& faces, const DetectionEngine& engine, const cv::Mat& image) {
  std::printf("\n== process_image, head-only against full person, %d x %d ==\n", image.cols, image.rows);
  Settings full;
  full.quality = "fast";
  Settings head = full;
  head.person_scope = PERSON_SCOPE_HEAD;

  const std::vector<Detection> detections = detect_in_image(image, engine, full);
  int persons = 0;
  for (const Detection& d : detections) persons += d.class_name == "person" ? 1 : 0;
  std::printf("%zu detections, %d persons (OpenVINO person-vehicle-bike model, fast preset)\n", detections.size(),
              persons);
  std::vector<Detection> heads;
  const auto split = bench::measure(
      [&] { heads = to_head_detections(image, detections, &faces, full.confidence_threshold); }, 10, 1);
  bench::report("to_head_detections (face pass + crop passes + merge)", split);
  std::printf("  %zu heads\n", heads.size());

  // Given detections: the effect work of each scope, without detection.
  const auto t_full = bench::measure([&] { process_image(image, nullptr, full, nullptr, detections); }, 10, 1);
  const auto t_head = bench::measure([&] { process_image(image, nullptr, head, nullptr, heads); }, 10, 1);
  bench::report("process_image, full persons given", t_full);
  bench::report("process_image, heads given", t_head);
  // Whole runs with detection. The head-only run is spelt out (detection,
  // head split, effects given the heads) because the bench has no models
  // folder beside it for get_face_detector; it is what detect_in_image does.
  const auto e_full = bench::measure([&] { process_image(image, &engine, full); }, 10, 1);
  const auto e_head = bench::measure(
      [&] {
        const auto found = detect_in_image(image, engine, full);
        process_image(image, nullptr, head, nullptr,
                      to_head_detections(image, found, &faces, head.confidence_threshold));
      },
      10, 1);
  bench::report("process_image with detection, full person", e_full);
  bench::report("process_image with detection, head only", e_head);
  std::printf("ratio head-only / full person: %.2f (given detections), %.2f (with detection)\n",
              t_head.median_ms / t_full.median_ms, e_head.median_ms / e_full.median_ms);
}

}  // namespace
}  // namespace vandrell

int main() {
  using namespace vandrell;
  cv::setNumThreads(cv::getNumberOfCPUs());
  const auto shared = bench::shared_dir();
  FaceDetector faces(shared / "models/yunet" / YUNET_MODEL_FILE);
  // Held by shared_ptr: for_frame hands the engine itself out.
  const auto engine = std::make_shared<const OpenVinoPersons>(
      shared / "models/person-vehicle-bike-detection-crossroad-0078/FP16/person-vehicle-bike-detection-crossroad-0078.xml");
  const cv::Mat image = photo(4000, 3000);
  bench_face_pass(faces, image);
  bench_crop_pass(faces, image);
  bench_scopes(faces, *engine, image);
  return 0;
}
