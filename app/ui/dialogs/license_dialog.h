#pragma once
// The notices of the open-source components: a list on the left, the chosen
// notice or licence text on the right.

#include <QDialog>

#include <filesystem>

class QListWidget;
class QListWidgetItem;
class QPlainTextEdit;

namespace vandrell {

class LicenseDialog : public QDialog {
  Q_OBJECT

 public:
  // The notices and licences are read from `folder` (licenses_dir() unless given).
  explicit LicenseDialog(QWidget* parent = nullptr, std::filesystem::path folder = {});

  QListWidget* list() const { return _list; }
  QPlainTextEdit* text_view() const { return _text; }

 private:
  void _show_item(QListWidgetItem* current, QListWidgetItem* previous);

  std::filesystem::path _folder;
  QListWidget* _list;
  QPlainTextEdit* _text;
};

}  // namespace vandrell
