#include "detect/face_detector.h"

#include "anonymise/head_mode.h"
#include "services/app_identity.h"
#include "support/test_support.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cmath>
#include <ostream>
#include <thread>

namespace vandrell {

inline void PrintTo(const Box& b, std::ostream* os) {
  *os << "(" << b.x1 << ", " << b.y1 << ", " << b.x2 << ", " << b.y2 << ")";
}

namespace {

// --- decoding of the network's outputs ---------------------------------------

// The 12 output blobs of a 32 x 32 input (grids 4 x 4, 2 x 2, 1 x 1), all zero.
struct Outputs {
  std::vector<cv::Mat> blobs;
  Outputs() {
    const int cells[3] = {16, 4, 1};
    const int per_cell[4] = {1, 1, 4, 10};
    for (int kind = 0; kind < 4; ++kind) {
      for (int level = 0; level < 3; ++level) {
        const int sizes[3] = {1, cells[level], per_cell[kind]};
        blobs.emplace_back(3, sizes, CV_32F, cv::Scalar(0));
      }
    }
  }
  // One anchor: level 0..2 (strides 8, 16, 32), its cell, cls and obj, box offsets and landmark offset.
  void set(int level, int cell, float cls, float obj, cv::Vec4f box, float kps) {
    blobs[level].ptr<float>()[cell] = cls;
    blobs[3 + level].ptr<float>()[cell] = obj;
    for (int k = 0; k < 4; ++k) blobs[6 + level].ptr<float>()[cell * 4 + k] = box[k];
    for (int k = 0; k < 10; ++k) blobs[9 + level].ptr<float>()[cell * 10 + k] = kps;
  }
};

TEST(FaceDecode, RowsAreDecodedSuppressedAndOrderedByScore) {
  Outputs out;
  // A, stride 32, cell (0, 0): score 0.9, centre (16, 16), 16 x 16.
  out.set(2, 0, 0.81f, 1.0f, {0.5f, 0.5f, std::log(0.5f), std::log(0.5f)}, 0.25f);
  // B, stride 8, cell (1, 1): the same box, score 0.8: suppressed by A.
  out.set(0, 5, 0.64f, 1.0f, {1.0f, 1.0f, std::log(2.0f), std::log(2.0f)}, 0.0f);
  // C, stride 8, cell (3, 3): score 0.7 (cls clamped to 1), centre (28, 28), 8 x 8, apart from A.
  out.set(0, 15, 1.5f, 0.49f, {0.5f, 0.5f, 0.0f, 0.0f}, 0.0f);
  // D, stride 16, cell (1, 0): score 0.4, below the threshold.
  out.set(1, 2, 0.16f, 1.0f, {0.5f, 0.5f, 0.0f, 0.0f}, 0.0f);

  const cv::Mat rows = detail::decode_yunet(out.blobs, 32, 32, 0.5f, 0.3f, 5000);
  ASSERT_EQ(rows.rows, 2);
  ASSERT_EQ(rows.cols, 15);
  ASSERT_EQ(rows.type(), CV_32F);
  const float expected_a[15] = {8, 8, 16, 16, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 0.9f};
  for (int c = 0; c < 15; ++c) {
    SCOPED_TRACE(c);
    EXPECT_FLOAT_EQ(rows.at<float>(0, c), expected_a[c]);
  }
  const float expected_c[5] = {24, 24, 8, 8, 24};
  for (int c = 0; c < 5; ++c) EXPECT_FLOAT_EQ(rows.at<float>(1, c), expected_c[c]);
  EXPECT_FLOAT_EQ(rows.at<float>(1, 14), 0.7f);

  // top-k keeps only the best.
  EXPECT_EQ(detail::decode_yunet(out.blobs, 32, 32, 0.5f, 0.3f, 1).rows, 1);
  // Nothing above the threshold: no rows, still 15 columns.
  const cv::Mat none = detail::decode_yunet(Outputs().blobs, 32, 32, 0.5f, 0.3f, 5000);
  EXPECT_EQ(none.rows, 0);
  EXPECT_EQ(none.cols, 15);
}

TEST(FaceDecode, BlobsOfAnotherLayoutAreRejected) {
  Outputs out;
  // The blobs of a 32 x 32 input read as a 64 x 64 one would run past their ends.
  EXPECT_THROW(detail::decode_yunet(out.blobs, 64, 64, 0.5f, 0.3f, 5000), cv::Exception);
  out.blobs.pop_back();
  EXPECT_THROW(detail::decode_yunet(out.blobs, 32, 32, 0.5f, 0.3f, 5000), cv::Exception);
}

// --- conversion of rows to boxes ---------------------------------------------

cv::Mat face_rows(const std::vector<cv::Vec4f>& boxes, float score = 0.9f) {
  cv::Mat rows(0, 15, CV_32F);
  for (const cv::Vec4f& b : boxes) {
    cv::Mat row(1, 15, CV_32F, cv::Scalar(0));
    for (int k = 0; k < 4; ++k) row.at<float>(0, k) = b[k];
    row.at<float>(0, 14) = score;
    rows.push_back(row);
  }
  return rows;
}

TEST(FaceBoxes, RowsBecomeRoundedClampedBoxesOfTheWholeImage) {
  struct Case {
    const char* name;
    cv::Vec4f row;
    double scale;
    int ox, oy, w, h;
    Box expected;
  };
  const Case cases[] = {
      {"4000 x 3000 reduced by 0.256", {100.0f, 60.0f, 25.6f, 38.4f}, 0.256, 0, 0, 4000, 3000, {391, 234, 491, 384}},
      {"halves go to even (down)", {10.5f, 20.5f, 30, 40}, 1.0, 0, 0, 100, 100, {10, 20, 40, 60}},
      {"halves go to even (up)", {11.5f, 21.5f, 30, 40}, 1.0, 0, 0, 100, 100, {12, 22, 42, 62}},
      {"crop at (500, 300) enlarged by 3.2", {64, 32, 96, 128}, 3.2, 500, 300, 1920, 1080, {520, 310, 550, 350}},
      {"beyond the crop, clamped to the image", {-50, -50, 100, 100}, 1.0, 10, 10, 1920, 1080, {0, 0, 60, 60}},
      {"beyond the image", {90, 90, 30, 30}, 1.0, 0, 0, 100, 100, {90, 90, 100, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto scored = detail::to_scored(face_rows({c.row}, 0.01f), c.scale, c.ox, c.oy, c.w, c.h);
    ASSERT_EQ(scored.size(), 1u);  // the detector's threshold is the only score filter
    EXPECT_EQ(scored[0].first, c.expected);
    EXPECT_FLOAT_EQ(static_cast<float>(scored[0].second), 0.01f);
    EXPECT_EQ(detail::to_boxes(face_rows({c.row}), c.scale, c.ox, c.oy, c.w, c.h), std::vector<Box>{c.expected});
  }
  // Rows without a positive width and height, or with non-finite values, are dropped.
  const float nan = std::nanf("");
  const auto kept = detail::to_boxes(
      face_rows({{1, 1, 0, 5}, {1, 1, 5, -1}, {1, 1, 4, 4}, {nan, 1, 4, 4}, {1, 1, INFINITY, 4}}), 1.0, 0, 0, 10, 10);
  EXPECT_EQ(kept, (std::vector<Box>{{1, 1, 5, 5}}));
  EXPECT_TRUE(detail::to_scored(cv::Mat(), 1.0, 0, 0, 10, 10).empty());
}

TEST(FaceScales, WholeImageReductionAndCropScaleTables) {
  struct Full {
    int w, h;
    double scale;
    cv::Size analysed;
  };
  const Full full[] = {{4000, 3000, 0.256, {1024, 768}}, {3000, 4000, 0.256, {768, 1024}},
                       {1920, 1080, 1024.0 / 1920, {1024, 576}}, {1024, 768, 1.0, {1024, 768}},
                       {1025, 600, 1024.0 / 1025, {1024, 599}},  {5000, 10, 1024.0 / 5000, {1024, 2}}};
  for (const Full& c : full) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    const double scale = detail::full_pass_scale_of(cv::Mat(c.h, c.w, CV_8UC3));
    EXPECT_DOUBLE_EQ(scale, c.scale);
    EXPECT_EQ(detail::scaled_size(c.w, c.h, scale), c.analysed);
  }
  EXPECT_EQ(detail::full_pass_scale_of(cv::Mat()), 1.0);

  struct Crop {
    int w, h;
    double scale;
    cv::Size analysed;
  };
  const Crop crops[] = {{16, 16, 12.0, {192, 192}},        {100, 60, 3.2, {320, 192}},
                        {120, 150, 1.6, {192, 240}},       {50, 400, 1.6, {80, 640}},
                        {250, 400, 1.0, {250, 400}},       {192, 640, 1.0, {192, 640}},
                        {300, 1000, 0.64, {192, 640}},     {700, 700, 640.0 / 700, {640, 640}},
                        {16, 2000, 0.32, {5, 640}},        {191, 100, 1.92, {367, 192}}};
  for (const Crop& c : crops) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    const double scale = detail::crop_scale(c.w, c.h);
    EXPECT_DOUBLE_EQ(scale, c.scale);
    EXPECT_EQ(detail::scaled_size(c.w, c.h, scale), c.analysed);
  }
}

// --- construction -------------------------------------------------------------

TEST(FaceDetectorLoad, MissingBrokenAndUnrunnableModelsFail) {
  QTemporaryDir dir;
  const std::filesystem::path missing = std::filesystem::path(dir.path().toStdString()) / "none.onnx";
  try {
    FaceDetector detector(missing);
    FAIL() << "no error for a missing model";
  } catch (const FaceModelNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), missing.string());
  }
  // The default location names the yunet folder of the models folder (none beside this test binary).
  const std::filesystem::path standard = models_dir() / "yunet" / YUNET_MODEL_FILE;
  if (!std::filesystem::exists(standard)) {
    try {
      FaceDetector detector;
      ADD_FAILURE() << "no error for the missing standard model";
    } catch (const FaceModelNotFoundError& e) {
      EXPECT_EQ(std::string(e.what()), standard.string());
    }
  }

