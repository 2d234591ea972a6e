// The main window's workflow: the export worker and the batch export.

#include "ui/main_window.h"
#include "ui/main_window_workers.h"

#include "photo/photo_batch.h"
#include "pipeline/batch_export.h"
#include "platform/file_manager.h"
#include "platform/platform.h"
#include "services/app_identity.h"
#include "services/i18n.h"
#include "services/settings.h"
#include "services/work_folder.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <map>
#include <utility>
#include <vector>

namespace vandrell {

namespace {

// Takes a batch from the file list to the finished report: _start_export checks, asks for a folder
// and copies the window's state into an ExportWorker, whose thread runs the batch and reports by
// queued signals to the slots here. Reports name a file by its index, so _export_paths and
// _export_items have to keep the same order and length for the whole run. _export_active and
// _analysis_active together decide whether the window is locked. The last report, all_done,
// releases the worker, unlocks the window and sums up.
int clamp_to_int(qint64 value) {
  return static_cast<int>(std::clamp<qint64>(value, 0, INT_MAX));
}

}  // namespace

// ---- export worker ----

void ExportWorker::run() {
  // The callbacks turn the batch's events into signals, so that the window's widgets are changed
  // in its slots and not from this thread. run_batch_export returns when the batch has ended,
  // which makes all_done the last signal.
  BatchEvents events;
  events.started = [this](int index, const QString& name) { emit file_started(index, name); };
  events.progress = [this](long long done, long long total) { return _on_progress(done, total); };
  events.done = [this](int index, const ExportedFile& file) {
    emit file_done(index, file.target, file.first_page_only, file.notes.damaged_frames,
                   file.notes.video_tracks_left_out);
  };
  events.failed = [this](int index, const QString& message) { emit file_failed(index, message); };
  const BatchOutcome outcome = run_batch_export(_batch, events, _cancel);
  emit all_done(outcome.exported, outcome.failed, outcome.cancelled);
}

// ---- batch export ----

QStringList MainWindow::_selected_paths() const {
  // Goes by the tick stored under ROLE_SELECTED, not by the list's own selection, and keeps the
  // order of the rows.
  QStringList paths;
  for (int row = 0; row < file_list->count(); ++row) {
    const QListWidgetItem* item = file_list->item(row);
    if (item->data(ROLE_SELECTED).toBool()) paths << item->data(Qt::UserRole).toString();
  }
  return paths;
}

void MainWindow::_update_export_buttons() {
  const int n = static_cast<int>(_selected_paths().size());
  btn_export->setText(vandrell::trf("Auswahl exportieren ({n})", {{"n", n}}));
  // Disabled while a job runs, as pressing it then would do nothing.
  btn_export->setEnabled(n > 0 && !_export_active && !_analysis_active);
}

void MainWindow::_open_export_dir() {
  const QString folder = settings.last_export_dir;
  // Checked on disk at each call, as the folder may have been deleted or its drive removed since
  // the last export.
  if (!folder.isEmpty() && QFileInfo(folder).isDir()) {
    if (platform::show_folder(folder)) return;
    // No file manager took it: the path at least, to be copied.
    const QString shown = QDir::toNativeSeparators(folder);
    lbl_status->setText(vandrell::tr("Der Zielordner konnte nicht geöffnet werden.") + " " + shown);
    QMessageBox box(QMessageBox::Warning, APP_NAME,
                    vandrell::tr("Der Zielordner konnte nicht geöffnet werden. Er liegt hier:") + "\n\n" + shown,
                    QMessageBox::Ok, this);
    // Plain text keeps a folder name with < or & as it is.
    box.setTextFormat(Qt::PlainText);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    box.exec();
    return;
  }
  _update_open_export_dir();
  QMessageBox::information(this, APP_NAME,
                           vandrell::tr("Es gibt noch keinen Zielordner. Exportiere zuerst eine Datei."));
}

void MainWindow::_export_selected() {
  const QStringList paths = _selected_paths();
  // Asked first, because an empty list also has no ticked paths and would get the wrong hint.
  if (file_list->count() == 0) {
    QMessageBox::information(this, APP_NAME, vandrell::tr("Bitte füge zuerst Dateien hinzu."));
    return;
  }
  if (paths.isEmpty()) {
    QMessageBox::information(this, APP_NAME, vandrell::tr("Bitte hake zuerst Dateien an."));
    return;
  }
  _start_export(paths);
}

void MainWindow::_export_all() {
  QStringList paths;
  // Takes every row, ticked or not.
  for (int row = 0; row < file_list->count(); ++row) paths << file_list->item(row)->data(Qt::UserRole).toString();
  if (paths.isEmpty()) {
    QMessageBox::information(this, APP_NAME, vandrell::tr("Bitte füge zuerst Dateien hinzu."));
    return;
  }
  _start_export(paths);
}

void MainWindow::_start_export(const QStringList& paths) {
  if (paths.isEmpty()) return;
  // These checks come before the folder dialog, so nobody picks a folder for an export that cannot
  // start.
  if (!_require_engine()) return;
  if (_export_running()) return;
  if (_analysis_active) return;

  const QFileInfo first(paths.first());
  const QString beside = first.absolutePath();
  // Begins beside the first file; if that folder is gone, in the last export folder.
  const QString start_dir = QFileInfo(beside).isDir() ? beside : settings.last_export_dir;
  QFileDialog dialog(this, vandrell::tr("Exportordner wählen"), start_dir);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  // The button the guide names, whatever the platform's dialog would call it.
  dialog.setLabelText(QFileDialog::Accept, vandrell::tr("Ordner auswählen"));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  const QString folder = dialog.selectedFiles().first();
  if (folder.isEmpty()) return;
  // What killed exports left here goes first; then a folder that cannot take
  // the batch is said at once, not file by file.
  const std::filesystem::path export_folder = platform::to_path(folder);
  remove_stale_staging_folders(export_folder);
  std::vector<std::filesystem::path> sources;
  for (const QString& path : paths) sources.push_back(platform::to_path(path));
  if (const std::optional<QString> problem = batch_room_problem(export_folder, sources)) {
    QMessageBox::warning(this, APP_NAME, *problem);
    return;
  }

  // Stored only after the folder has passed the check above: a cancelled dialog or a refused
  // folder leaves the previous one in the settings.
  settings.last_export_dir = folder;
  _update_open_export_dir();
  const Settings worker_settings = _collect_settings();

  // Built once to spare a scan of the list for each path. emplace keeps the first row if a path is
  // listed twice.
  std::map<QString, QListWidgetItem*> item_by_path;
  for (int row = 0; row < file_list->count(); ++row) {
    QListWidgetItem* item = file_list->item(row);
    item_by_path.emplace(item->data(Qt::UserRole).toString(), item);
  }
  _export_items.clear();
  for (const QString& path : paths) {
    auto it = item_by_path.find(path);
    // A path without a row still gets a null entry, as leaving it out would shift the index of the
    // files after it.
    _export_items.push_back(it == item_by_path.end() ? nullptr : it->second);
  }
  _export_paths = paths;
  _export_notes.clear();
  _export_manual_only.clear();
  _export_manual_done = 0;
  for (const QString& path : paths) {
    const auto state = _auto_state.find(path);
    // Only a stored false counts as manual only; a path without an entry is not put in the set.
    if (state != _auto_state.end() && !state->second) _export_manual_only.insert(path);
  }
  for (QListWidgetItem* item : _export_items) {
    if (item != nullptr) item->setData(ROLE_STATUS, QString());
  }

  // Set before the worker starts and held until _export_ended, so an end of an analysis cannot
  // unlock the window during the export.
  _export_active = true;
  _set_busy(true);
  progress->setVisible(true);
  progress->setRange(0, clamp_to_int(paths.size()));
  progress->setValue(0);

  // The worker gets its own copies of the maps, so a mark added or removed in the window during
  // the run does not change a container it is reading. Paths with empty masks or no anchors are
  // left out.
  MasksByPath masks_by_path;
  for (const auto& [path, masks] : _masks) {
    if (!masks.is_empty()) masks_by_path.emplace(path, masks);
  }
  AutoByPath auto_by_path(_auto_state.begin(), _auto_state.end());
  AnchorsByPath anchors_by_path;
  for (const auto& [path, anchors] : _anchors) {
    if (!anchors.empty()) anchors_by_path.emplace(path, anchors);
  }
  AnalysesByPath analyses_by_path;
  for (const auto& [path, analysis] : _analyses) analyses_by_path.insert_or_assign(path, analysis);
  RangesByPath ranges_by_path(_ranges.begin(), _ranges.end());

  // The previous worker has finished (checked above); the new one takes its place.
  release_worker(_export_worker);
  _export_worker = new ExportWorker(paths, folder, engine, worker_settings, std::move(masks_by_path),
                                    std::move(auto_by_path), this, std::move(anchors_by_path),
                                    std::move(analyses_by_path), std::move(ranges_by_path));
  // Queued, so the slots run in the window's thread and in the order of the signals. All
  // connections are made before start(), so no early report is lost.
  connect(_export_worker, &ExportWorker::file_started, this, &MainWindow::_export_file_started,
          Qt::QueuedConnection);
  connect(_export_worker, &ExportWorker::file_progress, this, &MainWindow::_export_file_progress,
          Qt::QueuedConnection);
  connect(_export_worker, &ExportWorker::file_done, this, &MainWindow::_export_file_done, Qt::QueuedConnection);
  connect(_export_worker, &ExportWorker::file_failed, this, &MainWindow::_export_file_failed,
          Qt::QueuedConnection);
  connect(_export_worker, &ExportWorker::all_done, this, &MainWindow::_export_all_done, Qt::QueuedConnection);
  _export_worker->start();
}

void MainWindow::_set_busy(bool busy) {
  // Looks at the argument alone, before the flags are merged in: the end of one job while the
  // other runs is no new start.
  if (busy) _stop_playback();
  // Export and analysis share the switch: the one that ends first must not
  // take the cancel button and the progress bar from the one still running.
  busy = busy || _export_active || _analysis_active;
  // This also enables btn_export when nothing is ticked; _update_export_buttons below has to
  // follow to set it by the count.
  for (QPushButton* button : {btn_export, btn_export_all, btn_preview, btn_add}) button->setEnabled(!busy);
  btn_cancel->setEnabled(busy);
  if (!busy) {
    progress->setVisible(false);
    _update_export_buttons();
  }
}

void MainWindow::_export_ended() {
  // Cleared before _set_busy, which merges the flag in: the other way round the window would stay
  // locked.
  _export_active = false;
  _set_busy(false);
  if (_analysis_active) progress->setRange(0, 0);  // the analysis' next report sets its own scale
  _removed_export_items.clear();
  // exchange clears the request before the reload, so one request leads to one reload.
  if (std::exchange(_engine_reload_waiting, false)) _reload_engine();
}

void MainWindow::_export_file_started(int index, const QString& name) {
  const int total = static_cast<int>(_export_items.size());
  lbl_status->setText(vandrell::trf("Verarbeite {current}/{total}: {name}",
                                    {{"current", index + 1}, {"total", total}, {"name", name}}));
  // Back to a scale of files, since the frames of the previous file may have set another. With
  // index 0 of 3 the text says 1/3 and the bar stands at 0, as no file is finished yet.
  progress->setRange(0, total);
  progress->setValue(index);
}

// The analysis reports here too. A total of 0 or less leaves the bar as it is; a frame beyond the
// total stops at the end, so 260 of 250 shows 250.
void MainWindow::_export_file_progress(qint64 frame, qint64 total) {
  if (total <= 0) return;
  const int maximum = clamp_to_int(total);
  // An indeterminate bar has the maximum 0, so the first report with a total always gives it a
  // scale; later ones leave an unchanged range alone.
  if (progress->maximum() != maximum) progress->setRange(0, maximum);
  progress->setValue(std::min(clamp_to_int(frame), maximum));
}

QListWidgetItem* MainWindow::_export_item(int index) const {
  // A null result means there is no row to mark; the callers then skip the display and keep their
  // counts.
  if (index < 0 || static_cast<size_t>(index) >= _export_items.size()) return nullptr;
  QListWidgetItem* entry = _export_items[static_cast<size_t>(index)];
  if (entry == nullptr) return nullptr;
  // Only compare the stored pointer: an item removed since the start is gone,
  // and a new item may sit at its old address, so the path must match too.
  for (int row = 0; row < file_list->count(); ++row) {
    QListWidgetItem* item = file_list->item(row);
    if (item != entry) continue;
    const bool paths_known = static_cast<size_t>(_export_paths.size()) == _export_items.size();
    if (paths_known && item->data(Qt::UserRole).toString() != _export_paths[index]) return nullptr;
    return item;
  }
  return nullptr;
}

void MainWindow::_export_file_done(int index, const QString&, bool first_page_only, qint64 damaged_frames,
                                   int video_tracks_left_out) {
  // value() gives an empty string for an index out of range, where operator[] must not be used.
  const QString name = QFileInfo(_export_paths.value(index)).fileName();
  QStringList notes;
  if (first_page_only) notes << vandrell::trf(MSG_FIRST_PAGE_ONLY, {{"name", name}});
  if (damaged_frames > 0) {
    notes << vandrell::trf(MSG_DAMAGED_FRAMES, {{"name", name}, {"count", static_cast<long long>(damaged_frames)}});
  }
  if (video_tracks_left_out > 0) {
    notes << vandrell::trf(MSG_VIDEO_TRACKS_LEFT_OUT, {{"name", name}, {"count", video_tracks_left_out}});
  }
  // Counted before the row is looked up, so a file whose row was removed during the export is
  // still in the final sum.
  if (_export_manual_only.count(_export_paths.value(index))) ++_export_manual_done;
  const QString note = notes.join(' ');
  if (!note.isEmpty()) {
    // Kept for the final message as well, because the next started file overwrites the status
    // line.
    _export_notes << notes;
    lbl_status->setText(note);
  }
  if (QListWidgetItem* item = _export_item(index)) {
    item->setData(ROLE_STATUS, QStringLiteral("done"));
    if (!note.isEmpty()) item->setToolTip(note);
    file_list->viewport()->update();
  }
}

void MainWindow::_export_file_failed(int index, const QString& message) {
  if (QListWidgetItem* item = _export_item(index)) {
    item->setData(ROLE_STATUS, QStringLiteral("failed"));
    // The only place where the reason is shown; the closing warning in _export_all_done points the
    // user to this tooltip.
    item->setToolTip(message);
    file_list->viewport()->update();
  }
}

void MainWindow::_export_all_done(int ok, int failed, bool cancelled) {
  // Its last report: the worker and the engine it holds go now, not at the next export.
  release_worker(std::exchange(_export_worker, nullptr));
  // Before the message boxes below: they are modal, and the window would stay locked until they
  // are closed.
  _export_ended();
  // Files written without the automatic detection are said, not left to be noticed.
  QString manual;
  if (_export_manual_done > 0) {
    manual = vandrell::trf("{n} davon nur mit manuellen Bereichen, ohne automatische Erkennung.",
                           {{"n", _export_manual_done}});
  }
  const QStringList manual_line = manual.isEmpty() ? QStringList{} : QStringList{manual};
  // Cancelling wins over failures: the status line says so, no box opens and the collected notes
  // are left out.
  if (cancelled) {
    lbl_status->setText((QStringList{vandrell::tr("Export abgebrochen.")} + manual_line).join(' '));
  } else if (failed == 0) {
    // The notes go to the status line only; the box gives the count and the line on manual areas.
    lbl_status->setText((QStringList{vandrell::tr(MSG_EXPORT_DONE)} + manual_line + _export_notes).join(' '));
    QMessageBox::information(this, APP_NAME,
                             (QStringList{vandrell::tr(MSG_EXPORT_DONE),
                                          vandrell::trf("{count} Datei(en) exportiert.", {{"count", ok}})} +
                              manual_line)
                                 .join('\n'));
  } else {
    // With 3 written and 1 failed this reads "3 erfolgreich, 1 mit Fehlern."
    const QString summary =
        vandrell::tr(MSG_EXPORT_DONE) + " " +
        vandrell::trf("{ok} erfolgreich, {failed} mit Fehlern.", {{"ok", ok}, {"failed", failed}});
    lbl_status->setText((QStringList{summary} + manual_line + _export_notes).join(' '));
    QMessageBox::warning(this, APP_NAME,
                         (QStringList{vandrell::trf("{ok} Datei(en) exportiert, {failed} fehlgeschlagen.\nDen Grund "
                                                    "zeigt der Tooltip der Datei in der Dateiliste.",
                                                    {{"ok", ok}, {"failed", failed}})} +
                          manual_line)
                             .join('\n'));
  }
}

void MainWindow::_cancel_export() {
  // This only asks the worker to stop. The window stays locked until its last report arrives, in
  // _export_all_done for the export or _analysis_cancelled for the analysis. The two checks are
  // independent, so whichever job is running gets the request.
  if (_export_running()) {
    _export_worker->cancel();
    lbl_status->setText(vandrell::tr("Wird abgebrochen…"));
  }
  if (_analysis_worker != nullptr && _analysis_worker->isRunning()) {
    _analysis_worker->cancel();
    lbl_status->setText(vandrell::tr("Wird abgebrochen…"));
  }
}

}  // namespace vandrell
