#pragma once
// Follows detected boxes from frame to frame for the exemption analysis.

#include "exemption/exemption.h"

#include <string>
#include <utility>
#include <vector>

namespace vandrell::exemption {

// One box followed by the region tracker.
struct Tracked {
  int id = 0;
  std::string class_name;
  Box box;
  int missed = 0;  // consecutive updates without a detection, this one included

  bool operator==(const Tracked&) const = default;
};

// A detection handed to the tracker: class name and box.
using ClassBox = std::pair<std::string, Box>;

// Keeps detected boxes alive from frame to frame under a stable number. The
// number means "the same box as before", not "the same person": the
// analysis tells persons apart. One tracker serves one pass over one video.
class RegionTracker {
 public:
  explicit RegionTracker(int max_missed = 2, double smoothing = 0.85);

  std::vector<Tracked> update(const std::vector<ClassBox>& detections);

  int max_missed() const { return max_missed_; }
  double smoothing() const { return smoothing_; }

 private:
  std::vector<Tracked> tracks_;
  int next_id_ = 1;
  int max_missed_;
  double smoothing_;
};

}  // namespace vandrell::exemption
