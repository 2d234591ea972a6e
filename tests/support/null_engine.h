#pragma once
// An engine that finds nothing: for exports whose picture, not whose
// detections, a test looks at.

#include "detect/detection_engine.h"

#include <vector>

namespace vandrell::testing {

class NoDetections : public DetectionEngine {
 public:
  std::vector<Detection> detect(const cv::Mat&, double, const ClassFilter&) const override { return {}; }
  bool is_ready() const override { return true; }
};

}  // namespace vandrell::testing
