// What the window's shell asks of the file workflow: whether the file area
// shows the start page or the files, whether there is an export folder to
// open, and the video keys and time-range actions, on only while a video is shown.

#include "ui/main_window.h"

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
  // Space plays only from the canvas (the timeline is part of it): anywhere
  // else it belongs to the focused control, a check box or a button.
  auto* play = new QShortcut(QKeySequence(Qt::Key_Space), preview);
  play->setContext(Qt::WidgetShortcut);
  play->setAutoRepeat(false);
  play->setEnabled(false);
  connect(play, &QShortcut::activated, this, [this] { _toggle_play(); });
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
