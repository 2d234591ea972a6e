#pragma once
// Texts that depend on what the program runs on or what the user chose: the
// system whose language "automatic" follows, the detection runtime actually
// loaded, and the anonymising effect the settings name.

#include <QString>

namespace vandrell {

class DetectionEngine;
struct EngineChoice;

enum class HostSystem { windows, macos, other };

// The system this build runs on.
HostSystem host_system();

// The language menu's "automatic" entry, naming the system whose language it
// follows; translated.
QString auto_language_label(HostSystem system = host_system());

// The about box's detection line: the runtime and device of `engine` (none:
// no engine loaded); translated.
QString detection_runtime_text(const DetectionEngine* engine);
// The about box's description below the product's name; translated.
QString about_description(const DetectionEngine* engine);
// What runs in place of the model the settings chose (`model_key`), and why;
// empty when the chosen model runs. Translated.
QString stand_in_notice(const EngineChoice& choice, const QString& model_key);

// Texts that name the effect `method` applies ("blur", anything else
// pixelates); translated.
QString head_only_warning(const QString& method);
QString face_model_missing_note(const QString& method);
QString not_detected_status(const QString& method, const QString& name);
QString nothing_anonymised_text(const QString& method);
QString exemption_void_note(const QString& method);
// The notice on the first person picked to stay visible.
QString person_notice_text(const QString& method);

}  // namespace vandrell
