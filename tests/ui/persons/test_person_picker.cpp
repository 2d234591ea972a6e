#include "ui/shell/main_window.h"
#include "ui/common/window_widgets.h"
#include "ui/common/window_values.h"
#include "ui/persons/analysis_worker.h"
#include "ui/export/export_panel.h"
#include "ui/files/file_session.h"
#include "ui/files/file_strip.h"
#include "ui/persons/person_picker.h"
#include "ui/preview/preview_pane.h"
#include "ui/preview/video_player.h"
#include "ui/settings/engine_host.h"
#include "ui/settings/settings_panel.h"
#include "ui/shell/help_menu.h"

#include "detect/engine_factory.h"
#include "services/i18n.h"
#include "support/dialog_driver.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"
#include "ui/canvas/preview_widget.h"
#include "ui_test_app.h"
#include "window_state.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QPointer>
#include <QProgressBar>
#include <QListWidget>
#include <QMessageBox>
#include <QSignalBlocker>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <QPushButton>
#include <QSemaphore>
#include <QSlider>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>

namespace vandrell {
namespace {


using testing::DialogDriver;

// Always the same look: every sample is one person.
class SameLook : public exemption::Reidentifier {
 public:
  std::optional<exemption::Feature> vector(const cv::Mat&, const exemption::Box&) override {
    return exemption::Feature{1.0f, 0.0f};
  }
};

// One tracked person box per frame where given; nullopt: nobody in that frame.
struct Track {
  int id;
  exemption::Box box;
  bool detected = true;
  std::string class_name = "person";
};
using FramePlan = std::vector<std::vector<Track>>;

// An analysis as `engine` would have made it of these frames.
VideoAnalysis analysis_of(const DetectionEngine* engine, const FramePlan& frames, const Settings& s, double fps = 10.0,
                          int width = 1920, int height = 1080, std::optional<FrameRange> range = std::nullopt) {
  auto analyzer = std::make_shared<exemption::ExemptionAnalyzer>(std::make_shared<SameLook>(), fps);
  const cv::Mat grey(48, 64, CV_8UC3, cv::Scalar(128, 128, 128));
  for (size_t i = 0; i < frames.size(); ++i) {
    std::vector<exemption::Tracked> tracked;
    for (const Track& t : frames[i]) tracked.push_back({t.id, t.class_name, t.box, t.detected ? 0 : 1});
    analyzer->add(static_cast<double>(i) / fps, tracked, grey);
  }
  VideoAnalysis a;
  a.analyzer = analyzer;
  a.fps = fps;
  a.width = width;
  a.height = height;
  a.signature = analysis_signature(s, engine);
  a.frame_range = range;
  return a;
}

const exemption::Box PERSON{150.0, 75.0, 300.0, 450.0};

// One person in the left half of every frame; each call waits for a permit.
class GatedEngine : public DetectionEngine {
 public:
  std::vector<Detection> detect(const cv::Mat& image, double, const ClassFilter&) const override {
    gate.acquire();
    ++calls;
    return {Detection{0, "person", 0.9, Box{0, 0, image.cols / 2, image.rows}}};
  }
  bool is_ready() const override { return true; }
  mutable QSemaphore gate;
  mutable std::atomic<int> calls{0};
};

class ExemptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::prepare_window_run(dir_, true));
    closer_ = std::make_unique<DialogDriver>();
    w_ = std::make_unique<MainWindow>();
    parts_ = &w_->parts();
  }
  void TearDown() override {
    parts_ = nullptr;
    w_.reset();
  }

  // Shows `path` as the current file with its video open, bypassing the
  // selection's own work. False when the file strip does not report it.
  bool show_video(const QString& path) {
    {
      const QSignalBlocker block(parts_->strip->ui().file_list);
      auto* item = new QListWidgetItem(QFileInfo(path).fileName());
      item->setData(Qt::UserRole, path);
      parts_->strip->ui().file_list->addItem(item);
      parts_->strip->ui().file_list->setCurrentItem(item);
    }
    if (parts_->strip->current_path() != path) return false;
    parts_->player->show_video(std::make_unique<VideoPreview>(path.toStdString()));
    return true;
  }

  Settings effective(const QString& path) { return parts_->panel->effective_settings(path); }

  // A click on a person of the video shown starts its analysis, which waits
  // at the returned engine's gate.
  std::shared_ptr<GatedEngine> start_waiting_analysis(const QString& video) {
    auto engine = std::make_shared<GatedEngine>();
    parts_->engine->set_engine(engine);
    parts_->persons->await_analysis(video, 0, PERSON, false);
    parts_->persons->start_analysis(video, effective(video));
    return engine;
  }

  // `photo` in the file list, unannounced; made the current file where `current` says so.
  void list_photo(const QString& photo, bool current) {
    auto* item = new QListWidgetItem(QFileInfo(photo).fileName());
    item->setData(Qt::UserRole, photo);
    const QSignalBlocker quiet(parts_->strip->ui().file_list);
    parts_->strip->ui().file_list->addItem(item);
    if (current) parts_->strip->ui().file_list->setCurrentItem(item);
  }

  // Until the window's own engine load has reported, so that it does not
  // replace the engine a test puts in.
  bool engine_load_over() { return testing::wait_until([&] { return !parts_->engine->loading(); }, 60000); }

  // An analysis as the window's engine now would have made it; waits for the
  // window's own load first, whose engine would not take it.
  template <class... Rest>
  VideoAnalysis make_analysis(const FramePlan& frames, const Settings& s, Rest&&... rest) {
    EXPECT_TRUE(engine_load_over());
    return analysis_of(parts_->engine->engine().get(), frames, s, std::forward<Rest>(rest)...);
  }

  testing::WindowRunGlobals globals_;  // first: restored after the window is gone
  QTemporaryDir dir_;
  std::unique_ptr<MainWindow> w_;
  const WindowParts* parts_ = nullptr;
  std::unique_ptr<DialogDriver> closer_;  // made once the application exists
  QStringList& texts() { return closer_->texts; }
};

// A clip of `Frames` frames (160 x 120, 10 fps) shown as the current file,
// with person exemption possible under its settings; skipped where the file
// strip cannot show it or the re-identification model is missing.
template <int Frames>
class ShownClipTest : public ExemptionTest {
 protected:
  void SetUp() override {
    ExemptionTest::SetUp();
    if (HasFatalFailure()) return;
    clip_ = dir_.filePath("clip.mp4");
    std::string log;
    ASSERT_TRUE(testing::make_clip(clip_.toStdString(),
                                   {.source = "testsrc",
                                    .width = 160,
                                    .height = 120,
                                    .rate = 10,
                                    .frames = Frames,
                                    .codec = "mpeg4",
                                    .options = "-pix_fmt yuv420p"},
                                   &log))
        << log;
    if (!show_video(clip_)) GTEST_SKIP() << "needs the file strip's current file";
    if (!exemption_possible(effective(clip_))) {
      GTEST_SKIP() << "the re-identification model is not in the models folder";
    }
  }

