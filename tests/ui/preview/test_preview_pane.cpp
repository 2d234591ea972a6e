// The preview half of the main window: the detection cache, the preview
// worker, preview requests with the live refresh, and presenting a result.

#include "ui/shell/main_window.h"
#include "ui/common/window_widgets.h"
#include "ui/common/window_values.h"
#include "ui/preview/frame_workers.h"
#include "ui/export/export_panel.h"
#include "ui/files/file_session.h"
#include "ui/files/file_strip.h"
#include "ui/persons/person_picker.h"
#include "ui/preview/preview_pane.h"
#include "ui/preview/video_player.h"
#include "ui/settings/engine_host.h"
#include "ui/settings/settings_panel.h"
#include "ui/shell/help_menu.h"
#include "window_state.h"

#include "services/i18n.h"
#include "support/dialog_driver.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"
#include "ui/canvas/preview_widget.h"
#include "ui_test_app.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDeadlineTimer>
#include <QFile>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QCheckBox>
#include <QTemporaryDir>
#include <QTimer>

#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <memory>

namespace vandrell {
namespace {


using testing::DialogDriver;

// Decodes the literal as UTF-8, so that expected texts with umlauts, German quotation marks or the
// middle dot compare equal to what the window shows.
QString U(const char* text) { return QString::fromUtf8(text); }

// A detector that finds one person, one vehicle and one two-wheeler, and counts its runs.
class FakeEngine : public DetectionEngine {
 public:
  // Mutable because detect is const, atomic because detect runs in a worker's thread while the
  // test thread resets and reads the count.
  mutable std::atomic<int> calls{0};
  std::vector<Detection> detect(const cv::Mat&, double, const ClassFilter& enabled) const override {
    // Counted before the filter is applied, so a run whose classes are all filtered out still
    // counts as a run.
    ++calls;
    // The order person, vehicle, bike and the boxes are relied on below: the expected status texts
    // list the classes in this order, and all three boxes fit into the 100 by 80 photo that
    // write_photo makes by default.
    std::vector<Detection> all = {{0, "person", 0.9, {10, 10, 30, 50}},
                                  {2, "vehicle", 0.8, {40, 20, 70, 40}},
                                  {1, "bike", 0.7, {5, 55, 20, 62}}};
    std::vector<Detection> out;
    for (const Detection& d : all) {
      // An unset filter lets every class through; a set one passes only the class names it
      // contains.
      if (!enabled || enabled->count(d.class_name)) out.push_back(d);
    }
    return out;
  }
  bool is_ready() const override { return true; }
};

bool wait_until_long(const std::function<bool()>& done, int ms = 20000) {
  return testing::wait_until(done, ms);
}

class PreviewTest : public ::testing::Test {
 protected:
  // Each test gets its own window with a fake engine in place of the loaded one. The run
  // environment is prepared before the window is built, and the fake is set only once the engine
  // label starts with the dot: a load ending later could put the real engine back and make the run
  // counts meaningless.
  void SetUp() override {
    ASSERT_TRUE(testing::prepare_window_run(dir_, true));
    window_ = std::make_unique<MainWindow>();
    parts_ = &window_->parts();
    // The real engine load must be over before the fake one takes its place.
    ASSERT_TRUE(wait_until_long([&] { return parts_->panel->ui().lbl_engine->text().startsWith(U("●")); }, 60000));
    fake_ = std::make_shared<FakeEngine>();
    parts_->engine->set_engine(fake_);
    // Each test starts with an empty detection cache, so its first preview has to run the fake
    // engine.
    parts_->session->clear_detections();
  }
  void TearDown() override {
    // The pointer leads into the window's own parts, so it is dropped before the window is
    // destroyed.
    parts_ = nullptr;
    window_.reset();
  }

  // Writes a single-coloured picture into the test's temporary folder and returns its path. The
  // default size of 100 by 80 holds the fake engine's boxes.
  QString write_photo(const QString& name, int width = 100, int height = 80) {
    return testing::write_flat_photo(dir_.filePath(name), width, height, QColor(200, 120, 40));
  }
  QString write_garbage(const QString& name) { return testing::write_garbage(dir_.filePath(name)); }
  // Makes the path the shown file; false when the file strip cannot show one yet.
  bool show(const QString& path) {
    // Each call appends a new list item, even for a path already listed. A test that wants to go
    // back to the same entry has to keep the item and select it again, as the test on returning to
    // a detected file does.
    auto* item = new QListWidgetItem(path);
    item->setData(Qt::UserRole, path);
    parts_->strip->ui().file_list->addItem(item);
    // Selecting the item is what makes the strip switch files. The comparison below checks that
    // the switch has already happened on return, so callers can go on without waiting.
    parts_->strip->ui().file_list->setCurrentItem(item);
    return parts_->strip->current_path() == path;
  }
  // Runs a worker to its end and returns (failure text, detections) of its one signal.
  template <typename Worker>
  std::pair<QString, std::optional<Detections>> run(Worker* worker) {
    // Both locals are captured by reference. That holds because the queued signal is delivered by
    // processEvents before this method returns; the caller still owns the worker and deletes it
    // afterwards.
    QString failure;
    std::optional<Detections> result;
    // The window serves as the context object, so a signal emitted in the worker's thread is
    // queued for the test thread instead of running the lambda over there.
    QObject::connect(worker, &Worker::finished_ok, window_.get(),
                     [&](const cv::Mat&, const cv::Mat&, const Detections& d) { result = d; });
    QObject::connect(worker, &Worker::failed, window_.get(), [&](const QString& m) { failure = m; });
    worker->start();
    EXPECT_TRUE(worker->wait(20000));
    // Waiting blocks the test thread's event loop. The queued result is delivered only here;
    // without this call both return values would stay empty.
    QApplication::processEvents();
    return {failure, result};
  }

