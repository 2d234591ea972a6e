// The main window's workflow: files and the file strip, the shown file, thumbnails.

#include "ui/main_window.h"
#include "ui/main_window_workers.h"

#include "decode/video_open.h"
#include "photo/photo_batch.h"
#include "photo/photo_io.h"
#include "pipeline/video_job.h"
#include "pipeline/video_preview.h"
#include "platform/platform.h"
#include "platform/private_dir.h"
#include "services/app_identity.h"
#include "services/file_types.h"
#include "services/i18n.h"
#include "ui/preview_widget.h"
#include "ui/system_texts.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QItemSelectionModel>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPixmap>
#include <QStackedWidget>
#include <QTimer>
#include <QUrl>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <set>

namespace vandrell {

namespace {

bool supported(const QString& path) { return is_supported(platform::to_path(path)); }

// Every supported file at any depth below `folder`, by plain character order
// of the whole path text. Unreadable subfolders are passed over.
QStringList supported_files_below(const QString& folder) {
  // Paths are rebuilt from the folder text as the user gave it plus the native relative part, so a
  // dropped folder "/a/b" yields "/a/b/c/x.jpg", and "/a/b/" yields the same without a doubled
  // separator. The text matters because the file strip recognises duplicates by comparing it.
  QStringList found;
  const QDir base(folder);
  const bool ends_with_separator = folder.endsWith('/') || folder.endsWith(QDir::separator());
  // Hidden files are included. Linked folders are not entered, since the iterator follows links
  // only when asked, so a link pointing back up the tree cannot cause an endless walk.
  QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString found_path = it.next();
    const QString relative = QDir::toNativeSeparators(base.relativeFilePath(found_path));
    const QString joined = ends_with_separator ? folder + relative : folder + QDir::separator() + relative;
    if (supported(joined)) found << joined;
  }
  std::sort(found.begin(), found.end());  // code units: upper case before lower case
  return found;
}

}  // namespace

// ---- files and the file strip ----

void MainWindow::_add_files(const QStringList& paths) {
  // Folders are expanded first, so the rest of the method deals with file paths alone. Empty
  // entries are normal input: a dropped web link arrives as one.
  QStringList expanded;
  for (const QString& path : paths) {
    if (path.isEmpty()) continue;
    if (QFileInfo(path).isDir()) {
      expanded << supported_files_below(path);
    } else {
      expanded << path;
    }
  }

  // The strip itself is the record of which files are known. An accepted path joins this set at
  // once, so a file named twice in one call, or named directly and also found in a folder, still
  // gets a single item.
  std::set<QString> known;
  for (int row = 0; row < file_list->count(); ++row) known.insert(file_list->item(row)->data(Qt::UserRole).toString());

  QStringList new_paths;
  int added = 0;
  // The list of unreadable names starts afresh for this call. It fills later, when
  // `_thumbnail_failed` reports back from the worker.
  _unreadable_added.clear();
  QStringList skipped;
  for (const QString& path : expanded) {
    // Only paths given directly can fail here, because files found below a folder have already
    // passed the same test. A folder's unsupported files are therefore not reported as skipped.
    if (!supported(path)) {
      skipped << QFileInfo(path).fileName();
      continue;
    }
    if (!known.insert(path).second) continue;
    auto* item = new QListWidgetItem(QString());
    // The full path is the item's identity: areas, ranges, divider positions and thumbnail results
    // are all looked up by it, so it must stay unchanged for the item's lifetime.
    item->setData(Qt::UserRole, path);
    item->setData(ROLE_SELECTED, true);
    item->setData(ROLE_STATUS, QString());
    item->setData(ROLE_NAME, detail::short_name(QFileInfo(path).fileName()));
    item->setToolTip(path);
    item->setTextAlignment(Qt::AlignHCenter | Qt::AlignBottom);
    file_list->addItem(item);
    new_paths << path;
    ++added;
  }

  if (!new_paths.isEmpty()) {
    // Pictures are read in a thread of their own, and results return as signals carrying the path
    // rather than an item pointer, because the item may be deleted before its thumbnail is done.
    auto* worker = new ThumbnailWorker(new_paths, this);
    connect(worker, &ThumbnailWorker::ready, this, &MainWindow::_thumbnail_ready);
    connect(worker, &ThumbnailWorker::unreadable, this, &MainWindow::_thumbnail_failed);
    // The pointer leaves the list before the worker is scheduled for deletion, so `_thumb_workers`
    // never holds a deleted thread. With the window as context, this runs in the window's thread,
    // where the list is also filled.
    connect(worker, &QThread::finished, this, [this, worker] {
      const auto it = std::find(_thumb_workers.begin(), _thumb_workers.end(), worker);
      if (it != _thumb_workers.end()) _thumb_workers.erase(it);
      worker->deleteLater();
    });
    _thumb_workers.push_back(worker);
    worker->start();
  }

  // Adding files does not move the user away from the file being shown; the first row is picked
  // only when nothing is current.
  if (added > 0 && file_list->currentRow() < 0) file_list->setCurrentRow(0);

  _update_file_stack();
  _update_export_buttons();

  // The summary is written last, so it replaces any status text set while the first file was being
  // shown. If all given paths were already in the strip, neither branch applies and the status
  // stays as it was.
  if (!skipped.isEmpty()) {
    // Named, so the user knows which files did not come along; a long list is cut short.
    constexpr qsizetype shown_names = 3;
    // With five skipped files the text counts 5 but names the first three, followed by an
    // ellipsis.
    QString names = QStringList(skipped.mid(0, shown_names)).join(", ");
    if (skipped.size() > shown_names) names += QString::fromUtf8(", …");
    lbl_status->setText(trf("{added} Datei(en) hinzugefügt. {skipped} übersprungen:",
                            {{"added", added}, {"skipped", static_cast<int>(skipped.size())}}) +
                        " " + names + " (" + vandrell::tr("nicht unterstützt") + ")");
  } else if (added > 0) {
    lbl_status->setText(trf("{added} Datei(en) hinzugefügt.", {{"added", added}}));
  }
}

