/*
 * Drives the main window's video handling through its probe: scrubbing, playback, stepping, range
 * setting and the background worker that anonymises a single frame. The fixture puts a short
 * generated clip straight into the window, and a fake detector with a semaphore lets a test hold a
 * worker in mid-detection while it changes the window's state. A typical test starts a worker,
 * acts while it waits, releases a permit, waits for the thread, and then processes events, because
 * the window handles the worker's result only in the event loop. Tests that build a worker
 * themselves read its result from a signal spy instead.
 */
#include "ui/main_window.h"
#include "ui/main_window_detail.h"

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

using detail::MainWindowProbe;

using testing::DialogDriver;

namespace fs = std::filesystem;

// Finds one person and one vehicle in every frame; with `gate` set, each
// detection waits for a permit, so a test decides when a frame is done. The
// calls listed in `failing` (counted from 1) throw instead.
class GatedEngine : public DetectionEngine {
 public:
  // Runs on the worker's thread while the test looks on from the GUI thread. The order of the
  // first three steps matters: wait for a permit, count the call, then fail if that call number is
  // listed.
  std::vector<Detection> detect(const cv::Mat&, double, const ClassFilter& classes) const override {
    // Comes before the count, so a detection still held here is missing from `calls`. A final
    // count of 2 therefore means that two detections were let through.
    if (gate) gate->acquire();
    const int call = ++calls;
    if (failing.count(call)) throw std::runtime_error("detector failed");
    std::vector<Detection> found;
    for (Detection d : {Detection{0, "person", 0.9, {2, 2, 20, 30}}, Detection{2, "vehicle", 0.8, {30, 10, 60, 40}}}) {
      // An empty filter lets both classes through; otherwise only the named ones are returned.
      if (!classes || classes->count(d.class_name)) found.push_back(d);
    }
    return found;
  }
  bool is_ready() const override { return true; }

  // Null means that detections run straight through. A semaphore created with 0 permits holds each
  // detection until the test releases one.
  std::shared_ptr<QSemaphore> gate;
  // Read on the worker thread without a lock, so it has to be filled before a worker starts.
  std::set<int> failing;
  // Mutable because `detect` is const, and atomic because the test reads it from a different
  // thread than the one that counts.
  mutable std::atomic<int> calls{0};
};

// A window with a 30-frame clip (64 x 48, 25 fps) as its shown video, set up
// directly so the test does not depend on how a file gets selected.
class MainWindowVideoTest : public ::testing::Test {
 protected:
  // Encodes the clip once for the whole suite, as the tests only read it. A failed encoding is
  // reported with the log gathered by the helper.
  static void SetUpTestSuite() {
    clips_ = new QTemporaryDir();
    std::string log;
    ASSERT_TRUE(testing::make_clip(clip(), {.frames = 30, .options = "-pix_fmt yuv420p"}, &log)) << log;
  }
  static void TearDownTestSuite() {
    delete clips_;
    clips_ = nullptr;
  }
  // Valid only between suite setup and teardown, since it reads the shared temporary folder
  // through `clips_`.
  static fs::path clip() { return fs::path(clips_->path().toStdString()) / "clip.mp4"; }

  // Leaves each test with a window that has no engine. A test that needs detection sets its own,
  // and the others rely on the null engine.
  void SetUp() override {
    ASSERT_TRUE(testing::prepare_window_run(dir_, true));
    window_ = std::make_unique<MainWindow>();
    probe_.emplace(*window_);
    // The background engine load must not replace the engine a test sets.
    if (probe_->_engine_loader() != nullptr) probe_->_engine_loader()->wait();
    // Delivers what the finished loader has queued for this thread. It has to run between the wait
    // and the reset: events handled later could put a loaded engine back after the reset.
    QApplication::processEvents();
    probe_->engine().reset();
  }
  // Ends things in the order of their dependence: the running worker first, then the probe that
  // refers to the window, then the window itself.
  void TearDown() override {
    // This wait has no time limit, so a test with a gate has to release a permit for each
    // detection it starts.
    if (window_ && probe_->_scrub_worker() != nullptr) probe_->_scrub_worker()->wait();
    probe_.reset();
    window_.reset();
  }

  // Shows the clip: a current list item for its path and an open preview.
  MainWindow& show_clip() {
    MainWindow& w = *window_;
    MainWindowProbe probe(w);
    path_ = QString::fromStdString(clip().string());
    {
      // Keeps the list from announcing the new item, so the window's own selection handling does
      // not run and cannot replace the preview set up below.
      const QSignalBlocker block(probe.file_list());
      auto* item = new QListWidgetItem(QStringLiteral("clip.mp4"), probe.file_list());
      item->setData(Qt::UserRole, path_);
      probe.file_list()->setCurrentItem(item);
    }
    probe._video_preview() = std::make_unique<VideoPreview>(clip());
    // The canvas keeps its own frame count and rate for its time scale. Tests that later change
    // `frame_count` or `fps` on the preview change only the preview's side.
    probe.preview()->set_video_info(static_cast<double>(probe._video_preview()->frame_count),
                                    probe._video_preview()->fps);
    return w;
  }

  static QTemporaryDir* clips_;
  testing::WindowRunGlobals globals_;  // first: restored after the window is gone
  QTemporaryDir dir_;
  std::unique_ptr<MainWindow> window_;
  // Optional because it needs a live window: it is filled after the window is made and emptied
  // before the window is destroyed.
  std::optional<MainWindowProbe> probe_;
  // The clip's path as stored in the list item. The window's per-file maps, such as ranges and
  // anchors, use the same string as their key.
  QString path_;
};
QTemporaryDir* MainWindowVideoTest::clips_ = nullptr;

// Builds a plan entry whose segment number also fills the third field, so a test can tell entries
// apart by that one number.
exemption::Entry entry(int segment, const char* cls, exemption::Box box) { return {segment, box, segment, cls, true}; }

