#pragma once
// The emergency fallback detector: an OpenVINO SSD model whose labels already
// are the system's classes, run on the processor.

#include "detect/detection_engine.h"
#include "runtime/inference_runtime.h"
#include "services/app_identity.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace vandrell {

inline constexpr const char* MODEL_NAME = "person-vehicle-bike-detection-crossroad-0078";

// The model files are missing; the message is a technical detail (a path).
class ModelNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class OpenVINODetectionEngine : public DetectionEngine {
 public:
  // `model_xml` absent: the first candidate of find_model(). Throws
  // ModelNotFoundError, or the runtime's error when reading or compiling fails.
  explicit OpenVINODetectionEngine(std::optional<std::filesystem::path> model_xml = std::nullopt,
                                   const std::string& device = "CPU",
                                   std::shared_ptr<OpenVinoRuntime> runtime = openvino_runtime());

  // The first of FP16, FP32, the model's folder and the models folder itself
  // that holds the .xml; throws ModelNotFoundError naming the FP16 candidate.
  static std::filesystem::path find_model(const std::filesystem::path& base = models_dir());

  bool is_ready() const override { return compiled_ != nullptr; }
  std::vector<Detection> detect(const cv::Mat& image, double confidence_threshold = 0.5,
                                const ClassFilter& enabled_classes = std::nullopt) const override;
  // (height, width) of the model's input.
  std::pair<int, int> input_size() const { return {net_h_, net_w_}; }

  std::shared_ptr<const DetectionEngine> twin(int threads) const override;
  std::string network() const override { return network_; }

 private:
  std::filesystem::path path_;
  std::string network_;
  std::string device_;
  std::shared_ptr<OpenVinoRuntime> runtime_;
  mutable TwinCache<OpenVINODetectionEngine> twins_;
  std::unique_ptr<OpenVinoModel> compiled_;
  std::string input_name_;
  std::vector<int64_t> input_shape_;
  int net_h_ = 0;
  int net_w_ = 0;
};

}  // namespace vandrell
