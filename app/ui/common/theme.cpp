#include "ui/common/theme.h"

#include "platform/desktop_theme.h"
#include "platform/private_dir.h"

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QTemporaryFile>
#include <QWidget>

namespace vandrell {

namespace fs = std::filesystem;

const Palette DARK{
    .name = "dark",
    .window = "#14161b",
    .surface = "#1d2129",
    .surface_alt = "#262b35",
    .border = "#2e3440",
    .hover = "#2a303b",
    .text = "#e7eaf1",
    .text_muted = "#8b93a4",
    .accent = "#4b7dfa",
    .accent_text = "#ffffff",
    .canvas = "#191c22",
    .ok = "#3fbf6f",
    .warn = "#d9a94e",
    .box_person = "#4b7dfa",
    .box_vehicle = "#e8623c",
    .box_bike = "#b48cf2",
};

const Palette LIGHT{
    .name = "light",
    .window = "#ffffff",
    .surface = "#ffffff",
    .surface_alt = "#f5f6f8",
    .border = "#e7e9ee",
    .hover = "#eef1f6",
    .text = "#1f2733",
    .text_muted = "#6b7280",
    .accent = "#2f6ff0",
    .accent_text = "#ffffff",
    .canvas = "#f2f4f8",
    .ok = "#1e9e57",
    .warn = "#b8860b",
    .box_person = "#2f6ff0",
    .box_vehicle = "#d9542b",
    .box_bike = "#8250d8",
};

namespace {

// Truncates toward zero like an int cast, but never casts a value outside
// 0..255 (or NaN), so no channel can overflow.
int truncated_channel(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 255.0) return 255;
  return static_cast<int>(v);
}

QString hex_of(int r, int g, int b) { return QColor(r, g, b).name(); }

QString icon_svg(int size, const char* path, const char* stroke_width, const QString& color) {
  return QString(
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%1\" viewBox=\"0 0 %1 %1\">"
             "<path d=\"%2\" fill=\"none\" stroke=\"%3\" stroke-width=\"%4\" "
             "stroke-linecap=\"round\" stroke-linejoin=\"round\"/></svg>")
      .arg(QString::number(size), QString::fromLatin1(path), color, QString::fromLatin1(stroke_width));
}

QString file_colour(const QString& color) {
  qsizetype i = 0;
  while (i < color.size() && color[i] == u'#') ++i;
  return color.mid(i);
}

}  // namespace

namespace detail {

const Palette& system_palette() { return platform::system_uses_light_theme() ? LIGHT : DARK; }

QString shade(const QString& hex_str, int percent) {
  const QColor c = qcolor(hex_str);
  const double f = 1.0 + percent / 100.0;
  // Clamping before the truncation gives the same channel as truncating first
  // and clamping after, without an out-of-range cast.
  return hex_of(truncated_channel(c.red() * f), truncated_channel(c.green() * f),
                truncated_channel(c.blue() * f));
}

QString mix(const QString& a, const QString& b, double t) {
  const QColor ca = qcolor(a);
  const QColor cb = qcolor(b);
  const auto ch = [t](int x, int y) { return truncated_channel(x * (1.0 - t) + y * t); };
  return hex_of(ch(ca.red(), cb.red()), ch(ca.green(), cb.green()), ch(ca.blue(), cb.blue()));
}

fs::path icon_cache_dir() {
  const QString temp = qEnvironmentVariable("TEMP");
  const fs::path home(QDir::homePath().toStdU16String());
  std::vector<fs::path> bases;
  if (!temp.isEmpty()) bases.emplace_back(temp.toStdU16String());
  bases.push_back(home);
  for (const auto& base : bases) {
    const fs::path dir = base / "Vandrell" / "icons";
    if (platform::ensure_private_dir(base, dir)) return dir;
  }
  return {};
}

QString render_png(const QString& svg, const QString& name, int size) {
  const fs::path dir = icon_cache_dir();
  if (dir.empty()) return {};
  const QString target = QString::fromStdU16String((dir / fs::path(name.toStdU16String())).u16string());

  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(0);
  QSvgRenderer renderer(svg.toUtf8());
  QPainter painter(&image);
  renderer.render(&painter);
  painter.end();

  // Written to a fresh file beside the target and renamed over it, so a reader
  // never sees a half-written icon and a planted file or link is replaced, not
  // followed (QSaveFile would write through a link to its target).
  QTemporaryFile out(QString::fromStdU16String((dir / ".icon-XXXXXX").u16string()));
  if (out.open() && image.save(&out, "PNG") && out.flush()) {
    out.close();
    std::error_code ec;
    fs::rename(fs::path(out.fileName().toStdU16String()), fs::path(target.toStdU16String()), ec);
    if (!ec) out.setAutoRemove(false);
  }
  return QDir::fromNativeSeparators(target);
}

QString check_icon(const QString& color) {
  return render_png(icon_svg(20, "M5 10.5l3.2 3.3L15 6.5", "2.2", color),
                    "check_" + file_colour(color) + ".png", 20);
}

QString arrow_icon(const QString& color) {
  return render_png(icon_svg(12, "M2.5 4.5L6 8l3.5-3.5", "1.6", color),
                    "arrow_" + file_colour(color) + ".png", 12);
}

QString arrow_up_icon(const QString& color) {
  return render_png(icon_svg(12, "M2.5 7.5L6 4l3.5 3.5", "1.6", color),
                    "arrow_up_" + file_colour(color) + ".png", 12);
}

}  // namespace detail

