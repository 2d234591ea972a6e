// The file strip: adding files (by button, drop, paste or folder), their
// thumbnails and marks, removing them, and the file in hand.

#include "ui/files/file_strip.h"

#include "platform/platform.h"
#include "services/file_types.h"
#include "services/i18n.h"
#include "ui/common/window_widgets.h"
#include "ui/common/work_state.h"
#include "ui/files/file_reading.h"
#include "ui/files/file_session.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QStackedWidget>
#include <QUrl>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <set>

namespace vandrell {

namespace {

bool supported(const QString& path) { return is_supported(platform::to_path(path)); }

// Every supported file at any depth below `folder`, by plain character order
// of the whole path text. Unreadable subfolders are passed over.
QStringList supported_files_below(const QString& folder) {
  QStringList found;
  const QDir base(folder);
  // A folder such as "/" already ends in a separator; adding another would give "//a.jpg" for
  // "/a.jpg", and add_files tells duplicates by the exact path text.
  const bool ends_with_separator = folder.endsWith('/') || folder.endsWith(QDir::separator());
  // Hidden files are included. Links to folders are not followed, so a link that points back up
  // cannot make the walk endless.
  QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString found_path = it.next();
    const QString relative = QDir::toNativeSeparators(base.relativeFilePath(found_path));
    const QString joined = ends_with_separator ? folder + relative : folder + QDir::separator() + relative;
    // Unsupported files inside a folder are dropped here without a word; only those handed to
    // add_files directly are reported as skipped.
    if (supported(joined)) found << joined;
  }
  std::sort(found.begin(), found.end());  // code units: upper case before lower case
  return found;
}

}  // namespace

// Makes no widgets: build must run before files are added, removed or cleared, as those methods
// use the list without a null check.
FileStrip::FileStrip(const RoleContext& context, ItemKeeper keep_in_use, QObject* parent)
    : QObject(parent), _ctx(context), _keep_in_use(std::move(keep_in_use)) {}

void FileStrip::build(const Palette& palette) {
  _ui.file_list = new QListWidget;
  _ui.file_list->setObjectName("thumbs");
  _ui.file_list->setViewMode(QListWidget::IconMode);
  _ui.file_list->setIconSize(QSize(90, ThumbnailDelegate::THUMB_H));
  // Short enough that a whole cell stays above the scroll bar in the fixed strip.
  _ui.file_list->setGridSize(QSize(ThumbnailDelegate::CELL_W, ThumbnailDelegate::CELL_H));
  _ui.file_list->setResizeMode(QListWidget::Adjust);
  _ui.file_list->setMovement(QListWidget::Static);
  _ui.file_list->setFlow(QListWidget::LeftToRight);
  _ui.file_list->setWrapping(false);
  _ui.file_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  _ui.file_list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Signal to signal: the list's change of current item is passed on as the strip's own.
  connect(_ui.file_list, &QListWidget::currentItemChanged, this, &FileStrip::current_changed);
  _ui.thumb_delegate = new ThumbnailDelegate(palette, _ui.file_list);
  _ui.file_list->setItemDelegate(_ui.thumb_delegate);
  // Mouse presses arrive at the viewport, not at the list widget, so the filter has to sit there.
  _ui.file_list->viewport()->installEventFilter(this);

  _ui.drop_hint = new QLabel(T("Füge Fotos, Videos oder ganze Ordner hinzu — per Button oder Drag & Drop"));
  _ui.drop_hint->setObjectName("dropHint");
  _ui.drop_hint->setAlignment(Qt::AlignCenter);
  _ui.file_stack = new QStackedWidget;
  // The order of the two pages counts: update_file_stack picks 0 for the hint and 1 for the list.
  _ui.file_stack->addWidget(_ui.drop_hint);
  _ui.file_stack->addWidget(_ui.file_list);
  _ui.file_stack->setFixedHeight(120);
  _ui.btn_add = new QPushButton(T("Dateien hinzufügen"));
  connect(_ui.btn_add, &QPushButton::clicked, this, [this] { choose_files(); });
  _ui.btn_clear_list = new QPushButton(T("Liste leeren"));
  connect(_ui.btn_clear_list, &QPushButton::clicked, this, [this] { ask_clear_files(); });
}

