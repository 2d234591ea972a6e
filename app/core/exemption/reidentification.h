#pragma once
// Person re-identification: how a person looks, as a unit feature vector.

#include "exemption/exemption.h"

#include <opencv2/core.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vandrell::exemption {

// Source of feature vectors; the analysis takes its samples through it.
class Reidentifier {
 public:
  virtual ~Reidentifier() = default;
  // The unit feature vector of the person in `box` of the BGR `frame`, or
  // nullopt when none can be made.
  virtual std::optional<Feature> vector(const cv::Mat& frame, const Box& box) = 0;
  // vector() of each of `boxes` of one frame, in their order; the base asks one after another.
  virtual std::vector<std::optional<Feature>> vectors(const cv::Mat& frame, const std::vector<Box>& boxes);
  // The boxes of `frame` (the next one) whose vectors will likely be asked
  // for: one that can work beside its caller starts on them, so that
  // vectors() of that frame and box then waits less. The answers stay the
  // same. The base does nothing.
  virtual void prefetch(const cv::Mat& frame, const std::vector<Box>& boxes);
};

// The person re-identification network on OpenVINO. Belongs to the thread of
// one analysis pass; not shared. Its copies look on threads of their own.
class PersonReid final : public Reidentifier {
 public:
  // Reads and compiles the IR model (.bin beside the .xml) through the
  // OpenVINO plug-in, each inference on `threads` threads (0: the inference
  // budget), `parallel` times: vectors() runs that many inferences at once.
  // Throws RuntimeLoadError when the runtime cannot be loaded,
  // std::runtime_error when the model cannot be read or compiled.
  explicit PersonReid(const std::filesystem::path& model_xml, const std::string& device = "CPU", int threads = 0,
                      int parallel = 1);
  ~PersonReid() override;
  PersonReid(const PersonReid&) = delete;
  PersonReid& operator=(const PersonReid&) = delete;

  // nullopt for a crop below MIN_CROP after clipping to the frame, and for an
  // output of zero or non-finite length.
  std::optional<Feature> vector(const cv::Mat& frame, const Box& box) override;
  // The boxes shared out among the compiled copies, each copy's on a thread
  // of its own; the same vectors as vector() gives.
  std::vector<std::optional<Feature>> vectors(const cv::Mat& frame, const std::vector<Box>& boxes) override;
  // Queued behind every look asked for; kept for the frame until a look at
  // another frame than it and the frame before is asked for.
  void prefetch(const cv::Mat& frame, const std::vector<Box>& boxes) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {

// The crop that re-identification reads: whole pixels, truncated toward zero
// and clipped to a frame of `width` x `height`; nullopt below MIN_CROP.
std::optional<cv::Rect> reid_crop(const Box& box, int width, int height);
// `values` divided by their Euclidean length; nullopt for a zero or
// non-finite length.
std::optional<Feature> unit_feature(const float* values, std::size_t count);
// The network input of a BGR crop: stretched to 128 x 256, planar B, G, R
// floats 0..255, 3 * 256 * 128 values written to `out`.
void reid_input(const cv::Mat& crop, float* out);

}  // namespace detail

}  // namespace vandrell::exemption
