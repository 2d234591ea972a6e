#pragma once
// A hook into the hold for measurements.

#include "pipeline/region_hold.h"

#include <optional>

namespace vandrell::detail {

// Replaces the hold's length for the passes from now on (none: back to
// hold_frames; 0: no hold). For measurements.
void set_hold_frames(std::optional<int> frames);

}  // namespace vandrell::detail