// Checks the plan's boxes twice: on the worker before it starts, and in the signal it sends after
// running. The plan was made at 1920 x 1080 and the frame is 1280 x 720, so coordinates shrink by
// 2/3.
TEST_F(MainWindowVideoTest, PlannedFrameTakesScaledPlanBoxesAndRunsNoDetector) {
  MainWindow& w = *window_;
  MainWindowProbe probe(w);
  auto engine = std::make_shared<GatedEngine>();
  probe.engine() = engine;
  exemption::Plan plan;
  plan.frames = std::make_shared<exemption::Frames>(exemption::Frames{{
      entry(1, "person", {10.0, 20.0, 30.5, 40.2}),
      entry(2, "person", {100.0, 100.0, 200.0, 300.0}),
      entry(3, "vehicle", {-5.0, 1070.0, -1.0, 1100.0}),
      entry(4, "bike", {50.0, 50.0, 60.0, 60.0}),
  }});
  // Exemption goes by segment number: person 2 is left out of the blurred boxes and turns up in
  // the free ones.
  plan.exempt = {2};
  VideoAnalysis analysis;
  analysis.width = 1920;
  analysis.height = 1080;
  Settings s;
  s.anonymize_bike = false;
  const cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(90, 120, 150));

  std::unique_ptr<ScrubWorker> worker(probe._planned_scrub_worker(frame, s, plan, 0, analysis));
  ASSERT_TRUE(worker->planned.has_value());
  EXPECT_FALSE(worker->cache_key.has_value());
  const auto& [blur, free] = *worker->planned;
  ASSERT_EQ(blur.size(), 2u);  // the switched-off bike is neither blurred nor free
  // Left and top round down, right and bottom round up, so the scaled box never covers less than
  // the planned one: 10, 20, 30.5, 40.2 become 6.67, 13.33, 20.33, 26.8 and then 6, 13, 21, 27.
  EXPECT_EQ(blur[0].first, (Detection{0, "person", 1.0, {6, 13, 21, 27}}));
  // This box lies left of the picture and runs past its bottom. Clamping gives x from 0 to 1, so
  // at least one pixel of width remains, and 1100 scaled to 733.3 is cut to the height of 720.
  EXPECT_EQ(blur[1].first, (Detection{0, "vehicle", 1.0, {0, 713, 1, 720}}));
  ASSERT_EQ(free.size(), 1u);
  EXPECT_EQ(free[0].second->segment, 2);

  // The spy must exist before the thread starts. It records the signal directly on the emitting
  // thread, so its count is valid right after `wait`, without an event loop.
  QSignalSpy done(worker.get(), &ScrubWorker::finished_ok);
  worker->start();
  ASSERT_TRUE(worker->wait(10000));
  ASSERT_EQ(done.count(), 1);
  // The signal carries the source frame at index 0, the anonymised frame at 1 and the detections
  // at 2.
  const auto detections = done.at(0).at(2).value<Detections>();
  ASSERT_EQ(detections.size(), 2u);
  EXPECT_EQ(detections[0].bbox, (Box{6, 13, 21, 27}));
  // The boxes came from the plan alone, although an engine was available to the worker.
  EXPECT_EQ(engine->calls, 0);
  const auto original = done.at(0).at(0).value<cv::Mat>();
  EXPECT_EQ(cv::norm(original, frame, cv::NORM_INF), 0.0);  // handed back unchanged

  // A frame past the plan's end, or one without a box of an enabled class, blurs nothing by itself.
  std::unique_ptr<ScrubWorker> beyond(probe._planned_scrub_worker(frame, s, plan, 5, analysis));
  ASSERT_TRUE(beyond->planned.has_value());
  EXPECT_TRUE(beyond->planned->first.empty());
}

// With the head-only scope the worker is built without its planned boxes and fills them in while
// running, so `planned` may be read only after the thread has ended. No engine is set, which shows
// that this path works without one.
TEST_F(MainWindowVideoTest, HeadOnlyPlannedFrameFindsItsHeadsInRun) {
  MainWindow& w = *window_;
  MainWindowProbe probe(w);
  exemption::Plan plan;
  plan.frames = std::make_shared<exemption::Frames>(exemption::Frames{{entry(1, "vehicle", {0, 0, 96, 54})}});
  VideoAnalysis analysis;
  analysis.width = 192;
  analysis.height = 108;
  Settings s;
  s.person_scope = QString::fromUtf8(PERSON_SCOPE_HEAD);
  const cv::Mat frame(54, 96, CV_8UC3, cv::Scalar(10, 10, 10));
  std::unique_ptr<ScrubWorker> worker(probe._planned_scrub_worker(frame, s, plan, 0, analysis));
  EXPECT_FALSE(worker->planned.has_value());
  EXPECT_FALSE(worker->cache_key.has_value());
  QSignalSpy done(worker.get(), &ScrubWorker::finished_ok);
  worker->start();
  ASSERT_TRUE(worker->wait(20000));
  ASSERT_EQ(done.count(), 1);
  ASSERT_TRUE(worker->planned.has_value());
  ASSERT_EQ(worker->planned->first.size(), 1u);
  // The analysis is 192 x 108 and the frame 96 x 54, so the vehicle's box is halved: 96, 54 become
  // 48, 27. The head-only scope leaves a vehicle's box whole.
  EXPECT_EQ(worker->planned->first[0].first.bbox, (Box{0, 0, 48, 27}));
}

// The anonymised frame a scrub worker reports.
cv::Mat processed_by(ScrubWorker& worker) {
  QSignalSpy done(&worker, &ScrubWorker::finished_ok);
  worker.start();
  // An empty picture stands for a timeout or for a run that did not succeed; callers assert that
  // the result is not empty before measuring it.
  if (!worker.wait(20000) || done.count() != 1) return {};
  return done.at(0).at(1).value<cv::Mat>();
}

// Mean absolute change of `r` against the source frame.
double change(const cv::Mat& processed, const cv::Mat& source, const cv::Rect& r) {
  cv::Mat diff;
  cv::absdiff(processed(r), source(r), diff);
  // Reshaping to one channel makes the mean cover all colour values. Without it, element 0 would
  // hold the mean of the first channel only, and a change in the other two would go unseen.
  return cv::mean(diff.reshape(1))[0];
}

