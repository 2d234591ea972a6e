/*
 * Finds faces with the YuNet network and returns them as boxes in pixels of the image given. A
 * pass scales the image or a crop of it, run() brightens it if dark and hands it to the network,
 * and to_scored maps the raw rows back through the same scale and offset. Two YuNet classes with
 * the same interface can stand behind FaceDetector; the OpenCV version picks one at compile time.
 * The input size is state kept between calls, so set_input_size has to come before a detect on an
 * image of another size.
 */
#include "detect/face_detector.h"

#include "detect/exposure.h"
#include "services/app_identity.h"

#include <opencv2/core/version.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#if CV_VERSION_MAJOR > 4 || (CV_VERSION_MAJOR == 4 && CV_VERSION_MINOR >= 8)
#define VANDRELL_OPENCV_YUNET 1
#include <opencv2/objdetect.hpp>
#endif

#include <algorithm>
#include <array>
#include <cmath>

namespace vandrell {
namespace detail {
namespace {

constexpr int FACE_COLUMNS = 15;
// The order counts: decode_yunet finds a level's blobs by its index here, and OUTPUT_NAMES lists
// them in the same order.
constexpr std::array<int, 3> STRIDES{8, 16, 32};

// In the default rounding mode halves go to the even neighbour: 2.5 gives 2, 3.5 gives 4.
int rounded(double v) { return static_cast<int>(std::nearbyint(v)); }

// Truncated like a plain cast, but defined for every float the network may give.
int truncated(float v) {
  // NaN compares false with both limits, so std::clamp would not replace it, and casting it to int
  // is undefined.
  if (std::isnan(v)) return 0;
  // 1e9 fits an int, which makes infinities castable too, and a position plus a width, at most
  // 2e9, still fits one.
  return static_cast<int>(std::clamp(v, -1.0e9f, 1.0e9f));
}

cv::Mat no_faces() { return cv::Mat(0, FACE_COLUMNS, CV_32F); }

}  // namespace

// Each grid cell that scores high enough becomes one row, over all three levels, and only then
// does suppression run, so that a face found at two strides is kept once.
cv::Mat decode_yunet(const std::vector<cv::Mat>& outputs, int pad_width, int pad_height, float score_threshold,
                     float nms_threshold, int top_k) {
  constexpr size_t LEVELS = STRIDES.size();
  if (outputs.size() != 4 * LEVELS) CV_Error(cv::Error::StsBadArg, "YuNet: expected 12 output blobs");
  cv::Mat faces = no_faces();
  for (size_t level = 0; level < LEVELS; ++level) {
    const int stride = STRIDES[level];
    const int cols = pad_width / stride;
    const int rows = pad_height / stride;
    const size_t cells = static_cast<size_t>(cols) * static_cast<size_t>(rows);
    // The blobs are grouped by kind, then by stride: level 1 (stride 16) has its four at 1, 4, 7
    // and 10.
    const cv::Mat& cls = outputs[level];
    const cv::Mat& obj = outputs[level + LEVELS];
    const cv::Mat& bbox = outputs[level + 2 * LEVELS];
    const cv::Mat& kps = outputs[level + 3 * LEVELS];
    // A model of another layout would otherwise be read past its blobs' ends.
    const auto fits = [&](const cv::Mat& m, size_t per_cell) {
      return m.type() == CV_32F && m.isContinuous() && m.total() == cells * per_cell;
    };
    if (!fits(cls, 1) || !fits(obj, 1) || !fits(bbox, 4) || !fits(kps, 10)) {
      CV_Error(cv::Error::StsBadSize, "YuNet: output blobs do not match the input size");
    }
    const float* cls_v = cls.ptr<float>();
    const float* obj_v = obj.ptr<float>();
    const float* bbox_v = bbox.ptr<float>();
    const float* kps_v = kps.ptr<float>();
    cv::Mat face(1, FACE_COLUMNS, CV_32F);
    float* f = face.ptr<float>();
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        const size_t i = static_cast<size_t>(r) * static_cast<size_t>(cols) + static_cast<size_t>(c);
        // The geometric mean of class score and objectness: 0.9 and 0.4 give 0.6. The clamps keep
        // a value slightly below 0 from reaching the root as a negative product.
        const float score = std::sqrt(std::clamp(cls_v[i], 0.0f, 1.0f) * std::clamp(obj_v[i], 0.0f, 1.0f));
        if (score < score_threshold) continue;
        // Centres are offsets from the cell in units of the stride, sizes are logarithms of such
        // units: at stride 8, column 10 with offset 0.5 lies at x = 84, and a size value of 0
        // means 8 pixels.
        const float cx = (static_cast<float>(c) + bbox_v[i * 4 + 0]) * static_cast<float>(stride);
        const float cy = (static_cast<float>(r) + bbox_v[i * 4 + 1]) * static_cast<float>(stride);
        const float w = std::exp(bbox_v[i * 4 + 2]) * static_cast<float>(stride);
        const float h = std::exp(bbox_v[i * 4 + 3]) * static_cast<float>(stride);
        f[0] = cx - w / 2.0f;
        f[1] = cy - h / 2.0f;
        f[2] = w;
        f[3] = h;
        for (int n = 0; n < 5; ++n) {
          f[4 + 2 * n] = (kps_v[i * 10 + 2 * n] + static_cast<float>(c)) * static_cast<float>(stride);
          f[5 + 2 * n] = (kps_v[i * 10 + 2 * n + 1] + static_cast<float>(r)) * static_cast<float>(stride);
        }
        f[14] = score;
        // push_back copies the values, so the one-row buffer can be filled again for the next
        // cell.
        faces.push_back(face);
      }
    }
  }
  if (faces.rows <= 1) return faces;

