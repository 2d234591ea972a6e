// vandrell-probe faces: the whole-image pass of the face detector on one photo.

#include "probe.h"

#include "detect/face_detector.h"

#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <optional>
#include <stdexcept>

namespace vandrell::probe {
namespace {

// Prints one line per face, the corners x1 y1 x2 y2 and then the score to four decimals. A photo
// without faces prints nothing and still exits with 0.
int faces_command(const Args& args) {
  const Options opt = parse_options(args);
  if (opt.positional.size() != 1) throw UsageError{"faces needs one IMAGE"};
  // A mistyped option is refused here instead of being silently ignored.
  for (const auto& [name, value] : opt.named) {
    if (name != "model") throw UsageError{"unknown option --" + name};
  }
  std::optional<std::filesystem::path> model;
  if (opt.has("model")) model = std::filesystem::path(opt.get("model"));

  const cv::Mat image = cv::imread(opt.positional[0], cv::IMREAD_COLOR);
  if (image.empty()) throw std::runtime_error("cannot read the photo " + opt.positional[0]);
  // The lambda is called on the spot so that the try block can wrap the construction while the
  // detector itself lives on in the function.
  FaceDetector detector = [&] {
    try {
      return FaceDetector(model);
    } catch (const FaceModelNotFoundError& e) {
      throw std::runtime_error(std::string("face model not found: ") + e.what());
    }
  }();
  for (const auto& [box, score] : detector.detect_scored(image)) {
    std::printf("%d %d %d %d %.4f\n", box.x1, box.y1, box.x2, box.y2, score);
  }
  return 0;
}

const Registrar faces_reg("faces", "faces [--model FILE] IMAGE", faces_command);

}  // namespace
}  // namespace vandrell::probe
