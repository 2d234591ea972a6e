#include "startup.h"

#include "media/child_process.h"
#include "platform/stop_signals.h"
#include "services/i18n.h"
#include "platform/processes.h"
#include "services/settings.h"
#include "services/work_folder.h"
#include "services/work_folder_detail.h"
#include "support/media_fixtures.h"
#include "support/scoped_globals.h"
#include "support/test_support.h"
#include "support/waits.h"
#include "ui/shell/main_window.h"
#include "ui/common/window_widgets.h"
#include "ui/common/window_values.h"
#include "ui/common/window_workers.h"
#include "ui/export/export_panel.h"
#include "ui/files/file_session.h"
#include "ui/files/file_strip.h"
#include "ui/persons/person_picker.h"
#include "ui/preview/preview_pane.h"
#include "ui/preview/video_player.h"
#include "ui/settings/engine_host.h"
#include "ui/settings/settings_panel.h"
#include "ui/shell/help_menu.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QListWidget>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vandrell {
namespace {


TEST(Startup, ResolveLanguage) {
  const std::vector<std::tuple<QString, QString, QString>> cases = {
      {"en", "de_DE", "en"}, {"de", "en_US", "de"},  {"auto", "de_CH", "de"},
      {"auto", "de_DE", "de"}, {"auto", "en_US", "en"}, {"auto", "fr_FR", "en"},
      {"auto", "C", "en"},    {"EN", "de_AT", "de"},   {"De", "en_GB", "en"},
      {"", "DE_de", "de"},
  };
  for (const auto& [pref, locale, want] : cases) {
    SCOPED_TRACE((pref + " / " + locale).toStdString());
    EXPECT_EQ(resolve_language(pref, locale), want);
  }
}

TEST(Startup, ShowsTheWindowAndReturnsTheLoopCode) {
  QTemporaryDir dir;
  const testing::ScopedLanguage language;  // the run sets it from the settings
  const testing::ScopedEnv settings_dir("VANDRELL_SETTINGS_DIR", dir.path().toStdString());
  Settings settings;
  settings.language = "en";
  ASSERT_TRUE(settings.save());

  int argc = 1;
  char name[] = "vandrell";
  char* argv[] = {name, nullptr};
  QString title;
  bool visible = false;
  const int code = run_application(argc, argv, [&](QMainWindow& window) {
    title = window.windowTitle();
    visible = window.isVisible();
    QTimer::singleShot(0, [] { QApplication::exit(7); });
  });
  EXPECT_EQ(code, 7);
  EXPECT_TRUE(visible);
  EXPECT_EQ(title, QString("Vandrell 1.3.5"));
  EXPECT_EQ(current_language(), "en");
}

// SIGTERM during a video export ends the run like a close that does not
// ask: the export is cancelled, its working folder removed, nothing written.
TEST(Startup, AStopBySignalCancelsTheExportWithoutAskingAndLeavesNothing) {
  namespace fs = std::filesystem;
  QTemporaryDir dir, tmp, out;
  const fs::path src = fs::path(dir.path().toStdString()) / "clip.mp4";
  std::string log;
  ASSERT_TRUE(testing::make_clip(src, {.width = 640, .height = 360, .seconds = 60, .options = "-preset ultrafast"},
                                 &log))
      << log;
  const testing::ScopedLanguage language;
  const testing::ScopedEnv settings_dir("VANDRELL_SETTINGS_DIR", dir.path().toStdString());
  const testing::ScopedEnv tmpdir("TMPDIR", tmp.path().toStdString());
  ASSERT_TRUE(Settings{}.save());
  const fs::path t = tmp.path().toStdString();
  auto exporting = [&] {
    std::error_code ec;
    for (const auto& work : fs::directory_iterator(t, ec)) {
      for (const auto& file : fs::directory_iterator(work.path(), ec)) {
        if (file.path().stem() == "video_noaudio" && fs::file_size(file.path(), ec) > 0) return true;
      }
    }
    return false;
  };

  int argc = 1;
  char name[] = "vandrell";
  char* argv[] = {name, nullptr};
  QStringList boxes;
  bool signalled = false;
  const int code = run_application(argc, argv, [&](QMainWindow& shown) {
    auto& window = static_cast<MainWindow&>(shown);
    const WindowParts& parts = window.parts();
    parts.engine->set_engine(std::make_shared<NullEngine>());
    auto* item = new QListWidgetItem("clip.mp4");
    item->setData(Qt::UserRole, QString::fromStdString(src.string()));
    item->setData(ROLE_SELECTED, true);
    parts.strip->ui().file_list->addItem(item);
    // Answers the folder dialog, records any box, and sends the signal once
    // the silent video is being written.
    auto* poll = new QTimer(&window);
    QObject::connect(poll, &QTimer::timeout, [&] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
          boxes << box->text();
          box->reject();
        } else if (auto* files = qobject_cast<QFileDialog*>(w); files && files->isVisible()) {
          files->setDirectory(out.path());
          files->selectFile(out.path());
          QMetaObject::invokeMethod(files, "accept");
        }
      }
      if (!signalled && exporting()) {
        signalled = true;
        ::kill(::getpid(), SIGTERM);
      }
    });
    poll->start(10);
    QTimer::singleShot(120000, [] { QApplication::exit(99); });  // a stop that never came
    QTimer::singleShot(0, &window, [&window] { window.parts().exporter->export_all(); });
  });
  EXPECT_TRUE(signalled) << "the export never began";
  EXPECT_EQ(code, 128 + SIGTERM);
  EXPECT_TRUE(boxes.isEmpty()) << boxes.join(" | ").toStdString();
  for (const auto& entry : fs::directory_iterator(t)) {  // Qt keeps its runtime folder there too
    EXPECT_NE(entry.path().filename().string().rfind("vandrell", 0), 0u) << "left behind: " << entry.path();
  }
  EXPECT_TRUE(fs::is_empty(out.path().toStdString())) << "something was written";
}

