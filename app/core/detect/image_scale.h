#pragma once
// Reductions of an image on its way to a network: the long edge every
// whole-image detection pass is made at, and the resize into an input.

#include <opencv2/core.hpp>

namespace vandrell {

// The long edge of the window's video preview and of every whole-image
// detection pass: a larger image or frame is reduced to it first, as the
// preview reduces it, so the file's detection of a frame sees exactly what
// the window's detection of it saw. No network input is larger at any preset
// for the usual frame shapes; the tiles look at the full resolution.
inline constexpr int WHOLE_PASS_LONG_EDGE = 1280;

// An image of cols x rows reduced to `long_edge`; its own size when it is not larger.
cv::Size reduced_size(int cols, int rows, int long_edge);

// The image reduced by area averaging to reduced_size; the image itself
// (no copy) when it is not larger.
cv::Mat reduce_to_long_edge(const cv::Mat& image, int long_edge);

// The image resized to `size` for a network's input: shrunk by the largest
// whole factor with area averaging first, the rest bilinear. Bilinear alone
// reads a few source pixels for each output pixel and aliases small persons
// of a large image away.
cv::Mat resize_for_network(const cv::Mat& image, cv::Size size);

}  // namespace vandrell
