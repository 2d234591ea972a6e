/*
 * Detects persons, bikes and vehicles with a YOLOX network in an ONNX session. OnnxDetectionEngine
 * holds the network at the model file's own input size; for_frame picks a size for a frame's shape
 * and quality and wraps a network rebuilt at that size in a SizedEngine, or returns the engine
 * itself when that fails. Both detect by one path: Net::preprocess fits the image into the input,
 * Net::run returns a row per grid cell, and detail::detect decodes them, suppresses overlaps and
 * scales the boxes back. Rebuilt networks are cached under a lock.
 */
#include "detect/onnx_detector.h"

#include "detect/exposure.h"
#include "detect/image_scale.h"
#include "runtime/network_io.h"
#include "detect/onnx_reshape.h"
#include "services/app_identity.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <numeric>

namespace vandrell {

namespace {

// Aspect classes: long side over short side.
constexpr std::array<double, 9> ASPECTS = {1.0, 1.25, 4.0 / 3.0, 1.5, 16.0 / 9.0,
                                           2.0, 7.0 / 3.0, 3.0, 4.0};
// "fast" fixes the long side, whereas the other qualities fix the number of pixels and let the
// aspect share them out.
constexpr double FAST_SIDE = 640;
constexpr double NORMAL_PIXELS = 640.0 * 640.0;
constexpr double ACCURATE_PIXELS = 1280.0 * 720.0;
constexpr int GRID = STRIDES.back();
// Keeps floating-point noise (480.00000000000006) from pushing a side to the next multiple.
constexpr double GRID_TOLERANCE = 1e-6;

// `coco` is the class's column among the class scores of an output row; `name` is what the class
// filter is checked against, and goes into the detection with `id`.
struct ClassMapping {
  int coco;
  const char* name;
  int id;
};
// Walked in this order: persons, bicycles, motorcycles, cars, buses, trucks.
constexpr std::array<ClassMapping, 6> COCO_TO_VANDRELL = {{
    {0, "person", 1},
    {1, "bike", 3},
    {3, "bike", 3},
    {2, "vehicle", 2},
    {5, "vehicle", 2},
    {7, "vehicle", 2},
}};

// Sessions are built one at a time in the whole program. A build makes many
// small allocations, and every thread takes its memory from the one pool
// (platform::use_one_memory_pool), whose lock they then queue on: seven
// twins building a new input size at once took 0.5 s and 1.3 s of system
// time, one after another 0.24 s.
std::mutex& session_builds() {
  static std::mutex builds;
  return builds;
}

std::string read_file(const std::filesystem::path& path) {
  // Binary mode, since text mode on Windows would alter line-end bytes within the model.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return bytes;
}

std::string shape_text(const std::vector<int64_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

}  // namespace

// Returns height first, then width. A 1920 x 1080 frame has aspect 16:9: "fast" gives 640 by 360,
// rounded up to {384, 640}; "accurate" gives 1280 by 720, rounded up to {736, 1280}.
InputSize frame_input_size(int width, int height, const std::string& quality) {
  const int long_side = std::max({width, height, 1});
  const int short_side = std::max(std::min(width, height), 1);
  // Logarithms compare aspects by their ratio, not their difference: 3.48 goes to 4.0 (a factor of
  // 1.149 away) and not to 3.0 (1.16).
  const double measured = std::log(static_cast<double>(long_side) / short_side);

  double aspect = ASPECTS.front();
  double best = std::abs(std::log(aspect) - measured);
  for (const double a : ASPECTS) {
    const double distance = std::abs(std::log(a) - measured);
    if (distance < best) {
      best = distance;
      aspect = a;
    }
  }

  double net_long;
  if (quality == "fast") {
    net_long = FAST_SIDE;
  } else if (quality == "accurate") {
    // Long times short is the pixel count and short is long / aspect, hence long = sqrt(pixels *
    // aspect).
    net_long = std::sqrt(ACCURATE_PIXELS * aspect);
  } else {
    // A quality of any other name ends here too.
    net_long = std::sqrt(NORMAL_PIXELS * aspect);
  }
  const double net_short = net_long / aspect;

  const auto to_grid = [](double pixels) {
    // Rounded up, so the network never gets fewer pixels than asked for: 853.3 / 32 is 26.7 and
    // becomes 27 * 32 = 864.
    return std::max(GRID, static_cast<int>(std::ceil(pixels / GRID - GRID_TOLERANCE)) * GRID);
  };
  const int long_px = to_grid(net_long);
  const int short_px = to_grid(net_short);
  if (width >= height) return {short_px, long_px};
  return {long_px, short_px};
}

namespace detail {

Net::Net(std::unique_ptr<OnnxSession> session) : session_(std::move(session)) {
  input_name_ = session_->input_name();
  const auto shape = session_->input_shape();
  const auto size = fixed_input_size(shape);
  // The grids below are laid out once for one size, so a model with a variable input cannot be
  // used.
  if (!size) throw ModelFormatError("model input " + shape_text(shape) + " has no fixed size");
  height_ = size->height;
  width_ = size->width;
  const auto providers = session_->active_providers();
  uses_gpu_ = !providers.empty() && providers.front() == DML_PROVIDER;

  // The order has to match the network's output rows: by stride, then row, then column. Row r has
  // its cell at grids_[2r] and grids_[2r + 1] and its stride at strides_[r].
  for (const int s : STRIDES) {
    const int gh = height_ / s;
    const int gw = width_ / s;
    for (int y = 0; y < gh; ++y) {
      for (int x = 0; x < gw; ++x) {
        grids_.push_back(static_cast<float>(x));
        grids_.push_back(static_cast<float>(y));
        strides_.push_back(static_cast<float>(s));
      }
    }
  }
}

// The image keeps its shape and sits in the top left corner, so boxes need only a division by the
// ratio to get back. 1920 x 1080 in an 864 x 480 input has ratio 0.444 and fills 853 x 480; the 11
// columns to the right are padding.
Net::Blob Net::preprocess(const cv::Mat& image) const {
  if (image.type() != CV_8UC3) throw std::invalid_argument("expected an 8-bit BGR image");
  const int h = image.rows;
  const int w = image.cols;
  Blob blob;
  blob.ratio = std::min(static_cast<double>(height_) / h, static_cast<double>(width_) / w);
  // At least one pixel: a 1-pixel strip must not make the resize fail.
  const int nw = std::clamp(static_cast<int>(std::nearbyint(w * blob.ratio)), 1, width_);
  const int nh = std::clamp(static_cast<int>(std::nearbyint(h * blob.ratio)), 1, height_);
  // Brightened before the padding is added, so that the picture's own pixels alone decide the
  // gain.
  const cv::Mat resized = exposure_normalised(resize_for_network(image, cv::Size(nw, nh)));

  const size_t plane = static_cast<size_t>(height_) * width_;
  // Filled as a whole first; what the image does not cover below keeps this value.
  blob.values.assign(3 * plane, 114.0f);
  cv::Mat channel;
  for (int ch = 0; ch < 3; ++ch) {
    // A view of the blob's own memory, one plane per channel in the image's blue, green, red
    // order.
    cv::Mat target(height_, width_, CV_32F, blob.values.data() + ch * plane);
    cv::extractChannel(resized, channel, ch);
    cv::Mat corner = target(cv::Rect(0, 0, nw, nh));
    // The corner already has the right size and type, so convertTo writes through it into the blob
    // instead of allocating. Values stay in 0 to 255.
    channel.convertTo(corner, CV_32F);
  }
  return blob;
}

cv::Mat Net::run(const Blob& blob) const {
  FloatTensor out;
  {
    // One inference at a time per network; the checks and the copy work on a local result and need
    // no lock.
    std::lock_guard lock(lock_);
    out = session_->run(input_name_, {1, 3, height_, width_}, blob.values.data(), blob.values.size());
  }
  // The decode reads rows() × 85 values; anything else would read out of bounds.
  const auto& s = out.shape;
  if (s.size() != 3 || s[0] < 1 || s[1] != rows() || s[2] != OUTPUT_COLUMNS ||
      out.values.size() < static_cast<size_t>(rows()) * OUTPUT_COLUMNS)
    throw ModelFormatError("model output " + shape_text(s) + " instead of [1, " + std::to_string(rows()) +
                           ", " + std::to_string(OUTPUT_COLUMNS) + "]");
  cv::Mat rows_mat(rows(), OUTPUT_COLUMNS, CV_32F);
  // Copied, because the tensor's memory ends with this call while the matrix is returned.
  std::copy_n(out.values.begin(), static_cast<size_t>(rows()) * OUTPUT_COLUMNS,
              rows_mat.ptr<float>());
  return rows_mat;
}

// Greedy: the best box left is kept and those that overlap it by more than the limit go, until
// none is left. Two 10 x 10 boxes shifted by 5 along one axis share 50 of 150, an overlap of 0.33.
// Returns indices into `boxes`, best first.
std::vector<int> nms(const std::vector<Corners>& boxes, const std::vector<float>& scores,
                     double iou_threshold) {
  const float limit = static_cast<float>(iou_threshold);
  std::vector<float> areas(boxes.size());
  for (size_t i = 0; i < boxes.size(); ++i)
    areas[i] = (boxes[i][2] - boxes[i][0]) * (boxes[i][3] - boxes[i][1]);
  std::vector<int> order(boxes.size());
  std::iota(order.begin(), order.end(), 0);
  // Stable, so equal scores keep their input order and the same input gives the same choice.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return scores[a] > scores[b]; });

  std::vector<int> keep;
  while (!order.empty()) {
    const int i = order.front();
    keep.push_back(i);
    std::vector<int> rest;
    for (size_t k = 1; k < order.size(); ++k) {
      const int j = order[k];
      const float ow = std::max(0.0f, std::min(boxes[i][2], boxes[j][2]) - std::max(boxes[i][0], boxes[j][0]));
      const float oh = std::max(0.0f, std::min(boxes[i][3], boxes[j][3]) - std::max(boxes[i][1], boxes[j][1]));
      const float inter = ow * oh;
      // The small addend avoids 0 / 0 for two boxes without area.
      const float iou = inter / (areas[i] + areas[j] - inter + 1e-9f);
      if (iou <= limit) rest.push_back(j);
    }
    order = std::move(rest);
  }
  return keep;
}

std::vector<Detection> detect(const Net& net, const cv::Mat& image, double confidence_threshold,
                              const ClassFilter& enabled_classes) {
  if (image.empty()) return {};
  const int h = image.rows;
  const int w = image.cols;
  const Net::Blob blob = net.preprocess(image);
  const cv::Mat raw = net.run(blob);

  // Single precision throughout, as the network computes.
  const float threshold = static_cast<float>(confidence_threshold);
  const float ratio = static_cast<float>(blob.ratio);
  const auto& grids = net.grids();
  const auto& strides = net.strides();

  struct Candidate {
    float cx, cy, bw, bh, objectness;
    // Points into `raw`, which therefore has to outlive the candidates.
    const float* row;
  };
  std::vector<Candidate> candidates;
  for (int r = 0; r < raw.rows; ++r) {
    const float* row = raw.ptr<float>(r);
    // Class scores of at most 1 cannot lift the product above the objectness, so such a row could
    // not pass later. The negated form also drops NaN.
    if (!(row[4] >= threshold)) continue;
    const float stride = strides[r];
    // Position and size are in units of the stride: x offset 0.5 in column 10 at stride 8 gives a
    // centre of 84, and a size value of 0 gives 8 pixels.
    candidates.push_back({(row[0] + grids[2 * r]) * stride, (row[1] + grids[2 * r + 1]) * stride,
                          std::exp(row[2]) * stride, std::exp(row[3]) * stride, row[4], row});
  }
  if (candidates.empty()) return {};

  struct Collected {
    Corners box;
    float score;
    const ClassMapping* mapping;
  };
  std::vector<Collected> collected;
  // Suppression runs for each COCO class alone: a car and a truck box on the same spot both stay,
  // although both are reported as vehicle. The results come out class by class, best first within
  // each.
  for (const auto& mapping : COCO_TO_VANDRELL) {
    // Without a filter every class passes; with an empty set none does.
    if (enabled_classes && !enabled_classes->count(mapping.name)) continue;
    std::vector<Corners> boxes;
    std::vector<float> scores;
    for (const auto& c : candidates) {
      const float score = c.row[5 + mapping.coco] * c.objectness;
      if (!(score >= threshold)) continue;
      boxes.push_back({(c.cx - c.bw / 2) / ratio, (c.cy - c.bh / 2) / ratio,
                       (c.cx + c.bw / 2) / ratio, (c.cy + c.bh / 2) / ratio});
      scores.push_back(score);
    }
    if (boxes.empty()) continue;
    for (const int k : nms(boxes, scores, YOLOX_NMS_IOU)) collected.push_back({boxes[k], scores[k], &mapping});
  }

  std::vector<Detection> out;
  for (const auto& item : collected) {
    // Left and top are limited to the last pixel, right and bottom to the size itself, as they are
    // exclusive. A box with an edge that has no value, or without area after this, is dropped.
    const auto x1 = to_pixel(item.box[0], 0, w - 1);
    const auto y1 = to_pixel(item.box[1], 0, h - 1);
    const auto x2 = to_pixel(item.box[2], 0, w);
    const auto y2 = to_pixel(item.box[3], 0, h);
    if (!x1 || !y1 || !x2 || !y2 || *x2 <= *x1 || *y2 <= *y1) continue;
    out.push_back(Detection{item.mapping->id, item.mapping->name, static_cast<double>(item.score),
                            Box{*x1, *y1, *x2, *y2}});
  }
  return out;
}

// Holds the parent as well as the network, since the calls below are passed on to it.
SizedEngine::SizedEngine(std::shared_ptr<const OnnxDetectionEngine> parent,
                         std::shared_ptr<const Net> net)
    : parent_(std::move(parent)), net_(std::move(net)) {}

std::vector<Detection> SizedEngine::detect(const cv::Mat& image, double confidence_threshold,
                                           const ClassFilter& enabled_classes) const {
  return detail::detect(*net_, image, confidence_threshold, enabled_classes);
}

// Asked of the parent, so that sized engines do not nest and all sizes come from its one cache.
std::shared_ptr<const DetectionEngine> SizedEngine::for_frame(int width, int height,
                                                              const std::string& quality) const {
  return parent_->for_frame(width, height, quality);
}

// The twin is the parent's and works at the default size; for_frame on it gives one for this size.
std::shared_ptr<const DetectionEngine> SizedEngine::twin(int threads) const { return parent_->twin(threads); }

std::string SizedEngine::network() const { return parent_->network(); }

}  // namespace detail

OnnxDetectionEngine::OnnxDetectionEngine(std::optional<std::filesystem::path> model_path,
                                         bool prefer_gpu, std::shared_ptr<OnnxRuntime> runtime)
    : runtime_(std::move(runtime)) {
  model_path_ = model_path ? *model_path : models_dir() / "yolox" / YOLOX_MODEL_FILE;
  std::error_code ec;
  if (!std::filesystem::exists(model_path_, ec)) throw OnnxModelNotFoundError(model_path_.string());
  network_ = model_file_network("YOLOX", model_path_);

  // The order is the preference: DirectML comes first when wanted and available, with the CPU
  // behind it.
  providers_ = {CPU_PROVIDER};
  if (prefer_gpu) {
    const auto available = runtime_->available_providers();
    if (std::find(available.begin(), available.end(), DML_PROVIDER) != available.end())
      providers_ = {DML_PROVIDER, CPU_PROVIDER};
  }
  std::lock_guard one_at_a_time(session_builds());
  net_ = std::make_shared<const detail::Net>(runtime_->open_file(model_path_, providers_));
}

std::vector<Detection> OnnxDetectionEngine::detect(const cv::Mat& image, double confidence_threshold,
                                                   const ClassFilter& enabled_classes) const {
  return detail::detect(*net_, image, confidence_threshold, enabled_classes);
}

std::shared_ptr<const DetectionEngine> OnnxDetectionEngine::for_frame(int width, int height,
                                                                      const std::string& quality) const {
  const InputSize size = frame_input_size(width, height, quality);
  // The engine has to be owned by a shared_ptr; shared_from_this throws otherwise.
  auto self = std::static_pointer_cast<const OnnxDetectionEngine>(shared_from_this());
  if (size == input_size()) return self;
  auto net = net_for(size);
  if (!net) return self;
  return std::make_shared<const detail::SizedEngine>(std::move(self), std::move(net));
}

std::shared_ptr<const DetectionEngine> OnnxDetectionEngine::twin(int threads) const {
  // Twins are CPU engines only; callers get null for one on the GPU.
  if (uses_gpu()) return nullptr;
  return twins_.get(threads, *runtime_, [&](std::shared_ptr<OnnxRuntime> runtime) {
    return std::make_shared<const OnnxDetectionEngine>(model_path_, false, std::move(runtime));
  });
}

// The list runs from least to most recently used. Null means that this size cannot be had and the
// caller stays at the default one.
std::shared_ptr<const detail::Net> OnnxDetectionEngine::net_for(InputSize size) const {
  // Held during a build too: a second thread asking for the same size waits and then finds the
  // finished network. It is taken before session_builds(), an order to keep so that the two cannot
  // deadlock.
  std::lock_guard lock(sized_lock_);
  for (auto it = sized_.begin(); it != sized_.end(); ++it) {
    if (it->first == size) {
      // splice moves the entry to the recently used end without copying it.
      sized_.splice(sized_.end(), sized_, it);
      return sized_.back().second;
    }
  }
  if (unavailable_.count(size)) return nullptr;

  std::shared_ptr<const detail::Net> net;
  try {
    std::lock_guard one_at_a_time(session_builds());
    // The size is changed in the model's bytes in memory; the file stays as it is.
    const std::string model = with_input_size(read_file(model_path_), size.first, size.second);
    net = std::make_shared<const detail::Net>(runtime_->open_bytes(model, providers_));
  } catch (...) {
    // Served at the default size from now on; one attempt per size.
    unavailable_.insert(size);
    return nullptr;
  }
  // The new entry goes in before the oldest are removed, so it survives. A removed network lives
  // on while a SizedEngine still holds it.
  sized_.emplace_back(size, net);
  while (sized_.size() > static_cast<size_t>(detail::MAX_SIZED_NETS)) sized_.pop_front();
  return net;
}

}  // namespace vandrell
