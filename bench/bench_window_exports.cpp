// Memory over a working session in the window: the program's own start-up
// (run_application, a settings folder of its own), the engine the window
// loads from the models folder beside the benchmark, 36 photos in six shapes
// added to the strip, then "Alle exportieren" pressed R times (default 24),
// each into a fresh folder, the folder dialog and the summary box answered as
// a user would. After each export, once the summary box is closed and the
// window has settled, it prints the resident memory (/proc/self/status
// VmRSS), what the C library's allocator holds in use and free (free counts
// what was given back to the system too), the export's time per photo, its
// processor time and its minor page faults; at the end the allocator's pools.
//
//   QT_QPA_PLATFORM=offscreen build/bench/bench_window_exports [R]
//
// Needs testdata/photos/*.jpg under the shared folder; the engine is the
// window's choice (YOLOX-S where installed, else the shipped YOLOX nano).

#include "bench_support.h"
#include "dialog_driver.h"

#include "media/media_input.h"
#include "platform/platform.h"
#include "startup.h"
#include "ui/export/export_panel.h"
#include "ui/files/file_strip.h"
#include "ui/settings/engine_host.h"
#include "ui/settings/settings_panel.h"
#include "ui/shell/main_window.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vandrell {
namespace {

using Clock = std::chrono::steady_clock;

// A field of /proc/self/status in MB ("VmRSS", "VmHWM").
double status_mb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) / 1024.0;
  }
  return 0;
}

// Minor page faults of this process so far: each is a page the system had to
// find and clear, as for memory the allocator took from it anew.
long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// What the allocator holds: in use (small blocks and mapped large ones) and kept free, in MB.
struct Heap {
  double used = 0;
  double free = 0;
};
Heap heap_now() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  const struct mallinfo2 info = mallinfo2();
  return {(info.uordblks + info.hblkhd) / 1048576.0, info.fordblks / 1048576.0};
#else
  return {};
#endif
}

// The pools (arenas) the C library's allocator serves threads from; 0 where it cannot tell.
int allocator_pools() {
  int pools = 0;
#if defined(__GLIBC__)
  char* text = nullptr;
  size_t size = 0;
  if (std::FILE* out = open_memstream(&text, &size)) {
    malloc_info(0, out);
    std::fclose(out);
    for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++pools;
    std::free(text);
  }
#endif
  return pools;
}

// Runs the event loop until `done` holds or `ms` passed; whether it held.
template <class Done>
bool wait_for(Done&& done, int ms) {
  QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

void settle(int ms) {
  QDeadlineTimer deadline(ms);
  while (!deadline.hasExpired()) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

int drive(MainWindow& window, const QStringList& photos, int rounds) {
  const WindowParts& parts = window.parts();
  QLabel* engine_label = parts.panel->ui().lbl_engine;
  if (!wait_for([&] { return engine_label->text().startsWith(QString::fromUtf8("●")); }, 120000)) {
    std::fprintf(stderr, "the engine did not load: %s\n", engine_label->text().toUtf8().constData());
    return 1;
  }
  parts.strip->add_files(photos);
  wait_for([&] { return parts.strip->thumb_workers().empty(); }, 120000);
  settle(2000);  // the first file's preview
  std::printf("engine %s; %d files in the strip; resident %.0f MB\n",
              engine_label->text().toUtf8().constData(), parts.strip->ui().file_list->count(), status_mb("VmRSS"));
  std::printf("| export | VmRSS MB | heap in use MB | heap free MB | ms/photo | CPU s | page faults |\n|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);

  QTemporaryDir out_root;
  // Answers the folder dialog and closes every message box with its OK.
  testing::DialogDriver answer;
  answer.answer = QMessageBox::Ok;
  std::vector<double> resident;
  std::vector<double> per_photo;
  for (int round = 1; round <= rounds; ++round) {
    const QString out = out_root.path() + QString("/export_%1").arg(round, 2, 10, QChar('0'));
    QDir().mkpath(out);
    answer.folder = out;
    const double cpu = bench::cpu_now().self;
    const long faults = minor_faults();
    const auto start = Clock::now();
    parts.exporter->export_all();
    // Until the worker is let go: its summary box closed by the driver.
    if (!wait_for([&] { return !parts.exporter->active() && parts.exporter->worker() == nullptr; }, 600000)) {
      std::fprintf(stderr, "export %d did not end\n", round);
      return 1;
    }
    const double seconds = bench::seconds_since(start);
    const double cpu_used = bench::cpu_now().self - cpu;
    const long faulted = minor_faults() - faults;
    settle(1000);
    const int written = static_cast<int>(QDir(out).entryList(QDir::Files).size());
    const Heap heap = heap_now();
    resident.push_back(status_mb("VmRSS"));
    per_photo.push_back(1000 * seconds / photos.size());
    std::printf("| %d | %.0f | %.0f | %.0f | %.0f | %.1f | %ld |%s\n", round, resident.back(), heap.used, heap.free,
                per_photo.back(), cpu_used, faulted, written == photos.size() ? "" : " (files missing)");
    std::fflush(stdout);
  }
  if (rounds >= 3) {
    double mean = 0;
    for (size_t i = 3; i < per_photo.size(); ++i) mean += per_photo[i];
    if (per_photo.size() > 3) mean /= static_cast<double>(per_photo.size() - 3);
    std::printf("after the last / after the 3rd: %.3f; mean after the 3rd %.0f ms/photo; peak %.0f MB; %d allocator pools\n",
                resident.back() / resident[2], mean, status_mb("VmHWM"), allocator_pools());
  }
  return 0;
}

}  // namespace
}  // namespace vandrell

int main(int argc, char** argv) {
  vandrell::quiet_media_libraries();
  // As the program's own start does, before OpenCV's threads make the photos.
  vandrell::platform::use_one_memory_pool();
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 24;
  // A settings folder of its own, with the defaults: nothing of the user's is read or changed.
  QTemporaryDir settings;
  qputenv("VANDRELL_SETTINGS_DIR", settings.path().toLocal8Bit());
  const std::vector<cv::Mat> sources = vandrell::bench::shared_photos();
  if (sources.empty()) {
    std::fprintf(stderr, "needs testdata/photos/*.jpg under %s\n", vandrell::bench::shared_dir().string().c_str());
    return 1;
  }
  QTemporaryDir work;
  const QStringList photos = vandrell::bench::make_mixed_photos(sources, work.path());
  int result = 0;
  const int code = vandrell::run_application(argc, argv, [&](QMainWindow& shown) {
    auto& window = static_cast<vandrell::MainWindow&>(shown);
    QTimer::singleShot(0, [&] {
      result = vandrell::drive(window, photos, rounds);
      QApplication::quit();
    });
  });
  return result != 0 ? result : code;
}
