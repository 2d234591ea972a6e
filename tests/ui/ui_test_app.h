#pragma once
// A QApplication for widget tests, made on first use and kept for the process.

#include "services/i18n.h"
#include "services/settings.h"
#include "support/scoped_globals.h"
#include "support/waits.h"

#include <QApplication>
#include <QPalette>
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

// What prepare_window_run changes, put back when the test ends. Declare it
// before the window a fixture holds: the window's last save on destruction
// must still reach the test's folder.
struct WindowRunGlobals {
  ScopedEnv settings_dir{"VANDRELL_SETTINGS_DIR"};
  ScopedLanguage language;
};

// The application-wide palette.
class ScopedAppPalette {
 public:
  ScopedAppPalette() : saved_(QApplication::palette()) {}
  ~ScopedAppPalette() { QApplication::setPalette(saved_); }
  ScopedAppPalette(const ScopedAppPalette&) = delete;
  ScopedAppPalette& operator=(const ScopedAppPalette&) = delete;

 private:
  QPalette saved_;
};

}  // namespace vandrell::testing
