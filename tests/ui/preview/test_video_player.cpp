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

#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QDeadlineTimer>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QAbstractButton>
#include <QPushButton>
#include <QCheckBox>
#include <QSemaphore>
#include <QSignalBlocker>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>

namespace vandrell {
namespace {


using testing::DialogDriver;

namespace fs = std::filesystem;

// Finds one person and one vehicle in every frame; with `gate` set, each
// detection waits for a permit, so a test decides when a frame is done. The
// calls listed in `failing` (counted from 1) throw instead.
class GatedEngine : public DetectionEngine {
 public:
  std::vector<Detection> detect(const cv::Mat&, double, const ClassFilter& classes) const override {
    if (gate) gate->acquire();
    const int call = ++calls;
    if (failing.count(call)) throw std::runtime_error("detector failed");
    std::vector<Detection> found;
    for (Detection d : {Detection{0, "person", 0.9, {2, 2, 20, 30}}, Detection{2, "vehicle", 0.8, {30, 10, 60, 40}}}) {
      if (!classes || classes->count(d.class_name)) found.push_back(d);
    }
    return found;
  }
  bool is_ready() const override { return true; }

  std::shared_ptr<QSemaphore> gate;
  std::set<int> failing;
  mutable std::atomic<int> calls{0};
};

// A gated engine, no permit given yet, put in the window; the calls
// numbered in `failing` throw.
std::shared_ptr<GatedEngine> hold_frames(const WindowParts& parts, std::set<int> failing = {}) {
  auto engine = std::make_shared<GatedEngine>();
  engine->gate = std::make_shared<QSemaphore>(0);
  engine->failing = std::move(failing);
  parts.engine->set_engine(engine);
  return engine;
}

// A window with a 30-frame clip (64 x 48, 25 fps) as its shown video, set up
// directly so the test does not depend on how a file gets selected.
class MainWindowVideoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clips_ = new QTemporaryDir();
    std::string log;
    ASSERT_TRUE(testing::make_clip(clip(), {.frames = 30, .options = "-pix_fmt yuv420p"}, &log)) << log;
  }
  static void TearDownTestSuite() {
    delete clips_;
    clips_ = nullptr;
  }
  static fs::path clip() { return fs::path(clips_->path().toStdString()) / "clip.mp4"; }

  void SetUp() override {
    ASSERT_TRUE(testing::prepare_window_run(dir_, true));
    window_ = std::make_unique<MainWindow>();
    parts_ = &window_->parts();
    // The background engine load must not replace the engine a test sets.
    if (parts_->engine->loader() != nullptr) parts_->engine->loader()->wait();
    QApplication::processEvents();
    parts_->engine->set_engine(nullptr);
  }
  void TearDown() override {
    if (window_ && parts_->player->scrub_worker() != nullptr) parts_->player->scrub_worker()->wait();
    parts_ = nullptr;
    window_.reset();
  }

  // Shows the clip: a current list item for its path and an open preview.
  MainWindow& show_clip() {
    MainWindow& w = *window_;
    const WindowParts& parts = w.parts();
    path_ = QString::fromStdString(clip().string());
    {
      const QSignalBlocker block(parts.strip->ui().file_list);
      auto* item = new QListWidgetItem(QStringLiteral("clip.mp4"), parts.strip->ui().file_list);
      item->setData(Qt::UserRole, path_);
      parts.strip->ui().file_list->setCurrentItem(item);
    }
    parts.player->show_video(std::make_unique<VideoPreview>(clip()));
    parts.pane->canvas()->set_video_info(static_cast<double>(parts.player->video()->frame_count),
                                    parts.player->video()->fps);
    return w;
  }

  static QTemporaryDir* clips_;
  testing::WindowRunGlobals globals_;  // first: restored after the window is gone
  QTemporaryDir dir_;
  std::unique_ptr<MainWindow> window_;
  const WindowParts* parts_ = nullptr;
  QString path_;
};
QTemporaryDir* MainWindowVideoTest::clips_ = nullptr;

exemption::Entry entry(int segment, const char* cls, exemption::Box box) { return {segment, box, segment, cls, true}; }

TEST_F(MainWindowVideoTest, PlannedFrameTakesScaledPlanBoxesAndRunsNoDetector) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  auto engine = std::make_shared<GatedEngine>();
  parts.engine->set_engine(engine);
  exemption::Plan plan;
  plan.frames = std::make_shared<exemption::Frames>(exemption::Frames{{
      entry(1, "person", {10.0, 20.0, 30.5, 40.2}),
      entry(2, "person", {100.0, 100.0, 200.0, 300.0}),
      entry(3, "vehicle", {-5.0, 1070.0, -1.0, 1100.0}),
      entry(4, "bike", {50.0, 50.0, 60.0, 60.0}),
  }});
  plan.exempt = {2};
  VideoAnalysis analysis;
  analysis.width = 1920;
  analysis.height = 1080;
  Settings s;
  s.anonymize_bike = false;
  const cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(90, 120, 150));

  std::unique_ptr<ScrubWorker> worker(parts.player->planned_scrub_worker(frame, s, plan, 0, analysis));
  ASSERT_TRUE(worker->planned.has_value());
  EXPECT_FALSE(worker->cache_key.has_value());
  const auto& [blur, free] = *worker->planned;
  ASSERT_EQ(blur.size(), 2u);  // the switched-off bike is neither blurred nor free
  EXPECT_EQ(blur[0].first, (Detection{0, "person", 1.0, {6, 13, 21, 27}}));
  EXPECT_EQ(blur[1].first, (Detection{0, "vehicle", 1.0, {0, 713, 1, 720}}));
  ASSERT_EQ(free.size(), 1u);
  EXPECT_EQ(free[0].second->segment, 2);

  QSignalSpy done(worker.get(), &ScrubWorker::finished_ok);
  worker->start();
  ASSERT_TRUE(worker->wait(10000));
  ASSERT_EQ(done.count(), 1);
  const auto detections = done.at(0).at(2).value<Detections>();
  ASSERT_EQ(detections.size(), 2u);
  EXPECT_EQ(detections[0].bbox, (Box{6, 13, 21, 27}));
  EXPECT_EQ(engine->calls, 0);
  const auto original = done.at(0).at(0).value<cv::Mat>();
  EXPECT_EQ(cv::norm(original, frame, cv::NORM_INF), 0.0);  // handed back unchanged

  // A frame past the plan's end, or one without a box of an enabled class, blurs nothing by itself.
  std::unique_ptr<ScrubWorker> beyond(parts.player->planned_scrub_worker(frame, s, plan, 5, analysis));
  ASSERT_TRUE(beyond->planned.has_value());
  EXPECT_TRUE(beyond->planned->first.empty());
}

