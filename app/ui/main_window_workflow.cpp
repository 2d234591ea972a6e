// The file workflow half of the main window: files and the file strip,
// previews, playback, person exemption and export.

#include "ui/main_window.h"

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

// ---- what the window's shell relies on ----

void MainWindow::_update_file_stack() { file_stack->setCurrentIndex(file_list->count() > 0 ? 1 : 0); }

void MainWindow::_update_open_export_dir() {
  const QString dir = settings.last_export_dir;
  btn_open_export_dir->setEnabled(!dir.isEmpty() && QFileInfo(dir).isDir());
}

std::vector<QShortcut*> MainWindow::_make_video_keys() {
  const auto make = [this](Qt::Key key, auto slot, bool repeat) {
    auto* shortcut = new QShortcut(QKeySequence(key), this);
    shortcut->setContext(Qt::WindowShortcut);
    shortcut->setAutoRepeat(repeat);
    shortcut->setEnabled(false);
    connect(shortcut, &QShortcut::activated, this, slot);
    return shortcut;
  };
  return {
      make(Qt::Key_Left, [this] { _step_video(-1); }, true),
      make(Qt::Key_Right, [this] { _step_video(1); }, true),
      make(Qt::Key_Up, [this] { _jump_video(1); }, true),
      make(Qt::Key_Down, [this] { _jump_video(-1); }, true),
      make(Qt::Key_Space, [this] { _toggle_play(); }, false),
  };
}

void MainWindow::_set_video_keys(bool enabled) {
  for (QShortcut* shortcut : _video_keys) shortcut->setEnabled(enabled);
  for (QAction* action : _range_actions) action->setEnabled(enabled);
}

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

// ---- detection cache and worker factories ----
// filled in by the workflow

DetectionKey MainWindow::_detection_key(const QString&, const Settings&, std::optional<long long>) const { return {}; }
std::optional<Detections> MainWindow::_cached_detections(const DetectionKey&) { return std::nullopt; }
void MainWindow::_remember_detections(const Detections&) {}
PreviewWorker* MainWindow::_make_preview_worker(const QString&, const Settings&) { return nullptr; }
ScrubWorker* MainWindow::_make_scrub_worker(const cv::Mat&, double, const Settings&) { return nullptr; }
ScrubWorker* MainWindow::_planned_scrub_worker(const cv::Mat&, const Settings&, const exemption::Plan&, int,
                                               const VideoAnalysis&) {
  return nullptr;
}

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

}  // namespace vandrell
