/*
 * Runs the update check on its own thread and turns success or failure into one signal.
 */
#include "ui/shell/update_worker.h"

#include "services/i18n.h"

namespace vandrell {

void UpdateWorker::run() {
  OptionalUpdate info;
  QString error;
  try {
    info = check_for_update();
  } catch (const UpdateCheckError& e) {
    info.reset();
    error = e.message();
  } catch (...) {
    // An exception that escaped run() would terminate the whole program.
    info.reset();
    error = vandrell::tr("Die Update-Prüfung ist fehlgeschlagen.");
  }
  emit result(info, error);
}

}  // namespace vandrell
