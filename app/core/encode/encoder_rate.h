#pragma once
// The frame rate an encoder is given, as the fraction FFmpeg takes, and timed
// frames in a container that holds one fixed rate and no time per frame.

#include <filesystem>
#include <utility>
#include <vector>

namespace vandrell::detail {

// Whether the container `path` names by its suffix holds one frame rate and
// no time per frame (AVI).
bool holds_one_rate(const std::filesystem::path& path);

// The rate as the closest fraction whose denominator is at most 1001, never
// 0/1: a positive rate too small for that gives 1/1001; a rate that is not
// finite, not positive or beyond what FFmpeg can take gives 30/1.
std::pair<long long, long long> frame_rate_fraction(double fps);

// The rate frame_rate_fraction gives, as a number.
double exact_rate(double fps);

// The fixed rate timed frames are written at: `fps`, unless most steps
// between the times say another rate, by more than a tenth (a rate reported
// as the average over a gap).
double fixed_rate_for(const std::vector<double>& times, double fps);

// How often each frame at `times` (seconds, the first at 0, rising) is
// written at the fixed rate `fps` so that it stays at its time: frame i fills
// the places from its own, round(times[i] * fps), up to the next frame's; 0
// for a frame whose place the next frame takes; the last one fills one.
std::vector<long long> fixed_rate_copies(const std::vector<double>& times, double fps);

}  // namespace vandrell::detail