// The first stop signal asks for a stop; a second one, of any kind, ends
// the program at once, as it would without the handlers.
TEST(StopSignalsDeathTest, ASecondStopSignalEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::pair<int, int> cases[] = {{SIGINT, SIGINT}, {SIGTERM, SIGINT}, {SIGHUP, SIGTERM}, {SIGINT, SIGHUP}};
  for (const auto& [first, second] : cases) {
    SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(second));
    EXPECT_EXIT(
        {
          platform::install_stop_signals();
          ::raise(first);
          if (platform::stop_signal() != first) std::_Exit(3);  // the first was not taken as a stop
          ::raise(second);
          std::_Exit(0);  // the second was swallowed
        },
        ::testing::KilledBySignal(second), "");
  }
}

#if defined(__GLIBC__)
// The allocator's pools (arenas) after a run in which threads allocated as an
// export's do, each a photo-sized buffer; -1 when the allocator does not tell.
int pools_after_a_run() {
  int argc = 1;
  char name[] = "vandrell";
  char* argv[] = {name, nullptr};
  int pools = -1;
  run_application(argc, argv, [&](QMainWindow&) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([] {
        static std::atomic<void*> sink;
        sink = std::malloc(8 << 20);
        std::free(sink.load());
      });
    }
    for (std::thread& thread : threads) thread.join();
    char* text = nullptr;
    size_t size = 0;
    if (std::FILE* out = open_memstream(&text, &size)) {
      malloc_info(0, out);
      std::fclose(out);
      pools = 0;
      for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++pools;
      std::free(text);
    }
    QTimer::singleShot(0, [] { QApplication::exit(0); });
  });
  return pools;
}
#endif

// The run serves every thread from one allocator pool, so that the memory
// an export's threads free can all be given back (glibc keeps the top of any
// other pool). In a fresh process of its own: threads that allocated before
// keep their pools.
TEST(StartupDeathTest, EveryThreadOfTheRunTakesItsMemoryFromOnePool) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "the pools are glibc's";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  QTemporaryDir dir;
  const testing::ScopedEnv settings_dir("VANDRELL_SETTINGS_DIR", dir.path().toStdString());
  // Any other count exits with 10 + the pools found (9: the allocator did not tell).
  EXPECT_EXIT(
      {
        const int pools = pools_after_a_run();
        std::_Exit(pools == 1 ? 0 : 10 + pools);
      },
      ::testing::ExitedWithCode(0), "");
#endif
}

