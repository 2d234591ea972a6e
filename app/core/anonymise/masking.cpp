/*
 * Turns shapes stored as shares of the image size into pixels, and decides which detections are
 * left out. RectMask::to_pixels is the one conversion for rectangles, deselected places and
 * protection areas, so they all round alike. active_detections filters a list through skips, which
 * joins the deselection test (overlap and class) with the protection test (share covered).
 * rasterize_strokes works apart from these and replays the strokes in order into one mask. Only
 * toggle_ignored changes the set.
 */
#include "anonymise/masking.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace vandrell {
namespace {

// Rounded half to even and limited to lo..hi before the cast; NaN gives lo.
int round_clamped(double v, int lo, int hi) {
  // std::clamp is undefined when lo exceeds hi, so lo wins: a width of 0 asks for 0..-1 and gets
  // 0.
  hi = std::max(lo, hi);
  const double r = std::nearbyint(v);
  if (std::isnan(r)) return lo;
  return static_cast<int>(std::clamp(r, static_cast<double>(lo), static_cast<double>(hi)));
}

std::vector<Box> to_boxes(const std::vector<RectMask>& rects, int width, int height) {
  std::vector<Box> out;
  out.reserve(rects.size());
  for (const RectMask& r : rects) out.push_back(r.to_pixels(width, height));
  return out;
}

// OpenCV refuses thicker lines than this.
constexpr int CV_MAX_THICKNESS = 32767;
// Far beyond any real brush or image; keeps the drawing arithmetic in range.
constexpr int COORD_LIMIT = 1 << 28;
constexpr int THICKNESS_LIMIT = 1 << 24;

// A thick open polyline drawn as OpenCV draws one (a band per segment, round
// joints), for brushes wider than OpenCV's line drawing accepts.
void draw_wide_polyline(cv::Mat& mask, const std::vector<cv::Point>& pts, int thickness, int value) {
  // An odd thickness is rounded up to even, so the band's half width equals joint_radius: 40001
  // gives 20001 for both.
  const double half = (thickness + (thickness & 1)) / 2.0;
  const int joint_radius = (thickness + 1) / 2;
  for (size_t i = 0; i + 1 < pts.size(); ++i) {
    const cv::Point2d p0 = pts[i];
    const cv::Point2d p1 = pts[i + 1];
    const double len = std::hypot(p1.x - p0.x, p1.y - p0.y);
    // Two equal points have no direction and would divide by zero; the disc below still marks the
    // spot.
    if (len > 0.0) {
      const double nx = -(p1.y - p0.y) / len * half;
      const double ny = (p1.x - p0.x) / len * half;
      // (nx, ny) is perpendicular to the segment and half a brush long. The corners go round the
      // outline in turn, as fillConvexPoly needs: from (0,0) to (100,0) with half 20000 they are
      // (0,20000), (0,-20000), (100,-20000), (100,20000).
      const cv::Point quad[4] = {
          {static_cast<int>(std::lround(p0.x + nx)), static_cast<int>(std::lround(p0.y + ny))},
          {static_cast<int>(std::lround(p0.x - nx)), static_cast<int>(std::lround(p0.y - ny))},
          {static_cast<int>(std::lround(p1.x - nx)), static_cast<int>(std::lround(p1.y - ny))},
          {static_cast<int>(std::lround(p1.x + nx)), static_cast<int>(std::lround(p1.y + ny))},
      };
      cv::fillConvexPoly(mask, quad, 4, cv::Scalar(value), cv::LINE_8);
    }
    // Covers the end of each segment only; the stroke's first point gets its disc from
    // rasterize_strokes.
    cv::circle(mask, pts[i + 1], joint_radius, cv::Scalar(value), cv::FILLED, cv::LINE_8);
  }
}

}  // namespace

RectMask RectMask::normalized() const {
  return {std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2)};
}

Box RectMask::to_pixels(int width, int height) const {
  const RectMask n = normalized();
  // Stopping at width - 1 leaves a column for px2: with width 100 and both edges at 1.0, px1 is 99
  // and px2 is 100.
  const int px1 = round_clamped(n.x1 * width, 0, width - 1);
  const int py1 = round_clamped(n.y1 * height, 0, height - 1);
  // max(p1 + 1, min(round(v), size)), and p1 + 1 <= size always holds.
  const int px2 = round_clamped(n.x2 * width, px1 + 1, width);
  const int py2 = round_clamped(n.y2 * height, py1 + 1, height);
  return {px1, py1, px2, py2};
}

bool Deselection::matches(const Box& box, const std::string& name, int width, int height) const {
  if (class_name && *class_name != name) return false;
  return box_iou(box, place.to_pixels(width, height)) >= IGNORE_IOU;
}

bool MaskSet::is_empty() const {
  return rects.empty() && strokes.empty() && keep_rects.empty() && ignored.empty();
}

bool MaskSet::has_manual_areas() const { return !rects.empty() || !strokes.empty(); }

bool MaskSet::has_exceptions() const { return !keep_rects.empty() || !ignored.empty(); }

bool MaskSet::has_strokes() const {
  return std::any_of(strokes.begin(), strokes.end(), [](const BrushStroke& s) { return !s.erase; });
}

std::vector<Box> MaskSet::rect_boxes(int width, int height) const { return to_boxes(rects, width, height); }

