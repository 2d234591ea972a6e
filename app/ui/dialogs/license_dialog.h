#pragma once
// The notices of the open-source components: a list on the left, the chosen
// notice or licence text on the right.

#include <QDialog>
#include <QFont>
#include <QString>

#include <filesystem>

class QListWidget;
class QListWidgetItem;
class QPlainTextEdit;

namespace vandrell {

namespace detail {
// Whether `text` is laid out in lines of its own, as a licence file broken at
// about 80 characters is (a few longer lines aside): such a text is shown
// unwrapped; one of long lines wraps to the pane.
bool keeps_its_line_breaks(const QString& text);
}  // namespace detail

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
  QFont _fixed_font;
};

}  // namespace vandrell
