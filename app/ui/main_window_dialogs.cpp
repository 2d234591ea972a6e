// The Help menu's windows: the about box, the licence notices, the legal
// texts and the manual update check.

#include "ui/main_window.h"

#include "services/i18n.h"
#include "ui/license_dialog.h"
#include "ui/system_texts.h"

#include <QAction>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace vandrell {

namespace {

// Builds its dialogs on the stack and runs them modally, so they end with the call that opened
// them; only the update check goes on after its call, in a worker. A legal text passes from
// legal_file, which picks the path, through legal_text, which reads it, to the read-only view in
// _show_legal. _check_updates and _update_result are two halves of one action: the first locks the
// menu entry, the second unlocks it and shows the outcome.
QString app_name() { return QString::fromUtf8(APP_NAME); }

}  // namespace

namespace detail {

QString legal_dir() {
  return QString::fromStdString((install_root() / "app" / "legal").string());
}

const std::vector<LegalDocument>& legal_documents() {
  // Each one with its English twin, so an English interface stays English.
  static const std::vector<LegalDocument> docs = {
      {"Impressum", "Impressum", "impressum.txt", true},
      {"Datenschutz", "Datenschutzerklärung", "datenschutz.txt", true},
      {"Lizenzbedingungen", "Lizenzbedingungen (EULA)", "lizenzbedingungen.txt", true},
  };
  return docs;
}

// Only the English twin is checked for existence; the plain path is returned unchecked, and
// legal_text deals with a file that is not there. With language "en", impressum.txt becomes
// impressum_en.txt if that exists, else it stays impressum.txt.
QString legal_file(const QString& dir, const QString& filename, bool translatable, const QString& language) {
  const QDir folder(dir);
  if (translatable && language == "en") {
    const QFileInfo info(filename);
    const QString suffix = info.suffix();
    // completeBaseName drops only the last suffix, so a.b.txt gives a.b_en.txt; a name without a
    // suffix gets no trailing dot.
    const QString twin = info.completeBaseName() + "_en" + (suffix.isEmpty() ? QString() : "." + suffix);
    if (QFileInfo::exists(folder.filePath(twin))) return folder.filePath(twin);
  }
  return folder.filePath(filename);
}

QString legal_text(const QString& dir, const QString& filename, bool translatable, const QString& language) {
  QFile file(legal_file(dir, filename, translatable, language));
  if (file.open(QIODevice::ReadOnly)) {
    const QByteArray bytes = file.readAll();
    // Bytes that are not UTF-8 show as replacement characters rather than hiding the document.
    if (file.error() == QFileDevice::NoError) return QString::fromUtf8(bytes);
  }
  return trf(QString::fromUtf8("Die Datei {filename} wurde nicht gefunden."), {{"filename", filename}});
}

QString update_question(const UpdateInfo& info) {
  QString text = trf(QString::fromUtf8("Version {new} ist verfügbar (installiert: {current})."),
                     {{"new", info.version}, {"current", APP_VERSION}});
  if (!info.notes.isEmpty()) text += "\n\n" + T("Neu in dieser Version:") + "\n" + info.notes;
  text += "\n\n" + T("Download-Seite jetzt öffnen?");
  return text;
}

}  // namespace detail

void MainWindow::_show_about() {
  const QString title = T("Über Vandrell");
  const QString description = about_description(engine.get());
  // The tags make the box render rich text, so the description is read as markup too.
  const QString text = QStringLiteral("<b>") + app_name() + " " + QString::fromUtf8(APP_VERSION) +
                       QStringLiteral("</b><br><br>") + description;
  QMessageBox::about(this, title, text);
}

void MainWindow::_show_licenses() {
  LicenseDialog dialog(this);
  apply_titlebar(&dialog, palette_now);
  dialog.exec();
}

void MainWindow::_show_legal(const QString& title, const QString& filename, bool translatable) {
  const QString text = detail::legal_text(detail::legal_dir(), filename, translatable, current_language());
  QDialog dialog(this);
  dialog.setWindowTitle(title);
  dialog.resize(640, 560);
  auto* layout = new QVBoxLayout(&dialog);
  // Created without a parent; adding it to the dialog's layout makes the dialog its owner, which
  // deletes it on return.
  auto* view = new QPlainTextEdit;
  view->setReadOnly(true);
  view->setPlainText(text);
  layout->addWidget(view);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  auto* close = new QPushButton(T("Schließen"));
  close->setObjectName("primary");
  connect(close, &QPushButton::clicked, &dialog, &QDialog::accept);
  row->addWidget(close);
  layout->addLayout(row);
  apply_titlebar(&dialog, palette_now);
  dialog.exec();
}

void MainWindow::_check_updates() {
  // Stays disabled until _update_result, so this entry cannot start a second check that would
  // overwrite _update_worker.
  act_update->setEnabled(false);
  lbl_status->setText(T("Suche nach Updates…"));
  _update_worker = new UpdateWorker(this);
  connect(_update_worker, &UpdateWorker::result, this, &MainWindow::_update_result);
  _update_worker->start();
}

void MainWindow::_update_result(const OptionalUpdate& info, const QString& error) {
  // Restored before any message box opens, so all three outcomes (error, up to date, new version)
  // leave the entry usable.
  act_update->setEnabled(true);
  lbl_status->setText(QString());
  if (!error.isEmpty()) {
    QMessageBox::warning(this, app_name(), error);
    return;
  }
  if (!info) {
    QMessageBox::information(this, app_name(),
                             trf(QString::fromUtf8("Du bist auf dem neuesten Stand (Version {version})."),
                                 {{"version", APP_VERSION}}));
    return;
  }
  // The notes come from the server: shown as plain text, never as markup.
  QMessageBox box(QMessageBox::Question, app_name(), detail::update_question(*info), QMessageBox::Yes | QMessageBox::No,
                  this);
  box.setTextFormat(Qt::PlainText);
  // No, Escape or closing the box opens nothing.
  if (box.exec() == QMessageBox::Yes) QDesktopServices::openUrl(QUrl(info->url));
}

}  // namespace vandrell
