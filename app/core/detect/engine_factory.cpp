#include "detect/engine_factory.h"

#include "detect/onnx_detector.h"
#include "detect/openvino_detector.h"
#include "services/i18n.h"

#include <cctype>

namespace vandrell {

namespace detail {

std::string model_tag(const std::string& file_name) {
  std::string tag = file_name;
  for (const std::string cut : {"yolox_", ".onnx"}) {
    for (size_t at; (at = tag.find(cut)) != std::string::npos;) tag.erase(at, cut.size());
  }
  for (char& c : tag) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return tag;
}

std::string yolox_status(bool uses_gpu, const std::string& tag) {
  return (uses_gpu ? "GPU (DirectML, YOLOX-" : "CPU (YOLOX-") + tag + ")";
}

EngineChoice select_engine(const std::filesystem::path& yolox_model, const std::string& accelerator,
                           const std::filesystem::path& models, const InferenceRuntimes& runtimes) {
  const bool require_gpu = accelerator == "gpu";
  const std::string tag = model_tag(yolox_model.filename().string());
  // Only YOLOX runs on the graphics card: without it this choice cannot work,
  // whatever the card.
  if (require_gpu && !std::filesystem::exists(yolox_model)) {
    const QString name = QString::fromStdString((yolox_model.parent_path().filename() / yolox_model.filename())
                                                    .generic_string());
    throw EngineUnavailableError(
        trf(QString::fromUtf8("Für die Grafikkarte fehlt das YOLOX-Modell {filename} im models/-Ordner."),
            {{"filename", name}})
            .toStdString());
  }
  try {
    auto engine = std::make_shared<OnnxDetectionEngine>(yolox_model, accelerator != "cpu", runtimes.onnx);
    if (require_gpu && !engine->uses_gpu())
      throw EngineUnavailableError(tr("Keine geeignete Grafikkarte gefunden.").toStdString());
    const bool gpu = engine->uses_gpu();
    return {std::move(engine), yolox_status(gpu, tag)};
  } catch (const EngineUnavailableError&) {
    throw;
  } catch (...) {
    // The accelerator decides speed, never the model: a required graphics
    // card gets no processor or OpenVINO stand-in.
    if (require_gpu)
      throw EngineUnavailableError(tr("Die GPU-Erkennung konnte nicht gestartet werden.").toStdString());
  }
  auto fallback = std::make_shared<OpenVINODetectionEngine>(OpenVINODetectionEngine::find_model(models),
                                                            "CPU", runtimes.openvino);
  return {std::move(fallback), "CPU (OpenVINO)"};
}

}  // namespace detail

EngineChoice create_engine(const EngineOptions& options, const std::filesystem::path& models,
                           const InferenceRuntimes& runtimes) {
  const std::string file = detection_model_file(options.detection_model);
  return detail::select_engine(models / "yolox" / file, options.accelerator, models, runtimes);
}

}  // namespace vandrell
