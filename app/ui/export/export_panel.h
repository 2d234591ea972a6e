#pragma once
// The export: the buttons that export the ticked files or all of them, the
// two photo settings beside them, the running batch on its worker with its
// progress and the files' marks, its cancel, and the folder it wrote to.

#include "ui/common/role_context.h"
#include "ui/common/window_values.h"
#include "ui/export/export_worker.h"

#include <QListWidgetItem>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <set>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QListWidgetItem;
class QPushButton;

namespace vandrell {

class EngineHost;
struct FileState;
class FileStrip;
class SettingsPanel;

namespace detail {
// Whether an export would write the file as it is: no class is detected for
// it (none ticked in `settings`, or the file was treated by hand only) and it
// has no rectangle or paint stroke of its own. `file` none: an untouched file.
bool nothing_to_anonymise(const Settings& settings, const FileState* file);
}  // namespace detail

class ExportPanel : public QObject {
  Q_OBJECT

 public:
  struct Controls {
    QPushButton* btn_open_export_dir = nullptr;
    QPushButton* btn_export = nullptr;
    QPushButton* btn_export_all = nullptr;
    QPushButton* btn_cancel = nullptr;
    QCheckBox* chk_metadata = nullptr;
    QPushButton* btn_metadata_info = nullptr;
    QComboBox* cmb_image_quality = nullptr;
    QLabel* lbl_image_quality = nullptr;
    QPushButton* btn_image_quality_info = nullptr;
  };

  // Shows a folder in the file manager; false when nothing took the request.
  using FolderOpener = std::function<bool(const QString& folder)>;

  // Exports the files of `strip` with `panel`'s settings on `engine`'s network.
  ExportPanel(const RoleContext& context, FileStrip& strip, SettingsPanel& panel, EngineHost& engine, QObject* parent);

  void build(const Settings& settings);
  const Controls& ui() const { return _ui; }

  // The two photo settings beside the export buttons, as they are set, and set
  // as a user would (their handlers run).
  bool keep_metadata() const;
  QString image_quality() const;
  void show_photo_settings(bool keep_metadata, const QString& image_quality);

  QStringList selected_paths() const;
  void update_export_buttons();
  void update_open_export_dir();
  void open_export_dir();
  // How the export folder is shown (by default, by the desktop's file manager).
  void set_folder_opener(FolderOpener opener) { _folder_opener = std::move(opener); }
  void export_selected();
  void export_all();
  void start_export(const QStringList& paths);
  // The files of `paths` an export would write as they are.
  QStringList unchanged_paths(const QStringList& paths);
  // Asks once whether to export `unchanged` of `total` files that would be
  // written as they are; whether the user goes on.
  bool confirm_unchanged(int unchanged, int total);
  // The export of `paths` begins: the strip's items of the files are its own, in
  // file order (none for a file not in the strip), their marks cleared, and the export is on.
  void mark_export_items(const QStringList& paths);
  // The items the latest export marks, in file order.
  const std::vector<QListWidgetItem*>& export_items() const { return _export_items; }
  bool export_running() const;
  void cancel_export();
  // The window is busy while an export or an analysis runs.
  void set_busy(bool busy);
  void export_file_started(int index, const QString& name);
  void export_file_progress(qint64 frame, qint64 total);
  void export_file_done(int index, const QString& target, bool first_page_only = false, qint64 damaged_frames = 0,
                         int video_tracks_left_out = 0);
  void export_file_failed(int index, const QString& message);
  void export_all_done(int ok, int failed, bool cancelled);
  void export_ended();

  bool active() const { return _export_active; }
  ExportWorker* worker() const { return _export_worker; }
  // Keeps an item the strip lets go of while the running export still names
  // it, released when the export ends; false: the export does not name it.
  bool keep_if_held(QListWidgetItem* item);
  const std::vector<std::unique_ptr<QListWidgetItem>>& removed_items() const { return _removed_export_items; }

 signals:
  // The window's long work began (`starting`) or one part of it ended; `busy`: some still runs.
  void busy_changed(bool starting, bool busy);
  // The export's end is handled: its marks, its status line and its controls are final.
  void export_finished();
  // The cancel button was pressed: whatever long work runs besides the export ends too.
  void cancel_requested();

 private:
  // The item of a file index of the latest export while it is still that file's item in the strip.
  QListWidgetItem* _export_item(int index) const;

  RoleContext _ctx;
  FileStrip& _strip;
  SettingsPanel& _panel;
  EngineHost& _engine;
  Controls _ui;
  FolderOpener _folder_opener;
  ExportWorker* _export_worker = nullptr;
  bool _export_active = false;
  // The running export was told to stop: a file it still reports as started does not name itself any more.
  bool _cancel_requested = false;
  std::vector<QListWidgetItem*> _export_items;
  // The paths of the latest export, in export order.
  QStringList _export_paths;
  // Notes of the latest export's files, repeated in its closing status line.
  QStringList _export_notes;
  // The latest export's files treated by hand only (no automatic detection), and how many of them were written.
  std::set<QString> _export_manual_only;
  int _export_manual_done = 0;
  // The latest export's files with nothing to anonymise, and how many of them were written.
  std::set<QString> _export_unchanged;
  int _export_unchanged_done = 0;
  // Items removed from the strip while the running export still named them; released when it ends.
  std::vector<std::unique_ptr<QListWidgetItem>> _removed_export_items;
};

}  // namespace vandrell
