// vandrell-gallery OUTDIR: renders every themed dialog in the dark and the
// light theme, in German and in English, to PNG files, without a display.
// Add a widget by appending an entry to gallery_entries().

#include "anonymise/effects.h"
#include "detect/box_utils.h"
#include "media/media_input.h"
#include "services/i18n.h"
#include "startup.h"
#include "ui/dialogs/howto.h"
#include "ui/dialogs/info_dialog.h"
#include "ui/dialogs/license_dialog.h"
#include "ui/shell/main_window.h"
#include "ui/common/window_widgets.h"
#include "ui/common/window_values.h"
#include "ui/export/export_panel.h"
#include "ui/files/file_session.h"
#include "ui/files/file_strip.h"
#include "ui/persons/person_picker.h"
#include "ui/preview/preview_pane.h"
#include "ui/preview/video_player.h"
#include "ui/settings/engine_host.h"
#include "ui/settings/settings_panel.h"
#include "ui/shell/help_menu.h"
#include "ui/canvas/mask_editor.h"
#include "ui/canvas/preview_widget.h"
#include "ui/common/theme.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QTemporaryDir>
#include <QDir>
#include <QImage>
#include <QLinearGradient>
#include <QListWidget>
#include <QListWidgetItem>
#include <QMainWindow>
#include <QPainter>
#include <QPaintEvent>
#include <QTextBrowser>
#include <QCheckBox>
#include <QPushButton>
#include <QTimer>
#include <QTextDocument>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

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
  // First part of every PNG name for this entry, so two entries with the same name would overwrite
  // each other's files. main also compares it with "howto" to decide on the extra page image.
  QString name;
  // Called anew for each theme and language. The returned pointer owns the widget even when `host`
  // is its parent: it is destroyed first, which takes it off the host's list of children.
  std::function<std::unique_ptr<QWidget>(QWidget* host, const Palette& palette)> make;
};