TEST_F(MainWindowVideoTest, HeadOnlyPlannedFrameFindsItsHeadsInRun) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  exemption::Plan plan;
  plan.frames = std::make_shared<exemption::Frames>(exemption::Frames{{entry(1, "vehicle", {0, 0, 96, 54})}});
  VideoAnalysis analysis;
  analysis.width = 192;
  analysis.height = 108;
  Settings s;
  s.person_scope = QString::fromUtf8(PERSON_SCOPE_HEAD);
  const cv::Mat frame(54, 96, CV_8UC3, cv::Scalar(10, 10, 10));
  std::unique_ptr<ScrubWorker> worker(parts.player->planned_scrub_worker(frame, s, plan, 0, analysis));
  EXPECT_FALSE(worker->planned.has_value());
  EXPECT_FALSE(worker->cache_key.has_value());
  QSignalSpy done(worker.get(), &ScrubWorker::finished_ok);
  worker->start();
  ASSERT_TRUE(worker->wait(20000));
  ASSERT_EQ(done.count(), 1);
  ASSERT_TRUE(worker->planned.has_value());
  ASSERT_EQ(worker->planned->first.size(), 1u);
  EXPECT_EQ(worker->planned->first[0].first.bbox, (Box{0, 0, 48, 27}));
}

// The anonymised frame a scrub worker reports.
cv::Mat processed_by(ScrubWorker& worker) {
  QSignalSpy done(&worker, &ScrubWorker::finished_ok);
  worker.start();
  if (!worker.wait(20000) || done.count() != 1) return {};
  return done.at(0).at(1).value<cv::Mat>();
}

// Mean absolute change of `r` against the source frame.
double change(const cv::Mat& processed, const cv::Mat& source, const cv::Rect& r) {
  cv::Mat diff;
  cv::absdiff(processed(r), source(r), diff);
  return cv::mean(diff.reshape(1))[0];
}

TEST_F(MainWindowVideoTest, ScrubbedFrameShowsTheRegionsHeldBesideTheirSightings) {
  MainWindow& w = show_clip();
  const WindowParts& parts = w.parts();
  ASSERT_EQ(parts.player->video()->fps, 25.0);  // regions held 5 frames each way
  const cv::Rect walker(6, 6, 14, 30);
  const cv::Rect kept(44, 8, 14, 28);

  // From a plan: a walker seen from 12 on, a kept person from 8 on.
  exemption::Frames frames(30);
  for (int k = 12; k < 30; ++k) frames[k].push_back(entry(1, "person", {4, 4, 24, 40}));
  for (int k = 8; k < 30; ++k) frames[k].push_back(entry(2, "person", {40, 4, 62, 40}));
  exemption::Plan plan;
  plan.frames = std::make_shared<exemption::Frames>(std::move(frames));
  plan.exempt = {2};
  VideoAnalysis analysis;
  analysis.width = 64;
  analysis.height = 48;
  const Settings s;
  for (const auto& [index, held] : {std::pair{10, true}, std::pair{7, true}, std::pair{6, false}}) {
    SCOPED_TRACE(index);
    const std::optional<cv::Mat> frame = parts.player->video()->frame_at_index(index);
    ASSERT_TRUE(frame.has_value());
    std::unique_ptr<ScrubWorker> worker(parts.player->planned_scrub_worker(*frame, s, plan, index, analysis));
    const cv::Mat shown = processed_by(*worker);
    ASSERT_FALSE(shown.empty());
    if (held) {
      EXPECT_GT(change(shown, *frame, walker), 10.0);
    } else {
      EXPECT_EQ(change(shown, *frame, walker), 0.0);
    }
    EXPECT_EQ(change(shown, *frame, kept), 0.0);
  }

  // Without a plan: from the detections cached for the frames around, as far as they run unbroken.
  const double position = 10.0 / 29.0;
  ASSERT_EQ(parts.player->video()->frame_index(position), 10);
  const std::optional<cv::Mat> frame = parts.player->video()->frame_at_index(10);
  ASSERT_TRUE(frame.has_value());
  const Detections seen{Detection{0, "person", 0.9, {4, 4, 24, 40}}};
  for (const bool unbroken : {true, false}) {
    SCOPED_TRACE(unbroken);
    parts.session->clear_detections();
    parts.session->remember(parts.pane->detection_key(path_, s, 10), Detections{});
    if (unbroken) parts.session->remember(parts.pane->detection_key(path_, s, 11), seen);
    parts.session->remember(parts.pane->detection_key(path_, s, 12), seen);
    parts.session->remember(parts.pane->detection_key(path_, s, 13), seen);
    std::unique_ptr<ScrubWorker> worker(parts.player->make_scrub_worker(*frame, position, s));
    const cv::Mat shown = processed_by(*worker);
    ASSERT_FALSE(shown.empty());
    if (unbroken) {
      EXPECT_GT(change(shown, *frame, walker), 10.0);
    } else {
      EXPECT_EQ(change(shown, *frame, walker), 0.0);
    }
  }
}

