/*
 * Holds the fixed tables of detection choices and resolves a model key to its file name.
 */
#include "services/detection_choices.h"

namespace vandrell {

const std::map<int, std::string> CLASS_NAMES = {{1, "person"}, {2, "vehicle"}, {3, "bike"}};
const std::map<std::string, DetectionModelInfo> DETECTION_MODELS = {
    {"standard", {"yolox_s.onnx", "Standard"}},
    {"hoch", {"yolox_m.onnx", "Hoch"}},
};
const std::map<std::string, QualityPreset> QUALITY_PRESETS = {
    {"fast", {0, 0.0}},
    {"normal", {1280, 0.15}},
    {"accurate", {1024, 0.25}},
};

std::string detection_model_file(const std::string& model_key) {
  auto it = DETECTION_MODELS.find(model_key);
  // The default key must stay in the table, since the iterator is dereferenced next; "turbo" would
  // yield yolox_s.onnx.
  if (it == DETECTION_MODELS.end()) it = DETECTION_MODELS.find(DEFAULT_DETECTION_MODEL);
  return it->second.file;
}

}  // namespace vandrell
