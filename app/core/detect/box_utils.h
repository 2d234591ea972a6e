#pragma once
// Pixel rectangles and the arithmetic on them that the whole system shares.

#include <compare>
#include <utility>
#include <vector>

namespace vandrell {

// A pixel rectangle; x1, y1 are the first column and row inside, x2, y2 the
// first after it (exclusive).
struct Box {
  int x1 = 0;
  int y1 = 0;
  int x2 = 0;
  int y2 = 0;

  int width() const { return x2 - x1; }
  int height() const { return y2 - y1; }
  bool operator==(const Box&) const = default;
};

// The same rectangle in fractional pixels, as tracking keeps it; the
// operations below compute with its values unconverted until they clamp.
struct BoxF {
  double x1 = 0.0;
  double y1 = 0.0;
  double x2 = 0.0;
  double y2 = 0.0;

  BoxF() = default;
  BoxF(double a, double b, double c, double d) : x1(a), y1(b), x2(c), y2(d) {}
  BoxF(const Box& b) : x1(b.x1), y1(b.y1), x2(b.x2), y2(b.y2) {}  // NOLINT: widening is lossless

  double width() const { return x2 - x1; }
  double height() const { return y2 - y1; }
  bool operator==(const BoxF&) const = default;
};

// A valid box for the image: inside it and at least 1 x 1 (for an image of at
// least 1 x 1). Fractional coordinates round outward (the start down, the end
// up), so a partly covered edge pixel stays inside; an inverted box is not
// swapped but becomes one pixel wide or high at its start corner.
Box clamp_box(const BoxF& box, int image_width, int image_height);

// Grown by padding_percent of its own width (left and right) and height (top
// and bottom), corners rounded half to even, then clamped.
Box expand_box(const BoxF& box, int image_width, int image_height, double padding_percent);

std::pair<double, double> box_center(const BoxF& box);

// Share of the smaller box that lies inside the other; 0.0 when they do not
// intersect or either is empty.
double containment_ratio(const BoxF& a, const BoxF& b);

// Intersection over union; 0.0 when they do not intersect or either is empty.
double box_iou(const BoxF& a, const BoxF& b);

// Folds boxes that hit one object into their hull. Each box joins the first
// group whose first box (not its growing hull) overlaps it by iou_threshold.
std::vector<Box> merge_overlapping_boxes(const std::vector<Box>& boxes, double iou_threshold = 0.5);

// The head of a person estimated from the box's shape alone: the top share of
// a tall figure, a larger share of a squat box; valid for the image.
Box head_region(const BoxF& person_box, int image_width, int image_height);

// A face box grown to the whole head (forehead, hair, ears, chin); valid for the image.
Box head_from_face(const BoxF& face_box, int image_width, int image_height);

}  // namespace vandrell
