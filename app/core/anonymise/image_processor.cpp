#include "anonymise/image_processor.h"

#include "anonymise/effects.h"
#include "anonymise/head_mode.h"
#include "detect/image_scale.h"
#include "detect/tile_processor.h"

#include <future>
#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vandrell {
namespace {

// A fresh full-size copy, made in row bands on several threads: first
// touching a new 24-megapixel buffer costs more than the copying itself.
cv::Mat copy_of(const cv::Mat& image) {
  cv::Mat out(image.size(), image.type());
  cv::parallel_for_(cv::Range(0, image.rows),
                    [&](const cv::Range& rows) { image.rowRange(rows).copyTo(out.rowRange(rows)); });
  return out;
}

}  // namespace

std::shared_ptr<const DetectionEngine> whole_pass_engine(const DetectionEngine& engine, int width, int height,
                                                         const std::string& quality) {
  const cv::Size whole = reduced_size(width, height, WHOLE_PASS_LONG_EDGE);
  return engine.for_frame(whole.width, whole.height, quality);
}

std::optional<QualityPreset> detection_tiles(int width, int height, const Settings& settings) {
  auto preset = QUALITY_PRESETS.find(settings.quality.toStdString());
  if (preset == QUALITY_PRESETS.end()) preset = QUALITY_PRESETS.find("normal");
  if (preset->second.tile_size <= 0) return std::nullopt;
  if (!settings.mode_360 && std::max(width, height) <= TILE_THRESHOLD) return std::nullopt;
  return preset->second;
}

std::vector<Detection> detect_whole_and_tiles(const cv::Mat& image, const DetectionEngine& fitted,
                                              const DetectionEngine& engine,
                                              const std::optional<QualityPreset>& tiles, double threshold,
                                              const ClassFilter& classes, const DetectionStop& stopped) {
  // The whole image as the window's video preview shows a frame of it.
  const cv::Mat whole = reduce_to_long_edge(image, WHOLE_PASS_LONG_EDGE);
  std::vector<Detection> detections = fitted.detect(whole, threshold, classes);
  if (whole.size() != image.size()) {
    // Outward, so that the box covers at least what it covered reduced.
    const double sx = static_cast<double>(image.cols) / whole.cols;
    const double sy = static_cast<double>(image.rows) / whole.rows;
    const auto out = [](double v, int side) { return static_cast<int>(std::clamp(v, 0.0, static_cast<double>(side))); };
    for (Detection& d : detections) {
      d.bbox = Box{out(std::floor(d.bbox.x1 * sx), image.cols), out(std::floor(d.bbox.y1 * sy), image.rows),
                   out(std::ceil(d.bbox.x2 * sx), image.cols), out(std::ceil(d.bbox.y2 * sy), image.rows)};
    }
  }
  if (tiles) {
    // Tiles go to the engine itself, at its default input: they are close to square.
    for (const TileEntry& entry : split_into_tiles(image, tiles->tile_size, tiles->overlap)) {
      if (stopped && stopped()) throw DetectionStopped();
      const std::vector<Detection> found = engine.detect(entry.tile, threshold, classes);
      const std::vector<Detection> mapped = map_tile_boxes_to_original(found, entry.origin);
      detections.insert(detections.end(), mapped.begin(), mapped.end());
    }
  }
  // Also without tiles: the whole-image pass can report one object twice.
  return merge_duplicate_boxes(detections);
}

std::vector<Detection> detect_in_image(const cv::Mat& image, const DetectionEngine& engine,
                                       const Settings& settings, const DetectionStop& stopped, PictureKind kind) {
  const int h = image.rows;
  const int w = image.cols;
  const std::set<std::string> enabled = settings.enabled_classes();
  if (enabled.empty()) return {};
  const double threshold = settings.confidence_threshold;

  // The same engine input the video export uses for a frame of this size, so
  // a previewed frame shows what the export delivers.
  const auto fitted = whole_pass_engine(engine, w, h, settings.quality.toStdString());
  std::vector<Detection> detections =
      detect_whole_and_tiles(image, *fitted, engine, detection_tiles(w, h, settings), threshold, enabled, stopped);
  if (settings.head_only()) {
    detections = to_head_detections(image, detections, get_face_detector(), threshold);
  } else if (kind == PictureKind::photo && enabled.count("person") != 0) {
    detections = with_unheld_faces(image, detections, get_face_detector(), threshold);
  }
  return detections;
}

std::vector<Detection> detect_all_classes(const cv::Mat& image, const DetectionEngine& engine,
                                          const Settings& settings, PictureKind kind) {
  Settings all = settings;
  all.anonymize_person = true;
  all.anonymize_vehicle = true;
  all.anonymize_bike = true;
  return detect_in_image(image, engine, all, {}, kind);
}

std::vector<Detection> enabled_detections(const std::vector<Detection>& detections, const Settings& settings) {
  const std::set<std::string> enabled = settings.enabled_classes();
  std::vector<Detection> out;
  for (const Detection& d : detections) {
    const std::string& judged = d.class_name == HEAD_CLASS_NAME ? std::string("person") : d.class_name;
    if (enabled.count(judged) != 0) out.push_back(d);
  }
  return out;
}

std::vector<Box> boxes_for_anonymization(const std::vector<Detection>& detections, int width, int height,
                                         const Settings& settings) {
  std::vector<Box> out;
  out.reserve(detections.size());
  for (const Detection& d : detections) {
    double padding = settings.padding_percent;
    if (d.class_name == "vehicle") padding += VEHICLE_EXTRA_PADDING_PERCENT;
    out.push_back(expand_box(d.bbox, width, height, padding));
  }
  return out;
}

ProcessedImage process_image(const cv::Mat& image, const DetectionEngine* engine, const Settings& settings,
                             const MaskSet* masks, const std::optional<std::vector<Detection>>& detections,
                             const std::vector<Box>& held, const DetectionStop& stopped) {
  const int h = image.rows;
  const int w = image.cols;
  std::vector<Detection> found;
  cv::Mat result;
  if (detections) {
    found = *detections;
    result = copy_of(image);
  } else {
    if (engine == nullptr) throw std::invalid_argument("process_image: no engine and no detections");
    // The result copy does not depend on the detections: make it while the
    // network runs, so a large photo's copy costs no extra wall time.
    auto copying = std::async(std::launch::async, [&image] { return copy_of(image); });
    try {
      found = detect_in_image(image, *engine, settings, stopped);
    } catch (...) {
      copying.wait();
      throw;
    }
    result = copying.get();
  }

  const std::vector<Detection> active = masks ? masks->active_detections(found, w, h) : found;
  std::vector<Box> boxes = boxes_for_anonymization(active, w, h, settings);
  boxes.insert(boxes.end(), held.begin(), held.end());
  anonymize(result, boxes, settings.method, settings.strength);

  if (masks) {
    // Protection first, the user's own areas last: those win inside a protection area.
    restore_regions(result, image, masks->keep_boxes(w, h));
    anonymize(result, masks->rect_boxes(w, h), settings.method, settings.strength);
    apply_mask_effect(result, masks->rasterize_strokes(w, h), settings.method, settings.strength);
  }
  return {result, std::move(found)};
}

}  // namespace vandrell