// Brings the state up to date at once, so actions handed over during a job start out right.
void FileStrip::set_add_actions(QAction* add, QAction* paste) {
  _ui.act_add = add;
  _ui.act_paste = paste;
  update_adding();
}

QString FileStrip::adding_held() const {
  // When both run, the export is the reason given. Callers take an empty text as leave to add.
  if (_ctx.work->exporting()) return vandrell::tr("Während eines Exports lassen sich keine Dateien hinzufügen.");
  if (_ctx.work->analysing()) return vandrell::tr("Während einer Analyse lassen sich keine Dateien hinzufügen.");
  return {};
}

void FileStrip::update_adding() {
  const bool held = !adding_held().isEmpty();
  // Pasting stays at hand: Ctrl+V during a job says why nothing is added,
  // where a disabled entry would swallow the keys without a word.
  if (_ui.act_add != nullptr) _ui.act_add->setEnabled(!held);
  // The null checks let this run before build or set_add_actions has supplied its controls.
  if (_ui.btn_add != nullptr) _ui.btn_add->setEnabled(!held);
}

// ---- files and the file strip ----
void FileStrip::add_files(const QStringList& paths) {
  // Every way in waits for the running job, as the button does: a file added
  // now would count towards nothing that runs and only look as if it did.
  if (const QString held = adding_held(); !held.isEmpty()) {
    // The status text changes only if there was something to add; an empty list, as from a
    // cancelled dialog, says nothing.
    bool any = false;
    for (const QString& path : paths) any = any || !path.isEmpty();
    if (any) _ctx.status->setText(held);
    return;
  }
  QStringList expanded;
  for (const QString& path : paths) {
    if (path.isEmpty()) continue;
    if (QFileInfo(path).isDir()) {
      // A folder's files take the folder's place among the given paths, so the order of the call
      // is kept.
      expanded << supported_files_below(path);
    } else {
      expanded << path;
    }
  }

  // Paths already listed, compared as exact text. The insert below both tests and records, so a
  // path given twice in one call is caught too. Duplicates count neither as added nor as skipped:
  // a.jpg, a.jpg and notes.txt give one added, one skipped.
  std::set<QString> known;
  for (int row = 0; row < _ui.file_list->count(); ++row) known.insert(_ui.file_list->item(row)->data(Qt::UserRole).toString());

  QStringList new_paths;
  int added = 0;
  // Starts the names afresh for thumbnail_failed, which collects them as the worker reports.
  _unreadable_added.clear();
  QStringList skipped;
  for (const QString& path : expanded) {
    if (!supported(path)) {
      skipped << QFileInfo(path).fileName();
      continue;
    }
    if (!known.insert(path).second) continue;
    auto* item = new QListWidgetItem(QString());
    // The path is the item's identity: the thumbnail handlers and forget_done find the item by it,
    // not by row, which shifts when files are removed.
    item->setData(Qt::UserRole, path);
    item->setData(ROLE_SELECTED, true);
    item->setData(ROLE_STATUS, QString());
    item->setData(ROLE_NAME, detail::short_name(QFileInfo(path).fileName()));
    item->setToolTip(path);
    item->setTextAlignment(Qt::AlignHCenter | Qt::AlignBottom);
    _ui.file_list->addItem(item);
    new_paths << path;
    ++added;
  }

  if (!new_paths.isEmpty()) {
    // One thread reads this addition's files. Its signals are emitted from that thread and so
    // arrive queued in the strip's thread, where touching list items is allowed.
    auto* worker = new ThumbnailWorker(new_paths, this);
    connect(worker, &ThumbnailWorker::ready, this, &FileStrip::thumbnail_ready);
    connect(worker, &ThumbnailWorker::unreadable, this, &FileStrip::thumbnail_failed);
    connect(worker, &QThread::finished, this, [this, worker] {
      // Struck from the list before the deferred deletion, so thumb_workers() does not hand out a
      // worker that is gone.
      const auto it = std::find(_thumb_workers.begin(), _thumb_workers.end(), worker);
      if (it != _thumb_workers.end()) _thumb_workers.erase(it);
      worker->deleteLater();
    });
    _thumb_workers.push_back(worker);
    worker->start();
  }

  // Only when no file is current, so adding more files leaves the shown one in place.
  if (added > 0 && _ui.file_list->currentRow() < 0) _ui.file_list->setCurrentRow(0);

  update_file_stack();
  // Sent even when every path was skipped or already listed.
  emit export_choice_changed();

  if (!skipped.isEmpty()) {
    // Named, so the user knows which files did not come along; a long list is cut short.
    constexpr qsizetype shown_names = 3;
    // With five files skipped, three names and ", …" appear, while the count in the text still
    // says 5.
    QString names = QStringList(skipped.mid(0, shown_names)).join(", ");
    if (skipped.size() > shown_names) names += QString::fromUtf8(", …");
    _ctx.status->setText(trf("{added} Datei(en) hinzugefügt. {skipped} übersprungen:",
                            {{"added", added}, {"skipped", static_cast<int>(skipped.size())}}) +
                        " " + names + " (" + vandrell::tr("nicht unterstützt") + ")");
  } else if (added > 0) {
    _ctx.status->setText(trf("{added} Datei(en) hinzugefügt.", {{"added", added}}));
  }
}

