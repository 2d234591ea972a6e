// The main window's workflow: the detection cache, the preview worker, preview requests, live refresh and presenting a result.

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

// ---- detection cache and worker factories ----
// filled in by the workflow

DetectionKey MainWindow::_detection_key(const QString&, const Settings&, std::optional<long long>) const { return {}; }
std::optional<Detections> MainWindow::_cached_detections(const DetectionKey&) { return std::nullopt; }
void MainWindow::_remember_detections(const Detections&) {}
PreviewWorker* MainWindow::_make_preview_worker(const QString&, const Settings&) { return nullptr; }

// ---- preview ----
// filled in by the workflow

void MainWindow::_present(const cv::Mat&, const cv::Mat&, const Detections&) {}
void MainWindow::_reset_areas() {}
void MainWindow::_start_preview() {}
void MainWindow::_video_preview_done(const cv::Mat&, const cv::Mat&, const Detections&) {}
QString MainWindow::_detection_summary(const Detections&, const std::optional<cv::Mat>&) { return {}; }
void MainWindow::_preview_done(const cv::Mat&, const cv::Mat&, const Detections&) {}
Detections MainWindow::_display_detections(const Detections& detections, const cv::Mat&) { return detections; }
void MainWindow::_preview_done_common(const cv::Mat&, const cv::Mat&, const Detections&) {}
void MainWindow::_preview_failed(const QString&) {}
void MainWindow::_schedule_live_refresh() {}
void MainWindow::_live_refresh() {}

void PreviewWorker::run() {}

}  // namespace vandrell