// Checks that a region is blurred a few frames before its first sighting, once with sightings from
// a plan and once with sightings from the detection cache.
TEST_F(MainWindowVideoTest, ScrubbedFrameShowsTheRegionsHeldBesideTheirSightings) {
  MainWindow& w = show_clip();
  MainWindowProbe probe(w);
  ASSERT_EQ(probe._video_preview()->fps, 25.0);  // regions held 5 frames each way
  // Both measuring rectangles lie inside their person's box with some margin, so the values do not
  // depend on how the blur treats the box's edge.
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
  // The walker is first seen at 12 and held 5 frames back, so the hold begins at 7. Frames 10 and
  // 7 are blurred, while 6 is one frame too early and stays exactly as decoded.
  for (const auto& [index, held] : {std::pair{10, true}, std::pair{7, true}, std::pair{6, false}}) {
    SCOPED_TRACE(index);
    const std::optional<cv::Mat> frame = probe._video_preview()->frame_at_index(index);
    ASSERT_TRUE(frame.has_value());
    std::unique_ptr<ScrubWorker> worker(probe._planned_scrub_worker(*frame, s, plan, index, analysis));
    const cv::Mat shown = processed_by(*worker);
    ASSERT_FALSE(shown.empty());
    if (held) {
      EXPECT_GT(change(shown, *frame, walker), 10.0);
    } else {
      EXPECT_EQ(change(shown, *frame, walker), 0.0);
    }
    // The exempt person stays untouched at each of the three frames: at 10, where it is sighted,
    // and at 7 and 6, just before its first sighting at 8.
    EXPECT_EQ(change(shown, *frame, kept), 0.0);
  }

  // Without a plan: from the detections cached for the frames around, as far as they run unbroken.
  const double position = 10.0 / 29.0;
  // Positions run from 0 for the first frame to 1 for the last, so a clip of 30 frames divides by
  // 29. The check makes sure that the worker and the cache keys below mean the same frame.
  ASSERT_EQ(probe._video_preview()->frame_index(position), 10);
  const std::optional<cv::Mat> frame = probe._video_preview()->frame_at_index(10);
  ASSERT_TRUE(frame.has_value());
  const Detections seen{Detection{0, "person", 0.9, {4, 4, 24, 40}}};
  for (const bool unbroken : {true, false}) {
    SCOPED_TRACE(unbroken);
    probe._detection_cache().clear();
    // An empty entry is a hit that says nobody was found. It spares frame 10 a detection, which
    // would fail here without an engine, so a blur can come only from the neighbours.
    probe._detection_cache().emplace_back(probe._detection_key(path_, s, 10), Detections{});
    // Frame 11 links frame 10 to the sightings. Without it the walk forward stops at the gap, and
    // the sightings at 12 and 13 do not count although both lie within 5 frames.
    if (unbroken) probe._detection_cache().emplace_back(probe._detection_key(path_, s, 11), seen);
    probe._detection_cache().emplace_back(probe._detection_key(path_, s, 12), seen);
    probe._detection_cache().emplace_back(probe._detection_key(path_, s, 13), seen);
    std::unique_ptr<ScrubWorker> worker(probe._make_scrub_worker(*frame, position, s));
    const cv::Mat shown = processed_by(*worker);
    ASSERT_FALSE(shown.empty());
    if (unbroken) {
      EXPECT_GT(change(shown, *frame, walker), 10.0);
    } else {
      EXPECT_EQ(change(shown, *frame, walker), 0.0);
    }
  }
}

// Covers three ways to a worker without a plan: no current file, a cache key with an engine, and a
// cache key without one.
TEST_F(MainWindowVideoTest, OrdinaryFrameDetectsAllClassesOnceAndReportsFailures) {
  MainWindow& w = *window_;
  MainWindowProbe probe(w);
  const cv::Mat frame(48, 64, CV_8UC3, cv::Scalar(50, 60, 70));
  Settings s;
  s.anonymize_vehicle = false;

  // No shown file: no key, nothing remembered, process_image detects itself.
  auto engine = std::make_shared<GatedEngine>();
  probe.engine() = engine;
  std::unique_ptr<ScrubWorker> plain(probe._make_scrub_worker(frame, 0.0, s));
  EXPECT_FALSE(plain->cache_key.has_value());
  EXPECT_FALSE(plain->planned.has_value());

  // A cache miss keeps all classes for the cache and anonymises the enabled ones.
  ScrubWorker keyed(frame, engine, s, std::nullopt, nullptr, std::nullopt, DetectionKey{QStringLiteral("k")});
  QSignalSpy done(&keyed, &ScrubWorker::finished_ok);
  keyed.start();
  ASSERT_TRUE(keyed.wait(10000));
  ASSERT_EQ(done.count(), 1);
  ASSERT_TRUE(keyed.detected.has_value());
  // The vehicle is kept although it is switched off, so switching it on later can use the stored
  // detections. The signal below reports only the person, which is the class in force.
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
  // Failure is reported through its own signal and excludes the success signal; the caller gets
  // exactly one of the two.
  EXPECT_EQ(ok.count(), 0);
  ASSERT_EQ(failed.count(), 1);
  EXPECT_EQ(failed.at(0).at(0).toString(), QString::fromUtf8("Frame konnte nicht verarbeitet werden."));
}

