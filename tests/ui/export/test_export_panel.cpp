/*
 * Tests the export at two levels. The first half drives ExportWorker alone: a Recorder turns its
 * signals into lines of text, and the test compares these with the expected order and looks at the
 * files written. The second half drives a whole MainWindow with a fake engine, answers its dialogs
 * through DialogDriver and reads marks, tooltips and the status line. Detection hooks, latches and
 * semaphores hold a job at a chosen point, so that cancelling or editing meets it in a known
 * state. Hooks run on the job's threads and go through blocking calls to reach the window, which
 * needs the test to keep processing events.
 */
#include "ui/shell/main_window.h"
#include "ui/common/window_widgets.h"
#include "ui/common/window_values.h"
#include "ui/export/export_worker.h"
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

#include "photo/photo_io.h"
#include "pipeline/video_processor.h"
#include "platform/file_manager.h"
#include "platform/processes.h"
#include "services/i18n.h"
#include "services/work_folder_detail.h"
#include "support/dialog_driver.h"
#include "support/folder_fixtures.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"
#include "ui_test_app.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDeadlineTimer>
#include <QFile>
#include <QCheckBox>
#include <QClipboard>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QAction>
#include <QComboBox>
#include <QSignalBlocker>
#include <QSlider>
#include <QFileDialog>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QComboBox>
#include <QSemaphore>
#include <QTimer>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <fstream>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>

#include <sys/wait.h>
#include <unistd.h>

