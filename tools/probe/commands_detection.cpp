/*
 * Runs object detection on still images and prints one JSON object per image on a line of its own,
 * with errors going to stderr. The command parses its options, builds one engine for the whole
 * run, then loads each file, gets an engine for that frame size and quality, detects, and prints.
 * A file that fails is counted and skipped, and the count decides the exit status. build_engine
 * stands outside the unnamed namespace, so other probe commands can choose an engine by the same
 * options.
 */
#include "probe.h"
#include "probe_engine.h"

#include "detect/engine_factory.h"
#include "detect/onnx_detector.h"
#include "detect/openvino_detector.h"
#include "photo/photo_io.h"
#include "services/app_identity.h"
#include "services/settings.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>

namespace vandrell::probe {
namespace {

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the test below as
    // a control character; the cast prevents that.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string json_number(double value) {
  char buf[32];
  // Without a format, to_chars writes the shortest text that reads back as the same double, with a
  // decimal point in every locale. It adds no terminator, so result.ptr is what marks the end.
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, result.ptr);
}

// (height, width) of the input the engine analyses with.
std::pair<int, int> engine_input(const DetectionEngine& engine) {
  if (const auto* e = dynamic_cast<const OnnxDetectionEngine*>(&engine)) return e->input_size();
  if (const auto* e = dynamic_cast<const detail::SizedEngine*>(&engine)) return e->input_size();
  if (const auto* e = dynamic_cast<const OpenVINODetectionEngine*>(&engine)) return e->input_size();
  // An engine of no type listed above is reported as input [0, 0] instead of failing the command.
  return {0, 0};
}


int detect_command(const Args& args) {
  const Options options = parse_options(args);
  if (options.positional.empty()) throw UsageError{"detect needs at least one image"};
  const std::string quality = options.get("quality", "normal");
  double threshold = Settings{}.confidence_threshold;
  if (options.has("threshold")) {
    const std::string text = options.get("threshold");
    const auto r = std::from_chars(text.data(), text.data() + text.size(), threshold);
    // The pointer test refuses trailing text: "0.5x" parses as 0.5 but stops at the x. The range
    // test is negated as a whole so that NaN, for which both comparisons are false, is refused
    // too.
    if (r.ec != std::errc{} || r.ptr != text.data() + text.size() || !(threshold >= 0 && threshold <= 1))
      throw UsageError{"--threshold is a number from 0 to 1"};
  }

  EngineChoice choice;
  // The engine is built before the loop, so a missing model ends the command before an image is
  // read, and the images share one engine.
  try {
    choice = build_engine(options);
  } catch (const OnnxModelNotFoundError& e) {
    throw std::runtime_error(std::string("Modelldatei fehlt: ") + e.what());
  } catch (const ModelNotFoundError& e) {
    throw std::runtime_error(std::string("Modelldateien fehlen im models/-Ordner. ") + e.what());
  }
  const auto& engine = choice.engine;
  const auto& status = choice.status;
  int failures = 0;
  for (const auto& file : options.positional) {
    // The application's own reader: HEIC and WebP open, and EXIF-turned photos stand upright.
    cv::Mat image;
    // An unreadable image costs only its own result. The failure is counted and the loop moves on
    // to the next file.
    try {
      image = load_image_bgr(file);
    } catch (const ImageReadError& e) {
      std::cerr << file << ": cannot read image: " << e.what() << '\n';
      ++failures;
      continue;
    }
    try {
      // The clock starts after for_frame, so "ms" covers detect alone and not the work of getting
      // an engine for this frame.
      const auto frame_engine = engine->for_frame(image.cols, image.rows, quality);
      const auto started = std::chrono::steady_clock::now();
      const auto detections = frame_engine->detect(image, threshold);
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      // The helper gives height first, while the output lists width first: (640, 1088) is printed
      // as [1088, 640]. It is asked about frame_engine because that is the engine that did the
      // detecting.
      const auto [in_h, in_w] = engine_input(*frame_engine);
      // The line is put together in full before it is printed, so an exception on the way leaves
      // no half-written JSON on stdout. The time is rounded to a tenth: 12.34 becomes 123.4, then
      // 123, then 12.3.
      std::string line = "{\"file\": " + json_string(file) + ", \"width\": " + std::to_string(image.cols) +
                         ", \"height\": " + std::to_string(image.rows) + ", \"engine\": " +
                         json_string(status) + ", \"input\": [" + std::to_string(in_w) + ", " +
                         std::to_string(in_h) + "], \"ms\": " + json_number(std::nearbyint(ms * 10) / 10) +
                         ", \"detections\": [";
      for (size_t i = 0; i < detections.size(); ++i) {
        const auto& d = detections[i];
        line += (i ? ", " : "") + std::string("{\"class_id\": ") + std::to_string(d.class_id) +
                ", \"class_name\": " + json_string(d.class_name) +
                ", \"confidence\": " + json_number(d.confidence) + ", \"bbox\": [" +
                std::to_string(d.bbox.x1) + ", " + std::to_string(d.bbox.y1) + ", " +
                std::to_string(d.bbox.x2) + ", " + std::to_string(d.bbox.y2) + "]}";
      }
      std::cout << line << "]}" << std::endl;
    } catch (const std::exception& e) {
      std::cerr << file << ": " << e.what() << '\n';
      ++failures;
    }
  }
  // One failed file is enough for exit status 1, even though the results of the others have been
  // printed.
  return failures ? 1 : 0;
}

const Registrar detect_reg(
    "detect",
    "detect [--engine auto|onnx|openvino] [--model FILE] [--accelerator auto|cpu|gpu] "
    "[--quality fast|normal|accurate] [--threshold T] IMAGE...",
    detect_command);

}  // namespace

EngineChoice build_engine(const Options& options) {
  const std::string kind = options.get("engine", "auto");
  const std::string accelerator = options.get("accelerator", "auto");
  const std::string model = options.get("model");
  if (kind == "auto") {
    // Without a model, create_engine gets only the accelerator and makes the choice; with one,
    // select_engine is handed that model and the models folder.
    if (model.empty()) {
      EngineOptions engine_options;
      engine_options.accelerator = accelerator;
      return create_engine(engine_options);
    }
    return detail::select_engine(model, accelerator, models_dir(), {});
  }
  if (kind == "onnx") {
    const std::filesystem::path path =
        model.empty() ? models_dir() / "yolox" / YOLOX_MODEL_FILE : std::filesystem::path(model);
    // Both "auto" and "gpu" pass true here; "cpu" passes false.
    auto engine = std::make_shared<OnnxDetectionEngine>(path, accelerator != "cpu");
    // This has to be read before the return statement, where the engine pointer is moved away and
    // left empty. The status text then tells what the engine reports, not what was asked for.
    const bool gpu = engine->uses_gpu();
    return {std::move(engine), detail::yolox_status(gpu, detail::model_tag(path.filename().string())),
            ChosenModel::used, path.filename().string()};
  }
  if (kind == "openvino") {
    std::optional<std::filesystem::path> path;
    // With no --model the path stays unset, which differs from passing an empty path. The
    // accelerator option is not consulted in this branch.
    if (!model.empty()) path = model;
    return {std::make_shared<OpenVINODetectionEngine>(path), "CPU (OpenVINO)", ChosenModel::used, ""};
  }
  throw UsageError{"--engine is auto, onnx or openvino"};
}

}  // namespace vandrell::probe
