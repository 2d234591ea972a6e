#pragma once
// A small timer harness: repeat a body, report median and spread.

#include <QString>
#include <QStringList>
#include <opencv2/core.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vandrell::bench {

struct Timing {
  double median_ms = 0;
  double min_ms = 0;
  double max_ms = 0;
  int runs = 0;
};

// Runs `body` `warmup` times unmeasured, then `runs` times measured.
Timing measure(const std::function<void()>& body, int runs = 10, int warmup = 1);

// Prints "name: median X ms (min .. max, N runs)".
void report(const std::string& name, const Timing& t);

std::filesystem::path shared_dir();

// Wall seconds since `start`.
double seconds_since(std::chrono::steady_clock::time_point start);

// Processor seconds, user and system together, of this process and of its
// ended children (FFmpeg's encoder, probe and remux).
struct CpuTime {
  double self = 0;
  double children = 0;
};
CpuTime cpu_now();

// Peak resident memory of this process so far, in MB.
double peak_mb();

// Resident memory of this process now, in MB (0 where it cannot be read).
double resident_mb();

// The shared photos (testdata/photos/*.jpg under shared_dir()); empty when there are none.
std::vector<cv::Mat> shared_photos();

// Six photos of each shape a working batch mixes (a phone's landscape and
// portrait photos, both ways of 16:9, square crops, a panorama: 1600 x 1200,
// 1200 x 1600, 1600 x 900, 900 x 1600, 1200 x 1200, 3000 x 1000), cut from
// `sources` and enlarged, as JPEGs of quality 90 in `folder`; each shape is a
// sized session of its own.
QStringList make_mixed_photos(const std::vector<cv::Mat>& sources, const QString& folder);

}  // namespace vandrell::bench
