#pragma once
// A QApplication for widget tests, made on first use and kept for the process.

#include "services/i18n.h"
#include "services/settings.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QMessageBox>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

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

// A German run whose settings file lives in `dir`, holding the defaults when
// `with_defaults`. False when the folder or the file could not be made.
inline bool prepare_window_run(const QTemporaryDir& dir, bool with_defaults) {
  ui_app();
  if (!dir.isValid()) return false;
  qputenv("VANDRELL_SETTINGS_DIR", dir.path().toLocal8Bit());
  set_language("de");
  return !with_defaults || Settings{}.save();
}

// Runs the event loop until `done` holds or `ms` pass; returns `done()`.
inline bool wait_until(const std::function<bool()>& done, int ms = 10000) {
  QDeadlineTimer deadline(ms);
  while (!done() && !deadline.hasExpired()) QApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

// Closes every message box the window opens, by its escape button where it has
// one (else its first), and keeps the boxes' texts.
class BoxCloser {
 public:
  BoxCloser() {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (box == nullptr || !box->isVisible()) continue;
        texts << box->text();
        QAbstractButton* button = box->escapeButton() ? box->escapeButton() : box->buttons().value(0);
        button->click();
      }
    });
    timer_.start();
  }
  QStringList texts;

 private:
  QTimer timer_;
};

}  // namespace vandrell::testing
