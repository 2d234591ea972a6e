#include "ui/canvas/preview_widget.h"

#include "anonymise/masking.h"
#include "services/i18n.h"
#include "ui/common/theme.h"
#include "ui_test_app.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFont>
#include <QImage>
#include <QMouseEvent>
#include <QSignalSpy>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

namespace vandrell {
namespace {

// One colour per role, all far apart, so a probe tells every role apart (the
// real palettes share accent/person and ok/bike).
Palette probe_palette() {
  Palette p = DARK;
  p.name = "probe";
  p.canvas = "#000000";
  p.surface = "#000000";
  p.surface_alt = "#404040";
  p.border = "#606060";
  p.text = "#ffffff";
  p.text_muted = "#c8c8c8";
  p.accent = "#0000ff";
  p.accent_text = "#ffff00";
  p.ok = "#00ff00";
  p.warn = "#ff8000";
  p.box_person = "#ff0000";
  p.box_vehicle = "#ff00ff";
  p.box_bike = "#00ffff";
  return p;
}

bool near(const QColor& a, const QColor& b, int tol = 10) {
  return std::abs(a.red() - b.red()) <= tol && std::abs(a.green() - b.green()) <= tol &&
         std::abs(a.blue() - b.blue()) <= tol;
}

int diff(const QColor& a, const QColor& b) {
  return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

cv::Mat solid(int w, int h, int b, int g, int r) { return cv::Mat(h, w, CV_8UC3, cv::Scalar(b, g, r)); }

void send_mouse(QWidget& w, QEvent::Type type, QPoint p, Qt::MouseButton button, Qt::MouseButtons held) {
  QMouseEvent e(type, QPointF(p), w.mapToGlobal(QPointF(p)), button, held, Qt::NoModifier);
  QCoreApplication::sendEvent(&w, &e);
}
void press(QWidget& w, QPoint p, Qt::MouseButton b = Qt::LeftButton) {
  send_mouse(w, QEvent::MouseButtonPress, p, b, b);
}
void move(QWidget& w, QPoint p, Qt::MouseButtons held = Qt::LeftButton) {
  send_mouse(w, QEvent::MouseMove, p, Qt::NoButton, held);
}
void release(QWidget& w, QPoint p, Qt::MouseButton b = Qt::LeftButton) {
  send_mouse(w, QEvent::MouseButtonRelease, p, b, Qt::NoButton);
}

class PreviewWidgetTest : public ::testing::Test {
protected:
  void SetUp() override {
    testing::ui_app();
    set_language("de");
  }

  std::unique_ptr<PreviewWidget> make(int w, int h) {
    auto canvas = std::make_unique<PreviewWidget>();
    canvas->setFont(QFont("DejaVu Sans", 9));
    canvas->apply_theme(probe_palette());
    canvas->resize(w, h);
    return canvas;
  }

  static QImage paint(PreviewWidget& canvas) { return canvas.grab().toImage(); }

  testing::ScopedLanguage language_;
};

// ---- module functions -------------------------------------------------------

TEST(PreviewFormat, TimeTexts) {
  const struct {
    double seconds;
    int decimals;
    bool hours;
    const char* want;
  } cases[] = {
      {0, 2, false, "0:00.00"},        {5, 2, false, "0:05.00"},         {65.5, 2, false, "1:05.50"},
      {59.999, 2, false, "1:00.00"},   {599.996, 2, false, "10:00.00"},  {3599.996, 2, false, "1:00:00.00"},
      {3661.25, 2, false, "1:01:01.25"}, {5, 2, true, "0:00:05.00"},     {36000, 2, false, "10:00:00.00"},
      {125, 0, false, "2:05"},         {2.5, 0, false, "0:02"},          {3.5, 0, false, "0:04"},
      {0.125, 2, false, "0:00.12"},    {0.375, 2, false, "0:00.38"},     {7.25, 1, false, "0:07.2"},
      {12.345, 3, false, "0:12.345"},  {-3, 2, false, "0:00.00"},
      {std::numeric_limits<double>::quiet_NaN(), 2, false, "0:00.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds) + " / " + std::to_string(c.decimals));
    EXPECT_EQ(format_time(c.seconds, c.decimals, c.hours).toStdString(), c.want);
  }
  // Absurd times still give a text rather than an overflowing cast.
  EXPECT_FALSE(format_time(1e300).isEmpty());
  EXPECT_FALSE(format_time(std::numeric_limits<double>::infinity()).isEmpty());
}

TEST(PreviewFormat, TickSteps) {
  const struct {
    double per_second;
    double min_pixels;
    double want;
  } cases[] = {
      {60, 60, 1}, {59.9, 60, 2}, {1000, 60, 0.1}, {3, 60, 30}, {0.5, 60, 120}, {0.001, 60, 7200}, {0, 60, 7200},
      {0, 0, 0.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.per_second) + " px/s, " + std::to_string(c.min_pixels) + " px");
    EXPECT_DOUBLE_EQ(tick_step(c.per_second, c.min_pixels), c.want);
  }
}

TEST(PreviewFormat, BgrToQImageIsAnRgbDeepCopy) {
  cv::Mat one(1, 1, CV_8UC3, cv::Scalar(10, 20, 30));
  const QImage img = bgr_to_qimage(one);
  ASSERT_EQ(img.size(), QSize(1, 1));
  one.setTo(cv::Scalar(0, 0, 0));
  EXPECT_EQ(img.pixelColor(0, 0), QColor(30, 20, 10));

  // A view into a larger image (rows not packed) converts row by row.
  cv::Mat big(4, 6, CV_8UC3, cv::Scalar(0, 0, 0));
  big(cv::Rect(2, 1, 3, 2)).setTo(cv::Scalar(255, 0, 0));
  const QImage part = bgr_to_qimage(big(cv::Rect(2, 1, 3, 2)));
  ASSERT_EQ(part.size(), QSize(3, 2));
  EXPECT_EQ(part.pixelColor(2, 1), QColor(0, 0, 255));
}

// ---- construction and setters -----------------------------------------------

TEST_F(PreviewWidgetTest, ConstructionAndSetters) {
  PreviewWidget fresh;
  EXPECT_DOUBLE_EQ(fresh.split(), 0.5);
  EXPECT_EQ(fresh.palette(), DARK);
  EXPECT_FALSE(fresh.has_content());
  EXPECT_GE(fresh.minimumWidth(), 320);
  EXPECT_GE(fresh.minimumHeight(), 220);
  EXPECT_TRUE(fresh.hasMouseTracking());
  EXPECT_TRUE(fresh.image_rect().isEmpty());

  const struct {
    double in;
    double want;
  } splits[] = {{-0.3, 0.0}, {1.7, 1.0}, {0.25, 0.25}, {std::numeric_limits<double>::quiet_NaN(), 0.0}};
  for (const auto& s : splits) {
    SCOPED_TRACE(s.in);
    fresh.set_split(s.in);
    EXPECT_DOUBLE_EQ(fresh.split(), s.want);
  }

  const cv::Mat a = solid(40, 20, 0, 0, 255);
  const std::vector<Detection> three{{1, "person", 0.9, {0, 0, 5, 5}},
                                     {2, "vehicle", 0.8, {5, 5, 10, 10}},
                                     {3, "bike", 0.7, {10, 10, 15, 15}}};
  // Sources count only with one per detection.
  fresh.set_compare(a, a, three, std::vector<Box>{{0, 0, 5, 5}, {5, 5, 10, 10}}, std::nullopt);
  EXPECT_EQ(fresh.detections().size(), 3u);
  EXPECT_TRUE(fresh.detection_sources().empty());
  EXPECT_TRUE(fresh.exempt().empty());

  std::set<int> exempt{0, 2};
  fresh.set_compare(a, a, three, std::vector<Box>{{0, 0, 5, 5}, {5, 5, 10, 10}, {10, 10, 15, 15}}, exempt);
  exempt.insert(1);
  EXPECT_EQ(fresh.exempt(), (std::set<int>{0, 2}));
  EXPECT_EQ(fresh.detection_sources().size(), 3u);
  // No detections given: the previous ones, their sources and exemptions stay.
  fresh.set_compare(solid(8, 8, 1, 2, 3), a);
  EXPECT_EQ(fresh.detections().size(), 3u);
  EXPECT_EQ(fresh.detection_sources().size(), 3u);
  EXPECT_EQ(fresh.exempt(), (std::set<int>{0, 2}));

  fresh.set_original(a, true);
  EXPECT_TRUE(fresh.detections().empty());
  EXPECT_TRUE(fresh.detection_sources().empty());
  EXPECT_TRUE(fresh.exempt().empty());
  EXPECT_TRUE(fresh.is_video());

  fresh.set_video_info(250, 25);
  fresh.set_range(FrameRange{10, 5});
  fresh.set_timeline_marks({{0.1, 0.2}});
  fresh.set_split(0.3);
  fresh.set_scrub_position(0.4);
  fresh.clear();
  EXPECT_FALSE(fresh.has_content());
  EXPECT_FALSE(fresh.is_video());
  EXPECT_EQ(fresh.frame_count(), 0);
  EXPECT_FALSE(fresh.frame_range());
  EXPECT_TRUE(fresh.timeline_marks().empty());
  EXPECT_DOUBLE_EQ(fresh.split(), 0.3);
  EXPECT_DOUBLE_EQ(fresh.scrub_position(), 0.4);
}

TEST_F(PreviewWidgetTest, TimelineSettersStoreWithoutSignals) {
  auto canvas = make(800, 500);
  QSignalSpy scrubs(canvas.get(), &PreviewWidget::scrub_requested);
  const struct {
    double in;
    double want;
  } positions[] = {{1.7, 1.0}, {-0.2, 0.0}, {0.3, 0.3}};
  for (const auto& p : positions) {
    canvas->set_scrub_position(p.in);
    EXPECT_DOUBLE_EQ(canvas->scrub_position(), p.want);
  }
  EXPECT_EQ(scrubs.count(), 0);

  const struct {
    double frames;
    double fps;
    long long want_frames;
    double want_fps;
    bool info;
  } infos[] = {
      {250, 25, 250, 25, true},  {1, 25, 1, 25, false},       {250, 0, 250, 0, false},
      {250, -3, 250, 0, false},  {250.9, 25, 250, 25, true},  {-5, 25, 0, 25, false},
      {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(), 0, 0, false},
  };
  for (const auto& i : infos) {
    SCOPED_TRACE(std::to_string(i.frames) + " @ " + std::to_string(i.fps));
    canvas->set_video_info(i.frames, i.fps);
    EXPECT_EQ(canvas->frame_count(), i.want_frames);
    EXPECT_DOUBLE_EQ(canvas->fps(), i.want_fps);
    EXPECT_EQ(canvas->has_video_info(), i.info);
  }
  canvas->set_range(FrameRange{10, 5});
  EXPECT_EQ(canvas->frame_range(), (FrameRange{10, 5}));
}

// ---- fitting and the divider -------------------------------------------------

TEST_F(PreviewWidgetTest, ImageFittedIntoTheContentArea) {
  const struct {
    const char* name;
    QSize widget;
    int w, h;
    bool video;
    QRect want;
  } cases[] = {
      {"small image enlarged", {320, 220}, 100, 50, false, {10, 35, 300, 150}},
      {"tall image", {320, 220}, 50, 200, false, {135, 10, 50, 200}},
      {"video leaves the strip free", {420, 276}, 200, 50, true, {10, 60, 400, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto canvas = make(c.widget.width(), c.widget.height());
    canvas->set_original(solid(c.w, c.h, 0, 0, 255), c.video);
    paint(*canvas);
    EXPECT_EQ(canvas->image_rect(), c.want);
  }

  auto canvas = make(320, 220);
  canvas->set_compare(solid(100, 50, 0, 0, 255), solid(10, 5, 255, 0, 0));  // reduced preview: stretched
  canvas->set_split(0.7);
  paint(*canvas);
  EXPECT_TRUE(canvas->is_comparing());
  canvas->resize(620, 420);
  const QImage img = paint(*canvas);
  EXPECT_EQ(canvas->image_rect(), QRect(10, 60, 600, 300));
  EXPECT_DOUBLE_EQ(canvas->split(), 0.7);
  EXPECT_TRUE(near(img.pixelColor(600, 300), QColor(0, 0, 255)));  // anonymised side fills to the edge
}

// The comparison's two labels stand apart and, on a picture too small to
// carry them, beside or above it instead of on it.
TEST_F(PreviewWidgetTest, ComparisonLabelsStandApartAndOffASmallPicture) {
  enum Place { Inside, Outside, Apart };
  const struct {
    const char* name;
    QSize widget;
    int w, h;
    bool video;
    Place place;
  } cases[] = {
      {"large photo", {820, 520}, 800, 450, false, Inside},
      {"narrow video in a wide canvas (the window's minimum size)", {700, 220}, 1920, 1080, true, Outside},
      {"wide photo with room above", {320, 300}, 1600, 200, false, Outside},
      {"square photo in the smallest canvas", {320, 220}, 300, 300, false, Apart},
  };
  for (const auto& c : cases) {
    for (const char* lang : {"de", "en"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + lang);
      set_language(lang);
      auto canvas = make(c.widget.width(), c.widget.height());
      canvas->set_compare(solid(c.w, c.h, 255, 0, 0), solid(c.w, c.h, 255, 0, 0), std::vector<Detection>{});
      canvas->set_split(0.5);
      const QImage img = paint(*canvas);
      const QRect picture = canvas->image_rect();
      const auto [left, right] = canvas->corner_label_rects(picture);
      EXPECT_FALSE(left.adjusted(-2, -2, 2, 2).intersects(right)) << "the labels touch";
      EXPECT_LE(left.center().x(), right.center().x());
      if (c.place == Inside) {
        EXPECT_TRUE(picture.contains(left) && picture.contains(right));
        continue;
      }
      if (c.place == Apart) continue;  // no room outside: apart is all that can be asked
      EXPECT_FALSE(left.intersects(picture));
      EXPECT_FALSE(right.intersects(picture));
      EXPECT_TRUE(canvas->rect().contains(left) && canvas->rect().contains(right));
      // What is drawn: the picture's top row is the picture, the labels' middles are the labels.
      for (const QPoint p : {picture.topLeft() + QPoint(2, 1), picture.topRight() + QPoint(-2, 1)}) {
        EXPECT_TRUE(near(img.pixelColor(p), QColor(0, 0, 255))) << p.x() << "," << p.y();
      }
      for (const QRect& label : {left, right}) {
        int white = 0;
        for (int y = label.top(); y <= label.bottom(); ++y) {
          for (int x = label.left(); x <= label.right(); ++x) white += img.pixelColor(x, y).lightness() > 200;
        }
        EXPECT_GT(white, 10) << "no label text at " << label.x() << "," << label.y();
      }
    }
  }
}

TEST_F(PreviewWidgetTest, DividerSplitsTheImageRectangle) {
  // 301 x 100 image in a 301-wide image area: rectangle (10, 60, 301, 100), middle column 160.
  auto canvas = make(321, 220);
  canvas->set_compare(solid(301, 100, 0, 0, 255), solid(301, 100, 255, 0, 0));
  const QColor red(255, 0, 0), blue(0, 0, 255);
  const struct {
    double split;
    QColor at_left, at_right;  // probes at columns 20 and 300
    QColor before_mid, after_mid;  // columns 157 and 163
    int grip;
  } cases[] = {
      {0.0, blue, blue, blue, blue, 21},
      {1.0, red, red, red, red, 299},
      {0.5, red, blue, red, blue, 160},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.split);
    canvas->set_split(c.split);
    const QImage img = paint(*canvas);
    ASSERT_EQ(canvas->image_rect(), QRect(10, 60, 301, 100));
    const int row = 95;  // clear of the corner labels and the grip
    EXPECT_TRUE(near(img.pixelColor(20, row), c.at_left));
    EXPECT_TRUE(near(img.pixelColor(300, row), c.at_right));
    EXPECT_TRUE(near(img.pixelColor(157, row), c.before_mid));
    EXPECT_TRUE(near(img.pixelColor(163, row), c.after_mid));
    EXPECT_EQ(canvas->handle_center_x(), c.grip);
  }

  // The editor's committed areas show only over the original.
  MaskSet masks;
  masks.rects.push_back({0.0, 0.0, 1.0, 1.0});
  canvas->editor.set_masks(&masks);
  canvas->set_split(0.5);
  const QImage img = paint(*canvas);
  EXPECT_FALSE(near(img.pixelColor(100, 95), red, 2));
  EXPECT_EQ(img.pixelColor(250, 95), blue);
  canvas->editor.set_masks(nullptr);
}

TEST_F(PreviewWidgetTest, MaskOverlayFollowsTheSetAndLiveGestures) {
  auto canvas = make(321, 220);
  canvas->set_compare(solid(301, 100, 0, 0, 255), solid(301, 100, 255, 0, 0));
  const QColor red(255, 0, 0), blue(0, 0, 255);
  Palette yellow = probe_palette();
  yellow.accent = "#ffff00";  // the stroke and area colour, unlike both images
  canvas->apply_theme(yellow);
  MaskSet masks;
  canvas->editor.set_masks(&masks);
  EXPECT_EQ(paint(*canvas).pixelColor(100, 95), red);

  // Changed behind the editor's back (a reset, a new file's set): shown at the next paint.
  masks.rects.push_back({0.0, 0.0, 1.0, 1.0});
  const QColor tinted = paint(*canvas).pixelColor(100, 95);
  EXPECT_NE(tinted, red);
  canvas->apply_theme(LIGHT);
  EXPECT_NE(paint(*canvas).pixelColor(100, 95), tinted);
  canvas->apply_theme(yellow);
  masks.rects.clear();
  EXPECT_EQ(paint(*canvas).pixelColor(100, 95), red);
  MaskSet other;
  other.rects.push_back({0.0, 0.0, 1.0, 1.0});
  canvas->editor.set_masks(&other);
  EXPECT_EQ(paint(*canvas).pixelColor(100, 95), tinted);
  canvas->editor.set_masks(&masks);

  // A stroke in progress shows whole, across the divider; once committed it
  // shows only over the original.
  canvas->editor.tool = "brush";
  press(*canvas, {100, 95});
  move(*canvas, {250, 95});
  EXPECT_NE(paint(*canvas).pixelColor(250, 95), blue);
  release(*canvas, {250, 95});
  ASSERT_EQ(masks.strokes.size(), 1u);
  const QImage img = paint(*canvas);
  EXPECT_EQ(img.pixelColor(250, 95), blue);
  EXPECT_NE(img.pixelColor(120, 95), red);
  canvas->editor.set_masks(nullptr);
}

TEST_F(PreviewWidgetTest, DividerDragsAndCompetesWithTheEditor) {
  auto canvas = make(321, 220);
  canvas->set_compare(solid(301, 100, 0, 0, 255), solid(301, 100, 255, 0, 0));
  MaskSet masks;
  canvas->editor.set_masks(&masks);
  paint(*canvas);
  const int cy = canvas->image_rect().center().y();  // 109

  // The grip drags; past either edge the divider stops there.
  press(*canvas, {canvas->handle_center_x() + 16, cy - 16});
  EXPECT_TRUE(canvas->dragging_split());
  move(*canvas, {-50, cy});
  EXPECT_DOUBLE_EQ(canvas->split(), 0.0);
  move(*canvas, {1000, cy});
  EXPECT_DOUBLE_EQ(canvas->split(), 1.0);
  release(*canvas, {1000, cy});
  EXPECT_FALSE(canvas->dragging_split());

  // The grip reaches 16 px; 16 px right of it is 2 px past the line's reach.
  canvas->set_split(0.5);
  press(*canvas, {176, cy + 17});
  EXPECT_FALSE(canvas->dragging_split());
  release(*canvas, {176, cy + 17});
  press(*canvas, {176, cy + 16});
  EXPECT_TRUE(canvas->dragging_split());
  release(*canvas, {176, cy + 16});

  // With the brush, the line wins within 14 px; farther off the brush paints.
  canvas->editor.tool = "brush";
  QSignalSpy changes(canvas.get(), &PreviewWidget::masks_changed);
  press(*canvas, {174, 70});
  EXPECT_TRUE(canvas->dragging_split());
  release(*canvas, {174, 70});
  EXPECT_TRUE(masks.strokes.empty());
  press(*canvas, {175, 70});
  EXPECT_FALSE(canvas->dragging_split());
  release(*canvas, {175, 70});
  EXPECT_EQ(masks.strokes.size(), 1u);
  EXPECT_EQ(changes.count(), 1);

  // A rectangle's delete button on the line is the editor's.
  canvas->editor.tool = "rect";
  masks.rects = {{(165.0 - 10) / 301, (70.0 - 60) / 100, 0.9, 0.9}};
  press(*canvas, {165, 70});
  EXPECT_FALSE(canvas->dragging_split());
  EXPECT_TRUE(masks.rects.empty());
  release(*canvas, {165, 70});

  // At the left edge the grip stands 11 px inside and wins over a corner handle there.
  canvas->set_split(0.0);
  ASSERT_EQ(canvas->handle_center_x(), 21);
  masks.rects = {{11.0 / 301, 49.0 / 100, 0.5, 0.9}};
  press(*canvas, {21, cy});
  EXPECT_TRUE(canvas->dragging_split());
  release(*canvas, {21, cy});
  EXPECT_EQ(masks.rects.size(), 1u);
  canvas->editor.set_masks(nullptr);
}

// ---- detection frames --------------------------------------------------------

class PreviewFramesTest : public PreviewWidgetTest {
protected:
  // 800 x 200 photo at scale 1 in (10, 10, 800, 200): widget = image + 10.
  void SetUp() override {
    PreviewWidgetTest::SetUp();
    canvas = make(820, 220);
    canvas->editor.set_masks(&masks);
  }
  void TearDown() override { canvas->editor.set_masks(nullptr); }

  static RectMask norm(const Box& b) { return {b.x1 / 800.0, b.y1 / 200.0, b.x2 / 800.0, b.y2 / 200.0}; }

  void show(const std::vector<Detection>& dets, const std::vector<Box>& sources, std::set<int> exempt = {},
            double split = 1.0) {
    canvas->set_compare(photo, solid(800, 200, 90, 90, 90), dets, sources, exempt);
    canvas->set_split(split);
    img = paint(*canvas);
    ASSERT_EQ(canvas->image_rect(), QRect(10, 10, 800, 200));
  }

  // Share of the pixels along a frame's top edge (widget row `y`) in `color`.
  double edge_share(int x1, int x2, int y, const QColor& color) const {
    int hits = 0;
    for (int x = x1; x <= x2; ++x) hits += near(img.pixelColor(x, y), color, 30) ? 1 : 0;
    return static_cast<double>(hits) / (x2 - x1 + 1);
  }

  const cv::Mat photo = solid(800, 200, 40, 40, 40);
  const QColor background{40, 40, 40};
  std::unique_ptr<PreviewWidget> canvas;
  MaskSet masks;
  QImage img;
};

TEST_F(PreviewFramesTest, KindsByColourStrokeAndTag) {
  const Palette p = probe_palette();
  const std::vector<Detection> dets{
      {1, "person", 0.9, {20, 40, 80, 180}},     // normal
      {2, "vehicle", 0.9, {100, 40, 160, 180}},  // deselected (its long tag reaches about x 280)
      {3, "bike", 0.9, {320, 40, 380, 180}},     // protected
      {1, "person", 0.9, {420, 40, 480, 180}},   // exempt
      {9, "dog", 0.9, {640, 40, 690, 180}},      // unknown class
  };
  std::vector<Box> sources;
  for (const auto& d : dets) sources.push_back(d.bbox);
  masks.ignored = {{norm(dets[1].bbox), "vehicle"}};
  masks.keep_rects = {norm({320, 80, 380, 180})};  // 71 % of the bike
  show(dets, sources, {3});

  EXPECT_FALSE(canvas->is_skipped(0));
  EXPECT_TRUE(canvas->is_skipped(1) && canvas->is_ignored(1));
  EXPECT_TRUE(canvas->is_skipped(2) && !canvas->is_ignored(2));
  EXPECT_FALSE(canvas->is_skipped(3));

  const int top = 50;  // frame tops in widget rows; tags above them span rows 32..49
  const struct {
    const char* name;
    int index;
    int left, right;
    QColor color;
    bool dashed;
    bool tag;
  } kinds[] = {
      {"normal", 0, 30, 90, qcolor(p.box_person), false, true},
      {"deselected", 1, 110, 170, qcolor(p.text_muted), true, true},
      {"protected", 2, 330, 390, qcolor(p.text_muted), true, false},
      {"unknown class", 4, 650, 700, qcolor(p.accent), false, true},
  };
  const auto [original_badge, anonymised_badge] = canvas->corner_label_rects(canvas->image_rect());
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    const double share = edge_share(k.left + 4, k.right - 4, top, k.color);
    if (k.dashed) {
      EXPECT_GT(share, 0.3);
      EXPECT_LT(share, 0.9);
    } else {
      EXPECT_GT(share, 0.95);
    }
    const std::optional<QRect> tag = canvas->tag_of(k.index);
    ASSERT_EQ(tag.has_value(), k.tag);
    if (!k.tag) {
      EXPECT_TRUE(near(img.pixelColor(k.left + 2, top - 9), background));
      continue;
    }
    EXPECT_TRUE(near(img.pixelColor(tag->left() + 2, tag->top() + 4), k.color));
    // Never behind a badge, never on its own frame.
    EXPECT_FALSE(tag->intersects(original_badge) || tag->intersects(anonymised_badge));
    const Box& b = dets[static_cast<size_t>(k.index)].bbox;
    EXPECT_FALSE(tag->intersects(QRect(10 + b.x1, 10 + b.y1, b.x2 - b.x1, b.y2 - b.y1)));
  }
  // The person under the "ORIGINAL" badge has its tag below its frame instead.
  EXPECT_GT(canvas->tag_of(0)->top(), 10 + 180);
  // Exempt: 5 px of green with a white line along its middle, and a green tag above it.
  EXPECT_TRUE(near(img.pixelColor(460, top + 1), qcolor(p.ok)));
  const QColor middle = img.pixelColor(460, top);
  EXPECT_GT(middle.red(), 80);
  EXPECT_GT(middle.blue(), 80);
  ASSERT_TRUE(canvas->tag_of(3));
  EXPECT_EQ(canvas->tag_of(3)->bottom(), top - 1);
  EXPECT_TRUE(near(img.pixelColor(canvas->tag_of(3)->left() + 2, top - 9), qcolor(p.ok)));
  // The deselected tag is longer than the plain label.
  const int plain_w = QFontMetrics(QFont("DejaVu Sans", 9, QFont::Bold)).horizontalAdvance("Fahrzeug") + 12;
  EXPECT_GT(canvas->tag_of(1)->width(), plain_w + 4);
}

TEST_F(PreviewFramesTest, PaintOrderAndWhereFramesShow) {
  const Palette p = probe_palette();
  const Box x{50, 60, 150, 160};
  const Box y{200, 60, 300, 160};
  const Box elsewhere{0, 0, 10, 10};
  masks.ignored = {{norm(elsewhere), "person"}};
  // Exempt and deselected listed before a normal frame on the same box: the
  // normal one is painted first, the exempt one last.
  show({{1, "person", 0.9, x}, {1, "person", 0.9, x}, {1, "person", 0.9, x},
        {1, "person", 0.9, y}, {1, "person", 0.9, y}},
       {x, elsewhere, x, elsewhere, y}, {0});
  EXPECT_GT(edge_share(64, 156, 71, qcolor(p.ok)), 0.95);  // under the white middle line
  const double muted = edge_share(214, 306, 70, qcolor(p.text_muted));
  const double person = edge_share(214, 306, 70, qcolor(p.box_person));
  EXPECT_GT(muted, 0.3);  // the dashes lie over the solid frame
  EXPECT_GT(person, 0.1);
  EXPECT_GT(muted + person, 0.95);

  // Only left of the divider.
  const Box across{350, 60, 450, 160};
  show({{1, "person", 0.9, across}}, {across}, {}, 0.5);  // divider at column 410
  EXPECT_GT(edge_share(364, 406, 70, qcolor(p.box_person)), 0.9);
  EXPECT_TRUE(near(img.pixelColor(440, 70), QColor(90, 90, 90)));

  // Overlay switch off: none in the comparison view; the original-only view
  // still draws them, every one as normal (no sources to skip by).
  canvas->set_show_overlays(false);
  show({{1, "person", 0.9, x}}, {x});
  EXPECT_TRUE(near(img.pixelColor(100, 70), background));
  canvas->set_original(photo, false, std::vector<Detection>{{1, "person", 0.9, x}});
  img = paint(*canvas);
  EXPECT_GT(edge_share(64, 156, 70, qcolor(p.box_person)), 0.95);
}

// Frames that overlap get tags that do not, and no tag lies on another
// frame or far from its own: where the whole label finds no such place the
// short one is taken, or none (the frame's colour still says the class).
// Each tag placed is drawn in its own colour.
TEST_F(PreviewFramesTest, TagsOfOverlappingFramesLieApartAndOnNoOtherFrame) {
  const Palette p = probe_palette();
  const struct {
    const char* name;
    std::vector<Detection> dets;
    std::set<int> exempt;
    std::vector<bool> tagged;
  } cases[] = {
      {"person and vehicle at one corner",
       {{1, "person", 0.9, {100, 60, 200, 180}}, {2, "vehicle", 0.9, {110, 64, 260, 170}}}, {}, {true, true}},
      {"three stacked", {{1, "person", 0.9, {300, 80, 360, 190}}, {3, "bike", 0.9, {305, 82, 380, 190}},
                         {2, "vehicle", 0.9, {310, 84, 400, 190}}}, {}, {true, false, true}},
      {"a kept person under a vehicle", {{1, "person", 0.9, {500, 60, 560, 190}}, {2, "vehicle", 0.9, {505, 62, 640, 190}}},
       {0}, {true, true}},
      {"frames at the picture's top", {{1, "person", 0.9, {220, 0, 280, 100}}, {2, "vehicle", 0.9, {230, 2, 320, 100}}},
       {}, {true, true}},
      // Persons inside a van's box: the van's tag may not lie on their heads.
      {"persons inside a van", {{2, "vehicle", 0.9, {100, 40, 400, 200}}, {1, "person", 0.9, {120, 40, 160, 150}},
                                {1, "person", 0.9, {170, 40, 210, 150}}}, {}, {true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Box> sources;
    for (const auto& d : c.dets) sources.push_back(d.bbox);
    show(c.dets, sources, c.exempt);
    const std::vector<QRect>& tags = canvas->tag_rects();
    for (size_t i = 0; i < tags.size(); ++i) {
      for (size_t j = i + 1; j < tags.size(); ++j) {
        EXPECT_FALSE(tags[i].intersects(tags[j])) << i << " and " << j;
      }
    }
    for (size_t i = 0; i < c.dets.size(); ++i) {
      SCOPED_TRACE(i);
      const std::optional<QRect> tag = canvas->tag_of(static_cast<int>(i));
      ASSERT_EQ(tag.has_value(), c.tagged[i]);
      if (!tag) continue;
      const Box& own = c.dets[i].bbox;
      const QRect mine(10 + own.x1, 10 + own.y1, own.x2 - own.x1, own.y2 - own.y1);
      for (size_t j = 0; j < c.dets.size(); ++j) {
        const Box& b = c.dets[j].bbox;
        const QRect frame(10 + b.x1, 10 + b.y1, b.x2 - b.x1, b.y2 - b.y1);
        if (j != i) EXPECT_FALSE(tag->intersects(frame)) << "frame " << j;
      }
      // Beside its own frame: over its columns, at most one tag's height off.
      EXPECT_TRUE(tag->right() >= mine.left() && tag->left() <= mine.right());
      const int gap = std::max(mine.top() - tag->bottom(), tag->top() - mine.bottom());
      EXPECT_LE(gap, 18 + 3) << "tag at " << tag->top() << ", frame " << mine.top() << ".." << mine.bottom();
      const std::string cls = c.dets[i].class_name;
      const QColor want = c.exempt.count(static_cast<int>(i)) ? qcolor(p.ok)
                          : cls == "vehicle"                  ? qcolor(p.box_vehicle)
                          : cls == "bike"                     ? qcolor(p.box_bike)
                                                              : qcolor(p.box_person);
      EXPECT_TRUE(near(img.pixelColor(tag->left() + 2, tag->top() + 2), want));
      EXPECT_TRUE(near(img.pixelColor(tag->right() - 2, tag->bottom() - 1), want));
    }
  }
}

// The delete button and the handles of the user's own rectangle are drawn
// over the tags: no tag lies under them.
TEST_F(PreviewFramesTest, NoTagLiesUnderARectanglesHandles) {
  const Box person{100, 80, 160, 170};
  // A rectangle whose top-left corner (its delete button) sits where the tag would go.
  masks.rects.push_back(norm(Box{110, 75, 300, 190}));
  show({{1, "person", 0.9, person}}, {person}, {0});
  canvas->set_exempt_covered({0});
  img = paint(*canvas);
  const QPoint button = MaskEditor::delete_pos(MaskEditor::rect_px(masks.rects.front(), canvas->image_rect()));
  const QRect around(button.x() - MaskEditor::DELETE_R, button.y() - MaskEditor::DELETE_R, 2 * MaskEditor::DELETE_R + 1,
                     2 * MaskEditor::DELETE_R + 1);
  ASSERT_TRUE(canvas->tag_of(0));
  EXPECT_FALSE(canvas->tag_of(0)->intersects(around));
  masks.rects.clear();
}

// A kept person where the "ORIGINAL" badge sits, a small person beside him
// and a car below: no tag lies behind a badge, on another tag or on any
// frame, and the kept person's long green tag goes where he stays seen.
TEST_F(PreviewFramesTest, TagsKeepClearOfTheBadgesEachOtherAndTheFrames) {
  const Palette p = probe_palette();
  const std::vector<Detection> dets{
      {1, "person", 0.9, {20, 30, 60, 110}},    // kept, its tag's first place under the badge
      {1, "person", 0.9, {70, 40, 90, 80}},     // small, beside him
      {2, "vehicle", 0.9, {250, 60, 420, 150}},
  };
  std::vector<Box> sources;
  for (const auto& d : dets) sources.push_back(d.bbox);
  show(dets, sources, {0});
  const auto [original_badge, anonymised_badge] = canvas->corner_label_rects(canvas->image_rect());
  for (int i = 0; i < static_cast<int>(dets.size()); ++i) {
    SCOPED_TRACE(i);
    const std::optional<QRect> tag = canvas->tag_of(i);
    ASSERT_TRUE(tag);
    EXPECT_TRUE(canvas->image_rect().contains(*tag));
    EXPECT_FALSE(tag->intersects(original_badge) || tag->intersects(anonymised_badge));
    for (int j = 0; j < static_cast<int>(dets.size()); ++j) {
      const Box& b = dets[j].bbox;
      EXPECT_FALSE(tag->intersects(QRect(10 + b.x1, 10 + b.y1, b.x2 - b.x1, b.y2 - b.y1))) << "frame " << j;
      if (j != i && canvas->tag_of(j)) EXPECT_FALSE(tag->intersects(*canvas->tag_of(j))) << "tag " << j;
    }
  }
  // The kept person's tag is seen whole in green, right under his frame.
  const QRect kept = *canvas->tag_of(0);
  EXPECT_EQ(kept.top(), 10 + 110 + 1);  // one row clear of the frame line
  EXPECT_TRUE(near(img.pixelColor(kept.left() + 2, kept.top() + 2), qcolor(p.ok)));
  EXPECT_TRUE(near(img.pixelColor(kept.right() - 2, kept.bottom() - 1), qcolor(p.ok)));

  // With the divider at column 410, a box wholly right of it has no tag; one
  // it cuts keeps its tag over the part that shows.
  const std::vector<Detection> split_dets{{1, "person", 0.9, {380, 60, 440, 150}}, {2, "vehicle", 0.9, {500, 60, 700, 150}}};
  show(split_dets, {split_dets[0].bbox, split_dets[1].bbox}, {}, 0.5);
  ASSERT_TRUE(canvas->tag_of(0));
  EXPECT_LE(canvas->tag_of(0)->right(), 409);
  EXPECT_GE(canvas->tag_of(0)->right(), 10 + 380);
  EXPECT_FALSE(canvas->tag_of(1));

  // A kept person's long tag that has no room left of the divider takes its short form.
  show({{1, "person", 0.9, {20, 60, 60, 150}}}, {{20, 60, 60, 150}}, {0}, 0.2);  // divider at column 170
  canvas->set_exempt_covered({0});
  img = paint(*canvas);
  ASSERT_TRUE(canvas->tag_of(0));
  EXPECT_LE(canvas->tag_of(0)->right(), 169);
  const int short_w =
      QFontMetrics(QFont("DejaVu Sans", 9, QFont::Bold)).horizontalAdvance(QString::fromUtf8("Person – überdeckt")) + 12;
  EXPECT_EQ(canvas->tag_of(0)->width(), short_w);
  EXPECT_TRUE(near(img.pixelColor(canvas->tag_of(0)->left() + 2, canvas->tag_of(0)->top() + 2), qcolor(p.warn)));
}

// A kept person drawn where no tag finds room is still told covered from
// visible: his covered frame is dashed, his visible one whole.
TEST_F(PreviewFramesTest, AKeptPersonWithoutRoomForATagIsToldCoveredByHisFrame) {
  const Palette p = probe_palette();
  // A small kept person between two crowds that take every place above and below him.
  const Box kept{200, 80, 240, 120};
  const std::vector<Detection> dets{
      {1, "person", 0.9, {0, 0, 800, 80}}, {1, "person", 0.9, {0, 120, 800, 200}}, {1, "person", 0.9, kept}};
  std::vector<Box> sources;
  for (const auto& d : dets) sources.push_back(d.bbox);
  for (const bool covered : {false, true}) {
    SCOPED_TRACE(covered);
    show(dets, sources, {2});
    canvas->set_exempt_covered(covered ? std::set<int>{2} : std::set<int>{});
    img = paint(*canvas);
    ASSERT_FALSE(canvas->tag_of(2)) << "a tag found room";
    // The outer rows of his 5-px line, along his top edge.
    const double share = edge_share(10 + kept.x1 + 4, 10 + kept.x2 - 4, 10 + kept.y1 - 2, qcolor(covered ? p.warn : p.ok));
    if (covered) {
      EXPECT_GT(share, 0.2);
      EXPECT_LT(share, 0.9);
    } else {
      EXPECT_GT(share, 0.95);
    }
  }
}

TEST_F(PreviewFramesTest, ClicksPickTheSmallestFrameLeftOfTheDivider) {
  const std::vector<Detection> dets{
      {1, "person", 0.9, {50, 50, 150, 150}},  // 100 x 100
      {1, "person", 0.9, {60, 60, 100, 100}},  // 40 x 40 inside it
      {2, "vehicle", 0.9, {200, 50, 240, 90}},
      {2, "vehicle", 0.9, {210, 60, 250, 100}},  // same area, later
      {3, "bike", 0.9, {500, 50, 600, 150}},
  };
  std::vector<Box> sources;
  for (const auto& d : dets) sources.push_back(d.bbox);
  show(dets, sources);
  const struct {
    const char* name;
    QPoint pos;
    int want;
  } hits[] = {
      {"overlap: the smaller", {90, 90}, 1},
      {"big alone", {65, 65}, 0},
      {"equal areas: the lower index", {230, 90}, 2},
      {"right and bottom edge inclusive", {160, 160}, 0},
      {"just past the edge", {161, 100}, -1},
      {"far right", {560, 100}, 4},
      {"outside the image", {5, 5}, -1},
  };
  for (const auto& h : hits) {
    SCOPED_TRACE(h.name);
    EXPECT_EQ(canvas->detection_at(h.pos), h.want);
  }

  QSignalSpy changes(canvas.get(), &PreviewWidget::masks_changed);
  press(*canvas, {90, 90}, Qt::RightButton);  // any button
  release(*canvas, {90, 90}, Qt::RightButton);
  EXPECT_TRUE(canvas->is_ignored(1));
  EXPECT_EQ(masks.ignored.size(), 1u);
  EXPECT_EQ(changes.count(), 1);
  press(*canvas, {90, 90});
  release(*canvas, {90, 90});
  EXPECT_TRUE(masks.ignored.empty());
  EXPECT_EQ(changes.count(), 2);

  // Right of the divider nothing happens.
  show(dets, sources, {}, 0.5);  // divider at column 410
  EXPECT_EQ(canvas->detection_at({560, 100}), -1);
  press(*canvas, {560, 100});
  release(*canvas, {560, 100});
  EXPECT_TRUE(masks.ignored.empty());
  EXPECT_EQ(changes.count(), 2);
}

// A rider on a bicycle and a person in front of a car, each pair at one
// place: a click deselects the frame clicked and no other, and each frame is
// drawn in its own state.
TEST_F(PreviewFramesTest, OverlappingFramesAreDeselectedOneByOne) {
  const Palette p = probe_palette();
  const std::vector<Detection> dets{
      {3, "bike", 0.9, {100, 80, 200, 190}},
      {1, "person", 0.9, {105, 40, 195, 185}},   // the rider, IoU 0.65 with the bicycle
      {2, "vehicle", 0.9, {300, 40, 500, 190}},
      {1, "person", 0.9, {330, 60, 470, 190}},   // in front of the car, IoU 0.61 with it
  };
  const QColor own[] = {qcolor(p.box_bike), qcolor(p.box_person), qcolor(p.box_vehicle), qcolor(p.box_person)};
  // Columns of each top edge that no other frame's side crosses.
  const std::pair<int, int> edge[] = {{120, 200}, {120, 200}, {320, 500}, {350, 470}};
  std::vector<Box> sources;
  for (const auto& d : dets) sources.push_back(d.bbox);
  show(dets, sources);

  const QPoint bike{160, 160};      // inside the rider's frame too; the smaller wins
  const QPoint rider{160, 70};      // above the bicycle
  const QPoint in_front{410, 160};  // inside the car's frame too
  const QPoint car{320, 60};
  const struct {
    const char* name;
    QPoint click;
    std::set<int> deselected;
  } steps[] = {
      {"the bicycle", bike, {0}},
      {"then its rider", rider, {0, 1}},
      {"the bicycle again", bike, {1}},
      {"the person in front of the car", in_front, {1, 3}},
      {"the rider again", rider, {3}},
      {"the car", car, {2, 3}},
      {"the person in front again", in_front, {2}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    press(*canvas, step.click);
    release(*canvas, step.click);
    img = paint(*canvas);

    std::vector<Deselection> want;
    for (const int i : step.deselected) want.push_back({norm(dets[i].bbox), dets[i].class_name});
    EXPECT_TRUE(std::is_permutation(masks.ignored.begin(), masks.ignored.end(), want.begin(), want.end()));
    for (int i = 0; i < static_cast<int>(dets.size()); ++i) {
      SCOPED_TRACE(i);
      const bool off = step.deselected.count(i) > 0;
      EXPECT_EQ(canvas->is_ignored(i), off);
      EXPECT_EQ(canvas->is_skipped(i), off);
      const int top = 10 + dets[i].bbox.y1;
      // Along the part of its top edge that no tag lies on.
      int from = edge[i].first;
      int to = edge[i].second;
      for (int k = 0; k < static_cast<int>(dets.size()); ++k) {
        const std::optional<QRect> over = canvas->tag_of(k);
        if (k == i || !over || over->top() > top || over->bottom() < top) continue;
        if (over->left() <= from) from = std::max(from, over->right() + 1);
        if (over->right() >= to) to = std::min(to, over->left() - 1);
      }
      ASSERT_GT(to - from, 40);
      const double share = edge_share(from, to, top, off ? qcolor(p.text_muted) : own[i]);
      if (off) {
        EXPECT_GT(share, 0.3);
        EXPECT_LT(share, 0.9);
      } else {
        EXPECT_GT(share, 0.95);
      }
      // Its tag, where it has one beside its frame, in the frame's colour.
      if (const std::optional<QRect> tag = canvas->tag_of(i)) {
        EXPECT_TRUE(near(img.pixelColor(tag->left() + 2, tag->top() + 1), off ? qcolor(p.text_muted) : own[i]));
      }
    }
  }
}

TEST_F(PreviewFramesTest, DetectionClickHookComesFirst) {
  const std::vector<Detection> dets{{1, "person", 0.9, {50, 50, 150, 150}}, {1, "person", 0.9, {200, 50, 300, 150}}};
  const std::vector<Box> sources{dets[0].bbox, dets[1].bbox};
  std::vector<int> asked;
  bool handled = true;
  canvas->on_detection_click = [&](int index) {
    asked.push_back(index);
    return handled;
  };
  QSignalSpy changes(canvas.get(), &PreviewWidget::masks_changed);

  show(dets, sources, {1});
  press(*canvas, {100, 100});
  release(*canvas, {100, 100});
  EXPECT_EQ(asked, std::vector<int>{0});
  EXPECT_TRUE(masks.ignored.empty());
  EXPECT_EQ(changes.count(), 0);

  // Declined: an exempt frame still changes nothing.
  handled = false;
  press(*canvas, {250, 100});
  release(*canvas, {250, 100});
  EXPECT_EQ(asked, (std::vector<int>{0, 1}));
  EXPECT_TRUE(masks.ignored.empty());
  EXPECT_EQ(changes.count(), 0);

  // Frames without sources, or with the overlays hidden, do not ask at all.
  canvas->set_compare(photo, photo, dets, std::vector<Box>{sources[0]});
  paint(*canvas);
  press(*canvas, {100, 100});
  canvas->set_compare(photo, photo, dets, sources);
  canvas->set_show_overlays(false);
  paint(*canvas);
  press(*canvas, {100, 100});
  EXPECT_EQ(asked.size(), 2u);

  // With a tool chosen the editor has the press.
  canvas->set_show_overlays(true);
  canvas->editor.tool = "rect";
  press(*canvas, {100, 100});
  release(*canvas, {100, 100});
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(PreviewFramesTest, HoverCursors) {
  show({{1, "person", 0.9, {50, 50, 150, 150}}}, {{50, 50, 150, 150}}, {}, 0.5);
  const int cy = canvas->image_rect().center().y();
  const struct {
    const char* name;
    QPoint pos;
    Qt::CursorShape want;
  } cases[] = {
      {"grip", {canvas->handle_center_x(), cy}, Qt::SplitHCursor},
      {"line", {414, 20}, Qt::SplitHCursor},
      {"frame", {100, 100}, Qt::PointingHandCursor},
      {"nothing", {300, 100}, Qt::ArrowCursor},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    move(*canvas, c.pos, Qt::NoButton);
    EXPECT_EQ(canvas->cursor().shape(), c.want);
  }
}

// ---- the cursor says what a press does ------------------------------------

// What a press did, told from its effects alone.
enum class Took { Divider, Delete, ResizeFDiag, ResizeBDiag, Move, NewRect, Stroke, Toggle, Play, Scrub, Marker, Nothing };

Qt::CursorShape cursor_of(Took t) {
  switch (t) {
    case Took::Divider: return Qt::SplitHCursor;
    case Took::Delete:
    case Took::Toggle:
    case Took::Play:
    case Took::Scrub: return Qt::PointingHandCursor;
    case Took::ResizeFDiag: return Qt::SizeFDiagCursor;
    case Took::ResizeBDiag: return Qt::SizeBDiagCursor;
    case Took::Move: return Qt::SizeAllCursor;
    case Took::NewRect: return Qt::CrossCursor;
    case Took::Stroke: return Qt::BitmapCursor;  // the brush ring
    case Took::Marker: return Qt::SizeHorCursor;
    case Took::Nothing: return Qt::ArrowCursor;
  }
  return Qt::BlankCursor;
}

const char* name_of(Took t) {
  static const char* names[] = {"divider", "delete", "resize (\\)", "resize (/)", "move",  "new rectangle",
                                "stroke",  "toggle", "play",        "scrub",      "marker", "nothing"};
  return names[static_cast<int>(t)];
}

enum class Content { Compare, EdgeAreas, Video };

TEST_F(PreviewWidgetTest, TheCursorShownIsTheActionAPressTakes) {
  // Compare: an 800 x 200 photo at (10, 10), divider at x 410, grip centre
  // (410, 109); a frame at (60, 60)-(160, 160); extra areas A (210, 60)-(310, 160),
  // B (380, 40)-(450, 100) across the divider and C with its delete button on
  // the divider at (405, 150). EdgeAreas: the same photo alone with an extra
  // area in its top-left corner and one in its bottom-right corner, whose
  // delete button and corner handle reach past the image. Video: a clip's
  // strip along the bottom of an 800 x 500 canvas.
  const auto norm_rect = [](int x1, int y1, int x2, int y2) {
    return RectMask{(x1 - 10) / 800.0, (y1 - 10) / 200.0, (x2 - 10) / 800.0, (y2 - 10) / 200.0};
  };
  const struct {
    const char* name;
    Content content;
    const char* tool;  // empty: none
    QPoint pos;
    Took want;
  } cases[] = {
      {"grip, no tool", Content::Compare, "", {410, 109}, Took::Divider},
      {"grip, brush", Content::Compare, "brush", {415, 120}, Took::Divider},
      {"line band, no tool", Content::Compare, "", {400, 180}, Took::Divider},
      {"line band, brush", Content::Compare, "brush", {420, 180}, Took::Divider},
      {"line band, rectangle tool", Content::Compare, "rect", {397, 180}, Took::Divider},
      {"line band inside an area, rectangle tool", Content::Compare, "rect", {415, 70}, Took::Divider},
      {"delete button on the line", Content::Compare, "brush", {405, 150}, Took::Delete},
      {"just off the line band, brush", Content::Compare, "brush", {425, 180}, Took::Stroke},
      {"frame, no tool", Content::Compare, "", {100, 100}, Took::Toggle},
      {"frame, brush", Content::Compare, "brush", {100, 100}, Took::Stroke},
      {"frame, rectangle tool", Content::Compare, "rect", {100, 100}, Took::NewRect},
      {"area inside, rectangle tool", Content::Compare, "rect", {260, 120}, Took::Move},
      {"area inside, protection tool", Content::Compare, "keep", {260, 120}, Took::NewRect},
      {"area inside, no tool", Content::Compare, "", {260, 120}, Took::Nothing},
      {"area's delete button, no tool", Content::Compare, "", {212, 62}, Took::Delete},
      {"area's bottom-right handle, no tool", Content::Compare, "", {315, 165}, Took::ResizeFDiag},
      {"area's top-right handle, rectangle tool", Content::Compare, "rect", {305, 55}, Took::ResizeBDiag},
      {"empty image, no tool", Content::Compare, "", {600, 150}, Took::Nothing},
      {"beside the image, brush", Content::Compare, "brush", {815, 150}, Took::Nothing},
      {"delete button outside the image", Content::EdgeAreas, "", {3, 10}, Took::Delete},
      {"delete button outside the image, brush", Content::EdgeAreas, "brush", {10, 2}, Took::Delete},
      {"handle outside the image", Content::EdgeAreas, "", {814, 214}, Took::ResizeFDiag},
      {"handle outside the image, rectangle tool", Content::EdgeAreas, "rect", {814, 214}, Took::ResizeFDiag},
      {"play button", Content::Video, "", {21, 472}, Took::Play},
      {"rail", Content::Video, "brush", {400, 462}, Took::Scrub},
      {"start marker", Content::Video, "", {52, 450}, Took::Marker},
      {"strip's left edge", Content::Video, "", {2, 462}, Took::Nothing},
      {"between play button and rail", Content::Video, "", {39, 462}, Took::Nothing},
      {"above the play button", Content::Video, "", {21, 446}, Took::Nothing},
      {"below the play button", Content::Video, "", {21, 498}, Took::Nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto canvas = make(c.content == Content::Video ? 800 : 820, c.content == Content::Video ? 500 : 220);
    MaskSet masks;
    canvas->editor.set_masks(&masks);
    const cv::Mat photo = solid(800, 200, 40, 40, 40);
    if (c.content == Content::Compare) {
      canvas->set_compare(photo, solid(800, 200, 90, 90, 90), std::vector<Detection>{{1, "person", 0.9, {50, 50, 150, 150}}},
                          std::vector<Box>{{50, 50, 150, 150}});
      masks.rects = {norm_rect(210, 60, 310, 160), norm_rect(380, 40, 450, 100), norm_rect(405, 150, 470, 195)};
    } else if (c.content == Content::EdgeAreas) {
      canvas->set_original(photo);
      masks.rects = {norm_rect(10, 10, 110, 90), norm_rect(710, 130, 810, 210)};
    } else {
      canvas->set_original(solid(64, 36, 40, 40, 40), true);
      canvas->set_video_info(250, 25);
    }
    if (*c.tool) canvas->editor.tool = QString(c.tool);
    paint(*canvas);
    if (c.content == Content::Video) {
      ASSERT_EQ(canvas->track_rect().x(), 52);
    } else {
      ASSERT_EQ(canvas->image_rect(), QRect(10, 10, 800, 200));
    }

    move(*canvas, c.pos, Qt::NoButton);
    const Qt::CursorShape shown = canvas->cursor().shape();

    QSignalSpy plays(canvas.get(), &PreviewWidget::play_clicked);
    const MaskSet before = masks;
    press(*canvas, c.pos);
    Took took = Took::Nothing;
    if (plays.count() > 0) {
      took = Took::Play;
    } else if (canvas->dragging_split()) {
      took = Took::Divider;
    } else if (canvas->dragging_range()) {
      took = Took::Marker;
    } else if (canvas->dragging_timeline()) {
      took = Took::Scrub;
    }
    // Drag toward the image's middle, where every gesture shows its effect.
    const QPoint to = c.pos + QPoint(c.pos.x() < 410 ? 20 : -20, c.pos.y() < 110 ? 20 : -20);
    move(*canvas, to);
    release(*canvas, to);
    if (took == Took::Nothing) {
      if (masks.rects.size() < before.rects.size()) {
        took = Took::Delete;
      } else if (masks.rects.size() > before.rects.size() || masks.keep_rects.size() > before.keep_rects.size()) {
        took = Took::NewRect;
      } else if (masks.strokes.size() > before.strokes.size()) {
        took = Took::Stroke;
      } else if (masks.ignored.size() != before.ignored.size()) {
        took = Took::Toggle;
      } else {
        for (std::size_t i = 0; i < masks.rects.size(); ++i) {
          const RectMask& a = before.rects[i];
          const RectMask& b = masks.rects[i];
          if (a == b) continue;
          const bool same_size = std::abs((a.x2 - a.x1) - (b.x2 - b.x1)) < 1e-9 &&
                                 std::abs((a.y2 - a.y1) - (b.y2 - b.y1)) < 1e-9;
          const bool top_left_kept = a.x1 == b.x1 && a.y1 == b.y1;
          took = same_size ? Took::Move : top_left_kept ? Took::ResizeFDiag : Took::ResizeBDiag;
        }
      }
    }
    EXPECT_EQ(std::string(name_of(took)), name_of(c.want));
    EXPECT_EQ(shown, cursor_of(took)) << "the press took: " << name_of(took);
    canvas->editor.set_masks(nullptr);
  }
}

// The grip acts before anything under it, so nothing may cover it.
TEST_F(PreviewWidgetTest, GripIsDrawnOverTheEditorOverlay) {
  auto canvas = make(820, 220);
  MaskSet masks;
  canvas->editor.set_masks(&masks);
  canvas->set_compare(solid(800, 200, 40, 40, 40), solid(800, 200, 90, 90, 90));
  paint(*canvas);
  const int cx = canvas->handle_center_x();
  const int cy = canvas->image_rect().center().y();
  // A delete button centred on the grip, drawn left of the divider.
  masks.rects = {{(cx - 10) / 800.0, (cy - 10) / 200.0, 0.9, 0.9}};
  const QImage img = paint(*canvas);
  EXPECT_TRUE(near(img.pixelColor(cx - 3, cy - 7), qcolor(probe_palette().accent), 40))
      << img.pixelColor(cx - 3, cy - 7).name().toStdString();
  canvas->editor.set_masks(nullptr);
}

// ---- timeline ----------------------------------------------------------------

class PreviewTimelineTest : public PreviewWidgetTest {
protected:
  void SetUp() override {
    PreviewWidgetTest::SetUp();
    canvas = make(800, 500);
    canvas->set_original(solid(64, 36, 40, 40, 40), true);
    canvas->set_video_info(250, 25);
  }
  std::unique_ptr<PreviewWidget> canvas;
};

TEST_F(PreviewTimelineTest, GeometryOfAn800By500Canvas) {
  const int w = canvas->readout_rect().width();
  ASSERT_GT(w, 20);
  EXPECT_EQ(canvas->timeline_rect(), QRect(0, 444, 800, 56));
  EXPECT_EQ(canvas->play_rect(), QRect(8, 459, 26, 26));
  EXPECT_EQ(canvas->readout_rect(), QRect(786 - w, 444, w, 56));
  EXPECT_EQ(canvas->track_rect(), QRect(52, 461, 712 - w, 4));
  EXPECT_EQ(canvas->content_rect(), QRect(0, 0, 800, 444));
  const QRect track = canvas->track_rect();
  EXPECT_EQ(canvas->range_xs(track), std::make_pair(52, 52 + track.width()));

  // The readout's width follows the longest texts, not the position.
  canvas->set_scrub_position(0.5);
  EXPECT_EQ(canvas->readout_rect().width(), w);
  canvas->set_video_info(250000, 25);
  EXPECT_GT(canvas->readout_rect().width(), w);

  canvas->set_video_info(1, 25);
  EXPECT_EQ(canvas->readout_rect(), QRect(784, 444, 0, 56));
  EXPECT_EQ(canvas->track_rect(), QRect(52, 470, 732, 4));
  EXPECT_FALSE(canvas->range_marker_at({52, 450}));
}

TEST_F(PreviewTimelineTest, ReadoutTexts) {
  const struct {
    long long frames;
    double fps;
    double pos;
    const char* time;
    const char* frame;
  } cases[] = {
      {250, 25, 0.0, "0:00.00 / 0:10.00", "Bild 1 / 250"},
      {250, 25, 0.5, "0:04.96 / 0:10.00", "Bild 125 / 250"},
      {250, 25, 1.0, "0:09.96 / 0:10.00", "Bild 250 / 250"},
      {3600, 1, 1.0, "0:59:59.00 / 1:00:00.00", "Bild 3600 / 3600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    canvas->set_video_info(static_cast<double>(c.frames), c.fps);
    canvas->set_scrub_position(c.pos);
    const auto [time, frame] = canvas->readout_texts();
    EXPECT_EQ(time.toStdString(), c.time);
    EXPECT_EQ(frame.toStdString(), c.frame);
  }
  set_language("en");
  EXPECT_EQ(canvas->readout_texts().second.toStdString(), "Frame 3600 / 3600");
}

TEST_F(PreviewTimelineTest, MarkerGrabbing) {
  const QRect track = canvas->track_rect();
  canvas->set_range(FrameRange{120, 120});
  const int x = canvas->range_xs(track).first;
  const int band = 450;
  const struct {
    const char* name;
    QPoint pos;
    std::optional<QString> want;
  } cases[] = {
      {"on the markers", {x, band}, "end"},
      {"8 right", {x + 8, band}, "end"},
      {"8 left", {x - 8, band}, "start"},
      {"9 right", {x + 9, band}, std::nullopt},
      {"9 left", {x - 9, band}, std::nullopt},
      {"lowest row of the band", {x, track.y() - 3}, "end"},
      {"on the rail", {x, track.y() + 1}, std::nullopt},
      {"strip's top row", {x, 444}, "end"},
      {"above the strip", {x, 443}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canvas->range_marker_at(c.pos), c.want);
  }

  canvas->set_range(FrameRange{50, 200});
  const auto [x1, x2] = canvas->range_xs(track);
  ASSERT_GT(x2 - x1, 17);
  EXPECT_EQ(canvas->range_marker_at({x1 + 8, band}), "start");
  EXPECT_EQ(canvas->range_marker_at({x2 - 8, band}), "end");
  canvas->set_range(std::nullopt);
  EXPECT_EQ(canvas->range_marker_at({52 + 8, band}), "start");
  EXPECT_EQ(canvas->range_marker_at({52 + track.width() - 8, band}), "end");

  // A press that grabs a marker never moves the position.
  QSignalSpy scrubs(canvas.get(), &PreviewWidget::scrub_requested);
  press(*canvas, {52, band});
  EXPECT_EQ(canvas->dragging_range(), "start");
  EXPECT_EQ(scrubs.count(), 0);
  release(*canvas, {52, band});
}

TEST_F(PreviewTimelineTest, MarkerDragClampsAndReportsOncePerRelease) {
  // An even rail, so that its middle is exactly halfway (frame 124.5).
  if (canvas->track_rect().width() % 2 != 0) canvas->resize(801, 500);
  const QRect track = canvas->track_rect();
  ASSERT_EQ(track.width() % 2, 0);
  QSignalSpy scrubs(canvas.get(), &PreviewWidget::scrub_requested);
  QSignalSpy ranges(canvas.get(), &PreviewWidget::range_changed);
  const int band = 450;
  const auto range_at = [&](int i) { return ranges.at(i).at(0).value<std::optional<FrameRange>>(); };

  // Start marker to the middle (124.5 rounds to 124), then past the end marker.
  press(*canvas, {track.x(), band});
  move(*canvas, {track.x() + track.width() / 2, band});
  EXPECT_EQ(canvas->frame_range(), (FrameRange{124, 249}));
  EXPECT_DOUBLE_EQ(scrubs.last().at(0).toDouble(), 124.0 / 249);
  move(*canvas, {2000, band});
  EXPECT_EQ(canvas->frame_range(), (FrameRange{249, 249}));
  EXPECT_DOUBLE_EQ(canvas->scrub_position(), 1.0);
  EXPECT_EQ(scrubs.count(), 2);
  EXPECT_EQ(ranges.count(), 0);
  release(*canvas, {2000, band});
  ASSERT_EQ(ranges.count(), 1);
  EXPECT_EQ(range_at(0), (FrameRange{249, 249}));
  EXPECT_FALSE(canvas->dragging_range());

  // Coinciding markers: left of them grabs the start; back to frame 0 is the whole video.
  const int end_x = canvas->range_xs(track).second;
  press(*canvas, {end_x - 1, band});
  EXPECT_EQ(canvas->dragging_range(), "start");
  move(*canvas, {-100, band});
  EXPECT_FALSE(canvas->frame_range());
  EXPECT_DOUBLE_EQ(scrubs.last().at(0).toDouble(), 0.0);
  release(*canvas, {-100, band});
  ASSERT_EQ(ranges.count(), 2);
  EXPECT_EQ(range_at(1), std::nullopt);

  // The end marker dragged left of the rail stops on the start marker.
  canvas->set_range(FrameRange{30, 100});
  press(*canvas, {canvas->range_xs(track).second, band});
  move(*canvas, {0, band});
  EXPECT_EQ(canvas->frame_range(), (FrameRange{30, 30}));
  release(*canvas, {0, band});

  // A drag that ends where it began still reports once.
  press(*canvas, {canvas->range_xs(track).first - 2, band});
  release(*canvas, {canvas->range_xs(track).first - 2, band});
  ASSERT_EQ(ranges.count(), 4);
  EXPECT_EQ(range_at(3), (FrameRange{30, 30}));
}

TEST_F(PreviewTimelineTest, RailAndPlayButtonReach) {
  const QRect track = canvas->track_rect();
  QSignalSpy scrubs(canvas.get(), &PreviewWidget::scrub_requested);
  QSignalSpy plays(canvas.get(), &PreviewWidget::play_clicked);
  const int rail_y = track.y() + 1;

  press(*canvas, {track.x() - 13, rail_y});
  EXPECT_FALSE(canvas->dragging_timeline());
  EXPECT_EQ(scrubs.count(), 0);
  release(*canvas, {track.x() - 13, rail_y});

  press(*canvas, {track.x() - 12, rail_y});
  EXPECT_TRUE(canvas->dragging_timeline());
  ASSERT_EQ(scrubs.count(), 1);
  EXPECT_DOUBLE_EQ(scrubs.last().at(0).toDouble(), 0.0);
  move(*canvas, {track.x() + track.width() / 4, 100});  // height does not matter while dragging
  EXPECT_NEAR(canvas->scrub_position(), 0.25, 0.005);
  move(*canvas, {5000, 100});
  EXPECT_DOUBLE_EQ(scrubs.last().at(0).toDouble(), 1.0);
  release(*canvas, {5000, 100});
  EXPECT_FALSE(canvas->dragging_timeline());
  EXPECT_EQ(scrubs.count(), 3);

  // The play button reaches 4 px around its square.
  const QRect play = canvas->play_rect();
  press(*canvas, {play.right() + 4, play.center().y()});
  EXPECT_EQ(plays.count(), 1);
  press(*canvas, {play.right() + 5, play.center().y()});
  EXPECT_EQ(plays.count(), 1);
  EXPECT_FALSE(canvas->dragging_timeline());
  EXPECT_EQ(scrubs.count(), 3);

  const struct {
    const char* name;
    QPoint pos;
    Qt::CursorShape want;
  } hovers[] = {
      {"marker band", {track.x(), 450}, Qt::SizeHorCursor},
      {"play button", {play.center()}, Qt::PointingHandCursor},
      {"12 right of the rail", {track.right() + 12, rail_y}, Qt::PointingHandCursor},
      {"readout", {track.right() + 13, rail_y}, Qt::ArrowCursor},
  };
  for (const auto& h : hovers) {
    SCOPED_TRACE(h.name);
    move(*canvas, h.pos, Qt::NoButton);
    EXPECT_EQ(canvas->cursor().shape(), h.want);
  }
}

TEST_F(PreviewTimelineTest, StripPainting) {
  const Palette p = probe_palette();
  const QRect track = canvas->track_rect();
  const int strip_top = canvas->timeline_rect().top();
  const QPoint centre(21, strip_top + 28);  // the play square's exact centre is (21, 472)

  canvas->set_timeline_marks({{0.25, 0.5}, {0.9, 0.8}});
  canvas->set_scrub_position(0.5);  // keeps the knob off the probes at the rail's start
  QImage img = paint(*canvas);
  EXPECT_TRUE(near(img.pixelColor(centre), qcolor(p.accent_text)));  // play triangle
  EXPECT_TRUE(near(img.pixelColor(track.x() + track.width() * 3 / 8, track.y() - 6), qcolor(p.ok)));
  const int reversed = track.x() + static_cast<int>(track.width() * 0.9);
  EXPECT_TRUE(near(img.pixelColor(reversed, track.y() - 6), qcolor(p.ok)));  // 2 px at its start
  EXPECT_FALSE(near(img.pixelColor(reversed + 3, track.y() - 6), qcolor(p.ok)));
  // No range: grey markers at the rail's ends, no lines.
  EXPECT_TRUE(near(img.pixelColor(track.x(), strip_top + 5), qcolor(p.text_muted)));
  EXPECT_TRUE(near(img.pixelColor(track.x(), track.y() - 2), qcolor(p.surface)));

  canvas->set_playing(true);
  canvas->set_range(FrameRange{100, 150});
  canvas->set_scrub_position(0.0);
  img = paint(*canvas);
  EXPECT_TRUE(near(img.pixelColor(centre), qcolor(p.accent)));  // the gap between the pause bars
  EXPECT_TRUE(near(img.pixelColor(centre.x() - 4, centre.y()), qcolor(p.accent_text)));
  const auto [x1, x2] = canvas->range_xs(track);
  EXPECT_TRUE(near(img.pixelColor(x1, strip_top + 5), qcolor(p.warn)));
  EXPECT_GT(diff(img.pixelColor(x2, track.y() - 2), qcolor(p.surface)), 40);  // the marker's line
  EXPECT_TRUE(near(img.pixelColor((x1 + x2) / 2, track.bottom() + 3), qcolor(p.warn)));  // range bar
  // The rail is veiled outside the range and clear inside it.
  EXPECT_TRUE(near(img.pixelColor((x1 + x2) / 2, track.y() + 1), qcolor(p.surface_alt), 2));
  EXPECT_LT(img.pixelColor(track.x() + 20, track.y() + 1).red(), qcolor(p.surface_alt).red() - 30);
  EXPECT_LT(img.pixelColor(x2 + 20, track.y() + 1).red(), qcolor(p.surface_alt).red() - 30);

  // Without frame count and rate: no markers, no readout.
  canvas->set_video_info(0, 0);
  img = paint(*canvas);
  const QRect bare = canvas->track_rect();
  EXPECT_TRUE(near(img.pixelColor(bare.x() + 100, strip_top + 5), qcolor(p.surface)));
  EXPECT_TRUE(near(img.pixelColor(760, strip_top + 20), qcolor(p.surface)));
}

TEST_F(PreviewTimelineTest, TimeScaleTicksOnA600PixelRail) {
  // 4 frames at 10 fps: a 0.3-s scale, labelled every 0.1 s (200 px), minor ticks every 40 px.
  canvas->set_video_info(4, 10);
  canvas->resize(688 + canvas->readout_rect().width(), 500);
  const QRect track = canvas->track_rect();
  ASSERT_EQ(track.width(), 600);
  const QImage img = paint(*canvas);
  const QColor back = qcolor(probe_palette().surface);
  const int top = track.bottom() + 9;
  const auto ink = [&](int x, int y) {
    return std::max(diff(img.pixelColor(x - 1, y), back), diff(img.pixelColor(x, y), back));
  };
  for (int i = 0; i <= 15; ++i) {
    SCOPED_TRACE(i);
    const int x = track.x() + 40 * i;
    EXPECT_GT(ink(x, top + 1), 20);
    if (i % 5 == 0) {
      EXPECT_GT(ink(x, top + 4), 40);  // majors reach 5 px down, the 0.3-s one included
    } else {
      EXPECT_LT(ink(x, top + 4), 8);
    }
    if (i < 15) {
      EXPECT_LT(ink(x + 20, top + 1), 8);
    }
  }
}

// The labels at the rail's ends overhang the rail; each shows whole, clear
// inside the range and veiled outside it, never cut by the veil's edge.
TEST_F(PreviewTimelineTest, ScaleLabelsShowWholeAtTheRailEnds) {
  canvas->set_video_info(4, 10);  // labels at 0.0, 0.1, 0.2 and 0.3 s, 200 px apart
  canvas->resize(688 + canvas->readout_rect().width(), 500);
  const QRect track = canvas->track_rect();
  ASSERT_EQ(track.width(), 600);
  const int label_top = track.y() + 18;
  // Brightest ink in columns [x1, x2] of the label rows (the probe's surface is black).
  const auto ink = [&](const QImage& img, int x1, int x2) {
    int best = 0;
    for (int x = x1; x <= x2; ++x) {
      for (int y = label_top; y < label_top + 14; ++y) best = std::max(best, img.pixelColor(x, y).red());
    }
    return best;
  };
  const int first = track.x();
  const int last = track.x() + 600;
  const int clear = qcolor(probe_palette().text_muted).red() - 50;

  QImage img = paint(*canvas);
  EXPECT_GE(ink(img, first - 10, first - 1), clear) << "overhang of the first label";
  EXPECT_GE(ink(img, last + 1, last + 10), clear) << "overhang of the last label";

  canvas->set_range(FrameRange{1, 2});
  img = paint(*canvas);
  EXPECT_LT(ink(img, first - 20, first + 20), 100) << "first label outside the range";
  EXPECT_LT(ink(img, last - 20, last + 20), 100) << "last label outside the range";
  EXPECT_GE(ink(img, first + 200 - 20, first + 200 + 20), clear) << "label at the range's start";
}

// ---- broken input -----------------------------------------------------------

TEST_F(PreviewTimelineTest, AbsurdVideoInfoPaintsAndStaysFinite) {
  // A broken header: a billion hours at a thousandth of a frame per second.
  canvas->set_video_info(1e15, 1e-3);
  canvas->set_scrub_position(0.5);
  paint(*canvas);
  EXPECT_GE(canvas->track_rect().width(), 1);
  EXPECT_FALSE(canvas->readout_texts().first.isEmpty());
}

TEST_F(PreviewTimelineTest, VideoGoneDuringAMarkerDrag) {
  QSignalSpy scrubs(canvas.get(), &PreviewWidget::scrub_requested);
  QSignalSpy ranges(canvas.get(), &PreviewWidget::range_changed);
  press(*canvas, {canvas->track_rect().x(), 450});
  ASSERT_EQ(canvas->dragging_range(), "start");
  canvas->set_video_info(1, 25);  // one frame: no position can be derived
  move(*canvas, {400, 450});
  EXPECT_EQ(scrubs.count(), 0);
  EXPECT_TRUE(std::isfinite(canvas->scrub_position()));
  release(*canvas, {400, 450});
  EXPECT_EQ(ranges.count(), 1);
  EXPECT_FALSE(canvas->dragging_range());
}

TEST_F(PreviewWidgetTest, ImageWithoutPixelsPaintsTheRest) {
  auto canvas = make(400, 300);
  canvas->set_original(solid(64, 36, 0, 0, 255));
  paint(*canvas);
  const QRect before = canvas->image_rect();
  canvas->set_compare(cv::Mat(0, 0, CV_8UC3), cv::Mat(0, 0, CV_8UC3));
  const QImage img = paint(*canvas);
  EXPECT_TRUE(canvas->has_content());
  EXPECT_EQ(canvas->image_rect(), before);
  EXPECT_TRUE(near(img.pixelColor(200, 150), qcolor(probe_palette().canvas)));
  canvas->set_compare(solid(64, 36, 0, 0, 255), cv::Mat(0, 0, CV_8UC3));  // shown alone
  paint(*canvas);
  EXPECT_FALSE(canvas->is_comparing());
}

}  // namespace
}  // namespace vandrell
