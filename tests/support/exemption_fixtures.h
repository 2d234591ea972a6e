#pragma once
// Boxes and looks that the exemption tests build their scenes from.

#include "exemption/exemption.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace vandrell::exemption::fixtures {

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double INF = std::numeric_limits<double>::infinity();

// The re-identification network in the shared folder.
inline constexpr const char* REID_XML =
    "models/person-reidentification-retail-0286/FP16/person-reidentification-retail-0286.xml";

// Person p's look at cosine distance d from its base look: unit vectors in
// the plane of axes p and p + 8, so different persons are orthogonal.
inline constexpr int DIM = 16;
inline Feature look(int person, double d = 0.0) {
  Feature v(DIM, 0.0f);
  const double c = 1.0 - d;
  v[static_cast<std::size_t>(person)] = static_cast<float>(c);
  v[static_cast<std::size_t>(person + 8)] = static_cast<float>(std::sqrt(std::max(0.0, 1.0 - c * c)));
  return v;
}

inline Box box_at(double x, double y = 100, double w = 40, double h = 100) { return {x, y, x + w, y + h}; }

// A box shifted along x from `base` so that its IoU with it is `r`.
inline Box shifted_for_iou(const Box& base, double r) {
  const double w = base.width();
  const double dx = w * (1.0 - r) / (1.0 + r);
  return {base.x1 + dx, base.y1, base.x2 + dx, base.y2};
}

}  // namespace vandrell::exemption::fixtures