// The mask editor as the preview canvas hosts it, over a sample photo (the
// shared test photo when present, else a drawn stand-in), with areas of every
// kind made through the editor's own pointer handling, a stroke and a
// rectangle still in progress. `compare` cuts the committed areas at the
// middle as the comparison view does.
class MaskEditorSample : public QWidget {
public:
  // Builds the whole scene up front by feeding pointer events to the editor, so paintEvent has
  // nothing left to compute but the clip. The two callbacks handed to the editor do nothing here.
  MaskEditorSample(QWidget* parent, const Palette& palette, bool compare)
      : QWidget(parent), palette_(palette), compare_(compare), editor_([] {}, [] {}) {
    // Has to come before the fit below, which reads width() and height().
    setFixedSize(760, 520);
    const QString shared = qEnvironmentVariableIsEmpty("VANDRELL_SHARED_DIR")
                               ? QStringLiteral(VANDRELL_SHARED_DIR_DEFAULT)
                               : qEnvironmentVariable("VANDRELL_SHARED_DIR");
    // A missing or undecodable file gives a null image, not an error, and the next line then takes
    // the drawn one.
    image_ = QImage(shared + "/testdata/photos/000000000139.jpg");
    if (image_.isNull()) image_ = stand_in();
    // Leaves a margin of at least 20 on each side. A photo of 640 x 426 is fitted into 720 x 480
    // as 720 x 479 and placed at (20, 20).
    const QSize fitted = image_.size().scaled(width() - 40, height() - 40, Qt::KeepAspectRatio);
    rect_ = QRect(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    editor_.apply_theme(palette);
    editor_.set_masks(&masks_);
    // Corners in shares of the photo, from 5 % to 10 % both ways. Without a class name the entry
    // is not tied to one class.
    masks_.ignored = {{{0.05, 0.05, 0.1, 0.1}, std::nullopt}};

    // Turns shares of the photo into widget pixels, cutting off fractions. With the photo at (20,
    // 20) and 720 x 479 in size, at(0.52, 0.30) gives (394, 163). It reads rect_, which therefore
    // has to be set before.
    const auto at = [this](double fx, double fy) {
      return QPoint(rect_.x() + static_cast<int>(fx * rect_.width()), rect_.y() + static_cast<int>(fy * rect_.height()));
    };
    // Plays one complete drag: a press at the first point, a move to each further one and a
    // release at the last. A single point gives press and release without a move. The list must
    // hold at least one point, as the release reads the last one.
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
    // Eleven moves, t from 0 to about 1; the sum of ten steps of 0.1 ends just below 1.0, so the
    // last one still runs. x grows evenly from 0.55 to 0.85 while y bends from 0.08 to 0.18.
    for (double t = 0.0; t <= 1.0; t += 0.1) editor_.mouse_move(at(0.55 + 0.3 * t, 0.08 + 0.1 * t * t), rect_);
    editor_.tool = "keep";
    // Neither this press nor the brush press before it gets a mouse_release, unlike the gestures
    // above.
    editor_.mouse_press(at(0.25, 0.60), rect_);
    editor_.mouse_move(at(0.46, 0.80), rect_);
  }

protected:
  // Paints from back to front: canvas colour, photo, the veil of the comparison, and the editor's
  // areas last so that they lie on top.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(this->rect(), qcolor(palette_.canvas));
    painter.drawImage(rect_, image_);
    // Stays unset without the comparison, so the editor then gets no clip.
    std::optional<QRect> clip;
    if (compare_) {
      clip = QRect(rect_.x(), rect_.y(), rect_.width() / 2, rect_.height());
      // The veil takes the full width less the clipped half, not a second half, so an odd width
      // leaves no gap: 721 splits into 360 and 361.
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
    // The ground starts at row 300, and its 126 rows end at the lower edge, 426.
    p.fillRect(0, 300, 640, 126, QColor("#6b5a45"));
    return img;
  }

  Palette palette_;
  bool compare_;
  QImage image_;
  // Where the photo lies in the widget. Pointer events and painting are both given this rectangle,
  // so that drawn areas come out where they were made.
  QRect rect_;
  // Declared before editor_, which is given its address, so that it is destroyed after the editor.
  MaskSet masks_;
  MaskEditor editor_;
};

// Takes a path without a leading slash. Whether the file exists is not checked here; the callers
// test what they could read and fall back to drawn pictures.
QString shared_path(const QString& relative) {
  const QString shared = qEnvironmentVariableIsEmpty("VANDRELL_SHARED_DIR")
                             ? QStringLiteral(VANDRELL_SHARED_DIR_DEFAULT)
                             : qEnvironmentVariable("VANDRELL_SHARED_DIR");
  return shared + "/" + relative;
}

// The preview canvas with a scene as the main window hands it over: the
// detections grown by the padding, their unpadded sources, and an anonymised
// copy made with the real effects. `video` shows a street-video frame with
// the timeline (range, exemption marks, a followed person); otherwise the
// sample photo with every frame kind and manual areas; `empty` the drop hint.
class PreviewSample : public PreviewWidget {
public:
  // `empty` loads no scene at all, so the widget shows what it shows without a picture.
  enum class Kind { photo, video, empty };

  PreviewSample(QWidget* parent, const Palette& palette, Kind kind) : PreviewWidget(parent) {
    setFixedSize(900, kind == Kind::photo ? 600 : 680);
    apply_theme(palette);
    editor.set_masks(&masks_);
    if (kind == Kind::photo) photo();
    if (kind == Kind::video) video();
  }
  // masks_ belongs to this class and is destroyed before the base class with its editor, so the
  // editor has to let go of the address first.
  ~PreviewSample() override { editor.set_masks(nullptr); }

private:
  // One finding as placed by hand, in pixels of the original and without padding.
  struct Found {
    const char* cls;
    Box box;
  };

  // Detections, sources and `found` share one index, and `exempt` holds such indices, so every
  // finding must stay in the lists even when it is not covered. masks_ has to be filled before the
  // call, since it decides what is skipped and which areas are added.
  void show_compare(const cv::Mat& original, const std::vector<Found>& found, const std::set<int>& exempt,
                    double split) {
    std::vector<Detection> dets;
    std::vector<Box> sources;
    std::vector<Box> covered;
    for (std::size_t i = 0; i < found.size(); ++i) {
      const Found& f = found[i];
      // Vehicles get a padding of 20, every other class 15.
      const Box grown = expand_box(f.box, original.cols, original.rows, std::string(f.cls) == "vehicle" ? 20 : 15);
      dets.push_back({std::string(f.cls) == "vehicle" ? 2 : 1, f.cls, 0.8, grown});
      sources.push_back(f.box);
      // The masks are asked about the unpadded box, while the padded one is covered. A finding
      // left out here still has its entry in dets and sources.
      if (exempt.count(static_cast<int>(i)) == 0 && !masks_.skips(f.box, f.cls, original.cols, original.rows)) {
        covered.push_back(grown);
      }
    }
    // Areas drawn by hand are covered as they are, without padding.
    for (const Box& r : masks_.rect_boxes(original.cols, original.rows)) covered.push_back(r);
    // A plain copy of a cv::Mat shares its pixels, so pixelating it would change the original side
    // of the comparison too.
    cv::Mat processed = original.clone();
    apply_pixelate(processed, covered, 50);
    set_compare(original, processed, dets, sources, exempt);
    set_split(split);
  }

