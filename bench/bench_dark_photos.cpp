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

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

using namespace vandrell;

namespace {

// As a camera would have taken it `stops` darker: in linear light, with the
// shot noise of a sensor collecting `full_well` electrons at white and
// `read_noise` of its own (none for 0), people kept dark where `people` holds
// boxes and the rest as taken (backlight), saved as JPEG at 90.
cv::Mat camera_dark(const cv::Mat& photo, double stops, double full_well, double read_noise,
                    const std::vector<Detection>* people = nullptr) {
  cv::Mat keep(photo.size(), CV_32F, cv::Scalar(people ? 1.0f : 0.0f));
  if (people) {
    for (const Detection& d : *people) {
      if (d.class_name == "person") keep(cv::Rect(d.bbox.x1, d.bbox.y1, d.bbox.width(), d.bbox.height())).setTo(0.0f);
    }
    cv::GaussianBlur(keep, keep, cv::Size(0, 0), 4.0);
  }
  cv::RNG rng(7);
  cv::Mat out(photo.size(), CV_8UC3);
  const double gain = std::pow(2.0, -stops);
  for (int y = 0; y < photo.rows; ++y) {
    for (int x = 0; x < photo.cols; ++x) {
      for (int c = 0; c < 3; ++c) {
        const uchar v = photo.at<cv::Vec3b>(y, x)[c];
        double e = std::pow(v / 255.0, 2.2) * gain * full_well;
        if (read_noise > 0) e += rng.gaussian(std::sqrt(std::max(e, 0.0))) + rng.gaussian(read_noise);
        const double dark = 255.0 * std::pow(std::clamp(e / full_well, 0.0, 1.0), 1.0 / 2.2);
        const float k = keep.at<float>(y, x);
        out.at<cv::Vec3b>(y, x)[c] = cv::saturate_cast<uchar>(k * v + (1.0f - k) * dark);
      }
    }
  }
  std::vector<uchar> jpeg;
  cv::imencode(".jpg", out, jpeg, {cv::IMWRITE_JPEG_QUALITY, 90});
  return cv::imdecode(jpeg, cv::IMREAD_COLOR);
}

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

  using Make = std::function<cv::Mat(size_t)>;
  const std::vector<std::pair<const char*, Make>> copies = {
      {"as taken", [&](size_t i) { return photos[i]; }},
      {"2 stops darker", [&](size_t i) { return darker(photos[i], 0.25); }},
      {"3 stops darker", [&](size_t i) { return darker(photos[i], 0.125); }},
      {"3 stops under with a phone's night noise", [&](size_t i) { return camera_dark(photos[i], 3, 400, 3); }},
      {"4 stops under", [&](size_t i) { return camera_dark(photos[i], 4, 1e6, 0); }},
      {"people 3.5 stops darker than the background, noisy",
       [&](size_t i) { return camera_dark(photos[i], 3.5, 800, 3, &reference[i]); }},
  };
  for (const auto& [name, make] : copies) {
    std::vector<cv::Mat> inputs;
    for (size_t i = 0; i < photos.size(); ++i) inputs.push_back(make(i));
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
