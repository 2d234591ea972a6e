// The main window's workflow: the whole-video analysis, picking persons and the exemption marks.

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

// ---- person exemption ----
// filled in by the workflow

std::optional<VideoAnalysis> MainWindow::_valid_analysis(const QString&, const Settings&) { return std::nullopt; }
std::optional<exemption::Plan> MainWindow::_plan_for(const QString&, const Settings&) { return std::nullopt; }
void MainWindow::_show_person_notice() {}
bool MainWindow::_on_detection_click(int) { return false; }
std::optional<Box> MainWindow::_person_box_for_head(const VideoAnalysis&, int, const Box&) { return std::nullopt; }
void MainWindow::_add_anchor(const QString&, int, const Box&, bool) {}
void MainWindow::_exemption_changed() {}
void MainWindow::_update_timeline_marks() {}
QString MainWindow::_exemption_note() { return {}; }
void MainWindow::_start_analysis(const QString&, const Settings&) {}
void MainWindow::_analysis_finished_ui() {}
void MainWindow::_analysis_done(const QString&, const VideoAnalysis&) {}
void MainWindow::_analysis_failed(const QString&, const QString&) {}
void MainWindow::_analysis_cancelled(const QString&) {}

void AnalysisWorker::run() {}

}  // namespace vandrell