namespace vandrell {
namespace {

using testing::DialogDriver;

// Finds one "person" in the left half of every image; can run a hook on each call.
class FakeEngine : public DetectionEngine {
 public:
  // The hooks run on the thread that asked for the detection, before the result is returned. One
  // that blocks holds that photo in detection, and one that throws makes its detection fail. Calls
  // are numbered from 1, since the counter is raised before it is read.
  std::vector<Detection> detect(const cv::Mat& image, double, const ClassFilter&) const override {
    const int n = ++calls;
    if (on_detect) on_detect(n);
    if (on_image) on_image(image);
    return {Detection{0, "person", 0.9, Box{0, 0, image.cols / 2, image.rows}}};
  }
  bool is_ready() const override { return true; }
  // Mutable because detect is const, and atomic because several lanes may detect on the same
  // engine at once while the test reads the count from its own thread.
  mutable std::atomic<int> calls{0};
  std::function<void(int)> on_detect;
  std::function<void(const cv::Mat&)> on_image;
};

// A FakeEngine that makes twins of itself, each remembering its threads.
class TwinningEngine : public FakeEngine {
 public:
  // A twin gets the image hook as it is at this moment, so a test must set on_image before the
  // export starts. The call hook is not handed on, and each twin counts its own calls, which is
  // why the count of the original stays at 0 when all the work is done on twins.
  std::shared_ptr<const DetectionEngine> twin(int threads) const override {
    auto made = std::make_shared<TwinningEngine>();
    made->threads = threads;
    made->on_image = on_image;
    // Lanes may ask for their twins at the same time, and this method is const, so the list is
    // mutable and guarded by its own mutex.
    std::lock_guard lock(mutex);
    twins.push_back(made);
    return made;
  }
  int threads = 0;
  mutable std::mutex mutex;
  // Weak references, so that this list keeps no twin alive. A test can then ask each entry whether
  // the export has let go of it.
  mutable std::vector<std::weak_ptr<TwinningEngine>> twins;
};

// A video of three frames.
const testing::TestClip SHORT_CLIP{
    .source = "testsrc", .width = 160, .height = 120, .rate = 10, .frames = 3, .codec = "mpeg4"};

// A TIFF of three pages, or (".webp") an animation of three frames, each of
// its own colour.
QString make_multi_page(const QString& dir, const QString& name) {
  // Colours are in OpenCV's order of blue, green, red, so the first page is red, the second green
  // and the third blue. A test can tell from one pixel which page was written.
  std::vector<cv::Mat> pages;
  for (const cv::Scalar& colour : {cv::Scalar(0, 0, 255), cv::Scalar(0, 255, 0), cv::Scalar(255, 0, 0)})
    pages.emplace_back(48, 64, CV_8UC3, colour);
  const QString path = dir + "/" + name;
  if (!name.endsWith(".webp")) {
    EXPECT_TRUE(cv::imwritemulti(path.toStdString(), pages));
    return path;
  }
  // The frames are first written as single images beside the result and stay there, so the folder
  // holds more than the returned file. The encoding is lossless, so that each frame keeps its
  // colour. The tool's output is shown when it fails or cannot be run.
  std::string frames;
  for (size_t i = 0; i < pages.size(); ++i) {
    const QString frame = dir + QString("/frame%1.png").arg(i);
    EXPECT_TRUE(cv::imwrite(frame.toStdString(), pages[i]));
    frames += " '" + frame.toStdString() + "'";
  }
  std::string output;
  EXPECT_EQ(testing::run_command("img2webp -lossless" + frames + " -o '" + path.toStdString() + "'", &output), 0) << output;
  return path;
}

// A file that cannot be opened gives an empty array, the same as an empty file. Comparing before
// and after therefore means something only for a file that had content at the first reading.
QByteArray bytes_of(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Opens once; waiters block until then. Holds one stage of the worker until
// another has got somewhere, without waiting on the clock.
class Latch {
 public:
  void open() {
    {
      // The flag is set under the lock, so a waiter cannot check it and fall asleep in between and
      // so miss the notification. The lock is released before waking, so that the woken thread
      // does not run straight into it.
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    // The condition is looked at before sleeping and after each waking. A thread that comes after
    // open() passes at once, and a spurious wake-up does not let one through early.
    opened_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// The worker's signals as one readable line each, in emission order.
struct Recorder {
  // All slots are connected directly, so they run on the thread that emits, at the moment of the
  // signal. The test thread is blocked in wait() meanwhile and processes no events, so queued
  // slots would not be run by then. The slots hold a pointer to this recorder, so it must live as
  // long as the worker can still emit.
  explicit Recorder(ExportWorker& w) {
    const auto add = [this](QString line) {
      std::lock_guard lock(mutex);
      events << line;
    };
    QObject::connect(&w, &ExportWorker::file_started, &w,
                     [add](int i, QString name) { add(QString("started %1 %2").arg(i).arg(name)); }, Qt::DirectConnection);
    QObject::connect(&w, &ExportWorker::file_progress, &w,
                     [this](qint64, qint64 total) {
                       // Progress is counted, not written into the list of events: how many calls
                       // come depends on the run, and lines for them would make the exact
                       // comparisons impossible.
                       ++progress_calls;
                       last_total = total;
                     },
                     Qt::DirectConnection);
    // The line holds the file name without its folder, since the folder is a temporary one with
    // another name in each run.
    QObject::connect(&w, &ExportWorker::file_done, &w,
                     [add](int i, QString target, bool first_page_only) {
                       add(QString("done %1 %2%3").arg(i).arg(QFileInfo(target).fileName(), first_page_only ? " (first page only)" : ""));
                     },
                     Qt::DirectConnection);
    QObject::connect(&w, &ExportWorker::file_failed, &w,
                     [add](int i, QString message) { add(QString("failed %1 %2").arg(i).arg(message)); },
                     Qt::DirectConnection);
    // The numbers are files exported, files failed and whether the export was cancelled. "all 2 0
    // 1" thus reads: two written, none failed, cancelled.
    QObject::connect(&w, &ExportWorker::all_done, &w,
                     [add](int ok, int failed, bool cancelled) {
                       add(QString("all %1 %2 %3").arg(ok).arg(failed).arg(cancelled));
                     },
                     Qt::DirectConnection);
  }
  std::mutex mutex;
  QStringList events;
  std::atomic<int> progress_calls{0};
  std::atomic<qint64> last_total{0};
};

class ExportWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ui_app();
    ASSERT_TRUE(src_.isValid());
    ASSERT_TRUE(out_.isValid());
    set_language("de");
  }
  // The recorder is attached before the start, so the first signal is not missed. After wait() the
  // thread has ended, so the list can be read without the lock. The recorder goes when this
  // returns while its slots stay connected to the worker, so a worker is to be run through here
  // once.
  QStringList run(ExportWorker& worker) {
    Recorder recorder(worker);
    worker.start();
    EXPECT_TRUE(worker.wait(60000));
    return recorder.events;
  }
  testing::ScopedLanguage language_;
  QTemporaryDir src_, out_;
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
};

TEST_F(ExportWorkerTest, ExportsPhotosAndReportsEachFailureWithoutStopping) {
  // Each file stands for one outcome: two good photos, a photo's extension over garbage, a type
  // that is not supported, and a path with no file behind it. The good one in fourth place shows
  // that the failures before it did not stop the batch.
  const QString a = testing::write_noise_photo(src_.filePath("a.png"));
  const QString broken = testing::write_garbage(src_.filePath("broken.jpg"));
  const QString text = testing::write_garbage(src_.filePath("notes.txt"));
  const QString d = testing::write_noise_photo(src_.filePath("d.jpg"));
  const QByteArray a_bytes = bytes_of(a), broken_bytes = bytes_of(broken);

  const QString gone = src_.filePath("gone.png");  // deleted after it was added
  ExportWorker worker({a, broken, text, d, gone}, out_.path(), engine_, Settings{});
  const QStringList events = run(worker);
  EXPECT_EQ(events, (QStringList{"started 0 a.png", "done 0 a_anonymisiert.png", "started 1 broken.jpg",
                                 "failed 1 Diese Datei konnte nicht verarbeitet werden. Der Inhalt ist kein Foto in einem "
                                 "lesbaren Format.",
                                 "started 2 notes.txt",
                                 "failed 2 Diese Datei wird nicht unterstützt.", "started 3 d.jpg",
                                 "done 3 d_anonymisiert.jpg", "started 4 gone.png",
                                 "failed 4 Diese Datei konnte nicht verarbeitet werden. Die Datei gibt es nicht mehr.",
                                 "all 2 3 0"}));
  EXPECT_EQ(bytes_of(a), a_bytes);
  EXPECT_EQ(bytes_of(broken), broken_bytes);
  EXPECT_FALSE(QFileInfo::exists(out_.path() + "/broken_anonymisiert.jpg"));

  // Photos are detected anew at full size: the person's half is anonymised, the rest kept.
  const cv::Mat original = cv::imread(a.toStdString());
  const cv::Mat exported = cv::imread((out_.path() + "/a_anonymisiert.png").toStdString());
  ASSERT_EQ(exported.size(), original.size());
  // The fake person covers columns 0 to 31 of a photo 64 wide. The comparison of the untouched
  // part starts at column 40, so an effect that reaches a little past the edge of the box does not
  // count as a change there.
  const cv::Rect left(0, 0, 32, 48), right(40, 0, 24, 48);
  EXPECT_GT(cv::norm(original(left), exported(left)), 0.0);
  EXPECT_EQ(cv::norm(original(right), exported(right)), 0.0);
}

TEST_F(ExportWorkerTest, PhotoThreadsThatCannotStartFailTheFilesNotTheProcess) {
  const QString a = testing::write_noise_photo(src_.filePath("a.png"));
  const QString b = testing::write_noise_photo(src_.filePath("b.jpg"));
  ExportWorker worker({a, b}, out_.path(), engine_, Settings{});
  worker.set_photo_lanes(2, 1);
  worker.setStackSize(1 << 20);  // the worker itself starts with a stack of its own size
  // Threads started with the default stack from now on ask for more address
  // space than there is: their start fails, as when a machine runs out.
  pthread_attr_t saved;
  // The default attributes belong to the whole process, so they are kept here and put back further
  // down. Any thread started in between without a stack size of its own is affected, including
  // those of libraries.
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  pthread_attr_t huge;
  pthread_attr_init(&huge);
  // 1 << 47 bytes is 128 TiB, more address space than a thread's stack can be given here, so
  // creating the thread fails with an error that std::thread reports as std::system_error.
  pthread_attr_setstacksize(&huge, size_t{1} << 47);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  std::string started;
  try {
    // A trial thread tells whether the setting takes effect on this machine. If it starts after
    // all, the export is not run and the test is skipped, since it would then show nothing about
    // failing threads.
    std::thread([] {}).join();
    started = "a thread started all the same";
  } catch (const std::system_error&) {
  }
  const QStringList events = started.empty() ? run(worker) : QStringList{};
  // Put back before any check or skip can leave the test. Otherwise the threads of the tests that
  // follow in this process would fail to start as well.
  pthread_setattr_default_np(&saved);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);
  if (!started.empty()) GTEST_SKIP() << started;
  const QString failed = "Diese Datei konnte nicht verarbeitet werden.";
  // Both photos are announced and fail with the general message alone, without a reason after it,
  // and the closing signal still comes. An exception that escaped from the worker's thread would
  // end the process instead.
  EXPECT_EQ(events, (QStringList{"started 0 a.png", "failed 0 " + failed, "started 1 b.jpg", "failed 1 " + failed,
                                 "all 0 2 0"}));
  EXPECT_TRUE(QDir(out_.path()).isEmpty());
}

TEST_F(ExportWorkerTest, FilesTreatedByHandOnlySkipTheAutomaticDetection) {
  const QString untouched = testing::write_noise_photo(src_.filePath("untouched.png"));
  const QString automatic = testing::write_noise_photo(src_.filePath("automatic.png"));
  const QString manual = testing::write_noise_photo(src_.filePath("manual.png"));
  // The map has no entry for the first photo. That has to mean the same as an entry of true: the
  // automatic detection runs, and only an explicit false switches it off.
  ExportWorker worker({untouched, automatic, manual}, out_.path(), engine_, Settings{}, std::nullopt,
                      AutoByPath{{automatic, true}, {manual, false}});
  EXPECT_TRUE(worker.settings_for_file(untouched).anonymize_person);
  EXPECT_TRUE(worker.settings_for_file(automatic).anonymize_vehicle);
  const Settings by_hand = worker.settings_for_file(manual);
  EXPECT_FALSE(by_hand.anonymize_person || by_hand.anonymize_vehicle || by_hand.anonymize_bike);

  EXPECT_EQ(run(worker).last(), "all 3 0 0");
  for (const auto& [name, changed] : {std::pair{"untouched", true}, {"automatic", true}, {"manual", false}}) {
    SCOPED_TRACE(name);
    const cv::Mat original = cv::imread((src_.path() + "/" + name + ".png").toStdString());
    const cv::Mat exported = cv::imread((out_.path() + "/" + name + "_anonymisiert.png").toStdString());
    ASSERT_FALSE(exported.empty());
    // Any difference at all counts as changed. The file treated by hand has no areas here, so its
    // export must equal the source in every pixel.
    EXPECT_EQ(cv::norm(original, exported) > 0.0, changed);
  }
}

TEST_F(ExportWorkerTest, ManualAreasOfAFileTreatedByHandAreApplied) {
  const QString a = testing::write_noise_photo(src_.filePath("a.png"));
  MaskSet masks;
  // The corners are fractions of the image: 0.75 of 64 columns is column 48, so the area covers
  // columns 48 to 63 over the full height. The checks keep clear of its edge, taking columns 0 to
  // 39 as untouched and 52 to 63 as painted.
  masks.rects.push_back(RectMask{0.75, 0.0, 1.0, 1.0});
  ExportWorker worker({a}, out_.path(), engine_, Settings{}, MasksByPath{{a, masks}}, AutoByPath{{a, false}});
  EXPECT_EQ(run(worker).last(), "all 1 0 0");
  // The detector is not asked at all for such a file, which is more than its findings being
  // dropped. A detection would also have changed the left half, which is compared below.
  EXPECT_EQ(engine_->calls.load(), 0);
  const cv::Mat original = cv::imread(a.toStdString());
  const cv::Mat exported = cv::imread((out_.path() + "/a_anonymisiert.png").toStdString());
  const cv::Rect left(0, 0, 40, 48), painted(52, 0, 12, 48);
  EXPECT_EQ(cv::norm(original(left), exported(left)), 0.0);
  EXPECT_GT(cv::norm(original(painted), exported(painted)), 0.0);
}

TEST_F(ExportWorkerTest, OnlyTheOriginalImageQualityKeepsTheSourceEncoding) {
  cv::Mat image(48, 64, CV_8UC3);
  cv::randu(image, 0, 255);
  const QString jpeg = src_.path() + "/low.jpg";
  // Quality 40 is chosen low so that its quantisation tables differ from the ones used by the two
  // fixed quality levels. Only then does equality of the tables show that the source's encoding
  // was taken over.
  ASSERT_TRUE(cv::imwrite(jpeg.toStdString(), image, {cv::IMWRITE_JPEG_QUALITY, 40}));
  const JpegEncoding source = read_jpeg_encoding(jpeg.toStdString());
  // An empty encoding for the source would equal another empty one, so a failed reading has to
  // stop the test before the tables are compared. The written file is checked in the same way
  // below.
  ASSERT_FALSE(source.empty());
  for (const auto& [key, kept] : {std::pair{"original", true}, {"hoch", false}, {"klein", false}}) {
    SCOPED_TRACE(key);
    QTemporaryDir out;
    Settings s;
    s.image_quality = key;
    ExportWorker worker({jpeg}, out.path(), engine_, s);
    EXPECT_EQ(run(worker).last(), "all 1 0 0");
    const JpegEncoding written = read_jpeg_encoding((out.path() + "/low_anonymisiert.jpg").toStdString());
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.qtables == source.qtables, kept);
  }
}

TEST_F(ExportWorkerTest, PhotosOfSeveralPagesSayThatOnlyTheFirstWasWritten) {
  // The TIFF and the animation hold three pictures each, the PNG one. The note must therefore
  // appear for the first two and stay away from the last, although all three go through the same
  // worker.
  const QString tiff = make_multi_page(src_.path(), "pages.tif");
  const QString webp = make_multi_page(src_.path(), "frames.webp");
  const QString single = testing::write_noise_photo(src_.filePath("single.png"));
  ExportWorker worker({tiff, webp, single}, out_.path(), engine_, Settings{});
  EXPECT_EQ(run(worker), (QStringList{"started 0 pages.tif", "done 0 pages_anonymisiert.tif (first page only)",
                                      "started 1 frames.webp", "done 1 frames_anonymisiert.webp (first page only)",
                                      "started 2 single.png", "done 2 single_anonymisiert.png", "all 3 0 0"}));
  // The page written is the first, the red one.
  const cv::Mat written = load_image_bgr((out_.path() + "/pages_anonymisiert.tif").toStdString());
  ASSERT_EQ(written.size(), cv::Size(64, 48));
  // Row 24, column 56 lies in the right half, outside the fake person's box of columns 0 to 31.
  // The pixel is therefore the page's own colour, unchanged, and red is blue 0, green 0, red 255
  // in this order.
  EXPECT_EQ(written.at<cv::Vec3b>(24, 56), cv::Vec3b(0, 0, 255));
}

TEST_F(ExportWorkerTest, EmptyListAndEarlyCancelReportOnlyTheEnd) {
  ExportWorker empty({}, out_.path(), engine_, Settings{});
  EXPECT_EQ(run(empty), QStringList{"all 0 0 0"});

  ExportWorker cancelled({testing::write_noise_photo(src_.filePath("a.png"))}, out_.path(), engine_, Settings{});
  // The cancel comes before the thread is started and must still hold once it runs. No file is
  // even announced then, and the closing signal carries the cancelled flag.
  cancelled.cancel();
  EXPECT_EQ(run(cancelled), QStringList{"all 0 0 1"});
  EXPECT_TRUE(QDir(out_.path()).isEmpty());
}

TEST_F(ExportWorkerTest, CancelDuringThePhotoInWorkWritesNeitherItNorTheRest) {
  for (const int lanes : {1, 2, 3}) {
    SCOPED_TRACE(lanes);
    QTemporaryDir src, out;
    QStringList paths;
    // The third photo is told apart by its width.
    for (const auto& [name, width] : {std::pair{"1.png", 64}, {"2.png", 64}, {"3.png", 66}, {"4.png", 64}})
      paths << testing::write_noise_photo(src.filePath(name), width);
    ExportWorker worker(paths, out.path(), engine_, Settings{});
    worker.set_photo_lanes(lanes);
    // The user cancels while the third photo is detected and already announced.
    Latch third_announced;
    // The latch opens when the third photo is announced, which comes after the results of the
    // first two in the stream of signals. With several lanes the third photo may be in detection
    // much earlier, and a cancel at that point could still stop the first two from being written.
    QObject::connect(&worker, &ExportWorker::file_started, &worker, [&](int index, QString) {
      if (index == 2) third_announced.open();
    }, Qt::DirectConnection);
    // Widths are the only thing the hook can go by, since it sees the image and not its file name.
    // Other photos pass through; the third waits for its announcement and then cancels from its
    // own lane.
    engine_->on_image = [&](const cv::Mat& image) {
      if (image.cols != 66) return;
      third_announced.wait();
      worker.cancel();
    };
    // The photo in work gets neither a done nor a failed line. It was announced, then dropped, and
    // the fourth is not mentioned at all, although a lane may have begun with it.
    EXPECT_EQ(run(worker), (QStringList{"started 0 1.png", "done 0 1_anonymisiert.png", "started 1 2.png",
                                        "done 1 2_anonymisiert.png", "started 2 3.png", "all 2 0 1"}));
    EXPECT_EQ(QDir(out.path()).entryList(QDir::Files), (QStringList{"1_anonymisiert.png", "2_anonymisiert.png"}));
    // The hook refers to the worker and the latch of this round by reference. The engine belongs
    // to the fixture and lives on, so the hook is taken off before those objects are gone.
    engine_->on_image = nullptr;
  }
}

TEST_F(ExportWorkerTest, PhotosFinishedOutOfOrderAreReportedAndWrittenInFileOrder) {
  // The first photo's detection is held until the third one's begins, so the
  // second is finished before the first; the fourth fails in detection and
  // the fifth cannot be read. Widths tell the photos apart.
  for (const int lanes : {2, 3}) {
    SCOPED_TRACE(lanes);
    QTemporaryDir src, out;
    const QStringList paths{testing::write_noise_photo(src.filePath("a.png"), 60), testing::write_noise_photo(src.filePath("b.jpg"), 62),
                            testing::write_noise_photo(src.filePath("c.png"), 64), testing::write_noise_photo(src.filePath("d.png"), 66),
                            testing::write_garbage(src.filePath("e.jpg")), testing::write_noise_photo(src.filePath("f.png"), 68)};
    Latch third_begun;
    engine_->on_image = [&](const cv::Mat& image) {
      // With two lanes, one is held on the photo of width 60 while the other handles 62 and moves
      // on to 64, which opens the latch. The throw for width 66 stands for a network that breaks
      // on one photo; the photos after it must still be handled.
      if (image.cols == 60) third_begun.wait();
      if (image.cols == 64) third_begun.open();
      if (image.cols == 66) throw std::runtime_error("the network broke");
    };
    ExportWorker worker(paths, out.path(), engine_, Settings{});
    worker.set_photo_lanes(lanes);
    const QString failure = "Diese Datei konnte nicht verarbeitet werden.";
    const QString unreadable = "Der Inhalt ist kein Foto in einem lesbaren Format.";  // the reason, in words
    // The order is that of the list, although the second photo was finished first. The fourth
    // fails with the general message alone, since the detector's error text is not shown to the
    // user; the fifth also has a reason, because its content could not be read.
    EXPECT_EQ(run(worker), (QStringList{"started 0 a.png", "done 0 a_anonymisiert.png", "started 1 b.jpg",
                                        "done 1 b_anonymisiert.jpg", "started 2 c.png", "done 2 c_anonymisiert.png",
                                        "started 3 d.png", "failed 3 " + failure, "started 4 e.jpg",
                                        "failed 4 " + failure + " " + unreadable, "started 5 f.png", "done 5 f_anonymisiert.png",
                                        "all 4 2 0"}));
    // Each export is its own photo's: same size, and the half without a person kept as it was.
    for (const QString name : {"a.png", "c.png", "f.png"}) {
      SCOPED_TRACE(name.toStdString());
      const cv::Mat original = cv::imread((src.path() + "/" + name).toStdString());
      const cv::Mat exported =
          cv::imread((out.path() + "/" + QFileInfo(name).completeBaseName() + "_anonymisiert.png").toStdString());
      ASSERT_EQ(exported.size(), original.size());
      // The rectangle starts 8 columns right of the middle: for width 60 it covers columns 38 to
      // 59. The widths differ from photo to photo, so the size check above it would also notice an
      // image stored under another photo's name.
      const cv::Rect right(original.cols / 2 + 8, 0, original.cols / 2 - 8, original.rows);
      EXPECT_EQ(cv::norm(original(right), exported(right)), 0.0);
    }
    // Hidden entries and folders are counted too. Four is exactly the exports of a, b, c and f, so
    // a leftover working folder or a half-written file would show.
    EXPECT_EQ(QDir(out.path()).entryList(QDir::Files | QDir::Hidden | QDir::AllDirs | QDir::NoDotAndDotDot).size(),
              4);
    engine_->on_image = nullptr;
  }
}

TEST_F(ExportWorkerTest, EachLaneDetectsOnATwinOfItsOwnLetGoAtTheEnd) {
  const QStringList paths{testing::write_noise_photo(src_.filePath("a.png"), 60), testing::write_noise_photo(src_.filePath("b.png"), 62),
                          testing::write_noise_photo(src_.filePath("c.png"), 64), testing::write_noise_photo(src_.filePath("d.png"), 66)};
  const QStringList expected{"started 0 a.png", "done 0 a_anonymisiert.png", "started 1 b.png",
                             "done 1 b_anonymisiert.png", "started 2 c.png", "done 2 c_anonymisiert.png",
                             "started 3 d.png", "done 3 d_anonymisiert.png", "all 4 0 0"};
  {
    // One lane: the engine itself, no twin.
    const auto engine = std::make_shared<TwinningEngine>();
    // The engine's own counter reaches 4, one call per photo, and its list of twins stays empty.
    // This is the contrast to the export with several lanes further down, where the original is
    // not called.
    ExportWorker worker(paths, out_.path(), engine, Settings{});
    worker.set_photo_lanes(1);
    EXPECT_EQ(run(worker), expected);
    EXPECT_EQ(engine->calls, 4);
    EXPECT_TRUE(engine->twins.empty());
  }
  QTemporaryDir out;
  const auto engine = std::make_shared<TwinningEngine>();
  // The first photo is held until the second is in detection: two lanes at work at once.
  Latch second_begun;
  // The first photo can go on only after the second has entered detection, which needs a second
  // lane at work. If the lanes took turns, this would hang instead of passing by luck.
  engine->on_image = [&](const cv::Mat& image) {
    if (image.cols == 60) second_begun.wait();
    if (image.cols == 62) second_begun.open();
  };
  ExportWorker worker(paths, out.path(), engine, Settings{});
  worker.set_photo_lanes(3, 2);
  EXPECT_EQ(run(worker), expected);
  EXPECT_EQ(engine->calls, 0);
  ASSERT_GE(engine->twins.size(), 2u);
  EXPECT_LE(engine->twins.size(), 3u);  // one per lane at most, made when first needed
  for (const auto& weak : engine->twins) EXPECT_TRUE(weak.expired());  // none outlives the export

  // By default too, with no trial: twins always detect side by side.
  QTemporaryDir out_default;
  const auto by_default = std::make_shared<TwinningEngine>();
  ExportWorker plain(paths, out_default.path(), by_default, Settings{});
  EXPECT_EQ(run(plain), expected);
  // The number of lanes is the worker's own choice here and may be 1, in which case no twin is
  // made. The signals have to be the same either way; the checks on twins apply only to more than
  // one lane.
  if (plain.photo_lanes().lanes > 1) {
    EXPECT_EQ(by_default->calls, 0);
    EXPECT_FALSE(by_default->twins.empty());
  }
}

TEST_F(ExportWorkerTest, ACancelAfterTheLastFileWasHandledChangesNothing) {
  // The file whose file_done the user's cancel follows, and the signals then.
  const std::vector<std::pair<int, QStringList>> cases = {
      {0, {"started 0 1.png", "done 0 1_anonymisiert.png", "all 1 0 1"}},
      {1, {"started 0 1.png", "done 0 1_anonymisiert.png", "started 1 2.png", "done 1 2_anonymisiert.png",
           "all 2 0 0"}},
  };
  for (const auto& [cancel_after, expected] : cases) {
    SCOPED_TRACE(cancel_after);
    QTemporaryDir src, out;
    ExportWorker worker({testing::write_noise_photo(src.filePath("1.png")), testing::write_noise_photo(src.filePath("2.png"))}, out.path(), engine_,
                        Settings{});
    // Connected directly, so the cancel happens inside the worker's own signal, after the file was
    // reported and before the worker goes on. A queued slot would have no event loop to run it
    // while the test waits.
    QObject::connect(&worker, &ExportWorker::file_done, &worker, [&, at = cancel_after](int index, QString) {
      if (index == at) worker.cancel();
    }, Qt::DirectConnection);
    EXPECT_EQ(run(worker), expected);
  }
}

TEST_F(ExportWorkerTest, ANameTakenDuringTheDetectionIsLeftAloneAndTheNextFreeOneReported) {
  for (const bool as_link : {false, true}) {
    SCOPED_TRACE(as_link ? "dangling link" : "file");
    QTemporaryDir src, out;
    const QString a = testing::write_noise_photo(src.filePath("a.png"));
    const QString taken = out.path() + "/a_anonymisiert.png";
    const QString aim = out.path() + "/aim";
    // The detection is the moment between the start of the export and the placing of its result. A
    // name found free before it can therefore be taken by now, and the worker has to notice that
    // when it places the file.
    engine_->on_image = [&](const cv::Mat&) {
      // The link points to a file that does not exist. A plain check for existence follows the
      // link and says no, although the name itself is taken, so this case is tested apart from the
      // ordinary file.
      if (as_link) {
        QFile::link(aim, taken);
      } else {
        QFile f(taken);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("theirs");
      }
    };
    ExportWorker worker({a}, out.path(), engine_, Settings{});
    EXPECT_EQ(run(worker), (QStringList{"started 0 a.png", "done 0 a_anonymisiert_2.png", "all 1 0 0"}));
    EXPECT_FALSE(cv::imread((out.path() + "/a_anonymisiert_2.png").toStdString()).empty());
    if (as_link) {
      // Two things must hold: the link still points where it did, and its target was not created.
      // Writing through the link would have left the link as it was but made a file at its aim.
      EXPECT_EQ(QFileInfo(taken).symLinkTarget(), aim);
      EXPECT_FALSE(QFileInfo::exists(aim));
    } else {
      EXPECT_EQ(bytes_of(taken), "theirs");
    }
    // Nothing of the work is left beside the exports.
    EXPECT_EQ(QDir(out.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              (QStringList{"a_anonymisiert.png", "a_anonymisiert_2.png"}));
    engine_->on_image = nullptr;
  }
}

TEST_F(ExportWorkerTest, NeverWritesOverTheSourceOrAnEarlierExport) {
  Settings s;
  // With an empty suffix the wanted name is the source's own name. An export beside the source
  // would then land on the photo itself if the name were not moved on to a free one.
  s.export_suffix = "";
  const QString a = testing::write_noise_photo(src_.filePath("a.png"));
  const QByteArray before = bytes_of(a);
  // No folder, an empty folder and the source's folder by name all mean the same place here. Each
  // of the three runs finds the names of the earlier ones taken, so they write a_2.png, a_3.png
  // and a_4.png in turn.
  for (const auto& folder : {std::optional<QString>{}, std::optional<QString>{""}, std::optional(src_.path())}) {
    ExportWorker worker({a}, folder, engine_, s);
    EXPECT_EQ(run(worker).last(), "all 1 0 0");
  }
  EXPECT_EQ(bytes_of(a), before);
  EXPECT_EQ(QDir(src_.path()).entryList(QDir::Files), (QStringList{"a.png", "a_2.png", "a_3.png", "a_4.png"}));
}

TEST_F(ExportWorkerTest, NamesStayInTheExportFolderAndUnwritableFoldersFail) {
  const QString a = testing::write_noise_photo(src_.filePath("a.png"));
  Settings s;
  // The slashes are dropped while the dots stay, so the suffix becomes "..escaped" and the whole
  // name "a..escaped.png". Without a separator left in it, the name cannot lead out of the folder.
  s.export_suffix = "/../escaped";  // only a hand-edited settings file holds this
  ExportWorker outside({a}, out_.path(), engine_, s);
  EXPECT_EQ(run(outside).last(), "all 1 0 0");
  EXPECT_EQ(QDir(out_.path()).entryList(QDir::Files), QStringList{"a..escaped.png"});

  ExportWorker missing({a}, out_.path() + "/no/such/folder", engine_, Settings{});
  const QStringList events = run(missing);
  // Started, failed and the end: the size is asserted first because the lines after it read the
  // list by position. The missing folder is not created on the way but named in the message.
  ASSERT_EQ(events.size(), 3);
  EXPECT_EQ(events[1], QString::fromUtf8(u8"failed 0 Das Foto konnte nicht gespeichert werden. Der Exportordner „") +
                          out_.path() + QString::fromUtf8(u8"/no/such/folder“ existiert nicht."));
  EXPECT_EQ(events[2], "all 0 1 0");
}

// The window names why a photo could not be written, in the user's
// language, and leaves nothing half-written behind.
TEST_F(ExportWorkerTest, APhotoOntoAFullDiskOrIntoAReadOnlyFolderSaysWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "a small or read-only disk needs a tmpfs mount";
  struct Case {
    const char* name;
    const char* mount_options;
    const char8_t* german;  // around the folder's name
    const char8_t* english;
  };
  const Case cases[] = {
      {"full", "size=64k", u8"Das Foto konnte nicht gespeichert werden. Im Exportordner „%1“ ist kein Speicherplatz mehr frei.",
       u8"The photo could not be saved. No space left in the export folder “%1”."},
      {"read-only", "ro,size=64k",
       u8"Das Foto konnte nicht gespeichert werden. Der Exportordner „%1“ liegt auf einem schreibgeschützten Datenträger.",
       u8"The photo could not be saved. The export folder “%1” is on a read-only drive."},
  };
  const QString a = testing::write_noise_photo(src_.filePath("a.png"), 320, 240);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString disk = out_.path() + "/" + c.name;
    ASSERT_TRUE(QDir().mkpath(disk));
    // Being root is not enough in some environments, such as containers that forbid mounting. The
    // command's result decides, and the test is skipped when no disk can be made.
    if (testing::run_command("mount -t tmpfs -o " + std::string(c.mount_options) + " tmpfs '" + disk.toStdString() +
                             "' 2>/dev/null") != 0) {
      GTEST_SKIP() << "no tmpfs can be mounted here";
    }
    // Unmounts when the round ends, however it ends, including a failed ASSERT that leaves the
    // test early. It has to happen before the fixture removes its temporary folder, since a
    // mounted folder in it could not be removed.
    struct Unmount {
      std::string at;
      ~Unmount() { testing::run_command("umount '" + at + "'"); }
    } unmount{disk.toStdString()};
    // Filled up to the last byte (a read-only one refuses even that).
    testing::run_command("head -c 1M /dev/zero > '" + disk.toStdString() + "/filler' 2>/dev/null");
    // Taken after the filling, so the filler counts as there before. Comparing with this list at
    // the end of the round shows that no partial photo or working folder remained after the
    // failures in both languages.
    const QStringList before = QDir(disk).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const auto& [language, expected] : {std::pair{"de", c.german}, std::pair{"en", c.english}}) {
      SCOPED_TRACE(language);
      set_language(language);
      ExportWorker worker({a}, disk, engine_, Settings{});
      EXPECT_EQ(run(worker),
                (QStringList{"started 0 a.png", "failed 0 " + QString::fromUtf8(expected).arg(disk), "all 0 1 0"}));
    }
    set_language("de");
    EXPECT_EQ(QDir(disk).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), before);
  }
}

