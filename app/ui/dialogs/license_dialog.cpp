#include "ui/dialogs/license_dialog.h"

#include "services/i18n.h"
#include "services/license_manager.h"

#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace vandrell {

namespace detail {

bool keeps_its_line_breaks(const QString& text) {
  int lines = 0;
  int long_lines = 0;
  for (const QStringView line : QStringView(text).split(u'\n')) {
    if (line.trimmed().isEmpty()) continue;
    ++lines;
    if (line.size() > 100) ++long_lines;
  }
  // Broken by hand at about 80 characters, but for a stray long line (a path, a URL).
  return lines >= 3 && long_lines * 20 <= lines;
}

}  // namespace detail

LicenseDialog::LicenseDialog(QWidget* parent, std::filesystem::path folder)
    : QDialog(parent), _folder(folder.empty() ? licenses_dir() : std::move(folder)) {
  setWindowTitle(vandrell::tr(QString::fromUtf8(u8"Lizenzen – Drittkomponenten")));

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
  _fixed_font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  _fixed_font.setPointSizeF(std::max(8.0, font().pointSizeF() - 1.0));

  auto* row = new QHBoxLayout;
  row->addWidget(_list, 1);
  row->addWidget(_text, 2);

  // Wide enough that a licence's lines of about 80 characters fit unwrapped
  // beside the list, within the screen; narrower, they wrap.
  // Measured as the pane shows it: the window's style sheet sets the size.
  _text->setFont(_fixed_font);
  _text->ensurePolished();
  const int text_w = _text->fontMetrics().horizontalAdvance(QString(82, QLatin1Char('0'))) + 40;
  int width = std::max(760, text_w * 3 / 2 + 40);
  if (const QScreen* screen = parent != nullptr ? parent->screen() : QGuiApplication::primaryScreen())
    width = std::min(width, std::max(760, screen->availableGeometry().width() - 80));
  resize(width, 560);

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
  QString text;
  if (!data.isValid()) {
    text = read_notices(_folder);
  } else {
    const auto component = data.value<ThirdPartyComponent>();
    text = vandrell::tr(component.name) + "\n" + vandrell::tr("Lizenz:") + " " + component.license_name + "\n" +
           vandrell::tr("Quelle:") + " " + component.url + "\n\n" + read_license(component, _folder);
  }
  // A licence broken by hand is shown with its breaks in a fixed-width font;
  // a text of long lines (the overview) in the dialog's font. Both wrap to
  // the pane, so that a stray long line (a preamble, a path) or a narrow
  // screen never hides text behind a sideways scroll.
  const bool own_breaks = detail::keeps_its_line_breaks(text);
  _text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  _text->setFont(own_breaks ? _fixed_font : font());
  _text->setPlainText(text);
}

}  // namespace vandrell