const Palette& resolve(const QString& mode) {
  if (mode == QLatin1String("light")) return LIGHT;
  if (mode == QLatin1String("system")) return detail::system_palette();
  return DARK;
}

void apply_titlebar(QWidget* widget, const Palette& palette) {
  if (!widget) return;
  QWidget* window = widget->window();
  platform::set_titlebar_dark_mode(static_cast<quintptr>(window->winId()),
                                   palette.name == QLatin1String("dark") ? 1 : 0);
}

QColor qcolor(const QString& hex_str) { return QColor::fromString(hex_str); }

QString build_stylesheet(const Palette& p) {
  const QString check = detail::check_icon(p.accent_text);
  const QString arrow = detail::arrow_icon(p.text_muted);
  const QString arrow_up = detail::arrow_up_icon(p.text_muted);
  const auto image = [](const QString& path) {
    return path.isEmpty() ? QString() : QString(" image: url(\"%1\");").arg(path);
  };

  QString s;
  const auto rule = [&s](const QString& selector, const QString& body) {
    s += selector + " {" + body + " }\n";
  };

  // Base, windows, tool tips and menus.
  rule("QWidget", " color: " + p.text + "; font-size: 13px; background: transparent; outline: none;");
  rule("QPushButton:focus, QCheckBox:focus, QComboBox:focus, QListWidget:focus, "
       "QListWidget::item:focus, QAbstractItemView:focus, QTextBrowser:focus",
       " outline: none;");
  rule("QListWidget::item:focus", " border: none;");
  rule("QMainWindow, QDialog, QMessageBox", " background: " + p.window + ";");
  rule("QToolTip", " background: " + p.surface + "; color: " + p.text + "; border: 1px solid " + p.border +
                       "; padding: 5px 8px;");
  rule("QMenuBar", " background: " + p.window + "; color: " + p.text + ";");
  rule("QMenuBar::item:selected", " background: " + p.hover + "; border-radius: 4px;");
  rule("QMenu", " background: " + p.surface + "; color: " + p.text + "; border: 1px solid " + p.border + ";");
  rule("QMenu::item:selected", " background: " + p.accent + "; color: " + p.accent_text + ";");
  rule("QMenu::item:disabled", " color: " + p.text_muted + "; background: transparent;");

  // Widgets by object name.
  rule("#card", " background: " + p.surface + "; border: 1px solid " + p.border + "; border-radius: 8px;");
  rule("#cardTitle", " color: " + p.text_muted + "; font-size: 11px; font-weight: 700; letter-spacing: 1px;");
  rule("#sectionLabel", " color: " + p.text_muted + "; font-size: 12px;");
  rule("#valueLabel", " color: " + p.text_muted + "; font-size: 12px;");
  rule("QPushButton#infoButton", " color: " + p.text_muted + "; background: transparent; border: 1px solid " +
                                     p.border +
                                     "; border-radius: 8px; font-size: 11px; font-style: italic; "
                                     "font-weight: 600; padding: 0px;");
  rule("QPushButton#infoButton:hover",
       " color: " + p.accent_text + "; background: " + p.accent + "; border-color: " + p.accent + ";");
  rule("QPushButton#infoButton:focus", " border: 2px solid " + p.text + "; color: " + p.text + ";");
  rule("#canvas", " background: " + p.canvas + "; border: 1px solid " + p.border + "; border-radius: 8px;");
  rule("#hint", " color: " + p.text_muted + "; font-size: 14px;");
  rule("#dropHint", " background: " + p.surface + "; border: 1px solid " + p.border +
                        "; border-radius: 8px; color: " + p.text_muted + "; font-size: 14px;");

  // Check boxes.
  rule("QCheckBox", " spacing: 10px; padding: 7px 2px;");
  rule("QCheckBox::indicator", " width: 20px; height: 20px; border-radius: 6px; border: 1px solid " + p.border +
                                   "; background: " + p.surface_alt + ";");
  rule("QCheckBox::indicator:hover", " border-color: " + p.accent + ";");
  rule("QCheckBox::indicator:checked",
       " background: " + p.accent + "; border-color: " + p.accent + ";" + image(check));
  // Keyboard focus, in place of Qt's dotted frame: a ring of the text colour
  // around the box, which shows on a ticked (accent) box as on an empty one.
  rule("QCheckBox::indicator:focus", " border: 2px solid " + p.text + "; width: 18px; height: 18px;");
  // Switched off (while a job runs, or without its class): the label and the tick muted.
  rule("QCheckBox:disabled", " color: " + p.text_muted + ";");
  rule("QCheckBox::indicator:disabled", " background: " + p.surface + "; border-color: " + p.border + ";");
  rule("QCheckBox::indicator:checked:disabled",
       " background: " + detail::mix(p.accent, p.surface) + "; border-color: " + detail::mix(p.accent, p.surface) +
           ";" + image(check));

  // Push buttons.
  rule("QPushButton", " background: " + p.surface_alt + "; border: 1px solid " + p.border +
                          "; border-radius: 8px; padding: 9px 18px; color: " + p.text + ";");
  rule("QPushButton:hover", " background: " + p.hover + "; border-color: " + p.accent + ";");
  rule("QPushButton:disabled", " color: " + p.text_muted + "; border-color: " + p.border + ";");
  rule("QPushButton#primary", " background: " + p.accent + "; border: none; color: " + p.accent_text +
                                  "; font-weight: 600; padding: 10px 26px;");
  rule("QPushButton#primary:hover", " background: " + detail::shade(p.accent, -12) + ";");
  rule("QPushButton#primary:disabled", " background: " + detail::mix(p.accent, p.surface) + ";");
  // Less padding than other buttons: at the minimum window width the
  // tool bar must hold every tool sized for its semi-bold checked label.
  rule("QPushButton#tool", " padding: 6px 10px; border-radius: 7px;");
  rule("QPushButton#tool:checked", " background: " + p.accent + "; border-color: " + p.accent +
                                       "; color: " + p.accent_text + "; font-weight: 600;");
  // Keyboard focus: a border one pixel wider, the padding one narrower, so
  // nothing moves; on an accent button the ring takes the text colour, which
  // stands out from the accent and from the window in either theme.
  rule("QPushButton:focus", " border: 2px solid " + p.accent + "; padding: 8px 17px;");
  rule("QPushButton#primary:focus", " border: 2px solid " + p.text + "; padding: 8px 24px;");
  rule("QPushButton#tool:focus", " padding: 5px 9px;");
  rule("QPushButton#tool:checked:focus", " border-color: " + p.text + ";");

  // Combo boxes.
  rule("QComboBox", " background: " + p.surface_alt + "; border: 1px solid " + p.border +
                        "; border-radius: 8px; padding: 9px 14px; color: " + p.text + "; min-height: 20px;"
                        // A plain list as the drop-down, sized to hold every entry: the
                        // menu-like popup cuts its last entry and scrolls.
                        " combobox-popup: 0;");
  rule("QComboBox:hover", " border-color: " + p.accent + ";");
  rule("QComboBox:on", " border-color: " + p.accent + ";");
  rule("QComboBox:focus", " border: 2px solid " + p.accent + "; padding: 8px 13px;");
  rule("QComboBox:disabled", " color: " + p.text_muted + "; background: " + p.surface + ";");
  rule("QComboBox::drop-down",
       " border: none; width: 30px; subcontrol-origin: padding; subcontrol-position: center right;");
  rule("QComboBox::down-arrow", image(arrow) + " width: 12px; height: 12px;");
  // Spin boxes (the dialogs' number fields): the field of the line edits, its
  // two step buttons drawn by the sheet with the drop-down's arrows, not left
  // to the style (which paints them as a dark block on the light theme).
  rule("QAbstractSpinBox", " background: " + p.surface_alt + "; color: " + p.text + "; border: 1px solid " +
                               p.border + "; border-radius: 6px; padding: 6px 26px 6px 10px; min-height: 20px; "
                               "selection-background-color: " + p.accent + "; selection-color: " + p.accent_text + ";");
  rule("QAbstractSpinBox:focus", " border-color: " + p.accent + ";");
  rule("QAbstractSpinBox::up-button, QAbstractSpinBox::down-button",
       " subcontrol-origin: border; width: 22px; border: none; border-left: 1px solid " + p.border +
           "; background: transparent;");
  rule("QAbstractSpinBox::up-button", " subcontrol-position: top right; border-top-right-radius: 6px;");
  rule("QAbstractSpinBox::down-button", " subcontrol-position: bottom right; border-bottom-right-radius: 6px;");
  rule("QAbstractSpinBox::up-button:hover, QAbstractSpinBox::down-button:hover", " background: " + p.hover + ";");
  rule("QAbstractSpinBox::up-arrow", image(arrow_up) + " width: 10px; height: 10px;");
  rule("QAbstractSpinBox::down-arrow", image(arrow) + " width: 10px; height: 10px;");
  rule("QComboBox QAbstractItemView", " background: " + p.surface + "; color: " + p.text +
                                          "; border: 1px solid " + p.border +
                                          "; border-radius: 8px; padding: 4px; outline: none; "
                                          "selection-background-color: " + p.accent +
                                          "; selection-color: " + p.accent_text + ";");
  // The drop-down's frame around the list takes the list's colour (not the system's white).
  rule("QComboBoxPrivateContainer", " background: " + p.surface + "; border: none;");
  rule("QComboBox QAbstractItemView::item", " min-height: 30px; padding: 4px 8px; border-radius: 5px;");
  rule("QComboBox QAbstractItemView::item:hover, QComboBox QAbstractItemView::item:selected",
       " background: " + p.accent + "; color: " + p.accent_text + ";");

  // Sliders and progress bars.
  rule("QSlider", " min-height: 24px;");
  rule("QSlider::groove:horizontal", " height: 6px; border-radius: 3px; background: " + p.surface_alt + ";");
  rule("QSlider::sub-page:horizontal", " height: 6px; border-radius: 3px; background: " + p.accent + ";");
  rule("QSlider::handle:horizontal", " width: 18px; height: 18px; margin: -7px 0; border-radius: 9px; "
                                     "background: " + p.surface + "; border: 2px solid " + p.accent + ";");
  rule("QSlider::handle:horizontal:hover", " background: " + p.accent + ";");
  rule("QSlider::handle:horizontal:focus", " background: " + p.text + ";");
  rule("QProgressBar", " border: 1px solid " + p.border + "; border-radius: 6px; background: " + p.surface_alt +
                           "; text-align: center; height: 18px; color: " + p.text + ";");
  rule("QProgressBar::chunk", " background: " + p.accent + "; border-radius: 5px;");

  // Lists and text inputs.
  rule("QListWidget, QPlainTextEdit, QTextEdit", " background: " + p.surface + "; color: " + p.text +
                                                     "; border: 1px solid " + p.border + "; border-radius: 6px;");
  // No padding above and below: the strip's cells and scroll bar need its whole height.
  rule("QListWidget#thumbs", " padding: 0px 6px;");
  // Once any item rule exists Qt draws items through the stylesheet, and a
  // selected entry would get a pale frame with white text: unreadable.
  rule("QListWidget::item:selected", " background: " + p.accent + "; color: " + p.accent_text + ";");
  rule("QLineEdit", " background: " + p.surface_alt + "; color: " + p.text + "; border: 1px solid " + p.border +
                        "; border-radius: 6px; padding: 7px 10px;");
  rule("QLineEdit:focus", " border-color: " + p.accent + ";");
  rule("QListWidget:focus, QPlainTextEdit:focus, QTextEdit:focus", " border-color: " + p.accent + ";");
  // Tables and trees of the dialogs (the folder dialog): their column headers in the palette too.
  rule("QTreeView, QTableView, QListView", " background: " + p.surface + "; color: " + p.text +
                                               "; selection-background-color: " + p.accent +
                                               "; selection-color: " + p.accent_text + ";");
  // The dialogs' small tool buttons (the folder dialog's views): the checked one on the hover colour.
  rule("QToolButton", " background: transparent; border: 1px solid transparent; border-radius: 4px; padding: 2px;");
  rule("QToolButton:hover, QToolButton:checked", " background: " + p.hover + "; border-color: " + p.border + ";");
  rule("QHeaderView", " background: " + p.surface_alt + "; color: " + p.text + ";");
  rule("QHeaderView::section", " background: " + p.surface_alt + "; color: " + p.text +
                                   "; border: none; border-right: 1px solid " + p.border +
                                   "; border-bottom: 1px solid " + p.border + "; padding: 4px 8px;");

  // Scroll bars: slim, no arrow buttons, no painted track.
  rule("QScrollBar:vertical", " background: transparent; border: none; width: 12px; margin: 0;");
  rule("QScrollBar:horizontal", " background: transparent; border: none; height: 12px; margin: 0;");
  rule("QScrollBar::handle:vertical", " background: " + p.border +
                                          "; border: none; border-radius: 4px; min-height: 32px; margin: 2px 3px;");
  rule("QScrollBar::handle:horizontal", " background: " + p.border +
                                            "; border: none; border-radius: 4px; min-width: 32px; margin: 3px 2px;");
  rule("QScrollBar::handle:hover", " background: " + p.text_muted + ";");
  rule("QScrollBar::handle:pressed", " background: " + p.accent + ";");
  rule("QScrollBar::add-line, QScrollBar::sub-line", " height: 0; width: 0; background: none; border: none;");
  rule("QScrollBar::add-page, QScrollBar::sub-page", " background: none;");
  return s;
}

}  // namespace vandrell