  const std::filesystem::path garbage = std::filesystem::path(dir.path().toStdString()) / "garbage.onnx";
  QFile file(QString::fromStdString(garbage.string()));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("this is no network");
  file.close();
  EXPECT_THROW(FaceDetector{garbage}, cv::Exception);

  // A network that OpenCV loads but that is no YuNet: it fails now, not on every pass later.
  VANDRELL_REQUIRE_SHARED(yolox, "models/yolox/yolox_nano.onnx");
  EXPECT_THROW(FaceDetector{yolox}, cv::Exception);
}

// --- the real model -------------------------------------------------------------

class RealFaceModel : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto model = testing::shared_file("models/yunet/face_detection_yunet_2023mar.onnx");
    if (!model) GTEST_SKIP() << "needs models/yunet/face_detection_yunet_2023mar.onnx";
    detector_ = std::make_unique<FaceDetector>(*model);
  }
  cv::Mat photo(const std::string& name) {
    const auto path = testing::shared_file("testdata/photos/" + name);
    if (!path) return {};
    return cv::imread(path->string(), cv::IMREAD_COLOR);
  }
  static void expect_inside(const std::vector<Box>& boxes, const cv::Mat& image) {
    for (const Box& b : boxes) {
      SCOPED_TRACE(::testing::PrintToString(b));
      EXPECT_GE(b.x1, 0);
      EXPECT_GE(b.y1, 0);
      EXPECT_LE(b.x2, image.cols);
      EXPECT_LE(b.y2, image.rows);
      EXPECT_GT(b.width(), 0);
      EXPECT_GT(b.height(), 0);
    }
  }
  std::unique_ptr<FaceDetector> detector_;
};

