#pragma once
// The head-only scope: persons become the regions of their heads.

#include "core/detection_engine.h"
#include "core/face_detector.h"

#include <opencv2/core.hpp>

#include <vector>

namespace vandrell {

inline constexpr int HEAD_CLASS_ID = 4;
inline constexpr const char* HEAD_CLASS_NAME = "head";

// `detections` itself when it holds no "person"; otherwise the other classes
// in their order, then the heads (class "head") that replace the persons:
// from a face the detector finds for a person, else estimated from the person
// box. `face_detector` may be null: every head is then estimated.
std::vector<Detection> to_head_detections(const cv::Mat& image, const std::vector<Detection>& detections,
                                          FaceDetector* face_detector, double threshold);

// The calling thread's face detector, or null when the face model cannot be used.
FaceDetector* get_face_detector();

}  // namespace vandrell
