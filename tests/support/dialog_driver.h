#pragma once
// Answers the modal dialogs a widget test opens, polling the top-level
// widgets: a message box is recorded and closed, a folder dialog is answered,
// any other dialog goes to `on_dialog` or is rejected.

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QMetaObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

namespace vandrell::testing {

class DialogDriver {
 public:
  DialogDriver() {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start();
  }

  // Every message box's text and format, in the order they came.
  QStringList texts;
  std::vector<Qt::TextFormat> formats;
  // How each message box's text answers the mouse (selectable or not).
  std::vector<Qt::TextInteractionFlags> interactions;
  // The button a message box is answered with; without it (or when the box
  // has no such button) its escape button, else its first.
  std::optional<QMessageBox::StandardButton> answer;
  // A dialog that is no message box, a folder dialog included, when set.
  std::function<void(QDialog&)> on_dialog;
  // The folder a folder dialog is answered with; empty: the dialog is rejected.
  QString folder;
  // The folder each folder dialog opened in.
  QStringList start_dirs;

 private:
  void poll() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<QDialog*>(w);
      if (dialog == nullptr || !dialog->isVisible()) continue;
      if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
        texts << box->text();
        formats.push_back(box->textFormat());
        interactions.push_back(box->textInteractionFlags());
        QAbstractButton* button = answer ? box->button(*answer) : nullptr;
        if (button == nullptr) button = box->escapeButton();
        if (button == nullptr) button = box->buttons().value(0);
        button->click();
      } else if (on_dialog) {
        on_dialog(*dialog);
      } else if (auto* files = qobject_cast<QFileDialog*>(dialog)) {
        start_dirs << files->directory().absolutePath();
        if (folder.isEmpty()) {
          files->reject();
        } else {
          files->setDirectory(folder);
          files->selectFile(folder);
          QMetaObject::invokeMethod(files, "accept");
        }
      } else {
        dialog->reject();
      }
    }
  }

  QTimer timer_;
};

}  // namespace vandrell::testing
