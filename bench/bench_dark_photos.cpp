// Dark photos: the shared photos as taken and two and three stops darker
// (every value × 0.25 and × 0.125, saved as JPEG as a camera would), each
// through process_image as the window's export runs it, from an engine made as
// the window makes it. Reports the time per photo and how many of the persons
// found in the photos as taken the dark copies leave under half covered; and
// the cost of the exposure step alone on a network input.
//   build/bench/bench_dark_photos
#include "bench_support.h"

#include "anonymise/image_processor.h"
#include "detect/engine_factory.h"
#include "detect/exposure.h"
#include "services/settings.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <vector>

using namespace vandrell;

namespace {

cv::Mat darker(const cv::Mat& photo, double factor) {
  cv::Mat scaled;
  photo.convertTo(scaled, CV_8UC3, factor);
  std::vector<uchar> jpeg;
  cv::imencode(".jpg", scaled, jpeg, {cv::IMWRITE_JPEG_QUALITY, 92});
  return cv::imdecode(jpeg, cv::IMREAD_COLOR);
}

double covered_share(const Box& box, const std::vector<Detection>& found, cv::Size size) {
  cv::Mat mask(size, CV_8U, cv::Scalar(0));
  for (const Detection& d : found) {
    if (d.class_name == "person") mask(cv::Rect(d.bbox.x1, d.bbox.y1, d.bbox.width(), d.bbox.height())).setTo(255);
  }
  const cv::Rect r(box.x1, box.y1, box.width(), box.height());
  return static_cast<double>(cv::countNonZero(mask(r))) / r.area();
}

}  // namespace

int main() {
  const std::vector<cv::Mat> photos = bench::shared_photos();
  if (photos.empty()) {
    std::fprintf(stderr, "needs testdata/photos under %s\n", bench::shared_dir().c_str());
    return 1;
  }
  const EngineChoice choice = create_engine(EngineOptions{}, bench::shared_dir() / "models");
  std::printf("engine: %s, %zu photos\n", choice.status.c_str(), photos.size());
  Settings settings;

  std::vector<std::vector<Detection>> reference;
  for (const cv::Mat& photo : photos) reference.push_back(process_image(photo, choice.engine.get(), settings).detections);

  for (const auto& [name, factor] : {std::pair{"as taken", 1.0}, std::pair{"2 stops darker", 0.25},
                                     std::pair{"3 stops darker", 0.125}}) {
    std::vector<cv::Mat> inputs;
    for (const cv::Mat& photo : photos) inputs.push_back(factor == 1.0 ? photo : darker(photo, factor));
    int persons = 0;
    int left = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
      const auto found = process_image(inputs[i], choice.engine.get(), settings).detections;
      for (const Detection& d : reference[i]) {
        if (d.class_name != "person") continue;
        ++persons;
        if (covered_share(d.bbox, found, inputs[i].size()) < 0.5) ++left;
      }
    }
    const auto t = bench::measure([&] {
      for (const cv::Mat& input : inputs) process_image(input, choice.engine.get(), settings);
    }, 5, 1);
    bench::report(std::string(name) + ": all photos through process_image", t);
    std::printf("  %d of %d reference persons under half covered\n", left, persons);
  }

  // The exposure step alone, on a network input of the usual size.
  cv::Mat input;
  cv::resize(photos.front(), input, cv::Size(416, 320));
  const cv::Mat dark_input = darker(input, 0.125);
  bench::report("exposure step, 416x320, as taken", bench::measure([&] { exposure_normalised(input); }, 200, 10));
  bench::report("exposure step, 416x320, 3 stops darker",
                bench::measure([&] { exposure_normalised(dark_input); }, 200, 10));
  return 0;
}