  testing::WindowRunGlobals globals_;  // first: restored after the window is gone
  QTemporaryDir dir_;
  std::unique_ptr<MainWindow> window_;
  // Valid only between SetUp and TearDown, since it points into the window.
  const WindowParts* parts_ = nullptr;
  // Shared with the window's engine host; kept here so that tests can read and reset the run
  // count.
  std::shared_ptr<FakeEngine> fake_;
};

// Reduces detections to their class names in order, so that a comparison checks both the filtering
// and the sequence but not the boxes.
std::vector<std::string> names(const Detections& list) {
  std::vector<std::string> out;
  for (const Detection& d : list) out.push_back(d.class_name);
  return out;
}

// Changes one setting at a time against a fixed base and compares the whole key. A key that
// changes too rarely would serve stale detections from the cache; one that changes too often would
// run the model again for a mere slider move.
TEST_F(PreviewTest, DetectionKeyChangesExactlyWithWhatTheDetectionDependsOn) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  const QString path = write_photo("a.png");
  Settings base;
  base.confidence_threshold = 0.3;
  DetectionKey key = parts.pane->detection_key(path, base);
  ASSERT_EQ(key.size(), 8);
  EXPECT_EQ(key[0], path);
  EXPECT_NE(key[1].toDouble(), 0.0);

  // The flag says whether the changed settings must still give the base key.
  struct Case { const char* name; std::function<void(Settings&)> change; bool same; };
  // The threshold enters the key rounded to four decimals: 0.30004 becomes 0.3000 and matches the
  // base of 0.3, while 0.3001 stays different. Class switches leave the key alone because the
  // cached list holds all classes and is filtered afterwards. Toggled values flip whatever the
  // default is, so these cases do not depend on the defaults.
  const std::vector<Case> cases = {
      {"strength", [](Settings& s) { s.strength += 7; }, true},
      {"padding", [](Settings& s) { s.padding_percent = 40.0; }, true},
      {"method", [](Settings& s) { s.method = s.method == "blur" ? "pixelate" : "blur"; }, true},
      {"class switches", [](Settings& s) { s.anonymize_vehicle = !s.anonymize_vehicle; }, true},
      {"threshold equal at 4 places", [](Settings& s) { s.confidence_threshold = 0.30004; }, true},
      {"threshold differing at 4 places", [](Settings& s) { s.confidence_threshold = 0.3001; }, false},
      {"quality", [](Settings& s) { s.quality = s.quality == "fast" ? "normal" : "fast"; }, false},
      {"360 degrees", [](Settings& s) { s.mode_360 = !s.mode_360; }, false},
      {"head scope", [](Settings& s) { s.person_scope = PERSON_SCOPE_HEAD; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings changed = base;
    c.change(changed);
    EXPECT_EQ(parts.pane->detection_key(path, changed) == key, c.same);
  }
  // With a frame index the key differs from the one without, and from frame to frame, so
  // detections of one video frame are not taken for those of another.
  EXPECT_NE(parts.pane->detection_key(path, base, 0), key);
  EXPECT_NE(parts.pane->detection_key(path, base, 0), parts.pane->detection_key(path, base, 1));
  // The very same engine object is set again. The key still has to change, so it depends on the
  // act of setting an engine and not on which object it is.
  parts.engine->set_engine(parts.engine->engine());  // another engine
  EXPECT_NE(parts.pane->detection_key(path, base), key);
  // Taken anew after the engine change; otherwise the next comparison would differ for that reason
  // alone and prove nothing about the file time.
  key = parts.pane->detection_key(path, base);

  // A rewritten file gets a new key; a missing one counts as modified at 0.0.
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadWrite));
  // Moved back a whole hour, so the change shows however coarse the file system's time stamps are.
  // Setting the time needs an open file, and opening it for reading and writing keeps its content.
  ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
  file.close();
  EXPECT_NE(parts.pane->detection_key(path, base), key);
  const DetectionKey missing = parts.pane->detection_key(dir_.filePath("gone.png"), base);
  EXPECT_EQ(missing[1].toDouble(), 0.0);
  // Two lookups of a missing file agree, so the key contains nothing that varies from call to
  // call.
  EXPECT_EQ(missing, parts.pane->detection_key(dir_.filePath("gone.png"), base));
}

TEST_F(PreviewTest, CacheKeepsTheMostRecentlyUsedAndStoresOnlyFreshDetections) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  Settings s;
  // Drives the pane through a worker that is never started, so the made-up path and the null
  // engine are not used. The pane is handed an empty list, yet the cache later returns the
  // detections set on the worker: key and content come from the worker that emitted the signal.
  // This is why the signal is emitted with the pane as context and remember_detections is not
  // simply called.
  const auto remember = [&](const DetectionKey& key, std::optional<Detections> found) {
    auto* worker = new PreviewWorker("x.png", nullptr, s, std::nullopt, &w, std::nullopt, std::nullopt, key);
    worker->detected = std::move(found);
    QObject::connect(worker, &PreviewWorker::finished_ok, parts.pane,
                     [&parts](const cv::Mat&, const cv::Mat&, const Detections& d) { parts.pane->remember_detections(d); });
    emit worker->finished_ok(cv::Mat(), cv::Mat(), {});
    delete worker;
  };
  const auto key = [](int i) { return DetectionKey{QString::number(i)}; };
  const Detections one = {{0, "person", 0.9, {1, 1, 5, 5}}};

  remember(key(0), std::nullopt);  // cached or no detection run: nothing to store
  EXPECT_TRUE(parts.session->detections().empty());
  // Fills the cache exactly to its limit; key 0 is now the oldest entry.
  for (int i = 0; i < DETECTION_CACHE_SIZE; ++i) remember(key(i), one);
  ASSERT_EQ(parts.session->detections().size(), static_cast<std::size_t>(DETECTION_CACHE_SIZE));
  ASSERT_TRUE(parts.pane->cached_detections(key(0)).has_value());  // looked up: now the most recent
  // One entry too many. The lookup has moved key 0 to the recent end, leaving the order 1, 2, and
  // so on up to the last key, then 0, so key 1 is the one that has to go.
  remember(key(DETECTION_CACHE_SIZE), one);
  EXPECT_EQ(parts.session->detections().size(), static_cast<std::size_t>(DETECTION_CACHE_SIZE));
  EXPECT_TRUE(parts.pane->cached_detections(key(0)).has_value());
  EXPECT_FALSE(parts.pane->cached_detections(key(1)).has_value());
  EXPECT_EQ(parts.pane->cached_detections(key(DETECTION_CACHE_SIZE)), one);

