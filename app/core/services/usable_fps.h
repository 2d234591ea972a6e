#pragma once
// A video's frame rate made safe to time its frames with: the rate it
// reports, or a default where it reports none.

namespace vandrell {

inline constexpr double DEFAULT_FPS = 30.0;

// The rate where it is finite and positive, else DEFAULT_FPS: backends report
// 0 when they do not know, and garbage counts the same.
double usable_fps(double fps);

}  // namespace vandrell