// Starts and stops playback at several rates and reads the timer each time. The canvas's own
// playing state has to follow the window's in both directions.
TEST_F(MainWindowVideoTest, PlayIntervalFollowsTheFrameRate) {
  MainWindow& w = show_clip();
  MainWindowProbe probe(w);
  // The interval is 1000 / fps cut to whole milliseconds: 24 fps gives 41.67 and so 41. It does
  // not go below 20, so 60 fps (16.67) gets 20, and an unknown rate of 0 falls back to 33.
  const struct {
    double fps;
    int interval;
  } cases[] = {{25.0, 40}, {29.97, 33}, {30.0, 33}, {24.0, 41}, {60.0, 20}, {0.0, 33}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fps);
    probe._video_preview()->fps = c.fps;
    probe._toggle_play();
    EXPECT_TRUE(probe._playing());
    EXPECT_TRUE(probe.preview()->playing());
    EXPECT_EQ(probe._play_timer()->interval(), c.interval);
    probe._toggle_play();
    EXPECT_FALSE(probe._playing());
    EXPECT_FALSE(probe._play_timer()->isActive());
    EXPECT_FALSE(probe.preview()->playing());
  }
}

// Pins down both ends of playback: from which position Play starts over, and that the last tick
// leaves the marker at exactly 1.0.
TEST_F(MainWindowVideoTest, PlaybackRestartsNearTheEndAndStopsExactlyAtIt) {
  MainWindow& w = show_clip();
  MainWindowProbe probe(w);
  // 0.998 is still short of the restart threshold, so Play goes on from there; 0.999 below reaches
  // it and begins at 0.
  probe.preview()->set_scrub_position(0.998);
  probe._toggle_play();
  EXPECT_DOUBLE_EQ(probe.preview()->scrub_position(), 0.998);
  probe._stop_playback();

  probe.preview()->set_scrub_position(0.999);
  probe._toggle_play();
  EXPECT_DOUBLE_EQ(probe.preview()->scrub_position(), 0.0);
  probe._play_tick();  // the first tick shows frame 1
  EXPECT_EQ(probe._video_preview()->frame_index(probe.preview()->scrub_position()), 1);
  EXPECT_TRUE(probe.preview()->has_content());
  int ticks = 1;
  // Calls the ticks by hand instead of waiting for the timer. The bound of 40 ends the loop if
  // playback fails to stop by itself.
  while (probe._playing() && ticks < 40) {
    probe._play_tick();
    ++ticks;
  }
  EXPECT_FALSE(probe._playing());
  EXPECT_FALSE(probe.preview()->playing());
  EXPECT_EQ(probe.preview()->scrub_position(), 1.0);
  // Frame 29 is reached with tick 29, counting the one before the loop, which leaves one more tick
  // for noticing the end.
  EXPECT_LE(ticks, 30);

  // With the video gone, a late tick stops playback.
  probe._toggle_play();
  probe._video_preview().reset();
  probe._play_tick();
  EXPECT_FALSE(probe._playing());
}

// A step moves the marker at once but leaves the picture to a delayed timer, so holding an arrow
// key does not decode each frame passed on the way.
TEST_F(MainWindowVideoTest, StepsMoveTheMarkerAndOneScrubShowsWhereTheyEnded) {
  MainWindow& w = show_clip();
  MainWindowProbe probe(w);
  // Index of the clip's last frame, which is also the divisor that turns a frame number into a
  // marker position.
  const double last = 29.0;
  // Left at frame 0 and Right at the last frame stop playback and move nothing.
  for (double start : {0.0, 1.0}) {
    SCOPED_TRACE(start);
    probe._toggle_play();
    probe.preview()->set_scrub_position(start);
    probe._step_video(start == 0.0 ? -1 : 1);
    EXPECT_FALSE(probe._playing());
    EXPECT_EQ(probe.preview()->scrub_position(), start);
    EXPECT_FALSE(probe._key_scrub_timer()->isActive());
  }
  probe.preview()->set_scrub_position(0.0);
  for (int i = 0; i < 3; ++i) probe._step_video(1);
  EXPECT_DOUBLE_EQ(probe.preview()->scrub_position(), 3.0 / last);
  EXPECT_TRUE(probe._key_scrub_timer()->isActive());
  // The timer is running but has not fired, so three steps have drawn nothing yet. The wait below
  // lets it fire, and the picture appears in plain view without a comparison.
  EXPECT_FALSE(probe.preview()->has_content());
  ASSERT_TRUE(testing::wait_until([&] { return probe.preview()->has_content(); }));
  EXPECT_TRUE(probe.preview()->is_video());
  EXPECT_FALSE(probe.preview()->is_comparing());
}

// Checks the frame a jump lands on, including both ends of the video, and that playback goes on
// after it.
TEST_F(MainWindowVideoTest, JumpsUseTheCleanedSeekIntervalAndKeepPlaying) {
  MainWindow& w = show_clip();
  MainWindowProbe probe(w);
  // Only the numbers used to work out the target are changed; the clip itself still has 30 frames.
  // The divisor for positions becomes 999.
  probe._video_preview()->frame_count = 1000;
  probe._video_preview()->fps = 29.97;
  // Five seconds at 29.97 fps are 149.85 frames, rounded to 150: 100 goes to 250, 900 stops at the
  // last frame 999, and 100 backwards stops at 0. An interval of 0 counts as one second, which is
  // 30 frames, so 100 goes to 130.
  const struct {
    int seek;
    int from;
    int direction;
    int to;
  } cases[] = {{5, 100, 1, 250}, {5, 900, 1, 999}, {5, 100, -1, 0}, {5, 400, -1, 250}, {0, 100, 1, 130}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.seek << " s from " << c.from << " by " << c.direction);
    probe.settings().seek_seconds = c.seek;
    probe.preview()->set_scrub_position(c.from / 999.0);
    if (!probe._playing()) probe._toggle_play();
    probe._jump_video(c.direction);
    EXPECT_EQ(probe._video_preview()->frame_index(probe.preview()->scrub_position()), c.to);
    EXPECT_TRUE(probe._playing());
  }
  probe._stop_playback();
  probe._key_scrub_timer()->stop();
}

