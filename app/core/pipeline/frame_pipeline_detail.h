#pragma once
// Hooks into the frame pipeline for tests and measurements.

#include "pipeline/frame_pipeline.h"

#include <optional>

namespace vandrell::detail {

// Replaces video_detect_lanes for the passes from now on (none: back to it). For measurements.
void set_video_detect_lanes(std::optional<DetectLanes> lanes);

// For tests: run by a detection lane as it hands a frame on, with the
// frame's place in the stream; what it throws breaks the lane itself (as a
// failed allocation there would), not a detection. Null: none.
using HandOnProbe = void (*)(long long place);
void set_hand_on_probe(HandOnProbe probe);

}  // namespace vandrell::detail
