#pragma once
// What detection can be asked for: the classes it finds, the models to
// choose from and the quality presets that say how finely a large image is
// tiled.

#include <map>
#include <string>

namespace vandrell {

extern const std::map<int, std::string> CLASS_NAMES;

struct DetectionModelInfo {
  std::string file;
  std::string label;  // German; shown through tr
};
extern const std::map<std::string, DetectionModelInfo> DETECTION_MODELS;
inline constexpr const char* DEFAULT_DETECTION_MODEL = "standard";

// The model file of a model key; the default model's for a key it does not know.
std::string detection_model_file(const std::string& model_key);

struct QualityPreset {
  int tile_size = 0;     // tile edge in pixels; 0 means no tiles
  double overlap = 0.0;  // share by which neighbouring tiles overlap
};
extern const std::map<std::string, QualityPreset> QUALITY_PRESETS;
inline constexpr int TILE_THRESHOLD = 1600;

}  // namespace vandrell