  // An engine that answers every frame at once, loaded as the window loads one.
  void answer_at_once() {
    ASSERT_TRUE(engine_load_over());
    auto engine = std::make_shared<GatedEngine>();
    engine->gate.release(1 << 20);
    parts_->engine->set_engine(engine);
  }

  // Each frame scrubbed to shows the kept person's tag as covered exactly
  // where `covered` says so.
  void expect_kept_tags(std::initializer_list<std::pair<int, bool>> frames) {
    for (const auto& [frame, covered] : frames) {
      SCOPED_TRACE(frame);
      parts_->player->on_scrub(frame / 10.0);
      ASSERT_TRUE(testing::wait_until(
          [&] { return parts_->pane->shown_frame_index() == frame && !parts_->pane->canvas()->exempt().empty(); },
          20000));
      EXPECT_EQ(parts_->pane->canvas()->exempt_covered(), covered ? parts_->pane->canvas()->exempt() : std::set<int>{});
    }
  }

  // The timeline's marks after they are made anew.
  PreviewWidget::Marks fresh_marks() {
    parts_->persons->update_timeline_marks();
    return parts_->pane->canvas()->timeline_marks();
  }

  QString clip_;
};
// Three frames: an analysis that a test holds at its gate.
using ShortClipTest = ShownClipTest<3>;
// Eleven frames: clicks on the shown video.
using ClipTest = ShownClipTest<11>;

TEST(AnalysisWorkerProgress, EveryFifthAndTheLastFrameAndStopsOnCancel) {
  testing::ui_app();
  const std::vector<std::pair<int, std::vector<qint64>>> cases = {{12, {5, 10, 12}}, {10, {5, 10}}, {3, {3}}};
  for (const auto& [total, want] : cases) {
    SCOPED_TRACE(total);
    AnalysisWorker worker("v.mp4", nullptr, Settings{});
    std::vector<qint64> got;
    QObject::connect(&worker, &AnalysisWorker::progress, [&](qint64 frame, qint64 all) {
      EXPECT_EQ(all, total);
      got.push_back(frame);
    });
    for (int f = 1; f <= total; ++f) EXPECT_TRUE(worker.on_progress(f, total));
    EXPECT_EQ(got, want);
    worker.cancel();
    EXPECT_FALSE(worker.on_progress(total, total));
  }
}

TEST(AnalysisWorkerRun, FailuresEndWithTheOneFixedText) {
  testing::ui_app();
  QTemporaryDir dir;
  const QString garbage = dir.filePath("kaputt.mp4");
  QFile f(garbage);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("not a video");
  f.close();
  // No engine loaded yet, and a file that is no video: both fail cleanly.
  AnalysisWorker worker(garbage, nullptr, Settings{});
  QString failed_path, message;
  bool other = false;
  QObject::connect(&worker, &AnalysisWorker::failed, [&](const QString& p, const QString& m) {
    failed_path = p;
    message = m;
  });
  QObject::connect(&worker, &AnalysisWorker::finished_ok, [&] { other = true; });
  QObject::connect(&worker, &AnalysisWorker::cancelled, [&] { other = true; });
  worker.start();
  ASSERT_TRUE(worker.wait(10000));
  QCoreApplication::processEvents();
  EXPECT_EQ(failed_path, garbage);
  EXPECT_EQ(message, QString::fromUtf8("Das Video konnte nicht analysiert werden."));
  EXPECT_FALSE(other);
}

TEST_F(ExemptionTest, StoredAnalysesFitByThresholdModelQualityAndRange) {
  const QString path = "/videos/a.mp4";
  Settings s;
  parts_->persons->analysis_done(path, make_analysis({{}}, s, 10.0, 1920, 1080, FrameRange{100, 400}));
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    std::optional<FrameRange> range;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"inside the range", [](Settings&) {}, FrameRange{150, 300}, true},
      {"starts before", [](Settings&) {}, FrameRange{50, 300}, false},
      {"whole video", [](Settings&) {}, std::nullopt, false},
      {"threshold below rounding", [](Settings& x) { x.confidence_threshold += 0.00001; }, FrameRange{150, 300}, true},
      {"threshold changed", [](Settings& x) { x.confidence_threshold += 0.001; }, FrameRange{150, 300}, false},
      {"quality changed", [](Settings& x) { x.quality = "hoch"; }, FrameRange{150, 300}, false},
      {"model changed", [](Settings& x) { x.detection_model = "other"; }, FrameRange{150, 300}, false},
      {"vehicle switched", [](Settings& x) { x.anonymize_vehicle = !x.anonymize_vehicle; }, FrameRange{150, 300}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings changed = s;
    c.change(changed);
    if (c.range) parts_->session->set_range(path, *c.range); else parts_->session->set_range(path, std::nullopt);
    EXPECT_EQ(parts_->persons->valid_analysis(path, changed).has_value(), c.fits);
    EXPECT_EQ(parts_->session->analyses().size(), 1u);  // an unfit analysis stays stored
  }
  // A whole-video analysis fits every range.
  parts_->persons->analysis_done(path, make_analysis({{}}, s));
  parts_->session->set_range(path, FrameRange{3, 7});
  EXPECT_TRUE(parts_->persons->valid_analysis(path, s));
  parts_->session->set_range(path, std::nullopt);
  EXPECT_TRUE(parts_->persons->valid_analysis(path, s));
  EXPECT_FALSE(parts_->persons->valid_analysis("/videos/other.mp4", s));
}

// Two engines under the same settings, as a stand-in network and the chosen
// model installed later: an analysis (and so its plans) holds only for the
// network that made it.
TEST_F(ExemptionTest, AnAnalysisHoldsOnlyForTheNetworkThatMadeIt) {
  struct NamedEngine : DetectionEngine {
    explicit NamedEngine(std::string n) : name(std::move(n)) {}
    std::vector<Detection> detect(const cv::Mat&, double, const ClassFilter&) const override { return {}; }
    bool is_ready() const override { return true; }
    std::string network() const override { return name; }
    std::string name;
  };
  ASSERT_TRUE(engine_load_over());
  const auto stand_in = std::make_shared<NamedEngine>("YOLOX yolox_nano.onnx");
  const auto chosen = std::make_shared<NamedEngine>("YOLOX yolox_s.onnx");
  const QString path = "/videos/a.mp4";
  Settings s;
  parts_->engine->set_engine(stand_in);
  parts_->session->set_anchors(path, {exemption::Anchor{1, 0.0, PERSON, "person"}});
  parts_->persons->analysis_done(path, make_analysis({{{1, PERSON}}}, s));
  ASSERT_TRUE(parts_->persons->valid_analysis(path, s));
  ASSERT_TRUE(parts_->persons->plan_for(path, s));

  parts_->engine->set_engine(chosen);
  EXPECT_FALSE(parts_->persons->valid_analysis(path, s));
  EXPECT_FALSE(parts_->persons->plan_for(path, s));
  parts_->engine->set_engine(nullptr);
  EXPECT_FALSE(parts_->persons->valid_analysis(path, s)) << "no engine: nothing to hold for";
  parts_->engine->set_engine(stand_in);
  EXPECT_TRUE(parts_->persons->valid_analysis(path, s)) << "the same network again";
}

