/*
 * Replaces a NaN, infinite, zero or negative rate with DEFAULT_FPS.
 */
#include "services/frame_rate.h"

#include <cmath>

namespace vandrell {

double usable_fps(double fps) { return std::isfinite(fps) && fps > 0.0 ? fps : DEFAULT_FPS; }

}  // namespace vandrell
