#pragma once
// What a detection network is shown of a dark picture: an under-exposed or
// night shot brightened, so that what is found does not depend on exposure.
// Only the networks' inputs change; the pictures anonymised stay as they are.

#include <opencv2/core.hpp>

namespace vandrell {

// The picture as a network should see it: itself (no copy) when every
// region of it is exposed as usual; else a copy brightened region by region.
// A region's bright end is the value that the brightest 1 % of it reach in
// their brightest channel, averaged over small cells first so that noise is
// not taken for light; a region whose bright end lies far below white (one
// stop in a dark picture, two in one exposed as usual) is scaled so that it reaches EXPOSURE_TARGET, by at most MAX_EXPOSURE_GAIN and
// by no less than the whole picture's own gain, the regions' gains flowing
// smoothly into each other (people dark against a lit sky are brightened,
// the sky stays). Where the gain reaches SMOOTHING_GAIN, the copy is smoothed.
cv::Mat exposure_normalised(const cv::Mat& image);

namespace detail {

// A bright end at or above this is a picture exposed as usual.
inline constexpr int DARK_BRIGHT_END = 128;
// A region of a picture exposed as usual is brightened on its own only from
// two stops under on: its shadows and dark clothes stay as they are.
inline constexpr int DARK_REGION_END = 64;
// Where a dark picture's bright end is brought: near white, as a camera's
// automatic exposure brings it, the brightest 1 % clipped.
inline constexpr int EXPOSURE_TARGET = 250;
// Four stops: noise is all a darker picture has left.
inline constexpr double MAX_EXPOSURE_GAIN = 16.0;
// Two stops: from here on the noise brightened with the picture hides shapes.
inline constexpr double SMOOTHING_GAIN = 4.0;

// Cells per shorter side of the map the bright ends are read from, each of
// at least MIN_CELL pixels a side: averaged over 16 pixels, noise is a quarter.
inline constexpr int BRIGHTNESS_CELLS = 96;
inline constexpr int MIN_CELL = 4;
// Regions along each side of the picture: a person a sixth of the picture
// wide fills one.
inline constexpr int LIFT_GRID = 12;
// Cells a region spans on each side at the least: a small picture has fewer, larger regions.
inline constexpr int MIN_REGION_CELLS = 4;

// The picture's brightest channel averaged over cells (see BRIGHTNESS_CELLS); empty for anything but an 8-bit, three-channel picture.
cv::Mat brightness_map(const cv::Mat& image);

// The gain the whole picture's bright end asks: 1.0 for one exposed as usual.
double exposure_gain(const cv::Mat& image);

// The gain of each region (LIFT_GRID x LIFT_GRID, CV_32F) exposure_normalised
// applies: at least exposure_gain, 1.0 where a region is exposed as usual.
cv::Mat exposure_gains(const cv::Mat& image);

}  // namespace detail

}  // namespace vandrell