TEST_F(ExportWorkerTest, VideosGoThroughTheVideoPipelineWithProgress) {
  const QString ffmpeg = QStandardPaths::findExecutable("ffmpeg");
  if (ffmpeg.isEmpty()) GTEST_SKIP() << "no ffmpeg";
  const QString clip = src_.filePath("clip.mp4");
  std::string log;
  // Half a second at 10 frames a second gives five frames, short enough to be quick and long
  // enough for a part of it to be a smaller job.
  ASSERT_TRUE(testing::make_clip(clip.toStdString(),
                                 {.source = "testsrc", .rate = 10, .seconds = 0.5, .options = "-pix_fmt yuv420p"}, &log))
      << log;
  const QString broken = testing::write_garbage(src_.filePath("broken.mp4"));

  ExportWorker worker({clip, broken}, out_.path(), engine_, Settings{});
  // The recorder is made here and not through run(), because the progress count and the last total
  // are needed after the export, and run() returns the events alone.
  Recorder recorder(worker);
  worker.start();
  ASSERT_TRUE(worker.wait(60000));
  ASSERT_EQ(recorder.events.size(), 5);
  EXPECT_EQ(recorder.events[1], "done 0 clip_anonymisiert.mp4");
  EXPECT_TRUE(recorder.events[3].startsWith("failed 1 ")) << recorder.events[3].toStdString();
  EXPECT_EQ(recorder.events[4], "all 1 1 0");
  EXPECT_GT(recorder.progress_calls.load(), 0);
  EXPECT_TRUE(QFileInfo(out_.path() + "/clip_anonymisiert.mp4").size() > 0);

  const qint64 whole = recorder.last_total.load();

  // The file's time range reaches the pipeline: fewer frames are processed.
  QTemporaryDir out_range;
  // The range takes in only part of the clip's five frames. The last total reported must therefore
  // be above 0 and below the one of the whole clip, which is compared as a relation and not as an
  // exact number.
  ExportWorker ranged({clip}, out_range.path(), engine_, Settings{}, std::nullopt, std::nullopt, nullptr,
                      std::nullopt, std::nullopt, RangesByPath{{clip, FrameRange{1, 2}}});
  Recorder ranged_recorder(ranged);
  ranged.start();
  ASSERT_TRUE(ranged.wait(60000));
  EXPECT_EQ(ranged_recorder.events.last(), "all 1 0 0");
  EXPECT_GT(ranged_recorder.last_total.load(), 0);
  EXPECT_LT(ranged_recorder.last_total.load(), whole);

  // Cancelled from the progress callback: nothing placed, nothing reported for it.
  QTemporaryDir out2;
  ExportWorker cancelled({clip}, out2.path(), engine_, Settings{});
  // The progress signal comes from the middle of the work, so the cancel meets a video that is
  // partly written. Its start was already announced, but neither a result nor a failure may
  // follow, and the folder has to stay empty.
  QObject::connect(&cancelled, &ExportWorker::file_progress, &cancelled,
                   [&cancelled](qint64, qint64) { cancelled.cancel(); }, Qt::DirectConnection);
  EXPECT_EQ(run(cancelled), (QStringList{"started 0 clip.mp4", "all 0 0 1"}));
  EXPECT_TRUE(QDir(out2.path()).isEmpty());
}

