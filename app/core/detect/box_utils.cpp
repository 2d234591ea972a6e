/*
 * Turns fractional boxes into integer ones valid for an image and measures how two boxes overlap.
 * The functions that grow or derive a box work in doubles and leave the final limits to clamp_box,
 * so corners far outside the image are fine until then. Both overlap ratios rest on one
 * intersection, and merging groups boxes by box_iou. Nothing is kept between calls.
 */
#include "detect/box_utils.h"

#include <algorithm>
#include <cmath>

namespace vandrell {
namespace {

// A whole value limited first to a range where the cast is defined; NaN counts as 0.
int to_int(double whole) {
  // Tested before the clamp, which passes NaN through; casting that to int is undefined.
  if (std::isnan(whole)) return 0;
  constexpr double LIMIT = 1.0e9;
  return static_cast<int>(std::clamp(whole, -LIMIT, LIMIT));
}

double intersection(const BoxF& a, const BoxF& b) {
  const double iw = std::min(a.x2, b.x2) - std::max(a.x1, b.x1);
  const double ih = std::min(a.y2, b.y2) - std::max(a.y1, b.y1);
  // Negated so that a NaN extent also counts as no overlap; boxes that merely touch give 0.
  if (!(iw > 0.0) || !(ih > 0.0)) return 0.0;
  return iw * ih;
}

double area(const BoxF& b) { return (b.x2 - b.x1) * (b.y2 - b.y1); }

}  // namespace

Box clamp_box(const BoxF& box, int image_width, int image_height) {
  const int w = image_width;
  const int h = image_height;
  // Rounded outward: a pixel the box covers only in part is still to be treated.
  int x1 = to_int(std::floor(box.x1));
  int y1 = to_int(std::floor(box.y1));
  int x2 = to_int(std::ceil(box.x2));
  int y2 = to_int(std::ceil(box.y2));
  // The start stops at the last pixel, the exclusive end at the size itself: 120..130 in an image
  // 100 wide becomes 99..100.
  x1 = std::max(0, std::min(x1, w - 1));
  y1 = std::max(0, std::min(y1, h - 1));
  x2 = std::max(0, std::min(x2, w));
  y2 = std::max(0, std::min(y2, h));
  // Catches a box wholly before the image: -30..-10 clamps to 0..0 and becomes 0..1. The min keeps
  // an image of width 0 at an empty box.
  if (x2 <= x1) x2 = std::min(x1 + 1, w);
  if (y2 <= y1) y2 = std::min(y1 + 1, h);
  return {x1, y1, x2, y2};
}

Box expand_box(const BoxF& box, int image_width, int image_height, double padding_percent) {
  const double w = box.x2 - box.x1;
  const double h = box.y2 - box.y1;
  const double pad_x = (w * padding_percent) / 100.0;
  const double pad_y = (h * padding_percent) / 100.0;
  // The default rounding mode rounds halves to even.
  return clamp_box({std::nearbyint(box.x1 - pad_x), std::nearbyint(box.y1 - pad_y),
                    std::nearbyint(box.x2 + pad_x), std::nearbyint(box.y2 + pad_y)},
                   image_width, image_height);
}

std::pair<double, double> box_center(const BoxF& box) {
  return {(box.x1 + box.x2) / 2.0, (box.y1 + box.y2) / 2.0};
}

double containment_ratio(const BoxF& a, const BoxF& b) {
  const double inter = intersection(a, b);
  if (inter == 0.0) return 0.0;
  const double smaller = std::min(area(a), area(b));
  return smaller > 0.0 ? inter / smaller : 0.0;
}

double box_iou(const BoxF& a, const BoxF& b) {
  const double inter = intersection(a, b);
  if (inter == 0.0) return 0.0;
  const double uni = area(a) + area(b) - inter;
  return uni > 0.0 ? inter / uni : 0.0;
}

// seeds[i] and hulls[i] belong to one group, so both grow together. Input order matters: at 0.5,
// equally high boxes 0..10, 3..13 and 6..16 give two groups, since the third meets the first at
// only 0.25, though the second at 0.54.
std::vector<Box> merge_overlapping_boxes(const std::vector<Box>& boxes, double iou_threshold) {
  std::vector<Box> seeds;
  std::vector<Box> hulls;
  for (const Box& box : boxes) {
    bool joined = false;
    for (size_t i = 0; i < seeds.size(); ++i) {
      // Against the group's first box, never its hull: hulls would chain neighbours together.
      if (box_iou(seeds[i], box) >= iou_threshold) {
        Box& hull = hulls[i];
        hull = {std::min(hull.x1, box.x1), std::min(hull.y1, box.y1), std::max(hull.x2, box.x2),
                std::max(hull.y2, box.y2)};
        joined = true;
        break;
      }
    }
    if (!joined) {
      seeds.push_back(box);
      hulls.push_back(box);
    }
  }
  return hulls;
}

Box head_region(const BoxF& person_box, int image_width, int image_height) {
  const double w = std::max(1.0, person_box.x2 - person_box.x1);
  const double h = std::max(1.0, person_box.y2 - person_box.y1);
  const double ratio = h / w;
  // Blends from squat (ratio up to 1, t = 0) to tall (2.5 and more, t = 1). A 100 x 175 box has t
  // = 0.5, so the head takes 0.375 of the height and 0.8 of the width.
  const double t = std::clamp((ratio - 1.0) / 1.5, 0.0, 1.0);
  const double height_share = 0.55 + t * (0.20 - 0.55);
  const double width_share = 1.0 + t * (-0.4);
  const double head_h = h * height_share;
  const double head_w = w * width_share;
  const double cx = (person_box.x1 + person_box.x2) / 2.0;
  return clamp_box({std::nearbyint(cx - head_w / 2.0), person_box.y1, std::nearbyint(cx + head_w / 2.0),
                    std::nearbyint(person_box.y1 + head_h)},
                   image_width, image_height);
}

Box head_from_face(const BoxF& face_box, int image_width, int image_height) {
  const double w = face_box.x2 - face_box.x1;
  const double h = face_box.y2 - face_box.y1;
  // A face at 100..140 both ways gives x 90..150 and y 78..146: most of the growth goes upward.
  return clamp_box({std::nearbyint(face_box.x1 - 0.25 * w), std::nearbyint(face_box.y1 - 0.55 * h),
                    std::nearbyint(face_box.x2 + 0.25 * w), std::nearbyint(face_box.y2 + 0.15 * h)},
                   image_width, image_height);
}

}  // namespace vandrell
