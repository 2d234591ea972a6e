#pragma once
// A QApplication for widget tests, made on first use and kept for the process.

#include <QApplication>
#include <QDeadlineTimer>

#include <functional>

namespace vandrell::testing {

inline QApplication& ui_app() {
  static int argc = 1;
  static char name[] = "vandrell-ui-tests";
  static char* argv[] = {name, nullptr};
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// Runs the event loop until `done` holds or `ms` pass; returns `done()`.
inline bool wait_until(const std::function<bool()>& done, int ms = 10000) {
  QDeadlineTimer deadline(ms);
  while (!done() && !deadline.hasExpired()) QApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

}  // namespace vandrell::testing
