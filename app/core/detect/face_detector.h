#pragma once
// The YuNet face detector. Each thread uses its own instance (it keeps state
// during a pass); get_face_detector in head_mode hands it out.

#include "detect/box_utils.h"

#include <opencv2/core.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vandrell {

inline constexpr const char* YUNET_MODEL_FILE = "face_detection_yunet_2023mar.onnx";

// The YuNet model file is missing; the text is the full path expected.
class FaceModelNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A face box in pixels of the image given, with its score (0..1).
using ScoredFace = std::pair<Box, double>;

// What the head split needs of a face detector; tests give it scripted faces.
class FaceSource {
 public:
  virtual ~FaceSource() = default;

  // Faces of the whole image (reduced to at most 1024 on the longer side).
  virtual std::vector<ScoredFace> detect_scored(const cv::Mat& image) = 0;

  // Faces inside `box` (which may reach beyond the image), in pixels of the whole image.
  virtual std::vector<Box> detect_in_box(const cv::Mat& image, const BoxF& box) = 0;

  // The factor by which detect_scored reduces this image, in (0, 1].
  virtual double full_pass_scale(const cv::Mat& image) const = 0;
};

namespace detail {

inline constexpr int FULL_MAX_SIDE = 1024;
inline constexpr int CROP_MIN_SIDE = 192;
inline constexpr int CROP_MAX_SIDE = 640;
inline constexpr int CROP_MIN_USABLE = 16;
inline constexpr double DEFAULT_SCORE = 0.5;
inline constexpr double YUNET_NMS_IOU = 0.3;
inline constexpr int TOP_K = 5000;

// The network behind FaceDetector (ours over cv::dnn, or OpenCV's own where
// it can run the model).
class YuNet;

// The reduction of the whole-image pass: min(1, 1024 / longer side); 1.0 for no pixels.
double full_pass_scale_of(const cv::Mat& image);

// The crop pass's scale for a crop of this size: small crops enlarged to a
// shorter side of 192, but the longer side never above 640.
double crop_scale(int crop_width, int crop_height);

// The size an image or crop is analysed at for a scale: each side rounded
// half to even, at least 1.
cv::Size scaled_size(int width, int height, double scale);

// Raw N x 15 face rows (x, y, w, h, five landmarks, score) turned into face
// boxes of a width x height image: divided by `scale`, shifted by the offset,
// rounded half to even, clamped. Rows without a positive width and height go.
std::vector<ScoredFace> to_scored(const cv::Mat& faces, double scale, int offset_x, int offset_y, int width,
                                  int height);
std::vector<Box> to_boxes(const cv::Mat& faces, double scale, int offset_x, int offset_y, int width, int height);

// The YuNet 2023mar outputs (cls, obj, bbox, kps, each at strides 8, 16 and
// 32, in that order) of a pad_width x pad_height input decoded into N x 15
// CV_32F face rows, after non-maximum suppression, best first. Throws
// cv::Exception when the blobs do not fit the input size.
cv::Mat decode_yunet(const std::vector<cv::Mat>& outputs, int pad_width, int pad_height, float score_threshold,
                     float nms_threshold, int top_k);

}  // namespace detail

class FaceDetector : public FaceSource {
 public:
  // Loads the model (none: models/yunet/YUNET_MODEL_FILE) and runs it once, so a
  // model that loads but cannot run fails here rather than finding no faces.
  // Throws FaceModelNotFoundError when the file is missing, cv::Exception
  // when OpenCV cannot load or run it.
  explicit FaceDetector(const std::optional<std::filesystem::path>& model_path = std::nullopt,
                        double score_threshold = detail::DEFAULT_SCORE);
  ~FaceDetector() override;
  FaceDetector(const FaceDetector&) = delete;
  FaceDetector& operator=(const FaceDetector&) = delete;

  bool is_ready() const { return detector_ != nullptr; }

  std::vector<ScoredFace> detect_scored(const cv::Mat& image) override;
  std::vector<Box> detect(const cv::Mat& image);
  std::vector<Box> detect_in_box(const cv::Mat& image, const BoxF& box) override;
  double full_pass_scale(const cv::Mat& image) const override { return detail::full_pass_scale_of(image); }

 private:
  // The raw rows of exactly this image; none on an OpenCV error.
  cv::Mat run(const cv::Mat& image);

  std::unique_ptr<detail::YuNet> detector_;
};

}  // namespace vandrell