void FileStrip::choose_files() {
  // Asked before the dialog opens, so nobody picks files in vain; add_files asks again once it
  // closes.
  if (const QString held = adding_held(); !held.isEmpty()) {
    _ctx.status->setText(held);
    return;
  }
  const QString filter = vandrell::tr("Fotos und Videos") +
                         " (*.jpg *.jpeg *.png *.webp *.tif *.tiff *.mp4 *.mov *.avi *.mkv);;" +
                         vandrell::tr("Alle Dateien") + " (*)";
  add_files(QFileDialog::getOpenFileNames(_ctx.window, vandrell::tr("Dateien auswählen"), QString(), filter));
}

void FileStrip::paste_from_clipboard() {
  if (const QString held = adding_held(); !held.isEmpty()) {
    _ctx.status->setText(held);
    return;
  }
  QClipboard* clipboard = QApplication::clipboard();
  const QMimeData* data = clipboard->mimeData();
  // Copied files win over an image on the same clipboard. Only local ones count: if all URLs are
  // remote, the image below is tried instead.
  if (data != nullptr && data->hasUrls()) {
    QStringList paths;
    for (const QUrl& url : data->urls()) {
      if (url.isLocalFile()) paths << url.toLocalFile();
    }
    if (!paths.isEmpty()) {
      add_files(paths);
      return;
    }
  }
  const QImage image = clipboard->image();
  if (image.isNull()) {
    _ctx.status->setText(vandrell::tr("Kein Bild in der Zwischenablage gefunden."));
    return;
  }
  // Made at the first pasted image and kept for later ones. If making it fails it stays empty, and
  // the next paste tries again.
  if (!_paste_folder) {
    if (const QString folder = detail::clipboard_dir(); !folder.isEmpty()) {
      try {
        _paste_folder.emplace(WorkFolder::PastedIn{platform::to_path(folder)});
      } catch (const std::filesystem::filesystem_error&) {
        // Said below: the image could not be saved.
      }
    }
  }
  // No folder and a failed save both end as none and share one message. At 14:05:09 the stem is
  // "Screenshot_140509"; a second paste within that second gets "_2" from save_new_png.
  const std::optional<QString> target =
      !_paste_folder ? std::nullopt
                     : detail::save_new_png(image, platform::from_path(_paste_folder->path()),
                                            "Screenshot_" + QTime::currentTime().toString("HHmmss"));
  if (!target) {
    _ctx.status->setText(vandrell::tr("Das Bild aus der Zwischenablage konnte nicht gespeichert werden."));
    return;
  }
  add_files({*target});
}

