// The main window's workflow: the export worker and the batch export.

#include "ui/main_window.h"
#include "ui/main_window_workers.h"

#include "anonymise/image_processor.h"
#include "media/ffmpeg.h"
#include "photo/photo_batch.h"
#include "photo/photo_io.h"
#include "photo/photo_metadata.h"
#include "platform/platform.h"
#include "services/app_identity.h"
#include "services/export_paths.h"
#include "services/file_types.h"
#include "services/i18n.h"
#include "services/setting_values.h"
#include "services/settings.h"
#include "services/work_folder.h"
#include "services/write_failure.h"
#include "video/video_processor.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <climits>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <utility>
#include <vector>

namespace vandrell {

namespace {

template <typename Map>
auto entry_of(const std::optional<Map>& map, const QString& path) -> const typename Map::mapped_type* {
  if (!map) return nullptr;
  auto it = map->find(path);
  return it == map->end() ? nullptr : &it->second;
}

int clamp_to_int(qint64 value) {
  return static_cast<int>(std::clamp<qint64>(value, 0, INT_MAX));
}

}  // namespace

// ---- export worker ----

void ExportWorker::run() {
  int exported = 0;
  int failed = 0;
  // The suffix is cleaned as the suffix dialog cleans it, so that a hand-edited
  // settings file cannot lead the name out of the export folder.
  const std::string suffix = clean_export_suffix(_settings.export_suffix).toStdString();
  std::optional<std::filesystem::path> folder;
  if (_export_dir && !_export_dir->isEmpty()) folder = platform::to_path(*_export_dir);

  // Each lane's twin of the engine, let go at the end of the export (the engine keeps it for the next).
  const int lanes = std::clamp(static_cast<int>(_paths.size()), 1, _photo_lanes.lanes);
  std::vector<std::shared_ptr<const DetectionEngine>> lane_engines(static_cast<size_t>(lanes));
  bool trial = false;
  if (lanes > 1 && _engine) {
    lane_engines[0] = _engine->twin(_photo_lanes.threads);
    // Without twins the lanes share the engine's one session, which pays on
    // some machines and not on others: a trial on the first photos decides.
    // Twins detect side by side and always pay.
    trial = !lane_engines[0] && !_photo_lanes_fixed;
  }
  PhotoPipeline photos(
      static_cast<int>(_paths.size()), lanes, trial,
      [this](int index, PhotoJob& job) {
        // Const access only: a non-const index would detach the list while
        // the writer's thread reads it.
        const QString& path = std::as_const(_paths)[index];
        const std::filesystem::path source = platform::to_path(path);
        if (!is_image(source)) return;
        job.photo = true;
        job.masks = entry_of(_masks_by_path, path);
        job.settings = _settings_for(path);
        LoadedPhoto loaded = load_photo_bgr(source);
        job.image = std::move(loaded.image);
        job.pages = loaded.pages;
        // Capture data travel only when the user keeps metadata.
        job.metadata = read_image_metadata(source, job.settings.keep_metadata);
        job.encoding = encoding_for(source, job.settings);
      },
      [this, &lane_engines](PhotoJob& job, int lane, bool alone) {
        // Detected anew at full size: the preview's detections are for a reduced copy.
        if (_engine) {
          // Alone, the lane uses the engine itself with the whole thread budget;
          // beside others each lane its own twin, made on its first photo.
          const DetectionEngine* engine = _engine.get();
          if (!alone) {
            std::shared_ptr<const DetectionEngine>& own = lane_engines[static_cast<size_t>(lane)];
            if (!own) own = _engine->twin(_photo_lanes.threads);
            if (!own) own = _engine;  // no twin: the lanes share the engine's session
            engine = own.get();
          }
          job.detections = detect_in_image(job.image, *engine, job.settings);
        } else if (!job.settings.enabled_classes().empty()) {
          throw std::runtime_error("no detection engine");
        }
      },
      _cancel);

  int index = 0;
  for (; index < _paths.size(); ++index) {
    if (_cancel) break;
    const QString& path = std::as_const(_paths)[index];
    emit file_started(index, QFileInfo(path).fileName());
    PhotoJob job = photos.take(index);
    // Everything below, the naming included, is under the file's error handling:
    // a file-system error while naming must fail this file, not end the thread.
    bool stop = false;
    try {
      const std::filesystem::path source = platform::to_path(path);
      if (job.cancelled) {
        stop = true;  // processed, or skipped, after the cancel: not written
      } else if (job.error) {
        std::rethrow_exception(job.error);
      } else if (job.photo) {
        const std::filesystem::path written = write_photo(job, source, folder, suffix);
        ++exported;
        emit file_done(index, platform::from_path(written), job.pages > 1);
      } else if (is_video(source)) {
        const MaskSet* masks = entry_of(_masks_by_path, path);
        const Settings settings = _settings_for(path);
        const std::filesystem::path target = default_export_path(source, folder, suffix);
        static const std::vector<exemption::Anchor> no_anchors;
        const auto* anchors = entry_of(_anchors_by_path, path);
        const auto* range = entry_of(_ranges_by_path, path);
        std::filesystem::path written;
        VideoExportNotes notes;
        const bool complete = process_video(
            source, target, _engine, settings, [this](long long done, long long total) {
              return _on_progress(done, total);
            },
            masks, anchors ? *anchors : no_anchors, entry_of(_analyses_by_path, path),
            range ? std::optional<FrameRange>(*range) : std::nullopt, &written, &notes);
        if (!complete) {
          stop = true;
        } else {
          ++exported;
          // The pipeline takes the next free name when the chosen one was taken meanwhile.
          emit file_done(index, platform::from_path(written.empty() ? target : written), false, notes.damaged_frames,
                         notes.video_tracks_left_out);
        }
      } else {
        ++failed;
        emit file_failed(index, vandrell::tr(MSG_UNSUPPORTED));
      }
    } catch (const FFmpegNotFoundError&) {
      ++failed;
      emit file_failed(index, vandrell::tr(MSG_FFMPEG_MISSING));
    } catch (const VideoProcessingError& e) {
      ++failed;
      emit file_failed(index, vandrell::tr(QString::fromUtf8(e.what())));
    } catch (const ImageWriteError& e) {
      std::cerr << "Export of " << path.toStdString() << " failed: " << e.what() << std::endl;
      ++failed;
      emit file_failed(index, photo_write_failure(e, photo_export_folder(platform::to_path(path), folder)));
    } catch (const ImageReadError& e) {
      std::cerr << "Export of " << path.toStdString() << " failed: " << e.what() << std::endl;
      ++failed;
      emit file_failed(index, vandrell::tr("Diese Datei konnte nicht verarbeitet werden.") + " " +
                                  detail::read_failure_reason(e));
    } catch (const std::exception& e) {
      std::cerr << "Export of " << path.toStdString() << " failed: " << e.what() << std::endl;
      ++failed;
      emit file_failed(index, vandrell::tr("Diese Datei konnte nicht verarbeitet werden."));
    } catch (...) {
      std::cerr << "Export of " << path.toStdString() << " failed with an unknown error" << std::endl;
      ++failed;
      emit file_failed(index, vandrell::tr("Diese Datei konnte nicht verarbeitet werden."));
    }
    if (stop) break;
  }
  // Photos still in detection finish first: nothing of this export runs after its end.
  photos.stop();
  lane_engines.clear();
  // A batch frees hundreds of megabytes of photos and buffers on many threads.
  platform::return_free_memory();
  // Cancelled only when files were left out: a cancel that came after the
  // last file was handled changed nothing, and the summary says what happened.
  emit all_done(exported, failed, index < _paths.size());
}

// ---- batch export ----

QStringList MainWindow::_selected_paths() const {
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
  btn_export->setEnabled(n > 0);
}

void MainWindow::_open_export_dir() {
  const QString folder = settings.last_export_dir;
  if (!folder.isEmpty() && QFileInfo(folder).isDir()) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
    return;
  }
  _update_open_export_dir();
  QMessageBox::information(this, APP_NAME,
                           vandrell::tr("Es gibt noch keinen Zielordner. Exportiere zuerst eine Datei."));
}

