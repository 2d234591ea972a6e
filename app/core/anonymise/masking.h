#pragma once
// The user's manual areas of one file: extra rectangles, brush strokes,
// protection areas and deselected detections. Stored as shapes in shares of
// the image size (0..1), so one set serves the reduced preview and the
// full-size export alike; every operation that needs pixels takes the size.

#include "detect/box_utils.h"
#include "detect/detection_engine.h"

#include <opencv2/core.hpp>

#include <optional>
#include <string>
#include <vector>

namespace vandrell {

// A detection matches a stored deselection from this intersection over union on.
inline constexpr double IGNORE_IOU = 0.5;
// A detection is protected when this share of it lies inside one protection area.
inline constexpr double KEEP_COVERAGE = 0.7;

struct RectMask {
  double x1 = 0.0;
  double y1 = 0.0;
  double x2 = 0.0;
  double y2 = 0.0;

  // Corners ordered, nothing clamped.
  RectMask normalized() const;
  // Inside the image and at least 1 x 1, whatever the values.
  Box to_pixels(int width, int height) const;

  bool operator==(const RectMask&) const = default;
};

struct BrushStroke {
  std::vector<cv::Point2d> points;  // shares of width (x) and height (y), in drawing order
  double radius = 0.0;              // half the brush width, as a share of the image width
  bool erase = false;

  bool operator==(const BrushStroke&) const = default;
};

// One deselected detection: its place and the class of the detection clicked,
// so a rider's person box at a deselected bicycle's place stays anonymised.
struct Deselection {
  RectMask place;
  // None for an entry made without a class: it matches every class at its place.
  std::optional<std::string> class_name;

  // Whether a detection of `class_name` with `box` (pixels of width x height) matches.
  bool matches(const Box& box, const std::string& class_name, int width, int height) const;

  bool operator==(const Deselection&) const = default;
};

struct MaskSet {
  std::vector<RectMask> rects;        // anonymised in addition to the detection
  std::vector<BrushStroke> strokes;   // paint and eraser, in drawing order
  std::vector<RectMask> keep_rects;   // protection areas
  std::vector<Deselection> ignored;   // deselected detections

  bool is_empty() const;
  // Eraser strokes count here, unlike in has_strokes.
  bool has_manual_areas() const;
  bool has_exceptions() const;
  // Whether a paint stroke exists.
  bool has_strokes() const;

  std::vector<Box> rect_boxes(int width, int height) const;
  std::vector<Box> keep_boxes(int width, int height) const;

  // Whether the detection of this class with this unexpanded box is deselected.
  bool is_ignored(const Box& box, const std::string& class_name, int width, int height) const;
  bool is_protected(const Box& box, int width, int height) const;
  // Whether a protection area covers any part of the box: the protection
  // restores the original there, so that part of the box stays visible.
  bool overlaps_protection(const Box& box, int width, int height) const;
  // Not to be anonymised: deselected or protected.
  bool skips(const Box& box, const std::string& class_name, int width, int height) const;
  // The detections left after the deselections and protection areas, in order;
  // the given list itself when the set has neither.
  std::vector<Detection> active_detections(std::vector<Detection> detections, int width, int height) const;

  // Deselects the detection for its class, or reselects it (dropping every
  // entry that matches it, and only those). Returns whether it is deselected afterwards.
  bool toggle_ignored(const Box& box, const std::string& class_name, int width, int height);

  // 255 where paint remains after the erasers, 0 elsewhere; none when no paint
  // stroke exists or no painted pixel is left.
  std::optional<cv::Mat> rasterize_strokes(int width, int height) const;

  bool operator==(const MaskSet&) const = default;
};

}  // namespace vandrell
