#pragma once

#include "core/settings.h"

#include <QMainWindow>

namespace vandrell {

// The application's main window. It reads the user settings itself and keeps
// its own record of them.
class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  MainWindow();

  const Settings& settings() const { return settings_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  Settings settings_;
};

}  // namespace vandrell