  void photo() {
    cv::Mat image = cv::imread(shared_path("testdata/photos/000000000139.jpg").toStdString());
    if (image.empty()) image = stand_in(640, 426);
    // Pixels to shares of the photo. The double keeps the division from dropping the fraction: x
    // 380 on a photo 640 wide gives 0.59375.
    const auto norm = [&image](const Box& b) {
      return RectMask{b.x1 / double(image.cols), b.y1 / double(image.rows), b.x2 / double(image.cols),
                      b.y2 / double(image.rows)};
    };
    // The same box as the second finding passed to show_compare below; change both together.
    masks_.ignored = {{norm({380, 168, 404, 214}), "person"}};  // the person in the window, deselected
    // Encloses the whole box of the bike finding below, (360, 215) to (442, 318).
    masks_.keep_rects = {norm({352, 206, 448, 322})};           // the chairs, protected
    masks_.rects = {norm({8, 168, 152, 262})};                  // the television, covered by hand
    show_compare(image,
                 {{"person", {412, 155, 466, 298}}, {"person", {380, 168, 404, 214}}, {"bike", {360, 215, 442, 318}}},
                 {}, 0.74);
  }

  void video() {
    cv::Mat frame;
    cv::VideoCapture cap(shared_path("testdata/videos/vtest.avi").toStdString());
    if (cap.isOpened()) {
      cap.set(cv::CAP_PROP_POS_FRAMES, 300);
      cap.read(frame);
    }
    if (frame.empty()) frame = stand_in(768, 576);
    set_original(frame, true);
    set_video_info(795, 10);
    set_range(FrameRange{150, 520});
    // The frame read above as a share of the last index, 794 of 795 frames: about 0.378. It lies
    // inside the range 150 to 520.
    set_scrub_position(300.0 / 794);
    set_timeline_marks({{0.18, 0.36}, {0.41, 0.66}});
    // The {3} counts from zero and exempts the fourth person, (314, 210) to (345, 296), who stays
    // out of the covered boxes.
    show_compare(frame,
                 {{"person", {186, 158, 220, 234}},
                  {"person", {243, 158, 270, 220}},
                  {"person", {297, 158, 325, 230}},
                  {"person", {314, 210, 345, 296}},
                  {"person", {582, 158, 612, 236}},
                  {"person", {618, 160, 644, 234}},
                  {"vehicle", {651, 44, 725, 100}},
                  {"vehicle", {734, 50, 768, 92}}},
                 {3}, 0.6);
  }

  // Colours are in OpenCV's order blue, green, red. Both heights in use divide by three, so the
  // ground strip ends exactly at the lower edge: 284 + 142 = 426 and 384 + 192 = 576.
  static cv::Mat stand_in(int w, int h) {
    cv::Mat img(h, w, CV_8UC3, cv::Scalar(140, 160, 120));
    cv::rectangle(img, cv::Rect(0, h * 2 / 3, w, h / 3), cv::Scalar(70, 110, 90), cv::FILLED);
    return img;
  }

