// The video export as a whole. Throughput: process_video against the network
// alone over the same frames, wall clock and processor time, for both engines
// at 720p and 1080p. Then, with the real nano engine, each stage alone on the
// same frames, the sound remux against a plain `ffmpeg -c copy`, and the
// scrubbing reader against a seek per frame.
//
//   bench_video_export [throughput | sound | hold] [--threads N] [--frames N] [--rounds N]
//
// "throughput" runs that part alone, "sound" the sound of an export alone,
// "hold" the export of the street clip with the regions held and without, and of
// a range from its middle with the frames beside the range's ends read and without; --threads replaces the inference thread
// budget (for choosing it), --frames the clip length (default 200), --rounds
// the alternating rounds of network alone and export (default 3).

#include "bench_support.h"

#include "anonymise/effects.h"
#include "anonymise/image_processor.h"
#include "decode/frame_reader.h"
#include "decode/frame_times.h"
#include "decode/video_open.h"
#include "detect/engine_factory.h"
#include "media/media_input.h"
#include "runtime/inference_runtime.h"
#include "detect/openvino_detector.h"
#include "encode/sound_mux.h"
#include "encode/video_encoder.h"
#include "media/ffmpeg.h"
#include "pipeline/frame_loop.h"
#include "pipeline/frame_pipeline.h"
#include "pipeline/region_hold.h"
#include "pipeline/video_preview.h"
#include "pipeline/video_processor.h"

#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>