  remember(key(5), Detections{});  // the same key is replaced, not doubled
  // An empty list is a real result, meaning that the detection ran and found nothing. It is stored
  // and returned as such, unlike a missing value, which stores nothing.
  EXPECT_EQ(parts.pane->cached_detections(key(5)), Detections{});
  EXPECT_EQ(std::count_if(parts.session->detections().begin(), parts.session->detections().end(),
                          [&](const auto& e) { return e.first == key(5); }),
            1);
}

TEST_F(PreviewTest, WorkerDetectsOnlyOnACacheMissAndFiltersByTheTickedClasses) {
  const QString path = write_photo("w.png");
  Settings no_vehicle;
  no_vehicle.anonymize_vehicle = false;
  // Copied from the settings with vehicles already off, so that turning off persons and bikes
  // leaves no class ticked.
  Settings by_hand = no_vehicle;
  by_hand.anonymize_person = by_hand.anonymize_bike = false;
  // A head follows the person switch and survives the filter, while the vehicle is dropped.
  // Neither box matches the fake engine's, and the fake finds no heads, so a result with a head
  // can only come from this list.
  const Detections cached = {{0, "head", 0.9, {1, 1, 9, 9}}, {2, "vehicle", 0.8, {20, 20, 40, 40}}};
  const DetectionKey key = {"k"};

  // One row gives the cached detections and the key handed to the worker, then the expected engine
  // runs, the classes shown, and whether the worker keeps a fresh list for the cache.
  struct Case {
    const char* name;
    Settings settings;
    std::optional<Detections> given;
    std::optional<DetectionKey> key;
    int calls;
    std::vector<std::string> shown;
    bool fresh;
  };
  const std::vector<Case> cases = {
      {"miss with key: all classes found, kept, filtered", no_vehicle, std::nullopt, key, 1, {"person", "bike"}, true},
      {"hit: no model run, a head counts as a person", no_vehicle, cached, key, 0, {"head"}, false},
      {"no key: the pipeline detects by itself", no_vehicle, std::nullopt, std::nullopt, 1, {"person", "bike"}, false},
      {"by hand only: nothing detected", by_hand, std::nullopt, key, 0, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake engine is shared by all cases, so its count starts again for each one.
    fake_->calls = 0;
    auto* worker = new PreviewWorker(path, fake_, c.settings, MaskSet{}, window_.get(), std::nullopt, c.given, c.key);
    const auto [failure, result] = run(worker);
    EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(names(*result), c.shown);
    EXPECT_EQ(fake_->calls.load(), c.calls);
    EXPECT_EQ(worker->detected.has_value(), c.fresh);
    if (c.fresh) {
      // The list kept for the cache is the unfiltered one and still has the vehicle that the shown
      // result lacks. Ticking vehicles later therefore needs no further model run.
      EXPECT_EQ(names(*worker->detected), (std::vector<std::string>{"person", "vehicle", "bike"}));
    }
    delete worker;
  }
}

TEST_F(PreviewTest, WorkerFailuresGiveTheirMessageOnly) {
  // The text file is never written, yet its message is about the type and not about reading: an
  // unsupported ending is turned down before the content matters. The two broken files have
  // supported endings and fail only when they are read.
  const std::vector<std::pair<QString, const char*>> cases = {
      {dir_.filePath("notes.txt"), MSG_UNSUPPORTED},
      {write_garbage("broken.jpg"), "Die Vorschau konnte nicht erstellt werden."},
      {write_garbage("broken.mp4"), "Die Vorschau konnte nicht erstellt werden."},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path.toStdString());
    auto* worker = new PreviewWorker(path, fake_, Settings{}, std::nullopt, window_.get());
    const auto [failure, result] = run(worker);
    EXPECT_EQ(failure, U(message));
    EXPECT_FALSE(result.has_value());
    delete worker;
  }
}

// Checks the frames drawn around detections, which grow on each side by a percentage of the box's
// own width and height and are then cut to the picture.
TEST_F(PreviewTest, FramesGrowByTheWindowsPaddingAndVehiclesByFiveMore) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  const cv::Mat image(800, 1000, CV_8UC3, cv::Scalar::all(0));
  const Detections input = {{2, "vehicle", 0.8, {100, 100, 200, 150}}, {0, "person", 0.9, {100, 100, 200, 300}},
                            {0, "head", 0.9, {100, 100, 200, 300}}, {0, "person", 0.9, {-5, 700, 50, 900}}};
  struct Case { double padding; std::vector<Box> want; };
  // At 15 percent the vehicle, 100 by 50, grows by 20 percent, that is 20 and 10 pixels, to 80,
  // 90, 220, 160. At 0 it still grows by 5 and 2.5 pixels: 97.5 becomes 98 and 152.5 becomes 152,
  // so halves round to the even number. The last person, 55 wide, reaches 58.25 on the right,
  // which gives 58, and its other sides are cut at 0 and 800.
  const std::vector<Case> cases = {
      {15.0, {{80, 90, 220, 160}, {85, 70, 215, 330}, {85, 70, 215, 330}, {0, 670, 58, 800}}},
      {0.0, {{95, 98, 205, 152}, {100, 100, 200, 300}, {100, 100, 200, 300}, {0, 700, 50, 800}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.padding);
    parts.panel->ui().sld_padding->setValue(static_cast<int>(c.padding));  // as the user moves it
    // Takes the slider's position over into the settings, from which the pane reads the padding.
    parts.panel->collect_settings();
    const Detections grown = parts.pane->display_detections(input, image);
    ASSERT_EQ(grown.size(), input.size());
    for (std::size_t i = 0; i < grown.size(); ++i) {
      EXPECT_EQ(grown[i].bbox, c.want[i]) << i;
      EXPECT_EQ(grown[i].class_name, input[i].class_name);
      EXPECT_EQ(grown[i].confidence, input[i].confidence);
    }
  }
  // The list passed in keeps its boxes; growing them in place would pad cached detections again on
  // every display.
  EXPECT_EQ(input[0].bbox, (Box{100, 100, 200, 150}));
}