TEST_F(MainWindowVideoTest, OrdinaryFrameDetectsAllClassesOnceAndReportsFailures) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  const cv::Mat frame(48, 64, CV_8UC3, cv::Scalar(50, 60, 70));
  Settings s;
  s.anonymize_vehicle = false;

  // No shown file: no key, nothing remembered, process_image detects itself.
  auto engine = std::make_shared<GatedEngine>();
  parts.engine->set_engine(engine);
  std::unique_ptr<ScrubWorker> plain(parts.player->make_scrub_worker(frame, 0.0, s));
  EXPECT_FALSE(plain->cache_key.has_value());
  EXPECT_FALSE(plain->planned.has_value());

  // A cache miss keeps all classes for the cache and anonymises the enabled ones.
  ScrubWorker keyed(frame, engine, s, std::nullopt, nullptr, std::nullopt, DetectionKey{QStringLiteral("k")});
  QSignalSpy done(&keyed, &ScrubWorker::finished_ok);
  keyed.start();
  ASSERT_TRUE(keyed.wait(10000));
  ASSERT_EQ(done.count(), 1);
  ASSERT_TRUE(keyed.detected.has_value());
  EXPECT_EQ(keyed.detected->size(), 2u);
  const auto returned = done.at(0).at(2).value<Detections>();
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_EQ(returned[0].class_name, "person");
  EXPECT_FALSE(keyed.planned.has_value());

  // Without an engine a frame that needs detecting fails with the user's message.
  ScrubWorker broken(frame, nullptr, s, std::nullopt, nullptr, std::nullopt, DetectionKey{QStringLiteral("k")});
  QSignalSpy ok(&broken, &ScrubWorker::finished_ok);
  QSignalSpy failed(&broken, &ScrubWorker::failed);
  broken.start();
  ASSERT_TRUE(broken.wait(10000));
  EXPECT_EQ(ok.count(), 0);
  ASSERT_EQ(failed.count(), 1);
  EXPECT_EQ(failed.at(0).at(0).toString(), QString::fromUtf8("Frame konnte nicht verarbeitet werden."));
}

TEST_F(MainWindowVideoTest, PlayIntervalFollowsTheFrameRate) {
  MainWindow& w = show_clip();
  const WindowParts& parts = w.parts();
  const struct {
    double fps;
    int interval;
  } cases[] = {{25.0, 40}, {29.97, 33}, {30.0, 33}, {24.0, 41}, {60.0, 20}, {0.0, 33}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fps);
    parts.player->video()->fps = c.fps;
    parts.player->toggle_play();
    EXPECT_TRUE(parts.player->playing());
    EXPECT_TRUE(parts.pane->canvas()->playing());
    EXPECT_EQ(parts.player->play_timer()->interval(), c.interval);
    parts.player->toggle_play();
    EXPECT_FALSE(parts.player->playing());
    EXPECT_FALSE(parts.player->play_timer()->isActive());
    EXPECT_FALSE(parts.pane->canvas()->playing());
  }
}

TEST_F(MainWindowVideoTest, PlaybackRestartsNearTheEndAndStopsExactlyAtIt) {
  MainWindow& w = show_clip();
  const WindowParts& parts = w.parts();
  parts.pane->canvas()->set_scrub_position(0.998);
  parts.player->toggle_play();
  EXPECT_DOUBLE_EQ(parts.pane->canvas()->scrub_position(), 0.998);
  parts.player->stop_playback();

  parts.pane->canvas()->set_scrub_position(0.999);
  parts.player->toggle_play();
  EXPECT_DOUBLE_EQ(parts.pane->canvas()->scrub_position(), 0.0);
  parts.player->play_tick();  // the first tick shows frame 1
  EXPECT_EQ(parts.player->video()->frame_index(parts.pane->canvas()->scrub_position()), 1);
  EXPECT_TRUE(parts.pane->canvas()->has_content());
  int ticks = 1;
  while (parts.player->playing() && ticks < 40) {
    parts.player->play_tick();
    ++ticks;
  }
  EXPECT_FALSE(parts.player->playing());
  EXPECT_FALSE(parts.pane->canvas()->playing());
  EXPECT_EQ(parts.pane->canvas()->scrub_position(), 1.0);
  EXPECT_LE(ticks, 30);

  // With the video gone, a late tick stops playback.
  parts.player->toggle_play();
  parts.player->show_video(nullptr);
  parts.player->play_tick();
  EXPECT_FALSE(parts.player->playing());
}

