// Photo files: thumbnail by reduced JPEG decode against a full decode plus
// resize; load and save of a 24-megapixel photo against djpeg | cjpeg at the
// same quality; exported size against source size at "original" quality.
//   build/bench/bench_photo_io [runs]
#include "bench_support.h"

#include "photo/photo_io.h"

#include <QTemporaryDir>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string q(const fs::path& p) {
  std::string out(1, '\'');
  out += p.string();
  out += '\'';
  return out;
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vandrell;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  const fs::path photo = bench::shared_dir() / "testdata/photos/000000000139.jpg";
  if (!fs::exists(photo)) {
    std::fprintf(stderr, "needs %s\n", photo.string().c_str());
    return 1;
  }
  QTemporaryDir tmp;
  const fs::path dir = tmp.path().toStdString();

  // A 6000 x 4000 camera-like photo: a real scene enlarged, with sensor-like noise
  // so that the JPEG carries a realistic amount of detail.
  cv::Mat scene = load_image_bgr(photo);
  cv::resize(scene, scene, cv::Size(6000, 4000), 0, 0, cv::INTER_CUBIC);
  cv::Mat noise(scene.size(), CV_8UC3);
  cv::randn(noise, cv::Scalar::all(0), cv::Scalar::all(6));
  cv::add(scene, noise, scene, cv::noArray(), CV_8UC3);
  cv::imwrite((dir / "scene.ppm").string(), scene);
  struct Source {
    int quality;
    fs::path path;
  };
  std::vector<Source> sources;
  for (int quality : {75, 90, 98}) {
    const fs::path p = dir / (std::to_string(quality) + "-source.jpg");
    run("cjpeg -quality " + std::to_string(quality) + " -outfile " + q(p) + " " + q(dir / "scene.ppm"));
    sources.push_back({quality, p});
  }
  const fs::path src = sources[1].path;  // quality 90: the timed photo
  std::printf("source: 6000x4000 JPEG at quality 90, %.1f MB\n", fs::file_size(src) / 1e6);

  // 1. Thumbnail 160 x 120.
  const auto reduced = bench::measure([&] { (void)load_thumbnail_bgr(src, 160, 120); }, runs);
  const auto full = bench::measure(
      [&] {
        cv::Mat whole = load_image_bgr(src), small;
        cv::resize(whole, small, cv::Size(160, 107), 0, 0, cv::INTER_AREA);
      },
      runs);
  bench::report("thumbnail by reduced decode", reduced);
  bench::report("thumbnail by full decode + resize", full);
  std::printf("  ratio full / reduced: %.1fx\n", full.median_ms / reduced.median_ms);

  // 2. Load and save at quality 90.
  const auto ours = bench::measure([&] { save_image_bgr(load_image_bgr(src), dir / "ours.jpg", 90); }, runs);
  const auto tools = bench::measure(
      [&] { run("djpeg " + q(src) + " | cjpeg -quality 90 -outfile " + q(dir / "tools.jpg")); }, runs);
  // The pipe runs both tools at once; one after the other is the like-for-like baseline.
  const auto tools_sequential = bench::measure(
      [&] {
        run("djpeg -outfile " + q(dir / "decoded.ppm") + " " + q(src));
        run("cjpeg -quality 90 -outfile " + q(dir / "tools.jpg") + " " + q(dir / "decoded.ppm"));
      },
      runs);
  bench::report("load + save (load_image_bgr, save_image_bgr)", ours);
  bench::report("djpeg | cjpeg (two processes at once)", tools);
  bench::report("djpeg, then cjpeg (through a PPM file)", tools_sequential);
  std::printf("  ratio ours / pipe: %.2f, ours / one after the other: %.2f\n", ours.median_ms / tools.median_ms,
              ours.median_ms / tools_sequential.median_ms);

  // 3. Exported size at "original" (the source's tables) and at a fixed 95.
  for (const auto& s : sources) {
    const cv::Mat image = load_image_bgr(s.path);
    save_image_bgr(image, dir / "orig.jpg", 95, std::nullopt, read_jpeg_encoding(s.path));
    save_image_bgr(image, dir / "q95.jpg", 95);
    const double source = double(fs::file_size(s.path));
    std::printf("source quality %d: %.2f MB; export at original %.2f MB (%.2fx); at 95 %.2f MB (%.2fx)\n", s.quality,
                source / 1e6, fs::file_size(dir / "orig.jpg") / 1e6, fs::file_size(dir / "orig.jpg") / source,
                fs::file_size(dir / "q95.jpg") / 1e6, fs::file_size(dir / "q95.jpg") / source);
  }
  return 0;
}