// ---- the window's side ----

class BatchExportTest : public ::testing::Test {
 protected:
  // The settings are saved before the window is built. The fake engine is set only after the label
  // shows that the real one has loaded, because a load that ended later could put the real engine
  // back in its place.
  void SetUp() override {
    ASSERT_TRUE(testing::prepare_window_run(settings_dir_, false));
    ASSERT_TRUE(src_.isValid() && out_.isValid());
    Settings stored;
    stored.show_overlays = true;
    ASSERT_TRUE(stored.save());
    window_ = std::make_unique<MainWindow>();
    parts_ = &window_->parts();
    // Let the background engine load finish, then work with the fake engine.
    QDeadlineTimer deadline(60000);
    while (!parts_->panel->ui().lbl_engine->text().startsWith(QString::fromUtf8("●")) && !deadline.hasExpired())
      QApplication::processEvents(QEventLoop::AllEvents, 20);
    parts_->engine->set_engine(std::make_shared<FakeEngine>());
  }
  // The pointer leads into the window, so it is cleared before the window is destroyed.
  void TearDown() override {
    parts_ = nullptr;
    window_.reset();
  }
  // The item is put together by hand, without the window's own way of adding files. That lets a
  // test use paths that do not exist, and no file is loaded for them. The list owns the item from
  // addItem on; callers keep a plain pointer, which is valid until the item is removed.
  QListWidgetItem* add_item(const QString& path, bool ticked) {
    auto* item = new QListWidgetItem(QFileInfo(path).fileName());
    item->setData(Qt::UserRole, path);
    item->setData(ROLE_SELECTED, ticked);
    item->setData(ROLE_STATUS, QString());
    item->setToolTip(path);
    parts_->strip->ui().file_list->addItem(item);
    return item;
  }
  // The worker's signals reach the window through the event loop, so waiting has to process
  // events, or the export would not be seen to end. The cancel button is asked as well as the
  // worker, since it is on while any job runs. One more pass after the loop handles what the end
  // of the job put into the queue.
  void wait_until_idle() {
    QDeadlineTimer deadline(60000);
    while ((parts_->exporter->active() || parts_->exporter->ui().btn_cancel->isEnabled()) && !deadline.hasExpired())
      QApplication::processEvents(QEventLoop::AllEvents, 20);
    QApplication::processEvents();
  }
  // Exports the ticked files into `out` in `language`, the dialogs answered.
  void export_ticked(const char* language, const QTemporaryDir& out) {
    set_language(language);
    // The driver has to live until the export has ended: it answers the folder dialog at the start
    // and also closes the summary box at the end, which would otherwise wait for a user.
    DialogDriver driver;
    driver.folder = out.path();
    parts_->exporter->export_selected();
    wait_until_idle();
  }
  // The whole status line: a long one is cut short on screen, whole in its tooltip.
  QString status_line() const {
    const QLabel* status = parts_->status;
    return status->toolTip().isEmpty() ? status->text() : status->toolTip();
  }
  testing::WindowRunGlobals globals_;  // first: restored after the window is gone
  QTemporaryDir settings_dir_, src_, out_;
  std::unique_ptr<MainWindow> window_;
  const WindowParts* parts_ = nullptr;
};

TEST_F(BatchExportTest, ExportButtonFollowsTheTicksInRowOrder) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  QListWidgetItem* a = add_item("/x/a.jpg", false);
  QListWidgetItem* b = add_item("/x/b.jpg", true);
  add_item("/x/c.jpg", true);
  parts.exporter->update_export_buttons();
  // The unticked first row is left out, and the others come in the order of the list. The number
  // on the button is the length of this selection.
  EXPECT_EQ(parts.exporter->selected_paths(), (QStringList{"/x/b.jpg", "/x/c.jpg"}));
  EXPECT_EQ(parts.exporter->ui().btn_export->text(), "Auswahl exportieren (2)");
  EXPECT_TRUE(parts.exporter->ui().btn_export->isEnabled());
  for (QListWidgetItem* item : {a, b}) item->setData(ROLE_SELECTED, false);
  parts.strip->ui().file_list->item(2)->setData(ROLE_SELECTED, false);
  parts.exporter->update_export_buttons();
  EXPECT_EQ(parts.exporter->ui().btn_export->text(), "Auswahl exportieren (0)");
  EXPECT_FALSE(parts.exporter->ui().btn_export->isEnabled());
}

TEST_F(BatchExportTest, NothingToExportShowsAHintAndStartsNothing) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  // No folder is set on the driver, and none is needed: each of the four attempts has to stop
  // before the folder dialog, which the empty list of start folders confirms at the end.
  DialogDriver driver;
  parts.exporter->export_all();
  parts.exporter->export_selected();  // an empty list has nothing to tick either
  add_item("/x/a.jpg", false);
  parts.exporter->export_selected();
  // The last attempt has a file in the list but no engine. It shows that a missing model is
  // reported with a message of its own and is checked before a worker is made.
  parts.engine->set_engine(nullptr);
  parts.exporter->export_all();
  EXPECT_EQ(driver.texts.size(), 4);
  EXPECT_EQ(driver.texts.value(0), "Bitte füge zuerst Dateien hinzu.");
  EXPECT_EQ(driver.texts.value(1), "Bitte füge zuerst Dateien hinzu.");
  EXPECT_EQ(driver.texts.value(2), "Bitte hake zuerst Dateien an.");
  EXPECT_TRUE(driver.texts.value(3).startsWith(MSG_MODEL_FAILED));
  EXPECT_TRUE(driver.start_dirs.isEmpty());
  EXPECT_EQ(parts.exporter->worker(), nullptr);
}

// A file treated by hand only is written without the automatic detection;
// the end of the export says how many were, in either language.
TEST_F(BatchExportTest, TheSummaryNamesFilesExportedWithManualAreasOnly) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  const QString manual = testing::write_noise_photo(src_.filePath("manual.png"));
  add_item(manual, true);
  add_item(testing::write_noise_photo(src_.filePath("auto.png")), true);
  // Both lines are needed to make the file one treated by hand: the rectangle alone leaves the
  // automatic detection on. The second file has neither, so it is exported with the detection and
  // the summary counts one of two.
  parts.session->editor_masks(manual).rects.push_back(RectMask{0.1, 0.1, 0.4, 0.4});
  parts.session->set_auto_detect(manual, false);
  const struct {
    const char* language;
    QString box;
    QString status;
  } cases[] = {
      {"de", "Export abgeschlossen.\n2 Datei(en) exportiert.\n1 davon nur mit manuellen Bereichen, ohne automatische "
             "Erkennung.",
       "Export abgeschlossen. 1 davon nur mit manuellen Bereichen, ohne automatische Erkennung."},
      {"en", "Export finished.\n2 file(s) exported.\n1 of them with manual areas only, without automatic detection.",
       "Export finished. 1 of them with manual areas only, without automatic detection."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    QTemporaryDir out;
    set_language(c.language);
    DialogDriver driver;
    driver.folder = out.path();
    parts.exporter->export_selected();
    wait_until_idle();
    EXPECT_EQ(driver.texts, QStringList{c.box});
    EXPECT_EQ(status_line(), c.status);
  }
  set_language("de");
  // Once detected, the same file is no longer counted.
  parts.session->set_auto_detect(manual, true);
  QTemporaryDir out;
  DialogDriver driver;
  driver.folder = out.path();
  parts.exporter->export_selected();
  wait_until_idle();
  EXPECT_EQ(driver.texts, QStringList{"Export abgeschlossen.\n2 Datei(en) exportiert."});
}

TEST_F(BatchExportTest, CancelledFolderDialogChangesNothing) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  parts.panel->set_last_export_dir(out_.path());
  QListWidgetItem* a = add_item(testing::write_noise_photo(src_.filePath("a.png")), true);
  a->setData(ROLE_STATUS, "failed");
  DialogDriver driver;
  // The driver has no folder to give, so the dialog counts as cancelled. The mark of the earlier
  // failure must stay then, because marks are cleared only once an export really begins.
  parts.exporter->export_selected();
  // Beside the first file while its folder exists, else the last export folder.
  add_item("/no/such/folder/b.jpg", true);
  parts.exporter->start_export({"/no/such/folder/b.jpg"});
  // The first entry is the folder of the ticked photo, which exists. The second export names a
  // file in a folder that does not, so the dialog opens at the last export folder instead.
  EXPECT_EQ(driver.start_dirs, (QStringList{src_.path(), out_.path()}));
  EXPECT_EQ(a->data(ROLE_STATUS).toString(), "failed");
  EXPECT_EQ(parts.exporter->worker(), nullptr);
  // The folder set at the top lives in the panel only. A cancelled dialog must not write it to the
  // stored settings; a started export does, as the next test checks.
  EXPECT_TRUE(Settings::load().last_export_dir.isEmpty());
  EXPECT_TRUE(parts.exporter->ui().btn_export_all->isEnabled());
}

TEST_F(BatchExportTest, ExportMarksEachItemAndEndsWithTheSummary) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  QListWidgetItem* earlier = add_item(testing::write_noise_photo(src_.filePath("earlier.png")), false);
  // Three earlier states meet this export. This file is not ticked, so its mark must survive. The
  // ticked one carries an old failure that has to become done, and the broken one has to end as
  // failed.
  earlier->setData(ROLE_STATUS, "done");
  QListWidgetItem* good = add_item(testing::write_noise_photo(src_.filePath("good.png")), true);
  QListWidgetItem* bad = add_item(testing::write_garbage(src_.filePath("bad.jpg")), true);
  good->setData(ROLE_STATUS, "failed");
  good->setToolTip("old failure");
  DialogDriver driver;
  driver.folder = out_.path();
  parts.exporter->export_selected();
  // The folder dialog is answered within the call, so the worker exists as soon as the call
  // returns. No events have been processed since, so the buttons are still those of a running
  // export here.
  ASSERT_NE(parts.exporter->worker(), nullptr);
  EXPECT_FALSE(parts.exporter->ui().btn_export_all->isEnabled());
  EXPECT_TRUE(parts.exporter->ui().btn_cancel->isEnabled());
  wait_until_idle();

  EXPECT_EQ(earlier->data(ROLE_STATUS).toString(), "done");
  EXPECT_EQ(good->data(ROLE_STATUS).toString(), "done");
  // A file exported without anything to remark on keeps its tooltip as it is, while the failed one
  // below gets the reason in its place.
  EXPECT_EQ(good->toolTip(), "old failure");
  EXPECT_EQ(bad->data(ROLE_STATUS).toString(), "failed");
  EXPECT_EQ(bad->toolTip(),
            "Diese Datei konnte nicht verarbeitet werden. Der Inhalt ist kein Foto in einem lesbaren Format.");
  EXPECT_EQ(parts.status->toolTip().isEmpty() ? parts.status->text() : parts.status->toolTip(),
            "Export abgeschlossen. 1 erfolgreich, 1 mit Fehlern.");
  EXPECT_EQ(driver.texts, QStringList{"1 Datei(en) exportiert, 1 fehlgeschlagen.\nDen Grund zeigt der Tooltip der "
                                      "Datei in der Dateiliste."});
  EXPECT_TRUE(QFileInfo::exists(out_.path() + "/good_anonymisiert.png"));
  EXPECT_EQ(parts.panel->settings().last_export_dir, out_.path());
  EXPECT_EQ(Settings::load().last_export_dir, out_.path());
  EXPECT_TRUE(parts.exporter->ui().btn_open_export_dir->isEnabled());
  EXPECT_FALSE(parts.progress->isVisible());
  EXPECT_FALSE(parts.exporter->ui().btn_cancel->isEnabled());
  EXPECT_TRUE(parts.exporter->ui().btn_export_all->isEnabled());
}