TEST_F(RealFaceModel, FindsFacesTurnedToTheCamera) {
  const cv::Mat group = photo("000000001000.jpg");  // a team of twelve facing the camera
  const cv::Mat single = photo("000000000785.jpg");  // a skier looking up the slope
  if (group.empty() || single.empty()) GTEST_SKIP() << "needs the shared photos";
  ASSERT_TRUE(detector_->is_ready());

  const auto scored = detector_->detect_scored(group);
  EXPECT_GE(scored.size(), 10u);
  std::vector<Box> boxes;
  for (const auto& [box, score] : scored) {
    boxes.push_back(box);
    EXPECT_GE(score, 0.5);
    EXPECT_LE(score, 1.0);
    // Faces of children a few metres away: tens of pixels, not the whole photo.
    EXPECT_LT(box.height(), group.rows / 4);
  }
  expect_inside(boxes, group);
  EXPECT_EQ(detector_->detect(group), boxes);
  EXPECT_GE(detector_->detect(single).size(), 1u);

  // The same photo enlarged to 4000 x 3000: analysed at 1024 x 768, faces in the large photo's pixels.
  cv::Mat large;
  cv::resize(group, large, {4000, 3000}, 0, 0, cv::INTER_LINEAR);
  const auto large_boxes = detector_->detect(large);
  EXPECT_GE(large_boxes.size(), 10u);
  expect_inside(large_boxes, large);

  // A crop pass around one face finds it again, in the whole image's pixels.
  const Box face = boxes.front();
  const std::vector<Box> again = detector_->detect_in_box(group, BoxF(face.x1 - 40, face.y1 - 40, face.x2 + 40,
                                                                      face.y2 + 40));
  ASSERT_FALSE(again.empty());
  expect_inside(again, group);
  EXPECT_GT(box_iou(again.front(), face), 0.5);
}

