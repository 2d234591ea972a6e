#pragma once
// What a detection network is shown of a dark picture: an under-exposed or
// night shot brightened, so that what is found does not depend on exposure.
// Only the networks' inputs change; the pictures anonymised stay as they are.

#include <opencv2/core.hpp>

namespace vandrell {

// The picture as a network should see it: itself (no copy) when its bright
// end (the value that the brightest 1 % of its pixels reach, in their
// brightest channel) lies near white; else a copy with every value scaled so
// that this bright end reaches EXPOSURE_TARGET, by at most MAX_EXPOSURE_GAIN,
// and smoothed slightly where the gain reaches SMOOTHING_GAIN.
cv::Mat exposure_normalised(const cv::Mat& image);

namespace detail {

// A bright end at or above this is a picture exposed as usual.
inline constexpr int DARK_BRIGHT_END = 128;
// Where a dark picture's bright end is brought: near white, as a camera's
// automatic exposure brings it, the brightest 1 % clipped.
inline constexpr int EXPOSURE_TARGET = 250;
// Four stops: noise is all a darker picture has left.
inline constexpr double MAX_EXPOSURE_GAIN = 16.0;
// Two stops: from here on the noise brightened with the picture hides shapes.
inline constexpr double SMOOTHING_GAIN = 4.0;

// The gain exposure_normalised applies to this picture: 1.0 for one exposed as usual.
double exposure_gain(const cv::Mat& image);

}  // namespace detail

}  // namespace vandrell
