/*
 * NaN, infinities, zero and negative rates all become the default.
 */
#include "services/usable_fps.h"

#include <cmath>

namespace vandrell {

double usable_fps(double fps) { return std::isfinite(fps) && fps > 0.0 ? fps : DEFAULT_FPS; }

}  // namespace vandrell