std::vector<Box> MaskSet::keep_boxes(int width, int height) const { return to_boxes(keep_rects, width, height); }

bool MaskSet::is_ignored(const Box& box, const std::string& class_name, int width, int height) const {
  return std::any_of(ignored.begin(), ignored.end(),
                     [&](const Deselection& d) { return d.matches(box, class_name, width, height); });
}

bool MaskSet::is_protected(const Box& box, int width, int height) const {
  // Widened to double before subtracting, so that large coordinates cannot overflow int.
  const double area = (static_cast<double>(box.x2) - box.x1) * (static_cast<double>(box.y2) - box.y1);
  if (area <= 0.0) return false;
  // Each area on its own: shares of several areas are never added up.
  for (const RectMask& r : keep_rects) {
    const Box k = r.to_pixels(width, height);
    const double iw = std::max(0.0, static_cast<double>(std::min(box.x2, k.x2)) - std::max(box.x1, k.x1));
    const double ih = std::max(0.0, static_cast<double>(std::min(box.y2, k.y2)) - std::max(box.y1, k.y1));
    // The share is of the detection's own area, not an intersection over union, so a small
    // detection inside a huge area counts fully. A 100 x 100 box covered over 80 rows gives 0.8
    // and is protected; over 60 rows it is not.
    if ((iw * ih) / area >= KEEP_COVERAGE) return true;
  }
  return false;
}

bool MaskSet::overlaps_protection(const Box& box, int width, int height) const {
  return std::any_of(keep_rects.begin(), keep_rects.end(), [&](const RectMask& r) {
    const Box k = r.to_pixels(width, height);
    // Strict comparison because x2 and y2 are exclusive: columns 0..50 and 50..80 touch but share
    // no pixel.
    return std::min(box.x2, k.x2) > std::max(box.x1, k.x1) && std::min(box.y2, k.y2) > std::max(box.y1, k.y1);
  });
}

bool MaskSet::skips(const Box& box, const std::string& class_name, int width, int height) const {
  return is_ignored(box, class_name, width, height) || is_protected(box, width, height);
}

std::vector<Detection> MaskSet::active_detections(std::vector<Detection> detections, int width,
                                                  int height) const {
  if (!has_exceptions()) return detections;
  std::vector<Detection> out;
  out.reserve(detections.size());
  for (Detection& d : detections) {
    if (!skips(d.bbox, d.class_name, width, height)) out.push_back(std::move(d));
  }
  return out;
}

bool MaskSet::toggle_ignored(const Box& box, const std::string& class_name, int width, int height) {
  if (is_ignored(box, class_name, width, height)) {
    // Every matching entry has to go, since a single one left would keep the detection deselected.
    std::erase_if(ignored, [&](const Deselection& d) { return d.matches(box, class_name, width, height); });
    return false;
  }
  const double w = width;
  const double h = height;
  // Dividing by the size lets the entry match at other sizes: columns 100..300 of 1000 are stored
  // as 0.1..0.3 and become 50..150 at width 500.
  ignored.push_back({{box.x1 / w, box.y1 / h, box.x2 / w, box.y2 / h}, class_name});
  return true;
}

std::optional<cv::Mat> MaskSet::rasterize_strokes(int width, int height) const {
  if (!has_strokes()) return std::nullopt;
  cv::Mat mask(height, width, CV_8UC1, cv::Scalar(0));
  for (const BrushStroke& stroke : strokes) {
    if (stroke.points.empty()) continue;
    // Strokes overwrite each other in drawing order, so an eraser removes only the paint laid
    // before it.
    const int value = stroke.erase ? 0 : 255;
    // The width alone scales the brush, vertically too.
    const int thickness = round_clamped(stroke.radius * 2.0 * width, 1, THICKNESS_LIMIT);
    // A radius of 0.01 at width 1000 gives thickness 20 and disc 10; the minimum of 1 still marks
    // a spot for a radius of 0.
    const int disc = std::max(1, thickness / 2);
    std::vector<cv::Point> pts;
    pts.reserve(stroke.points.size());
    for (const cv::Point2d& p : stroke.points) {
      // Points outside the image keep their place, negative ones too, so a stroke crossing the
      // edge keeps its direction.
      pts.emplace_back(round_clamped(p.x * width, -COORD_LIMIT, COORD_LIMIT),
                       round_clamped(p.y * height, -COORD_LIMIT, COORD_LIMIT));
    }
    if (pts.size() == 1) {
      cv::circle(mask, pts.front(), disc, cv::Scalar(value), cv::FILLED, cv::LINE_8);
      continue;
    }
    if (thickness <= CV_MAX_THICKNESS) {
      cv::polylines(mask, std::vector<std::vector<cv::Point>>{pts}, false, cv::Scalar(value), thickness,
                    cv::LINE_8);
    } else {
      // A wide brush on a wide panorama goes past OpenCV's limit; never throw for it.
      draw_wide_polyline(mask, pts, thickness, value);
    }
    cv::circle(mask, pts.front(), disc, cv::Scalar(value), cv::FILLED, cv::LINE_8);
    cv::circle(mask, pts.back(), disc, cv::Scalar(value), cv::FILLED, cv::LINE_8);
  }
  if (cv::countNonZero(mask) == 0) return std::nullopt;
  return mask;
}

}  // namespace vandrell