TEST_F(RealFaceModel, DegenerateInputsYieldNoFacesAndErrorsDoNotStick) {
  const cv::Mat group = photo("000000001000.jpg");
  if (group.empty()) GTEST_SKIP() << "needs the shared photos";

  const cv::Mat empty;
  EXPECT_TRUE(detector_->detect_scored(empty).empty());
  EXPECT_TRUE(detector_->detect(empty).empty());
  EXPECT_TRUE(detector_->detect_in_box(empty, BoxF(0, 0, 10, 10)).empty());
  EXPECT_TRUE(detector_->detect(cv::Mat(10, 5000, CV_8UC3, cv::Scalar::all(128))).empty());
  EXPECT_TRUE(detector_->detect(cv::Mat(1000, 15, CV_8UC3, cv::Scalar::all(128))).empty());
  // A box wholly outside the image is clamped to a sliver at the border.
  EXPECT_TRUE(detector_->detect_in_box(group, BoxF(5000, 5000, 6000, 6000)).empty());
  EXPECT_TRUE(detector_->detect_in_box(group, BoxF(100, 100, 115, 400)).empty());

  // A one-channel image makes the network fail: no faces, and the next pass works.
  cv::Mat grey;
  cv::cvtColor(group, grey, cv::COLOR_BGR2GRAY);
  EXPECT_TRUE(detector_->detect(grey).empty());
  EXPECT_GE(detector_->detect(group).size(), 10u);
}

