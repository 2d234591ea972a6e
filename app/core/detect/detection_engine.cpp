#include "detect/detection_engine.h"

namespace vandrell {

std::shared_ptr<const DetectionEngine> DetectionEngine::for_frame(int, int, const std::string&) const {
  return shared_from_this();
}

std::shared_ptr<const DetectionEngine> DetectionEngine::twin(int) const { return nullptr; }

}  // namespace vandrell