TEST_F(PreviewTest, SummaryCountsByClassAndNamesTheExceptions) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  // The boxes of the three persons do not overlap, so deselecting one leaves the others counted.
  const Detection person{0, "person", 0.9, {10, 10, 30, 50}};
  const Detection person2{0, "person", 0.9, {60, 10, 80, 50}};
  const Detection person3{0, "person", 0.9, {35, 10, 55, 50}};
  const Detection vehicle{2, "vehicle", 0.8, {40, 55, 70, 75}};
  const Detection bike{1, "bike", 0.7, {80, 60, 95, 75}};
  const cv::Mat image(80, 100, CV_8UC3, cv::Scalar::all(0));
  struct Case { const char* name; Detections detections; const char* want; };
  // No file is shown yet, so there are no areas that could except anything and only counting,
  // order and word forms are tested. A class without a label appears under its raw name.
  const std::vector<Case> plain = {
      {"nothing", {}, "Keine Objekte in diesem Bild erkannt."},
      {"order of first occurrence", {vehicle, person, person2, bike}, "Erkannt: 1 Fahrzeug, 2 Personen, 1 Zweirad"},
      {"plurals", {vehicle, vehicle, bike, bike}, "Erkannt: 2 Fahrzeuge, 2 Zweiräder"},
      {"heads", {{0, "head", 1.0, {1, 1, 5, 5}}, {0, "head", 1.0, {6, 1, 9, 5}}}, "Erkannt: 2 Köpfe"},
      {"unlabelled class", {{7, "boat", 0.5, {1, 1, 5, 5}}}, "Erkannt: 1 boat"},
  };
  for (const Case& c : plain) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parts.pane->detection_summary(c.detections, image), U(c.want));
  }

  if (!show(write_photo("s.png"))) GTEST_SKIP() << "deselections need a shown file";
  // A reference into the session's own areas, so each deselection below takes effect on the next
  // summary without being written back.
  MaskSet& masks = *testing::shown_masks(parts);
  const auto deselect = [&](const Detection& d) { masks.toggle_ignored(d.bbox, d.class_name, image.cols, image.rows); };
  deselect(bike);
  EXPECT_EQ(parts.pane->detection_summary({person, vehicle, person2, bike}, image),
            U("Erkannt: 2 Personen, 1 Fahrzeug · 1 ausgenommen (bleibt sichtbar)"));
  // Without the image nothing can be judged as excepted.
  EXPECT_EQ(parts.pane->detection_summary({person, bike}), U("Erkannt: 1 Person, 1 Zweirad"));
  deselect(person);
  deselect(person2);
  // The bike is still deselected but is not in this list, so it does not add to the count:
  // exceptions are counted among the detections passed in, not among the stored areas.
  EXPECT_EQ(parts.pane->detection_summary({person, person2, person3}, image),
            U("Erkannt: 1 Person · 2 ausgenommen (bleibt sichtbar)"));
  deselect(person3);
  // With every listed detection excepted the text says that nothing is blurred, which differs from
  // the text for an empty list.
  EXPECT_EQ(parts.pane->detection_summary({person, person2, person3}, image),
            U("Nichts wird automatisch weichgezeichnet · 3 ausgenommen (bleibt sichtbar)"));
}

// A protection area restores the original over whatever part of a frame it
// covers: every such detection is named, not only those wholly inside.
TEST_F(PreviewTest, SummaryNamesEveryDetectionAProtectionAreaUncovers) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  parts.panel->ui().sld_padding->setValue(15);  // as the user moves it
  parts.panel->collect_settings();
  // With 15 percent padding this person covers 7 to 33 across and 4 to 56 down, the right one 57
  // to 83 across. The vehicle, with five percent more, covers 34 to 76 across and 51 to 79 down.
  const Detection left{0, "person", 0.9, {10, 10, 30, 50}};
  const Detection right{0, "person", 0.9, {60, 10, 80, 50}};
  const Detection vehicle{2, "vehicle", 0.8, {40, 55, 70, 75}};
  const cv::Mat image(80, 100, CV_8UC3, cv::Scalar::all(0));
  if (!show(write_photo("group.png", 100, 80))) GTEST_SKIP() << "protection areas need a shown file";
  struct Case { const char* name; RectMask keep; const char* want; };
  // Areas are fractions of the 100 by 80 image. The first spans 5 to 85 by 8 to 20 and crosses
  // both persons above the vehicle. The second ends at 49.6, just short of the person's lower edge
  // at 50, and still counts as excepting it. The third starts at 82, beyond the right person's box
  // at 80 but inside its padding up to 83, so that person is partly visible.
  const std::vector<Case> cases = {
      {"over both heads", {0.05, 0.1, 0.85, 0.25},
       "Erkannt: 2 Personen, 1 Fahrzeug · 2 teilweise sichtbar (Schutzbereich)"},
      {"wholly over one person", {0.05, 0.0, 0.33, 0.62},
       "Erkannt: 1 Person, 1 Fahrzeug · 1 ausgenommen (bleibt sichtbar)"},
      {"over the padding beside a person", {0.82, 0.1, 0.9, 0.3},
       "Erkannt: 2 Personen, 1 Fahrzeug · 1 teilweise sichtbar (Schutzbereich)"},
      {"away from everything", {0.9, 0.9, 1.0, 1.0}, "Erkannt: 2 Personen, 1 Fahrzeug"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the list instead of adding to it, so each case is judged by its own area alone.
    testing::shown_masks(parts)->keep_rects = {c.keep};
    EXPECT_EQ(parts.pane->detection_summary({left, right, vehicle}, image).toStdString(), U(c.want).toStdString());
  }
  set_language("en");
  testing::shown_masks(parts)->keep_rects = {cases[0].keep};
  // The same area as in the first case: the new language applies to the next summary without
  // rebuilding the window.
  EXPECT_EQ(parts.pane->detection_summary({left, right}, image),
            U("Detected: 2 people · 2 partly visible (protected area)"));
}

