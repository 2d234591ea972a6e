/*
 * Measures time, processor use and memory for the benches and supplies their test photos.
 * measure() condenses repeated runs into a Timing, which report() prints. The processor and memory
 * readings are snapshots of the process, so a caller who wants the cost of a section takes one
 * before and one after it. Photos are found through shared_dir(), loaded by shared_photos() and
 * can be passed on to make_mixed_photos().
 */
#include "bench_support.h"

#include "photo/photo_io.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <sys/resource.h>
#include <unistd.h>

namespace vandrell::bench {

Timing measure(const std::function<void()>& body, int runs, int warmup) {
  for (int i = 0; i < warmup; ++i) body();
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    body();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  Timing t;
  t.runs = runs;
  if (!ms.empty()) {
    // With an even count this is the upper of the two middle values: index 5 of 10. Without runs
    // the times stay 0.
    t.median_ms = ms[ms.size() / 2];
    t.min_ms = ms.front();
    t.max_ms = ms.back();
  }
  return t;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

CpuTime cpu_now() {
  const auto seconds = [](const rusage& u) {
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  rusage self{};
  rusage children{};
  getrusage(RUSAGE_SELF, &self);
  // A child counts only once it has ended and been waited for.
  getrusage(RUSAGE_CHILDREN, &children);
  return {seconds(self), seconds(children)};
}

double peak_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB.
  return usage.ru_maxrss / 1024.0;
}

double resident_mb() {
  // statm: total and resident pages.
  std::FILE* file = std::fopen("/proc/self/statm", "r");
  if (!file) return 0;
  long total = 0;
  long resident = 0;
  const int read = std::fscanf(file, "%ld %ld", &total, &resident);
  std::fclose(file);
  if (read != 2) return 0;
  // For example, 25600 resident pages of 4096 bytes are 100 MB.
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void report(const std::string& name, const Timing& t) {
  std::printf("%s: median %.2f ms (min %.2f .. max %.2f, %d runs)\n", name.c_str(), t.median_ms,
              t.min_ms, t.max_ms, t.runs);
}

std::filesystem::path shared_dir() {
  if (const char* env = std::getenv("VANDRELL_SHARED_DIR"); env && *env) return env;
  return VANDRELL_SHARED_DIR_DEFAULT;
}

std::vector<cv::Mat> shared_photos() {
  std::vector<cv::Mat> sources;
  std::error_code ec;
  const std::filesystem::path folder = shared_dir() / "testdata/photos";
  // With the error code a missing folder gives an empty list instead of an exception.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".jpg") sources.push_back(load_image_bgr(it->path()));
  }
  return sources;
}

QStringList make_mixed_photos(const std::vector<cv::Mat>& sources, const QString& folder) {
  const cv::Size shapes[] = {{1600, 1200}, {1200, 1600}, {1600, 900}, {900, 1600}, {1200, 1200}, {3000, 1000}};
  QStringList paths;
  int n = 0;
  for (const cv::Size& shape : shapes) {
    for (int k = 0; k < 6; ++k, ++n) {
      // n runs on across the shapes, 0 to 35, to spread the sources and number the files. sources
      // must not be empty.
      const cv::Mat& source = sources[static_cast<size_t>(n) % sources.size()];
      // The largest centred cut of the shape's aspect ratio.
      const double aspect = static_cast<double>(shape.width) / shape.height;
      // A 640 x 480 source cut for 900 x 1600 would need a height of 1137, so it becomes 270 x
      // 480; for 3000 x 1000 it is 640 x 213.
      int w = source.cols;
      int h = static_cast<int>(w / aspect);
      if (h > source.rows) {
        h = source.rows;
        w = static_cast<int>(h * aspect);
      }
      cv::Mat photo;
      cv::resize(source(cv::Rect((source.cols - w) / 2, (source.rows - h) / 2, w, h)), photo, shape, 0, 0,
                 cv::INTER_LINEAR);
      // Mirroring gives even a single source two different pictures per shape.
      if (k % 2 == 1) cv::flip(photo, photo, 1);
      const QString path = QString("%1/shape_%2.jpg").arg(folder).arg(n, 2, 10, QChar('0'));
      cv::imwrite(path.toStdString(), photo, {cv::IMWRITE_JPEG_QUALITY, 90});
      paths << path;
    }
  }
  return paths;
}

}  // namespace vandrell::bench
