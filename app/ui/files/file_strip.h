#pragma once
// The file strip under the work area: the files added (by button, drop,
// paste or folder), their thumbnails and marks, the tick that selects a file
// for export and the cross that removes it, and which file is shown.

#include "services/work_folder.h"
#include "ui/common/role_context.h"
#include "ui/common/theme.h"
#include "ui/common/window_values.h"
#include "ui/files/thumbnail_worker.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

class QAction;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QStackedWidget;

namespace vandrell {

class ThumbnailDelegate;
struct MaskSet;

class FileStrip : public QObject {
  Q_OBJECT

 public:
  struct Controls {
    QListWidget* file_list = nullptr;
    ThumbnailDelegate* thumb_delegate = nullptr;
    QLabel* drop_hint = nullptr;
    QStackedWidget* file_stack = nullptr;  // the start page or the strip
    QPushButton* btn_add = nullptr;
    QPushButton* btn_clear_list = nullptr;
    // The File menu's entries that add files; the window makes them.
    QAction* act_add = nullptr;
    QAction* act_paste = nullptr;
  };

  // Takes over an item the strip lets go of while other work still names it
  // (an export writing its marks); false: nothing names it, the strip deletes it.
  using ItemKeeper = std::function<bool(QListWidgetItem*)>;

  FileStrip(const RoleContext& context, ItemKeeper keep_in_use, QObject* parent);

  void build(const Palette& palette);
  const Controls& ui() const { return _ui; }
  void set_add_actions(QAction* add, QAction* paste);

  // Why files cannot be added now (an export or an analysis runs, which the
  // button and the menu wait for); empty when they can.
  QString adding_held() const;
  // The button and the menu entries that add files follow adding_held.
  void update_adding();

  void add_files(const QStringList& paths);
  void choose_files();
  void paste_from_clipboard();
  // Removes the images the clipboard gave this run, with their folder.
  void remove_clipboard_files();
  void clear_files();
  // The list's clear command: asks first while an export runs, which goes on with its own files.
  void ask_clear_files();
  // The "done" or "unchanged" mark of `path`'s item, of every item for none, goes: its export no longer matches what is set.
  void forget_done(const std::optional<QString>& path);
  void remove_file(QListWidgetItem* item);
  void update_file_stack();
  void thumbnail_ready(const QString& path, const QImage& image);
  void thumbnail_failed(const QString& path, const QString& reason);

  std::optional<QString> current_path() const;
  // The items of the list, in list order.
  std::vector<QListWidgetItem*> items() const;
  // Their marks are drawn anew.
  void repaint_marks();
  // The areas of the file shown, none without one.
  const MaskSet* current_masks() const;

  // The thumbnail readers still at work.
  const std::vector<ThumbnailWorker*>& thumb_workers() const { return _thumb_workers; }

  bool eventFilter(QObject* obj, QEvent* event) override;

 signals:
  // The file shown moved on (none: no file).
  void current_changed(QListWidgetItem* current, QListWidgetItem* previous);
  // `path` is about to leave the list, its record still kept; `shown`: it is the file shown.
  void file_removing(const QString& path, bool shown);
  // Every file is about to leave the list.
  void files_clearing();
  // The files an export would take changed: files came or went, or a tick changed.
  void export_choice_changed();

 private:
  RoleContext _ctx;
  ItemKeeper _keep_in_use;
  Controls _ui;
  std::vector<ThumbnailWorker*> _thumb_workers;
  // Clipboard images this run saved; removed when the window closes.
  // This run's pasted images, in a folder of their own that a later start
  // removes when this run was killed.
  std::optional<WorkFolder> _paste_folder;
  // Names of the files of the latest addition found unreadable.
  QStringList _unreadable_added;
};

}  // namespace vandrell