void FileStrip::remove_clipboard_files() { _paste_folder.reset(); }

bool FileStrip::eventFilter(QObject* obj, QEvent* event) {
  if (_ui.file_list != nullptr && obj == _ui.file_list->viewport() && event->type() == QEvent::MouseButtonPress) {
    // In viewport coordinates, the same as those of visualItemRect, so the distances below need no
    // mapping.
    const QPoint pos = static_cast<QMouseEvent*>(event)->position().toPoint();
    if (QListWidgetItem* item = _ui.file_list->itemAt(pos)) {
      const QRect rect = _ui.file_list->visualItemRect(item);
      // The manhattan length adds both offsets, so the target is a diamond: 10 across and 6 down
      // is 16 and hits, 10 and 7 misses. The cross is tested before the tick and wins where they
      // overlap.
      if ((pos - _ui.thumb_delegate->x_center(rect)).manhattanLength() <= 16) {
        remove_file(item);
        // `item` may be deleted by now and must not be touched. Returning true keeps the press
        // from the list, which would otherwise select whatever lies there.
        return true;
      }
      if ((pos - _ui.thumb_delegate->check_center(rect)).manhattanLength() <= 18) {
        item->setData(ROLE_SELECTED, !item->data(ROLE_SELECTED).toBool());
        emit export_choice_changed();
        _ui.file_list->viewport()->update();
        return true;
      }
    }
  }
  // Presses elsewhere on a cell go through, and the list makes that item current.
  return QObject::eventFilter(obj, event);
}

void FileStrip::remove_file(QListWidgetItem* item) {
  if (item == nullptr) return;
  // Copied out first, as the item may be deleted further down while the path is still needed.
  const QString path = item->data(Qt::UserRole).toString();
  // The editor must not hold the set that is about to go; the selection
  // handler binds the next file's set when the current item moves on.
  emit file_removing(path, current_path() == path);
  // Comes before takeItem, which can move the current item: handlers of current_changed then find
  // no record for the file that leaves.
  _ctx.session->remove(path);
  // The list gives up ownership here, so from now on either the keeper holds the item or it is
  // deleted below.
  QListWidgetItem* taken = _ui.file_list->takeItem(_ui.file_list->row(item));
  // A running export still writes its status marks to its own items; such an
  // item lives on outside the list until the export ends.
  if (!_keep_in_use || !_keep_in_use(taken)) delete taken;
  update_file_stack();
  emit export_choice_changed();
  if (_ui.file_list->count() == 0) _ctx.status->setText(vandrell::tr(MSG_START_HINT));
}

void FileStrip::clear_files() {
  if (_ctx.work->exporting()) {
    _ui.file_list->selectionModel()->clear();  // the current item becomes none first, as clear() does
    // From the last row up, since taking a row shifts only those after it. Items the keeper
    // accepts are taken out and so escape clear(), which deletes the rest.
    for (int row = _ui.file_list->count() - 1; row >= 0; --row) {
      if (_keep_in_use && _keep_in_use(_ui.file_list->item(row))) _ui.file_list->takeItem(row);
    }
  }
  _ui.file_list->clear();
  // The list is empty by now but the records still exist, so a holder of a set from editor_masks
  // can let go before the session destroys it.
  emit files_clearing();
  _ctx.session->clear();
  update_file_stack();
  emit export_choice_changed();
  // Nothing said of the files that were shown holds any more.
  _ctx.status->setText(vandrell::tr(MSG_START_HINT));
}

void FileStrip::ask_clear_files() {
  if (_ctx.work->exporting() && _ui.file_list->count() > 0) {
    // No is the default, and closing the box without choosing counts as No, so only a plain Yes
    // empties the list during an export.
    const auto answer = QMessageBox::question(
        _ctx.window, QString::fromUtf8(APP_NAME),
        vandrell::tr("Ein Export läuft noch. Die Liste trotzdem leeren? Der Export läuft mit seinen Dateien weiter."),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes) return;
  }
  clear_files();
}

