// The main window's workflow: video frame workers, playback, keys, scrubbing and the time range.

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

// ---- playback, keys, time range and scrubbing ----
// filled in by the workflow

void MainWindow::_toggle_play() {}
void MainWindow::_stop_playback() {}
void MainWindow::_set_range_edge(bool) {}
void MainWindow::_clear_range() {}
void MainWindow::_range_dragged(const std::optional<FrameRange>&) {}
void MainWindow::_apply_range(const QString&, const std::optional<FrameRange>&) {}
void MainWindow::_step_video(int, bool) {}
void MainWindow::_jump_video(int) {}
void MainWindow::_play_tick() {}
void MainWindow::_on_scrub(double) {}
void MainWindow::_run_scrub(double) {}
void MainWindow::_scrub_done(const cv::Mat&, const cv::Mat&, const Detections&) {}

void ScrubWorker::run() {}

}  // namespace vandrell
