#pragma once
// The YuNet face detector. Each thread uses its own instance (it keeps state
// during a pass); get_face_detector in head_mode hands it out.

namespace vandrell {

class FaceDetector;

}  // namespace vandrell