// A decoded video frame is a view into a buffer with spare rows and columns,
// a crop one into its image; what lies beyond a view, whatever it holds, never
// changes the faces found in it.
TEST_F(RealFaceModel, WhatLiesBeyondAViewDoesNotChangeItsFaces) {
  const cv::Mat two = photo("000000000872.jpg");  // two persons facing the camera
  if (two.empty()) GTEST_SKIP() << "needs the shared photos";
  // 320 x 240 and 200 x 230 are padded to whole strides below and to the right.
  const cv::Rect frame_area(150, 80, 320, 240);
  const BoxF crop_box(170, 110, 370, 340);
  cv::Mat noise(two.size(), CV_8UC3);
  cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(256));
  struct Beyond {
    const char* name;
    cv::Mat fill;
  };
  const std::vector<Beyond> beyonds{
      {"black", cv::Mat(two.size(), CV_8UC3, cv::Scalar::all(0))},
      {"white", cv::Mat(two.size(), CV_8UC3, cv::Scalar::all(255))},
      {"noise", noise},
      {"the photo", two},
  };
  const cv::Mat frame = two(frame_area).clone();
  const std::vector<ScoredFace> frame_faces = detector_->detect_scored(frame);
  ASSERT_EQ(frame_faces.size(), 2u);
  const Box crop = clamp_box(crop_box, two.cols, two.rows);
  const cv::Mat alone = two(cv::Rect(crop.x1, crop.y1, crop.width(), crop.height())).clone();
  std::vector<Box> crop_faces;
  for (const Box& b : detector_->detect_in_box(alone, BoxF(0, 0, alone.cols, alone.rows))) {
    crop_faces.push_back({b.x1 + crop.x1, b.y1 + crop.y1, b.x2 + crop.x1, b.y2 + crop.y1});
  }
  ASSERT_FALSE(crop_faces.empty());
  for (const Beyond& beyond : beyonds) {
    SCOPED_TRACE(beyond.name);
    cv::Mat around = beyond.fill.clone();
    two(frame_area).copyTo(around(frame_area));
    EXPECT_EQ(detector_->detect_scored(around(frame_area)), frame_faces);
    around = beyond.fill.clone();
    alone.copyTo(around(cv::Rect(crop.x1, crop.y1, crop.width(), crop.height())));
    EXPECT_EQ(detector_->detect_in_box(around, crop_box), crop_faces);
  }
}

TEST(FaceDetectorPerThread, EachThreadHasItsOwnAndAFailureIsFinal) {
  VANDRELL_REQUIRE_SHARED(model, "models/yunet/face_detection_yunet_2023mar.onnx");
  const auto make = [&] { return std::make_unique<FaceDetector>(model); };

  FaceDetector* first = nullptr;
  FaceDetector* first_again = nullptr;
  FaceDetector* second = nullptr;
  std::thread a([&] {
    first = detail::thread_face_detector(make);
    first_again = detail::thread_face_detector(make);
  });
  std::thread b([&] { second = detail::thread_face_detector(make); });
  a.join();
  b.join();
  EXPECT_NE(first, nullptr);
  EXPECT_NE(second, nullptr);
  EXPECT_EQ(first, first_again);
  EXPECT_NE(first, second);

  // A thread whose first attempt fails keeps none and never tries again.
  std::atomic<int> attempts = 0;
  FaceDetector* after_failure = nullptr;
  std::thread c([&] {
    detail::thread_face_detector([&]() -> std::unique_ptr<FaceDetector> {
      ++attempts;
      throw FaceModelNotFoundError("missing");
    });
    after_failure = detail::thread_face_detector([&] {
      ++attempts;
      return make();
    });
  });
  c.join();
  EXPECT_EQ(after_failure, nullptr);
  EXPECT_EQ(attempts.load(), 1);

  // Without a models folder beside this test binary the default load fails quietly.
  if (!std::filesystem::exists(models_dir() / "yunet" / YUNET_MODEL_FILE)) {
    std::thread d([&] {
      EXPECT_FALSE(face_model_available());
      EXPECT_EQ(get_face_detector(), nullptr);
    });
    d.join();
  }
}

}  // namespace
}  // namespace vandrell
