// The Help menu's windows: the about box, the licence notices, the legal
// texts and the manual update check.

#include "ui/shell/help_menu.h"

#include "services/i18n.h"
#include "ui/common/system_texts.h"
#include "ui/common/window_widgets.h"
#include "ui/dialogs/howto.h"
#include "ui/dialogs/license_dialog.h"
#include "ui/settings/engine_host.h"
#include "ui/settings/settings_panel.h"

#include <QAction>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace vandrell {

namespace {

// Fills the Help menu with actions and opens a dialog, a web page or a mail draft when one is
// triggered. build must run before check_updates, because it creates the action which
// check_updates disables and update_result enables again. A legal entry passes its record to
// show_legal, which resolves the folder, the file for the current language and its text in turn.
// The update check runs through a worker whose result signal ends in update_result. Dialogs take
// their palette from the settings panel and their parent window and status line from the shared
// context.
QString app_name() { return QString::fromUtf8(APP_NAME); }

}  // namespace

// Derived from WEBSITE_DOMAIN, so the mail link in build follows a change of the domain.
QString contact_email() { return QStringLiteral("kontakt@") + QString::fromUtf8(WEBSITE_DOMAIN); }

namespace detail {

// Existence is not checked here; a missing folder surfaces in legal_text, when the file cannot be
// opened.
QString legal_dir() {
  return QString::fromStdString((install_root() / "app" / "legal").string());
}

// The list must keep its static lifetime: build's menu actions hold references to its elements and
// use them long after this call.
const std::vector<LegalDocument>& legal_documents() {
  // Each one with its English twin, so an English interface stays English.
  static const std::vector<LegalDocument> docs = {
      {"Impressum", "Impressum", "impressum.txt", true},
      {"Datenschutz", "Datenschutzerklärung", "datenschutz.txt", true},
      {"Lizenzbedingungen", "Lizenzbedingungen (EULA)", "lizenzbedingungen.txt", true},
  };
  return docs;
}

// Picks the English twin only if it exists on disk, otherwise the name as given. With language
// "en", "impressum.txt" becomes "impressum_en.txt"; a name without a suffix just gains "_en". The
// returned path itself may not exist, which legal_text handles.
QString legal_file(const QString& dir, const QString& filename, bool translatable, const QString& language) {
  const QDir folder(dir);
  if (translatable && language == "en") {
    const QFileInfo info(filename);
    const QString suffix = info.suffix();
    const QString twin = info.completeBaseName() + "_en" + (suffix.isEmpty() ? QString() : "." + suffix);
    if (QFileInfo::exists(folder.filePath(twin))) return folder.filePath(twin);
  }
  return folder.filePath(filename);
}

QString legal_text(const QString& dir, const QString& filename, bool translatable, const QString& language) {
  QFile file(legal_file(dir, filename, translatable, language));
  // A failed open and a read that breaks off both fall through to the message below, so a
  // truncated legal text is never shown as if it were complete.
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
  // The notes are appended after trf has filled its placeholders, so braces inside them are not
  // taken for placeholders. Empty notes drop the heading too.
  if (!info.notes.isEmpty()) text += "\n\n" + T("Neu in dieser Version:") + "\n" + info.notes;
  text += "\n\n" + T("Download-Seite jetzt öffnen?");
  return text;
}

}  // namespace detail

HelpMenu::HelpMenu(const RoleContext& context, SettingsPanel& panel, const EngineHost& engine, QObject* parent)
    : QObject(parent), _ctx(context), _panel(panel), _engine(engine) {}