TEST_F(ExemptionTest, AtMostThreeAnalysesOldestStoredGoesFirst) {
  Settings s;
  for (const char* p : {"a", "b", "c"}) parts_->persons->analysis_done(p, make_analysis({{}}, s));
  EXPECT_TRUE(parts_->persons->valid_analysis("a", s));  // reading does not renew
  parts_->persons->analysis_done("d", make_analysis({{}}, s));
  std::vector<QString> order;
  for (const auto& [p, a] : parts_->session->analyses()) order.push_back(p);
  EXPECT_EQ(order, (std::vector<QString>{"b", "c", "d"}));
  parts_->persons->analysis_done("b", make_analysis({{}}, s));  // re-analysed: replaced, newest
  order.clear();
  for (const auto& [p, a] : parts_->session->analyses()) order.push_back(p);
  EXPECT_EQ(order, (std::vector<QString>{"c", "d", "b"}));
}

TEST_F(ExemptionTest, PlanOnlyWithAnchorsAFittingAnalysisAndExemptionPossible) {
  Settings s;
  if (!exemption_possible(s)) GTEST_SKIP() << "the re-identification model is not in the models folder";
  const QString a = "/v/a.mp4", b = "/v/b.mp4";
  const FramePlan frames = {{{1, PERSON}}, {{1, PERSON}}};
  parts_->persons->analysis_done(a, make_analysis(frames, s));
  parts_->persons->analysis_done(b, make_analysis(frames, s));

  EXPECT_FALSE(parts_->persons->plan_for(a, s));  // no anchors
  parts_->session->set_anchors(a, {});
  EXPECT_FALSE(parts_->persons->plan_for(a, s));  // empty list
  parts_->session->set_anchors(a, {exemption::Anchor{1, 0.0, PERSON, "person"}});
  Settings off = s;
  off.anonymize_person = false;
  EXPECT_FALSE(parts_->persons->plan_for(a, off));
  Settings other = s;
  other.quality = "hoch";
  EXPECT_FALSE(parts_->persons->plan_for(a, other));
  EXPECT_FALSE(parts_->session->plan_key());  // nothing computed so far

  const auto plan = parts_->persons->plan_for(a, s);
  ASSERT_TRUE(plan);
  ASSERT_NE(plan->segments_of(1), nullptr);
  EXPECT_EQ(plan->exempt_frames(), (std::vector<bool>{true, true}));
  ASSERT_TRUE(parts_->session->plan_key());
  EXPECT_EQ(parts_->session->plan_key()->value(0), a);

  // One plan is cached for the window: switching videos recomputes it.
  parts_->session->set_anchors(b, {exemption::Anchor{2, 0.1, PERSON, "person"}});
  ASSERT_TRUE(parts_->persons->plan_for(b, s));
  EXPECT_EQ(parts_->session->plan_key()->value(0), b);
  ASSERT_TRUE(parts_->persons->plan_for(a, s));
  EXPECT_EQ(parts_->session->plan_key()->value(0), a);
  // A completed analysis empties the cache.
  parts_->persons->analysis_done("/v/c.mp4", make_analysis(frames, s));
  EXPECT_FALSE(parts_->session->plan_key());
}

TEST_F(ExemptionTest, HeadFindsOnlyADetectedPersonOfThatFrame) {
  Settings s;
  const exemption::Box head{190.0, 80.0, 260.0, 150.0};
  const VideoAnalysis a = make_analysis({{{1, PERSON}}, {{1, PERSON, false}}, {}}, s);
  const auto found = PersonPicker::person_box_for_head(a, 0, head);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, PERSON);
  EXPECT_FALSE(PersonPicker::person_box_for_head(a, 1, head));   // carried by the tracker only
  EXPECT_FALSE(PersonPicker::person_box_for_head(a, 2, head));   // nobody there
  EXPECT_FALSE(PersonPicker::person_box_for_head(a, 3, head));   // past the end
  EXPECT_FALSE(PersonPicker::person_box_for_head(a, -1, head));
  EXPECT_FALSE(PersonPicker::person_box_for_head(a, 0, exemption::Box{1500, 900, 1560, 960}));
}

TEST_F(ExemptionTest, FailureAndCancelForgetTheWaitingClickAndStoreNothing) {
  parts_->persons->await_analysis("/v/a.mp4", 3, BoxF(1, 2, 3, 4), false);
  parts_->persons->analysis_cancelled("/v/a.mp4");
  EXPECT_EQ(parts_->status->toolTip(), QString::fromUtf8("Analyse abgebrochen."));
  EXPECT_FALSE(parts_->persons->pending_anchor());
  EXPECT_TRUE(parts_->session->analyses().empty());

  const QString msg = QString::fromUtf8("Das Video konnte nicht analysiert werden.");
  parts_->persons->await_analysis("/v/a.mp4", 3, BoxF(1, 2, 3, 4), false);
  parts_->persons->analysis_failed("/v/a.mp4", msg);
  EXPECT_EQ(parts_->status->toolTip(), msg);
  EXPECT_EQ(texts(), QStringList{msg});
  EXPECT_FALSE(parts_->persons->pending_anchor());
  EXPECT_TRUE(parts_->session->analyses().empty());
  EXPECT_FALSE(parts_->progress->isVisible());
}

TEST_F(ExemptionTest, AnalysisForAnotherFileIsStoredAndItsClickTaken) {
  const Settings s = effective("/v/a.mp4");
  if (!exemption_possible(s)) GTEST_SKIP() << "the re-identification model is not in the models folder";
  parts_->persons->show_person_notice();  // once a run: over before the test
  texts().clear();
  parts_->persons->await_analysis("/v/a.mp4", 0, PERSON, false);
  parts_->persons->analysis_done("/v/a.mp4", make_analysis({{{1, PERSON}}}, s));
  EXPECT_FALSE(parts_->persons->pending_anchor());
  EXPECT_EQ(parts_->session->analyses().size(), 1u);
  EXPECT_EQ(testing::anchors_of(*parts_, "/v/a.mp4").size(), 1u) << "the click counts although the file is not shown";
  EXPECT_TRUE(texts().isEmpty());
  EXPECT_EQ(parts_->status->text(), "a.mp4: Analyse abgeschlossen.") << "no longer said to run";
  // A refusal for a file not shown names it.
  parts_->persons->await_analysis("/v/b.mp4", 0, exemption::Box{1500, 75, 1650, 450}, false);
  parts_->persons->analysis_done("/v/b.mp4", make_analysis({{{1, PERSON}}}, s));
  EXPECT_TRUE(testing::anchors_of(*parts_, "/v/b.mp4").empty());
  EXPECT_TRUE(parts_->status->toolTip().startsWith("b.mp4: ") ||
              parts_->status->text().startsWith("b.mp4: "));
}