  MaskSet masks_;
};

// Thirty photos with names of 16 characters, every third one upright (the
// shared test photos turned, or drawn stand-ins), written once per run.
QStringList strip_photos() {
  // Static because the folder is deleted with its object, and the files must last for all windows
  // of the run.
  static QTemporaryDir dir;
  static QStringList paths;
  // Later calls reuse the files. If no photo could be written the list is still empty, and the
  // next call tries again.
  if (!paths.isEmpty()) return paths;
  std::vector<cv::Mat> sources;
  for (const char* name : {"000000000139.jpg", "000000000285.jpg", "000000000632.jpg", "000000000724.jpg",
                           "000000000776.jpg", "000000000785.jpg", "000000000802.jpg", "000000000872.jpg"}) {
    cv::Mat image = cv::imread(shared_path(QString("testdata/photos/") + name).toStdString());
    if (!image.empty()) sources.push_back(image);
  }
  for (int i = 0; i < 30; ++i) {
    cv::Mat image;
    if (!sources.empty()) {
      // Goes round the sources that could be read; with all eight, photo 8 repeats the first.
      // Cloned because a cv::Mat copy shares its pixels with the source, which later rounds use
      // again.
      image = sources[i % sources.size()].clone();
    } else {
      image = cv::Mat(300, 450, CV_8UC3, cv::Scalar(60 + 6 * i, 120, 200 - 5 * i));
    }
    if (i % 3 == 1) cv::rotate(image, image, cv::ROTATE_90_CLOCKWISE);
    // Padded with zeros to twelve digits: the first is 000000001296.jpg, the last, 1296 + 37 * 29,
    // is 000000002369.jpg.
    const QString path = dir.filePath(QString("%1.jpg").arg(1296 + 37 * i, 12, 10, QChar('0')));
    if (cv::imwrite(path.toStdString(), image)) paths << path;
  }
  return paths;
}

// The main window at its default size in `palette`'s theme, with `files`
// listed, once its engine is loaded and its thumbnails are in (or `wait_ms` passed).
std::unique_ptr<MainWindow> sample_window(const Palette& palette, const QStringList& files, int wait_ms) {
  // The window reads its theme from the settings file: give it one of its own.
  static QTemporaryDir settings_dir;
  // Has to precede both the saving of the settings and the construction of the window, so that
  // both use this folder.
  qputenv("VANDRELL_SETTINGS_DIR", settings_dir.path().toLocal8Bit());
  Settings settings;
  // Written on each call, since all windows of a run share the folder and the theme changes
  // between passes.
  settings.theme = palette.name;
  settings.save();
  auto window = std::make_unique<MainWindow>();
  const WindowParts& parts = window->parts();
  window->resize(1460, 820);
  if (!files.isEmpty()) parts.strip->add_files(files);
  QDeadlineTimer deadline(wait_ms);
  // Workers and engine report through the event loop, so it is kept running in slices of up to 20
  // ms. The filled circle at the start of the engine label is the sign that the engine is loaded.
  // When the time runs out, the window is returned as it is, without an error.
  while ((!parts.strip->thumb_workers().empty() || !parts.panel->ui().lbl_engine->text().startsWith(QString::fromUtf8("\u25CF"))) &&
         !deadline.hasExpired())
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  return window;
}

// The list order is the order of rendering. Texts are translated inside the lambdas, thus when
// `make` runs and the language is set. Dialogs and samples take `host` as parent for its
// stylesheet; the main window entries ignore it.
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
                       // Chosen by position, the sixth entry, so the picture depends on the order
                       // of the dialog's list.
                       dialog->list()->setCurrentRow(5);
                       return dialog;
                     }});
  entries.push_back({"mask_editor", [](QWidget* host, const Palette& palette) -> std::unique_ptr<QWidget> {
                       return std::make_unique<MaskEditorSample>(host, palette, false);
                     }});
  entries.push_back({"mask_editor_compare", [](QWidget* host, const Palette& palette) -> std::unique_ptr<QWidget> {
                       return std::make_unique<MaskEditorSample>(host, palette, true);
                     }});
  entries.push_back({"preview_compare", [](QWidget* host, const Palette& palette) -> std::unique_ptr<QWidget> {
                       return std::make_unique<PreviewSample>(host, palette, PreviewSample::Kind::photo);
                     }});
  entries.push_back({"preview_video", [](QWidget* host, const Palette& palette) -> std::unique_ptr<QWidget> {
                       return std::make_unique<PreviewSample>(host, palette, PreviewSample::Kind::video);
                     }});
  entries.push_back({"preview_empty", [](QWidget* host, const Palette& palette) -> std::unique_ptr<QWidget> {
                       return std::make_unique<PreviewSample>(host, palette, PreviewSample::Kind::empty);
                     }});
  entries.push_back({"main_window", [](QWidget*, const Palette& palette) -> std::unique_ptr<QWidget> {
                       return sample_window(palette, {}, 30000);
                     }});
  entries.push_back({"main_window_strip", [](QWidget*, const Palette& palette) -> std::unique_ptr<QWidget> {
                       auto window = sample_window(palette, strip_photos(), 60000);
                       // Export results and unticked files, as after a first export.
                       QListWidget* list = window->parts().strip->ui().file_list;
                       // The remainders overlap on purpose of variety: row 1 is done, row 3
                       // failed, row 2 unticked, row 7 both failed and unticked, row 17 both done
                       // and unticked.
                       for (int row = 0; row < list->count(); ++row) {
                         QListWidgetItem* item = list->item(row);
                         if (row % 4 == 1) item->setData(ROLE_STATUS, "done");
                         if (row % 4 == 3) item->setData(ROLE_STATUS, "failed");
                         if (row % 5 == 2) item->setData(ROLE_SELECTED, false);
                       }
                       return window;
                     }});
  // A checked tool, and keyboard focus once on a check box of the settings
  // column and once on the checked tool itself.
  for (const auto& [name, focus_on_tool] : {std::pair{"main_window_focus", false}, {"main_window_focus_tool", true}}) {
    entries.push_back({name, [focus_on_tool](QWidget*, const Palette& palette) -> std::unique_ptr<QWidget> {
                         auto window = sample_window(palette, strip_photos(), 60000);
                         const WindowParts& parts = window->parts();
                         parts.pane->tool_clicked("keep");
                         // Returning the unique_ptr moves the ownership but not the window, so
                         // this pointer stays good. As the timer's context it also cancels the
                         // call if the window is gone first.
                         MainWindow* shown = window.get();
                         // Focus shows only in the active window, so once it is shown.
                         QTimer::singleShot(0, shown, [shown, &parts, focus_on_tool]() mutable {
                           // Runs while main processes events after show(), and so before the
                           // picture is taken.
                           shown->activateWindow();
                           // The casts give both branches of the conditional the same pointer
                           // type.
                           QWidget* target = focus_on_tool ? static_cast<QWidget*>(parts.pane->ui().btn_tool_keep)
                                                           : static_cast<QWidget*>(parts.panel->ui().chk_bike);
                           target->setFocus(Qt::TabFocusReason);
                         });
                         return window;
                       }});
  }
  return entries;
}