void HelpMenu::build(QMenu* menu, bool packaged) {
  auto* act_howto = new QAction(T("Anleitung"), this);
  connect(act_howto, &QAction::triggered, this,
          [this] {
            // Collecting first makes the guide match the controls as they stand now; it also
            // writes the settings file if they changed.
            const Settings s = _panel.collect_settings();
            show_howto(_ctx.window, _panel.palette(), detection_runtime_text(_engine.engine().get()),
                       GuideFacts{s.seek_seconds, s.method == QStringLiteral("blur")});
          });
  menu->addAction(act_howto);
  menu->addSeparator();
  auto* act_web = new QAction(
      vandrell::tr(QStringLiteral("Webseite (") + QString::fromUtf8(WEBSITE_DOMAIN) + QStringLiteral(")")), this);
  connect(act_web, &QAction::triggered, this, [] { QDesktopServices::openUrl(QUrl(DEFAULT_DOWNLOAD_URL)); });
  menu->addAction(act_web);
  auto* act_contact = new QAction(T("Kontakt"), this);
  connect(act_contact, &QAction::triggered, this, [] {
    QDesktopServices::openUrl(QUrl(QStringLiteral("mailto:") + contact_email() + QStringLiteral("?subject=Vandrell")));
  });
  menu->addAction(act_contact);
  menu->addSeparator();
  for (const detail::LegalDocument& doc : detail::legal_documents()) {
    auto* action = new QAction(T(doc.menu_text), this);
    // Capturing doc by reference works only because the list is static. The title is translated on
    // the click, not when the menu is built.
    connect(action, &QAction::triggered, this, [this, &doc] { show_legal(T(doc.title), doc.file, doc.translatable); });
    menu->addAction(action);
  }
  // Created even when packaged, though then left out of the menu, since check_updates and
  // update_result use the pointer without a null check.
  _act_update = new QAction(T("Nach Updates suchen…"), this);
  connect(_act_update, &QAction::triggered, this, [this] { check_updates(); });
  if (!packaged) {
    menu->addSeparator();
    menu->addAction(_act_update);
  }
  menu->addSeparator();
  auto* act_about = new QAction(T("Über Vandrell"), this);
  connect(act_about, &QAction::triggered, this, [this] { show_about(); });
  menu->addAction(act_about);
  auto* act_licenses = new QAction(T("Lizenzen"), this);
  connect(act_licenses, &QAction::triggered, this, [this] { show_licenses(); });
  menu->addAction(act_licenses);
}

void HelpMenu::show_about() {
  const QString title = T("Über Vandrell");
  const QString description = about_description(_engine.engine().get());
  // The bold tag makes the message box treat the whole text as rich text, so the description is
  // read as markup as well.
  const QString text = QStringLiteral("<b>") + app_name() + " " + QString::fromUtf8(APP_VERSION) +
                       QStringLiteral("</b><br><br>") + description;
  QMessageBox::about(_ctx.window, title, text);
}

void HelpMenu::show_licenses() {
  LicenseDialog dialog(_ctx.window);
  apply_titlebar(&dialog, _panel.palette());
  dialog.exec();
}

void HelpMenu::show_legal(const QString& title, const QString& filename, bool translatable) {
  // The language is read at each opening, so a document follows the language in force at that
  // moment.
  const QString text = detail::legal_text(detail::legal_dir(), filename, translatable, current_language());
  QDialog dialog(_ctx.window);
  dialog.setWindowTitle(title);
  dialog.resize(640, 560);
  auto* layout = new QVBoxLayout(&dialog);
  auto* view = new QPlainTextEdit;
  view->setReadOnly(true);
  view->setPlainText(text);
  layout->addWidget(view);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  auto* close = new QPushButton(T("Schließen"));
  close->setObjectName("primary");
  // Accepting ends the exec call below; the dialog lives on the stack and takes its view and
  // button with it.
  connect(close, &QPushButton::clicked, &dialog, &QDialog::accept);
  row->addWidget(close);
  layout->addLayout(row);
  apply_titlebar(&dialog, _panel.palette());
  dialog.exec();
}

void HelpMenu::check_updates() {
  // Stays disabled until update_result runs, so the menu cannot start a second check while one is
  // pending.
  _act_update->setEnabled(false);
  _ctx.status->setText(T("Suche nach Updates…"));
  _update_worker = new UpdateWorker(this);
  // Connected before the start, so that a quick result is not missed.
  connect(_update_worker, &UpdateWorker::result, this, &HelpMenu::update_result);
  _update_worker->start();
}

void HelpMenu::update_result(const OptionalUpdate& info, const QString& error) {
  _act_update->setEnabled(true);
  _ctx.status->setText(QString());
  // The error is tested before the empty info, so a failed check is not reported as being up to
  // date.
  if (!error.isEmpty()) {
    QMessageBox::warning(_ctx.window, app_name(), error);
    return;
  }
  if (!info) {
    QMessageBox::information(_ctx.window, app_name(),
                             trf(QString::fromUtf8("Du bist auf dem neuesten Stand (Version {version})."),
                                 {{"version", APP_VERSION}}));
    return;
  }
  // The notes come from the server: shown as plain text, never as markup.
  QMessageBox box(QMessageBox::Question, app_name(), detail::update_question(*info), QMessageBox::Yes | QMessageBox::No, _ctx.window);
  box.setTextFormat(Qt::PlainText);
  // Escape counts as No, so the page opens only on an explicit Yes.
  if (box.exec() == QMessageBox::Yes) QDesktopServices::openUrl(QUrl(info->url));
}

}  // namespace vandrell