// Detected, a rectangle drawn, then reset: the file is untouched again, so the
// batch export runs the detection on it instead of writing it out unchanged.
TEST_F(BatchExportTest, AFileResetAfterDetectionAndARectangleIsExportedWithTheDetection) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  const QString path = testing::write_noise_photo(src_.filePath("group.png"));
  QListWidgetItem* item = add_item(path, true);
  parts.strip->ui().file_list->setCurrentItem(item);
  ASSERT_EQ(parts.strip->current_path(), path);
  parts.pane->start_preview();
  ASSERT_TRUE(testing::wait_until([&] { return parts.pane->compare_active() && parts.pane->ui().btn_preview->isEnabled(); }, 20000));
  // The rectangle goes straight into the shown file's masks, as if drawn. The refresh is scheduled
  // after it, so that the reset comes while that timer is still pending, which is the case that
  // could bring the old comparison back.
  testing::shown_masks(parts)->rects.push_back({0.6, 0.1, 0.9, 0.5});
  parts.pane->schedule_live_refresh();
  parts.pane->reset_areas();

  // No value at all means untouched. A stored false would mean treated by hand only, and with the
  // areas gone the export would then copy the photo unchanged.
  EXPECT_FALSE(testing::auto_state(parts, path).has_value());
  EXPECT_FALSE(parts.pane->compare_active());
  EXPECT_EQ(parts.status->full_text(),
            QString::fromUtf8("Bereiche zurückgesetzt – die Datei ist wieder unbearbeitet, der Export erkennt sie "
                              "automatisch."));
  // No comparison comes back once the debounce of the earlier edit and any preview still running are over.
  ASSERT_TRUE(testing::wait_until(
      [&] { return !parts.pane->live_timer()->isActive() && parts.pane->preview_worker() == nullptr; }, 60000));
  QApplication::processEvents();
  EXPECT_FALSE(parts.pane->compare_active());

  DialogDriver driver;
  driver.folder = out_.path();
  parts.exporter->export_all();
  wait_until_idle();
  ASSERT_EQ(item->data(ROLE_STATUS).toString(), "done");
  const cv::Mat source = cv::imread(path.toStdString());
  const cv::Mat exported = cv::imread((out_.path() + "/group_anonymisiert.png").toStdString());
  ASSERT_FALSE(exported.empty());
  ASSERT_EQ(exported.size(), source.size());
  // The fake person fills the left half; the right half is the photo as it was.
  const cv::Rect person(0, 0, source.cols / 2, source.rows);
  const cv::Rect rest(source.cols * 3 / 4, 0, source.cols / 4, source.rows);
  // The sum of differences over the three colour channels, divided by the number of pixels, must
  // be above 30, about 10 for each channel. That is enough to tell a treated half from small
  // differences. The rest is measured by its largest difference, which has to be 0.
  EXPECT_GT(cv::norm(exported(person), source(person), cv::NORM_L1) / person.area(), 30.0);
  EXPECT_EQ(cv::norm(exported(rest), source(rest), cv::NORM_INF), 0.0);
}

TEST_F(BatchExportTest, ThePageNoteStaysInTheStatusLineAndTheFileList) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  QListWidgetItem* pages = add_item(make_multi_page(src_.path(), "pages.tif"), true);
  QListWidgetItem* single = add_item(testing::write_noise_photo(src_.filePath("single.png")), true);
  const QString note_de = QString::fromUtf8("pages.tif: Nur die erste Seite bzw. das erste Bild wurde anonymisiert und gespeichert.");
  const QString note_en = "pages.tif: Only the first page or frame was anonymized and saved.";
  for (const auto& [language, done, note] : {std::tuple{"de", "Export abgeschlossen.", note_de},
                                            std::tuple{"en", "Export finished.", note_en}}) {
    SCOPED_TRACE(language);
    QTemporaryDir out;
    // Both languages export the same list again, so the marks and tooltips of the first round have
    // to be replaced by those of the second.
    export_ticked(language, out);
    EXPECT_EQ(status_line(), QString(done) + " " + note);
    EXPECT_EQ(pages->data(ROLE_STATUS).toString(), "done");
    EXPECT_EQ(pages->toolTip(), note);
    // This photo has one page, so its tooltip is still the path that add_item gave it. The note
    // must not spread from one file to the others of the batch.
    EXPECT_EQ(single->toolTip(), src_.path() + "/single.png");
    // While the export runs, the file's own result is the status line.
    parts.exporter->export_file_done(0, out.path() + "/pages_anonymisiert.tif", true);
    EXPECT_EQ(parts.status->text(), note);
  }
}

TEST_F(BatchExportTest, AVideoExportSaysWhatWasDamagedAndWhatWasLeftOut) {
  const QString ffmpeg = QStandardPaths::findExecutable("ffmpeg");
  const QString ffprobe = QStandardPaths::findExecutable("ffprobe");
  if (ffmpeg.isEmpty() || ffprobe.isEmpty()) GTEST_SKIP() << "no ffmpeg";
  // Two camera tracks in Motion JPEG, the tenth frame of the first wiped.
  const QString clip = src_.path() + "/cameras.avi";
  // In Motion JPEG each frame is a picture of its own, so wiping one leaves its neighbours
  // readable and the count of damaged frames is exactly one. The two maps put both pictures into
  // the file as separate video tracks, so that one of them is left out of the export.
  ASSERT_EQ(QProcess::execute(ffmpeg, {"-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:d=2",
                                       "-f", "lavfi", "-i", "testsrc=size=32x24:rate=10:d=2", "-map", "0", "-map",
                                       "1", "-c:v", "mjpeg", clip}),
            0);
  const auto places = testing::packet_places(clip.toStdString());
  ASSERT_GE(places.size(), 10u);
  // Index 9 is the tenth packet. Its place and size in the file are used to overwrite its bytes
  // with zeros, while the file keeps its length and its structure.
  const auto [at, size] = places[9];
  testing::zero_bytes(clip.toStdString(), at, size);

  QListWidgetItem* item = add_item(clip, true);
  const QString notes_de = QString::fromUtf8(
      "cameras.avi: 1 Bild(er) des Videos ließen sich nicht lesen; "
      "an ihrer Stelle steht jeweils ein benachbartes Bild. "
      "cameras.avi: Das Video hat 1 weitere Videospur(en); exportiert wurde nur die erste.");
  const QString notes_en =
      "cameras.avi: 1 frame(s) of the video could not be read; a neighboring frame stands in for each. "
      "cameras.avi: The video has 1 more video track(s); only the first was exported.";
  for (const auto& [language, done, notes] : {std::tuple{"de", "Export abgeschlossen.", notes_de},
                                             std::tuple{"en", "Export finished.", notes_en}}) {
    SCOPED_TRACE(language);
    QTemporaryDir out;
    export_ticked(language, out);
    // A damaged frame and a track left out are remarks, not failures, so the file is still marked
    // as done.
    EXPECT_EQ(item->data(ROLE_STATUS).toString(), "done");
    EXPECT_EQ(status_line().toStdString(), (QString(done) + " " + notes).toStdString());
    EXPECT_EQ(item->toolTip().toStdString(), notes.toStdString());
  }
}

TEST_F(BatchExportTest, CancelDuringTheSecondFileStopsWithoutABox) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  std::vector<QListWidgetItem*> items;
  // The photos are told apart by their widths.
  for (const auto& [name, width] : {std::pair{"1.png", 62}, {"2.png", 66}, {"3.png", 64}})
    items.push_back(add_item(testing::write_noise_photo(src_.filePath(name), width), true));
  auto fake = std::make_shared<FakeEngine>();
  QStringList during;
  Latch first_written;
  fake->on_image = [&](const cv::Mat& image) {
    if (image.cols == 62) {
      // The worker does not exist before export_all, so its signal is connected from within the
      // first photo's detection. The blocking call runs that on the window's thread and holds the
      // detection until it is done, so the first photo cannot be written before the latch is
      // connected to its report.
      QMetaObject::invokeMethod(
          &w,
          [&] {
            QObject::connect(parts.exporter->worker(), &ExportWorker::file_done, parts.exporter->worker(), [&](int index) {
              if (index == 0) first_written.open();
            }, Qt::DirectConnection);
          },
          Qt::BlockingQueuedConnection);
    }
    if (image.cols != 66) return;
    // With several lanes the second photo may be detected while the first is not yet written.
    // Waiting here fixes the order, so the cancel falls after the first file is done and before
    // the second.
    first_written.wait();
    // On the GUI thread while the second photo's detection waits: a second
    // start does nothing, then the user cancels.
    QMetaObject::invokeMethod(
        &w,
        [&] {
          parts.exporter->export_all();
          parts.exporter->cancel_export();
          during << parts.status->text();
        },
        Qt::BlockingQueuedConnection);
  };
  parts.engine->set_engine(fake);
  DialogDriver driver;
  driver.folder = out_.path();
  parts.exporter->export_all();
  wait_until_idle();
  EXPECT_EQ(during, QStringList{"Wird abgebrochen…"});
  EXPECT_EQ(parts.status->text(), "Export abgebrochen.");
  EXPECT_TRUE(driver.texts.isEmpty());
  // One folder dialog for two calls of export_all: the second call, made while the export was
  // running, returned without asking anything.
  EXPECT_EQ(driver.start_dirs.size(), 1);
  EXPECT_EQ(items[0]->data(ROLE_STATUS).toString(), "done");
  // The second photo was in work when the cancel came. It carries no mark, neither done nor
  // failed, just like the third, which the cancel left out.
  EXPECT_EQ(items[1]->data(ROLE_STATUS).toString(), "");
  EXPECT_EQ(items[2]->data(ROLE_STATUS).toString(), "");
  EXPECT_EQ(QDir(out_.path()).entryList(QDir::Files), QStringList{"1_anonymisiert.png"});
}

TEST_F(BatchExportTest, ACancelRightAfterTheLastFileWasWrittenReportsTheFinishedExport) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  add_item(testing::write_noise_photo(src_.filePath("1.png")), true);
  auto fake = std::make_shared<FakeEngine>();
  fake->on_detect = [&](int) {
    // The user presses "Abbrechen" once the file is written, before the worker ends.
    QMetaObject::invokeMethod(
        &w,
        [&] {
          QObject::connect(parts.exporter->worker(), &ExportWorker::file_done, parts.exporter->worker(), [&] {
            QMetaObject::invokeMethod(&w, [&] { parts.exporter->cancel_export(); }, Qt::BlockingQueuedConnection);
          }, Qt::DirectConnection);
        },
        Qt::BlockingQueuedConnection);
  };
  parts.engine->set_engine(fake);
  DialogDriver driver;
  driver.folder = out_.path();
  parts.exporter->export_all();
  wait_until_idle();
  EXPECT_EQ(parts.status->text(), "Export abgeschlossen.");
  EXPECT_EQ(driver.texts, QStringList{"Export abgeschlossen.\n1 Datei(en) exportiert."});
  EXPECT_EQ(QDir(out_.path()).entryList(QDir::Files), QStringList{"1_anonymisiert.png"});
}

TEST_F(BatchExportTest, ClearingTheListDuringAnExportStillEndsWithTheSummary) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  for (const char* name : {"1.png", "2.png"}) add_item(testing::write_noise_photo(src_.filePath(name)), false);
  auto fake = std::make_shared<FakeEngine>();
  fake->on_detect = [&](int call) {
    // The list is emptied on the window's thread while the first photo is held in detection. The
    // export has to go on with its own list of files, so both are written and counted although no
    // item is left to mark.
    if (call == 1) QMetaObject::invokeMethod(&w, [&] { parts.strip->ui().file_list->clear(); }, Qt::BlockingQueuedConnection);
  };
  parts.engine->set_engine(fake);
  DialogDriver driver;
  driver.folder = out_.path();
  parts.exporter->export_all();
  wait_until_idle();
  EXPECT_EQ(driver.texts, QStringList{"Export abgeschlossen.\n2 Datei(en) exportiert."});
  EXPECT_EQ(QDir(out_.path()).entryList(QDir::Files).size(), 2);
}

TEST_F(BatchExportTest, ProgressSlotsAndRemovedItems) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  parts.progress->setRange(0, 3);
  parts.progress->setValue(1);
  // A total of 0 says that the length is not known. The bar then keeps its range of 3 and does not
  // become one of 0, which Qt would show as a busy indicator without an end.
  parts.exporter->export_file_progress(5, 0);
  EXPECT_EQ(parts.progress->maximum(), 3);
  parts.exporter->export_file_progress(4, 120);
  EXPECT_EQ(parts.progress->maximum(), 120);
  EXPECT_EQ(parts.progress->value(), 4);

  // An item removed during the export gets no mark, and nothing else does in its stead.
  QListWidgetItem* kept = add_item("/x/kept.jpg", true);
  QListWidgetItem* gone = add_item("/x/gone.jpg", true);
  // From here on an index in the slots means a place in this list: 0 is kept.jpg and 1 is
  // gone.jpg. The slots below are called directly, without a worker.
  parts.exporter->mark_export_items({"/x/kept.jpg", "/x/gone.jpg"});
  DialogDriver driver;
  parts.exporter->export_file_started(1, "gone.jpg");
  // The index counts from 0 and the text from 1, so index 1 reads "2/2". The bar shows 1 of 2, the
  // files finished so far.
  EXPECT_EQ(parts.status->text(), "Verarbeite 2/2: gone.jpg");
  EXPECT_EQ(parts.progress->maximum(), 2);
  EXPECT_EQ(parts.progress->value(), 1);
  // Deleting an item takes it out of its list widget, so the exporter is left with an index whose
  // item no longer exists. The failure reported for it next must change nothing, and neither may
  // an index beyond the list, such as 7.
  delete gone;
  parts.exporter->export_file_failed(1, "boom");
  parts.exporter->export_file_done(7, "/elsewhere");
  EXPECT_EQ(kept->data(ROLE_STATUS).toString(), "");
  parts.exporter->export_file_failed(0, "boom");
  EXPECT_EQ(kept->data(ROLE_STATUS).toString(), "failed");
  EXPECT_EQ(kept->toolTip(), "boom");

  // A cancelled end changes the status line and shows no box. The list of texts at the end
  // therefore holds only the summary of the second, complete one.
  parts.exporter->export_all_done(1, 0, true);
  EXPECT_EQ(parts.status->text(), "Export abgebrochen.");
  parts.exporter->export_all_done(3, 0, false);
  QApplication::processEvents();
  EXPECT_EQ(driver.texts, QStringList{"Export abgeschlossen.\n3 Datei(en) exportiert."});
}

