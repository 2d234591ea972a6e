// Person re-identification on OpenVINO: crop, stretch, infer, normalise.
#include "exemption/reidentification.h"

#include "runtime/inference_runtime.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <stdexcept>

namespace vandrell::exemption {

namespace {
constexpr int INPUT_WIDTH = 128;
constexpr int INPUT_HEIGHT = 256;
}  // namespace

std::optional<cv::Rect> detail::reid_crop(const Box& box, int width, int height) {
  // Clip in double: a huge or infinite coordinate is cut to the frame before
  // any integer cast, and a NaN one refuses the crop.
  if (std::isnan(box.x1) || std::isnan(box.y1) || std::isnan(box.x2) || std::isnan(box.y2)) return std::nullopt;
  const double x1 = std::max(0.0, std::trunc(box.x1));
  const double y1 = std::max(0.0, std::trunc(box.y1));
  const double x2 = std::min(static_cast<double>(width), std::trunc(box.x2));
  const double y2 = std::min(static_cast<double>(height), std::trunc(box.y2));
  if (x2 - x1 < MIN_CROP.width || y2 - y1 < MIN_CROP.height) return std::nullopt;
  const int ix1 = static_cast<int>(x1);
  const int iy1 = static_cast<int>(y1);
  return cv::Rect(ix1, iy1, static_cast<int>(x2) - ix1, static_cast<int>(y2) - iy1);
}

std::optional<Feature> detail::unit_feature(const float* values, std::size_t count) {
  double norm = 0.0;
  for (std::size_t i = 0; i < count; ++i) norm += static_cast<double>(values[i]) * static_cast<double>(values[i]);
  norm = std::sqrt(norm);
  if (!std::isfinite(norm) || norm <= 0.0) return std::nullopt;
  Feature out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(values[i] / norm);
  return out;
}

void detail::reid_input(const cv::Mat& crop, float* out) {
  if (crop.type() != CV_8UC3) throw std::invalid_argument("re-identification needs an 8-bit BGR image");
  // Stretched, not letterboxed: the network was trained on whole-person crops.
  cv::Mat resized;
  cv::resize(crop, resized, cv::Size(INPUT_WIDTH, INPUT_HEIGHT));
  const std::size_t plane = static_cast<std::size_t>(INPUT_WIDTH) * INPUT_HEIGHT;
  for (int y = 0; y < INPUT_HEIGHT; ++y) {
    const cv::Vec3b* row = resized.ptr<cv::Vec3b>(y);
    for (int x = 0; x < INPUT_WIDTH; ++x) {
      const std::size_t at = static_cast<std::size_t>(y) * INPUT_WIDTH + static_cast<std::size_t>(x);
      for (int c = 0; c < 3; ++c) out[c * plane + at] = static_cast<float>(row[x][c]);
    }
  }
}

std::vector<std::optional<Feature>> Reidentifier::vectors(const cv::Mat& frame, const std::vector<Box>& boxes) {
  std::vector<std::optional<Feature>> out;
  out.reserve(boxes.size());
  for (const Box& box : boxes) out.push_back(vector(frame, box));
  return out;
}

namespace {

// One compiled copy of the network with its input buffer: one inference at a time.
struct ReidCopy {
  std::unique_ptr<OpenVinoModel> model;
  std::string input_name;
  std::vector<float> input = std::vector<float>(3 * static_cast<std::size_t>(INPUT_WIDTH) * INPUT_HEIGHT);

  std::optional<Feature> vector(const cv::Mat& frame, const Box& box) {
    const std::optional<cv::Rect> crop = detail::reid_crop(box, frame.cols, frame.rows);
    if (!crop) return std::nullopt;
    detail::reid_input(frame(*crop), input.data());
    const FloatTensor result = model->infer(input_name, {1, 3, INPUT_HEIGHT, INPUT_WIDTH}, input.data(), input.size());
    return detail::unit_feature(result.values.data(), result.values.size());
  }
};

void check_frame(const cv::Mat& frame) {
  if (frame.type() != CV_8UC3) throw std::invalid_argument("re-identification needs an 8-bit BGR frame");
}

}  // namespace

struct PersonReid::Impl {
  std::vector<ReidCopy> copies;
};

PersonReid::PersonReid(const std::filesystem::path& model_xml, const std::string& device, int threads, int parallel)
    : impl_(std::make_unique<Impl>()) {
  std::shared_ptr<OpenVinoRuntime> runtime = openvino_runtime();
  if (threads > 0) {
    if (auto own = runtime->with_threads(threads)) runtime = std::move(own);
  }
  impl_->copies.resize(static_cast<std::size_t>(std::max(1, parallel)));
  for (ReidCopy& copy : impl_->copies) {
    copy.model = runtime->compile(model_xml, device);
    copy.input_name = copy.model->input_name();
  }
}

PersonReid::~PersonReid() = default;

std::optional<Feature> PersonReid::vector(const cv::Mat& frame, const Box& box) {
  check_frame(frame);
  return impl_->copies.front().vector(frame, box);
}

std::vector<std::optional<Feature>> PersonReid::vectors(const cv::Mat& frame, const std::vector<Box>& boxes) {
  check_frame(frame);
  std::vector<std::optional<Feature>> out(boxes.size());
  const std::size_t copies = std::min(impl_->copies.size(), boxes.size());
  // Copy c takes boxes c, c + copies, ...; the first copy's share runs on this thread.
  const auto share = [&](std::size_t c) {
    for (std::size_t i = c; i < boxes.size(); i += copies) out[i] = impl_->copies[c].vector(frame, boxes[i]);
  };
  std::vector<std::future<void>> others;
  for (std::size_t c = 1; c < copies; ++c) others.push_back(std::async(std::launch::async, share, c));
  std::exception_ptr failure;
  try {
    if (copies > 0) share(0);
  } catch (...) {
    failure = std::current_exception();
  }
  for (auto& other : others) {
    try {
      other.get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  return out;
}

}  // namespace vandrell::exemption
