// Paint time of the preview canvas: the comparison view of a 3840 x 2160 photo
// in a 1920 x 1080 canvas in video mode, with 300 detections, 60 rectangles,
// 200 strokes and 50 exemption marks; the first paint after new images, and
// the steady paint while the divider is dragged. Baseline in the same run:
// drawing one fitted pixmap into the same target (the floor of any repaint).
//   QT_QPA_PLATFORM=offscreen build/bench/bench_preview
#include "anonymise/masking.h"
#include "bench_support.h"
#include "media/media_input.h"
#include "ui/canvas/preview_widget.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <random>

using namespace vandrell;

namespace {

// Size of the photo given to the canvas. scene() keeps its pixel boxes inside it and divides by it
// to turn pixels into the fractions that masks use.
constexpr int W = 3840;
constexpr int H = 2160;

// Without the shared photo a 640 x 426 block of random colours is enlarged instead, so the bench
// still runs without test data.
cv::Mat photo() {
  cv::Mat src = cv::imread((bench::shared_dir() / "testdata/photos/000000000139.jpg").string());
  if (src.empty()) {
    src = cv::Mat(426, 640, CV_8UC3);
    cv::randu(src, 0, 255);
  }
  cv::Mat big;
  cv::resize(src, big, cv::Size(W, H), 0, 0, cv::INTER_CUBIC);
  return big;
}

// detections and sources run in parallel, and exempt holds indexes into them. The canvas editor
// gets a pointer to masks, so the scene has to outlive that binding.
struct Scene {
  std::vector<Detection> detections;
  std::vector<Box> sources;
  std::set<int> exempt;
  MaskSet masks;
  PreviewWidget::Marks marks;
};

Scene scene() {
  // The fixed seed gives each run the same scene, which keeps timings comparable.
  std::mt19937 rng(7);
  // The upper limits leave room for the largest box: x is at most 3640 and w at most 200, so x2
  // stays within 3840; y is at most 1860 and h at most 300, so y2 stays within 2160.
  std::uniform_int_distribution<int> x(0, W - 200), y(0, H - 300), w(30, 200), h(40, 300);
  const char* classes[] = {"person", "vehicle", "bike", "head"};
  Scene s;
  for (int i = 0; i < 300; ++i) {
    const Box src{x(rng), y(rng), 0, 0};
    Box b = src;
    b.x2 = b.x1 + w(rng);
    b.y2 = b.y1 + h(rng);
    s.sources.push_back(b);
    s.detections.push_back({1, classes[i % 4], 0.8, expand_box(b, W, H, 15)});
    // Picks 3, 13, ... 293, which is 30 boxes, while the exemption below picks 0, 25, ... 275,
    // which is 12. Multiples of 25 end in 0 or 5, so no detection is both.
    if (i % 10 == 3) s.masks.ignored.push_back({{b.x1 / double(W), b.y1 / double(H), b.x2 / double(W), b.y2 / double(H)}, std::nullopt});
    if (i % 25 == 0) s.exempt.insert(i);
  }
  std::uniform_real_distribution<double> u(0.0, 0.9);
  // Each pass adds one rectangle of each kind, 60 in all. Corners start below 0.9, so the far
  // edges stay below 1.0.
  for (int i = 0; i < 30; ++i) {
    const double a = u(rng), b = u(rng);
    s.masks.rects.push_back({a, b, a + 0.08, b + 0.08});
    const double c = u(rng), d = u(rng);
    s.masks.keep_rects.push_back({c, d, c + 0.1, d + 0.1});
  }
  for (int i = 0; i < 200; ++i) {
    BrushStroke stroke;
    stroke.radius = 0.01;
    // Strokes 6, 13, ... 195 erase, 28 of the 200.
    stroke.erase = i % 7 == 6;
    const double sx = u(rng), sy = u(rng);
    for (int k = 0; k < 40; ++k) stroke.points.emplace_back(sx + 0.002 * k, sy + 0.02 * std::sin(k * 0.3));
    s.masks.strokes.push_back(std::move(stroke));
  }
  for (int i = 0; i < 50; ++i) s.marks.emplace_back(i / 50.0, i / 50.0 + 0.012);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  vandrell::quiet_media_libraries();
  // Qt reads the platform when the application object is built, so this has to come first.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);

  const cv::Mat original = photo();
  // A deep copy, because a plain cv::Mat assignment would share pixels and the blur would change
  // the original too.
  cv::Mat processed = original.clone();
  cv::GaussianBlur(processed, processed, cv::Size(31, 31), 0);
  Scene s = scene();

  PreviewWidget canvas;
  canvas.resize(1920, 1080);
  canvas.editor.set_masks(&s.masks);
  canvas.set_original(original, true);
  canvas.set_video_info(9000, 30);
  canvas.set_range(FrameRange{1200, 7400});
  canvas.set_scrub_position(0.4);
  canvas.set_timeline_marks(s.marks);
  QImage target(canvas.size(), QImage::Format_ARGB32_Premultiplied);

  const auto show = [&] { canvas.set_compare(original, processed, s.detections, s.sources, s.exempt); };
  show();
  canvas.render(&target);
  const QRect fitted = canvas.image_rect();
  std::printf("image rectangle %d x %d at (%d, %d)\n", fitted.width(), fitted.height(), fitted.x(), fitted.y());

  // The pixmap has exactly the fitted size, so the baseline copies pixels without scaling.
  QPixmap px(fitted.size());
  px.fill(Qt::darkGray);
  const bench::Timing base = bench::measure([&] {
    QPainter p(&target);
    p.drawPixmap(fitted.topLeft(), px);
  }, 50, 5);
  bench::report("baseline: draw one fitted pixmap", base);

  const bench::Timing first = bench::measure([&] {
    show();
    canvas.render(&target);
  }, 10, 1);
  bench::report("first paint of new images (convert + scale both, then paint)", first);
  std::printf("  ratio to baseline: %.1f\n", first.median_ms / base.median_ms);

  // Another file: new images and another bound set, so the mask overlay is
  // drawn anew as well.
  MaskSet other = s.masks;
  bool flip = false;
  const bench::Timing cold = bench::measure([&] {
    // Alternating the two sets means no run binds the set that is already bound.
    flip = !flip;
    canvas.editor.set_masks(flip ? &other : &s.masks);
    show();
    canvas.render(&target);
  }, 10, 1);
  // Eleven runs, warm-up included, end with the copy bound, so the scene's own set is put back for
  // the steady paints.
  canvas.editor.set_masks(&s.masks);
  bench::report("first paint of another file (images and mask overlay anew)", cold);
  std::printf("  ratio to baseline: %.1f\n", cold.median_ms / base.median_ms);

  int step = 0;
  const auto drag = [&] {
    // The divider goes from 0.2 in steps of 0.01 to 0.79 and starts over; step 30 gives 0.5. Sixty
    // measured runs visit each position once, wherever the counter stands.
    canvas.set_split(0.2 + 0.6 * ((step++ % 60) / 60.0));
    canvas.render(&target);
  };
  const bench::Timing steady = bench::measure(drag, 60, 5);
  bench::report("steady paint while dragging the divider", steady);
  std::printf("  ratio to baseline: %.1f\n", steady.median_ms / base.median_ms);

  // Where the steady time goes: the same paint with parts left out.
  canvas.editor.set_masks(nullptr);
  const bench::Timing no_masks = bench::measure(drag, 60, 5);
  bench::report("  without the mask overlay", no_masks);
  // The masks come back before the frames are hidden, so that this figure lacks one part only.
  canvas.editor.set_masks(&s.masks);
  canvas.set_show_overlays(false);
  const bench::Timing no_frames = bench::measure(drag, 60, 5);
  bench::report("  without the detection frames", no_frames);
  canvas.set_show_overlays(true);
  canvas.editor.set_masks(nullptr);
  canvas.set_show_overlays(false);
  const bench::Timing bare = bench::measure(drag, 60, 5);
  bench::report("  images, divider, labels and timeline only", bare);
  canvas.set_show_overlays(true);
  return 0;
}
