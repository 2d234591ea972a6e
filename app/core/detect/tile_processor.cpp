#include "detect/tile_processor.h"

#include "detect/box_utils.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vandrell {
namespace {

constexpr double CONTAINMENT_MERGE = 0.7;

// Origins 0, step, 2 * step, ... up to size - tile, plus a last one flush with
// the edge when the multiples stop short of it.
std::vector<int> origins(int size, int tile, long long step) {
  const int last = std::max(size - tile, 0);
  std::vector<int> out;
  for (long long o = 0; o <= last; o += step) out.push_back(static_cast<int>(o));
  if (static_cast<long long>(out.back()) + tile < size) out.push_back(last);
  return out;
}

}  // namespace

std::vector<TileEntry> split_into_tiles(const cv::Mat& image, int tile_size, double overlap) {
  // Size 0 would make a tile per pixel; the callers never tile then.
  if (tile_size < 1) throw std::invalid_argument("split_into_tiles: tile_size must be at least 1");
  const int w = image.cols;
  const int h = image.rows;
  if (w <= tile_size && h <= tile_size) return {{image, cv::Point(0, 0)}};

  const double raw = tile_size * (1.0 - overlap);
  // max(1, raw) with NaN giving 1; bounded before the cast.
  const long long step = raw >= 1.0 ? static_cast<long long>(std::min(raw, 1.0e12)) : 1;
  const std::vector<int> rows = origins(h, tile_size, step);
  const std::vector<int> cols = origins(w, tile_size, step);

  std::vector<TileEntry> tiles;
  tiles.reserve(rows.size() * cols.size());
  for (int y : rows) {
    for (int x : cols) {
      const cv::Rect r(x, y, std::min(tile_size, w - x), std::min(tile_size, h - y));
      tiles.push_back({image(r), cv::Point(x, y)});
    }
  }
  return tiles;
}

std::vector<Detection> map_tile_boxes_to_original(const std::vector<Detection>& tile_boxes,
                                                  cv::Point tile_origin) {
  std::vector<Detection> out;
  out.reserve(tile_boxes.size());
  const int ox = tile_origin.x;
  const int oy = tile_origin.y;
  for (const Detection& d : tile_boxes) {
    out.push_back({d.class_id, d.class_name, d.confidence,
                   Box{d.bbox.x1 + ox, d.bbox.y1 + oy, d.bbox.x2 + ox, d.bbox.y2 + oy}});
  }
  return out;
}

std::vector<Detection> merge_duplicate_boxes(const std::vector<Detection>& boxes, double iou_threshold) {
  std::vector<Detection> remaining = boxes;
  // NaN sorts last, so the order stays a strict weak one.
  const auto key = [](const Detection& d) { return std::isnan(d.confidence) ? -HUGE_VAL : d.confidence; };
  std::stable_sort(remaining.begin(), remaining.end(),
                   [&](const Detection& a, const Detection& b) { return key(a) > key(b); });
  std::vector<Detection> out;
  while (!remaining.empty()) {
    const Detection& leader = remaining.front();
    Box hull = leader.bbox;
    std::vector<Detection> rest;
    for (size_t i = 1; i < remaining.size(); ++i) {
      const Detection& d = remaining[i];
      // Against the leader's own box, never the growing hull.
      const bool joins = d.class_name == leader.class_name &&
                         (box_iou(leader.bbox, d.bbox) >= iou_threshold ||
                          containment_ratio(leader.bbox, d.bbox) >= CONTAINMENT_MERGE);
      if (joins) {
        hull = {std::min(hull.x1, d.bbox.x1), std::min(hull.y1, d.bbox.y1), std::max(hull.x2, d.bbox.x2),
                std::max(hull.y2, d.bbox.y2)};
      } else {
        rest.push_back(d);
      }
    }
    out.push_back({leader.class_id, leader.class_name, leader.confidence, hull});
    remaining = std::move(rest);
  }
  return out;
}

}  // namespace vandrell