// Workers told to stop that still run at the window's end: one that waits
// for an FFmpeg child ends once the children are ended; one stuck on
// something else is reported, so the program can leave without it.
TEST(Startup, WorkersThatDoNotStopEndThroughTheirChildrenOrAreReported) {
  struct Case {
    const char* name;
    bool waits_for_child;
  };
  const Case cases[] = {{"waits for a child", true}, {"stuck elsewhere", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> waiting{false};
    std::atomic<int> status{0};
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    std::unique_ptr<QThread> worker(QThread::create([&] {
      if (c.waits_for_child) {
        ChildProcess child({"/bin/sh", "-c", "exec sleep 600"}, ChildInput::Null);
        waiting = true;
        status = child.wait();  // asks no one whether to stop
      } else {
        std::unique_lock lock(mutex);
        waiting = true;
        released_cv.wait(lock, [&] { return released; });
      }
    }));
    worker->start();
    ASSERT_TRUE(testing::wait_until([&] { return waiting.load(); }));
    worker->requestInterruption();
    const bool ended = detail::end_workers(
        {worker.get()}, detail::WorkersEnd::from_now(std::chrono::milliseconds(200), std::chrono::seconds(5)));
    EXPECT_EQ(ended, c.waits_for_child);
    if (c.waits_for_child) {
      EXPECT_EQ(status.load(), -SIGKILL);
    }
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    released_cv.notify_all();
    worker->wait();
  }
}

// Workers of the window's roles that a close cannot stop: two stuck on reads
// that nothing interrupts, one waiting for an FFmpeg child. Each is made with
// its role as parent, as the roles make theirs.
class StuckWorkers {
 public:
  explicit StuckWorkers(const WindowParts& parts) {
    for (QObject* role : {static_cast<QObject*>(parts.strip), static_cast<QObject*>(parts.persons)}) {
      QThread* worker = QThread::create([this] {
        std::unique_lock lock(mutex_);
        ++waiting_;
        released_cv_.wait(lock, [this] { return released_; });  // asks no one whether to stop
      });
      worker->setParent(role);
      workers_.push_back(worker);
    }
    QThread* child_waiter = QThread::create([this] {
      ChildProcess child({"/bin/sh", "-c", "exec sleep 600"}, ChildInput::Null);
      {
        std::lock_guard lock(mutex_);
        ++waiting_;
      }
      child_status_ = child.wait();
    });
    child_waiter->setParent(parts.exporter);
    workers_.push_back(child_waiter);
    for (QThread* worker : workers_) worker->start();
  }
  ~StuckWorkers() { release(); }
  StuckWorkers(const StuckWorkers&) = delete;
  StuckWorkers& operator=(const StuckWorkers&) = delete;

  bool all_waiting() {
    std::lock_guard lock(mutex_);
    return waiting_ == static_cast<int>(workers_.size());
  }
  // The two stuck ones, and the one that waited for its child.
  std::vector<QThread*> stuck() const { return {workers_[0], workers_[1]}; }
  QThread* child_waiter() const { return workers_[2]; }
  int child_status() const { return child_status_.load(); }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
    for (QThread* worker : workers_) worker->wait();
  }

 private:
  std::vector<QThread*> workers_;  // owned by their roles
  std::mutex mutex_;
  std::condition_variable released_cv_;
  int waiting_ = 0;
  bool released_ = false;
  std::atomic<int> child_status_{0};
};

// Seconds on the system's steady clock, which every process shares.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A close whose workers do not stop waits one deadline for all of them,
// about five seconds, not one after another: the FFmpeg child one waits for
// is ended within it, and those stuck elsewhere are left to run.
TEST(Startup, ACloseWaitsOneDeadlineForAllItsWorkers) {
  QTemporaryDir dir;
  const testing::ScopedLanguage language;
  const testing::ScopedEnv settings_dir("VANDRELL_SETTINGS_DIR", dir.path().toStdString());
  ASSERT_TRUE(Settings{}.save());
  int argc = 1;
  char name[] = "vandrell";
  char* argv[] = {name, nullptr};
  double took = -1.0;
  bool still_stuck = false;
  bool child_ended = false;
  int child_status = 0;
  run_application(argc, argv, [&](QMainWindow& shown) {
    auto& window = static_cast<MainWindow&>(shown);
    auto stuck = std::make_shared<StuckWorkers>(window.parts());
    QTimer::singleShot(0, &window, [&, stuck] {
      if (!testing::wait_until([&] { return stuck->all_waiting(); })) {
        QApplication::exit(9);
        return;
      }
      const double began = steady_seconds();
      window.close();
      took = steady_seconds() - began;
      const std::vector<QThread*> left = stuck->stuck();
      still_stuck = std::all_of(left.begin(), left.end(), [](QThread* worker) { return worker->isRunning(); });
      child_ended = stuck->child_waiter()->isFinished();
      child_status = stuck->child_status();
      stuck->release();  // the window's end then finds them ended
    });
  });
  ASSERT_GE(took, 0.0) << "the workers never started";
  EXPECT_LT(took, 7.5) << "a sanity bound around the deadline of 5 s";
  EXPECT_TRUE(still_stuck);
  EXPECT_TRUE(child_ended);
  EXPECT_EQ(child_status, -SIGKILL);
}