void MainWindow::_choose_files() {
  const QString filter = vandrell::tr("Fotos und Videos") +
                         " (*.jpg *.jpeg *.png *.webp *.tif *.tiff *.mp4 *.mov *.avi *.mkv);;" +
                         vandrell::tr("Alle Dateien") + " (*)";
  // A cancelled dialog returns an empty list, which passes through `_add_files` without adding
  // anything or changing the status.
  _add_files(QFileDialog::getOpenFileNames(this, vandrell::tr("Dateien auswählen"), QString(), filter));
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
  // Any drag with URLs is accepted here, web links included; sorting out what can be used is left
  // to the drop.
  if (event->mimeData() != nullptr && event->mimeData()->hasUrls()) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void MainWindow::dropEvent(QDropEvent* event) {
  QStringList paths;
  if (event->mimeData() != nullptr) {
    for (const QUrl& url : event->mimeData()->urls()) paths << url.toLocalFile();  // empty for a web link
  }
  _add_files(paths);
}

void MainWindow::_paste_from_clipboard() {
  QClipboard* clipboard = QApplication::clipboard();
  const QMimeData* data = clipboard->mimeData();
  // Copied files take precedence over picture data. If none of the URLs is a local file, as when a
  // picture is copied from a web page, the method goes on to the image itself.
  if (data != nullptr && data->hasUrls()) {
    QStringList paths;
    for (const QUrl& url : data->urls()) {
      if (url.isLocalFile()) paths << url.toLocalFile();
    }
    if (!paths.isEmpty()) {
      _add_files(paths);
      return;
    }
  }
  const QImage image = clipboard->image();
  if (image.isNull()) {
    lbl_status->setText(vandrell::tr("Kein Bild in der Zwischenablage gefunden."));
    return;
  }
  const QString folder = detail::clipboard_dir();
  // A missing folder and a failed write both end up as an empty target and share one message. The
  // name has a resolution of one second: a second paste at 14:25:30 finds "Screenshot_142530.png"
  // taken and becomes "Screenshot_142530_2.png".
  const std::optional<QString> target =
      folder.isEmpty() ? std::nullopt
                       : detail::save_new_png(image, folder, "Screenshot_" + QTime::currentTime().toString("HHmmss"));
  if (!target) {
    lbl_status->setText(vandrell::tr("Das Bild aus der Zwischenablage konnte nicht gespeichert werden."));
    return;
  }
  // Recorded before the file joins the strip, so `_remove_clipboard_files` can later delete
  // exactly the files that pasting created and none of the user's own.
  _clipboard_files.push_back(*target);
  _add_files({*target});
}

void MainWindow::_remove_clipboard_files() {
  for (const QString& path : _clipboard_files) QFile::remove(path);
  _clipboard_files.clear();
}

namespace detail {

QString clipboard_dir() {
  const std::filesystem::path temp = platform::to_path(QDir::tempPath());
  const std::filesystem::path home = platform::to_path(QDir::homePath());
  // A shared temporary folder may hold another user's "Vandrell": then the home folder.
  for (const auto& base : {temp, home}) {
    // The first base for which the private folder can be ensured wins, with the temporary folder
    // tried before the home folder.
    const std::filesystem::path dir = base / "Vandrell" / "clipboard";
    if (platform::ensure_private_dir(base, dir)) return platform::from_path(dir);
  }
  // An empty result means neither place could be used; the caller must check for it before
  // building a file name.
  return {};
}

std::optional<QString> save_new_png(const QImage& image, const QString& folder, const QString& stem) {
  const QDir dir(folder);
  // The names tried are the bare stem, then "_2" up to "_9999". When all are taken the result is
  // empty.
  for (int n = 1; n < 10000; ++n) {
    const QString candidate = dir.filePath(n == 1 ? stem + ".png" : stem + QString("_%1.png").arg(n));
    // NewOnly creates the file or fails: it never opens an existing file and
    // never follows a link, not even a dangling one.
    QFile file(candidate);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
      // The link test is needed as well because exists() follows links and reports false for a
      // dangling one. A taken name moves on to the next number; any other failure, such as a
      // folder without write permission, would repeat for all names and ends the search.
      if (QFileInfo(candidate).exists() || QFileInfo(candidate).isSymLink()) continue;  // taken
      return std::nullopt;
    }
    // The flush belongs to the success test: data may still sit in the buffer after save(), and a
    // full disk would otherwise show up too late to report.
    if (image.save(&file, "PNG") && file.flush()) return candidate;
    // The half-written file is removed again. It is certain to be this call's own file, because
    // opening it with NewOnly succeeded.
    file.close();
    file.remove();
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace detail

bool MainWindow::eventFilter(QObject* obj, QEvent* event) {
  // The filter may see events before the strip exists, hence the null test. Presses elsewhere, and
  // presses on an item outside its two marks, go on to the normal handling and select as usual.
  if (file_list != nullptr && obj == file_list->viewport() && event->type() == QEvent::MouseButtonPress) {
    const QPoint pos = static_cast<QMouseEvent*>(event)->position().toPoint();
    if (QListWidgetItem* item = file_list->itemAt(pos)) {
      const QRect rect = file_list->visualItemRect(item);
      // manhattanLength() adds the horizontal and vertical distance, so the hit area is a diamond:
      // 10 right and 5 down gives 15 and hits, 12 and 5 gives 17 and misses. The remove mark is
      // tested first and wins where the two areas overlap.
      if ((pos - _thumb_delegate->x_center(rect)).manhattanLength() <= 16) {
        _remove_file(item);
        // Consuming the press keeps the list from handling it too. The item may already be deleted
        // at this point and must not be touched again.
        return true;
      }
      if ((pos - _thumb_delegate->check_center(rect)).manhattanLength() <= 18) {
        item->setData(ROLE_SELECTED, !item->data(ROLE_SELECTED).toBool());
        _update_export_buttons();
        file_list->viewport()->update();
        return true;
      }
    }
  }
  return QMainWindow::eventFilter(obj, event);
}

void MainWindow::_remove_file(QListWidgetItem* item) {
  if (item == nullptr) return;
  // Copied out of the item, because the path is needed for the lookups below and the item may not
  // survive the method.
  const QString path = item->data(Qt::UserRole).toString();
  // The editor must not hold the set that is about to go; the selection
  // handler binds the next file's set when the current item moves on.
  if (_current_path() == path) preview->editor.set_masks(nullptr);
  // The area set must go before the item is taken. Taking the current item runs `_file_selected`
  // with it as the previous one, and that handler stores a divider position only for files that
  // still have a set; the other order would bring back a `_splits` entry for a removed file.
  _masks.erase(path);
  _auto_state.erase(path);
  _anchors.erase(path);
  _ranges.erase(path);
  _splits.erase(path);
  // The key is a pair with the path first, so one file can own several analyses and all of them
  // must be searched out.
  std::erase_if(_analyses, [&](const auto& entry) { return entry.first == path; });
  if (_pending_anchor && std::get<0>(*_pending_anchor) == path) _pending_anchor.reset();
  // takeItem() hands ownership to the caller, so from here on the item has to be either kept or
  // deleted.
  QListWidgetItem* taken = file_list->takeItem(file_list->row(item));
  // A running export still writes its status marks to its own items; such an
  // item lives on outside the list until the export ends.
  if (_export_active && std::find(_export_items.begin(), _export_items.end(), taken) != _export_items.end()) {
    _removed_export_items.emplace_back(taken);
  } else {
    delete taken;
  }
  _update_file_stack();
  _update_export_buttons();
  if (file_list->count() == 0) lbl_status->setText(vandrell::tr(MSG_START_HINT));
}

void MainWindow::_clear_files() {
  if (_export_active && !_export_items.empty()) {
    file_list->selectionModel()->clear();  // the current item becomes none first, as clear() does
    // Walking from the last row down keeps the remaining indexes valid: taking row 4 shifts
    // nothing in rows 0 to 3.
    for (int row = file_list->count() - 1; row >= 0; --row) {
      QListWidgetItem* item = file_list->item(row);
      if (std::find(_export_items.begin(), _export_items.end(), item) != _export_items.end()) {
        _removed_export_items.emplace_back(file_list->takeItem(row));
      }
    }
  }
  // This deletes the items still in the list. Those of a running export were moved out above,
  // since the export keeps writing to them.
  file_list->clear();
  _masks.clear();
  _auto_state.clear();
  _anchors.clear();
  _ranges.clear();
  // Emptied after the list on purpose: while the current item becomes none, the selection handler
  // can still store the divider position of the file it leaves.
  _splits.clear();
  _analyses.clear();
  _pending_anchor.reset();
  _plan_cache.reset();
  preview->editor.set_masks(nullptr);
  _close_video_preview();
  preview->clear();
  _update_file_stack();
  _update_export_buttons();
  // Nothing said of the files that were shown holds any more.
  lbl_status->setText(vandrell::tr(MSG_START_HINT));
}

void MainWindow::_ask_clear_files() {
  // The question appears only when an export is running and there is something to clear. No is the
  // default button, so pressing Enter keeps the list.
  if (_export_active && file_list->count() > 0) {
    const auto answer = QMessageBox::question(
        this, QString::fromUtf8(APP_NAME),
        vandrell::tr("Ein Export läuft noch. Die Liste trotzdem leeren? Der Export läuft mit seinen Dateien weiter."),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes) return;
  }
  _clear_files();
}

// Takes the "done" mark off one file, or off all files when no path is given. Other marks, such as
// "unreadable", stay, and the strip is repainted once at the end if anything changed.
void MainWindow::_forget_done(const std::optional<QString>& path) {
  bool changed = false;
  for (int row = 0; row < file_list->count(); ++row) {
    QListWidgetItem* item = file_list->item(row);
    if (path && item->data(Qt::UserRole).toString() != *path) continue;
    if (item->data(ROLE_STATUS).toString() != QStringLiteral("done")) continue;
    item->setData(ROLE_STATUS, QString());
    changed = true;
  }
  if (changed) file_list->viewport()->update();
}

// Paths are unique in the strip, so the first match is the right item; a result for a file removed
// in the meantime finds none and is dropped. The image becomes a pixmap here because pixmaps
// belong to the GUI thread.
void MainWindow::_thumbnail_ready(const QString& path, const QImage& image) {
  for (int row = 0; row < file_list->count(); ++row) {
    QListWidgetItem* item = file_list->item(row);
    if (item->data(Qt::UserRole).toString() == path) {
      item->setIcon(QIcon(QPixmap::fromImage(image)));
      return;
    }
  }
}

void MainWindow::_thumbnail_failed(const QString& path, const QString& reason) {
  for (int row = 0; row < file_list->count(); ++row) {
    QListWidgetItem* item = file_list->item(row);
    if (item->data(Qt::UserRole).toString() != path) continue;
    item->setData(ROLE_STATUS, QStringLiteral("unreadable"));
    item->setToolTip(path + "\n" + reason);
    file_list->viewport()->update();
    // Failures arrive one by one, so the names are collected and the status is rewritten with the
    // list so far. From the fourth failure on, the text keeps the first three names and adds an
    // ellipsis.
    _unreadable_added << QFileInfo(path).fileName();
    constexpr qsizetype shown_names = 3;
    QString names = QStringList(_unreadable_added.mid(0, shown_names)).join(", ");
    if (_unreadable_added.size() > shown_names) names += QString::fromUtf8(", …");
    lbl_status->setText(trf(QString::fromUtf8("Nicht lesbar: {name} – den Grund zeigt der Tooltip der Datei."),
                            {{"name", names}}));
    return;
  }
}

namespace detail {

// The checks run from the most specific to the most general: a photo's own reason, a video refused
// with a stated reason, any other video failure, and last a sentence that fits any file.
QString read_failure_reason(const std::exception& error) {
  if (const auto* read = dynamic_cast<const ImageReadError*>(&error)) return photo_read_failure_reason(*read);
  if (const auto* open = dynamic_cast<const VideoOpenError*>(&error); open != nullptr && open->refusal()) {
    return QString::fromStdString(*open->refusal());
  }
  if (dynamic_cast<const VideoProcessingError*>(&error) != nullptr ||
      dynamic_cast<const VideoOpenError*>(&error) != nullptr) {
    return vandrell::tr("Das Video lässt sich nicht öffnen oder enthält kein lesbares Bild.");
  }
  return vandrell::tr("Die Datei lässt sich nicht lesen.");
}

QString unreadable_text(const std::exception& error) {
  return vandrell::tr("Diese Datei konnte nicht geladen werden.") + " " + read_failure_reason(error);
}

// An empty result means no fault was found, which also covers a path that is neither image nor
// video. Missing and empty files are told apart first, without decoding; after that the file is
// really read, so this can be slow and is meant for a worker thread.
std::optional<QString> unreadable_reason(const QString& path) {
  const QFileInfo info(path);
  if (!info.exists()) return vandrell::tr("Die Datei gibt es nicht mehr.");
  if (info.isFile() && info.size() == 0) return vandrell::tr("Die Datei ist leer.");
  try {
    if (is_image(platform::to_path(path))) {
      // Both ways of failing are covered: an exception goes to the handlers below, and an empty
      // picture returned without one is reported here.
      if (load_image_bgr(platform::to_path(path)).empty()) return vandrell::tr("Die Datei lässt sich nicht lesen.");
    } else if (is_video(platform::to_path(path))) {
      (void)first_frame(path);
    }
  } catch (const std::exception& error) {
    return read_failure_reason(error);
  } catch (...) {
    return vandrell::tr("Die Datei lässt sich nicht lesen.");
  }
  return std::nullopt;
}

}  // namespace detail

// ---- the shown file ----

void MainWindow::_file_selected(QListWidgetItem* current, QListWidgetItem* previous) {
  // The divider stays where the user left it on each file.
  if (previous != nullptr && _compare_active) {
    const QString left = previous->data(Qt::UserRole).toString();
    if (_masks.count(left)) _splits[left] = preview->split();  // a removed file's set has gone first
  }
  // Everything that belongs to the previous file is dropped before the new one is looked at, so
  // the early returns below leave no playback, preview or picture of it behind.
  _stop_playback();
  _close_video_preview();
  _compare_active = false;
  _pending_scrub.reset();  // asked for on the file shown before
  _loaded_image.reset();
  _shown.clear();
  _shown_exempt.clear();
  _shown_frame_index.reset();
  _video_opening.clear();  // a video still being read for the file shown before is not shown
  // The worker is told to stop but not waited for, so switching files does not block. Forgetting
  // its pointer is enough for `_video_opened` to ignore a result that still arrives.
  if (_video_open_worker) _video_open_worker->cancel();
  _video_open_worker = nullptr;
  preview->set_timeline_marks({});

  if (current == nullptr) {
    preview->editor.set_masks(nullptr);
    preview->clear();
    return;
  }

  const QString path = current->data(Qt::UserRole).toString();
  const QString name = QFileInfo(path).fileName();
  // Bound before loading, and kept when loading fails: the areas stay the file's.
  preview->editor.set_masks(&_masks[path]);

  try {
    if (is_image(platform::to_path(path))) {
      cv::Mat image = load_image_bgr(platform::to_path(path));
      // The path is kept with the picture so its owner is known. Copies of a cv::Mat share their
      // pixels, so this takes no second picture's worth of memory.
      _loaded_image = std::make_pair(path, image);
      preview->set_original(image, false);
    } else if (is_video(platform::to_path(path))) {
      // Read in a worker; the file shows as being read until `_video_opened`.
      // Nothing of the previous file stays on the canvas meanwhile.
      preview->clear();
      const QString reading = trf(QString::fromUtf8("{name} wird gelesen…"), {{"name", name}});
      preview->set_hint(reading);
      lbl_status->setText(reading);
      auto* worker = new VideoOpenWorker(path, _video_opener);
      connect(worker, &VideoOpenWorker::opened, this, &MainWindow::_video_opened);
      // Path and worker together identify the reading that is expected; `_video_opened` compares
      // both before it accepts a result.
      _video_opening = path;
      _video_open_worker = worker;
      worker->start();
      // A video leaves here without its comparison; `_video_opened` restores that once the first
      // frame is there.
      return;
    }
  } catch (const std::exception& error) {
    // Nothing of the previous file may stay on the canvas: strokes made on its
    // picture would land in this file's areas. The areas stay bound.
    _close_video_preview();
    _loaded_image.reset();
    preview->clear();
    const QString text = detail::unreadable_text(error);
    preview->set_hint(text);
    lbl_status->setText(name + ": " + text);
    return;
  }
  _restore_comparison(path, name);
}

void MainWindow::_video_opened() {
  auto* worker = qobject_cast<VideoOpenWorker*>(sender());
  if (worker == nullptr) return;
  // Only the latest reading of the file still shown counts; any other result
  // goes with its worker and is never shown on another file.
  const std::optional<QString> path = _current_path();
  // The path alone is not enough. Going from video A to B and back to A starts two readings of A,
  // and only the worker pointer tells the newer from the cancelled one.
  if (worker != _video_open_worker || _video_opening.isEmpty() || path != worker->path ||
      _video_opening != worker->path)
    return;
  _video_opening.clear();
  _video_open_worker = nullptr;
  const QString name = QFileInfo(worker->path).fileName();
  // Without a video the worker has filled in a failure text instead. The file stays selected and
  // its areas stay bound, but the canvas shows only the reason.
  if (!worker->video) {
    preview->clear();
    preview->set_hint(worker->failure);
    lbl_status->setText(name + ": " + worker->failure);
    return;
  }
  // The preview takes over the opened video, so the worker can go without closing it.
  _video_preview = std::move(worker->video);
  preview->set_original(worker->first, true);
  preview->set_scrub_position(0.0);
  preview->set_video_info(static_cast<double>(_video_preview->frame_count), _video_preview->fps,
                          _video_preview->frame_starts());
  const auto range = _ranges.find(*path);
  // A range chosen earlier for this file comes back; without one the range is reset, so that of
  // another video cannot linger.
  preview->set_range(range != _ranges.end() ? std::optional<FrameRange>(range->second) : std::nullopt);
  _set_video_keys(true);
  _update_timeline_marks();
  _restore_comparison(*path, name);
}

void MainWindow::_restore_comparison(const QString& path, const QString& name) {
  // A file the user detected or edited comes back as its comparison, computed
  // anew (from the detection cache) with the settings of now: the original
  // alone would hide what its export writes.
  // Picked persons are shown as kept, also on a video never detected as a whole.
  const auto picked = _anchors.find(path);
  const bool has_picked = picked != _anchors.end() && !picked->second.empty();
  // Either an automatic detection or at least one picked person counts, but without an engine
  // nothing can be computed and the file is treated as not detected.
  const bool detected = (_auto_state.count(path) || has_picked) && engine;
  // If an analysis and an export are both active, the text names the analysis.
  if (!detected && (_analysis_active || _export_active)) {
    // The detection button waits for the running job; the status says which.
    lbl_status->setText(trf(QString::fromUtf8(_analysis_active
                                                  ? "{name}: noch nicht erkannt – ein Video wird gerade analysiert; "
                                                    "danach lässt sich die KI-Erkennung starten."
                                                  : "{name}: noch nicht erkannt – der Export läuft; danach lässt "
                                                    "sich die KI-Erkennung starten."),
                            {{"name", name}}));
    return;
  }
  if (!detected) {
    lbl_status->setText(not_detected_status(cmb_method->currentData().toString(), name));
    return;
  }
  _compare_active = true;
  _reset_split = false;
  const auto split = _splits.find(path);
  // The divider returns to where `_file_selected` stored it when the file was left, or to the
  // middle at 0.5 for a file without a stored position.
  preview->set_split(split != _splits.end() ? split->second : 0.5);
  lbl_status->setText(vandrell::tr("Vorschau wird erstellt…"));
  _live_refresh();
}

// Also called when the shown file is a photo or nothing is open: the keys, timer and timeline are
// reset in any case, and only the closing depends on an open video. The timer stops first so that
// it cannot fire for a video already closed.
void MainWindow::_close_video_preview() {
  _set_video_keys(false);
  if (_key_scrub_timer != nullptr) _key_scrub_timer->stop();
  preview->set_video_info(0, 0.0);
  preview->set_range(std::nullopt);
  if (_video_preview) {
    _video_preview->close();
    _video_preview.reset();
  }
}

std::optional<QString> MainWindow::_current_path() const {
  const QListWidgetItem* item = file_list != nullptr ? file_list->currentItem() : nullptr;
  if (item == nullptr) return std::nullopt;
  return item->data(Qt::UserRole).toString();
}

MaskSet* MainWindow::_current_masks() {
  // No current file gives null, which callers must handle. Otherwise the lookup creates an empty
  // set if the file has none yet.
  const std::optional<QString> path = _current_path();
  if (!path) return nullptr;
  return &_masks[*path];
}

// ---- thumbnails ----

namespace detail {

cv::Mat first_frame(const QString& path) {
  OpenedVideo video;
  try {
    video = open_video(platform::to_path(path));
  } catch (const VideoOpenError& e) {
    // The opening error is kept nested inside the new one, so its cause can still be reached while
    // callers deal with a single error type.
    std::throw_with_nested(VideoProcessingError(e.refusal() ? QString::fromStdString(*e.refusal())
                                                            : vandrell::tr("Dieses Video konnte nicht geöffnet werden.")));
  }
  // Releases the capture on every way out, including the exceptions below. It is declared after
  // `video` and therefore destroyed before it, while the pointer is still valid.
  struct Release {
    VideoSource* capture;
    ~Release() {
      if (capture != nullptr) capture->release();
    }
  } release{video.capture.get()};
  cv::Mat frame;
  if (video.capture == nullptr || !video.capture->read(frame) || frame.empty()) {
    throw VideoProcessingError(vandrell::tr("Dieses Video konnte nicht geöffnet werden."));
  }
  // Turned before it is returned, so callers measure the picture as it is shown: after a quarter
  // turn, width and height have changed places.
  return apply_rotation(frame, video.rotation);
}

std::pair<int, int> video_thumb_size(int width, int height) {
  if (width <= 0 || height <= 0) return {1, 1};
  // The smaller ratio makes both sides fit. If the bounds were 160 by 120, a 1280 by 640 frame
  // would give 0.125 and 0.1875, hence 160 by 80. The scale is not capped at 1, so tiny videos are
  // enlarged, and a side that rounds down to 0 is raised to 1 because a resize needs a non-empty
  // target.
  const double scale = std::min(static_cast<double>(THUMB_WIDTH) / width, static_cast<double>(THUMB_HEIGHT) / height);
  // Both products are at most the bound, so the casts stay in range.
  return {std::max(1, static_cast<int>(width * scale)), std::max(1, static_cast<int>(height * scale))};
}

// Any failure gives an empty result without a reason; `ThumbnailWorker` then asks
// `unreadable_reason` for one.
std::optional<QImage> thumbnail_image(const QString& path) {
  try {
    cv::Mat small;
    if (is_image(platform::to_path(path))) {
      small = load_thumbnail_bgr(platform::to_path(path), THUMB_WIDTH, THUMB_HEIGHT);
    } else if (is_video(platform::to_path(path))) {
      const cv::Mat frame = first_frame(path);
      const auto [w, h] = video_thumb_size(frame.cols, frame.rows);
      // Area interpolation averages the pixels that fall together, which avoids the jagged
      // patterns of plain sampling when shrinking a large frame.
      cv::resize(frame, small, cv::Size(w, h), 0, 0, cv::INTER_AREA);
    } else {
      return std::nullopt;
    }
    if (small.empty()) return std::nullopt;
    return bgr_to_qimage(small);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace detail

void VideoOpenWorker::run() {
  try {
    // The guard captures its own copy of the flag's pointer instead of `this`, so asking it does
    // not go through the worker object. It turns true once `cancel` has set the flag.
    const ReadGuard guard{[cancelled = _cancelled] { return cancelled->load(); }};
    std::unique_ptr<VideoPreview> opened =
        _opener ? _opener(path, guard) : std::make_unique<VideoPreview>(platform::to_path(path), guard);
    // Nobody waits for it; a read the guard ended is no picture of the file.
    if (_cancelled->load()) return;
    if (!opened) throw VideoProcessingError(vandrell::tr("Dieses Video konnte nicht geöffnet werden."));
    // Opening alone does not prove the video can be shown, so the first frame is read here too,
    // still outside the GUI thread.
    const std::optional<cv::Mat> frame = opened->frame_at(0.0);
    if (!frame || frame->empty()) throw VideoProcessingError(vandrell::tr("Dieses Video konnte nicht geöffnet werden."));
    // Both results are set only after all checks have passed. A filled `video` therefore comes
    // with a usable first frame, and an empty one with a failure text.
    first = *frame;
    video = std::move(opened);
  } catch (const std::exception& error) {
    // No exception may leave a thread's run(), as that would end the program, so all failures turn
    // into text for the window.
    failure = detail::unreadable_text(error);
  } catch (...) {
    failure = vandrell::tr("Diese Datei konnte nicht geladen werden.") + " " +
              vandrell::tr("Die Datei lässt sich nicht lesen.");
  }
  // Sent after success and failure alike, once the result fields are final; only a cancelled
  // reading ends without it.
  emit opened();
}

void ThumbnailWorker::run() {
  for (const QString& path : _paths) {
    // A stop request is noticed between files, so whoever waits for this thread may have to wait
    // for the current file to finish.
    if (isInterruptionRequested()) return;
    if (std::optional<QImage> image = detail::thumbnail_image(path)) {
      emit ready(path, *image);
    } else if (std::optional<QString> reason = detail::unreadable_reason(path)) {
      emit unreadable(path, *reason);
    }
  }
}

}  // namespace vandrell