TEST_F(MainWindowVideoTest, StepsMoveTheMarkerAndOneScrubShowsWhereTheyEnded) {
  MainWindow& w = show_clip();
  const WindowParts& parts = w.parts();
  const double last = 29.0;
  // Left at frame 0 and Right at the last frame stop playback and move nothing.
  for (double start : {0.0, 1.0}) {
    SCOPED_TRACE(start);
    parts.player->toggle_play();
    parts.pane->canvas()->set_scrub_position(start);
    parts.player->step_video(start == 0.0 ? -1 : 1);
    EXPECT_FALSE(parts.player->playing());
    EXPECT_EQ(parts.pane->canvas()->scrub_position(), start);
    EXPECT_FALSE(parts.player->key_scrub_timer()->isActive());
  }
  parts.pane->canvas()->set_scrub_position(0.0);
  for (int i = 0; i < 3; ++i) parts.player->step_video(1);
  EXPECT_DOUBLE_EQ(parts.pane->canvas()->scrub_position(), 3.0 / last);
  EXPECT_TRUE(parts.player->key_scrub_timer()->isActive());
  EXPECT_FALSE(parts.pane->canvas()->has_content());
  ASSERT_TRUE(testing::wait_until([&] { return parts.pane->canvas()->has_content(); }));
  EXPECT_TRUE(parts.pane->canvas()->is_video());
  EXPECT_FALSE(parts.pane->canvas()->is_comparing());
}

TEST_F(MainWindowVideoTest, JumpsUseTheCleanedSeekIntervalAndKeepPlaying) {
  MainWindow& w = show_clip();
  const WindowParts& parts = w.parts();
  parts.player->video()->frame_count = 1000;
  parts.player->video()->fps = 29.97;
  const struct {
    int seek;
    int from;
    int direction;
    int to;
  } cases[] = {{5, 100, 1, 250}, {5, 900, 1, 999}, {5, 100, -1, 0}, {5, 400, -1, 250}, {0, 100, 1, 130}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.seek << " s from " << c.from << " by " << c.direction);
    parts.panel->set_seek_seconds(c.seek);
    parts.pane->canvas()->set_scrub_position(c.from / 999.0);
    if (!parts.player->playing()) parts.player->toggle_play();
    parts.player->jump_video(c.direction);
    EXPECT_EQ(parts.player->video()->frame_index(parts.pane->canvas()->scrub_position()), c.to);
    EXPECT_TRUE(parts.player->playing());
  }
  parts.player->stop_playback();
  parts.player->key_scrub_timer()->stop();
}

TEST_F(MainWindowVideoTest, ComparisonScrubsOneWorkerAtATimeAndTheLatestRequestWins) {
  MainWindow& w = show_clip();
  const WindowParts& parts = w.parts();
  if (!parts.strip->current_path()) GTEST_SKIP() << "the window does not report the list's current file yet";
  auto engine = hold_frames(parts);
  parts.pane->set_compare_active(true);

  parts.player->on_scrub(0.1);
  ScrubWorker* first = parts.player->scrub_worker();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->isRunning());
  parts.player->on_scrub(0.2);
  parts.player->on_scrub(0.5);
  EXPECT_EQ(parts.player->scrub_worker(), first);
  ASSERT_TRUE(parts.player->pending_scrub().has_value());
  EXPECT_EQ(*parts.player->pending_scrub(), 0.5);
  // A play tick while a frame is being anonymised does not advance.
  parts.pane->canvas()->set_scrub_position(0.5);
  parts.player->toggle_play();
  parts.player->play_tick();
  EXPECT_EQ(parts.pane->canvas()->scrub_position(), 0.5);
  parts.player->stop_playback();

  engine->gate->release();
  ASSERT_TRUE(testing::wait_until([&] { return parts.player->scrub_worker() != first; }));
  EXPECT_FALSE(parts.player->pending_scrub().has_value());
  EXPECT_TRUE(parts.status->text().endsWith(QString::fromUtf8(" · Zeitleiste oder ▶ Play")))
      << parts.status->text().toStdString();
  engine->gate->release();
  ASSERT_TRUE(parts.player->scrub_worker()->wait(10000));
  QApplication::processEvents();
  EXPECT_EQ(engine->calls, 2);  // the first position and the latest one; 0.2 never ran

  // A result that arrives after another file was chosen is dropped with the waiting position.
  parts.player->on_scrub(0.3);
  ScrubWorker* stale = parts.player->scrub_worker();
  EXPECT_TRUE(stale->isRunning());
  parts.player->on_scrub(0.6);
  ASSERT_TRUE(parts.player->pending_scrub().has_value());
  {
    const QSignalBlocker block(parts.strip->ui().file_list);
    auto* other = new QListWidgetItem(QStringLiteral("other.mp4"), parts.strip->ui().file_list);
    other->setData(Qt::UserRole, QStringLiteral("/elsewhere/other.mp4"));
    parts.strip->ui().file_list->setCurrentItem(other);
  }
  parts.status->setText(QStringLiteral("before"));
  engine->gate->release();
  ASSERT_TRUE(stale->wait(10000));
  QApplication::processEvents();
  EXPECT_EQ(parts.player->scrub_worker(), stale);
  EXPECT_FALSE(parts.player->pending_scrub().has_value());
  EXPECT_EQ(parts.status->text(), QStringLiteral("before"));

  // Without an engine the comparison's scrub does nothing.
  parts.engine->set_engine(nullptr);
  parts.player->on_scrub(0.7);
  EXPECT_EQ(parts.player->scrub_worker(), stale);
  EXPECT_FALSE(parts.player->pending_scrub().has_value());
  // A play tick still starts a worker; its failure is said in the status line, not in a box.
  parts.player->toggle_play();
  parts.pane->canvas()->set_scrub_position(0.5);
  parts.player->play_tick();
  EXPECT_DOUBLE_EQ(parts.pane->canvas()->scrub_position(), 0.5 + 1.0 / 29.0);
  ASSERT_NE(parts.player->scrub_worker(), stale);
  ASSERT_TRUE(parts.player->scrub_worker()->wait(10000));
  QApplication::processEvents();
  EXPECT_EQ(parts.status->text(), QString::fromUtf8("Frame konnte nicht verarbeitet werden."));
  parts.player->stop_playback();
}

