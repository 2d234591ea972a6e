/*
 * Tries out the exemption of a person from anonymisation, in two commands that share one box
 * parser. The first computes the feature vector of one box in a still image and prints its length
 * and norm. The second analyses a whole video, turns a frame number and a box into an anchor, and
 * plans with it. It then prints either the refusal or one JSON line per frame. The analysis has to
 * come first, because the anchor's time, the plan and the pixel sizes are all taken from it.
 */
#include "probe.h"
#include "probe_engine.h"

#include "exemption/exemption.h"
#include "exemption/exemption_planner.h"
#include "exemption/reidentification.h"
#include "pipeline/video_analysis.h"
#include "services/i18n.h"
#include "services/settings.h"

#include <algorithm>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>

namespace vandrell::probe {
namespace {

// Checks the form only: four finite numbers with commas between them. Whether x1 lies left of x2,
// or the box inside the image, is not tested here.
exemption::Box parse_box(const std::string& text) {
  std::istringstream in(text);
  double v[4];
  char sep = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && (!(in >> sep) || sep != ',')) throw UsageError{"the box is x1,y1,x2,y2"};
    if (!(in >> v[i]) || !std::isfinite(v[i])) throw UsageError{"the box is x1,y1,x2,y2 in finite numbers"};
  }
  // Reading a character skips white space first, so "1,2,3,4 " passes while "1,2,3,4,5" is refused
  // at the extra comma.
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
  // No vector is a valid answer, not a failure, so the exit status stays 0.
  if (!vector) {
    std::cout << "none\n";
    return 0;
  }
  double norm = 0.0;
  // The cast makes the product and the sum run in double, which keeps rounding small over a long
  // vector. For (3, 4) the sum is 25 and the printed norm 5.
  for (float v : *vector) norm += static_cast<double>(v) * v;
  std::printf("length %zu norm %.6f\n", vector->size(), std::sqrt(norm));
  return 0;
}

const Registrar reid_reg("reid", "reid MODEL.xml IMAGE x1,y1,x2,y2", reid_command);

// Two boxes give "[[1, 2, 3, 4], [5, 6, 7, 8]]", and an empty list gives "[]", so the result is a
// JSON array either way.
std::string boxes_json(const std::vector<Box>& boxes) {
  std::string out = "[";
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const Box& b = boxes[i];
    out += (i ? ", [" : "[") + std::to_string(b.x1) + ", " + std::to_string(b.y1) + ", " + std::to_string(b.x2) +
           ", " + std::to_string(b.y2) + "]";
  }
  return out + "]";
}

// The whole-video analysis as the window runs it, then a click on the box at
// FRAME: the refusal the status line would show (and the frame it names), or
// per frame the person boxes that stay visible and those anonymised (whole
// pixels, as exported).
int exempt_command(const Args& args) {
  const Options options = parse_options(args);
  if (options.positional.size() != 3) throw UsageError{"exempt needs IN, FRAME and x1,y1,x2,y2"};
  const std::string& source = options.positional[0];
  // -1 stands for unusable input of any kind. Letters and overflow arrive through the catch, and
  // "12x" through the length test (2 characters used of 3), so one check below answers them all.
  long long frame = -1;
  try {
    std::size_t used = 0;
    frame = std::stoll(options.positional[1], &used);
    if (used != options.positional[1].size()) frame = -1;
  } catch (const std::exception&) {
    frame = -1;
  }
  if (frame < 0) throw UsageError{"FRAME is a frame number from 0"};
  const exemption::Box box = parse_box(options.positional[2]);

  const Settings settings;
  // Tested before the engine is built and the video analysed, so a missing model is reported
  // without that wait.
  if (!exemption_possible(settings)) {
    std::cerr << "the re-identification model is missing: " << reid_model_path().string() << '\n';
    return 1;
  }
  const auto engine = build_engine(options).engine;
  const std::optional<VideoAnalysis> analysis = analyze_video(source, engine, settings);
  if (!analysis) return 1;
  // The anchor holds a time, not a frame number, hence the conversion. Its id, 1, is the key by
  // which the plan is asked for segments below.
  const exemption::Anchor anchor{1, analysis->frame_time(frame), box};
  const exemption::Plan plan = plan_anchors(*analysis->analyzer, {anchor});
  // A null result means the plan did not take the anchor; only then is seed_outcome asked for the
  // reason. A refusal counts as an answer and exits with 0.
  if (plan.segments_of(anchor.id) == nullptr) {
    const exemption::SeedRefusal why = seed_outcome(*analysis->analyzer, anchor).refusal;
    std::cout << "refused: " << tr(QString::fromUtf8(exemption::refusal_text(why))).toStdString() << '\n';
    // The frame the status line names, where a click on the same person is taken.
    if (const std::optional<exemption::Anchor> there = nearby_anchor(*analysis->analyzer, anchor)) {
      const Box b = detail::pixel_box(there->box, analysis->width, analysis->height);
      // The time is turned back into a frame number by rounding: 2.5 s at 30 fps is frame 75.
      // Plain truncation could land one frame early when the product comes out just below a whole
      // number.
      std::printf("taken at frame %lld (%.2f s): %d,%d,%d,%d\n", std::llround(there->time * analysis->fps),
                  there->time, b.x1, b.y1, b.x2, b.y2);
    }
    return 0;
  }
  for (int n = 0; n < plan.frame_count(); ++n) {
    std::vector<Box> kept, blurred;
    // A kept box that may hold someone else is covered after all.
    const std::vector<const exemption::Entry*> shared = plan.shared_kept(n);
    // The entries must be taken by reference. The shared list holds pointers and is searched by
    // address, so the address of a copy would never match and a shared box would be listed as
    // exempt.
    for (const exemption::Entry& e : (*plan.frames)[static_cast<std::size_t>(n)]) {
      if (e.class_name != "person") continue;
      const bool visible = plan.is_exempt(e) && std::find(shared.begin(), shared.end(), &e) == shared.end();
      (visible ? kept : blurred).push_back(detail::pixel_box(e.box, analysis->width, analysis->height));
    }
    std::cout << "{\"frame\": " << n << ", \"exempt\": " << boxes_json(kept) << ", \"blurred\": " << boxes_json(blurred)
              << "}\n";
  }
  return 0;
}

const Registrar exempt_reg("exempt", "exempt [--engine auto|onnx|openvino [--model FILE]] IN FRAME x1,y1,x2,y2",
                           exempt_command);

}  // namespace
}  // namespace vandrell::probe