  std::vector<cv::Rect> boxes;
  std::vector<float> scores;
  for (int r = 0; r < faces.rows; ++r) {
    const float* row = faces.ptr<float>(r);
    // Whole-pixel boxes serve the suppression alone; the rows returned keep their fractions.
    boxes.emplace_back(truncated(row[0]), truncated(row[1]), truncated(row[2]), truncated(row[3]));
    scores.push_back(row[14]);
  }
  std::vector<int> keep;
  // The factor 1.0 keeps the overlap limit the same throughout, and top_k bounds how many of the
  // best rows are considered.
  cv::dnn::NMSBoxes(boxes, scores, score_threshold, nms_threshold, keep, 1.0f, top_k);
  cv::Mat kept = no_faces();
  for (int idx : keep) kept.push_back(faces.row(idx));
  return kept;
}

#ifdef VANDRELL_OPENCV_YUNET

// OpenCV 4.8 and newer run the 2023mar model themselves.
class YuNet {
 public:
  YuNet(const std::string& model, cv::Size input_size, float score_threshold, float nms_threshold, int top_k)
      : detector_(cv::FaceDetectorYN::create(model, "", input_size, score_threshold, nms_threshold, top_k)) {}

  void set_input_size(cv::Size size) { detector_->setInputSize(size); }

  cv::Mat detect(const cv::Mat& image) {
    cv::Mat faces;
    detector_->detect(image, faces);
    return faces;
  }

 private:
  cv::Ptr<cv::FaceDetectorYN> detector_;
};

#else

// Older OpenCV decodes only the model's previous output layout, and fails
// when detecting; this runs the network over cv::dnn and decodes it here.
class YuNet {
 public:
  YuNet(const std::string& model, cv::Size input_size, float score_threshold, float nms_threshold, int top_k)
      : net_(cv::dnn::readNet(model)), score_(score_threshold), nms_(nms_threshold), top_k_(top_k) {
    if (net_.empty()) CV_Error(cv::Error::StsError, "YuNet: the model could not be read: " + model);
    set_input_size(input_size);
  }

  // Both sides are rounded up to multiples of DIVISOR, so that the grids of all three strides come
  // out whole: 320 stays 320, 321 becomes 352, and 0 counts as 1 and becomes 32.
  void set_input_size(cv::Size size) {
    input_ = size;
    pad_ = {(std::max(size.width, 1) - 1) / DIVISOR * DIVISOR + DIVISOR,
            (std::max(size.height, 1) - 1) / DIVISOR * DIVISOR + DIVISOR};
  }