TEST_F(ShortClipTest, ARequestDuringAnAnalysisRunsWhenItEndsUnfit) {
  const QString& clip = clip_;
  ASSERT_TRUE(engine_load_over());
  parts_->pane->live_timer()->stop();
  // A settings change asks for an analysis while one runs; a click waits for one and
  // finds the finished analysis unfit while its worker still reports running.
  for (const bool click : {false, true}) {
    SCOPED_TRACE(click ? "waiting click" : "settings change");
    auto engine = std::make_shared<GatedEngine>();
    parts_->engine->set_engine(engine);
    parts_->session->remove(clip);  // neither its analysis nor its picks
    parts_->persons->forget_pending(std::nullopt);
    if (click) {
      parts_->persons->await_analysis(clip, 0, PERSON, false);
    } else {
      parts_->session->set_anchors(clip, {exemption::Anchor{100, 0.0, PERSON, "person"}});
    }
    parts_->persons->start_analysis(clip, effective(clip));
    AnalysisWorker* first = parts_->persons->worker();
    ASSERT_TRUE(first->isRunning());
    {
      const QSignalBlocker quiet(parts_->panel->ui().sld_sensitivity);
      parts_->panel->ui().sld_sensitivity->setValue(parts_->panel->ui().sld_sensitivity->value() == 50 ? 40 : 50);
    }
    const Settings changed = effective(clip);
    if (!click) parts_->pane->live_refresh();  // what the change's refresh does: the analysis no longer fits
    EXPECT_EQ(parts_->persons->worker(), first);

    engine->gate.release(1000);
    ASSERT_TRUE(testing::wait_until([&] { return parts_->persons->worker() != first; }, 60000))
        << "the request was dropped";
    EXPECT_TRUE(parts_->persons->active());
    EXPECT_TRUE(parts_->exporter->ui().btn_cancel->isEnabled());
    ASSERT_EQ(parts_->session->analyses().size(), 1u);  // the first one is stored, with its old settings
    EXPECT_FALSE(parts_->persons->valid_analysis(clip, changed));
    EXPECT_EQ(parts_->persons->pending_anchor().has_value(), click);
    const QPointer<AnalysisWorker> second = parts_->persons->worker();
    ASSERT_TRUE(testing::wait_until([&] { return !parts_->persons->active(); }, 60000));
    EXPECT_TRUE(parts_->persons->valid_analysis(clip, changed));
    EXPECT_FALSE(parts_->persons->pending_anchor());
    EXPECT_EQ(parts_->persons->worker(), nullptr);  // fitting now: nothing further, the worker let go
    ASSERT_TRUE(testing::wait_until([&] { return second.isNull(); }, 10000));
    if (parts_->player->scrub_worker() != nullptr) parts_->player->scrub_worker()->wait(10000);
    QApplication::processEvents();
  }
}

TEST_F(ShortClipTest, AModelChangeDuringAnAnalysisRedoesItWithTheNewEngine) {
  const QString& clip = clip_;
  ASSERT_TRUE(engine_load_over());
  auto old_engine = std::make_shared<GatedEngine>();
  parts_->engine->set_engine(old_engine);
  parts_->persons->show_person_notice();  // once a run: over before the test
  texts().clear();
  // A click waits for the analysis it started.
  parts_->persons->await_analysis(clip, 0, PERSON, false);
  parts_->persons->start_analysis(clip, effective(clip));
  const QPointer<AnalysisWorker> first = parts_->persons->worker();
  ASSERT_FALSE(first.isNull());
  old_engine->gate.release(1000);
  // The analysis is over, its result not yet taken, when the user picks the
  // other model: the old result no longer fits, and the new engine is loading.
  ASSERT_TRUE(first->wait(60000));
  const int other = parts_->panel->ui().cmb_model->findData(parts_->panel->settings().detection_model == "hoch" ? "standard" : "hoch");
  ASSERT_GE(other, 0);
  parts_->panel->ui().cmb_model->setCurrentIndex(other);
  ASSERT_TRUE(parts_->engine->loading());
  const int old_calls = old_engine->calls;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return !parts_->engine->loading() && !parts_->persons->active() && parts_->persons->worker() == nullptr &&
               !parts_->persons->pending_anchor();
      },
      60000));
  if (!parts_->engine->engine()) GTEST_SKIP() << "the other model could not be loaded here";
  EXPECT_FALSE(texts().contains(QString::fromUtf8("Das Video konnte nicht analysiert werden.")));
  // Analysed anew with the new engine, for the new model.
  EXPECT_TRUE(parts_->persons->valid_analysis(clip, effective(clip)));
  EXPECT_EQ(old_engine->calls, old_calls);
}

// ---- the shown video: clicks, marks and the note ----

TEST_F(ClipTest, TimelineMarksFollowTheExemptFrames) {
  const QString& clip = clip_;
  const Settings s = effective(clip);
  const exemption::Box other{800, 100, 950, 480};
  // Frames 1-2 one person, frame 5 another: two picked persons.
  parts_->persons->analysis_done(clip, make_analysis({{}, {{1, PERSON}}, {{1, PERSON}}, {}, {}, {{2, other}}}, s));
  parts_->session->set_anchors(clip, {exemption::Anchor{1, 0.1, PERSON, "person"}, exemption::Anchor{2, 0.5, other, "person"}});
  parts_->persons->update_timeline_marks();
  // Each kept frame reaches half a frame to either side of its place on the rail.
  const PreviewWidget::Marks want = {{0.05, 0.25}, {0.45, 0.55}};
  ASSERT_EQ(parts_->pane->canvas()->timeline_marks().size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_DOUBLE_EQ(parts_->pane->canvas()->timeline_marks()[i].first, want[i].first);
    EXPECT_DOUBLE_EQ(parts_->pane->canvas()->timeline_marks()[i].second, want[i].second);
  }
  EXPECT_EQ(parts_->persons->exemption_note(),
            QString::fromUtf8(" · 2 Person(en) ausgenommen (experimentell) – bitte in der Zeitleiste prüfen"));

  // A range the analysis does not cover: no marks, the note says it is being redone.
  parts_->session->set_range(clip, FrameRange{0, 5});
  parts_->persons->analysis_done(clip, make_analysis({{{1, PERSON}}}, s, 10.0, 1920, 1080, FrameRange{2, 5}));
  parts_->persons->update_timeline_marks();
  EXPECT_TRUE(parts_->pane->canvas()->timeline_marks().empty());
  EXPECT_EQ(parts_->persons->exemption_note(), QString::fromUtf8(" · Ausnahme wird neu berechnet…"));
  // Persons off: nothing can be exempted.
  parts_->panel->ui().chk_person->setChecked(false);
  EXPECT_EQ(parts_->persons->exemption_note(),
            QString::fromUtf8(" · Person ausnehmen wirkt hier nicht – alles wird weichgezeichnet"));
  parts_->session->set_anchors(clip, {});
  EXPECT_EQ(parts_->persons->exemption_note(), QString());
}