void FileStrip::forget_done(const std::optional<QString>& path) {
  bool changed = false;
  for (int row = 0; row < _ui.file_list->count(); ++row) {
    QListWidgetItem* item = _ui.file_list->item(row);
    if (path && item->data(Qt::UserRole).toString() != *path) continue;
    const QString status = item->data(ROLE_STATUS).toString();
    // Other marks stay: "unreadable" speaks of the file itself, not of an export that new settings
    // have overtaken.
    if (status != QStringLiteral("done") && status != QStringLiteral("unchanged")) continue;
    item->setData(ROLE_STATUS, QString());
    changed = true;
  }
  if (changed) _ui.file_list->viewport()->update();
}

// The file may have been removed while its thumbnail was read; then no row matches and the image
// is dropped. The pixmap is made here rather than in the worker because pixmaps belong to the GUI
// thread.
void FileStrip::thumbnail_ready(const QString& path, const QImage& image) {
  for (int row = 0; row < _ui.file_list->count(); ++row) {
    QListWidgetItem* item = _ui.file_list->item(row);
    if (item->data(Qt::UserRole).toString() == path) {
      item->setIcon(QIcon(QPixmap::fromImage(image)));
      return;
    }
  }
}

void FileStrip::thumbnail_failed(const QString& path, const QString& reason) {
  for (int row = 0; row < _ui.file_list->count(); ++row) {
    QListWidgetItem* item = _ui.file_list->item(row);
    // As with a ready thumbnail, a file no longer listed is passed over, so its name does not
    // reach the status text either.
    if (item->data(Qt::UserRole).toString() != path) continue;
    item->setData(ROLE_STATUS, QStringLiteral("unreadable"));
    item->setToolTip(path + "\n" + reason);
    _ui.file_list->viewport()->update();
    // Names gather over the worker's reports and the text is rebuilt each time: the fourth failure
    // shows the first three names and ", …".
    _unreadable_added << QFileInfo(path).fileName();
    constexpr qsizetype shown_names = 3;
    QString names = QStringList(_unreadable_added.mid(0, shown_names)).join(", ");
    if (_unreadable_added.size() > shown_names) names += QString::fromUtf8(", …");
    _ctx.status->setText(trf(QString::fromUtf8("Nicht lesbar: {name} – den Grund zeigt der Tooltip der Datei."),
                            {{"name", names}}));
    return;
  }
}

// ---- the start page, the file in hand ----

void FileStrip::update_file_stack() { _ui.file_stack->setCurrentIndex(_ui.file_list->count() > 0 ? 1 : 0); }

// Also answers before build, with none, as it does when no item is current.
std::optional<QString> FileStrip::current_path() const {
  const QListWidgetItem* item = _ui.file_list != nullptr ? _ui.file_list->currentItem() : nullptr;
  if (item == nullptr) return std::nullopt;
  return item->data(Qt::UserRole).toString();
}

// A snapshot of pointers the list still owns: removing a file or clearing may delete the items
// behind them.
std::vector<QListWidgetItem*> FileStrip::items() const {
  std::vector<QListWidgetItem*> all;
  if (_ui.file_list == nullptr) return all;
  all.reserve(static_cast<size_t>(_ui.file_list->count()));
  for (int row = 0; row < _ui.file_list->count(); ++row) all.push_back(_ui.file_list->item(row));
  return all;
}

void FileStrip::repaint_marks() {
  if (_ui.file_list != nullptr) _ui.file_list->viewport()->update();
}

// Null both without a current file and for one nothing was kept of yet. The pointer leads into the
// session's record and ends with it.
const MaskSet* FileStrip::current_masks() const {
  const std::optional<QString> path = current_path();
  if (!path) return nullptr;
  const FileState* file = _ctx.session->find(*path);
  return file != nullptr ? &file->masks : nullptr;
}

}  // namespace vandrell
