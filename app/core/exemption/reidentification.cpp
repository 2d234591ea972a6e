// Person re-identification on OpenVINO: crop, stretch, infer, normalise.
#include "exemption/reidentification.h"

#include "runtime/inference_runtime.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vandrell::exemption {

namespace {
constexpr int INPUT_WIDTH = 128;
constexpr int INPUT_HEIGHT = 256;
}  // namespace

std::optional<cv::Rect> detail::reid_crop(const Box& box, int width, int height) {
  // Clip in double: a huge or infinite coordinate is cut to the frame before
  // any integer cast, and a NaN one refuses the crop.
  if (std::isnan(box.x1) || std::isnan(box.y1) || std::isnan(box.x2) || std::isnan(box.y2)) return std::nullopt;
  const double x1 = std::max(0.0, std::trunc(box.x1));
  const double y1 = std::max(0.0, std::trunc(box.y1));
  const double x2 = std::min(static_cast<double>(width), std::trunc(box.x2));
  const double y2 = std::min(static_cast<double>(height), std::trunc(box.y2));
  if (x2 - x1 < MIN_CROP.width || y2 - y1 < MIN_CROP.height) return std::nullopt;
  const int ix1 = static_cast<int>(x1);
  const int iy1 = static_cast<int>(y1);
  return cv::Rect(ix1, iy1, static_cast<int>(x2) - ix1, static_cast<int>(y2) - iy1);
}

std::optional<Feature> detail::unit_feature(const float* values, std::size_t count) {
  double norm = 0.0;
  for (std::size_t i = 0; i < count; ++i) norm += static_cast<double>(values[i]) * static_cast<double>(values[i]);
  norm = std::sqrt(norm);
  if (!std::isfinite(norm) || norm <= 0.0) return std::nullopt;
  Feature out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(values[i] / norm);
  return out;
}

void detail::reid_input(const cv::Mat& crop, float* out) {
  if (crop.type() != CV_8UC3) throw std::invalid_argument("re-identification needs an 8-bit BGR image");
  // Stretched, not letterboxed: the network was trained on whole-person crops.
  cv::Mat resized;
  cv::resize(crop, resized, cv::Size(INPUT_WIDTH, INPUT_HEIGHT));
  const std::size_t plane = static_cast<std::size_t>(INPUT_WIDTH) * INPUT_HEIGHT;
  for (int y = 0; y < INPUT_HEIGHT; ++y) {
    const cv::Vec3b* row = resized.ptr<cv::Vec3b>(y);
    for (int x = 0; x < INPUT_WIDTH; ++x) {
      const std::size_t at = static_cast<std::size_t>(y) * INPUT_WIDTH + static_cast<std::size_t>(x);
      for (int c = 0; c < 3; ++c) out[c * plane + at] = static_cast<float>(row[x][c]);
    }
  }
}

std::vector<std::optional<Feature>> Reidentifier::vectors(const cv::Mat& frame, const std::vector<Box>& boxes) {
  std::vector<std::optional<Feature>> out;
  out.reserve(boxes.size());
  for (const Box& box : boxes) out.push_back(vector(frame, box));
  return out;
}

void Reidentifier::prefetch(const cv::Mat&, const std::vector<Box>&) {}

namespace {

// One compiled copy of the network with its input buffer: one inference at a time.
struct ReidCopy {
  std::unique_ptr<OpenVinoModel> model;
  std::string input_name;
  std::vector<float> input = std::vector<float>(3 * static_cast<std::size_t>(INPUT_WIDTH) * INPUT_HEIGHT);

  std::optional<Feature> vector(const cv::Mat& frame, const Box& box) {
    const std::optional<cv::Rect> crop = detail::reid_crop(box, frame.cols, frame.rows);
    if (!crop) return std::nullopt;
    detail::reid_input(frame(*crop), input.data());
    const FloatTensor result = model->infer(input_name, {1, 3, INPUT_HEIGHT, INPUT_WIDTH}, input.data(), input.size());
    return detail::unit_feature(result.values.data(), result.values.size());
  }
};

void check_frame(const cv::Mat& frame) {
  if (frame.type() != CV_8UC3) throw std::invalid_argument("re-identification needs an 8-bit BGR frame");
}

// One look to take, holding its frame.
struct Look {
  cv::Mat frame;
  Box box;
  std::promise<std::optional<Feature>> promise;
  std::shared_future<std::optional<Feature>> answer = promise.get_future().share();
};

}  // namespace

// The copies, each on a thread of its own, take the looks asked for first,
// then those fetched ahead. A look fetched ahead is known by its frame's
// pixels (the frame is held, so no other frame can have them) and its box.
struct PersonReid::Impl {
  std::vector<ReidCopy> copies;
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<Look>> asked, ahead;
  bool stopping = false;
  std::vector<std::shared_ptr<Look>> fetched;  // of at most two frames
  const uchar* latest = nullptr;                // the pixels of the frame fetched for last