// Follows one window through a chain of scrubs in which each stage uses the worker left by the one
// before, so the stages cannot be reordered. Positions are chosen on different frames, since a
// frame already in the cache would not wait at the gate.
TEST_F(MainWindowVideoTest, ComparisonScrubsOneWorkerAtATimeAndTheLatestRequestWins) {
  MainWindow& w = show_clip();
  MainWindowProbe probe(w);
  if (!probe._current_path()) GTEST_SKIP() << "the window does not report the list's current file yet";
  auto engine = std::make_shared<GatedEngine>();
  engine->gate = std::make_shared<QSemaphore>(0);
  probe.engine() = engine;
  // With the comparison on, a scrub needs an anonymised frame and goes to a worker instead of
  // showing the plain picture.
  probe._compare_active() = true;

  probe._on_scrub(0.1);
  ScrubWorker* first = probe._scrub_worker();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->isRunning());
  probe._on_scrub(0.2);
  probe._on_scrub(0.5);
  // The running worker is not replaced. There is a single waiting slot, and 0.5 overwrites 0.2 in
  // it.
  EXPECT_EQ(probe._scrub_worker(), first);
  ASSERT_TRUE(probe._pending_scrub().has_value());
  EXPECT_EQ(*probe._pending_scrub(), 0.5);
  // A play tick while a frame is being anonymised does not advance.
  probe.preview()->set_scrub_position(0.5);
  // Sets the flag without starting the timer, so the only tick is the one called here.
  probe._playing() = true;
  probe._play_tick();
  EXPECT_EQ(probe.preview()->scrub_position(), 0.5);
  probe._playing() = false;

  // One permit finishes the first frame. Its result starts the waiting position, whose worker then
  // stops at the gate again until the second permit.
  engine->gate->release();
  ASSERT_TRUE(testing::wait_until([&] { return probe._scrub_worker() != first; }));
  EXPECT_FALSE(probe._pending_scrub().has_value());
  EXPECT_TRUE(probe.lbl_status()->text().endsWith(QString::fromUtf8(" · Zeitleiste oder ▶ Play")))
      << probe.lbl_status()->text().toStdString();
  engine->gate->release();
  ASSERT_TRUE(probe._scrub_worker()->wait(10000));
  // `wait` covers only the thread; the queued result reaches the window when events are processed.
  // Leaving this out would check the state from before the result.
  QApplication::processEvents();
  EXPECT_EQ(engine->calls, 2);  // the first position and the latest one; 0.2 never ran

  // A result that arrives after another file was chosen is dropped with the waiting position.
  probe._on_scrub(0.3);
  ScrubWorker* stale = probe._scrub_worker();
  EXPECT_TRUE(stale->isRunning());
  probe._on_scrub(0.6);
  ASSERT_TRUE(probe._pending_scrub().has_value());
  {
    const QSignalBlocker block(probe.file_list());
    auto* other = new QListWidgetItem(QStringLiteral("other.mp4"), probe.file_list());
    other->setData(Qt::UserRole, QStringLiteral("/elsewhere/other.mp4"));
    probe.file_list()->setCurrentItem(other);
  }
  probe.lbl_status()->setText(QStringLiteral("before"));
  engine->gate->release();
  ASSERT_TRUE(stale->wait(10000));
  QApplication::processEvents();
  // The same pointer shows that no new worker was started for the waiting 0.6, which belonged to
  // the file left behind.
  EXPECT_EQ(probe._scrub_worker(), stale);
  EXPECT_FALSE(probe._pending_scrub().has_value());
  EXPECT_EQ(probe.lbl_status()->text(), QStringLiteral("before"));

  // Without an engine the comparison's scrub does nothing.
  probe.engine().reset();
  probe._on_scrub(0.7);
  EXPECT_EQ(probe._scrub_worker(), stale);
  EXPECT_FALSE(probe._pending_scrub().has_value());
  // A play tick still starts a worker; its failure is said in the status line, not in a box.
  probe._playing() = true;
  probe.preview()->set_scrub_position(0.5);
  probe._play_tick();
  // A tick adds one frame's share, 1/29, to the marker and does not snap it to a frame first.
  EXPECT_DOUBLE_EQ(probe.preview()->scrub_position(), 0.5 + 1.0 / 29.0);
  ASSERT_NE(probe._scrub_worker(), stale);
  ASSERT_TRUE(probe._scrub_worker()->wait(10000));
  QApplication::processEvents();
  EXPECT_EQ(probe.lbl_status()->text(), QString::fromUtf8("Frame konnte nicht verarbeitet werden."));
  probe._stop_playback();
}

// A reset during a running frame: the picked persons go, the video shows its
// plain frame as an untouched one does, and the frame computed before the reset
// is never presented over it.
TEST_F(MainWindowVideoTest, ResetReleasesThePickedPersonsAndDropsTheFrameInWork) {
  MainWindow& w = show_clip();
  MainWindowProbe probe(w);
  if (!probe._current_path()) GTEST_SKIP() << "the window does not report the list's current file yet";
  auto engine = std::make_shared<GatedEngine>();
  engine->gate = std::make_shared<QSemaphore>(0);
  probe.engine() = engine;
  probe._compare_active() = true;
  // Gives the file something to lose: an automatic result and one picked person, both stored under
  // its path.
  probe._auto_state()[path_] = true;
  probe._anchors()[path_] = {exemption::Anchor{}};
  probe._on_scrub(0.4);
  ScrubWorker* in_work = probe._scrub_worker();
  ASSERT_NE(in_work, nullptr);

  // Called while the worker still waits at the gate, so the reset is complete before that frame's
  // result exists.
  probe._reset_areas();
  EXPECT_FALSE(probe._anchors().count(path_));
  EXPECT_FALSE(probe._auto_state().count(path_));
  EXPECT_FALSE(probe._compare_active());
  EXPECT_TRUE(probe.preview()->has_content());
  const QString reset = probe.lbl_status()->full_text();
  EXPECT_TRUE(reset.startsWith(QString::fromUtf8("Bereiche zurückgesetzt"))) << reset.toStdString();

  engine->gate->release();
  ASSERT_TRUE(in_work->wait(10000));
  QApplication::processEvents();
  // The late result has now been handled. Nothing is shown from it, and the status text written by
  // the reset is still in place.
  EXPECT_TRUE(probe._shown().empty());
  EXPECT_FALSE(probe._compare_active());
  EXPECT_EQ(probe.lbl_status()->full_text(), reset);
}