TEST_F(ClipTest, ClickPicksAScaledPersonAndAGreenFrameReleasesIt) {
  const QString& clip = clip_;
  const Settings s = effective(clip);
  parts_->player->video()->width = 1920;  // preview frames of 1280 pixels stand for a 1920 video
  FramePlan frames(11, {{1, PERSON}});
  parts_->persons->analysis_done(clip, make_analysis(frames, s, 25.0));
  parts_->persons->show_person_notice();  // once a run: over before the test
  texts().clear();
  // The canvas already stands on frame 8; the boxes shown are still frame 5's.
  parts_->pane->canvas()->set_scrub_position(0.8);

  const ShownFrame person{"person", Box{100, 50, 200, 300}, std::nullopt, 1280, 720, false, 5};
  const ShownFrame car{"vehicle", Box{0, 0, 10, 10}, std::nullopt, 1280, 720, false, 5};
  parts_->pane->set_shown({person, car});
  EXPECT_FALSE(parts_->persons->take_detection_click(1));  // a vehicle is the canvas's to deselect
  EXPECT_FALSE(parts_->persons->take_detection_click(2));  // no such frame
  // A deselected person is the canvas's to select again; a bicycle deselected
  // at the person's place leaves the person to be picked.
  MaskSet* masks = testing::shown_masks(*parts_);
  ASSERT_NE(masks, nullptr);
  masks->toggle_ignored(person.source, "person", 1280, 720);
  EXPECT_FALSE(parts_->persons->take_detection_click(0));
  EXPECT_TRUE(testing::anchors_of(*parts_, clip).empty());
  masks->toggle_ignored(person.source, "person", 1280, 720);
  masks->toggle_ignored(person.source, "bike", 1280, 720);
  EXPECT_TRUE(parts_->persons->take_detection_click(0));
  ASSERT_EQ(testing::anchors_of(*parts_, clip).size(), 1u);
  const exemption::Anchor anchor = testing::anchors_of(*parts_, clip)[0];
  EXPECT_EQ(anchor.id, 1);
  EXPECT_EQ(anchor.box, PERSON);
  EXPECT_DOUBLE_EQ(anchor.time, 5 / 25.0);
  EXPECT_EQ(parts_->persons->next_anchor_id(), 2);
  EXPECT_FALSE(parts_->pane->canvas()->timeline_marks().empty());

  // A place where the analysis saw nobody: dropped again, its id used up.
  parts_->pane->set_shown({ShownFrame{"person", Box{1000, 500, 1100, 700}, std::nullopt, 1280, 720, false, 5}});
  EXPECT_TRUE(parts_->persons->take_detection_click(0));
  EXPECT_EQ(testing::anchors_of(*parts_, clip).size(), 1u);
  EXPECT_EQ(parts_->persons->next_anchor_id(), 3);
  EXPECT_EQ(parts_->status->toolTip(),
            QString::fromUtf8("An dieser Stelle ließ sich die Person nicht verfolgen – bitte in einem anderen Bild "
                              "noch einmal anklicken."));

  // Outside the time range: refused with a text; the range's edges are accepted.
  parts_->session->set_range(clip, FrameRange{6, 8});
  parts_->pane->set_shown({person});
  EXPECT_TRUE(parts_->persons->take_detection_click(0));
  EXPECT_TRUE(parts_->status->toolTip().startsWith(QString::fromUtf8("Dieses Bild liegt außerhalb")));
  EXPECT_EQ(testing::anchors_of(*parts_, clip).size(), 1u);
  parts_->session->set_range(clip, std::nullopt);

  // A green frame releases every anchor that frees it.
  std::vector<exemption::Anchor> more = testing::anchors_of(*parts_, clip);
  more.push_back(exemption::Anchor{7, 0.2, PERSON, "person"});
  parts_->session->set_anchors(clip, std::move(more));
  const auto plan = parts_->persons->plan_for(clip, s);
  ASSERT_TRUE(plan);
  const exemption::Entry entry = (*plan->frames)[5][0];
  parts_->pane->set_shown({ShownFrame{"person", Box{100, 50, 200, 300}, entry, 1280, 720, true, 5}});
  parts_->pane->set_shown(parts_->pane->shown(), {0});
  EXPECT_TRUE(parts_->persons->take_detection_click(0));
  EXPECT_TRUE(testing::anchors_of(*parts_, clip).empty());
  EXPECT_TRUE(parts_->pane->canvas()->timeline_marks().empty());
}

TEST_F(ClipTest, RefusedClicksSayWhyAndSetNothing) {
  const QString& clip = clip_;
  const Settings s = effective(clip);
  parts_->player->video()->width = 1920;
  // Two persons nearly in one place up to frame 7, then apart; a third one alone.
  const exemption::Box beside{160.0, 75.0, 310.0, 450.0};
  const exemption::Box apart{700.0, 75.0, 850.0, 450.0};
  const exemption::Box alone{1500.0, 75.0, 1650.0, 450.0};
  FramePlan frames(11, {{1, PERSON}, {2, beside}, {3, alone}});
  for (int f = 8; f < 11; ++f) frames[f][1].box = apart;
  parts_->persons->analysis_done(clip, make_analysis(frames, s, 25.0));
  parts_->persons->show_person_notice();  // once a run: over before the test
  texts().clear();
  parts_->pane->set_shown({ShownFrame{"person", Box{100, 50, 200, 300}, std::nullopt, 1280, 720, false, 5},
                ShownFrame{"person", Box{1000, 50, 1100, 300}, std::nullopt, 1280, 720, false, 5},
                ShownFrame{"person", Box{100, 50, 200, 300}, std::nullopt, 1280, 720, false, std::nullopt}});
  EXPECT_TRUE(parts_->persons->take_detection_click(0));
  EXPECT_TRUE(testing::anchors_of(*parts_, clip).empty());
  EXPECT_EQ(parts_->status->toolTip(),
            QString::fromUtf8("Hier steht eine weitere Person zu dicht an der angeklickten – bitte die Person in "
                              "einem anderen Bild anklicken, in dem sie frei steht, zum Beispiel bei 0:00.32."))
      << "names the first frame where they stand apart (frame 8 of 25 a second)";
  EXPECT_TRUE(parts_->persons->take_detection_click(1));
  EXPECT_EQ(testing::anchors_of(*parts_, clip).size(), 1u) << "the person standing alone is picked";
  // A result that names no frame of the video cannot be picked from.
  EXPECT_FALSE(parts_->persons->take_detection_click(2));
  EXPECT_EQ(testing::anchors_of(*parts_, clip).size(), 1u);
}