// Workers that never stop: the close and the window's end together leave
// within that one deadline, and say that a task was left behind.
TEST(StartupDeathTest, AWindowWhoseWorkersNeverStopLeavesWithinOneDeadline) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Where the run that dies notes when its close began: named by the first
  // run of this test, whose environment the run that dies inherits.
  QTemporaryDir stamps;
  const testing::ScopedEnv stamp_file("VANDRELL_TEST_CLOSE_BEGAN");
  if (!stamp_file.saved()) stamp_file.set(stamps.filePath("began").toStdString());
  const std::string began_at = std::getenv("VANDRELL_TEST_CLOSE_BEGAN");
  QTemporaryDir dir;
  const testing::ScopedLanguage language;
  const testing::ScopedEnv settings_dir("VANDRELL_SETTINGS_DIR", dir.path().toStdString());
  ASSERT_TRUE(Settings{}.save());
  // Run only by the process that dies.
  const auto close_and_end = [&began_at] {
    int argc = 1;
    char name[] = "vandrell";
    char* argv[] = {name, nullptr};
    run_application(argc, argv, [&began_at](QMainWindow& shown) {
      auto& window = static_cast<MainWindow&>(shown);
      auto* stuck = new StuckWorkers(window.parts());  // never released
      QTimer::singleShot(0, &window, [&window, stuck, began_at] {
        if (!testing::wait_until([&] { return stuck->all_waiting(); })) std::_Exit(9);
        std::ofstream(began_at) << std::to_string(steady_seconds());
        window.close();
      });
    });
    std::_Exit(0);  // the window's end left as if all had ended
  };
  EXPECT_EXIT(close_and_end(), ::testing::ExitedWithCode(1), "a background task did not end; leaving without it");
  std::ifstream in(began_at);
  double began = 0.0;
  ASSERT_TRUE(in >> began) << "the close never began";
  EXPECT_LT(steady_seconds() - began, 7.5) << "a sanity bound around the deadline of 5 s";
}

