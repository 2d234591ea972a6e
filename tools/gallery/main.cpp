// vandrell-gallery OUTDIR: renders every themed dialog in the dark and the
// light theme, in German and in English, to PNG files, without a display.
// Add a widget by appending an entry to gallery_entries().

#include "core/i18n.h"
#include "ui/howto.h"
#include "ui/info_dialog.h"
#include "ui/license_dialog.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QImage>
#include <QListWidget>
#include <QMainWindow>
#include <QPainter>
#include <QTextBrowser>
#include <QTextDocument>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

using namespace vandrell;

// Makes the widget to render, parented to `host` (which carries the
// application stylesheet as the main window does), or renders it itself and
// returns an image directly.
struct Entry {
  QString name;
  std::function<std::unique_ptr<QWidget>(QWidget* host, const Palette& palette)> make;
};

std::vector<Entry> gallery_entries() {
  std::vector<Entry> entries;
  entries.push_back({"info", [](QWidget* host, const Palette& palette) -> std::unique_ptr<QWidget> {
                       return detail::build_info_dialog(
                           host, palette, vandrell::tr("Bei Personen"),
                           vandrell::tr(QString::fromUtf8(
                               u8"Wie viel von einer Person unkenntlich gemacht wird:\n"
                               u8"\n"
                               u8"• Ganze Person – die komplette Silhouette wird verpixelt. Sicherste Variante, "
                               u8"weil Personen auch an Kleidung, Statur oder Haltung wiedererkennbar sind.\n"
                               u8"• Nur Kopf/Gesicht – es wird nur der Kopf verpixelt. Das Bild bleibt "
                               u8"ansehnlicher, aber die Person kann unter Umständen weiterhin identifizierbar "
                               u8"sein.\n"
                               u8"\n"
                               u8"Achtung: Für eine DSGVO-konforme Veröffentlichung ist „Ganze Person“ die "
                               u8"sichere Wahl. „Nur Kopf/Gesicht“ bitte nur verwenden, wenn das im Einzelfall "
                               u8"geprüft wurde.\n"
                               u8"\n"
                               u8"Wird kein Gesicht gefunden (abgewandter Kopf, Helm, Unschärfe), verpixelt "
                               u8"Vandrell trotzdem den geschätzten Kopfbereich – es bleibt also keine erkannte "
                               u8"Person offen.")));
                     }});
  entries.push_back({"howto", [](QWidget* host, const Palette& palette) -> std::unique_ptr<QWidget> {
                       return detail::build_howto_dialog(host, palette);
                     }});
  entries.push_back({"licenses", [](QWidget* host, const Palette&) -> std::unique_ptr<QWidget> {
                       return std::make_unique<LicenseDialog>(host);
                     }});
  entries.push_back({"licenses_image_libraries", [](QWidget* host, const Palette&) -> std::unique_ptr<QWidget> {
                       auto dialog = std::make_unique<LicenseDialog>(host);
                       dialog->list()->setCurrentRow(5);
                       return dialog;
                     }});
  return entries;
}

bool save(const QImage& image, const QString& path) {
  if (image.save(path, "PNG")) {
    std::printf("%s\n", qPrintable(QDir::toNativeSeparators(path)));
    return true;
  }
  std::fprintf(stderr, "vandrell-gallery: cannot write %s\n", qPrintable(path));
  return false;
}

// The guide's whole page, not just the part the dialog shows.
QImage full_page(QDialog& dialog) {
  auto* browser = dialog.findChild<QTextBrowser*>();
  QTextDocument* doc = browser->document();
  doc->setTextWidth(browser->viewport()->width());
  QImage image(browser->viewport()->width(), static_cast<int>(doc->size().height()) + 1,
               QImage::Format_ARGB32);
  image.fill(browser->palette().color(QPalette::Base));
  QPainter painter(&image);
  doc->drawContents(&painter);
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const QStringList args = QApplication::arguments();
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: vandrell-gallery OUTDIR\n");
    return 2;
  }
  const QDir out(args[1]);
  if (!QDir().mkpath(out.absolutePath())) {
    std::fprintf(stderr, "vandrell-gallery: cannot create %s\n", qPrintable(args[1]));
    return 1;
  }

  bool ok = true;
  for (const Palette* palette : {&DARK, &LIGHT}) {
    for (const char* lang : {"de", "en"}) {
      set_language(lang);
      QMainWindow host;
      host.setStyleSheet(build_stylesheet(*palette));
      for (const auto& entry : gallery_entries()) {
        auto widget = entry.make(&host, *palette);
        widget->show();
        QApplication::processEvents();
        const QString stem = QString("%1_%2_%3").arg(entry.name, palette->name, QString::fromLatin1(lang));
        ok = save(widget->grab().toImage(), out.filePath(stem + ".png")) && ok;
        if (auto* dialog = qobject_cast<QDialog*>(widget.get()); dialog && entry.name == "howto") {
          ok = save(full_page(*dialog), out.filePath(stem + "_page.png")) && ok;
        }
        widget->close();
      }
    }
  }
  return ok ? 0 : 1;
}