TEST_F(BatchExportTest, BusyLastsWhileTheExportOrTheAnalysisStillRuns) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  const QString clip = src_.filePath("clip.mp4");
  ASSERT_TRUE(testing::make_clip(clip.toStdString(), SHORT_CLIP));
  if (!exemption_possible(parts.panel->effective_settings(clip))) GTEST_SKIP() << "the re-identification model is missing";
  add_item(testing::write_noise_photo(src_.filePath("1.png")), true);
  // All signs of a running job together: cancelling possible, export and preview off, the bar not
  // hidden. The bar is asked with isHidden because the window is not shown in this test, and
  // isVisible is false for the children of a window that is not.
  const auto busy = [&] {
    return parts.exporter->ui().btn_cancel->isEnabled() && !parts.exporter->ui().btn_export_all->isEnabled() &&
           !parts.pane->ui().btn_preview->isEnabled() &&
           !parts.progress->isHidden();
  };
  for (const bool export_ends_first : {true, false}) {
    SCOPED_TRACE(export_ends_first ? "export ends first" : "analysis ends first");
    // Each job's detector waits at its first call until the test lets it go on.
    QSemaphore export_gate, analysis_gate;
    auto exporter = std::make_shared<FakeEngine>();
    // Only the first call waits, so one release lets the whole job run to its end. The job stays
    // running for as long as the test needs, without depending on how fast the machine is.
    exporter->on_detect = [&](int call) {
      if (call == 1) export_gate.acquire();
    };
    auto analyser = std::make_shared<FakeEngine>();
    analyser->on_detect = [&](int call) {
      if (call == 1) analysis_gate.acquire();
    };
    DialogDriver driver;
    driver.folder = out_.path();
    // An export keeps the engine it was started with. Setting the second engine right after the
    // start therefore gives the analysis a detector and a gate of its own, and each job can be let
    // go without the other.
    parts.engine->set_engine(exporter);
    parts.exporter->export_all();
    ASSERT_TRUE(parts.exporter->worker() != nullptr && parts.exporter->worker()->isRunning());
    parts.engine->set_engine(analyser);  // an analysis may start during an export
    parts.persons->start_analysis(clip, parts.panel->effective_settings(clip));
    ASSERT_TRUE(parts.persons->worker()->isRunning());
    EXPECT_TRUE(busy());

    if (export_ends_first) {
      export_gate.release();
      ASSERT_TRUE(testing::wait_until([&] { return !parts.exporter->active(); }, 60000));
      EXPECT_TRUE(busy()) << "the analysis still runs";
      // The export is over, so the cancel button now means the analysis. It is cancelled before
      // its gate opens, and no analysis may be stored for the clip.
      parts.exporter->cancel_export();
      EXPECT_EQ(parts.status->text(), "Wird abgebrochen…");
      analysis_gate.release();
      ASSERT_TRUE(testing::wait_until([&] { return !parts.persons->active(); }, 60000));
      EXPECT_EQ(parts.status->text(), "Analyse abgebrochen.");
      EXPECT_TRUE(parts.session->analyses().empty());
    } else {
      analysis_gate.release();
      ASSERT_TRUE(testing::wait_until([&] { return !parts.persons->active(); }, 60000));
      // Here the analysis ends by itself and its result is kept, while the export goes on. The
      // cancel that follows reaches the export, as its closing text shows.
      EXPECT_EQ(parts.session->analyses().size(), 1u);
      EXPECT_TRUE(busy()) << "the export still runs";
      parts.exporter->cancel_export();
      EXPECT_EQ(parts.status->text(), "Wird abgebrochen…");
      export_gate.release();
      ASSERT_TRUE(testing::wait_until([&] { return !parts.exporter->active(); }, 60000));
      EXPECT_EQ(parts.status->text(), "Export abgebrochen.");
    }
    EXPECT_FALSE(parts.exporter->ui().btn_cancel->isEnabled());
    EXPECT_TRUE(parts.progress->isHidden());
    EXPECT_TRUE(parts.exporter->ui().btn_export_all->isEnabled());
    EXPECT_TRUE(parts.pane->ui().btn_preview->isEnabled());
    // Both let go once their results were taken.
    EXPECT_EQ(parts.exporter->worker(), nullptr);
    EXPECT_EQ(parts.persons->worker(), nullptr);
    QApplication::processEvents();
    parts.session->remove(clip);  // the next round analyses anew
  }
}

TEST_F(BatchExportTest, FinishedWorkersLetGoOfTheReplacedEngine) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  const QString clip = src_.filePath("clip.mp4");
  ASSERT_TRUE(testing::make_clip(clip.toStdString(), SHORT_CLIP));
  add_item(testing::write_noise_photo(src_.filePath("1.png")), true);
  DialogDriver driver;  // closes the export's summary
  for (const bool analysis : {false, true}) {
    SCOPED_TRACE(analysis ? "analysis" : "export");
    if (analysis && !exemption_possible(parts.panel->effective_settings(clip)))
      GTEST_SKIP() << "the re-identification model is missing";
    auto first = std::make_shared<FakeEngine>();
    const std::weak_ptr<FakeEngine> replaced = first;
    // The pointer is moved, so the test holds no owning reference itself. The engine then expires
    // as soon as the window and the finished worker have both let go of it, which is what the weak
    // reference is for.
    parts.engine->set_engine(std::move(first));
    // Becomes null by itself when the worker object is destroyed, so the test can wait for that
    // without touching a deleted thread.
    QPointer<QThread> worker;
    if (analysis) {
      parts.persons->start_analysis(clip, parts.panel->effective_settings(clip));
      worker = parts.persons->worker();
    } else {
      driver.folder = out_.path();
      parts.exporter->export_all();
      worker = parts.exporter->worker();
    }
    ASSERT_FALSE(worker.isNull());
    ASSERT_TRUE(testing::wait_until([&] { return !parts.exporter->active() && !parts.persons->active(); }, 60000));
    // The user then loads another model: nothing keeps the old one.
    parts.engine->set_engine(std::make_shared<FakeEngine>());
    // The worker object goes some time after its thread has ended, so events are processed until
    // then. Only afterwards is it certain that the worker holds no reference to the engine.
    EXPECT_TRUE(testing::wait_until([&] { return worker.isNull(); }, 10000));
    EXPECT_TRUE(replaced.expired());
    EXPECT_EQ(parts.exporter->worker(), nullptr);
    EXPECT_EQ(parts.persons->worker(), nullptr);
  }
}

TEST_F(BatchExportTest, AnEngineChoiceDuringAnExportIsLoadedWhenItEndsAndTheComparisonRefreshedOnce) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  const QString photo = testing::write_noise_photo(src_.filePath("1.png"));
  QListWidgetItem* item = add_item(photo, true);
  parts.strip->ui().file_list->setCurrentItem(item);
  ASSERT_EQ(parts.strip->current_path(), photo);
  QSemaphore gate;
  auto exporter = std::make_shared<FakeEngine>();
  exporter->on_detect = [&](int call) {
    if (call == 1) gate.acquire();
  };
  parts.engine->set_engine(exporter);
  DialogDriver driver;
  driver.folder = out_.path();
  parts.exporter->export_all();
  ASSERT_TRUE(parts.exporter->worker() != nullptr && parts.exporter->worker()->isRunning());

  const int generation = parts.engine->generation();
  const int cpu = parts.panel->ui().cmb_accel->findData("cpu");
  ASSERT_GE(cpu, 0);
  // Choosing the entry that is already selected would send no change signal, and nothing would be
  // left to postpone. The test therefore insists on another entry being current.
  ASSERT_NE(parts.panel->ui().cmb_accel->currentIndex(), cpu);
  parts.panel->ui().cmb_accel->setCurrentIndex(cpu);
  EXPECT_EQ(parts.engine->engine(), exporter);  // the export's engine stays for the export
  EXPECT_EQ(parts.engine->generation(), generation);
  EXPECT_EQ(parts.status->text(), "Die neue Wahl wird nach dem Export geladen.");
  // A comparison of the photo is shown meanwhile.
  parts.session->set_auto_detect(photo, true);
  parts.pane->set_compare_active(true);

  gate.release();
  ASSERT_TRUE(testing::wait_until([&] { return !parts.exporter->active(); }, 60000));
  // Up by exactly one: the choice made during the export leads to a single reload after it. The
  // number serves below to tell by which engine a detection was made.
  EXPECT_EQ(parts.engine->generation(), generation + 1);  // reloaded at the export's end
  EXPECT_EQ(Settings::load().accelerator, "cpu");
  ASSERT_TRUE(
      testing::wait_until([&] { return parts.panel->ui().lbl_engine->text().startsWith(QString::fromUtf8("●")); }, 60000));
  if (!parts.engine->engine()) GTEST_SKIP() << "the CPU engine could not be built here";
  EXPECT_NE(parts.engine->engine(), exporter);
  // The comparison is computed anew with the new engine, once.
  EXPECT_TRUE(parts.pane->live_timer()->isActive());
  ASSERT_TRUE(testing::wait_until(
      [&] { return !parts.pane->live_timer()->isActive() && parts.pane->preview_worker() == nullptr; }, 60000));
  // One stored detection shows that the comparison was computed, and the fourth part of its key
  // names the engine's generation. A result of the export's engine would carry the old number
  // here.
  ASSERT_EQ(parts.session->detections().size(), 1u);
  EXPECT_EQ(parts.session->detections().front().first.value(3), QString::number(generation + 1));
  QApplication::processEvents();
  EXPECT_FALSE(parts.pane->live_timer()->isActive());
  EXPECT_EQ(parts.pane->preview_worker(), nullptr);
}

// Tells when the window lets go of it.
class TrackedItem : public QListWidgetItem {
 public:
  // The flag is kept by reference and written in the destructor, so it has to outlive the item. In
  // the test below the flags belong to one round of the loop, and the list is cleared before that
  // round ends.
  explicit TrackedItem(bool& deleted) : deleted_(deleted) {}
  ~TrackedItem() override { deleted_ = true; }

 private:
  bool& deleted_;
};

TEST_F(BatchExportTest, ItemsRemovedDuringAnExportAreReleasedWhenItEnds) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  for (const bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "list cleared" : "one removed");
    bool first_deleted = false;
    bool second_deleted = false;
    bool kept_while_running = false;
    QListWidgetItem* items[2] = {new TrackedItem(first_deleted), new TrackedItem(second_deleted)};
    for (int i = 0; i < 2; ++i) {
      const QString path = testing::write_noise_photo(src_.filePath(QString("%1.png").arg(i)));
      items[i]->setData(Qt::UserRole, path);
      items[i]->setData(ROLE_SELECTED, true);
      items[i]->setData(ROLE_STATUS, QString());
      parts.strip->ui().file_list->addItem(items[i]);
    }
    auto fake = std::make_shared<FakeEngine>();
    fake->on_detect = [&](int call) {
      if (call != 1) return;
      // The removal runs on the window's thread while the first photo is held in detection, so the
      // export is certainly in progress. The flag is read right after it, still inside the call,
      // before anything else could release the item.
      QMetaObject::invokeMethod(
          &w,
          [&] {
            if (clear) {
              parts.strip->clear_files();
            } else {
              parts.strip->remove_file(items[0]);
            }
            kept_while_running = !first_deleted;  // the export still names it
          },
          Qt::BlockingQueuedConnection);
    };
    parts.engine->set_engine(fake);
    DialogDriver driver;
    driver.folder = out_.path();
    parts.exporter->export_all();
    wait_until_idle();
    EXPECT_TRUE(kept_while_running);
    EXPECT_TRUE(first_deleted);
    // In the round that removes one file, the second item stays in the list and must not be
    // deleted yet. When the list was cleared, it has to be gone at the end of the export too.
    EXPECT_EQ(second_deleted, clear);
    EXPECT_TRUE(parts.exporter->removed_items().empty());
    parts.strip->clear_files();
    EXPECT_TRUE(second_deleted);
  }
}