TEST_F(ClipTest, FirstClickWithoutAnalysisExplainsOnceAndWaitsForIt) {
  const QString& clip = clip_;
  // Without an engine the analysis cannot run: it fails and forgets the click.
  ASSERT_TRUE(engine_load_over());
  parts_->engine->set_engine(nullptr);
  parts_->pane->set_shown({ShownFrame{"person", Box{10, 10, 60, 100}, std::nullopt, 160, 120, false, 0}});
  EXPECT_TRUE(parts_->persons->take_detection_click(0));
  EXPECT_FALSE(texts().isEmpty()) << "the notice came first";
  ASSERT_NE(parts_->persons->worker(), nullptr);
  EXPECT_TRUE(parts_->persons->pending_anchor());
  EXPECT_TRUE(testing::wait_until([&] { return !parts_->persons->pending_anchor(); }, 10000));
  ASSERT_EQ(texts().size(), 2);
  EXPECT_TRUE(texts()[0].startsWith(QString::fromUtf8("Person ausnehmen (experimentell)\n\nVandrell verfolgt")));
  EXPECT_EQ(texts()[1], QString::fromUtf8("Das Video konnte nicht analysiert werden."));
  EXPECT_TRUE(testing::anchors_of(*parts_, clip).empty());
  // The explanation comes once per run.
  EXPECT_EQ(parts_->persons->worker(), nullptr);
  EXPECT_TRUE(parts_->persons->take_detection_click(0));
  testing::wait_until([&] { return !parts_->persons->pending_anchor(); }, 10000);
  EXPECT_EQ(texts().size(), 3);
}


TEST_F(ClipTest, AClickKeptThroughAnotherFileShownDuringItsAnalysis) {
  const QString& clip = clip_;
  QListWidgetItem* video = parts_->strip->ui().file_list->currentItem();
  auto* photo = new QListWidgetItem("photo.png");
  photo->setData(Qt::UserRole, testing::write_noise_photo(dir_.filePath("photo.png")));
  parts_->strip->ui().file_list->addItem(photo);
  ASSERT_TRUE(engine_load_over());
  auto engine = std::make_shared<GatedEngine>();
  parts_->engine->set_engine(engine);
  parts_->persons->show_person_notice();  // once a run: over before the test
  texts().clear();
  // The person in the left half of frame 5: no analysis yet, so the click waits for one.
  parts_->pane->set_shown({ShownFrame{"person", Box{0, 0, 80, 120}, std::nullopt, 160, 120, false, 5}});
  ASSERT_TRUE(parts_->persons->take_detection_click(0));
  ASSERT_TRUE(parts_->persons->pending_anchor());
  parts_->strip->ui().file_list->setCurrentItem(photo);
  engine->gate.release(1 << 20);
  ASSERT_TRUE(testing::wait_until([&] { return !parts_->persons->active(); }, 60000));
  EXPECT_FALSE(parts_->persons->pending_anchor());
  ASSERT_EQ(testing::anchors_of(*parts_, clip).size(), 1u) << parts_->status->text().toStdString();
  EXPECT_TRUE(parts_->pane->canvas()->timeline_marks().empty()) << "the photo shows no marks";

  // Back on the video: the kept person is in the timeline and in the status line.
  parts_->strip->ui().file_list->setCurrentItem(video);
  ASSERT_TRUE(testing::wait_until([&] { return parts_->player->video() != nullptr; }, 20000));
  EXPECT_TRUE(testing::wait_until([&] { return !parts_->pane->canvas()->timeline_marks().empty(); }, 20000));
  EXPECT_TRUE(testing::wait_until(
      [&] {
        return parts_->status->text().contains("1 Person(en) ausgenommen") ||
               parts_->status->toolTip().contains("1 Person(en) ausgenommen");
      },
      20000))
      << parts_->status->text().toStdString();
}

TEST_F(ClipTest, AKeptPersonUnderAnotherRegionIsNotCalledVisible) {
  const QString& clip = clip_;
  const Settings s = effective(clip);
  ASSERT_NO_FATAL_FAILURE(answer_at_once());
  // The kept person in every frame; a false two-wheeler box lies on him in
  // frame 8, and the export holds it over the five frames before (and after).
  FramePlan frames(11, {{1, PERSON}});
  frames[8].push_back(Track{2, exemption::Box{140, 65, 310, 460}, true, "bike"});
  parts_->persons->analysis_done(clip, make_analysis(frames, s));
  parts_->session->set_anchors(clip, {exemption::Anchor{1, 0.0, PERSON, "person"}});
  parts_->pane->set_compare_active(true);
  // Each frame's tag says what the export does with him there.
  ASSERT_NO_FATAL_FAILURE(expect_kept_tags({{2, false}, {8, true}, {4, true}}));
  // The timeline leaves out the same frames, by the same rule.
  const PreviewWidget::Marks marks = fresh_marks();
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_DOUBLE_EQ(marks[0].first, 0.0);
  EXPECT_DOUBLE_EQ(marks[0].second, 0.25);  // frames 0 to 2
  struct Tag {
    const char* language;
    bool covered;
    const char* text;
  };
  for (const Tag& t : {Tag{"de", false, "✓ Person – bleibt sichtbar"},
                       Tag{"de", true, "Person – hier überdeckt, wird anonymisiert"},
                       Tag{"en", false, "✓ Person – stays visible"},
                       Tag{"en", true, "Person – covered here, gets anonymized"}}) {
    set_language(t.language);
    EXPECT_EQ(detail::exempt_tag(t.covered), QString::fromUtf8(t.text)) << t.language;
  }
}

// A kept person is told visible by his head: a car over his legs leaves
// him recognisable in the export, so the tag and the timeline say visible;
// a neighbour's box over his head alone hides him, so they say covered.
TEST_F(ClipTest, AKeptPersonIsVisibleWhereHisHeadIs) {
  const QString& clip = clip_;
  const Settings s = effective(clip);
  ASSERT_NO_FATAL_FAILURE(answer_at_once());
  FramePlan frames(11, {{1, PERSON}});
  frames[1].push_back(Track{2, exemption::Box{140, 190, 310, 460}, true, "vehicle"});  // from his chest down
  // Over his head, though mostly outside his box: nobody who may have stepped into it.
  frames[10].push_back(Track{3, exemption::Box{120, 0, 280, 140}, true, "person"});
  parts_->persons->analysis_done(clip, make_analysis(frames, s));
  parts_->session->set_anchors(clip, {exemption::Anchor{1, 0.0, PERSON, "person"}});
  parts_->pane->set_compare_active(true);
  ASSERT_NO_FATAL_FAILURE(expect_kept_tags({{1, false}, {3, false}, {10, true}}));
  // Green from the start up to where the neighbour's box is held over him (frame 5 on).
  const PreviewWidget::Marks marks = fresh_marks();
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_DOUBLE_EQ(marks[0].first, 0.0);
  EXPECT_DOUBLE_EQ(marks[0].second, 0.45);  // frames 0 to 4
}

