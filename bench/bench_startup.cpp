// Time from process start to the first shown main window. Run it several
// times from a shell (each run is a fresh process):
//   for i in $(seq 10); do QT_QPA_PLATFORM=offscreen build/bench/bench_startup; done
#include "startup.h"

#include <QApplication>
#include <QMainWindow>
#include <QTimer>

#include <cstdio>
#include <fstream>
#include <string>
#include <time.h>
#include <unistd.h>

namespace {
// Seconds since the process started, from /proc (includes loading the libraries).
double seconds_since_process_start() {
  std::ifstream stat("/proc/self/stat");
  std::string field;
  for (int i = 0; i < 22 && stat >> field; ++i) {
  }
  const double start_ticks = std::stod(field);
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return now.tv_sec + now.tv_nsec / 1e9 - start_ticks / sysconf(_SC_CLK_TCK);
}
}  // namespace

int main(int argc, char** argv) {
  return vandrell::run_application(argc, argv, [](QMainWindow&) {
    QTimer::singleShot(0, [] {
      std::printf("start to first shown window: %.0f ms\n", seconds_since_process_start() * 1000);
      QApplication::quit();
    });
  });
}
