/*
 * Builds the detection engine on a thread of its own and ends in one of two signals: loaded, with
 * the engine, its status text and a notice, or failed, with a message and a reason. Whatever the
 * build throws is caught in run and kept as an exception pointer, which the two helpers rethrow to
 * choose their text by its type. The caller's settings are copied in beforehand, so a later change
 * of them does not reach a running load.
 */
#include "ui/settings/engine_loader.h"

#include "detect/engine_factory.h"
#include "detect/openvino_detector.h"
#include "services/i18n.h"
#include "ui/common/system_texts.h"

#include <utility>

namespace vandrell {

namespace detail {

QString engine_failure_message(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const EngineUnavailableError& e) {
    // Its text was translated when thrown.
    return QString::fromUtf8(e.what()) + "\n\n" +
           vandrell::tr("Tipp: Stelle die Beschleunigung auf „Automatisch“ oder „Prozessor (CPU)“ – das wirkt "
                        "sofort, ohne Neustart.");
  } catch (const ModelNotFoundError& e) {
    // The detail names the model and where it was expected; it stays as the detector wrote it.
    return vandrell::tr(MSG_MODEL_FAILED) + "\n\n" +
           vandrell::tr("Bitte lege die Modelldateien in den models/-Ordner (siehe README).") + "\n\nDetails: " +
           QString::fromUtf8(e.what());
  } catch (...) {
    return vandrell::tr(MSG_MODEL_FAILED);
  }
}

// An empty result means another kind of failure; EngineHost then shows its general failure text
// and remembers no failed choice.
QString engine_unavailable_reason(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const EngineUnavailableError& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return {};
  }
}

}  // namespace detail

EngineLoader::EngineLoader(Settings settings, QObject* parent) : QThread(parent), _settings(std::move(settings)) {}

void EngineLoader::run() {
  EnginePtr engine;
  QString description;
  QString notice;
  try {
    EngineChoice choice =
        create_engine({_settings.accelerator.toStdString(), _settings.detection_model.toStdString()});
    // Comes before the move below, because the notice is made from the whole choice.
    notice = stand_in_notice(choice, _settings.detection_model);
    engine = std::move(choice.engine);
    description = QString::fromStdString(choice.status);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    emit failed(detail::engine_failure_message(error), detail::engine_unavailable_reason(error));
    return;
  }
  emit loaded(std::move(engine), description, notice);
}

}  // namespace vandrell