TEST_F(PreviewTest, PresentRecordsWhatEachFrameStandsFor) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  parts.panel->ui().sld_padding->setValue(0);
  parts.panel->collect_settings();
  const cv::Mat image(72, 128, CV_8UC3, cv::Scalar::all(0));
  // The first detection stands for a person to be blurred, the other two for persons left visible.
  // The plan entries below repeat these boxes one by one, so a mix-up between them would show.
  const Detection blur_det{0, "person", 1.0, {10, 10, 30, 60}};
  const Detection free1{0, "person", 1.0, {40, 10, 60, 60}};
  const Detection free2{0, "person", 1.0, {70, 10, 90, 60}};
  const exemption::Entry e0{1, {10, 10, 30, 60}, 1, "person", true};
  const exemption::Entry e1{2, {40, 10, 60, 60}, 2, "person", true};
  const exemption::Entry e2{3, {70, 10, 90, 60}, 3, "person", false};

  // Unplanned, from no worker at all.
  parts.pane->present(image, image, {blur_det});
  // Presented by a direct call, with no worker behind it, so the record carries no plan entry and
  // no frame number, only the box and the image size.
  ASSERT_EQ(parts.pane->shown().size(), 1u);
  EXPECT_EQ(parts.pane->shown()[0].source, blur_det.bbox);
  EXPECT_FALSE(parts.pane->shown()[0].entry.has_value());
  EXPECT_FALSE(parts.pane->shown()[0].planned);
  EXPECT_EQ(parts.pane->shown()[0].frame_width, 128);
  EXPECT_EQ(parts.pane->shown()[0].frame_height, 72);
  EXPECT_FALSE(parts.pane->shown()[0].frame) << "no video frame behind it";
  EXPECT_TRUE(parts.pane->shown_exempt().empty());

  // The pair holds the detections to blur first and those left visible second, each with its plan
  // entry. The pane lists the blurred ones, then the visible ones, and the set gives the positions
  // of the visible ones in that joint list.
  struct Case { const char* name; PlannedHeads pair; Detections detections; std::set<int> exempt;
                std::vector<std::optional<exemption::Entry>> entries; const char* summary; };
  // In the second case one blurred detection comes first, so the visible one has position 1. In
  // the third the result has two detections but the plan only one, so entries cannot be matched by
  // position: both get none, and the visible person, now at position 2, keeps its own.
  const std::vector<Case> cases = {
      {"everybody stays visible", {{}, {{free1, e1}, {free2, e2}}}, {}, {0, 1}, {e1, e2},
       "Nichts wird automatisch weichgezeichnet"},
      {"one blurred, one free", {{{blur_det, e0}}, {{free1, e1}}}, {blur_det}, {1}, {e0, e1},
       "Erkannt: 1 Person"},
      {"lengths differ: no entries for the detections", {{{blur_det, e0}}, {{free1, e1}}}, {blur_det, blur_det},
       {2}, {std::nullopt, std::nullopt, e1}, "Erkannt: 2 Personen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Never started: the plan and the frame number are set by hand and the signal is emitted here,
    // so the pane's bookkeeping is tested without any image processing.
    auto* worker = new ScrubWorker(image, fake_, Settings{}, std::nullopt, &w);
    worker->planned = c.pair;
    worker->frame_index = 17;
    QObject::connect(worker, &ScrubWorker::finished_ok, parts.pane,
                     [&parts](const cv::Mat& original, const cv::Mat& processed, const Detections& detections) {
                       parts.pane->present(original, processed, detections);
                     });
    emit worker->finished_ok(image, image, c.detections);
    delete worker;
    ASSERT_EQ(parts.pane->shown().size(), c.entries.size());
    EXPECT_EQ(parts.pane->shown_exempt(), c.exempt);
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(parts.pane->shown()[i].entry, c.entries[i]) << i;
      EXPECT_TRUE(parts.pane->shown()[i].planned) << i;
      EXPECT_EQ(parts.pane->shown()[i].frame, 17) << "the frame the worker's image is";
    }
    // Relies on the call to present just before. In the first case the list is empty, yet the text
    // is not the one for nothing found, because the frame shown is known to have persons who stay
    // visible.
    EXPECT_EQ(parts.pane->detection_summary(c.detections, image), U(c.summary));
  }
}

TEST_F(PreviewTest, StartingThePreviewDetectsOnceAndLiveRefreshesReuseTheCache) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  DialogDriver boxes;
  parts.pane->start_preview();  // empty list
  ASSERT_EQ(boxes.texts.size(), 1);
  EXPECT_EQ(boxes.texts[0], U("Bitte füge zuerst eine Datei hinzu."));

  const QString path = write_photo("p.png");
  if (!show(path)) GTEST_SKIP() << "needs a shown file";
  parts.pane->start_preview();
  // Disabled before start_preview returns, with no event processed in between, which is what lets
  // the second call below be recognised as one too many.
  EXPECT_FALSE(parts.pane->ui().btn_preview->isEnabled());
  EXPECT_EQ(parts.status->toolTip(), U("Vorschau wird erstellt…"));
  EXPECT_TRUE(testing::auto_state(parts, path).value());
  parts.pane->start_preview();  // ignored while the first runs
  ASSERT_TRUE(wait_until_long([&] { return parts.pane->ui().btn_preview->isEnabled(); }));
  EXPECT_TRUE(parts.pane->compare_active());
  // A single run also proves that the second start was ignored and not queued.
  EXPECT_EQ(fake_->calls.load(), 1);
  EXPECT_EQ(parts.session->detections().size(), 1u);
  EXPECT_EQ(parts.status->toolTip(), U("Erkannt: 1 Person, 1 Fahrzeug, 1 Zweirad · Ziehe den Trenner"));
  EXPECT_EQ(parts.pane->shown().size(), 3u);

  // Vehicle off and on again: two live previews, each from the cache.
  for (bool vehicle : {false, true}) {
    SCOPED_TRACE(vehicle);
    parts.panel->ui().chk_vehicle->setChecked(vehicle);
    EXPECT_TRUE(parts.pane->live_timer()->isActive());
    // Both conditions are needed. Before the timer fires there is no worker yet, so waiting for
    // the worker alone would succeed at once, and waiting for the timer alone would end while the
    // worker still runs.
    ASSERT_TRUE(
        wait_until_long([&] { return !parts.pane->live_timer()->isActive() && parts.pane->preview_worker() == nullptr; }));
    EXPECT_EQ(parts.pane->shown().size(), vehicle ? 3u : 2u);
  }
  EXPECT_EQ(fake_->calls.load(), 1);
  EXPECT_EQ(parts.session->detections().size(), 1u);
  EXPECT_TRUE(boxes.texts.size() == 1) << boxes.texts.join("|").toStdString();

  // A new engine (its generation raised) detects again.
  parts.engine->set_engine(parts.engine->engine());
  parts.pane->schedule_live_refresh();
  ASSERT_TRUE(wait_until_long([&] { return !parts.pane->live_timer()->isActive() && parts.pane->preview_worker() == nullptr; }));
  // The file and settings are unchanged, so only the engine change can have caused this second
  // run.
  EXPECT_EQ(fake_->calls.load(), 2);
  EXPECT_EQ(parts.session->detections().size(), 1u);  // the cache holds the new engine's only
}