  cv::Mat detect(const cv::Mat& image) {
    if (image.empty()) return {};
    // The padding was worked out for input_; with a larger image the border widths below could
    // turn negative.
    if (image.size() != input_) CV_Error(cv::Error::StsBadSize, "YuNet: image size differs from the input size");
    // Bottom and right only, so face coordinates need no shift back.
    cv::Mat padded;
    cv::copyMakeBorder(image, padded, 0, pad_.height - image.rows, 0, pad_.width - image.cols,
                       cv::BORDER_CONSTANT | cv::BORDER_ISOLATED, cv::Scalar::all(0));
    net_.setInput(cv::dnn::blobFromImage(padded));
    std::vector<cv::Mat> outputs;
    net_.forward(outputs, OUTPUT_NAMES);
    return decode_yunet(outputs, pad_.width, pad_.height, score_, nms_, top_k_);
  }

 private:
  // The largest stride; 8 and 16 divide it, so one rounding serves all levels.
  static constexpr int DIVISOR = 32;
  // forward() returns the blobs in the order of these names, and decode_yunet relies on it: kind
  // first, then stride.
  inline static const std::vector<cv::String> OUTPUT_NAMES{"cls_8",  "cls_16",  "cls_32",  "obj_8",
                                                           "obj_16", "obj_32",  "bbox_8",  "bbox_16",
                                                           "bbox_32", "kps_8",  "kps_16",  "kps_32"};
  cv::dnn::Net net_;
  float score_;
  float nms_;
  int top_k_;
  cv::Size input_;
  cv::Size pad_;
};

#endif

double full_pass_scale_of(const cv::Mat& image) {
  const int longest = std::max(image.rows, image.cols);
  if (longest <= 0) return 1.0;
  return std::min(1.0, static_cast<double>(FULL_MAX_SIDE) / longest);
}

// A 100 x 150 crop gets 1.92 and becomes 192 x 288. A 50 x 400 crop would get 3.84 and a longer
// side of 1536, so the cap sets 1.6 and it becomes 80 x 640.
double crop_scale(int crop_width, int crop_height) {
  const int shortest = std::min(crop_width, crop_height);
  const int longest = std::max(crop_width, crop_height);
  double scale = 1.0;
  if (shortest > 0 && shortest < CROP_MIN_SIDE) scale = static_cast<double>(CROP_MIN_SIDE) / shortest;
  // The cap wins: a long thin crop ends at 640 with its shorter side below 192.
  if (longest * scale > CROP_MAX_SIDE) scale = static_cast<double>(CROP_MAX_SIDE) / longest;
  return scale;
}

cv::Size scaled_size(int width, int height, double scale) {
  return {std::max(1, rounded(width * scale)), std::max(1, rounded(height * scale))};
}

std::vector<ScoredFace> to_scored(const cv::Mat& faces, double scale, int offset_x, int offset_y, int width,
                                  int height) {
  std::vector<ScoredFace> out;
  if (faces.empty() || faces.type() != CV_32F || faces.dims != 2 || faces.cols < FACE_COLUMNS) return out;
  for (int r = 0; r < faces.rows; ++r) {
    const float* row = faces.ptr<float>(r);
    const double fx = row[0];
    const double fy = row[1];
    const double fw = row[2];
    const double fh = row[3];
    // The negated comparisons are true for NaN as well, so such a row is dropped along with empty
    // and infinite ones.
    if (!(fw > 0.0) || !(fh > 0.0) || !std::isfinite(fx) || !std::isfinite(fy) || !std::isfinite(fw) ||
        !std::isfinite(fh)) {
      continue;
    }
    // The scale is undone before the offset is added, because the offset is already in pixels of
    // the whole image: 96 at scale 1.92 in a crop starting at 200 gives 50 + 200 = 250.
    const double x1 = offset_x + fx / scale;
    const double y1 = offset_y + fy / scale;
    // Right and bottom from the exact corner plus the scaled size, rounded once.
    const BoxF box{std::nearbyint(x1), std::nearbyint(y1), std::nearbyint(x1 + fw / scale),
                   std::nearbyint(y1 + fh / scale)};
    out.emplace_back(clamp_box(box, width, height), static_cast<double>(row[14]));
  }
  return out;
}

std::vector<Box> to_boxes(const cv::Mat& faces, double scale, int offset_x, int offset_y, int width, int height) {
  std::vector<Box> out;
  for (const ScoredFace& f : to_scored(faces, scale, offset_x, offset_y, width, height)) out.push_back(f.first);
  return out;
}

}  // namespace detail