// In the head-only scope the export never frees a face that a person who is
// not kept may claim as well: there his tag says covered, as it does nowhere else.
TEST_F(ClipTest, HeadOnlyAKeptFaceAnotherPersonClaimsIsCovered) {
  const QString& clip = clip_;
  ASSERT_NO_FATAL_FAILURE(answer_at_once());
  QComboBox* scope = parts_->panel->ui().cmb_person_scope;
  const int head = scope->findData(QString::fromUtf8(PERSON_SCOPE_HEAD));
  ASSERT_GE(head, 0);
  scope->setCurrentIndex(head);
  const Settings s = effective(clip);
  ASSERT_TRUE(s.head_only());
  FramePlan frames(11, {{1, PERSON}});
  frames[1].push_back(Track{2, exemption::Box{140, 60, 310, 460}, true, "person"});  // standing where he stands
  parts_->persons->analysis_done(clip, make_analysis(frames, s));
  parts_->session->set_anchors(clip, {exemption::Anchor{1, 0.0, PERSON, "person"}});
  parts_->pane->set_compare_active(true);
  ASSERT_NO_FATAL_FAILURE(expect_kept_tags({{9, false}, {1, true}}));
}

// Removing the analysed video or emptying the list ends its analysis at once:
// the waiting click goes, nothing of the analysis is stored and nothing is
// said of it afterwards; closing the window ends it the same way.
TEST_F(ShortClipTest, AnAnalysisEndsWithItsFile) {
  ASSERT_TRUE(engine_load_over());
  parts_->pane->live_timer()->stop();
  for (const char* how : {"removed", "list emptied", "window closed"}) {
    SCOPED_TRACE(how);
    const std::string way = how;
    parts_->strip->clear_files();
    ASSERT_TRUE(show_video(clip_));
    const auto engine = start_waiting_analysis(clip_);
    ASSERT_TRUE(parts_->persons->active());
    AnalysisWorker* worker = parts_->persons->worker();
    EXPECT_EQ(parts_->status->full_text(),
              QString::fromUtf8("Analysiere clip.mp4… · Danach kannst du die Person in der Zeitleiste verfolgen."));
    EXPECT_EQ(parts_->persons->analysed_path(), clip_);
    if (way == "removed") {
      // Another file is shown meanwhile, waiting for the analysis; then the video goes.
      QListWidgetItem* video = parts_->strip->ui().file_list->currentItem();
      const QString photo = testing::write_noise_photo(dir_.filePath("photo.png"));
      list_photo(photo, true);
      parts_->pane->restore_comparison(photo, "photo.png");
      ASSERT_TRUE(parts_->status->full_text().contains("clip.mp4 wird gerade analysiert"));
      parts_->strip->remove_file(video);
      EXPECT_EQ(parts_->status->full_text(),
                QString::fromUtf8("photo.png: noch nicht erkannt – „KI-Erkennung starten“ zeigt, was weichgezeichnet "
                                  "wird."));
    } else if (way == "list emptied") {
      parts_->strip->ui().btn_clear_list->click();
    } else {
      // The analysis may still finish or be cancelled while the window waits for it.
      engine->gate.release(1 << 20);
      w_->close();
    }
    EXPECT_TRUE(way == "window closed" || worker->on_progress(1, 1000) == false) << "told to stop at once";
    EXPECT_FALSE(parts_->persons->pending_anchor());
    EXPECT_FALSE(parts_->persons->analysed_path());
    EXPECT_FALSE(parts_->status->full_text().contains("clip.mp4")) << parts_->status->full_text().toStdString();
    const QString after = parts_->status->full_text();
    engine->gate.release(1 << 20);
    ASSERT_TRUE(testing::wait_until([&] { return !parts_->persons->active(); }, 30000));
    QApplication::processEvents();
    EXPECT_EQ(parts_->status->full_text(), after) << "its end is reported nowhere";
    EXPECT_TRUE(parts_->session->analyses().empty());
    EXPECT_EQ(parts_->persons->worker(), nullptr);
    EXPECT_FALSE(parts_->exporter->ui().btn_cancel->isEnabled());
    EXPECT_TRUE(parts_->progress->isHidden());
  }
}

// The shown video goes during its analysis and a photo is shown meanwhile:
// the status has the photo wait for "a video" only while that analysis still
// winds down, and says what holds once it has ended.
TEST_F(ShortClipTest, NoFileWaitsForAnAnalysisThatEnded) {
  ASSERT_TRUE(engine_load_over());
  parts_->pane->live_timer()->stop();
  parts_->strip->clear_files();
  ASSERT_TRUE(show_video(clip_));
  const auto engine = start_waiting_analysis(clip_);
  ASSERT_TRUE(parts_->persons->active());
  QListWidgetItem* video = parts_->strip->ui().file_list->currentItem();
  const QString photo = testing::write_noise_photo(dir_.filePath("photo.png"));
  list_photo(photo, false);
  parts_->strip->remove_file(video);
  // The strip shows the photo while the worker still has to stop.
  parts_->pane->restore_comparison(photo, "photo.png");
  ASSERT_TRUE(parts_->persons->active());
  EXPECT_EQ(parts_->status->message(),
            QString::fromUtf8("photo.png: noch nicht erkannt – ein Video wird gerade analysiert; danach lässt sich "
                              "die KI-Erkennung starten."));
  engine->gate.release(1 << 20);
  ASSERT_TRUE(testing::wait_until([&] { return !parts_->persons->active(); }, 30000));
  QApplication::processEvents();
  EXPECT_EQ(parts_->status->full_text(),
            QString::fromUtf8("photo.png: noch nicht erkannt – „KI-Erkennung starten“ zeigt, was weichgezeichnet "
                              "wird."));
}

