#pragma once
// The application's one window. It builds its roles (the settings column,
// the engine, the file strip, the canvas and the shown video, person
// picking, the export and the Help menu), lays their controls out, builds the
// menus, wires the roles' signals and ends their workers when it closes.

#include "ui/common/work_state.h"
#include "ui/preview/canvas_state.h"
#include "ui/shell/window_parts.h"

#ifndef Q_MOC_RUN
#include "services/settings.h"
#include "ui/common/window_values.h"
#include "ui/common/window_workers.h"
#endif

#include <QMainWindow>
#include <QSize>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

class QActionGroup;
class QDragEnterEvent;
class QDropEvent;

namespace vandrell {

class FileSession;
class HelpMenu;

namespace detail {
// max(920, min(1460, w - 40)) x max(560, min(820, h - 80)); 1460 x 820 without an area.
QSize initial_window_size(const std::optional<QSize>& available);
}  // namespace detail

// What the window takes from where it runs.
struct WindowOptions {
  // Installed as a package (a Store installation, which updates itself):
  // no update check of its own. None: as the platform answers.
  std::optional<bool> packaged;
};

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(WindowOptions options = {});
  ~MainWindow() override;

  // Closes as a stop by the system asks: without the question about a
  // running export, which is cancelled and waited for like at any close.
  void close_without_asking();

  // The roles, for the tests and the screenshot gallery that drive them as the window does.
  const WindowParts& parts() const { return p_; }
  HelpMenu& help() const { return *_help; }
  QActionGroup* theme_group() const { return _theme_group; }
  QActionGroup* language_group() const { return _lang_group; }

  void set_theme(const QString& mode);
  // "Standardeinstellungen wiederherstellen": the defaults stored and shown, the theme included.
  void restore_defaults();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void _build_menu();
  void _build_file_menu();
  void _build_settings_menu();
  void _build_video_menu();
  void _build_ui();
  // The roles' announcements and the session's changes, connected to the roles that follow them.
  void _connect_roles();
  void _apply_style();
  // Tells every worker to stop and waits for all of them until the one
  // deadline of the window's end, set by the first call (a close, else the
  // window's end) and kept while some still run. Whether all ended.
  bool _end_workers();

  WindowOptions _options;
  WorkState _work;
  CanvasState _canvas;
  WindowParts p_;
  std::unique_ptr<FileSession> _session;
  HelpMenu* _help = nullptr;
  QActionGroup* _theme_group = nullptr;
  QActionGroup* _lang_group = nullptr;
  bool _close_unasked = false;
  std::optional<detail::WorkersEnd> _workers_end;
};

}  // namespace vandrell