namespace vandrell {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench::cpu_now;
using bench::CpuTime;
using bench::seconds_since;

// True only when the shell reports exit status 0. Output is thrown away, so callers print their
// own message on failure. Callers put paths in single quotes so that spaces survive the shell.
bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The list holds a single encoder, so the lone encode stage and the whole export run with the same
// preset and quality and their times can be compared.
WriterOptions x264() {
  WriterOptions o;
  o.encoders = {{"libx264", {"-preset", "veryfast", "-crf", "23"}}};
  return o;
}

// Differences in seconds over one measured run. FFmpeg works in child processes, so its processor
// time is kept apart from this process's own.
struct Measured {
  double wall = 0;
  double cpu = 0;       // this process
  double children = 0;  // FFmpeg: probe, encoder, remux
};

// The wall clock starts after the first processor reading and stops before the second, so taking
// those readings doesn't count as wall time. Subtracting the two readings leaves out what earlier
// rounds used.
template <class F>
Measured measured(F&& body) {
  const CpuTime cpu = cpu_now();
  const auto start = Clock::now();
  body();
  const double wall = seconds_since(start);
  const CpuTime after = cpu_now();
  return {wall, after.self - cpu.self, after.children - cpu.children};
}

// Takes its own copy, so sorting leaves the caller's order alone. It returns one whole run, so
// wall, cpu and children belong together. An even count gives the upper middle: 4 runs pick index
// 2. The list must not be empty, which main ensures by keeping rounds at 1 or more.
Measured median(std::vector<Measured> runs) {
  std::sort(runs.begin(), runs.end(), [](const Measured& a, const Measured& b) { return a.wall < b.wall; });
  return runs[runs.size() / 2];
}

// Network alone (the fitted engine's detect over the decoded frames, one
// after the other) against process_video over the same frames, in alternating
// rounds so that a change of the machine's load hits both; medians by wall.
void throughput(const char* engine_name, const std::shared_ptr<const DetectionEngine>& engine, const char* size,
                const fs::path& clip, const fs::path& work, int rounds, const VideoJobOptions& job) {
  Settings settings;
  std::vector<cv::Mat> frames;
  {
    // Decoding happens once, ahead of the rounds, and the block closes the clip before anything is
    // timed.
    OpenedVideo v = open_video(clip);
    // Copies of a cv::Mat share pixels. The fresh Mat on each pass gives the next read its own
    // buffer instead of one that a stored frame may still use.
    for (cv::Mat f; v.capture->read(f); f = cv::Mat()) frames.push_back(apply_rotation(f, v.rotation));
  }
  const int n = static_cast<int>(frames.size());
  // The engine is fitted to the first frame's size and then used for the whole clip, so the clip
  // needs at least one frame and one constant size.
  const auto fitted = engine->for_frame(frames[0].cols, frames[0].rows, settings.quality.toStdString());
  fitted->detect(frames[0], settings.confidence_threshold, settings.enabled_classes());  // warm-up
  const fs::path out = work / (std::string(engine_name) + "_" + size + "_export.mp4");
  std::vector<Measured> nets;
  std::vector<Measured> exports;
  std::vector<Measured> floors;
  // An engine that finds nothing leaves the cost of the export without detection: the floor under
  // the export's time.
  const auto null_engine = std::make_shared<NullEngine>();
  for (int r = 0; r < rounds; ++r) {
    nets.push_back(measured([&] {
      for (const cv::Mat& f : frames) fitted->detect(f, settings.confidence_threshold, settings.enabled_classes());
    }));
    // Deleting the old file stays outside the measured call, and each export starts without an
    // existing output.
    fs::remove(out);
    exports.push_back(measured([&] {
      process_video_with(clip, out, engine, settings, nullptr, nullptr, {}, nullptr, std::nullopt, nullptr,
                                 x264(), nullptr, job);
    }));
    fs::remove(out);
    floors.push_back(measured([&] {
      process_video_with(clip, out, null_engine, settings, nullptr, nullptr, {}, nullptr, std::nullopt,
                                 nullptr, x264(), nullptr, job);
    }));
  }
  const Measured net = median(nets);
  const Measured exp = median(exports);
  const Measured floor = median(floors);
  // Processor time of this process plus that of FFmpeg. The network run starts no FFmpeg, so the
  // table gives the ratio both without and with it.
  const double exp_cpu = exp.cpu + exp.children;
  // Per-frame times are 1000 * wall / n: 200 frames in 4 s of network give 20 ms, an export in 5 s
  // gives 25 ms, and the wall ratio is 5 / 4 = 1.25.
  std::printf("| %s | %s | %.1f ms | %.2f s | %.1f ms | %.2f s | %.2f s | %.2f | %.2f | %.2f | %.1f ms |\n",
              engine_name, size, 1000 * net.wall / n, net.cpu, 1000 * exp.wall / n, exp.cpu, exp.children,
              exp.wall / net.wall, exp.cpu / net.cpu, exp_cpu / net.cpu, 1000 * floor.wall / n);
  // Rows can take long to produce; flushing shows each one at once even when the output goes to a
  // pipe or file.
  std::fflush(stdout);
}

// The street clip exported with the regions held beside their sightings and
// without, in alternating rounds; medians by wall.
void hold_figures(const std::shared_ptr<const DetectionEngine>& engine, const fs::path& vtest, const fs::path& work,
                  int frames, int rounds, const VideoJobOptions& job) {
  const Settings settings;
  const fs::path out = work / "hold.mp4";
  std::vector<Measured> held;
  std::vector<Measured> plain;
  // A copy of the job with one field changed, so lanes, threads and the rest are the same on both
  // sides.
  VideoJobOptions without = job;
  without.hold_frames = 0;
  const auto run = [&](const VideoJobOptions& options) {
    fs::remove(out);
    return measured([&] {
      // Both ends of the range count, hence frames - 1: 200 frames are 0 to 199.
      process_video_with(vtest, out, engine, settings, nullptr, nullptr, {}, nullptr, FrameRange{0, frames - 1},
                         nullptr, x264(), nullptr, options);
    });
  };
  for (int r = 0; r < rounds; ++r) {
    held.push_back(run(job));
    plain.push_back(run(without));
  }
  const Measured h = median(held);
  const Measured p = median(plain);
  // Ratios are with the hold over without it, so 1.050 means that holding costs 5 % more. The
  // processor figures include FFmpeg's share.
  std::printf("| hold on / off | %d frames | %.2f s / %.2f s | %.3f | cpu %.2f s / %.2f s | %.3f |\n", frames, h.wall,
              p.wall, h.wall / p.wall, h.cpu + h.children, p.cpu + p.children,
              (h.cpu + h.children) / (p.cpu + p.children));
  std::fflush(stdout);
}

// A range from the middle of the street clip, read with the frames beside
// its ends that the hold needs and without them, in alternating rounds.
void range_figures(const std::shared_ptr<const DetectionEngine>& engine, const fs::path& vtest, const fs::path& work,
                   long long first, int frames, int rounds, const VideoJobOptions& job) {
  const Settings settings;
  const fs::path out = work / "range.mp4";
  std::vector<Measured> beside;
  std::vector<Measured> alone;
  // Only the reading beside the range differs between the two sides; the hold itself stays as the
  // job has it.
  VideoJobOptions range_alone = job;
  range_alone.read_beside_range = false;
  const auto run = [&](const VideoJobOptions& options) {
    fs::remove(out);
    return measured([&] {
      // With first 300 and 200 frames the range is 300 to 499, both ends included. The frames read
      // beside it are extra work and not part of that count.
      process_video_with(vtest, out, engine, settings, nullptr, nullptr, {}, nullptr,
                         FrameRange{first, first + frames - 1}, nullptr, x264(), nullptr, options);
    });
  };
  for (int r = 0; r < rounds; ++r) {
    beside.push_back(run(job));
    alone.push_back(run(range_alone));
  }
  const Measured b = median(beside);
  const Measured a = median(alone);
  std::printf("| range %lld..%lld with / without the frames beside | %d frames | %.2f s / %.2f s | %.3f | cpu %.2f s / "
              "%.2f s | %.3f |\n",
              first, first + frames - 1, frames, b.wall, a.wall, b.wall / a.wall, b.cpu + b.children,
              a.cpu + a.children, (b.cpu + b.children) / (a.cpu + a.children));
  std::fflush(stdout);
}

// Cuts both clips before timing anything, then prints one row per engine and size. The clips carry
// no sound, so these figures leave out the work of copying it.
void throughput_table(const fs::path& shared, const fs::path& vtest, const fs::path& work, int frames, int rounds,
                      const VideoJobOptions& job, const InferenceRuntimes& runtimes) {
  const std::string cut = std::to_string(frames);
  const std::pair<const char*, const char*> sizes[] = {{"720p", "1280:720"}, {"1080p", "1920:1080"}};
  for (const auto& [name, scale] : sizes) {
    const fs::path clip = work / (std::string(name) + ".mp4");
    // The scale names both width and height, so the picture is brought to exactly that size
    // whatever the source's shape.
    if (!sh("ffmpeg -y -i '" + vtest.string() + "' -frames:v " + cut + " -vf scale=" + scale +
            " -c:v libx264 -preset veryfast -an '" + clip.string() + "'")) {
      std::fprintf(stderr, "cannot make the %s clip\n", name);
      std::exit(1);
    }
  }
  const DetectLanes lanes = video_detect_lanes_in_use(job);
  // Prints the budget in force: the job's own thread count if it is above 0, otherwise the default
  // of inference_threads().
  std::printf("%d frames, inference threads %d, detection lanes %d of %d threads, libx264 veryfast as the writer, "
              "median of %d rounds\n",
              frames, job.inference_threads > 0 ? job.inference_threads : inference_threads(), lanes.lanes,
              lanes.threads, rounds);
  std::printf("| engine | clip | network ms/frame | network CPU | export ms/frame | export CPU | FFmpeg CPU | "
              "wall ratio | CPU ratio | CPU ratio with FFmpeg | export, engine finding nothing |\n");
  // The order must match the names below, since both arrays are read with the same index.
  const std::shared_ptr<const DetectionEngine> engines[] = {
      detail::select_engine(shared / "models/yolox/yolox_nano.onnx", "cpu", shared / "models", runtimes).engine,
      std::make_shared<OpenVINODetectionEngine>(OpenVINODetectionEngine::find_model(shared / "models"), "CPU",
                                                runtimes.openvino),
  };
  const char* names[] = {"YOLOX nano, ONNX", "OpenVINO"};
  for (int e = 0; e < 2; ++e) {
    // These strings must equal the names in sizes above, because the path of the clip is built
    // from them again.
    for (const auto& size : {"720p", "1080p"}) {
      throughput(names[e], engines[e], size, work / (std::string(size) + ".mp4"), work, rounds, job);
    }
  }
}

// Each stage alone on `frames` frames of `clip`, then the whole export.
void export_figures(const char* name, const fs::path& clip, int frames,
                    const std::shared_ptr<const DetectionEngine>& engine, const fs::path& work,
                    const VideoJobOptions& job) {
  Settings settings;
  std::vector<cv::Mat> decoded;
  auto start = Clock::now();
  {
    OpenedVideo v = open_video(clip);
    // The count is tested before the read, so decoding stops at exactly the wanted number and no
    // surplus frame is timed. A shorter clip just gives fewer.
    for (cv::Mat f; static_cast<int>(decoded.size()) < frames && v.capture->read(f); f = cv::Mat()) {
      decoded.push_back(apply_rotation(f, v.rotation));
    }
  }
  const double decode = seconds_since(start);
  const int n = static_cast<int>(decoded.size());
  // Fitting the engine falls between two clock readings, so it counts towards neither decoding nor
  // inference.
  const auto sized = engine->for_frame(decoded[0].cols, decoded[0].rows, "normal");
  std::vector<std::vector<Detection>> found(n);
  start = Clock::now();
  for (int i = 0; i < n; ++i) found[i] = sized->detect(decoded[i], settings.confidence_threshold, settings.enabled_classes());
  const double infer = seconds_since(start);
  size_t boxes = 0;
  start = Clock::now();
  for (int i = 0; i < n; ++i) {
    // anonymize draws into the frame it is given. The clone keeps the decoded frames intact for
    // the encoding stage below; its cost is part of the anonymisation figure.
    cv::Mat f = decoded[i].clone();
    const auto b = boxes_for_anonymization(found[i], f.cols, f.rows, settings);
    boxes += b.size();
    anonymize(f, b, settings.method, settings.strength);
  }
  const double anon = seconds_since(start);
  start = Clock::now();
  {
    // Opening and closing are timed too, so the figure includes starting the encoder and finishing
    // the file. It writes the decoded frames, not the anonymised ones.
    auto writer = open_writer(work / "alone.mp4", 25.0, decoded[0].cols, decoded[0].rows, x264());
    for (const cv::Mat& f : decoded) writer->write(f);
    writer->close();
  }
  const double encode = seconds_since(start);

  const fs::path out = work / (std::string(name) + "_export.mp4");
  start = Clock::now();
  // The range 0 to n - 1 makes the export cover the very frames that the stages were timed on.
  process_video_with(clip, out, engine, settings, nullptr, nullptr, {}, nullptr, FrameRange{0, n - 1}, nullptr,
                     x264(), nullptr, job);
  const double total = seconds_since(start);
  // These are times, so the largest one is the slowest stage. With 1, 4, 0.5 and 2 s for 100
  // frames, and an export of 5 s, export/slowest is 5 / 4 = 1.25, while the stages one after the
  // other would reach 100 / 7.5 = 13.3 fps.
  const double slowest = std::max({decode, infer, anon, encode});
  std::printf("%s, %d frames %dx%d, %zu boxes\n", name, n, decoded[0].cols, decoded[0].rows, boxes);
  std::printf("  decode %.1f fps, inference %.1f fps, anonymisation %.1f fps, encode %.1f fps\n", n / decode,
              n / infer, n / anon, n / encode);
  std::printf("  export %.1f fps (%.2f s incl. remux); slowest stage alone %.1f fps; export/slowest %.2f; "
              "sum of stages %.1f fps\n",
              n / total, total, n / slowest, slowest / total, n / (decode + infer + anon + encode));
}

// The sound of an export: mux_audio of an 8 s 1080p picture with its
// source's sound, whole (a copy) and as a 4 s range from 2 s (a cut), the
// whole export of that clip with an engine finding nothing, and a plain
// `ffmpeg -c copy` of the clip as the baseline; alternating rounds, medians.
void sound_figures(const fs::path& vtest, const fs::path& work, int rounds, const VideoJobOptions& job) {
  const fs::path hd = work / "hd_sound.mp4";
  const fs::path silent = work / "hd_silent.mp4";
  // The generated tone lasts 10 s so that it outlasts the 8 s cut. The silent file copies the
  // picture stream of the first clip without encoding it again, so both hold the same picture; it
  // is made only if the first command worked.
  if (!sh("ffmpeg -y -i '" + vtest.string() + "' -f lavfi -i sine=duration=10 -t 8 -vf scale=1920:1080,fps=25 "
          "-c:v libx264 -preset veryfast -c:a aac -shortest '" + hd.string() + "'") ||
      !sh("ffmpeg -y -i '" + hd.string() + "' -an -c:v copy '" + silent.string() + "'")) {
    std::fprintf(stderr, "cannot make the 1080p clip\n");
    return;
  }
  const auto null_engine = std::make_shared<NullEngine>();
  std::vector<Measured> plain, whole, range, exported;
  for (int r = 0; r < rounds; ++r) {
    // This goes through the shell, so starting the shell and FFmpeg is part of the baseline.
    plain.push_back(measured([&] { sh("ffmpeg -y -i '" + hd.string() + "' -c copy '" + (work / "c.mp4").string() + "'"); }));
    whole.push_back(measured([&] { mux_audio(silent, hd, work / "whole.mp4", false, 0.0, 8.0); }));
    // The last two numbers are start and length, not start and end: 2.0 and 4.0 take the sound
    // from 2 s to 6 s.
    range.push_back(measured([&] { mux_audio(silent, hd, work / "range.mp4", false, 2.0, 4.0); }));
    fs::remove(work / "export.mp4");
    exported.push_back(measured([&] {
      process_video_with(hd, work / "export.mp4", null_engine, Settings{}, nullptr, nullptr, {}, nullptr,
                         std::nullopt, nullptr, x264(), nullptr, job);
    }));
  }
  const double base = median(plain).wall;
  std::printf("| ffmpeg -c copy | mux_audio whole | mux_audio range | export, engine finding nothing |\n");
  // Figures in brackets are multiples of the plain copy: a 50 ms copy and a 60 ms remux print as
  // 60 ms (1.20).
  std::printf("| %.0f ms | %.0f ms (%.2f) | %.0f ms (%.2f) | %.2f s |\n", 1000 * base, 1000 * median(whole).wall,
              median(whole).wall / base, 1000 * median(range).wall, median(range).wall / base,
              median(exported).wall);
}

}  // namespace
}  // namespace vandrell