// An export into a folder first removes the staging folders that killed
// exports left there, never a running one's; a folder that cannot take the
// batch is said at once, naming it, and nothing starts.
TEST_F(BatchExportTest, AnExportClearsStaleStagingAndRefusesAFolderThatCannotTakeIt) {
  namespace fs = std::filesystem;
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  add_item(testing::write_noise_photo(src_.filePath("a.png")), true);
  const fs::path out = out_.path().toStdString();
  // The child ends at once and is waited for, which gives the number of a process that existed and
  // no longer runs. It leaves through _exit, so that it does not run the exit handlers or flush
  // the buffers copied from the test's process.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const platform::ProcessStamp me = platform::current_process();
  const struct {
    const char* name;
    std::string marker;
    bool kept;
  } staging[] = {{".vandrell-export-ended", std::to_string(child) + " 1\n", false},
                 {".vandrell-export-live", std::to_string(me.pid) + " " + me.started + "\n", true}};
  for (const auto& s : staging) {
    fs::create_directory(out / s.name);
    std::ofstream(out / s.name / "photo.png") << "half";
    std::ofstream(out / s.name / detail::OWNER_MARKER) << s.marker;
  }
  export_ticked("de", out_);
  for (const auto& s : staging) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(fs::exists(out / s.name), s.kept);
  }
  EXPECT_TRUE(fs::exists(out / "a_anonymisiert.png"));

  testing::ReadOnlyFolder locked(out / "locked");
  if (!locked.usable) GTEST_SKIP() << "needs a read-only folder (a tmpfs mount for root)";
  // The export just finished left its folder in the settings. It is cleared here, so that the
  // check in the loop shows that a refused folder is not remembered.
  parts.panel->set_last_export_dir(QString());
  // A read-only mount (root) is named as such; modes that say no are a missing permission.
  const std::pair<const char*, const char8_t*> texts[] = {
      {"de", locked.mounted ? u8"Der Exportordner „%1“ liegt auf einem schreibgeschützten Datenträger."
                            : u8"Keine Schreibberechtigung für den Exportordner „%1“."},
      {"en", locked.mounted ? u8"The export folder “%1” is on a read-only drive."
                            : u8"No permission to write to the export folder “%1”."}};
  for (const auto& [language, text] : texts) {
    SCOPED_TRACE(language);
    set_language(language);
    DialogDriver driver;
    driver.folder = QString::fromStdString(locked.path.string());
    parts.exporter->export_selected();
    EXPECT_EQ(driver.texts, QStringList{QString::fromUtf8(text).arg(driver.folder)});
    EXPECT_EQ(parts.exporter->worker(), nullptr);
    EXPECT_FALSE(parts.exporter->active());
    EXPECT_TRUE(parts.panel->settings().last_export_dir.isEmpty());
    EXPECT_TRUE(parts.exporter->ui().btn_export_all->isEnabled());
  }
}

TEST_F(BatchExportTest, OpenFolderButtonWithAMissingFolder) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  // The folder does not exist, while the button is switched on by hand, as if the folder had been
  // removed after an export. The attempt explains this and turns the button off, but the stored
  // path stays.
  parts.panel->set_last_export_dir(out_.path() + "/gone");
  parts.exporter->ui().btn_open_export_dir->setEnabled(true);
  DialogDriver driver;
  parts.exporter->open_export_dir();
  EXPECT_EQ(driver.texts, QStringList{"Es gibt noch keinen Zielordner. Exportiere zuerst eine Datei."});
  EXPECT_FALSE(parts.exporter->ui().btn_open_export_dir->isEnabled());
  EXPECT_EQ(parts.panel->settings().last_export_dir, out_.path() + "/gone");
}


TEST_F(BatchExportTest, AFolderTheDesktopCannotOpenIsNamedSelectably) {
  const WindowParts& parts = window_->parts();
  parts.panel->set_last_export_dir(out_.path());
  QStringList asked;
  struct Case {
    const char* language;
    bool opens;
    const char* text;  // the box's first line; none when the folder opened
  };
  for (const Case& c : {Case{"de", true, nullptr},
                        Case{"de", false, "Der Zielordner konnte nicht geöffnet werden. Er liegt hier:"},
                        Case{"en", false, "The target folder could not be opened. It is here:"}}) {
    SCOPED_TRACE(std::string(c.language) + (c.opens ? " opens" : " fails"));
    set_language(c.language);
    // Stands in for the desktop, so that no file manager opens. The folder asked for is recorded,
    // and the return value decides whether the opening counts as successful.
    parts.exporter->set_folder_opener([&](const QString& folder) {
      asked << folder;
      return c.opens;
    });
    DialogDriver driver;
    asked.clear();
    parts.exporter->open_export_dir();
    EXPECT_EQ(asked, QStringList{out_.path()});
    if (c.text == nullptr) {
      EXPECT_TRUE(driver.texts.isEmpty());
      continue;
    }
    // The path is shown the way the platform writes it. The box must treat it as plain text,
    // because a folder name may hold characters such as < or & that would otherwise be read as
    // markup.
    const QString path = QDir::toNativeSeparators(out_.path());
    ASSERT_EQ(driver.texts.size(), 1);
    EXPECT_EQ(driver.texts[0], QString::fromUtf8(c.text) + "\n\n" + path);
    EXPECT_EQ(driver.formats[0], Qt::PlainText) << "a path is no markup";
    EXPECT_TRUE(driver.interactions[0].testFlag(Qt::TextSelectableByMouse)) << "the path can be copied";
    EXPECT_TRUE(parts.status->text().contains(path) || parts.status->toolTip().contains(path));
  }
}

