#include "ui/dialogs/license_dialog.h"

#include "services/i18n.h"
#include "services/license_manager.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace vandrell {

LicenseDialog::LicenseDialog(QWidget* parent, std::filesystem::path folder)
    : QDialog(parent), _folder(folder.empty() ? licenses_dir() : std::move(folder)) {
  setWindowTitle(vandrell::tr(QString::fromUtf8(u8"Lizenzen – Drittkomponenten")));
  resize(760, 520);

  auto* info = new QLabel(
      vandrell::tr(QString::fromUtf8(u8"Vandrell verwendet folgende Open-Source-Komponenten. Wähle links einen "
                                     u8"Eintrag, um die zugehörige Lizenz zu lesen.")),
      this);
  info->setWordWrap(true);

  _list = new QListWidget(this);
  auto* overview = new QListWidgetItem(vandrell::tr(QString::fromUtf8(u8"Übersicht (THIRD_PARTY_NOTICES)")));
  _list->addItem(overview);
  for (const auto& component : COMPONENTS) {
    auto* item =
        new QListWidgetItem(vandrell::tr(component.name) + QString::fromUtf8(u8" — ") + component.license_name);
    item->setData(Qt::UserRole, QVariant::fromValue(component));
    _list->addItem(item);
  }
  connect(_list, &QListWidget::currentItemChanged, this, &LicenseDialog::_show_item);
  _list->setMinimumWidth(280);
  // Long entries (the image libraries) wrap instead of hiding behind a scroll bar.
  _list->setWordWrap(true);
  _list->setTextElideMode(Qt::ElideNone);
  _list->setSpacing(2);

  _text = new QPlainTextEdit(this);
  _text->setReadOnly(true);

  auto* row = new QHBoxLayout;
  row->addWidget(_list, 1);
  row->addWidget(_text, 2);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(info);
  layout->addLayout(row);
  layout->addWidget(buttons);

  _list->setCurrentRow(0);
}

void LicenseDialog::_show_item(QListWidgetItem* current, QListWidgetItem* /*previous*/) {
  if (!current) return;
  const QVariant data = current->data(Qt::UserRole);
  if (!data.isValid()) {
    _text->setPlainText(read_notices(_folder));
    return;
  }
  const auto component = data.value<ThirdPartyComponent>();
  _text->setPlainText(vandrell::tr(component.name) + "\n" + vandrell::tr("Lizenz:") + " " + component.license_name +
                      "\n" + vandrell::tr("Quelle:") + " " + component.url + "\n\n" + read_license(component, _folder));
}

}  // namespace vandrell