// Reads the options, checks the needed files, then runs the chosen part or, with none named, the
// whole series. Returns 2 for a wrong option and 1 when something needed is missing or the 1080p
// clip can't be made.
int main(int argc, char** argv) {
  vandrell::quiet_media_libraries();
  using namespace vandrell;
  // If several parts are named, sound goes first, then hold, then throughput; the first that
  // applies ends the run.
  bool only_throughput = false;
  bool only_sound = false;
  bool only_hold = false;
  int frames = 200;
  int rounds = 3;
  // Each export of the measurement gets these choices; the engines, a runtime of that budget.
  VideoJobOptions job;
  // Starts from the choice for this machine and reaches the job only through --lanes or
  // --lane-threads. Giving one of them therefore keeps the machine's value for the other.
  DetectLanes lanes = video_detect_lanes(available_processors());
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "throughput")) {
      only_throughput = true;
    } else if (!std::strcmp(argv[i], "sound")) {
      only_sound = true;
    } else if (!std::strcmp(argv[i], "hold")) {
      only_hold = true;
    } else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) {
      // 0 means the default budget. atoi gives 0 for text that isn't a number, so such text also
      // selects the default. An option without its value falls through to the usage message.
      job.inference_threads = std::max(0, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--lanes") && i + 1 < argc) {
      lanes.lanes = std::max(1, std::atoi(argv[++i]));
      job.lanes = lanes;
    } else if (!std::strcmp(argv[i], "--lane-threads") && i + 1 < argc) {
      lanes.threads = std::max(1, std::atoi(argv[++i]));
      job.lanes = lanes;
    } else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) {
      // At least one round, because median needs a run to pick.
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--frames") && i + 1 < argc) {
      frames = std::max(2, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: bench_video_export [throughput | sound | hold] [--threads N] [--lanes N] [--lane-threads N] "
                           "[--frames N] [--rounds N]\n");
      return 2;
    }
  }
  const auto shared = bench::shared_dir();
  const auto nano = shared / "models/yolox/yolox_nano.onnx";
  const auto vtest = shared / "testdata/videos/vtest.avi";
  if (!fs::exists(nano) || !fs::exists(vtest) || !find_ffmpeg()) {
    std::fprintf(stderr, "needs FFmpeg, models/yolox/yolox_nano.onnx and testdata/videos/vtest.avi under %s\n",
                 shared.c_str());
    return 1;
  }
  InferenceRuntimes runtimes;
  // Without --threads the runtimes stay as constructed. With it, both engines get the same budget,
  // which keeps their rows comparable.
  if (job.inference_threads > 0) {
    runtimes = {onnx_runtime(RuntimeOptions{job.inference_threads}), openvino_runtime(RuntimeOptions{job.inference_threads})};
  }
  // Removes the folder and the clips in it when main returns, so it must live as long as any path
  // built from work is in use.
  QTemporaryDir tmp;
  const fs::path work = tmp.path().toStdString();
  if (only_sound) {
    sound_figures(vtest, work, rounds, job);
    return 0;
  }
  if (only_hold) {
    const auto engine = create_engine(EngineOptions{}, shared / "models", runtimes).engine;
    // The caps keep the last frame index of both measurements at 794 or below: 0 + 795 - 1 and 300
    // + 495 - 1. With the default 200 frames they cover 0 to 199 and 300 to 499.
    hold_figures(engine, vtest, work, std::min(frames, 795), rounds, job);
    range_figures(engine, vtest, work, 300, std::min(frames, 495), rounds, job);
    return 0;
  }
  throughput_table(shared, vtest, work, frames, rounds, job, runtimes);
  if (only_throughput) return 0;
  const auto choice = detail::select_engine(nano, "cpu", shared / "models", runtimes);
  // Both references point into choice, which lives until main ends.
  const auto& engine = choice.engine;
  const auto& status = choice.status;
  std::printf("engine: %s\n", status.c_str());

  const fs::path hd = work / "hd.mp4";
  if (!sh("ffmpeg -y -i '" + vtest.string() + "' -f lavfi -i sine=duration=10 -t 8 -vf scale=1920:1080,fps=25 "
          "-c:v libx264 -preset veryfast -c:a aac -shortest '" + hd.string() + "'")) {
    std::fprintf(stderr, "cannot make the 1080p clip\n");
    return 1;
  }
  // The frame counts here are fixed; --frames affects only the throughput table and the hold
  // figures.
  export_figures("vtest.avi", vtest, 100, engine, work, job);
  export_figures("1080p", hd, 80, engine, work, job);

  // Remux: the job's two-input copy against a plain stream copy of one file.
  const fs::path silent = work / "silent.mp4";
  sh("ffmpeg -y -i '" + hd.string() + "' -an -c:v copy '" + silent.string() + "'");
  const auto mux = bench::measure([&] { mux_audio(silent, hd, work / "muxed.mp4"); }, 5, 1);
  const auto plain = bench::measure(
      [&] { sh("ffmpeg -y -i '" + hd.string() + "' -c copy '" + (work / "copy.mp4").string() + "'"); }, 5, 1);
  bench::report("mux_audio 8 s 1080p", mux);
  bench::report("ffmpeg -c copy same clip", plain);
  std::printf("  remux/plain copy %.2f\n", mux.median_ms / plain.median_ms);

  // Scrubbing: 100 steps forward and 100 back inside the 200 frames of the 1080p clip.
  const auto forward = bench::measure(
      [&] {
        // Opening the preview is inside the measured body, so its cost is spread over the 100
        // steps.
        VideoPreview p(hd);
        const double n = static_cast<double>(p.frame_count - 1);
        // Positions are fractions of the clip: with 200 frames n is 199, and step 50 asks for 50 /
        // 199 = 0.251.
        for (int i = 50; i < 150; ++i) p.frame_at(i / n);
      },
      3, 0);
  const auto backward = bench::measure(
      [&] {
        VideoPreview p(hd);
        const double n = static_cast<double>(p.frame_count - 1);
        // Runs from 150 down to 51, again 100 steps, so one formula serves both directions.
        for (int i = 150; i > 50; --i) p.frame_at(i / n);
      },
      3, 0);
  const auto seeking = bench::measure(
      [&] {
        OpenedVideo v = open_video(hd);
        // The frame times are read once and shared by the readers below, which get a pointer to
        // them; they must outlive the loop.
        const FrameTimes times = read_frame_times(hd, *v.capture);
        for (int i = 50; i < 150; ++i) {
          // A new reader for each step has to find its frame afresh, unlike the preview, which
          // stays open from step to step.
          FrameReader reader(*v.capture, &times, i, 1);
          reader.next();
        }
      },
      3, 0);
  // 100 steps times 1000 ms over the median: 500 ms gives 200 steps/s. The ratios divide the
  // seeking time by the preview's, so above 1 the preview is faster.
  std::printf("scrub forward %.1f steps/s, back %.1f steps/s, seek per frame %.1f steps/s; forward/seek %.2f, "
              "back/seek %.2f\n",
              100000.0 / forward.median_ms, 100000.0 / backward.median_ms, 100000.0 / seeking.median_ms,
              seeking.median_ms / forward.median_ms, seeking.median_ms / backward.median_ms);
  return 0;
}