  ~Impl() {
    {
      const std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    for (std::thread& t : threads) t.join();
  }

  void serve(ReidCopy& copy) {
    for (;;) {
      std::shared_ptr<Look> look;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopping || !asked.empty() || !ahead.empty(); });
        if (stopping) return;
        std::deque<std::shared_ptr<Look>>& from = asked.empty() ? ahead : asked;
        look = std::move(from.front());
        from.pop_front();
      }
      try {
        look->promise.set_value(copy.vector(look->frame, look->box));
      } catch (...) {
        look->promise.set_exception(std::current_exception());
      }
    }
  }

  std::shared_ptr<Look> queued(const cv::Mat& frame, const Box& box, std::deque<std::shared_ptr<Look>>& queue) {
    auto look = std::make_shared<Look>();
    look->frame = frame;
    look->box = box;
    queue.push_back(look);
    return look;
  }

  // The fetched look at `box` of `frame`, taken out of those kept; null when none.
  std::shared_ptr<Look> take_fetched(const cv::Mat& frame, const Box& box) {
    for (auto it = fetched.begin(); it != fetched.end(); ++it) {
      if ((*it)->box == box && same_frame(**it, frame)) {
        std::shared_ptr<Look> look = std::move(*it);
        fetched.erase(it);
        return look;
      }
    }
    return nullptr;
  }

  static bool same_frame(const Look& look, const cv::Mat& frame) {
    return look.frame.data == frame.data && look.frame.size() == frame.size() && look.frame.step == frame.step;
  }
};

PersonReid::PersonReid(const std::filesystem::path& model_xml, const std::string& device, int threads, int parallel)
    : impl_(std::make_unique<Impl>()) {
  std::shared_ptr<OpenVinoRuntime> runtime = openvino_runtime();
  if (threads > 0) {
    if (auto own = runtime->with_threads(threads)) runtime = std::move(own);
  }
  // The copies are compiled at once, each taking a few tenths of a second.
  impl_->copies.resize(static_cast<std::size_t>(std::max(1, parallel)));
  std::vector<std::future<std::unique_ptr<OpenVinoModel>>> others;
  for (std::size_t c = 1; c < impl_->copies.size(); ++c)
    others.push_back(std::async(std::launch::async, [&] { return runtime->compile(model_xml, device); }));
  impl_->copies.front().model = runtime->compile(model_xml, device);
  for (std::size_t c = 1; c < impl_->copies.size(); ++c) impl_->copies[c].model = others[c - 1].get();
  for (ReidCopy& copy : impl_->copies) copy.input_name = copy.model->input_name();
  Impl* impl = impl_.get();
  for (ReidCopy& copy : impl_->copies) impl_->threads.emplace_back([impl, &copy] { impl->serve(copy); });
}

PersonReid::~PersonReid() = default;

std::optional<Feature> PersonReid::vector(const cv::Mat& frame, const Box& box) {
  return vectors(frame, {box}).front();
}

std::vector<std::optional<Feature>> PersonReid::vectors(const cv::Mat& frame, const std::vector<Box>& boxes) {
  check_frame(frame);
  std::vector<std::shared_ptr<Look>> looks;
  looks.reserve(boxes.size());
  {
    const std::lock_guard lock(impl_->mutex);
    for (const Box& box : boxes) {
      std::shared_ptr<Look> look = impl_->take_fetched(frame, box);
      looks.push_back(look ? std::move(look) : impl_->queued(frame, box, impl_->asked));
    }
  }
  impl_->wake.notify_all();
  std::vector<std::optional<Feature>> out;
  out.reserve(looks.size());
  std::exception_ptr failure;
  for (const std::shared_ptr<Look>& look : looks) {
    try {
      out.push_back(look->answer.get());
    } catch (...) {
      if (!failure) failure = std::current_exception();
      out.emplace_back();
    }
  }
  if (failure) std::rethrow_exception(failure);
  return out;
}

void PersonReid::prefetch(const cv::Mat& frame, const std::vector<Box>& boxes) {
  if (!boxes.empty()) check_frame(frame);
  {
    const std::lock_guard lock(impl_->mutex);
    // What was fetched for frames before the one before this is no longer
    // asked for: not kept, and not looked at where no copy has begun.
    const auto stale = [&](const std::shared_ptr<Look>& look) {
      return look->frame.data != frame.data && look->frame.data != impl_->latest;
    };
    std::erase_if(impl_->fetched, stale);
    std::erase_if(impl_->ahead, stale);
    impl_->latest = frame.data;
    for (const Box& box : boxes) {
      const bool known = std::any_of(impl_->fetched.begin(), impl_->fetched.end(), [&](const auto& look) {
        return look->box == box && Impl::same_frame(*look, frame);
      });
      if (!known) impl_->fetched.push_back(impl_->queued(frame, box, impl_->ahead));
    }
  }
  impl_->wake.notify_all();
}

}  // namespace vandrell::exemption