// A photo deleted from its folder after it was shown still previews from the
// picture read, and the status line says the file is gone.
TEST_F(PreviewTest, APhotoGoneFromItsFolderIsSaidToBe) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  DialogDriver boxes;
  const QString path = write_photo("gone.png");
  if (!show(path)) GTEST_SKIP() << "needs a shown file";
  const QString gone = U("gone.png: Die Datei gibt es nicht mehr.");
  parts.pane->start_preview();
  ASSERT_TRUE(wait_until_long([&] { return parts.pane->ui().btn_preview->isEnabled(); }));
  // Checked while the file still exists, so that the message after the removal is known to come
  // from the removal.
  EXPECT_FALSE(parts.status->toolTip().contains(gone));
  ASSERT_TRUE(QFile::remove(path));
  parts.pane->start_preview();
  ASSERT_TRUE(wait_until_long([&] { return parts.pane->ui().btn_preview->isEnabled(); }));
  // The comparison is active although the path can no longer be read.
  EXPECT_TRUE(parts.pane->compare_active());
  EXPECT_TRUE(parts.status->toolTip().startsWith(gone)) << parts.status->toolTip().toStdString();
}

// The state of a file has three values: unset for an untouched file, false for manual areas alone,
// true for automatic detection. The first kind of edit decides between the last two.
TEST_F(PreviewTest, FirstEditDecidesTheAiStateAndResetMakesTheFileUntouched) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  const QString painted = write_photo("painted.png");
  const QString kept = write_photo("kept.png");
  const QString untouched = write_photo("untouched.png");
  if (!show(untouched)) GTEST_SKIP() << "needs a shown file";

  // A slider on a file never previewed and without areas computes nothing.
  parts.pane->schedule_live_refresh();
  EXPECT_FALSE(parts.pane->live_timer()->isActive());
  EXPECT_FALSE(testing::auto_state(parts, untouched).has_value());

  // A protection area alone switches the automatic detection on.
  ASSERT_TRUE(show(kept));
  testing::shown_masks(parts)->keep_rects.push_back({0.0, 0.0, 0.5, 0.5});
  parts.pane->schedule_live_refresh();
  EXPECT_TRUE(testing::auto_state(parts, kept).value());
  // Stops the refresh just scheduled. It would run the detection for this file and spoil the later
  // check that the engine was never called.
  parts.pane->live_timer()->stop();

  // A first brush stroke: manual areas alone, the divider centred.
  ASSERT_TRUE(show(painted));
  // Set off centre on purpose, so that the 0.5 expected below can only come from the pane centring
  // the divider.
  parts.pane->canvas()->set_split(0.2);
  testing::shown_masks(parts)->strokes.push_back({{{0.1, 0.1}, {0.4, 0.4}}, 0.05, false});
  parts.pane->schedule_live_refresh();
  EXPECT_FALSE(testing::auto_state(parts, painted).value());
  ASSERT_TRUE(wait_until_long([&] { return !parts.pane->live_timer()->isActive() && parts.pane->preview_worker() == nullptr; }));
  EXPECT_EQ(fake_->calls.load(), 0);
  EXPECT_TRUE(parts.session->detections().empty());
  EXPECT_TRUE(parts.status->toolTip().startsWith(
      U("Manuelle Bereiche angewendet – „KI-Erkennung starten“ für die Automatik")))
      << parts.status->toolTip().toStdString();
  EXPECT_DOUBLE_EQ(parts.pane->canvas()->split(), 0.5);

  // Reset: the areas emptied in place, the file untouched again and shown as
  // such; nothing is computed for it.
  parts.session->set_auto_detect(painted, true);
  MaskSet* before = testing::shown_masks(parts);
  before->ignored.push_back({{0.1, 0.1, 0.3, 0.6}, std::nullopt});
  parts.pane->reset_areas();
  // The same object as before, only emptied: pointers to the areas held elsewhere stay valid
  // across a reset.
  EXPECT_EQ(parts.strip->current_masks(), before);
  EXPECT_TRUE(before->is_empty());
  EXPECT_FALSE(testing::auto_state(parts, painted).has_value());
  EXPECT_FALSE(parts.pane->compare_active());
  EXPECT_FALSE(parts.pane->live_timer()->isActive());
  EXPECT_EQ(parts.pane->preview_worker(), nullptr);
  EXPECT_EQ(fake_->calls.load(), 0);
}

// Found but unticked classes are said as such, whether the detection ran now
// or came from the cache, and never reported as nothing found.
TEST_F(PreviewTest, SummaryNamesWhatWasFoundButIsNotTicked) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  if (!show(write_photo("street.png"))) GTEST_SKIP() << "needs a shown file";
  struct Case { const char* name; bool person, vehicle, bike; const char* want; };
  const std::vector<Case> cases = {
      {"all ticked", true, true, true, "Erkannt: 1 Person, 1 Fahrzeug, 1 Zweirad · Ziehe den Trenner"},
      {"people unticked", false, true, true,
       "Erkannt: 1 Fahrzeug, 1 Zweirad · Nicht angehakt: 1 Person · Ziehe den Trenner"},
      {"only people ticked", true, false, false,
       "Erkannt: 1 Person · Nicht angehakt: 1 Fahrzeug, 1 Zweirad · Ziehe den Trenner"},
      {"nothing ticked", false, false, false,
       "Nichts wird automatisch weichgezeichnet · Nicht angehakt: 1 Person, 1 Fahrzeug, 1 Zweirad · Ziehe den Trenner"},
  };
  // The rows share one file and one engine. The first runs the detection, and the later ones only
  // change which of the cached finds are ticked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parts.panel->ui().chk_person->setChecked(c.person);
    parts.panel->ui().chk_vehicle->setChecked(c.vehicle);
    parts.panel->ui().chk_bike->setChecked(c.bike);
    // Changing a box can schedule a live refresh. It is stopped so that the explicit start below
    // is the only preview whose status line is read.
    parts.pane->live_timer()->stop();
    parts.pane->start_preview();
    ASSERT_TRUE(
        wait_until_long([&] { return parts.pane->ui().btn_preview->isEnabled() && parts.pane->preview_worker() == nullptr; }));
    EXPECT_EQ(parts.status->full_text().toStdString(), U(c.want).toStdString());
  }
  EXPECT_EQ(fake_->calls.load(), 1) << "one detection, the rest from the cache";

  // Nothing ticked and no detection known: nothing was looked for.
  parts.session->clear_detections();
  parts.pane->start_preview();
  ASSERT_TRUE(wait_until_long([&] { return parts.pane->ui().btn_preview->isEnabled() && parts.pane->preview_worker() == nullptr; }));
  EXPECT_EQ(parts.status->full_text().toStdString(),
            U("Keine angehakten Objekte in diesem Bild erkannt. · Ziehe den Trenner").toStdString());
}

