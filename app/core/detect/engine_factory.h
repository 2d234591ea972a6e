#pragma once
// Builds the one detection engine the application uses: always the chosen
// YOLOX model (on the graphics card or the processor, as the accelerator
// setting asks), the OpenVINO model only when YOLOX cannot be built at all.

#include "detect/detection_engine.h"
#include "detect/inference_runtime.h"
#include "services/app_identity.h"
#include "services/detection_choices.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace vandrell {

// The engine the user asked for cannot run here; the message is translated.
class EngineUnavailableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the engines get their runtimes; tests put fakes here.
struct InferenceRuntimes {
  std::shared_ptr<OnnxRuntime> onnx = onnx_runtime();
  std::shared_ptr<OpenVinoRuntime> openvino = openvino_runtime();
};

// The engine and its untranslated status text ("CPU (YOLOX-S)").
using EngineChoice = std::pair<std::shared_ptr<DetectionEngine>, std::string>;

// What the engine is built from: the two settings that choose it.
struct EngineOptions {
  // "auto", "gpu" or "cpu"; anything else counts as "auto".
  std::string accelerator = "auto";
  // A key of DETECTION_MODELS; one it does not know gives the default model.
  std::string detection_model = DEFAULT_DETECTION_MODEL;
};

// Throws EngineUnavailableError when the graphics card is required and not
// usable, and the fallback's errors (ModelNotFoundError, the runtime's)
// unchanged.
EngineChoice create_engine(const EngineOptions& options, const std::filesystem::path& models = models_dir(),
                           const InferenceRuntimes& runtimes = {});

namespace detail {

// "yolox_s.onnx" -> "S".
std::string model_tag(const std::string& file_name);
std::string yolox_status(bool uses_gpu, const std::string& tag);

// The selection for an explicit YOLOX model file.
EngineChoice select_engine(const std::filesystem::path& yolox_model, const std::string& accelerator,
                           const std::filesystem::path& models, const InferenceRuntimes& runtimes);

}  // namespace detail
}  // namespace vandrell
