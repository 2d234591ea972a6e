#pragma once
// Overlapping tiles of a large image, and the merge of the detections that
// the whole image and several tiles report for one object.

#include "detect/detection_engine.h"

#include <opencv2/core.hpp>

#include <vector>

namespace vandrell {

struct TileEntry {
  cv::Mat tile;       // a view into the image, not a copy
  cv::Point origin;   // the tile's top-left pixel in the image
};

// Tiles of at most tile_size x tile_size, row by row; the last row and column
// end flush with the image's edges. An image no larger than one tile gives
// itself at (0, 0). tile_size must be at least 1.
std::vector<TileEntry> split_into_tiles(const cv::Mat& image, int tile_size, double overlap);

// New detections with the boxes shifted by the tile's origin; nothing clamped.
std::vector<Detection> map_tile_boxes_to_original(const std::vector<Detection>& tile_boxes,
                                                  cv::Point tile_origin);

// One detection per object and class name: the most confident one, its box
// grown to the hull of the same-class detections that overlap it strongly
// (intersection over union from iou_threshold, or containment from 0.7).
// Ordered by falling confidence.
std::vector<Detection> merge_duplicate_boxes(const std::vector<Detection>& boxes, double iou_threshold = 0.45);

}  // namespace vandrell