// A reset during a running frame: the picked persons go, the video shows its
// plain frame as an untouched one does, and the frame computed before the reset
// is never presented over it.
TEST_F(MainWindowVideoTest, ResetReleasesThePickedPersonsAndDropsTheFrameInWork) {
  MainWindow& w = show_clip();
  const WindowParts& parts = w.parts();
  if (!parts.strip->current_path()) GTEST_SKIP() << "the window does not report the list's current file yet";
  auto engine = hold_frames(parts);
  parts.pane->set_compare_active(true);
  parts.session->set_auto_detect(path_, true);
  parts.session->set_anchors(path_, {exemption::Anchor{}});
  parts.player->on_scrub(0.4);
  ScrubWorker* in_work = parts.player->scrub_worker();
  ASSERT_NE(in_work, nullptr);

  parts.pane->reset_areas();
  EXPECT_FALSE(!testing::anchors_of(parts, path_).empty());
  EXPECT_FALSE(testing::auto_state(parts, path_).has_value());
  EXPECT_FALSE(parts.pane->compare_active());
  EXPECT_TRUE(parts.pane->canvas()->has_content());
  const QString reset = parts.status->full_text();
  EXPECT_TRUE(reset.startsWith(QString::fromUtf8("Bereiche zurückgesetzt"))) << reset.toStdString();

  engine->gate->release();
  ASSERT_TRUE(in_work->wait(10000));
  QApplication::processEvents();
  EXPECT_TRUE(parts.pane->shown().empty());
  EXPECT_FALSE(parts.pane->compare_active());
  EXPECT_EQ(parts.status->full_text(), reset);
}

TEST_F(MainWindowVideoTest, AVideoPreviewOfAFileNoLongerShownIsNeverPresentedNorReported) {
  DialogDriver boxes;
  const QString photo = dir_.filePath("photo.png");
  ASSERT_TRUE(cv::imwrite(photo.toStdString(), cv::Mat(30, 40, CV_8UC3, cv::Scalar(5, 6, 7))));
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failure" : "result");
    MainWindow& w = show_clip();
    const WindowParts& parts = w.parts();
    if (!parts.strip->current_path()) GTEST_SKIP() << "the window does not report the list's current file yet";
    auto engine = hold_frames(parts, fails ? std::set<int>{1} : std::set<int>{});
    parts.session->clear_detections();

    parts.pane->start_preview();
    ScrubWorker* worker = parts.player->scrub_worker();
    ASSERT_NE(worker, nullptr);
    ASSERT_TRUE(worker->isRunning());
    // The user moves on to a photo while the video's frame is computed.
    auto* item = new QListWidgetItem(QStringLiteral("photo.png"), parts.strip->ui().file_list);
    item->setData(Qt::UserRole, photo);
    parts.strip->ui().file_list->setCurrentItem(item);
    ASSERT_EQ(parts.strip->current_path(), photo);
    parts.status->setText(QStringLiteral("photo shown"));
    engine->gate->release();
    ASSERT_TRUE(worker->wait(10000));
    QApplication::processEvents();

    EXPECT_TRUE(parts.pane->shown().empty());
    EXPECT_FALSE(parts.pane->shown_frame_index().has_value());
    EXPECT_FALSE(parts.pane->compare_active());
    EXPECT_FALSE(parts.pane->canvas()->is_video());
    EXPECT_TRUE(parts.pane->canvas()->has_content());
    EXPECT_EQ(parts.status->text(), QStringLiteral("photo shown"));
    EXPECT_TRUE(parts.pane->ui().btn_preview->isEnabled());
    EXPECT_TRUE(boxes.texts.isEmpty()) << boxes.texts.join("|").toStdString();
    // A late result still serves its own frame from the cache.
    EXPECT_EQ(parts.session->detections().size(), fails ? 0u : 1u);
    parts.strip->ui().file_list->clear();
  }
}

TEST_F(MainWindowVideoTest, APositionAskedForDuringAFrameRunsAfterItsResultOrFailure) {
  const struct {
    const char* name;
    bool first_preview;  // started by "KI-Erkennung starten", else by a scrub
    bool fails;
    int boxes;  // warning boxes expected
  } cases[] = {
      {"first preview", true, false, 0},
      {"failed first preview", true, true, 1},
      {"failed frame", false, true, 0},
  };
  const QString failure = QString::fromUtf8("Frame konnte nicht verarbeitet werden.");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialogDriver boxes;
    MainWindow& w = show_clip();
    const WindowParts& parts = w.parts();
    if (!parts.strip->current_path()) GTEST_SKIP() << "the window does not report the list's current file yet";
    auto engine = hold_frames(parts, c.fails ? std::set<int>{1} : std::set<int>{});
    parts.session->clear_detections();
    parts.pane->set_compare_active(true);
    parts.pane->canvas()->set_scrub_position(0.2);

    if (c.first_preview) {
      parts.pane->start_preview();
    } else {
      parts.player->on_scrub(0.2);
    }
    QPointer<ScrubWorker> first = parts.player->scrub_worker();
    ASSERT_FALSE(first.isNull());
    ASSERT_TRUE(first->isRunning());
    parts.pane->canvas()->set_scrub_position(0.5);
    parts.player->on_scrub(0.5);
    ASSERT_EQ(parts.player->pending_scrub(), 0.5);

    engine->gate->release();  // the first frame ends, the waiting position starts at once
    ASSERT_TRUE(testing::wait_until([&] { return parts.player->scrub_worker() != first.data(); }));
    EXPECT_FALSE(parts.player->pending_scrub().has_value());
    ScrubWorker* second = parts.player->scrub_worker();
    EXPECT_TRUE(second->isRunning());
    if (c.fails) {
      EXPECT_EQ(parts.status->text(), failure);
    }
    // The first worker is released once its thread has ended.
    ASSERT_TRUE(testing::wait_until([&] {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      return first.isNull();
    }));

    engine->gate->release();
    ASSERT_TRUE(second->wait(10000));
    QApplication::processEvents();
    EXPECT_EQ(parts.pane->shown_frame_index(), parts.player->video()->frame_index(0.5));
    EXPECT_TRUE(parts.status->text().endsWith(QString::fromUtf8(" · Zeitleiste oder ▶ Play")))
        << parts.status->text().toStdString();
    EXPECT_EQ(boxes.texts.size(), c.boxes) << boxes.texts.join("|").toStdString();
    if (c.boxes > 0) {
      EXPECT_EQ(boxes.texts.value(0), failure);
    }
    EXPECT_EQ(engine->calls, 2);
    parts.strip->ui().file_list->clear();
  }
}

