#include "probe.h"

#include "core/exemption.h"

#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>

namespace vandrell::probe {
namespace {

exemption::Box parse_box(const std::string& text) {
  std::istringstream in(text);
  double v[4];
  char sep = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && (!(in >> sep) || sep != ',')) throw UsageError{"the box is x1,y1,x2,y2"};
    if (!(in >> v[i]) || !std::isfinite(v[i])) throw UsageError{"the box is x1,y1,x2,y2 in finite numbers"};
  }
  if (in >> sep) throw UsageError{"the box is x1,y1,x2,y2"};
  return {v[0], v[1], v[2], v[3]};
}

// The feature vector of one crop: its length and norm, or "none".
int reid_command(const Args& args) {
  if (args.size() != 3) throw UsageError{"reid needs a model, an image and a box"};
  const exemption::Box box = parse_box(args[2]);
  const cv::Mat image = cv::imread(args[1], cv::IMREAD_COLOR);
  if (image.empty()) {
    std::cerr << "cannot read image " << args[1] << '\n';
    return 1;
  }
  exemption::PersonReid reid(args[0]);
  const auto vector = reid.vector(image, box);
  if (!vector) {
    std::cout << "none\n";
    return 0;
  }
  double norm = 0.0;
  for (float v : *vector) norm += static_cast<double>(v) * v;
  std::printf("length %zu norm %.6f\n", vector->size(), std::sqrt(norm));
  return 0;
}

const Registrar reid_reg("reid", "reid MODEL.xml IMAGE x1,y1,x2,y2", reid_command);

}  // namespace
}  // namespace vandrell::probe