// While a video is analysed, the status line names it, also when another
// file is shown that waits for it.
TEST_F(ShortClipTest, TheAnalysedVideoIsNamedWhileAnotherFileIsShown) {
  ASSERT_TRUE(engine_load_over());
  parts_->pane->live_timer()->stop();
  const struct {
    const char* language;
    QString job, other;
  } cases[] = {
      {"de", QString::fromUtf8("Analysiere clip.mp4…"),
       QString::fromUtf8("photo.png: noch nicht erkannt – clip.mp4 wird gerade analysiert; danach lässt sich die "
                         "KI-Erkennung starten.")},
      {"en", QString::fromUtf8("Analyzing clip.mp4…"),
       QString::fromUtf8("photo.png: not detected yet – clip.mp4 is being analyzed; after that the AI detection can "
                         "be started.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    set_language(c.language);
    auto engine = std::make_shared<GatedEngine>();
    parts_->engine->set_engine(engine);
    parts_->persons->start_analysis(clip_, effective(clip_));
    ASSERT_TRUE(parts_->persons->active());
    parts_->pane->restore_comparison(dir_.filePath("photo.png"), "photo.png");
    EXPECT_EQ(parts_->status->full_text(), c.job + QString::fromUtf8(" · ") + c.other);
    // A click on the timeline or another note meanwhile keeps the job named.
    parts_->status->setText("Bild 2 / 3");
    EXPECT_EQ(parts_->status->full_text(), c.job + QString::fromUtf8(" · Bild 2 / 3"));
    engine->gate.release(1 << 20);
    ASSERT_TRUE(testing::wait_until([&] { return !parts_->persons->active(); }, 60000));
    EXPECT_FALSE(parts_->status->full_text().contains(c.job));
    parts_->session->remove(clip_);  // analysed anew in the next round
  }
}

// The user's own rectangle or brush stroke over a kept person hides him in
// the export: the tag, the count and the timeline say covered, not visible.
TEST_F(ClipTest, AKeptPersonUnderTheUsersOwnAreaIsCalledCovered) {
  const QString& clip = clip_;
  ASSERT_NO_FATAL_FAILURE(answer_at_once());
  const Settings s = effective(clip);
  parts_->persons->analysis_done(clip, make_analysis(FramePlan(11, {{1, PERSON}}), s));
  parts_->session->set_auto_detect(clip, true);  // detected before the pick, as a user does
  parts_->session->set_anchors(clip, {exemption::Anchor{1, 0.0, PERSON, "person"}});
  parts_->pane->set_compare_active(true);
  parts_->persons->update_timeline_marks();
  ASSERT_FALSE(parts_->pane->canvas()->timeline_marks().empty());
  const QString seen = QString::fromUtf8(" · 1 Person(en) ausgenommen (experimentell) – bitte in der Zeitleiste prüfen");
  EXPECT_EQ(parts_->persons->exemption_note(), seen);

  // Whether the kept box is said to be covered, each time in a frame not shown before.
  long long frame = 1;
  const auto tag_covered = [&] {
    ++frame;
    parts_->player->on_scrub(static_cast<double>(frame) / 10.0);
    EXPECT_TRUE(testing::wait_until(
        [&] { return parts_->pane->shown_frame_index() == frame && !parts_->pane->canvas()->exempt().empty(); },
        20000));
    return parts_->pane->canvas()->exempt_covered() == parts_->pane->canvas()->exempt();
  };
  EXPECT_FALSE(tag_covered());
  MaskSet* masks = testing::shown_masks(*parts_);
  ASSERT_NE(masks, nullptr);
  // PERSON stands at x 150..300, y 75..450 of 1920 x 1080.
  const struct {
    const char* name;
    std::function<void(MaskSet&)> draw;
  } areas[] = {
      {"rectangle", [](MaskSet& m) { m.rects.push_back(RectMask{0.07, 0.06, 0.16, 0.43}); }},
      {"brush stroke", [](MaskSet& m) { m.strokes.push_back(BrushStroke{{{0.117, 0.09}, {0.117, 0.40}}, 0.05, false}); }},
  };
  for (const auto& area : areas) {
    SCOPED_TRACE(area.name);
    area.draw(*masks);
    emit parts_->pane->canvas()->masks_changed();  // as the editor reports a finished shape
    ASSERT_TRUE(testing::wait_until([&] { return parts_->pane->canvas()->timeline_marks().empty(); }, 20000))
        << "the timeline still shows him kept";
    EXPECT_TRUE(tag_covered());
    // The count stays the clip's picks; that he is seen nowhere is said apart.
    EXPECT_EQ(parts_->persons->exemption_note(),
              QString::fromUtf8(" · 1 Person(en) ausgenommen, davon 1 nirgends sichtbar (experimentell) – bitte in der "
                                "Zeitleiste prüfen"));
    set_language("en");
    EXPECT_EQ(parts_->persons->exemption_note(),
              QString::fromUtf8(" · 1 person(s) kept visible, 1 of them visible nowhere (experimental) – please check on "
                                "the timeline"));
    set_language("de");
    // Taken away again: he is visible once more.
    masks->rects.clear();
    masks->strokes.clear();
    emit parts_->pane->canvas()->masks_changed();
    ASSERT_TRUE(testing::wait_until([&] { return !parts_->pane->canvas()->timeline_marks().empty(); }, 20000));
    EXPECT_FALSE(tag_covered());
    EXPECT_EQ(parts_->persons->exemption_note(), seen);
  }
}
// A kept person whom the user's rectangle covers in some frames only: the
// count stays the clip's, and the frame shown is said covered where its tag
// says so.
TEST_F(ClipTest, TheCountFollowsTheTagOfTheFrameShown) {
  const QString& clip = clip_;
  ASSERT_NO_FATAL_FAILURE(answer_at_once());
  const Settings s = effective(clip);
  // At PERSON in frames 0 to 5, then further right.
  const exemption::Box moved{900.0, 75.0, 1050.0, 450.0};
  FramePlan frames(11);
  for (size_t i = 0; i < frames.size(); ++i) frames[i] = {{1, i <= 5 ? PERSON : moved}};
  parts_->persons->analysis_done(clip, make_analysis(frames, s));
  parts_->session->set_auto_detect(clip, true);
  parts_->session->set_anchors(clip, {exemption::Anchor{1, 0.0, PERSON, "person"}});
  parts_->pane->set_compare_active(true);
  MaskSet* masks = testing::shown_masks(*parts_);
  ASSERT_NE(masks, nullptr);
  masks->rects.push_back(RectMask{0.07, 0.06, 0.16, 0.43});  // over PERSON of 1920 x 1080
  emit parts_->pane->canvas()->masks_changed();
  const QString visible = QString::fromUtf8(" · 1 Person(en) ausgenommen (experimentell) – bitte in der Zeitleiste prüfen");
  const QString covered = QString::fromUtf8(
      " · 1 Person(en) ausgenommen, davon 1 in diesem Bild überdeckt (experimentell) – bitte in der Zeitleiste prüfen");
  for (const auto& [frame, under] : {std::pair{2LL, true}, std::pair{8LL, false}, std::pair{3LL, true}}) {
    SCOPED_TRACE(frame);
    parts_->player->on_scrub(static_cast<double>(frame) / 10.0);
    ASSERT_TRUE(testing::wait_until(
        [&] { return parts_->pane->shown_frame_index() == frame && !parts_->pane->canvas()->exempt().empty(); },
        20000));
    EXPECT_EQ(parts_->pane->canvas()->exempt_covered() == parts_->pane->canvas()->exempt(), under);
    EXPECT_EQ(parts_->persons->exemption_note(), under ? covered : visible);
  }
  masks->rects.clear();
  emit parts_->pane->canvas()->masks_changed();
}
}  // namespace
}  // namespace vandrell
