// The main window's workflow: the export worker and the batch export.

#include "ui/main_window.h"
#include "ui/main_window_workers.h"

#include "ui/preview_widget.h"

#include <QAction>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QKeySequence>
#include <QListWidget>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>

namespace vandrell {

// ---- export ----
// filled in by the workflow

QStringList MainWindow::_selected_paths() const { return {}; }
void MainWindow::_update_export_buttons() {}
void MainWindow::_open_export_dir() {}
void MainWindow::_export_selected() {}
void MainWindow::_export_current() {}
void MainWindow::_export_all() {}
void MainWindow::_start_export(const QStringList&) {}
void MainWindow::_set_busy(bool) {}
void MainWindow::_export_file_started(int, const QString&) {}
void MainWindow::_export_file_progress(qint64, qint64) {}
void MainWindow::_export_file_done(int, const QString&) {}
void MainWindow::_export_file_failed(int, const QString&) {}
void MainWindow::_export_all_done(int, int, bool) {}
void MainWindow::_cancel_export() {}

void ExportWorker::run() {}

}  // namespace vandrell
