// The mask editor's cost per repaint and per hover move, against the canvas's
// own cost of drawing the photo into the same image rectangle:
//   QT_QPA_PLATFORM=offscreen build/bench/bench_mask_editor
#include "bench_support.h"
#include "ui/canvas/mask_editor.h"
#include "ui/common/theme.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <cmath>
#include <cstdio>

using namespace vandrell;

namespace {

// `count` strokes of `points` points each, wavy lines across the image.
std::vector<BrushStroke> strokes(int count, int points) {
  std::vector<BrushStroke> out;
  for (int s = 0; s < count; ++s) {
    BrushStroke stroke;
    stroke.radius = 0.015;
    // Every fifth stroke erases (s = 4, 9, ...): 2 of 10, 20 of 100.
    stroke.erase = s % 5 == 4;
    for (int i = 0; i < points; ++i) {
      // The divisor is kept at 1 or more, so a single point gets t = 0 and not 0 / 0. With more
      // points t runs from 0 to 1, and x from 0.05 to 0.95.
      const double t = static_cast<double>(i) / std::max(1, points - 1);
      // Each stroke has its own band: of 10, the first waves about y = 0.14 and the last about
      // 0.86, by 0.03 at most, so the points stay within 0 to 1.
      stroke.points.emplace_back(0.05 + 0.9 * t, 0.1 + 0.8 * (s + 0.5) / count + 0.03 * std::sin(t * 20 + s));
    }
    out.push_back(std::move(stroke));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // QApplication picks its platform plugin when constructed, so this has to come first; a value
  // set by the caller stands.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const QRect rect(0, 0, 1200, 800);
  QImage photo((bench::shared_dir() / "testdata/photos/000000000139.jpg").string().c_str());
  if (photo.isNull()) {
    photo = QImage(640, 426, QImage::Format_RGB32);
    photo.fill(Qt::darkGray);
  }
  QImage target(rect.size(), QImage::Format_ARGB32_Premultiplied);

  const bench::Timing base = bench::measure([&] {
    QPainter p(&target);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(rect, photo);
  }, 30, 3);
  bench::report("draw the photo (baseline)", base);

  MaskSet masks;
  MaskEditor editor([] {}, [] {});
  editor.set_masks(&masks);
  struct Case {
    const char* name;
    int strokes;
    int points;
    int rects;
    bool live;
  };
  for (const Case& c : {Case{"10 rectangles, no strokes", 0, 0, 10, false},
                        Case{"10 strokes x 100 points", 10, 100, 0, false},
                        Case{"10 strokes x 100 points + live stroke", 10, 100, 0, true},
                        Case{"100 strokes x 200 points + 20 rectangles + live", 100, 200, 20, true}}) {
    masks = MaskSet{};
    masks.strokes = strokes(c.strokes, c.points);
    for (int i = 0; i < c.rects; ++i) {
      const double x = 0.04 * i;
      masks.rects.push_back({x, 0.1, x + 0.1, 0.3});
      masks.keep_rects.push_back({x, 0.6, x + 0.1, 0.8});
    }
    editor.set_masks(&masks);
    // A press and 200 moves with no release, so the stroke is still open while paint is measured.
    // x ends at 100 + 5 * 199 = 1095, inside the rect.
    if (c.live) {
      editor.tool = "brush";
      editor.mouse_press({100, 400}, rect);
      for (int i = 0; i < 200; ++i) editor.mouse_move({100 + 5 * i, 400 + (i % 20)}, rect);
    }
    const bench::Timing t = bench::measure([&] {
      QPainter p(&target);
      p.setRenderHint(QPainter::Antialiasing);
      editor.paint(p, rect);
    }, 30, 3);
    bench::report(std::string("paint: ") + c.name, t);
    std::printf("  ratio to baseline: %.2f\n", t.median_ms / base.median_ms);
  }

  // Hover over 40 rectangles: every move walks all zones.
  editor.tool = "rect";
  // Added up over the passes and printed below, so the calls have a visible use.
  int n = 0;
  const bench::Timing hover = bench::measure([&] {
    // The two strides scatter the moves over the rect, the same points in each pass: i = 200 gives
    // (200, 200).
    for (int i = 0; i < 1000; ++i) n += editor.cursor_for({(i * 7) % 1200, (i * 13) % 800}, rect).has_value();
  }, 20, 2);
  bench::report("1000 x cursor_for over 40 rectangles", hover);
  // A pass is 1000 moves, so its median in milliseconds is also the microseconds per move.
  std::printf("  per move: %.2f us (%d cursors)\n", hover.median_ms, n);
  return 0;
}