FaceDetector::FaceDetector(const std::optional<std::filesystem::path>& model_path, double score_threshold) {
  const std::filesystem::path path = model_path ? *model_path : models_dir() / "yunet" / YUNET_MODEL_FILE;
  std::error_code ec;
  // With an error code, a path that cannot be examined counts as missing instead of raising a
  // filesystem error.
  if (!std::filesystem::exists(path, ec)) throw FaceModelNotFoundError(path.string());
  // The 320 x 320 is only a start value: the trial below and run() set the real size before they
  // detect.
  detector_ = std::make_unique<detail::YuNet>(path.string(), cv::Size(320, 320), static_cast<float>(score_threshold),
                                              static_cast<float>(detail::YUNET_NMS_IOU), detail::TOP_K);
  // One inference now, errors not swallowed: a model that loads but cannot
  // run would otherwise find no faces on every pass without a word.
  const cv::Mat blank(64, 64, CV_8UC3, cv::Scalar::all(0));
  detector_->set_input_size(blank.size());
  detector_->detect(blank);
}

// Defined here, where YuNet is a complete type; unique_ptr cannot delete it where the header only
// declares it.
FaceDetector::~FaceDetector() = default;

// Both passes end here. Too small an image and a failed inference give a 0 x 15 matrix, which
// to_scored turns into an empty list.
cv::Mat FaceDetector::run(const cv::Mat& image) {
  if (image.rows < detail::CROP_MIN_USABLE || image.cols < detail::CROP_MIN_USABLE) {
    return detail::no_faces();
  }
  // The network pads its input to whole strides; padding a view (a decoded
  // frame in its row-padded buffer, a crop) would take in the pixels beyond
  // it, uninitialised ones among them, and the faces found would change with them.
  // A dark face is found as a lit one would be.
  const cv::Mat own = exposure_normalised(image.isSubmatrix() ? image.clone() : image);
  cv::Mat faces;
  try {
    // Brightening keeps the picture's size, so the size set here is that of the matrix detected
    // on.
    detector_->set_input_size(own.size());
    faces = detector_->detect(own);
  } catch (const cv::Exception&) {
    return detail::no_faces();
  }
  return faces.empty() ? detail::no_faces() : faces;
}

std::vector<ScoredFace> FaceDetector::detect_scored(const cv::Mat& image) {
  if (image.empty()) return {};
  const int w = image.cols;
  const int h = image.rows;
  const double scale = full_pass_scale(image);
  // This shares the caller's pixels. The resize below writes to a new buffer, as the size differs,
  // and leaves the caller's image untouched.
  cv::Mat work = image;
  if (scale < 1.0) {
    cv::resize(image, work, detail::scaled_size(w, h, scale), 0, 0, cv::INTER_AREA);
  }
  // The original width and height go in, since the boxes are clamped after the scale is undone: in
  // a 2048-pixel-wide image (scale 0.5) a face at 100 lands at 200.
  return detail::to_scored(run(work), scale, 0, 0, w, h);
}

std::vector<Box> FaceDetector::detect(const cv::Mat& image) {
  std::vector<Box> out;
  for (const ScoredFace& f : detect_scored(image)) out.push_back(f.first);
  return out;
}

std::vector<Box> FaceDetector::detect_in_box(const cv::Mat& image, const BoxF& box) {
  if (image.empty()) return {};
  const int w = image.cols;
  const int h = image.rows;
  // Clamped before the crop is cut, as cv::Mat throws for a region that reaches beyond the image.
  const Box b = clamp_box(box, w, h);
  const cv::Mat crop = image(cv::Rect(b.x1, b.y1, b.width(), b.height()));
  const int cw = crop.cols;
  const int ch = crop.rows;
  // The crop is measured before it is enlarged: run() would see a 10 x 10 crop as 192 x 192 and
  // let it pass.
  if (ch < detail::CROP_MIN_USABLE || cw < detail::CROP_MIN_USABLE) return {};
  const double scale = detail::crop_scale(cw, ch);
  cv::Mat work = crop;
  if (scale != 1.0) {
    // Area averaging suits shrinking, where each output pixel covers several source pixels;
    // enlarging interpolates between them instead.
    cv::resize(crop, work, detail::scaled_size(cw, ch, scale), 0, 0, scale > 1.0 ? cv::INTER_LINEAR : cv::INTER_AREA);
  }
  return detail::to_boxes(run(work), scale, b.x1, b.y1, w, h);
}

}  // namespace vandrell
