#pragma once
// The notices of the open-source components: a list on the left, the chosen
// notice or licence text on the right.

#include <QDialog>

class QListWidget;
class QListWidgetItem;
class QPlainTextEdit;

namespace vandrell {

class LicenseDialog : public QDialog {
  Q_OBJECT

 public:
  explicit LicenseDialog(QWidget* parent = nullptr);

  QListWidget* list() const { return _list; }
  QPlainTextEdit* text_view() const { return _text; }

 private:
  void _show_item(QListWidgetItem* current, QListWidgetItem* previous);

  QListWidget* _list;
  QPlainTextEdit* _text;
};

}  // namespace vandrell