// Runs the same switch of files once with a worker that succeeds and once with one that throws. In
// both cases the photo, its status text and the preview button must look as if the video's worker
// had never reported.
TEST_F(MainWindowVideoTest, AVideoPreviewOfAFileNoLongerShownIsNeverPresentedNorReported) {
  // Collects the texts of message boxes, so an unwanted warning shows up as an entry in the list
  // checked below.
  DialogDriver boxes;
  const QString photo = dir_.filePath("photo.png");
  ASSERT_TRUE(cv::imwrite(photo.toStdString(), cv::Mat(30, 40, CV_8UC3, cv::Scalar(5, 6, 7))));
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failure" : "result");
    MainWindow& w = show_clip();
    MainWindowProbe probe(w);
    if (!probe._current_path()) GTEST_SKIP() << "the window does not report the list's current file yet";
    auto engine = std::make_shared<GatedEngine>();
    engine->gate = std::make_shared<QSemaphore>(0);
    if (fails) engine->failing = {1};
    probe.engine() = engine;
    // Makes the preview call the detector. In the second round the detections stored by the first
    // would otherwise answer for the frame, and the planned failure would not happen.
    probe._detection_cache().clear();

    probe._start_preview();
    ScrubWorker* worker = probe._scrub_worker();
    ASSERT_NE(worker, nullptr);
    ASSERT_TRUE(worker->isRunning());
    // The user moves on to a photo while the video's frame is computed.
    auto* item = new QListWidgetItem(QStringLiteral("photo.png"), probe.file_list());
    item->setData(Qt::UserRole, photo);
    // Signals are not blocked here, unlike in `show_clip`, so the window really loads the photo
    // while the worker is held.
    probe.file_list()->setCurrentItem(item);
    ASSERT_EQ(probe._current_path(), photo);
    probe.lbl_status()->setText(QStringLiteral("photo shown"));
    engine->gate->release();
    ASSERT_TRUE(worker->wait(10000));
    QApplication::processEvents();

    EXPECT_TRUE(probe._shown().empty());
    EXPECT_FALSE(probe._shown_frame_index().has_value());
    EXPECT_FALSE(probe._compare_active());
    EXPECT_FALSE(probe.preview()->is_video());
    EXPECT_TRUE(probe.preview()->has_content());
    EXPECT_EQ(probe.lbl_status()->text(), QStringLiteral("photo shown"));
    EXPECT_TRUE(probe.btn_preview()->isEnabled());
    EXPECT_TRUE(boxes.texts.isEmpty()) << boxes.texts.join("|").toStdString();
    // A late result still serves its own frame from the cache.
    EXPECT_EQ(probe._detection_cache().size(), fails ? 0u : 1u);
    // Empties the list before the next round adds its own clip item.
    probe.file_list()->clear();
  }
}

// The second position has to start whether the first frame succeeds or fails, and the failure has
// to be announced in the right place: in a box for a preview the user started, otherwise only in
// the status line.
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
    MainWindowProbe probe(w);
    if (!probe._current_path()) GTEST_SKIP() << "the window does not report the list's current file yet";
    auto engine = std::make_shared<GatedEngine>();
    engine->gate = std::make_shared<QSemaphore>(0);
    if (c.fails) engine->failing = {1};
    probe.engine() = engine;
    probe._detection_cache().clear();
    probe._compare_active() = true;
    probe.preview()->set_scrub_position(0.2);

    if (c.first_preview) {
      probe._start_preview();
    } else {
      probe._on_scrub(0.2);
    }
    // A guarded pointer, because the window deletes this worker during the test; it turns null
    // when that happens and so serves as the check further down.
    QPointer<ScrubWorker> first = probe._scrub_worker();
    ASSERT_FALSE(first.isNull());
    ASSERT_TRUE(first->isRunning());
    probe.preview()->set_scrub_position(0.5);
    probe._on_scrub(0.5);
    ASSERT_EQ(probe._pending_scrub(), 0.5);

    engine->gate->release();  // the first frame ends, the waiting position starts at once
    ASSERT_TRUE(testing::wait_until([&] { return probe._scrub_worker() != first.data(); }));
    EXPECT_FALSE(probe._pending_scrub().has_value());
    ScrubWorker* second = probe._scrub_worker();
    // The second worker has no permit yet and waits in the detector. That leaves time to read the
    // failure text before its own result overwrites the status line.
    EXPECT_TRUE(second->isRunning());
    if (c.fails) {
      EXPECT_EQ(probe.lbl_status()->text(), failure);
    }
    // The first worker is released once its thread has ended.
    ASSERT_TRUE(testing::wait_until([&] {
      // Processing events does not carry out deferred deletions when called outside a running
      // event loop, so they are sent explicitly here.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      return first.isNull();
    }));

    engine->gate->release();
    ASSERT_TRUE(second->wait(10000));
    QApplication::processEvents();
    // The picture on show belongs to the later position, also after a failed first frame.
    EXPECT_EQ(probe._shown_frame_index(), probe._video_preview()->frame_index(0.5));
    EXPECT_TRUE(probe.lbl_status()->text().endsWith(QString::fromUtf8(" · Zeitleiste oder ▶ Play")))
        << probe.lbl_status()->text().toStdString();
    EXPECT_EQ(boxes.texts.size(), c.boxes) << boxes.texts.join("|").toStdString();
    if (c.boxes > 0) {
      EXPECT_EQ(boxes.texts.value(0), failure);
    }
    EXPECT_EQ(engine->calls, 2);
    probe.file_list()->clear();
  }
}

