// vandrell-probe video-open / video-render: the video pipeline from the command line.

#include "probe.h"
#include "probe_engine.h"
#include "probe_settings.h"

#include "decode/frame_times.h"
#include "decode/video_open.h"
#include "encode/video_encoder.h"
#include "media/ffmpeg.h"
#include "pipeline/frame_loop.h"
#include "pipeline/video_preview.h"
#include "pipeline/video_processor.h"
#include "platform/stop_signals.h"
#include "services/export_paths.h"
#include "services/usable_fps.h"
#include "services/i18n.h"
#include "services/settings.h"
#include "services/work_folder.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <stdexcept>

namespace vandrell::probe {
namespace {

namespace fs = std::filesystem;

// Finds one pure red region as a "person": for clips made to test the pipeline.
class RedEngine : public DetectionEngine {
 public:
  std::vector<Detection> detect(const cv::Mat& image, double, const ClassFilter& classes) const override {
    if (classes && !classes->count("person")) return {};
    cv::Mat mask;
    cv::inRange(image, cv::Scalar(0, 0, 200), cv::Scalar(80, 80, 255), mask);
    if (cv::countNonZero(mask) < 20) return {};
    const cv::Rect r = cv::boundingRect(mask);
    return {Detection{1, "person", 0.99, Box{r.x, r.y, r.x + r.width, r.y + r.height}}};
  }
  bool is_ready() const override { return true; }
};

double capture_fps(VideoSource& cap) { return usable_fps(cap.fps()); }

// The frames the file shows: counted from its packets where they can be
// listed (a container's own count or duration can hold frames that are
// never shown, or a far-off stamp's empty time), else the container's word.
long long frame_count(const fs::path& path, VideoSource& cap) { return read_frame_times(path, cap).frame_count; }

OpenedVideo open_or_fail(const std::string& path) {
  try {
    return open_video(path);
  } catch (const VideoOpenError& e) {
    throw std::runtime_error("cannot open the video " + path + (e.refusal() ? ": " + *e.refusal() : std::string()));
  }
}

int video_open_command(const Args& args) {
  if (args.size() != 1) throw UsageError{"video-open needs IN"};
  OpenedVideo v = open_or_fail(args[0]);
  std::cout << "rotation=" << v.rotation << " mirror=" << (v.mirror ? 1 : 0) << " width=" << v.width << " height=" << v.height
            << " frames=" << frame_count(args[0], *v.capture) << " fps=" << v.capture->fps() << '\n';
  return 0;
}

std::shared_ptr<const DetectionEngine> engine_from(const Options& opt, const Settings& settings = Settings{}) {
  if (opt.has("detector")) {
    const std::string d = opt.get("detector");
    if (d == "red") return std::make_shared<RedEngine>();
    if (d == "none") return std::make_shared<NullEngine>();
    throw UsageError{"--detector is red or none"};
  }
  return build_engine(opt.has("settings") ? with_settings_accelerator(opt, settings) : opt).engine;
}

// --encoder NAME: that encoder alone, with its known options when it is one of ours.
WriterOptions writer_options_from(const Options& opt) {
  WriterOptions options;
  if (opt.has("encoder")) {
    const std::string name = opt.get("encoder");
    H264Encoder chosen{name, {}};
    for (const auto& known : h264_encoders()) {
      if (known.name == name) chosen = known;
    }
    options.encoders = {chosen};
  }
  return options;
}

int video_render_command(const Args& args) {
  const Options opt = parse_options(args);
  if (opt.positional.size() != 2) throw UsageError{"video-render needs IN and OUT"};
  for (const auto& [name, value] : opt.named) {
    if (name != "encoder" && name != "engine" && name != "model" && name != "accelerator" && name != "detector") {
      throw UsageError{"unknown option --" + name};
    }
  }
  if (opt.has("detector") && (opt.has("engine") || opt.has("model") || opt.has("accelerator"))) {
    throw UsageError{"--detector and --engine exclude each other"};
  }
  const fs::path in = opt.positional[0];
  const fs::path out = opt.positional[1];

  const WriterOptions options = writer_options_from(opt);
  const auto engine = engine_from(opt);

  OpenedVideo v = open_or_fail(in.string());
  const double fps = capture_fps(*v.capture);
  const long long total = frame_count(in, *v.capture);
  // Written beside nothing of the user's, then moved to OUT without replacing anything.
  const WorkFolder work;
  const fs::path silent = work.path() / ("video" + out.extension().string());
  auto writer = open_writer(silent, fps, v.width, v.height, options);
  const std::string description = writer->description();
  const auto frames = render_frames(std::move(v.capture), v.orientation(), v.width, v.height, std::move(writer), engine,
                                     Settings{}, keep_going, total, nullptr, nullptr, std::nullopt);
  if (!frames) {
    std::cout << "cancelled\n";
    return 1;
  }
  if (*frames == 0) throw std::runtime_error("no frame could be read from " + in.string());
  move_into_place(silent, out, PlaceOptions{.note_in = work.path()});
  std::cout << "writer=" << description << " frames=" << *frames << '\n';
  return 0;
}

std::vector<std::string> check_engine_options(const Options& opt, std::vector<std::string> allowed) {
  allowed.insert(allowed.end(), {"engine", "model", "accelerator", "detector"});
  for (const auto& [name, value] : opt.named) {
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) throw UsageError{"unknown option --" + name};
  }
  if (opt.has("detector") && (opt.has("engine") || opt.has("model") || opt.has("accelerator"))) {
    throw UsageError{"--detector and --engine exclude each other"};
  }
  return allowed;
}

// `text` as a frame number, 0 or more; `usage` is the complaint otherwise.
long long frame_number(const std::string& text, const char* usage = "--range is FIRST:LAST, two frame numbers") {
  size_t used = 0;
  long long v = -1;
  try {
    v = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || v < 0) throw UsageError{usage};
  return v;
}

int video_export_command(const Args& args) {
  const Options opt = parse_options(args, {"keep-metadata"});
  if (opt.positional.size() != 2) throw UsageError{"video-export needs IN and OUTDIR"};
  check_engine_options(opt, {"encoder", "range", "keep-metadata", "settings"});
  const fs::path in = opt.positional[0];
  const fs::path outdir = opt.positional[1];
  const WriterOptions options = writer_options_from(opt);
  std::optional<FrameRange> range;
  if (opt.has("range")) {
    const std::string r = opt.get("range");
    const auto colon = r.find(':');
    if (colon == std::string::npos) throw UsageError{"--range is FIRST:LAST"};
    range = FrameRange{frame_number(r.substr(0, colon)), frame_number(r.substr(colon + 1))};
    if (range->last < range->first) throw UsageError{"--range " + r + ": the last frame comes before the first"};
  }
  // As the window's export: the stored settings (the scope, the classes, the
  // effect, the threshold, the suffix, the metadata), the flag on top.
  Settings settings = settings_from(opt);
  if (opt.has("keep-metadata")) settings.keep_metadata = true;
  const auto engine = engine_from(opt, settings);
  // Like the window's export: what killed runs left staged in the folder goes first.
  remove_stale_staging_folders(outdir);
  const fs::path target = default_export_path(in, outdir, settings.export_suffix.toStdString());
  fs::path written;
  VideoExportNotes notes;
  try {
    if (!process_video_with(in, target, engine, settings, keep_going, nullptr, {}, nullptr, range, &written,
                                    options, &notes)) {
      std::cout << "cancelled\n";
      std::cerr << tr(u8"Export abgebrochen.").toStdString() << '\n';
      return 1;
    }
  } catch (const FFmpegNotFoundError&) {
    throw std::runtime_error("no FFmpeg found");
  } catch (const std::exception&) {
    // A stop that broke the work off partway is answered as the stop.
    if (platform::stop_signal() == 0) throw;
    std::cout << "cancelled\n";
    std::cerr << tr(u8"Export abgebrochen.").toStdString() << '\n';
    return 1;
  }
  std::cout << written.string() << '\n';
  // A stop that came when nothing was left to cancel: the file is whole and stays.
  if (platform::stop_signal() != 0) {
    std::cerr << tr(u8"Export abgebrochen; das Video war schon fertig und wurde gespeichert.").toStdString() << '\n';
  }
  if (notes.damaged_frames > 0) std::cout << "damaged_frames=" << notes.damaged_frames << '\n';
  if (notes.video_tracks_left_out > 0) std::cout << "video_tracks_left_out=" << notes.video_tracks_left_out << '\n';
  return 0;
}

// Each frame as the window's preview delivers it while scrubbing: full size,
// upright, written as DIR/<index>.png.
int scrub_command(const Args& args) {
  const Options opt = parse_options(args);
  for (const auto& [name, value] : opt.named) {
    if (name != "out") throw UsageError{"unknown option --" + name};
  }
  if (opt.positional.size() < 2) throw UsageError{"scrub needs IN and at least one POS"};
  const fs::path out = opt.get("out", ".");
  std::vector<long long> positions;
  for (size_t i = 1; i < opt.positional.size(); ++i) {
    positions.push_back(frame_number(opt.positional[i], "POS is a frame index, 0 or more"));
  }
  // The folder is made as needed, as the export's is.
  std::error_code made;
  fs::create_directories(out, made);
  if (made) throw std::runtime_error("cannot make " + out.string() + ": " + made.message());
  VideoPreview preview(opt.positional[0]);
  std::cout << "frames=" << preview.frame_count << " fps=" << preview.fps << " size=" << preview.width << "x"
            << preview.height << '\n';
  for (const long long index : positions) {
    std::cout << "index=" << index;
    const auto frame = index < preview.frame_count ? preview.frame_at_index(index, false) : std::nullopt;
    if (!frame) {
      std::cout << " unreadable\n";
      continue;
    }
    const fs::path png = out / (std::to_string(index) + ".png");
    if (!cv::imwrite(png.string(), *frame)) throw std::runtime_error("cannot write " + png.string());
    std::cout << " size=" << frame->cols << "x" << frame->rows << " file=" << png.string() << '\n';
  }
  return 0;
}

const Registrar video_open_reg("video-open", "video-open IN", video_open_command);
const Registrar video_render_reg(
    "video-render",
    "video-render [--encoder NAME] [--engine auto|onnx|openvino [--model FILE] [--accelerator auto|cpu|gpu] | "
    "--detector red|none] IN OUT",
    video_render_command);
const Registrar video_export_reg(
    "video-export",
    "video-export [--encoder NAME] [--range FIRST:LAST] [--settings FILE.json] [--keep-metadata] "
    "[--engine auto|onnx|openvino [--model FILE] [--accelerator auto|cpu|gpu] | --detector red|none] IN OUTDIR",
    video_export_command);
const Registrar scrub_reg("scrub", "scrub [--out DIR] IN POS... (frame indices; each frame as DIR/<index>.png)",
                          scrub_command);

}  // namespace
}  // namespace vandrell::probe
