#pragma once
// A QApplication for widget tests, made on first use and kept for the process.

#include <QApplication>

namespace vandrell::testing {

inline QApplication& ui_app() {
  static int argc = 1;
  static char name[] = "vandrell-ui-tests";
  static char* argv[] = {name, nullptr};
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

}  // namespace vandrell::testing