// A start removes what exports of killed runs left: their working folders
// in the temporary folder, the copies they staged in any export folder one
// of those noted, and the staging folders in the last export folder. The
// user's files and what running processes stage stay.
TEST(Startup, AStartRemovesWhatKilledExportsLeftAndNothingElse) {
  namespace fs = std::filesystem;
  QTemporaryDir dir, tmp, last, other;
  const testing::ScopedLanguage language;
  const testing::ScopedEnv settings_dir("VANDRELL_SETTINGS_DIR", dir.path().toStdString());
  const testing::ScopedEnv tmpdir("TMPDIR", tmp.path().toStdString());
  Settings settings;
  settings.last_export_dir = last.path();
  ASSERT_TRUE(settings.save());
  const fs::path t = tmp.path().toStdString();
  const fs::path l = last.path().toStdString();
  const fs::path o = other.path().toStdString();
  const platform::ProcessStamp me = platform::current_process();
  const std::string gone = std::to_string(me.pid) + " 1\n";  // our id, another start: an earlier run
  auto marked = [](const fs::path& folder, const std::string& owner) {
    fs::create_directory(folder);
    std::ofstream(folder / detail::OWNER_MARKER) << owner;
    std::ofstream(folder / ".vandrell-part-Ab12Cd") << std::string(1000, 'p');
    return folder;
  };
  const fs::path killed_work = marked(t / "vandrell_Killed", gone);
  const fs::path staged_elsewhere = marked(o / ".vandrell-export-Killed", gone);
  note_staging_folder(killed_work, staged_elsewhere);
  const fs::path staged_last = marked(l / ".vandrell-export-Killed", gone);
  const fs::path running = marked(l / ".vandrell-export-Runnin", std::to_string(me.pid) + " " + me.started + "\n");
  for (const fs::path& folder : {l, o}) {
    std::ofstream(folder / "clip_anonymisiert.mp4") << "the user's";
    std::ofstream(folder / ".vandrell-part-Old123") << "unmarked: nobody can tell whose";
  }
  // A screenshot pasted by a run that was killed, never anonymised; and one
  // of a run that is still going.
  const fs::path clipboard = t / "Vandrell" / "clipboard";
  fs::create_directories(clipboard);
  fs::permissions(t / "Vandrell", fs::perms::owner_all);
  fs::permissions(clipboard, fs::perms::owner_all);
  const fs::path pasted_killed = marked(clipboard / "paste-Killed", gone);
  std::ofstream(pasted_killed / "Screenshot_101500.png") << "a face";
  const fs::path pasted_running = marked(clipboard / "paste-Runnin", std::to_string(me.pid) + " " + me.started + "\n");

  int argc = 1;
  char name[] = "vandrell";
  char* argv[] = {name, nullptr};
  const int code =
      run_application(argc, argv, [](QMainWindow&) { QTimer::singleShot(0, [] { QApplication::exit(0); }); });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(fs::exists(killed_work));
  EXPECT_FALSE(fs::exists(staged_elsewhere));
  EXPECT_FALSE(fs::exists(staged_last));
  EXPECT_TRUE(fs::exists(running / ".vandrell-part-Ab12Cd"));
  EXPECT_FALSE(fs::exists(pasted_killed));
  EXPECT_TRUE(fs::exists(pasted_running / ".vandrell-part-Ab12Cd"));
  for (const fs::path& folder : {l, o}) {
    SCOPED_TRACE(folder.string());
    EXPECT_TRUE(fs::exists(folder / "clip_anonymisiert.mp4"));
    EXPECT_TRUE(fs::exists(folder / ".vandrell-part-Old123"));
  }
}

// Qt's own buttons (message boxes, the notices dialog's button box) speak
// the language of the run.
struct QtButtonsCase {
  const char* language;
  const char* yes;
  const char* no;
  const char* close;
};

class StartupQtButtons : public ::testing::TestWithParam<QtButtonsCase> {};

TEST_P(StartupQtButtons, StandardButtonsFollowTheLanguage) {
  const QtButtonsCase& c = GetParam();
  if (QString(c.language) == "de" &&
      !QFileInfo::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) + "/qtbase_de.qm")) {
    GTEST_SKIP() << "Qt's German translations (qtbase_de.qm, Debian package qt6-translations-l10n) "
                    "are not installed";
  }
  QTemporaryDir dir;
  const testing::ScopedLanguage language;
  const testing::ScopedEnv settings_dir("VANDRELL_SETTINGS_DIR", dir.path().toStdString());
  Settings settings;
  settings.language = c.language;
  ASSERT_TRUE(settings.save());

  int argc = 1;
  char name[] = "vandrell";
  char* argv[] = {name, nullptr};
  QString yes, no, close;
  run_application(argc, argv, [&](QMainWindow& window) {
    QMessageBox box(QMessageBox::Question, "Vandrell", "?", QMessageBox::Yes | QMessageBox::No, &window);
    yes = box.button(QMessageBox::Yes)->text();
    no = box.button(QMessageBox::No)->text();
    QDialogButtonBox buttons(QDialogButtonBox::Close);
    close = buttons.button(QDialogButtonBox::Close)->text();
    QTimer::singleShot(0, [] { QApplication::exit(0); });
  });
  // The mnemonic's place is Qt's choice.
  EXPECT_EQ(yes.remove('&').toStdString(), c.yes);
  EXPECT_EQ(no.remove('&').toStdString(), c.no);
  EXPECT_EQ(close.remove('&').toStdString(), c.close);
}

INSTANTIATE_TEST_SUITE_P(Languages, StartupQtButtons,
                         ::testing::Values(QtButtonsCase{"de", "Ja", "Nein", "Schließen"},
                                           QtButtonsCase{"en", "Yes", "No", "Close"}),
                         [](const auto& info) { return std::string(info.param.language); });

}  // namespace
}  // namespace vandrell