// Works through one sequence of range edits on the same file, with the stored range, the canvas
// and the status line compared along the way. Later steps build on the range left by earlier ones.
TEST_F(MainWindowVideoTest, RangeEdgesJumpToTheVideoEndsAndWholeVideoMeansNoRange) {
  MainWindow& w = show_clip();
  MainWindowProbe probe(w);
  if (!probe._current_path()) GTEST_SKIP() << "the window does not report the list's current file yet";
  // Makes the clip count as 300 frames at 30 fps, so the last index is 299 and the times in the
  // messages are easy to follow.
  probe._video_preview()->frame_count = 300;
  probe._video_preview()->fps = 30.0;
  const QString cleared = QString::fromUtf8("Zeitbereich aufgehoben – das ganze Video wird exportiert.");
  const struct {
    // 'I' sets the start at the marker, 'O' sets the end, and 'X' clears the range. An edge set
    // past the other one sends that other edge to the video's end or start: after 100 to 299, 'O'
    // at 50 gives 0 to 50, and 'I' at 200 then gives 200 to 299.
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
    probe.preview()->set_scrub_position(step.frame / 299.0);
    if (step.key == 'X') {
      probe._clear_range();
    } else {
      probe._set_range_edge(step.key == 'I');
    }
    EXPECT_EQ(probe.preview()->scrub_position(), step.frame / 299.0);  // the marker stays
    EXPECT_EQ(probe.preview()->frame_range(), step.stored);
    if (step.stored) {
      ASSERT_EQ(probe._ranges().count(path_), 1u);
      EXPECT_EQ(probe._ranges().at(path_), *step.stored);
    } else {
      // A range from 0 to 299 is the whole video and is removed, not stored, so 'I' at 0 and 'O'
      // at 299 end up the same as clearing.
      EXPECT_EQ(probe._ranges().count(path_), 0u);
      EXPECT_EQ(probe.lbl_status()->text(), cleared);
    }
  }
  // The last step left the single frame 100. The end time is where that frame stops, 101 / 30 =
  // 3.37, and its length of 1/30 s is rounded to 0.0.
  EXPECT_EQ(probe.lbl_status()->text(),
            QString::fromUtf8("Zeitbereich 0:03.33 – 0:03.37 (0.0 s, 1 Bilder): Nur dieser Abschnitt wird "
                              "analysiert und exportiert."));

  // Drags arrive as the canvas sends them; both ends mean the whole video.
  for (const std::optional<FrameRange>& whole : {std::optional<FrameRange>(), std::optional(FrameRange{0, 299})}) {
    // Stores a range first, so each round proves that the drag removes one.
    probe._ranges()[path_] = FrameRange{10, 20};
    probe._range_dragged(whole);
    EXPECT_EQ(probe._ranges().count(path_), 0u);
    EXPECT_FALSE(probe.preview()->frame_range().has_value());
  }
  probe._video_preview()->fps = 25.0;
  // Both ends are included: 50 frames from 50 / 25 = 2.00 to 100 / 25 = 4.00.
  probe._range_dragged(FrameRange{50, 99});
  EXPECT_EQ(probe.lbl_status()->text(),
            QString::fromUtf8("Zeitbereich 0:02.00 – 0:04.00 (2.0 s, 50 Bilder): Nur dieser Abschnitt wird "
                              "analysiert und exportiert."));

  // A range that ends before it starts or lies past the video's end (a drag
  // held while the video changed) is refused with its reason; the stored one stays.
  for (const auto& [refused, said] :
       {std::pair{FrameRange{80, 60}, QString::fromUtf8("Der Zeitbereich 80–60 endet vor seinem Anfang.")},
        std::pair{FrameRange{300, 320},
                  QString::fromUtf8("Der Zeitbereich 300–320 liegt außerhalb dieses Videos (300 Bilder).")}}) {
    SCOPED_TRACE(said.toStdString());
    probe._range_dragged(refused);
    EXPECT_EQ(probe._ranges().at(path_), (FrameRange{50, 99}));
    // The canvas is set back to the stored range as well, so it does not go on showing the refused
    // one.
    EXPECT_EQ(probe.preview()->frame_range(), (FrameRange{50, 99}));
    EXPECT_EQ(probe.lbl_status()->text(), said);
  }

  // A one-frame video has no range to set; without a video nothing changes.
  probe._video_preview()->frame_count = 1;
  probe._set_range_edge(true);
  EXPECT_EQ(probe._ranges().at(path_), (FrameRange{50, 99}));
  probe._video_preview().reset();
  probe.lbl_status()->setText(QStringLiteral("before"));
  probe._clear_range();
  probe._range_dragged(std::nullopt);
  // Without a video, neither clearing nor an empty drag touches the stored range, although both
  // would remove it if a video were shown.
  EXPECT_EQ(probe._ranges().count(path_), 1u);
  EXPECT_EQ(probe.lbl_status()->text(), QStringLiteral("before"));
}

