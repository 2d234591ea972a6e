#pragma once
// Builds the one detection engine the application uses: always a YOLOX model
// (on the graphics card or the processor, as the accelerator setting asks):
// the chosen one, the shipped YOLOX-Nano where the chosen file is not
// installed or cannot be loaded, and the OpenVINO model only when no YOLOX
// network can be built at all.

#include "detect/detection_engine.h"
#include "runtime/inference_runtime.h"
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

// The YOLOX network that ships with the program and serves where the chosen
// one is not installed.
inline constexpr const char* SHIPPED_YOLOX_FILE = "yolox_nano.onnx";

// How the chosen model fared when another network runs in its place.
enum class ChosenModel { used, not_installed, not_loadable };

struct EngineChoice {
  std::shared_ptr<DetectionEngine> engine;
  std::string status;  // untranslated: "CPU (YOLOX-S)", "CPU (YOLOX-NANO)", "CPU (OpenVINO)"
  ChosenModel chosen = ChosenModel::used;
  std::string chosen_file;  // "yolox_m.onnx": the file the settings asked for
};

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

// The selection for an explicit YOLOX model file, without the shipped
// network as a stand-in.
EngineChoice select_engine(const std::filesystem::path& yolox_model, const std::string& accelerator,
                           const std::filesystem::path& models, const InferenceRuntimes& runtimes);

}  // namespace detail
}  // namespace vandrell
