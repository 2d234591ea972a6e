#pragma once
// What is anonymised in one upright image (a photo or a video frame), and the
// whole processing of it: detection, effects, manual masks.

#include "anonymise/masking.h"
#include "detect/box_utils.h"
#include "detect/detection_engine.h"
#include "services/detection_choices.h"
#include "services/settings.h"

#include <opencv2/core.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vandrell {

// Answers true once the detection of an image is to end before its next
// network pass (a cancel, a stop). Empty: never.
using DetectionStop = std::function<bool()>;

// The detection of an image ended at its DetectionStop: nothing was found
// for it, and nothing failed.
class DetectionStopped : public std::runtime_error {
 public:
  DetectionStopped() : std::runtime_error("detection stopped") {}
};

// The tiles an image or frame of this size is detected in besides the whole
// of it, at the settings' preset: for a long side above TILE_THRESHOLD or in
// the 360-degree mode; never at the fast preset (none).
std::optional<QualityPreset> detection_tiles(int width, int height, const Settings& settings);

// The engine for the whole pass over an image of width x height at the
// preset: `engine`'s for_frame of the size the image is detected at (reduced
// to WHOLE_PASS_LONG_EDGE).
std::shared_ptr<const DetectionEngine> whole_pass_engine(const DetectionEngine& engine, int width, int height,
                                                         const std::string& quality);

// What one image or video frame holds, before the head-only scope: the whole
// image, reduced to WHOLE_PASS_LONG_EDGE, through `fitted` (whole_pass_engine),
// each of its `tiles` through `engine` itself, and the findings of both
// merged (also without tiles). The photo, its preview and every pass over a
// video's frames detect through this, so that none finds less than another
// in the same image. `stopped` is asked before each tile: a large photo has
// hundreds of them (DetectionStopped).
std::vector<Detection> detect_whole_and_tiles(const cv::Mat& image, const DetectionEngine& fitted,
                                              const DetectionEngine& engine,
                                              const std::optional<QualityPreset>& tiles, double threshold,
                                              const ClassFilter& classes, const DetectionStop& stopped = {});

// What is detected in: a photo, whose faces that no box holds are covered
// too (with_unheld_faces), or a video frame, detected as the video export's
// frame loop detects one, so that its preview shows the export's frame.
enum class PictureKind { photo, video_frame };

// The whole image through the engine for its size and preset; large and
// 360-degree images also in overlapping tiles (not with the fast preset).
// Duplicates of one class are merged; the head-only scope turns persons into
// heads. No class switched on: empty, and the engine is not called.
// `stopped` as for detect_whole_and_tiles.
std::vector<Detection> detect_in_image(const cv::Mat& image, const DetectionEngine& engine,
                                       const Settings& settings, const DetectionStop& stopped = {},
                                       PictureKind kind = PictureKind::photo);

// detect_in_image with all three class switches on; the caller's record is unchanged.
std::vector<Detection> detect_all_classes(const cv::Mat& image, const DetectionEngine& engine,
                                          const Settings& settings, PictureKind kind = PictureKind::photo);

// The detections of the switched-on classes, in order; "head" counts as "person".
std::vector<Detection> enabled_detections(const std::vector<Detection>& detections, const Settings& settings);

// The padded pixel box of each detection, in order; vehicles get extra padding.
std::vector<Box> boxes_for_anonymization(const std::vector<Detection>& detections, int width, int height,
                                         const Settings& settings);

struct ProcessedImage {
  cv::Mat image;                     // anonymised, the size of the input
  std::vector<Detection> detections; // all of them, deselected and protected ones included
};

// Anonymises a copy of `image` (which is never changed): the detections (found
// with `engine` when `detections` is none) less the deselected and protected
// ones, then the protection areas restored, then the manual rectangles and
// brush areas. `engine` may be null when detections are given. `held` boxes
// (grown already, none deselected) are anonymised with the detections'.
// `stopped` reaches the detection (DetectionStopped).
ProcessedImage process_image(const cv::Mat& image, const DetectionEngine* engine, const Settings& settings,
                             const MaskSet* masks = nullptr,
                             const std::optional<std::vector<Detection>>& detections = std::nullopt,
                             const std::vector<Box>& held = {}, const DetectionStop& stopped = {});

}  // namespace vandrell