TEST_F(BatchExportTest, ADoneMarkGoesWhenWhatTheExportWroteNoLongerMatches) {
  const WindowParts& parts = window_->parts();
  QListWidgetItem* shown = add_item("/x/shown.jpg", true);
  QListWidgetItem* other = add_item("/x/other.jpg", true);
  QListWidgetItem* failed = add_item("/x/failed.jpg", true);
  {
    const QSignalBlocker block(parts.strip->ui().file_list);  // shown without loading it
    parts.strip->ui().file_list->setCurrentItem(shown);
  }
  struct Case {
    const char* change;
    std::function<void()> make;
    bool shown_done, other_done;  // what keeps its mark
  };
  // Each change must really alter a value, since a Qt widget sends nothing when it is set to what
  // it has. So the strength goes to 5 or 6, whichever it is not, and the effect flips between
  // index 0 and 1. A change to the settings voids both done marks; one that belongs to a file
  // voids only that file's.
  const std::vector<Case> cases = {
      {"an area of the shown file", [&] { emit parts.pane->canvas()->masks_changed(); }, false, true},
      {"the shown file's areas reset", [&] { parts.pane->reset_areas(); }, false, true},
      {"the strength", [&] { parts.panel->ui().sld_strength->setValue(parts.panel->ui().sld_strength->value() == 5 ? 6 : 5); }, false,
       false},
      {"a class", [&] { parts.panel->ui().chk_vehicle->toggle(); }, false, false},
      {"the effect", [&] { parts.panel->ui().cmb_method->setCurrentIndex(1 - parts.panel->ui().cmb_method->currentIndex()); }, false,
       false},
      {"the metadata", [&] { parts.exporter->ui().chk_metadata->toggle(); }, false, false},
      {"the other file's time range", [&] { parts.session->set_range("/x/other.jpg", FrameRange{1, 2}); }, true, false},
      {"a person picked in the shown file", [&] { parts.session->set_anchors("/x/shown.jpg", {exemption::Anchor{}}); },
       false, true},
      {"the shown file's divider", [&] { parts.session->set_split("/x/shown.jpg", 0.3); }, true, true},
      {"the shown file detected", [&] { parts.session->set_auto_detect("/x/shown.jpg", true); }, true, true},
      {"an analysis of a file without picks", [&] { parts.session->store_analysis("/x/other.jpg", VideoAnalysis{}); },
       true, true},
      {"an analysis of a file with picks",
       [&] {
         parts.session->set_anchors("/x/shown.jpg", {exemption::Anchor{}});
         shown->setData(ROLE_STATUS, QStringLiteral("done"));  // the pick itself voided it
         parts.session->store_analysis("/x/shown.jpg", VideoAnalysis{});
       },
       false, true},
      {"nothing", [] {}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    // The marks are set anew for each case, while the changes themselves stay in effect. A case
    // can thus rely on its marks but not on fresh settings, which is why the one with picks sets
    // its anchors again.
    for (QListWidgetItem* item : {shown, other}) item->setData(ROLE_STATUS, QStringLiteral("done"));
    failed->setData(ROLE_STATUS, QStringLiteral("failed"));
    c.make();
    EXPECT_EQ(shown->data(ROLE_STATUS).toString(), c.shown_done ? "done" : "");
    EXPECT_EQ(other->data(ROLE_STATUS).toString(), c.other_done ? "done" : "");
    EXPECT_EQ(failed->data(ROLE_STATUS).toString(), "failed") << "a failure stays until the next export of it";
  }
}

TEST_F(BatchExportTest, ClearingTheListDuringAnExportAsksFirst) {
  const WindowParts& parts = window_->parts();
  for (const char* name : {"1.png", "2.png"}) add_item(testing::write_noise_photo(src_.filePath(name)), true);
  // Not running: emptied without a word.
  {
    DialogDriver driver;
    parts.strip->ui().btn_clear_list->click();
    EXPECT_EQ(parts.strip->ui().file_list->count(), 0);
    EXPECT_TRUE(driver.texts.isEmpty());
  }
  // The photos are still on disk from the first part, so only the items are made again.
  for (const char* name : {"1.png", "2.png"}) add_item(src_.filePath(name), true);
  QSemaphore gate;
  auto fake = std::make_shared<FakeEngine>();
  fake->on_detect = [&](int call) {
    if (call == 1) gate.acquire();
  };
  parts.engine->set_engine(fake);
  DialogDriver driver;
  driver.folder = out_.path();
  parts.exporter->export_all();
  // The first detection waits at the gate, so the export cannot end while the two questions are
  // asked and answered.
  ASSERT_TRUE(parts.exporter->active());
  const QString question =
      QString::fromUtf8("Ein Export läuft noch. Die Liste trotzdem leeren? Der Export läuft mit seinen Dateien weiter.");
  driver.answer = QMessageBox::No;
  parts.strip->ui().btn_clear_list->click();
  EXPECT_EQ(driver.texts, QStringList{question});
  EXPECT_EQ(parts.strip->ui().file_list->count(), 2) << "kept when the user says no";
  driver.answer = QMessageBox::Yes;
  parts.strip->ui().btn_clear_list->click();
  EXPECT_EQ(parts.strip->ui().file_list->count(), 0);
  gate.release();
  wait_until_idle();
  // The driver has collected three texts by now: the question twice, once for each answer, and the
  // summary in third place. Its count of two files shows that clearing the list took nothing from
  // the export.
  EXPECT_EQ(driver.texts.value(2), "Export abgeschlossen.\n2 Datei(en) exportiert.") << "the export went on";
  EXPECT_EQ(QDir(out_.path()).entryList(QDir::Files).size(), 2);
}

TEST_F(BatchExportTest, DuringAnAnalysisTheExportButtonIsOffAndTheStatusSaysWhy) {
  const WindowParts& parts = window_->parts();
  const QString clip = src_.filePath("clip.mp4");
  ASSERT_TRUE(testing::make_clip(clip.toStdString(), SHORT_CLIP));
  if (!exemption_possible(parts.panel->effective_settings(clip))) GTEST_SKIP() << "the re-identification model is missing";
  QListWidgetItem* photo = add_item(testing::write_noise_photo(src_.filePath("1.png")), true);
  parts.exporter->update_export_buttons();
  ASSERT_TRUE(parts.exporter->ui().btn_export->isEnabled());
  QSemaphore gate;
  auto analyser = std::make_shared<FakeEngine>();
  analyser->on_detect = [&](int call) {
    if (call == 1) gate.acquire();
  };
  parts.engine->set_engine(analyser);
  DialogDriver driver;
  parts.persons->start_analysis(clip, parts.panel->effective_settings(clip));
  ASSERT_TRUE(parts.persons->active());
  EXPECT_FALSE(parts.exporter->ui().btn_export->isEnabled());
  // A tick does not bring it back while the analysis runs.
  photo->setData(ROLE_SELECTED, false);
  parts.exporter->update_export_buttons();
  photo->setData(ROLE_SELECTED, true);
  parts.exporter->update_export_buttons();
  EXPECT_FALSE(parts.exporter->ui().btn_export->isEnabled());
  EXPECT_EQ(parts.exporter->ui().btn_export->text(), "Auswahl exportieren (1)");
  // A file not yet detected, shown meanwhile: no call to press the disabled
  // button, and the video being analysed is named, before and in the text.
  parts.strip->ui().file_list->setCurrentItem(photo);
  EXPECT_FALSE(parts.pane->ui().btn_preview->isEnabled());
  EXPECT_EQ(parts.status->full_text(),
            QString::fromUtf8("Analysiere clip.mp4… · 1.png: noch nicht erkannt – clip.mp4 wird gerade analysiert; "
                              "danach lässt sich die KI-Erkennung starten."));
  gate.release();
  ASSERT_TRUE(testing::wait_until([&] { return !parts.persons->active(); }, 60000));
  EXPECT_TRUE(parts.exporter->ui().btn_export->isEnabled());
}
// Nothing ticked and no area of one's own: the export asks once for the
// whole batch, naming how many files would be copied unchanged, and when the
// user goes on, the marks and the summary say unchanged, not anonymised.
TEST_F(BatchExportTest, AnExportWithNothingToAnonymiseAsksOnceAndSaysUnchanged) {
  const WindowParts& parts = window_->parts();
  const QString plain = testing::write_noise_photo(src_.filePath("plain.png"));
  const QString drawn = testing::write_noise_photo(src_.filePath("drawn.png"));
  QListWidgetItem* plain_item = add_item(plain, true);
  QListWidgetItem* drawn_item = add_item(drawn, true);
  parts.session->editor_masks(drawn).rects.push_back(RectMask{0.1, 0.1, 0.4, 0.4});
  for (QCheckBox* box : {parts.panel->ui().chk_person, parts.panel->ui().chk_vehicle, parts.panel->ui().chk_bike}) {
    // A click goes the way the user's would, so all that is connected to the box takes part. The
    // check after it also shows that each class was ticked before.
    box->click();
    ASSERT_FALSE(box->isChecked());
  }
  const struct {
    const char* language;
    QString question, box, status, tip;
  } cases[] = {
      {"de",
       QString::fromUtf8("1 von 2 Dateien würden unverändert kopiert: In ihnen ist nichts zum Anonymisieren gewählt "
                         "– keine Klasse wird erkannt, und es gibt keinen eigenen Bereich.\n\nTrotzdem exportieren?"),
       QString::fromUtf8("Export abgeschlossen.\n2 Datei(en) exportiert.\n1 davon unverändert – nichts zum "
                         "Anonymisieren gewählt."),
       QString::fromUtf8("Export abgeschlossen. 1 davon unverändert – nichts zum Anonymisieren gewählt."),
       QString::fromUtf8("Unverändert exportiert – nichts zum Anonymisieren gewählt.")},
      {"en",
       QString::fromUtf8("1 of 2 files would be copied unchanged: nothing is chosen to anonymize in them – no class "
                         "is detected, and there is no area of your own.\n\nExport anyway?"),
       QString::fromUtf8("Export finished.\n2 file(s) exported.\n1 of them unchanged – nothing chosen to anonymize."),
       QString::fromUtf8("Export finished. 1 of them unchanged – nothing chosen to anonymize."),
       QString::fromUtf8("Exported unchanged – nothing chosen to anonymize.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    set_language(c.language);
    QTemporaryDir out;
    {
      // "No": nothing is asked further and nothing starts.
      DialogDriver driver;
      driver.answer = QMessageBox::No;
      driver.folder = out.path();
      parts.exporter->ui().btn_export_all->click();
      EXPECT_EQ(driver.texts, QStringList{c.question});
      EXPECT_TRUE(driver.start_dirs.isEmpty());
      EXPECT_EQ(parts.exporter->worker(), nullptr);
    }
    DialogDriver driver;
    driver.answer = QMessageBox::Yes;
    driver.folder = out.path();
    parts.exporter->ui().btn_export_all->click();
    wait_until_idle();
    // The question comes once for the batch, before the folder dialog, and the summary follows at
    // the end. It counts both files as exported and says how many of them were left as they were.
    EXPECT_EQ(driver.texts, (QStringList{c.question, c.box}));
    EXPECT_EQ(status_line(), c.status);
    // A mark of its own keeps a mere copy apart from an anonymised file. The one with a drawn
    // rectangle is done, although no class is detected in it either.
    EXPECT_EQ(plain_item->data(ROLE_STATUS).toString(), "unchanged");
    EXPECT_EQ(plain_item->toolTip(), c.tip);
    EXPECT_EQ(drawn_item->data(ROLE_STATUS).toString(), "done");
    // The unchanged copy is the photo as it was; the other one has its rectangle.
    const cv::Mat source = cv::imread(plain.toStdString());
    const cv::Mat copy = cv::imread((out.path() + "/plain_anonymisiert.png").toStdString());
    ASSERT_EQ(copy.size(), source.size());
    EXPECT_EQ(cv::norm(copy, source, cv::NORM_INF), 0.0);
    const cv::Mat drawn_source = cv::imread(drawn.toStdString());
    const cv::Mat drawn_copy = cv::imread((out.path() + "/drawn_anonymisiert.png").toStdString());
    ASSERT_EQ(drawn_copy.size(), drawn_source.size());
    EXPECT_GT(cv::norm(drawn_copy, drawn_source, cv::NORM_INF), 0.0);
  }
  set_language("de");
  // Something chosen later: the mark of the unchanged copy goes like a done one.
  parts.strip->forget_done(plain);
  EXPECT_EQ(plain_item->data(ROLE_STATUS).toString(), "");

  // With no file to anonymise the question names them all; a file treated by
  // hand only with no area left counts among them too.
  parts.session->editor_masks(drawn).rects.clear();
  parts.session->set_auto_detect(drawn, false);
  parts.panel->ui().chk_person->click();
  {
    DialogDriver driver;
    driver.answer = QMessageBox::No;
    parts.exporter->ui().btn_export_all->click();
    EXPECT_EQ(driver.texts.value(0),
              QString::fromUtf8("1 von 2 Dateien würden unverändert kopiert: In ihnen ist nichts zum Anonymisieren "
                                "gewählt – keine Klasse wird erkannt, und es gibt keinen eigenen Bereich.\n\nTrotzdem "
                                "exportieren?"));
  }
  // This second click unticks the class again. Now neither file has anything to anonymise, and the
  // question takes the other wording, which names the classes and not a share of the files.
  parts.panel->ui().chk_person->click();
  {
    DialogDriver driver;
    driver.answer = QMessageBox::No;
    parts.exporter->ui().btn_export_all->click();
    EXPECT_EQ(driver.texts,
              QStringList{QString::fromUtf8("2 Datei(en) würden unverändert kopiert: Es ist nichts zum Anonymisieren "
                                            "gewählt – keine Klasse wird erkannt (Personen, Fahrzeuge, Zweiräder), und "
                                            "es gibt keinen eigenen Bereich.\n\nTrotzdem exportieren?")});
  }
  // A class ticked for files the detection runs on: nothing is asked.
  parts.session->set_auto_detect(drawn, std::nullopt);
  parts.panel->ui().chk_vehicle->click();
  QTemporaryDir out;
  DialogDriver driver;
  driver.folder = out.path();
  parts.exporter->ui().btn_export_all->click();
  wait_until_idle();
  EXPECT_EQ(driver.texts, QStringList{"Export abgeschlossen.\n2 Datei(en) exportiert."});
  EXPECT_EQ(plain_item->data(ROLE_STATUS).toString(), "done");
}

// While an export runs, no way of adding a file adds one (the count on the
// export button stays), the two photo settings beside the buttons wait, and
// the status line keeps the running job's name whatever else it says.
TEST_F(BatchExportTest, DuringAnExportFilesAndThePhotoSettingsWaitAndTheJobStaysNamed) {
  const WindowParts& parts = window_->parts();
  add_item(testing::write_noise_photo(src_.filePath("1.png")), true);
  parts.exporter->update_export_buttons();
  const QString extra = testing::write_noise_photo(src_.filePath("extra.png"));
  QSemaphore gate;
  auto fake = std::make_shared<FakeEngine>();
  fake->on_detect = [&](int call) {
    if (call == 1) gate.acquire();
  };
  parts.engine->set_engine(fake);
  QClipboard* clipboard = QApplication::clipboard();
  // The clipboard is shared by the whole application, so it is emptied when the test ends,
  // whichever way it ends, and the tests after it do not find this file in it.
  const testing::AtScopeEnd empty_clipboard([clipboard] { clipboard->clear(); });
  for (const char* language : {"de", "en"}) {
    SCOPED_TRACE(language);
    set_language(language);
    const bool de = QString(language) == "de";
    const QString job = de ? "Verarbeite 1/1: 1.png" : "Processing 1/1: 1.png";
    const QString held = de ? QString::fromUtf8("Während eines Exports lassen sich keine Dateien hinzufügen.")
                            : QString::fromUtf8("No files can be added while an export runs.");
    QTemporaryDir out;
    DialogDriver driver;
    driver.folder = out.path();
    parts.exporter->ui().btn_export_all->click();
    ASSERT_TRUE(testing::wait_until([&] { return parts.status->full_text() == job; }, 20000))
        << parts.status->full_text().toStdString();
    ASSERT_NE(parts.strip->ui().act_add, nullptr);
    EXPECT_FALSE(parts.strip->ui().act_add->isEnabled());
    EXPECT_FALSE(parts.strip->ui().btn_add->isEnabled());
    EXPECT_FALSE(parts.exporter->ui().chk_metadata->isEnabled());
    EXPECT_FALSE(parts.exporter->ui().cmb_image_quality->isEnabled());
    EXPECT_TRUE(parts.exporter->ui().btn_image_quality_info->isEnabled()) << "information stays at hand";

    // A drop and a paste say why nothing was added; the job stays named first.
    QMimeData dropped;
    dropped.setUrls({QUrl::fromLocalFile(extra)});
    // A drop follows an enter event, as it does when a user drags a file in. Both are sent
    // straight to the window, so no pointer or other program is involved.
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &dropped, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window_.get(), &enter);
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &dropped, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window_.get(), &drop);
    EXPECT_EQ(parts.status->full_text(), job + QString::fromUtf8(" · ") + held);
    // Made on the heap because the clipboard takes over the ownership. The data for the drop above
    // lives on the stack, since the events only point to it.
    auto* copied = new QMimeData;
    copied->setUrls({QUrl::fromLocalFile(extra)});
    clipboard->setMimeData(copied);
    // The message of the drop has the same wording as the one expected from the paste. Another
    // text is put in first, so that the comparison can succeed only if the paste wrote the message
    // itself.
    parts.status->setText("before");
    parts.strip->paste_from_clipboard();
    EXPECT_EQ(parts.status->full_text(), job + QString::fromUtf8(" · ") + held);
    // Ctrl+V itself is answered, not swallowed by a disabled entry.
    parts.status->setText("before");
    ASSERT_NE(parts.strip->ui().act_paste, nullptr);
    ASSERT_TRUE(parts.strip->ui().act_paste->isEnabled());
    window_->show();
    // Keyboard shortcuts work only in an active window, so it is shown and activated before the
    // key is pressed.
    QApplication::setActiveWindow(window_.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    QTest::keyClick(window_.get(), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(parts.status->full_text(), job + QString::fromUtf8(" · ") + held);
    parts.strip->choose_files();  // the menu entry's slot: no dialog opens
    // The export opened one folder dialog at its start. A file dialog from choose_files would have
    // added a second entry here.
    EXPECT_TRUE(driver.start_dirs.size() == 1) << "only the export's folder dialog";
    EXPECT_EQ(parts.strip->ui().file_list->count(), 1);
    EXPECT_TRUE(parts.exporter->ui().btn_export->text().endsWith("(1)"));
    // A message of another action is said after the job's name, not instead of it.
    parts.status->setText("Bild 3 / 30");
    EXPECT_EQ(parts.status->full_text(), job + QString::fromUtf8(" · Bild 3 / 30"));
    EXPECT_EQ(parts.status->toolTip(), parts.status->full_text());

    gate.release();
    wait_until_idle();
    EXPECT_EQ(status_line(), de ? "Export abgeschlossen." : "Export finished.");
    EXPECT_TRUE(parts.strip->ui().act_add->isEnabled());
    EXPECT_TRUE(parts.strip->ui().act_paste->isEnabled());
    EXPECT_TRUE(parts.strip->ui().btn_add->isEnabled());
    EXPECT_TRUE(parts.exporter->ui().chk_metadata->isEnabled());
    EXPECT_TRUE(parts.exporter->ui().cmb_image_quality->isEnabled());
    // The hook holds the export at call number 1. Without setting the counter back, the second
    // language would start at 2, run through without a stop and be over before the checks.
    fake->calls = 0;
  }
  // Once it has ended, adding works again.
  parts.strip->paste_from_clipboard();
  // The clipboard still holds the file from the last round. The same paste that was refused during
  // the export adds it now, which makes two entries.
  EXPECT_EQ(parts.strip->ui().file_list->count(), 2);
}

// "Liste leeren → Ja" during an export: the start hint comes after the job's name.
TEST_F(BatchExportTest, ClearingTheListDuringAnExportKeepsTheJobNamed) {
  const WindowParts& parts = window_->parts();
  add_item(testing::write_noise_photo(src_.filePath("1.png")), true);
  QSemaphore gate;
  auto fake = std::make_shared<FakeEngine>();
  fake->on_detect = [&](int call) {
    if (call == 1) gate.acquire();
  };
  parts.engine->set_engine(fake);
  DialogDriver driver;
  driver.folder = out_.path();
  driver.answer = QMessageBox::Yes;
  parts.exporter->ui().btn_export_all->click();
  // The wait ends when the job's name is in the status line, with the detection held at the gate.
  // The clearing below thus falls into a running export that the line already names.
  ASSERT_TRUE(testing::wait_until([&] { return parts.status->full_text() == "Verarbeite 1/1: 1.png"; }, 20000));
  parts.strip->ui().btn_clear_list->click();
  EXPECT_EQ(parts.strip->ui().file_list->count(), 0);
  // Emptying the list brings the hint for a new start, which would otherwise take the whole line.
  // While the job runs it is added after the job's name, with the same dot between them as for
  // other messages.
  EXPECT_EQ(parts.status->full_text(), "Verarbeite 1/1: 1.png" + QString::fromUtf8(" · ") + tr(MSG_START_HINT));
  gate.release();
  wait_until_idle();
  EXPECT_EQ(status_line(), "Export abgeschlossen.");
}
}  // namespace
}  // namespace vandrell