void MainWindow::_export_selected() {
  const QStringList paths = _selected_paths();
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

void MainWindow::_export_current() {
  const std::optional<QString> path = _current_path();
  if (!path) {
    QMessageBox::information(this, APP_NAME, vandrell::tr("Bitte füge zuerst Dateien hinzu."));
    return;
  }
  _start_export({*path});
}

void MainWindow::_export_all() {
  QStringList paths;
  for (int row = 0; row < file_list->count(); ++row) paths << file_list->item(row)->data(Qt::UserRole).toString();
  if (paths.isEmpty()) {
    QMessageBox::information(this, APP_NAME, vandrell::tr("Bitte füge zuerst Dateien hinzu."));
    return;
  }
  _start_export(paths);
}

void MainWindow::_start_export(const QStringList& paths) {
  if (paths.isEmpty()) return;
  if (!_require_engine()) return;
  if (_export_running()) return;
  if (_analysis_active) return;

  const QFileInfo first(paths.first());
  const QString beside = first.absolutePath();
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

  settings.last_export_dir = folder;
  _update_open_export_dir();
  const Settings worker_settings = _collect_settings();

  std::map<QString, QListWidgetItem*> item_by_path;
  for (int row = 0; row < file_list->count(); ++row) {
    QListWidgetItem* item = file_list->item(row);
    item_by_path.emplace(item->data(Qt::UserRole).toString(), item);
  }
  _export_items.clear();
  for (const QString& path : paths) {
    auto it = item_by_path.find(path);
    _export_items.push_back(it == item_by_path.end() ? nullptr : it->second);
  }
  _export_paths = paths;
  _export_notes.clear();
  _export_manual_only.clear();
  _export_manual_done = 0;
  for (const QString& path : paths) {
    const auto state = _auto_state.find(path);
    if (state != _auto_state.end() && !state->second) _export_manual_only.insert(path);
  }
  for (QListWidgetItem* item : _export_items) {
    if (item != nullptr) item->setData(ROLE_STATUS, QString());
  }

  _export_active = true;
  _set_busy(true);
  progress->setVisible(true);
  progress->setRange(0, clamp_to_int(paths.size()));
  progress->setValue(0);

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
  if (busy) _stop_playback();
  // Export and analysis share the switch: the one that ends first must not
  // take the cancel button and the progress bar from the one still running.
  busy = busy || _export_active || _analysis_active;
  for (QPushButton* button : {btn_export, btn_export_all, btn_preview, btn_add}) button->setEnabled(!busy);
  btn_cancel->setEnabled(busy);
  if (!busy) {
    progress->setVisible(false);
    _update_export_buttons();
  }
}

void MainWindow::_export_ended() {
  _export_active = false;
  _set_busy(false);
  if (_analysis_active) progress->setRange(0, 0);  // the analysis' next report sets its own scale
  _removed_export_items.clear();
  if (std::exchange(_engine_reload_waiting, false)) _reload_engine();
}

void MainWindow::_export_file_started(int index, const QString& name) {
  const int total = static_cast<int>(_export_items.size());
  lbl_status->setText(vandrell::trf("Verarbeite {current}/{total}: {name}",
                                    {{"current", index + 1}, {"total", total}, {"name", name}}));
  progress->setRange(0, total);
  progress->setValue(index);
}

void MainWindow::_export_file_progress(qint64 frame, qint64 total) {
  if (total <= 0) return;
  const int maximum = clamp_to_int(total);
  if (progress->maximum() != maximum) progress->setRange(0, maximum);
  progress->setValue(std::min(clamp_to_int(frame), maximum));
}

QListWidgetItem* MainWindow::_export_item(int index) const {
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
  const QString name = QFileInfo(_export_paths.value(index)).fileName();
  QStringList notes;
  if (first_page_only) notes << vandrell::trf(MSG_FIRST_PAGE_ONLY, {{"name", name}});
  if (damaged_frames > 0) {
    notes << vandrell::trf(MSG_DAMAGED_FRAMES, {{"name", name}, {"count", static_cast<long long>(damaged_frames)}});
  }
  if (video_tracks_left_out > 0) {
    notes << vandrell::trf(MSG_VIDEO_TRACKS_LEFT_OUT, {{"name", name}, {"count", video_tracks_left_out}});
  }
  if (_export_manual_only.count(_export_paths.value(index))) ++_export_manual_done;
  const QString note = notes.join(' ');
  if (!note.isEmpty()) {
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
    item->setToolTip(message);
    file_list->viewport()->update();
  }
}

void MainWindow::_export_all_done(int ok, int failed, bool cancelled) {
  // Its last report: the worker and the engine it holds go now, not at the next export.
  release_worker(std::exchange(_export_worker, nullptr));
  _export_ended();
  // Files written without the automatic detection are said, not left to be noticed.
  QString manual;
  if (_export_manual_done > 0) {
    manual = vandrell::trf("{n} davon nur mit manuellen Bereichen, ohne automatische Erkennung.",
                           {{"n", _export_manual_done}});
  }
  const QStringList manual_line = manual.isEmpty() ? QStringList{} : QStringList{manual};
  if (cancelled) {
    lbl_status->setText((QStringList{vandrell::tr("Export abgebrochen.")} + manual_line).join(' '));
  } else if (failed == 0) {
    lbl_status->setText((QStringList{vandrell::tr(MSG_EXPORT_DONE)} + manual_line + _export_notes).join(' '));
    QMessageBox::information(this, APP_NAME,
                             (QStringList{vandrell::tr(MSG_EXPORT_DONE),
                                          vandrell::trf("{count} Datei(en) exportiert.", {{"count", ok}})} +
                              manual_line)
                                 .join('\n'));
  } else {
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
