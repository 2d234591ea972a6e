#include "core/head_mode.h"

#include "core/box_utils.h"

#include <gtest/gtest.h>

namespace vandrell {
namespace {

Detection det(int id, const char* name, double conf, Box b) { return {id, name, conf, b}; }

TEST(HeadMode, WithoutFaceDetectorPersonsBecomeEstimatedHeads) {
  const cv::Mat image(1000, 1000, CV_8UC3, cv::Scalar(0));
  const Detection vehicle = det(2, "vehicle", 0.8, {500, 500, 900, 700});
  const Detection bike = det(3, "bike", 0.6, {0, 800, 100, 900});
  const Detection person = det(1, "person", 0.7, {100, 100, 200, 400});

  EXPECT_EQ(get_face_detector(), nullptr);

  // No person: the list comes back unchanged.
  const std::vector<Detection> no_person{bike, vehicle};
  EXPECT_EQ(to_head_detections(image, no_person, nullptr, 0.3), no_person);

  // Other classes first in their order, then the head with the person's confidence.
  EXPECT_EQ(to_head_detections(image, {vehicle, person, bike}, nullptr, 0.3),
            (std::vector<Detection>{vehicle, bike, det(4, "head", 0.7, {120, 100, 180, 160})}));

  // Two persons whose estimated heads overlap strongly give one head, the more confident leading.
  const Detection twin = det(1, "person", 0.9, {102, 100, 202, 400});
  EXPECT_EQ(to_head_detections(image, {person, twin}, nullptr, 0.3),
            (std::vector<Detection>{det(4, "head", 0.9, {120, 100, 182, 160})}));
}

}  // namespace
}  // namespace vandrell
