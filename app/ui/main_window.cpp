#include "ui/main_window.h"

#include "core/i18n.h"

#include <QCloseEvent>
#include <QLabel>

namespace vandrell {

MainWindow::MainWindow() : settings_(Settings::load()) {
  setWindowTitle(QString("%1 %2").arg(APP_NAME, APP_VERSION));
  auto* hint = new QLabel(vandrell::tr("Ziehe Fotos oder Videos hierher"), this);
  hint->setObjectName("dropHint");
  hint->setAlignment(Qt::AlignCenter);
  setCentralWidget(hint);
  resize(1280, 800);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  settings_.save();
  event->accept();
}

}  // namespace vandrell
