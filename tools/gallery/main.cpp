// vandrell-gallery OUTDIR: renders every themed dialog in the dark and the
// light theme, in German and in English, to PNG files, without a display.
// Add a widget by appending an entry to gallery_entries().

#include "core/i18n.h"
#include "ui/howto.h"
#include "ui/info_dialog.h"
#include "ui/license_dialog.h"
#include "ui/mask_editor.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QImage>
#include <QLinearGradient>
#include <QListWidget>
#include <QMainWindow>
#include <QPainter>
#include <QPaintEvent>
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

// The mask editor as the preview canvas hosts it, over a sample photo (the
// shared test photo when present, else a drawn stand-in), with areas of every
// kind made through the editor's own pointer handling, a stroke and a
// rectangle still in progress. `compare` cuts the committed areas at the
// middle as the comparison view does.
class MaskEditorSample : public QWidget {
public:
  MaskEditorSample(QWidget* parent, const Palette& palette, bool compare)
      : QWidget(parent), palette_(palette), compare_(compare), editor_([] {}, [] {}) {
    setFixedSize(760, 520);
    const QString shared = qEnvironmentVariableIsEmpty("VANDRELL_SHARED_DIR")
                               ? QStringLiteral(VANDRELL_SHARED_DIR_DEFAULT)
                               : qEnvironmentVariable("VANDRELL_SHARED_DIR");
    image_ = QImage(shared + "/testdata/photos/000000000139.jpg");
    if (image_.isNull()) image_ = stand_in();
    const QSize fitted = image_.size().scaled(width() - 40, height() - 40, Qt::KeepAspectRatio);
    rect_ = QRect(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    editor_.apply_theme(palette);
    editor_.set_masks(&masks_);
    masks_.ignored = {{0.05, 0.05, 0.1, 0.1}};

    const auto at = [this](double fx, double fy) {
      return QPoint(rect_.x() + static_cast<int>(fx * rect_.width()), rect_.y() + static_cast<int>(fy * rect_.height()));
    };
    const auto gesture = [this](std::initializer_list<QPoint> points) {
      const QPoint* last = nullptr;
      for (const QPoint& p : points) {
        if (last == nullptr) editor_.mouse_press(p, rect_); else editor_.mouse_move(p, rect_);
        last = &p;
      }
      editor_.mouse_release(*last, rect_);
    };
    editor_.tool = "keep";
    gesture({at(0.52, 0.30), at(0.80, 0.55), at(0.95, 0.80)});
    editor_.tool = "rect";
    gesture({at(0.06, 0.55), at(0.20, 0.70), at(0.30, 0.92)});
    gesture({at(0.72, 0.62), at(0.86, 0.96)});  // overlaps the protection area
    gesture({at(0.40, 0.10), at(0.44, 0.14)});  // small: no room for a tag
    editor_.tool = "brush";
    gesture({at(0.08, 0.12), at(0.15, 0.25), at(0.25, 0.30), at(0.35, 0.28), at(0.42, 0.40)});
    editor_.brush_radius = 10;
    gesture({at(0.30, 0.45)});
    editor_.tool = "erase";
    gesture({at(0.22, 0.18), at(0.24, 0.36)});
    // Still being drawn: a brush stroke and a protection area.
    editor_.tool = "brush";
    editor_.brush_radius = 14;
    editor_.mouse_press(at(0.55, 0.08), rect_);
    for (double t = 0.0; t <= 1.0; t += 0.1) editor_.mouse_move(at(0.55 + 0.3 * t, 0.08 + 0.1 * t * t), rect_);
    editor_.tool = "keep";
    editor_.mouse_press(at(0.25, 0.60), rect_);
    editor_.mouse_move(at(0.46, 0.80), rect_);
  }

protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(this->rect(), qcolor(palette_.canvas));
    painter.drawImage(rect_, image_);
    std::optional<QRect> clip;
    if (compare_) {
      clip = QRect(rect_.x(), rect_.y(), rect_.width() / 2, rect_.height());
      painter.fillRect(rect_.x() + rect_.width() / 2, rect_.y(), rect_.width() - rect_.width() / 2, rect_.height(),
                       QColor(128, 128, 128, 160));
    }
    editor_.paint(painter, rect_, clip);
  }

private:
  static QImage stand_in() {
    QImage img(640, 426, QImage::Format_RGB32);
    QPainter p(&img);
    QLinearGradient sky(0, 0, 0, 426);
    sky.setColorAt(0, QColor("#7aa6d6"));
    sky.setColorAt(1, QColor("#c9b48a"));
    p.fillRect(img.rect(), sky);
    p.fillRect(0, 300, 640, 126, QColor("#6b5a45"));
    return img;
  }

  Palette palette_;
  bool compare_;
  QImage image_;
  QRect rect_;
  MaskSet masks_;
  MaskEditor editor_;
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
  entries.push_back({"mask_editor", [](QWidget* host, const Palette& palette) -> std::unique_ptr<QWidget> {
                       return std::make_unique<MaskEditorSample>(host, palette, false);
                     }});
  entries.push_back({"mask_editor_compare", [](QWidget* host, const Palette& palette) -> std::unique_ptr<QWidget> {
                       return std::make_unique<MaskEditorSample>(host, palette, true);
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
