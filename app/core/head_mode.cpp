#include "core/head_mode.h"

#include "core/box_utils.h"
#include "core/tile_processor.h"

#include <algorithm>

namespace vandrell {

std::vector<Detection> to_head_detections(const cv::Mat& image, const std::vector<Detection>& detections,
                                          FaceDetector* face_detector, double threshold) {
  (void)threshold;  // decides only the minimum score of a face without a person
  const bool any_person = std::any_of(detections.begin(), detections.end(),
                                      [](const Detection& d) { return d.class_name == "person"; });
  if (!any_person && face_detector == nullptr) return detections;

  std::vector<Detection> out;
  std::vector<Detection> heads;
  for (const Detection& d : detections) {
    if (d.class_name != "person") {
      out.push_back(d);
      continue;
    }
    // No face search yet: every head is the geometric estimate from its person.
    heads.push_back({HEAD_CLASS_ID, HEAD_CLASS_NAME, d.confidence, head_region(d.bbox, image.cols, image.rows)});
  }
  for (Detection& h : merge_duplicate_boxes(heads)) out.push_back(std::move(h));
  return out;
}

FaceDetector* get_face_detector() {
  // The face model is not wired in yet; callers then estimate every head.
  return nullptr;
}

}  // namespace vandrell
