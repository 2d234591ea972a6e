#pragma once
// A QApplication for widget tests, made on first use and kept for the process.

#include "services/i18n.h"
#include "services/settings.h"
#include "support/waits.h"

#include <QApplication>
#include <QTemporaryDir>

namespace vandrell::testing {

inline QApplication& ui_app() {
  static int argc = 1;
  static char name[] = "vandrell-ui-tests";
  static char* argv[] = {name, nullptr};
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// A German run whose settings file lives in `dir`, holding the defaults when
// `with_defaults`. False when the folder or the file could not be made.
inline bool prepare_window_run(const QTemporaryDir& dir, bool with_defaults) {
  ui_app();
  if (!dir.isValid()) return false;
  qputenv("VANDRELL_SETTINGS_DIR", dir.path().toLocal8Bit());
  set_language("de");
  return !with_defaults || Settings{}.save();
}

}  // namespace vandrell::testing
