/*
 * Runs a network with a fixed input size over a whole image and turns its output rows into boxes
 * in that image's pixels. The constructor finds and compiles the model and records the input name
 * and size, which detect then uses to build the input and request the inference. detect stretches
 * the image, lays it out plane by plane, infers once and filters the rows. twin makes a further
 * engine from the same path and device on another runtime.
 */
#include "detect/openvino_detector.h"

#include "detect/exposure.h"
#include "detect/image_scale.h"
#include "runtime/network_io.h"

#include "services/detection_choices.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace vandrell {

namespace {

constexpr int ROW_VALUES = 7;  // image_id, label, conf, x_min, y_min, x_max, y_max

}  // namespace

OpenVINODetectionEngine::OpenVINODetectionEngine(std::optional<std::filesystem::path> model_xml,
                                                 const std::string& device,
                                                 std::shared_ptr<OpenVinoRuntime> runtime)
    : device_(device), runtime_(runtime) {
  const std::filesystem::path path = model_xml ? *model_xml : find_model();
  path_ = path;
  std::error_code ec;
  // Checked before compiling, so an absent file surfaces as ModelNotFoundError and not as a
  // runtime error. With the error_code overload a failed lookup counts as absent instead of
  // throwing.
  if (!std::filesystem::exists(path, ec)) throw ModelNotFoundError(path.string());
  network_ = model_file_network("OpenVINO " + device, path);

  auto compiled = runtime->compile(path, device);
  input_name_ = compiled->input_name();
  input_shape_ = compiled->input_shape();
  const auto size = fixed_input_size(input_shape_);
  if (!size) throw ModelFormatError("OpenVINO model without a fixed input size");
  net_h_ = size->height;
  net_w_ = size->width;
  compiled_ = std::move(compiled);
}

std::shared_ptr<const DetectionEngine> OpenVINODetectionEngine::twin(int threads) const {
  // Callers must expect null for any device string other than exactly "CPU".
  if (device_ != "CPU") return nullptr;
  return twins_.get(threads, *runtime_, [&](std::shared_ptr<OpenVinoRuntime> runtime) {
    return std::make_shared<const OpenVINODetectionEngine>(path_, device_, std::move(runtime));
  });
}

std::filesystem::path OpenVINODetectionEngine::find_model(const std::filesystem::path& base) {
  const std::string file = std::string(MODEL_NAME) + ".xml";
  const std::filesystem::path candidates[] = {
      base / MODEL_NAME / "FP16" / file,
      base / MODEL_NAME / "FP32" / file,
      base / MODEL_NAME / file,
      base / file,
  };
  for (const auto& candidate : candidates) {
    std::error_code ec;
    // A candidate that cannot be examined is passed over like a missing one, and the search goes
    // on.
    if (std::filesystem::exists(candidate, ec)) return candidate;
  }
  throw ModelNotFoundError(std::string("Modell '") + MODEL_NAME +
                           "' nicht gefunden. Erwartet unter: " + candidates[0].string());
}

std::vector<Detection> OpenVINODetectionEngine::detect(const cv::Mat& image, double confidence_threshold,
                                                       const ClassFilter& enabled_classes) const {
  // Must precede the type check: a default-constructed Mat reports a single-channel type and would
  // throw.
  if (image.empty()) return {};
  if (image.type() != CV_8UC3) throw std::invalid_argument("expected an 8-bit BGR image");
  const int h = image.rows;
  const int w = image.cols;

  // Stretched to the model's input, no letterbox: the model expects whole frames.
  const cv::Mat resized = exposure_normalised(resize_for_network(image, cv::Size(net_w_, net_h_)));
  const size_t plane = static_cast<size_t>(net_h_) * net_w_;
  std::vector<float> blob(3 * plane);
  cv::Mat channel;
  for (int ch = 0; ch < 3; ++ch) {
    // A header over the blob's own memory, with channel ch starting at ch · plane. convertTo
    // writes through it because size and type already match; with a mismatch it would allocate a
    // new buffer and leave the blob at zero. This turns interleaved pixels into the planar order
    // of the shape passed to infer.
    cv::Mat target(net_h_, net_w_, CV_32F, blob.data() + ch * plane);
    cv::extractChannel(resized, channel, ch);
    channel.convertTo(target, CV_32F);
  }

  const FloatTensor out = compiled_->infer(input_name_, {1, 3, net_h_, net_w_}, blob.data(), blob.size());
  if (out.shape.empty() || out.shape.back() != ROW_VALUES)
    throw ModelFormatError("OpenVINO output without rows of 7 values");

  std::vector<Detection> detections;
  // A shape of [1, 1, 200, 7] holds 1400 values and so gives 200 rows.
  const size_t rows = out.values.size() / ROW_VALUES;
  for (size_t r = 0; r < rows; ++r) {
    const float* row = out.values.data() + r * ROW_VALUES;
    const double conf = row[2];
    // The negated comparison also drops a NaN confidence, which `conf < threshold` would let
    // through.
    if (row[0] < 0 || !(conf >= confidence_threshold)) continue;
    // The label's fraction is cut off; a value no class can have is skipped before the cast.
    if (!std::isfinite(row[1]) || std::abs(row[1]) > 1e6f) continue;
    const int label = static_cast<int>(row[1]);
    const auto name = CLASS_NAMES.find(label);
    if (name == CLASS_NAMES.end()) continue;
    // Without a filter every known class passes; a filter that is present but empty lets none
    // through.
    if (enabled_classes && !enabled_classes->count(name->second)) continue;
    // Coordinates are fractions of the input's sides. The image was stretched without padding, so
    // each axis scales by its own side: 0.25 at a width of 1920 is 480. Left and top are limited
    // to the last pixel, right and bottom to one past it.
    const auto x1 = to_pixel(static_cast<double>(row[3]) * w, 0, w - 1);
    const auto y1 = to_pixel(static_cast<double>(row[4]) * h, 0, h - 1);
    const auto x2 = to_pixel(static_cast<double>(row[5]) * w, 0, w);
    const auto y2 = to_pixel(static_cast<double>(row[6]) * h, 0, h);
    // Boxes left with no width or height after clamping and conversion to pixels are dropped, so
    // each returned box covers at least one pixel.
    if (!x1 || !y1 || !x2 || !y2 || *x2 <= *x1 || *y2 <= *y1) continue;
    detections.push_back(Detection{label, name->second, conf, Box{*x1, *y1, *x2, *y2}});
  }
  return detections;
}

}  // namespace vandrell