// The button is disabled while its preview runs, which hands the keyboard focus
// on; it comes back with the result, unless the user has moved it meanwhile.
TEST_F(PreviewTest, TheKeyboardFocusReturnsToThePreviewButton) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  if (!show(write_photo("focus.png"))) GTEST_SKIP() << "needs a shown file";
  w.show();
  w.activateWindow();
  // A widget has the keyboard focus only in an active window, so the checks below would fail
  // without waiting for the activation.
  ASSERT_TRUE(testing::wait_until([&] { return w.isActiveWindow(); }));
  for (const bool moved_on : {false, true}) {
    SCOPED_TRACE(moved_on ? "focus moved on meanwhile" : "focus left alone");
    parts.pane->ui().btn_preview->setFocus(Qt::TabFocusReason);
    // Empties the cache so that the second round, too, goes through a detection and not a cache
    // hit.
    parts.session->clear_detections();
    parts.pane->start_preview();
    EXPECT_FALSE(parts.pane->ui().btn_preview->hasFocus());
    // No events are processed since the start, so the result cannot have arrived yet and this
    // counts as moving on during the preview.
    if (moved_on) parts.panel->ui().chk_vehicle->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(
        wait_until_long([&] { return parts.pane->ui().btn_preview->isEnabled() && parts.pane->preview_worker() == nullptr; }));
    EXPECT_EQ(parts.pane->ui().btn_preview->hasFocus(), !moved_on);
    EXPECT_EQ(parts.panel->ui().chk_vehicle->hasFocus(), moved_on);
  }
}

TEST_F(PreviewTest, AFailedPreviewIsShownAndTheButtonUsableAgain) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  DialogDriver boxes;
  if (!show(write_garbage("bad.jpg"))) GTEST_SKIP() << "needs a shown file";
  parts.pane->start_preview();
  // Waits for the message as well as the button, so the test does not depend on which of the two
  // comes first.
  ASSERT_TRUE(wait_until_long([&] { return parts.pane->ui().btn_preview->isEnabled() && !boxes.texts.isEmpty(); }));
  const QString message = U("Die Vorschau konnte nicht erstellt werden.");
  EXPECT_EQ(boxes.texts.value(0), message);
  EXPECT_EQ(parts.status->toolTip(), message);
  // A failed run leaves no entry behind that a later preview could take for a picture without
  // finds.
  EXPECT_TRUE(parts.session->detections().empty());
}

TEST_F(PreviewTest, ALateResultOfAnotherFileIsNotDrawnOverTheShownOne) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  const QString first = write_photo("first.png");
  const QString second = write_photo("second.png");
  if (!show(first)) GTEST_SKIP() << "needs a shown file";
  parts.pane->start_preview();
  // Switches files before the event loop has run again, so the first file's result is certain to
  // be delivered after the change.
  ASSERT_TRUE(show(second));
  ASSERT_TRUE(wait_until_long([&] { return parts.pane->ui().btn_preview->isEnabled(); }));
  EXPECT_TRUE(parts.pane->shown().empty());
  EXPECT_FALSE(parts.pane->compare_active());
  EXPECT_EQ(parts.session->detections().size(), 1u);  // its detections are still remembered
}

// The spread of grey values in a rectangle of the canvas: black and white
// stripes spread wide, an anonymised stretch of them hardly at all.
int grey_spread(const QImage& shot, const QRect& area) {
  // Starting from the opposite ends lets the first pixel set both limits. An empty area would
  // return -255 and pass a check for a small spread, so callers must pass a rectangle that is not
  // empty and lies inside the picture.
  int low = 255;
  int high = 0;
  // The bottom and right of a QRect are its last row and column, not one past them, so both loops
  // include them.
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      const int grey = qGray(shot.pixel(x, y));
      low = std::min(low, grey);
      high = std::max(high, grey);
    }
  }
  return high - low;
}

