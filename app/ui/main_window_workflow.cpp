// What the window's shell asks of the file workflow: whether the file area
// shows the start page or the files, whether there is an export folder to
// open, and the video keys and time-range actions, on only while a video is shown.

#include "ui/main_window.h"

#include "ui/main_window_widgets.h"

#include <QAction>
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
  // Space plays from anywhere in the window; the guard leaves it to a text
  // field, and to a control the user reached with Tab.
  new SpaceKeyGuard(this);
  auto* play = make(Qt::Key_Space, [this] { _toggle_play(); }, false);
  return {
      play,
      make(Qt::Key_Left, [this] { _step_video(-1); }, true),
      make(Qt::Key_Right, [this] { _step_video(1); }, true),
      make(Qt::Key_Up, [this] { _jump_video(1); }, true),
      make(Qt::Key_Down, [this] { _jump_video(-1); }, true),
  };
}

void MainWindow::_set_video_keys(bool enabled) {
  for (QShortcut* shortcut : _video_keys) shortcut->setEnabled(enabled);
  for (QAction* action : _range_actions) action->setEnabled(enabled);
}

}  // namespace vandrell
