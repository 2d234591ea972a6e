#pragma once
// What every object detector delivers, and how the rest of the system talks to one.

#include "detect/box_utils.h"

#include <opencv2/core.hpp>

#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vandrell {

// One found object; made once and never changed.
struct Detection {
  int class_id = 0;
  std::string class_name;
  double confidence = 0.0;
  Box bbox;

  bool operator==(const Detection&) const = default;
};

using ClassFilter = std::optional<std::set<std::string>>;

// The detector interface. An engine exists only fully loaded: construction
// either succeeds or throws. `detect` may be called from several threads.
// Engines are always held by shared_ptr (for_frame hands out shared ones).
class DetectionEngine : public std::enable_shared_from_this<DetectionEngine> {
 public:
  virtual ~DetectionEngine() = default;

  // Detections in pixels of `image` with confidence >= threshold, of the
  // enabled classes (nullopt: no filter). The image is not changed.
  virtual std::vector<Detection> detect(const cv::Mat& image, double confidence_threshold = 0.5,
                                        const ClassFilter& enabled_classes = std::nullopt) const = 0;

  virtual bool is_ready() const = 0;

  // The engine to use for a whole image or frame of this upright size; the
  // base returns the engine itself.
  virtual std::shared_ptr<const DetectionEngine> for_frame(int width, int height,
                                                           const std::string& quality) const;

  // A second engine on the same model with sessions of its own, whose
  // inferences use `threads` threads: for detecting beside this engine, since
  // one session runs one inference at a time. nullptr when the engine has no
  // such twin; the base has none.
  virtual std::shared_ptr<const DetectionEngine> twin(int threads) const;

  // Which network answers: one text for every engine on the same model file
  // as it was when loaded (its twins and sized sessions too), another for any
  // other network or file. What was found with one network (an analysis, its
  // plans, cached detections) holds only for it. The base names none.
  virtual std::string network() const;
};

// The text by which network() names an engine of `kind` on `model`: the
// file's path, size and time of change (a file replaced under the same name
// is another network).
std::string model_file_network(const std::string& kind, const std::filesystem::path& model);

// Finds nothing, at once: what the pipeline costs and does apart from the
// network. For the probe, the benchmarks and the tests; the program itself
// always detects with a model.
class NullEngine : public DetectionEngine {
 public:
  std::vector<Detection> detect(const cv::Mat&, double, const ClassFilter&) const override { return {}; }
  bool is_ready() const override { return true; }
};

// The twins an engine keeps for later use (up to `MAX_TWINS`: the lanes of a
// photo batch and those of a video export): building sessions anew for every export
// costs time and leaves the allocator ever more scattered memory. A twin no
// one else holds is handed out again; when all places are taken, the free
// twin handed out longest ago gives up its place to a new one.
template <class Engine>
class TwinCache {
 public:
  static constexpr size_t MAX_TWINS = 12;

  // A free twin of `threads` threads, else what `build` makes of the
  // runtime's form with that many threads; nullptr when the runtime has no
  // such form or the build fails (the engine then serves alone).
  template <class Runtime, class Build>
  std::shared_ptr<const Engine> get(int threads, const Runtime& runtime, Build&& build) {
    std::lock_guard lock(mutex_);
    ++handed_;
    for (Kept& kept : twins_) {
      if (kept.threads == threads && kept.twin.use_count() == 1) {
        kept.handed = handed_;
        return kept.twin;
      }
    }
    const auto own = runtime.with_threads(threads);
    if (!own) return nullptr;
    std::shared_ptr<const Engine> twin;
    try {
      twin = build(own);
    } catch (const std::exception&) {
      return nullptr;
    }
    if (twins_.size() < MAX_TWINS) {
      twins_.push_back({threads, twin, handed_});
    } else {
      Kept* oldest = nullptr;
      for (Kept& kept : twins_) {
        if (kept.twin.use_count() == 1 && (!oldest || kept.handed < oldest->handed)) oldest = &kept;
      }
      if (oldest) *oldest = {threads, twin, handed_};
    }
    return twin;
  }

 private:
  struct Kept {
    int threads;
    std::shared_ptr<const Engine> twin;
    unsigned long long handed;  // when it was last handed out
  };
  std::mutex mutex_;  // also keeps two builds from running at once
  std::vector<Kept> twins_;
  unsigned long long handed_ = 0;
};

}  // namespace vandrell