// Written paths go to stdout, failures to stderr. A failure is returned, not thrown, so that main
// carries on with the remaining pictures.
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
  // The dialog must contain a text browser and must already be laid out, since the width of the
  // viewport sets the width of the page.
  auto* browser = dialog.findChild<QTextBrowser*>();
  QTextDocument* doc = browser->document();
  // Fixes the line breaks; the height asked for below depends on them.
  doc->setTextWidth(browser->viewport()->width());
  // The height may be fractional and the cast cuts it off, so one row is added: 1203.4 becomes
  // 1204.
  QImage image(browser->viewport()->width(), static_cast<int>(doc->size().height()) + 1,
               QImage::Format_ARGB32);
  // A new QImage has undefined pixels, and the document paints only its own content.
  image.fill(browser->palette().color(QPalette::Base));
  QPainter painter(&image);
  doc->drawContents(&painter);
  return image;
}

}  // namespace

// Runs four passes, two themes by two languages, with thirteen entries each. The guide adds a page
// image, so a full run writes 56 files. Returns 2 for wrong usage, 1 when the folder or a picture
// could not be written, else 0.
int main(int argc, char** argv) {
  vandrell::quiet_media_libraries();
  // Qt chooses its platform when QApplication is constructed, so this has to come first. A value
  // set by the caller is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const QStringList args = QApplication::arguments();
  // The program's name counts too, so two means exactly one argument.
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
      // Comes before the Qt translations, which ask for the current language, and before any entry
      // is built.
      set_language(lang);
      // Qt's own buttons as the program shows them.
      const auto qt_texts = detail::install_qt_translations(current_language());
      // Not shown itself; it passes the stylesheet of this pass on to its children.
      QMainWindow host;
      host.setStyleSheet(build_stylesheet(*palette));
      for (const auto& entry : gallery_entries()) {
        auto widget = entry.make(&host, *palette);
        widget->show();
        // Lets layout, painting and the zero timers of the focus entries run before the widget is
        // grabbed.
        QApplication::processEvents();
        const QString stem = QString("%1_%2_%3").arg(entry.name, palette->name, QString::fromLatin1(lang));
        // save() stands on the left of && so that it still runs after an earlier failure.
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
