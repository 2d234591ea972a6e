/*
 * Gives engines their defaults, which share the engine itself and offer no twin, and builds the
 * text that tells model files apart.
 */
#include "detect/detection_engine.h"

namespace vandrell {

std::shared_ptr<const DetectionEngine> DetectionEngine::for_frame(int, int, const std::string&) const {
  return shared_from_this();
}

std::shared_ptr<const DetectionEngine> DetectionEngine::twin(int) const { return nullptr; }

std::string DetectionEngine::network() const { return {}; }

std::string model_file_network(const std::string& kind, const std::filesystem::path& model) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::weakly_canonical(model, ec);
  // Nothing here throws on a file error: an unresolvable path is used as given, and an unreadable
  // size or time is left out.
  std::string out = kind + " " + (ec ? model : full).string();
  const auto size = std::filesystem::file_size(model, ec);
  if (!ec) out += " " + std::to_string(size);
  const auto changed = std::filesystem::last_write_time(model, ec);
  if (!ec) out += " " + std::to_string(changed.time_since_epoch().count());
  return out;
}

}  // namespace vandrell