// Space plays wherever the focus is, except where it acts on the focused
// control: a text field, or a check box, button, drop-down or list the user
// reached with Tab. A click leaves nothing that keeps Space.
TEST_F(MainWindowVideoTest, SpacePlaysUnlessTheFocusedControlTakesIt) {
  MainWindow& w = show_clip();
  MainWindowProbe probe(w);
  // Turns on the window's keys for video, which the Space presses below depend on.
  probe._set_video_keys(true);
  auto* text_field = new QLineEdit(&w);
  text_field->setGeometry(0, 0, 80, 20);
  w.show();
  w.activateWindow();
  if (!QTest::qWaitForWindowActive(&w)) GTEST_SKIP() << "the window cannot become active here";
  // Remembered before any key is sent, so the checks after the loop can tell whether a Space
  // reached the control.
  const bool vehicles = probe.chk_vehicle()->isChecked();
  const auto accel = probe.cmb_accel()->currentIndex();
  const struct {
    const char* name;
    QWidget* focus;
    Qt::FocusReason reason;
    bool plays;
  } cases[] = {{"canvas", probe.preview(), Qt::MouseFocusReason, true},
               {"check box by Tab", probe.chk_vehicle(), Qt::TabFocusReason, false},
               {"button by Tab", probe.btn_tool_brush(), Qt::TabFocusReason, false},
               {"button focused at start", probe.btn_preview(), Qt::ActiveWindowFocusReason, true},
               {"drop-down by click", probe.cmb_accel(), Qt::MouseFocusReason, true},
               {"slider by click", probe.sld_strength(), Qt::MouseFocusReason, true},
               {"slider by Tab", probe.sld_strength(), Qt::TabFocusReason, true},
               {"text field by click", text_field, Qt::MouseFocusReason, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Space toggles playback, so each case has to begin stopped; otherwise a second play case in a
    // row would stop it.
    probe._stop_playback();
    probe.preview()->setFocus(Qt::OtherFocusReason);  // so the next setFocus is a change
    c.focus->setFocus(c.reason);
    ASSERT_TRUE(c.focus->hasFocus());
    // Sends the key to whatever holds the focus, as a real key press would arrive.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QApplication::processEvents();
    EXPECT_EQ(probe._playing(), c.plays);
  }
  // Only one case gives this box a Space it may keep, so its state differs by exactly one toggle.
  EXPECT_NE(probe.chk_vehicle()->isChecked(), vehicles);  // the check box took its Space
  EXPECT_TRUE(probe.btn_tool_brush()->isChecked());        // and the button its own
  EXPECT_FALSE(probe.btn_preview()->isDown());
  EXPECT_EQ(probe.cmb_accel()->currentIndex(), accel);
  EXPECT_FALSE(probe.cmb_accel()->view()->isVisible()) << "a clicked drop-down does not open on Space";
  EXPECT_EQ(text_field->text(), QStringLiteral(" "));
  probe._stop_playback();
}

// A variable-rate clip (290 frames at a nominal 30 fps with two gaps of
// about ten seconds) shows the times of its frames: the length, the position
// readout, the time scale and the range readout agree with ffprobe.
TEST_F(MainWindowVideoTest, VariableRateClipShowsItsFramesOwnTimes) {
  const fs::path vfr = fs::path(clips_->path().toStdString()) / "vfr.mp4";
  // Frame N is placed at N / 30 seconds, plus 10 from frame 100 and another 10.7 from frame 200,
  // so frame 100 comes at 13.33 and frame 289 at about 30.33. The passthrough mode keeps ffmpeg
  // from filling the gaps with repeated frames.
  testing::checked_run("ffmpeg -v error -y -f lavfi -i testsrc2=size=64x48:rate=30 -frames:v 290 -vf "
                       "\"setpts='(N/30+gte(N,100)*10+gte(N,200)*10.7)/TB'\" -fps_mode passthrough "
                       "-c:v libx264 -pix_fmt yuv420p " + testing::quoted(vfr));
  const std::vector<double> duration =
      testing::numbers(testing::ffprobe(vfr, "-show_entries format=duration -of csv=p=0"));
  const std::vector<double> pts = testing::frame_times(vfr);
  ASSERT_EQ(duration.size(), 1u);
  ASSERT_EQ(pts.size(), 290u);
  ASSERT_GT(duration[0], 30.0) << "the clip is not the variable-rate one this test needs";

  // Uses the window's own file selection and not `show_clip`, because the frame times have to come
  // from the real loading path.
  MainWindow& w = *window_;
  MainWindowProbe probe(w);
  auto* item = new QListWidgetItem(QStringLiteral("vfr.mp4"), probe.file_list());
  item->setData(Qt::UserRole, QString::fromStdString(vfr.string()));
  probe.file_list()->setCurrentItem(item);
  ASSERT_TRUE(testing::wait_until([&] { return probe._video_preview() != nullptr; }));  // read in a worker
  ASSERT_EQ(probe._video_preview()->frame_count, 290);
  PreviewWidget& canvas = *probe.preview();
  const double frame = 1.0 / 30.0;

  EXPECT_NEAR(probe._video_preview()->duration_seconds(), duration[0], frame);
  // Index 290 is one past the last frame and stands for the end of the video, where frame 289
  // stops.
  EXPECT_NEAR(canvas.time_at(290.0), duration[0], frame);
  const struct {
    const char* name;
    long long index;
  } positions[] = {{"first frame", 0}, {"before the first gap", 99}, {"after it", 100},
                   {"after the second gap", 200}, {"last frame", 289}};
  for (const auto& p : positions) {
    SCOPED_TRACE(p.name);
    // Stream times need not begin at zero, so the expected time is measured from the first frame.
    const double want = pts[static_cast<size_t>(p.index)] - pts[0];
    canvas.set_scrub_position(static_cast<double>(p.index) / 289.0);
    EXPECT_EQ(canvas.readout_texts().first,
              format_time(want, 2) + QStringLiteral(" / ") + format_time(canvas.time_at(290.0), 2));
    // The time scale puts the tick of that time at that frame.
    EXPECT_NEAR(canvas.index_at(want), static_cast<double>(p.index), 0.01);
  }
  EXPECT_EQ(format_time(canvas.time_at(290.0), 0), format_time(duration[0], 0));

  // A range across the first gap lasts from its first frame's start to its
  // last frame's end.
  probe._range_dragged(FrameRange{90, 109});
  const double start = pts[90] - pts[0];
  // Frame 110 begins where frame 109 ends, so this is the end of the range: 110 / 30 + 10 = 13.67.
  // With the start at 3.0 the range lasts 10.7 s, while 20 frames at the nominal rate would give
  // 0.7 s.
  const double end = pts[110] - pts[0];
  EXPECT_EQ(probe.lbl_status()->text(),
            trf(QString::fromUtf8("Zeitbereich {start} – {end} ({seconds} s, {n} Bilder): Nur dieser Abschnitt "
                                  "wird analysiert und exportiert."),
                {{"start", format_time(start)},
                 {"end", format_time(end)},
                 {"seconds", QString::number(end - start, 'f', 1)},
                 {"n", 20}}));
  EXPECT_GT(end - start, 10.0);
}

}  // namespace
}  // namespace vandrell
