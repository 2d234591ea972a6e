#pragma once
// The YOLOX detector on ONNX Runtime: a default session at the model file's
// own input size, and sized sessions whose input follows an image's aspect
// ratio, made from the rewritten model bytes, each built once and kept.

#include "detect/detection_engine.h"
#include "runtime/inference_runtime.h"

#include <opencv2/core.hpp>

#include <array>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vandrell {

inline constexpr const char* YOLOX_MODEL_FILE = "yolox_s.onnx";

// (height, width) of a model input, in pixels.
using InputSize = std::pair<int, int>;

// The input size for a whole upright image or frame: its aspect ratio snapped
// to one of nine classes, scaled to the preset's budget, sides multiples of 32.
InputSize frame_input_size(int width, int height, const std::string& quality);

// The YOLOX model file is missing; the message is the path looked for.
class OnnxModelNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class OnnxDetectionEngine;

namespace detail {

// Sized sessions an engine keeps: every input size of one quality preset
// (nine aspect classes both ways, the square once), so no batch builds a
// size twice; building one again reads and rewrites the whole model, and
// sessions built and dropped export after export leave the allocator ever
// more scattered memory. Past that, least recently used first out.
inline constexpr int MAX_SIZED_NETS = 17;
inline constexpr double YOLOX_NMS_IOU = 0.45;
inline constexpr int OUTPUT_COLUMNS = 85;

// One loaded session of the YOLOX model for exactly one input size.
class Net {
 public:
  // Throws ModelFormatError when the first input has no fixed height and width.
  explicit Net(std::unique_ptr<OnnxSession> session);

  bool uses_gpu() const { return uses_gpu_; }
  const std::string& input_name() const { return input_name_; }
  int height() const { return height_; }
  int width() const { return width_; }
  int rows() const { return static_cast<int>(strides_.size()); }
  // Per output row: the grid cell (x, y) and its stride in input pixels.
  const std::vector<float>& grids() const { return grids_; }
  const std::vector<float>& strides() const { return strides_; }

  struct Blob {
    std::vector<float> values;  // [1, 3, height, width], BGR, 0..255, padded with 114
    double ratio = 1.0;         // image pixels to input pixels
  };
  // The image letterboxed into the top-left corner of the input.
  Blob preprocess(const cv::Mat& image) const;

  // One inference under this session's lock; output 0, batch item 0, as a
  // rows() × 85 CV_32F matrix. Throws ModelFormatError for any other shape.
  cv::Mat run(const Blob& blob) const;

 private:
  std::unique_ptr<OnnxSession> session_;
  std::string input_name_;
  int height_ = 0;
  int width_ = 0;
  bool uses_gpu_ = false;
  std::vector<float> grids_;
  std::vector<float> strides_;
  mutable std::mutex lock_;
};

using Corners = std::array<float, 4>;  // x1, y1, x2, y2

// Greedy suppression; indices into `boxes` by descending score (ties by index).
std::vector<int> nms(const std::vector<Corners>& boxes, const std::vector<float>& scores,
                     double iou_threshold);

// Letterbox, run, decode against the grid, suppress per COCO class, map to
// the system's classes and back to pixels of `image`.
std::vector<Detection> detect(const Net& net, const cv::Mat& image, double confidence_threshold,
                              const ClassFilter& enabled_classes);

// The same model with an input in an image's aspect ratio; keeps its own
// session alive after the engine's cache lets it go.
class SizedEngine : public DetectionEngine {
 public:
  SizedEngine(std::shared_ptr<const OnnxDetectionEngine> parent, std::shared_ptr<const Net> net);
  bool uses_gpu() const { return net_->uses_gpu(); }
  InputSize input_size() const { return {net_->height(), net_->width()}; }
  bool is_ready() const override { return true; }
  std::vector<Detection> detect(const cv::Mat& image, double confidence_threshold = 0.5,
                                const ClassFilter& enabled_classes = std::nullopt) const override;
  std::shared_ptr<const DetectionEngine> for_frame(int width, int height,
                                                   const std::string& quality) const override;
  std::shared_ptr<const DetectionEngine> twin(int threads) const override;
  std::string network() const override;

 private:
  std::shared_ptr<const OnnxDetectionEngine> parent_;
  std::shared_ptr<const Net> net_;
};

}  // namespace detail

class OnnxDetectionEngine : public DetectionEngine {
 public:
  // `model_path` defaults to models_dir()/yolox/YOLOX_MODEL_FILE. Throws
  // OnnxModelNotFoundError before touching the runtime when nothing is there,
  // and the runtime's error when the session cannot be created.
  explicit OnnxDetectionEngine(std::optional<std::filesystem::path> model_path = std::nullopt,
                               bool prefer_gpu = true,
                               std::shared_ptr<OnnxRuntime> runtime = onnx_runtime());

  // True when the default session runs on DirectML first.
  bool uses_gpu() const { return net_->uses_gpu(); }
  InputSize input_size() const { return {net_->height(), net_->width()}; }
  bool is_ready() const override { return net_ != nullptr; }
  // The network file this engine runs, so that texts can name it.
  const std::filesystem::path& model_path() const { return model_path_; }
  std::vector<Detection> detect(const cv::Mat& image, double confidence_threshold = 0.5,
                                const ClassFilter& enabled_classes = std::nullopt) const override;
  // The engine itself when the frame's size is the model's own or its sized
  // session cannot be built; else a fresh view on a cached sized session.
  std::shared_ptr<const DetectionEngine> for_frame(int width, int height,
                                                   const std::string& quality) const override;
  // On the processor only: a graphics card gains nothing from a second session.
  std::shared_ptr<const DetectionEngine> twin(int threads) const override;
  std::string network() const override { return network_; }

 private:
  // The sized session, built on first use; nullptr when it cannot be built.
  std::shared_ptr<const detail::Net> net_for(InputSize size) const;

  std::filesystem::path model_path_;
  std::string network_;
  std::shared_ptr<OnnxRuntime> runtime_;
  std::vector<std::string> providers_;
  std::shared_ptr<const detail::Net> net_;
  mutable std::mutex sized_lock_;  // guards the two below and every sized build
  mutable std::list<std::pair<InputSize, std::shared_ptr<const detail::Net>>> sized_;  // LRU first
  mutable std::set<InputSize> unavailable_;
  mutable TwinCache<OnnxDetectionEngine> twins_;
};

}  // namespace vandrell
