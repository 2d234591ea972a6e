/*
 * Tries the YOLOX candidates in order and returns the first that loads, along with a status text
 * and what became of the chosen file. When none loads, a required graphics card ends in
 * EngineUnavailableError, while other settings fall back to OpenVINO on the processor. Both entry
 * points differ only in the candidate list they pass to select_yolox.
 */
#include "detect/engine_factory.h"

#include "detect/onnx_detector.h"
#include "detect/openvino_detector.h"
#include "services/i18n.h"

#include <cctype>
#include <vector>

namespace vandrell {

namespace detail {

std::string model_tag(const std::string& file_name) {
  std::string tag = file_name;
  // Removes every occurrence, so "yolox_nano.onnx" leaves "nano", upper-cased below.
  for (const std::string cut : {"yolox_", ".onnx"}) {
    for (size_t at; (at = tag.find(cut)) != std::string::npos;) tag.erase(at, cut.size());
  }
  for (char& c : tag) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return tag;
}

std::string yolox_status(bool uses_gpu, const std::string& tag) {
  return (uses_gpu ? "GPU (DirectML, YOLOX-" : "CPU (YOLOX-") + tag + ")";
}

namespace {

// The YOLOX networks to try, in order, for one selection.
EngineChoice select_yolox(const std::vector<std::filesystem::path>& candidates, const std::string& accelerator,
                          const std::filesystem::path& models, const InferenceRuntimes& runtimes) {
  const bool require_gpu = accelerator == "gpu";
  // The first candidate is the one asked for, so the list must not be empty; fate follows this
  // file alone.
  const std::filesystem::path& chosen = candidates.front();
  ChosenModel fate = ChosenModel::used;
  bool any_present = false;
  for (const auto& path : candidates) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      if (path == chosen) fate = ChosenModel::not_installed;
      continue;
    }
    // Set before loading, so a damaged file still counts as present and the error below does not
    // call it missing.
    any_present = true;
    try {
      auto engine = std::make_shared<OnnxDetectionEngine>(path, accelerator != "cpu", runtimes.onnx);
      // The same card serves every network: another one would not run on it either.
      if (require_gpu && !engine->uses_gpu())
        throw EngineUnavailableError(tr("Keine geeignete Grafikkarte gefunden.").toStdString());
      // Read before the return moves the engine away; the initialisers run left to right, so
      // asking there would meet a null pointer.
      const bool gpu = engine->uses_gpu();
      return {std::move(engine), yolox_status(gpu, model_tag(path.filename().string())), fate,
              chosen.filename().string()};
    } catch (const EngineUnavailableError&) {
      // Without this the catch-all below would swallow the missing graphics card and go on to the
      // next network.
      throw;
    } catch (...) {
      // A damaged file or a runtime that does not load: the next network.
      if (path == chosen) fate = ChosenModel::not_loadable;
    }
  }
  if (require_gpu) {
    // The accelerator decides speed, never the model: a required graphics
    // card gets no processor or OpenVINO stand-in.
    if (!any_present) {
      // Names just the folder and file, such as "yolox/yolox_m.onnx", not the full path.
      const QString name =
          QString::fromStdString((chosen.parent_path().filename() / chosen.filename()).generic_string());
      throw EngineUnavailableError(
          trf(QString::fromUtf8("Für die Grafikkarte fehlt das YOLOX-Modell {filename} im models/-Ordner."),
              {{"filename", name}})
              .toStdString());
    }
    throw EngineUnavailableError(tr("Die GPU-Erkennung konnte nicht gestartet werden.").toStdString());
  }
  // Outside any try, so an error from finding or loading this model reaches the caller.
  auto fallback = std::make_shared<OpenVINODetectionEngine>(OpenVINODetectionEngine::find_model(models),
                                                            "CPU", runtimes.openvino);
  return {std::move(fallback), "CPU (OpenVINO)", fate, chosen.filename().string()};
}

}  // namespace

EngineChoice select_engine(const std::filesystem::path& yolox_model, const std::string& accelerator,
                           const std::filesystem::path& models, const InferenceRuntimes& runtimes) {
  return select_yolox({yolox_model}, accelerator, models, runtimes);
}

}  // namespace detail

EngineChoice create_engine(const EngineOptions& options, const std::filesystem::path& models,
                           const InferenceRuntimes& runtimes) {
  const std::filesystem::path chosen = models / "yolox" / detection_model_file(options.detection_model);
  std::vector<std::filesystem::path> candidates = {chosen};
  // Left out when the chosen file is the shipped one, which would otherwise be tried twice.
  if (chosen.filename() != SHIPPED_YOLOX_FILE) candidates.push_back(models / "yolox" / SHIPPED_YOLOX_FILE);
  return detail::select_yolox(candidates, options.accelerator, models, runtimes);
}

}  // namespace vandrell
