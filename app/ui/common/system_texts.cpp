#include "ui/common/system_texts.h"

#include "detect/engine_factory.h"
#include "detect/onnx_detector.h"
#include "detect/openvino_detector.h"
#include "services/i18n.h"

#include <QStringList>

namespace vandrell {

namespace {

// The literals contain umlauts, typographic quotes and dashes, so they must be decoded as UTF-8
// before they serve as the text to translate.
QString T(const char* german) { return vandrell::tr(QString::fromUtf8(german)); }

// The match is exact and case-sensitive: an empty or unknown method gets the pixelating wording.
bool blurs(const QString& method) { return method == QStringLiteral("blur"); }

// "YOLOX-NANO", "YOLOX-S", "OpenVINO": the network an engine runs.
QString network_name(const DetectionEngine* engine) {
  // A dynamic_cast of a null pointer yields null, so a missing engine falls through both casts to
  // the empty string. Only the file name of the model path goes into model_tag, not its folders.
  if (const auto* onnx = dynamic_cast<const OnnxDetectionEngine*>(engine))
    return QStringLiteral("YOLOX-") + QString::fromStdString(detail::model_tag(onnx->model_path().filename().string()));
  if (dynamic_cast<const OpenVINODetectionEngine*>(engine) != nullptr) return QStringLiteral("OpenVINO");
  return {};
}

}  // namespace

// Settled by the preprocessor when the program is built, not queried at run time; a Linux build
// reports other.
HostSystem host_system() {
#if defined(Q_OS_WIN)
  return HostSystem::windows;
#elif defined(Q_OS_MACOS)
  return HostSystem::macos;
#else
  return HostSystem::other;
#endif
}

QString auto_language_label(HostSystem system) {
  switch (system) {
    case HostSystem::windows:
      return T("Automatisch (Windows-Sprache)");
    case HostSystem::macos:
      return T("Automatisch (macOS-Sprache)");
    case HostSystem::other:
      // Leaves the switch for the neutral wording below. With no default label, compilers can warn
      // when a new enumerator is not handled here.
      break;
  }
  return T("Automatisch (Systemsprache)");
}

QString detection_runtime_text(const DetectionEngine* engine) {
  if (const auto* onnx = dynamic_cast<const OnnxDetectionEngine*>(engine)) {
    const QString network = network_name(engine);
    // The GPU or processor variant is chosen as a whole sentence, with {network} still in it, so
    // the network's name is not part of the text to translate.
    return trf(QString::fromUtf8(onnx->uses_gpu() ? "{network} über ONNX Runtime mit DirectML (Grafikkarte)"
                                                  : "{network} über ONNX Runtime (Prozessor)"),
               {{"network", network}});
  }
  if (dynamic_cast<const OpenVINODetectionEngine*>(engine) != nullptr) {
    return T("OpenVINO™ (Open-Model-Zoo-Modell person-vehicle-bike-detection-crossroad-0078) auf dem Prozessor");
  }
  // Reached without an engine, and also for an engine of neither type above.
  return T("noch kein Erkennungsmodell geladen");
}

QString about_description(const DetectionEngine* engine) {
  // The runtime text arrives already translated and is set into this sentence, which supplies the
  // full stop; the runtime texts therefore end without one. The <br> tags need a rich-text
  // display.
  return trf(QString::fromUtf8("Anonymisiert Fotos, 360°-Fotos und Videos – vollständig lokal auf deinem Gerät. Es "
                               "werden keine Daten hochgeladen, keine Cloud genutzt und keine Telemetrie gesendet."
                               "<br><br>Erkennung: {runtime}.<br>Drittkomponenten: siehe Hilfe → Lizenzen."),
             {{"runtime", detection_runtime_text(engine)}});
}

QString stand_in_notice(const EngineChoice& choice, const QString& model_key) {
  // An empty result means there is nothing to report; neither the key nor the engine is looked at
  // in that case.
  if (choice.chosen == ChosenModel::used) return {};
  // A key absent from DETECTION_MODELS is labelled "Standard" instead of failing. The label is
  // translated separately, before it is put into the notice.
  const auto known = DETECTION_MODELS.find(model_key.toStdString());
  const QString label = known != DETECTION_MODELS.end() ? vandrell::tr(QString::fromStdString(known->second.label))
                                                        : vandrell::tr(QStringLiteral("Standard"));
  // Every outcome other than used and not_installed gets the "could not be loaded" wording.
  const char* text = choice.chosen == ChosenModel::not_installed
                         ? "Das Modell „{model}“ ({file}) ist nicht installiert – stattdessen läuft {network}."
                         : "Das Modell „{model}“ ({file}) konnte nicht geladen werden – stattdessen läuft {network}.";
  return trf(QString::fromUtf8(text), {{"model", label},
                                        {"file", QString::fromStdString(choice.chosen_file)},
                                        {"network", network_name(choice.engine.get())}});
}

QString head_only_warning(const QString& method) {
  // Two full sentences instead of one with the verb swapped in: "zeichnet … weich" wraps around
  // its object, while "verpixelt" is a single word.
  return blurs(method)
             ? T("„Nur Kopf/Gesicht“ zeichnet deutlich weniger Fläche weich. Personen bleiben dadurch an Kleidung, "
                 "Statur oder Umgebung unter Umständen wiedererkennbar.\n\nFür eine DSGVO-konforme Veröffentlichung "
                 "ist „Ganze Person“ die sichere Wahl. Bitte im Einzelfall prüfen.")
             : T("„Nur Kopf/Gesicht“ verpixelt deutlich weniger Fläche. Personen bleiben dadurch an Kleidung, Statur "
                 "oder Umgebung unter Umständen wiedererkennbar.\n\nFür eine DSGVO-konforme Veröffentlichung ist "
                 "„Ganze Person“ die sichere Wahl. Bitte im Einzelfall prüfen.");
}

QString face_model_missing_note(const QString& method) {
  return blurs(method)
             ? T("Das Modell zur Gesichtserkennung wurde nicht gefunden (models/yunet). Vandrell zeichnet stattdessen "
                 "den geschätzten Kopfbereich der erkannten Personen weich – etwas gröber, aber lückenlos.")
             : T("Das Modell zur Gesichtserkennung wurde nicht gefunden (models/yunet). Vandrell verpixelt stattdessen "
                 "den geschätzten Kopfbereich der erkannten Personen – etwas gröber, aber lückenlos.");
}

QString not_detected_status(const QString& method, const QString& name) {
  const char* text = blurs(method)
                         ? "{name}: noch nicht erkannt – „KI-Erkennung starten“ zeigt, was weichgezeichnet wird."
                         : "{name}: noch nicht erkannt – „KI-Erkennung starten“ zeigt, was verpixelt wird.";
  // The name is filled in through a placeholder, so the sentence to translate is the same for
  // every file.
  return trf(QString::fromUtf8(text), {{"name", name}});
}

QString nothing_anonymised_text(const QString& method) {
  return blurs(method) ? T("Nichts wird automatisch weichgezeichnet") : T("Nichts wird automatisch verpixelt");
}

QString person_notice_text(const QString& method) {
  const bool blur = blurs(method);
  // Four paragraphs, each translated on its own and joined by blank lines. The heading and the
  // checklist do not depend on the effect, so only the second and fourth paragraphs have two
  // versions.
  return QStringList{T("Person ausnehmen (experimentell)"),
                     blur ? T("Vandrell verfolgt die angeklickte Person durch das Video und lässt sie scharf. Dafür "
                              "wird das Video einmal ganz analysiert.")
                          : T("Vandrell verfolgt die angeklickte Person durch das Video und lässt sie unverpixelt. "
                              "Dafür wird das Video einmal ganz analysiert."),
                     T("Bitte prüfe das Ergebnis vor dem Export in der Zeitleiste:\n"
                       "• Grüner Rahmen: Die Person bleibt sichtbar.\n"
                       "• Ist sie wieder normal umrandet, hat die Verfolgung sie verloren – dort einfach noch einmal "
                       "anklicken.\n"
                       "• Achte darauf, dass kein grüner Rahmen auf einer anderen Person liegt. Ein Klick auf einen "
                       "grünen Rahmen nimmt die Ausnahme zurück."),
                     blur ? T("Im Zweifel zeichnet Vandrell weich. Sehr ähnlich gekleidete Personen können "
                              "verwechselt werden.")
                          : T("Im Zweifel verpixelt Vandrell. Sehr ähnlich gekleidete Personen können verwechselt "
                              "werden.")}
      .join(QStringLiteral("\n\n"));
}

QString exemption_void_note(const QString& method) {
  return blurs(method) ? T("Person ausnehmen wirkt hier nicht – alles wird weichgezeichnet")
                       : T("Person ausnehmen wirkt hier nicht – alles wird verpixelt");
}

}  // namespace vandrell