// Going back to a detected file shows what its export writes: the divider
// where the user left it, the found regions anonymised on its right, the rest
// of the picture as it is, and a status line about this file.
TEST_F(PreviewTest, ReturningToADetectedFileShowsItsComparisonAgain) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  // Vertical stripes two pixels wide; the fake engine finds a person at
  // (10, 10)-(30, 50), a vehicle at (40, 20)-(70, 40) and a bike.
  cv::Mat stripes(80, 100, CV_8UC3);
  // Columns 0 and 1 are black, 2 and 3 white, 4 and 5 black again. Such fine, hard contrast
  // vanishes under anonymising but survives display untouched.
  for (int x = 0; x < stripes.cols; ++x) stripes.col(x).setTo(cv::Scalar::all((x / 2) % 2 ? 255 : 0));
  const QString photo = dir_.filePath("stripes.png");
  ASSERT_TRUE(cv::imwrite(photo.toStdString(), stripes));
  const QString video = dir_.filePath("stripes.mkv");
  // The five frames are coded losslessly and with full colour resolution, so the stripes stay as
  // sharp as in the photo. If the command fails, only the video round is left out.
  const bool have_video =
      testing::run_command("ffmpeg -v error -y -loop 1 -i '" + photo.toStdString() +
                           "' -frames:v 5 -r 10 -c:v ffv1 -pix_fmt yuv444p '" + video.toStdString() + "'") == 0;
  const QString other = write_photo("other.png");
  parts.pane->canvas()->resize(1000, 800);

  for (const QString& path : {photo, video}) {
    SCOPED_TRACE(path.toStdString());
    if (path == video && !have_video) continue;
    // Built here and not through show, because the same item has to be selected again later; show
    // would add a second one.
    auto* item = new QListWidgetItem(path);
    item->setData(Qt::UserRole, path);
    parts.strip->ui().file_list->addItem(item);
    parts.strip->ui().file_list->setCurrentItem(item);
    ASSERT_EQ(parts.strip->current_path(), path);
    parts.pane->start_preview();
    ASSERT_TRUE(wait_until_long([&] { return parts.pane->ui().btn_preview->isEnabled() && parts.pane->shown().size() == 3; }));
    // On the 100 pixel wide picture the divider stands at 5, which is exactly where the leftmost
    // find, the bike, begins.
    parts.pane->canvas()->set_split(0.05);  // everything found lies right of the divider

    ASSERT_TRUE(show(other));
    // The finds of the previous file are gone as soon as another one is selected, so no frames of
    // one picture lie over the next.
    EXPECT_TRUE(parts.pane->shown().empty());
    EXPECT_EQ(parts.status->full_text(),
              U("other.png: noch nicht erkannt – „KI-Erkennung starten“ zeigt, was weichgezeichnet wird."));
    // Only the selection changes and no preview is started; the comparison has to come back by
    // itself.
    parts.strip->ui().file_list->setCurrentItem(item);
    ASSERT_TRUE(wait_until_long([&] { return parts.pane->shown().size() == 3; }));
    EXPECT_TRUE(parts.pane->compare_active());
    EXPECT_DOUBLE_EQ(parts.pane->canvas()->split(), 0.05);
    EXPECT_TRUE(parts.status->full_text().startsWith(U("Erkannt: 1 Person, 1 Fahrzeug, 1 Zweirad")))
        << parts.status->full_text().toStdString();

    // Grabbing paints the canvas, so the checks below look at the pixels a user would see and not
    // at the stored result.
    const QImage shot = parts.pane->canvas()->grab().toImage();
    EXPECT_TRUE(parts.pane->canvas()->is_comparing());
    const QRect r = parts.pane->canvas()->image_rect();
    ASSERT_FALSE(r.isEmpty());
    // An image rectangle in canvas pixels, a margin inside so that no edge blends in.
    const auto canvas_rect = [&](int x1, int y1, int x2, int y2) {
      // Scales picture coordinates to where the canvas really draws the picture. If it filled 1000
      // by 800 from the corner, the vehicle at 40, 20, 70, 40 would be sampled from 430, 230 to
      // 670, 370.
      const double sx = r.width() / 100.0;
      const double sy = r.height() / 80.0;
      return QRect(QPoint(r.x() + int((x1 + 3) * sx), r.y() + int((y1 + 3) * sy)),
                   QPoint(r.x() + int((x2 - 3) * sx), r.y() + int((y2 - 3) * sy)));
    };
    EXPECT_LT(grey_spread(shot, canvas_rect(40, 20, 70, 40)), 60) << "the vehicle is anonymised";
    EXPECT_LT(grey_spread(shot, canvas_rect(10, 10, 30, 50)), 60) << "the person is anonymised";
    // This patch lies clear of all three found boxes, so the full contrast of the stripes must
    // remain. It also shows that the low values above come from anonymising and not from the
    // display.
    EXPECT_GT(grey_spread(shot, canvas_rect(80, 50, 98, 78)), 200) << "the rest is the picture itself";
  }
}

TEST_F(PreviewTest, PlannedFrameScalesThePlanBoxesIntoTheReducedFrame) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  // A plan with a single frame, looked up below with index 0.
  auto frames = std::make_shared<exemption::Frames>(1);
  const exemption::Entry inside{1, {9, 21, 31, 40}, 1, "person", true};
  // Lies left of the picture and partly below it, to test the clamping.
  const exemption::Entry outside{2, {-5, 1070, -1, 1100}, 2, "vehicle", false};
  const exemption::Entry switched_off{3, {100, 100, 200, 200}, 3, "bike", true};
  const exemption::Entry freed{4, {300, 300, 600, 900}, 4, "person", true};
  (*frames)[0] = {inside, outside, switched_off, freed};
  exemption::Plan plan;
  plan.frames = frames;
  // Frees the fourth entry, which must turn up on the visible side, whereas the bike, switched off
  // in the settings, must be missing from both.
  plan.exempt = {4};
  VideoAnalysis analysis;
  analysis.width = 1920;
  analysis.height = 1080;
  Settings s;
  s.anonymize_bike = false;
  const cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar::all(0));
  // The caller owns the returned worker. It is never started, as the boxes are already worked out
  // when it is created.
  std::unique_ptr<ScrubWorker> worker(parts.player->planned_scrub_worker(frame, s, plan, 0, analysis));
  ASSERT_TRUE(worker->planned.has_value());
  // Without a key the boxes of a plan do not enter the cache of detections.
  EXPECT_FALSE(worker->cache_key.has_value());
  const auto& [blur, free] = *worker->planned;
  ASSERT_EQ(blur.size(), 2u);
  // The frame is two thirds of the analysed size: 9, 21, 31, 40 become 6, 14, 20.67 and 26.67,
  // rounded to 6, 14, 21 and 27.
  EXPECT_EQ(blur[0].first, (Detection{0, "person", 1.0, {6, 14, 21, 27}}));
  EXPECT_EQ(blur[0].second, inside);
  // Scaled, this box runs from -3.3 to -0.7 across and from 713.3 to 733.3 down. It is cut to the
  // frame but keeps a width of one pixel, so the entry does not collapse to nothing.
  EXPECT_EQ(blur[1].first.bbox, (Box{0, 713, 1, 720}));
  ASSERT_EQ(free.size(), 1u);
  EXPECT_EQ(free[0].first.bbox, (Box{200, 200, 400, 600}));
  EXPECT_EQ(free[0].second, freed);
}

}  // namespace
}  // namespace vandrell