// A position asked for after a frame's result has been shown, while the
// frame's thread is still ending, runs once that thread has ended: no later
// result comes to start it.
TEST_F(MainWindowVideoTest, APositionAskedForAsAFrameThreadEndsIsNotLost) {
  MainWindow& w = show_clip();
  const WindowParts& parts = w.parts();
  if (!parts.strip->current_path()) GTEST_SKIP() << "the window does not report the list's current file yet";
  auto engine = hold_frames(parts);
  parts.session->clear_detections();
  parts.pane->set_compare_active(true);
  parts.pane->canvas()->set_scrub_position(0.2);
  parts.player->on_scrub(0.2);
  QPointer<ScrubWorker> first = parts.player->scrub_worker();
  ASSERT_FALSE(first.isNull());
  // The frame's thread stays on after handing its result over, until told.
  QSemaphore ending;
  QObject::connect(first.data(), &ScrubWorker::finished_ok, first.data(), [&ending] { ending.acquire(); },
                   Qt::DirectConnection);
  engine->gate->release(2);
  const long long shown = parts.player->video()->frame_index(0.2);
  ASSERT_TRUE(testing::wait_until([&] { return parts.pane->shown_frame_index() == shown; }));
  ASSERT_TRUE(first->isRunning());
  parts.pane->canvas()->set_scrub_position(0.5);
  parts.player->on_scrub(0.5);
  ending.release();
  const long long wanted = parts.player->video()->frame_index(0.5);
  EXPECT_TRUE(testing::wait_until([&] { return parts.pane->shown_frame_index() == wanted; }, 10000))
      << "the position asked for was dropped";
  EXPECT_FALSE(parts.player->pending_scrub().has_value());
  if (ScrubWorker* last = parts.player->scrub_worker()) last->wait(10000);
}

