// The main window's workflow: files and the file strip, thumbnails.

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

// ---- files and the file strip ----
// filled in by the workflow

bool MainWindow::eventFilter(QObject* obj, QEvent* event) { return QMainWindow::eventFilter(obj, event); }
void MainWindow::dragEnterEvent(QDragEnterEvent* event) { event->ignore(); }
void MainWindow::dropEvent(QDropEvent* event) { event->ignore(); }
void MainWindow::_paste_from_clipboard() {}
void MainWindow::_choose_files() {}
void MainWindow::_add_files(const QStringList&) {}
void MainWindow::_clear_files() {}
void MainWindow::_remove_file(QListWidgetItem*) {}
void MainWindow::_thumbnail_ready(const QString&, const QImage&) {}
void MainWindow::_file_selected(QListWidgetItem*, QListWidgetItem*) {}
void MainWindow::_close_video_preview() {}
std::optional<QString> MainWindow::_current_path() const { return std::nullopt; }
MaskSet* MainWindow::_current_masks() { return nullptr; }

void ThumbnailWorker::run() {}

}  // namespace vandrell