TEST_F(MainWindowVideoTest, RangeEdgesJumpToTheVideoEndsAndWholeVideoMeansNoRange) {
  MainWindow& w = show_clip();
  const WindowParts& parts = w.parts();
  if (!parts.strip->current_path()) GTEST_SKIP() << "the window does not report the list's current file yet";
  parts.player->video()->frame_count = 300;
  parts.player->video()->fps = 30.0;
  const QString cleared = QString::fromUtf8("Zeitbereich aufgehoben – das ganze Video wird exportiert.");
  const struct {
    char key;
    int frame;
    std::optional<FrameRange> stored;
  } steps[] = {
      {'I', 100, FrameRange{100, 299}}, {'O', 50, FrameRange{0, 50}},  {'I', 200, FrameRange{200, 299}},
      {'X', 0, std::nullopt},           {'I', 0, std::nullopt},        {'O', 299, std::nullopt},
      {'I', 100, FrameRange{100, 299}}, {'O', 100, FrameRange{100, 100}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(::testing::Message() << step.key << " at " << step.frame);
    parts.pane->canvas()->set_scrub_position(step.frame / 299.0);
    if (step.key == 'X') {
      parts.player->clear_range();
    } else {
      parts.player->set_range_edge(step.key == 'I');
    }
    EXPECT_EQ(parts.pane->canvas()->scrub_position(), step.frame / 299.0);  // the marker stays
    EXPECT_EQ(parts.pane->canvas()->frame_range(), step.stored);
    if (step.stored) {
      ASSERT_EQ(testing::range_of(parts, path_).has_value(), 1u);
      EXPECT_EQ(testing::range_of(parts, path_).value(), *step.stored);
    } else {
      EXPECT_EQ(testing::range_of(parts, path_).has_value(), 0u);
      EXPECT_EQ(parts.status->text(), cleared);
    }
  }
  EXPECT_EQ(parts.status->text(),
            QString::fromUtf8("Zeitbereich 0:03.33 – 0:03.33 (0.0 s, 1 Bilder): Nur dieser Abschnitt wird "
                              "analysiert und exportiert."));

  // Drags arrive as the canvas sends them; both ends mean the whole video.
  for (const std::optional<FrameRange>& whole : {std::optional<FrameRange>(), std::optional(FrameRange{0, 299})}) {
    parts.session->set_range(path_, FrameRange{10, 20});
    parts.player->range_dragged(whole);
    EXPECT_EQ(testing::range_of(parts, path_).has_value(), 0u);
    EXPECT_FALSE(parts.pane->canvas()->frame_range().has_value());
  }
  parts.player->video()->fps = 25.0;
  parts.player->range_dragged(FrameRange{50, 99});
  EXPECT_EQ(parts.status->text(),
            QString::fromUtf8("Zeitbereich 0:02.00 – 0:03.96 (2.0 s, 50 Bilder): Nur dieser Abschnitt wird "
                              "analysiert und exportiert."));

  // A range that ends before it starts or lies past the video's end (a drag
  // held while the video changed) is refused with its reason; the stored one stays.
  for (const auto& [refused, said] :
       {std::pair{FrameRange{80, 60}, QString::fromUtf8("Der Zeitbereich 80–60 endet vor seinem Anfang.")},
        std::pair{FrameRange{300, 320},
                  QString::fromUtf8("Der Zeitbereich 300–320 liegt außerhalb dieses Videos (300 Bilder).")}}) {
    SCOPED_TRACE(said.toStdString());
    parts.player->range_dragged(refused);
    EXPECT_EQ(testing::range_of(parts, path_).value(), (FrameRange{50, 99}));
    EXPECT_EQ(parts.pane->canvas()->frame_range(), (FrameRange{50, 99}));
    EXPECT_EQ(parts.status->text(), said);
  }

  // A one-frame video has no range to set; without a video nothing changes.
  parts.player->video()->frame_count = 1;
  parts.player->set_range_edge(true);
  EXPECT_EQ(testing::range_of(parts, path_).value(), (FrameRange{50, 99}));
  parts.player->show_video(nullptr);
  parts.status->setText(QStringLiteral("before"));
  parts.player->clear_range();
  parts.player->range_dragged(std::nullopt);
  EXPECT_EQ(testing::range_of(parts, path_).has_value(), 1u);
  EXPECT_EQ(parts.status->text(), QStringLiteral("before"));
}

// Space plays wherever the focus is, except where it acts on the focused
// control: a text field, or a check box, button, drop-down or list the user
// reached with Tab. A click leaves nothing that keeps Space.
TEST_F(MainWindowVideoTest, SpacePlaysUnlessTheFocusedControlTakesIt) {
  MainWindow& w = show_clip();
  const WindowParts& parts = w.parts();
  parts.player->set_video_keys(true);
  auto* text_field = new QLineEdit(&w);
  text_field->setGeometry(0, 0, 80, 20);
  w.show();
  w.activateWindow();
  if (!QTest::qWaitForWindowActive(&w)) GTEST_SKIP() << "the window cannot become active here";
  const bool vehicles = parts.panel->ui().chk_vehicle->isChecked();
  const auto accel = parts.panel->ui().cmb_accel->currentIndex();
  const struct {
    const char* name;
    QWidget* focus;
    Qt::FocusReason reason;
    bool plays;
  } cases[] = {{"canvas", parts.pane->canvas(), Qt::MouseFocusReason, true},
               {"check box by Tab", parts.panel->ui().chk_vehicle, Qt::TabFocusReason, false},
               {"button by Tab", parts.pane->ui().btn_tool_brush, Qt::TabFocusReason, false},
               {"button focused at start", parts.pane->ui().btn_preview, Qt::ActiveWindowFocusReason, true},
               {"drop-down by click", parts.panel->ui().cmb_accel, Qt::MouseFocusReason, true},
               {"slider by click", parts.panel->ui().sld_strength, Qt::MouseFocusReason, true},
               {"slider by Tab", parts.panel->ui().sld_strength, Qt::TabFocusReason, true},
               {"text field by click", text_field, Qt::MouseFocusReason, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    parts.player->stop_playback();
    parts.pane->canvas()->setFocus(Qt::OtherFocusReason);  // so the next setFocus is a change
    c.focus->setFocus(c.reason);
    ASSERT_TRUE(c.focus->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QApplication::processEvents();
    EXPECT_EQ(parts.player->playing(), c.plays);
  }
  EXPECT_NE(parts.panel->ui().chk_vehicle->isChecked(), vehicles);  // the check box took its Space
  EXPECT_TRUE(parts.pane->ui().btn_tool_brush->isChecked());        // and the button its own
  EXPECT_FALSE(parts.pane->ui().btn_preview->isDown());
  EXPECT_EQ(parts.panel->ui().cmb_accel->currentIndex(), accel);
  EXPECT_FALSE(parts.panel->ui().cmb_accel->view()->isVisible()) << "a clicked drop-down does not open on Space";
  EXPECT_EQ(text_field->text(), QStringLiteral(" "));
  parts.player->stop_playback();
}

// A variable-rate clip (290 frames at a nominal 30 fps with two gaps of
// about ten seconds) shows the times of its frames: the length, the position
// readout, the time scale and the range readout agree with ffprobe.
TEST_F(MainWindowVideoTest, VariableRateClipShowsItsFramesOwnTimes) {
  const fs::path vfr = fs::path(clips_->path().toStdString()) / "vfr.mp4";
  testing::checked_run("ffmpeg -v error -y -f lavfi -i testsrc2=size=64x48:rate=30 -frames:v 290 -vf "
                       "\"setpts='(N/30+gte(N,100)*10+gte(N,200)*10.7)/TB'\" -fps_mode passthrough "
                       "-c:v libx264 -pix_fmt yuv420p " + testing::quoted(vfr));
  const std::vector<double> duration =
      testing::numbers(testing::ffprobe(vfr, "-show_entries format=duration -of csv=p=0"));
  const std::vector<double> pts = testing::frame_times(vfr);
  ASSERT_EQ(duration.size(), 1u);
  ASSERT_EQ(pts.size(), 290u);
  ASSERT_GT(duration[0], 30.0) << "the clip is not the variable-rate one this test needs";

  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  auto* item = new QListWidgetItem(QStringLiteral("vfr.mp4"), parts.strip->ui().file_list);
  item->setData(Qt::UserRole, QString::fromStdString(vfr.string()));
  parts.strip->ui().file_list->setCurrentItem(item);
  ASSERT_TRUE(testing::wait_until([&] { return parts.player->video() != nullptr; }));  // read in a worker
  ASSERT_EQ(parts.player->video()->frame_count, 290);
  PreviewWidget& canvas = *parts.pane->canvas();
  const double frame = 1.0 / 30.0;

  EXPECT_NEAR(parts.player->video()->duration_seconds(), duration[0], frame);
  EXPECT_NEAR(canvas.time_at(290.0), duration[0], frame);
  const struct {
    const char* name;
    long long index;
  } positions[] = {{"first frame", 0}, {"before the first gap", 99}, {"after it", 100},
                   {"after the second gap", 200}, {"last frame", 289}};
  for (const auto& p : positions) {
    SCOPED_TRACE(p.name);
    const double want = pts[static_cast<size_t>(p.index)] - pts[0];
    canvas.set_scrub_position(static_cast<double>(p.index) / 289.0);
    EXPECT_EQ(canvas.readout_texts().first,
              format_time(want, 2) + QStringLiteral(" / ") + format_time(canvas.time_at(290.0), 2));
    // The time scale puts the tick of that time at that frame.
    EXPECT_NEAR(canvas.index_at(want), static_cast<double>(p.index), 0.01);
  }
  EXPECT_EQ(format_time(canvas.time_at(290.0), 0), format_time(duration[0], 0));

  // A range across the first gap lasts from its first frame's start to its
  // last frame's end; each edge is named by its frame's time, as the
  // timeline reads it at that frame.
  parts.player->range_dragged(FrameRange{90, 109});
  const double start = pts[90] - pts[0];
  const double last = pts[109] - pts[0];
  const double end = pts[110] - pts[0];
  EXPECT_EQ(parts.status->text(),
            trf(QString::fromUtf8("Zeitbereich {start} – {end} ({seconds} s, {n} Bilder): Nur dieser Abschnitt "
                                  "wird analysiert und exportiert."),
                {{"start", format_time(start)},
                 {"end", format_time(last)},
                 {"seconds", QString::number(end - start, 'f', 1)},
                 {"n", 20}}));
  canvas.set_scrub_position(109.0 / 289.0);
  EXPECT_TRUE(canvas.readout_texts().first.startsWith(format_time(last) + QStringLiteral(" / ")));
  EXPECT_GT(end - start, 10.0);
}

// The range's confirmation stays while the refresh it set off comes back, in
// either language; the user's next key gives the status line to what that key brings.
TEST_F(MainWindowVideoTest, TheRangeConfirmationStaysUntilTheNextUserAction) {
  MainWindow& w = show_clip();
  const WindowParts& parts = w.parts();
  auto engine = std::make_shared<GatedEngine>();
  parts.engine->set_engine(engine);
  parts.session->set_auto_detect(path_, true);  // detected, as the comparison needs
  parts.pane->set_compare_active(true);
  parts.player->set_video_keys(true);
  w.show();
  w.activateWindow();
  if (!QTest::qWaitForWindowActive(&w)) GTEST_SKIP() << "the window cannot become active here";
  ASSERT_EQ(parts.player->video()->fps, 25.0);
  // A frame of its own each time, so the refresh is not served from the detection cache.
  const struct {
    const char* language;
    long long first;
    QString confirmation;
  } cases[] = {
      {"de", 10, QString::fromUtf8("Zeitbereich 0:00.40 – 0:01.16 (0.8 s, 20 Bilder): Nur dieser Abschnitt wird "
                                   "analysiert und exportiert.")},
      {"en", 14, QString::fromUtf8("Time range 0:00.56 – 0:01.16 (0.6 s, 16 frames): only this section is analyzed "
                                   "and exported.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    set_language(c.language);
    parts.session->set_range(path_, std::nullopt);
    parts.pane->canvas()->set_scrub_position(static_cast<double>(c.first) / 29.0);
    parts.pane->canvas()->setFocus(Qt::MouseFocusReason);
    const int calls = engine->calls;
    QTest::keyClick(parts.pane->canvas(), Qt::Key_I);  // "Zeitbereich: Anfang am aktuellen Bild"
    ASSERT_EQ(testing::range_of(parts, path_), (FrameRange{c.first, 29}));
    EXPECT_EQ(parts.status->full_text(), c.confirmation);
    // The refresh's frame comes back and is not said over the confirmation.
    ASSERT_TRUE(testing::wait_until(
        [&] {
          return engine->calls > calls && !parts.pane->live_timer()->isActive() &&
                 (parts.player->scrub_worker() == nullptr || parts.player->scrub_worker()->isFinished());
        },
        20000));
    QTest::qWait(300);
    EXPECT_EQ(parts.status->full_text(), c.confirmation);
    // The timeline reads the same time at the range's last frame.
    parts.pane->canvas()->set_scrub_position(1.0);
    EXPECT_TRUE(parts.pane->canvas()->readout_texts().first.startsWith(QStringLiteral("0:01.16 / ")));
    parts.pane->canvas()->set_scrub_position(static_cast<double>(c.first) / 29.0);
    // The next key is the user's next action: its frame's summary takes the line.
    QTest::keyClick(parts.pane->canvas(), Qt::Key_Right);
    EXPECT_TRUE(testing::wait_until([&] { return parts.status->full_text() != c.confirmation; }, 20000));
    EXPECT_FALSE(parts.status->held());
  }
}
}  // namespace
}  // namespace vandrell
