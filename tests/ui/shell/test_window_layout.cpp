// The main window as it looks: every control's text whole at the default and
// the minimum size in both languages, and the file strip's cells as painted.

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

#include "services/i18n.h"
#include "services/settings.h"
#include "support/media_fixtures.h"
#include "ui_test_app.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QDir>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QSlider>
#include <QListWidget>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QTest>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace vandrell {
namespace {


// Names of 16 characters; every third photo stands upright.
QStringList write_strip_photos(const QTemporaryDir& dir, int count) {
  QStringList paths;
  for (int i = 0; i < count; ++i) {
    const bool portrait = i % 3 == 1;
    paths << testing::write_flat_photo(dir.filePath(QString("%1.png").arg(1296 + 37 * i, 12, 10, QChar('0'))),
                                       portrait ? 60 : 90, portrait ? 90 : 60, QColor(128, 128, 128));
  }
  return paths;
}

bool wait_for_thumbnails(MainWindow& w) {
  const WindowParts& parts = w.parts();
  const bool done = testing::wait_until([&] { return parts.strip->thumb_workers().empty(); }, 30000);
  QApplication::processEvents();  // the last ready signals
  return done;
}

struct WindowCase {
  const char* language;
  QSize size;
};

void PrintTo(const WindowCase& c, std::ostream* os) {
  *os << c.language << " " << c.size.width() << "x" << c.size.height();
}

struct ToolCase {
  const char* language;
  const char* theme;
  QSize size;
};

void PrintTo(const ToolCase& c, std::ostream* os) {
  *os << c.language << " " << c.theme << " " << c.size.width() << "x" << c.size.height();
}

// A window in the case's language, with settings of its own.
template <typename Case>
class WindowRun : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::prepare_window_run(settings_dir_, true));
    set_language(this->GetParam().language);
    window_ = std::make_unique<MainWindow>();
  }
  void TearDown() override {
    if (window_) wait_for_thumbnails(*window_);
    window_.reset();
  }

  testing::WindowRunGlobals globals_;  // first: restored after the window is gone
  QTemporaryDir settings_dir_;
  QTemporaryDir files_;
  std::unique_ptr<MainWindow> window_;
};

using MainWindowLayout = WindowRun<WindowCase>;
using CheckedTool = WindowRun<ToolCase>;

// A control shows its whole text when it has at least the width its size hint
// asks for; a label that wraps needs the height for its width instead. The
// status line shortens itself by design and keeps its text as tooltip.
TEST_P(MainWindowLayout, EveryControlShowsItsWholeText) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  // Files in the list give the export button its longest everyday text.
  parts.strip->add_files(write_strip_photos(files_, 30));
  ASSERT_TRUE(wait_for_thumbnails(w));
  w.resize(GetParam().size);
  w.show();
  ASSERT_TRUE(testing::wait_until([&] { return w.size() == GetParam().size; }));
  QApplication::processEvents();

  std::vector<QWidget*> controls;
  for (QAbstractButton* b : w.findChildren<QAbstractButton*>()) controls.push_back(b);
  for (QLabel* l : w.findChildren<QLabel*>()) {
    if (l != parts.status) controls.push_back(l);
  }
  int checked = 0;
  for (QWidget* c : controls) {
    if (!c->isVisibleTo(&w) || c->window() != &w) continue;
    const QString text = qobject_cast<QAbstractButton*>(c) ? static_cast<QAbstractButton*>(c)->text()
                                                           : static_cast<QLabel*>(c)->text();
    if (text.isEmpty()) continue;
    ++checked;
    SCOPED_TRACE(text.toStdString());
    const auto* label = qobject_cast<QLabel*>(c);
    if (label != nullptr && label->wordWrap()) {
      EXPECT_GE(c->height(), label->heightForWidth(c->width()));
    } else {
      EXPECT_GE(c->width(), c->sizeHint().width());
      EXPECT_GE(c->height(), c->sizeHint().height());
    }
    // Inside the window; the settings column scrolls, so only across there.
    const QRect in_window(c->mapTo(&w, QPoint(0, 0)), c->size());
    EXPECT_GE(in_window.left(), 0);
    EXPECT_LE(in_window.right(), w.width() - 1);
    if (!parts.panel->ui().left_scroll->isAncestorOf(c)) {
      EXPECT_GE(in_window.top(), 0);
      EXPECT_LE(in_window.bottom(), w.height() - 1);
    }
  }
  EXPECT_GT(checked, 10) << "the walk found the window's controls";
}

// The brush-size slider carries a visible name in the window's language,
// right above it.
TEST_P(MainWindowLayout, BrushSizeSliderIsNamed) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  w.resize(GetParam().size);
  w.show();
  ASSERT_TRUE(testing::wait_until([&] { return w.size() == GetParam().size; }));
  QApplication::processEvents();
  const QSlider* slider = parts.pane->ui().sld_brush;
  const QLabel* name = nullptr;
  for (const QLabel* l : w.findChildren<QLabel*>()) {
    if (l->buddy() == slider) name = l;
  }
  ASSERT_NE(name, nullptr);
  EXPECT_TRUE(name->isVisibleTo(&w));
  EXPECT_EQ(name->text(), std::string(GetParam().language) == "en" ? QStringLiteral("Brush size")
                                                                   : QString::fromUtf8("Pinselgröße"));
  const QRect label_at(name->mapTo(&w, QPoint(0, 0)), name->size());
  const QRect slider_at(slider->mapTo(&w, QPoint(0, 0)), slider->size());
  EXPECT_LE(label_at.bottom(), slider_at.top());
  EXPECT_LT(std::abs(label_at.center().x() - slider_at.center().x()), 4);
}

// Return and Enter press a focused button of the window as Space does; a
// check box keeps to Space.
TEST_P(MainWindowLayout, ReturnPressesTheFocusedButton) {
  MainWindow& w = *window_;
  w.show();
  w.activateWindow();
  if (!QTest::qWaitForWindowActive(&w)) GTEST_SKIP() << "the window cannot become active here";
  const ExportPanel::Controls& exporter = w.parts().exporter->ui();
  QCheckBox* box = exporter.chk_metadata;
  const bool ticked = box->isChecked();
  auto* button = new QPushButton(QStringLiteral("x"), w.centralWidget());
  button->show();
  int pressed = 0;
  QObject::connect(button, &QPushButton::clicked, [&pressed] { ++pressed; });
  const struct {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
  } keys[] = {{Qt::Key_Return, Qt::NoModifier}, {Qt::Key_Enter, Qt::KeypadModifier}, {Qt::Key_Space, Qt::NoModifier}};
  for (const auto& k : keys) {
    button->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(button->hasFocus());
    const int before = pressed;
    QTest::keyClick(button, k.key, k.modifiers);
    EXPECT_TRUE(testing::wait_until([&] { return pressed == before + 1; }, 2000)) << k.key;
  }
  box->setFocus(Qt::TabFocusReason);
  QTest::keyClick(box, Qt::Key_Return);
  QTest::qWait(300);
  EXPECT_EQ(box->isChecked(), ticked);
  delete button;
}

// Tab goes through the export row's controls in reading order and reaches
// each information button, the one of "Bildqualität" included.
TEST_P(MainWindowLayout, TabReachesTheExportRowsInformationButtons) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  parts.strip->add_files(write_strip_photos(files_, 2));
  ASSERT_TRUE(wait_for_thumbnails(w));
  w.resize(GetParam().size);
  w.show();
  w.activateWindow();
  if (!QTest::qWaitForWindowActive(&w)) GTEST_SKIP() << "the window cannot become active here";
  const ExportPanel::Controls& exporter = parts.exporter->ui();
  exporter.btn_export_all->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(exporter.btn_export_all->hasFocus());
  std::vector<QWidget*> reached;
  for (int i = 0; i < 4; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    reached.push_back(QApplication::focusWidget());
  }
  const std::vector<QWidget*> want = {exporter.cmb_image_quality, exporter.btn_image_quality_info};
  ASSERT_GE(reached.size(), want.size());
  EXPECT_EQ(reached[0], want[0]);
  EXPECT_EQ(reached[1], want[1]) << (reached[1] != nullptr ? reached[1]->metaObject()->className() : "none");
  // Walking the whole window with Tab from its first control reaches both.
  std::set<QWidget*> walked;
  parts.panel->ui().chk_person->setFocus(Qt::TabFocusReason);
  for (int i = 0; i < 120 && walked.insert(QApplication::focusWidget()).second; ++i)
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_TRUE(walked.count(exporter.btn_image_quality_info));
  EXPECT_TRUE(walked.count(exporter.btn_metadata_info));
  // The metadata box's information button is reached after the box.
  exporter.chk_metadata->setFocus(Qt::TabFocusReason);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), exporter.btn_metadata_info);
}

INSTANTIATE_TEST_SUITE_P(DefaultAndMinimum, MainWindowLayout,
                         ::testing::Values(WindowCase{"de", QSize(1460, 820)}, WindowCase{"en", QSize(1460, 820)},
                                           WindowCase{"de", QSize(920, 560)}, WindowCase{"en", QSize(920, 560)}),
                         [](const ::testing::TestParamInfo<WindowCase>& info) {
                           return std::string(info.param.language) + "_" + std::to_string(info.param.size.width());
                         });

// ---- the file strip as painted ----

bool is_accent(QColor c) { return c.green() > 200 && c.red() < 90 && c.blue() < 90; }
bool is_white(QColor c) { return c.red() >= 215 && c.green() >= 215 && c.blue() >= 215; }
bool near(QColor c, QColor want) {
  return std::abs(c.red() - want.red()) + std::abs(c.green() - want.green()) + std::abs(c.blue() - want.blue()) < 90;
}

// Connected groups (8-neighbourhood) of the pixels in `area` that `test` accepts, by their bounding boxes.
std::vector<QRect> blobs(const QImage& image, const QRect& area, const std::function<bool(QColor)>& test) {
  std::vector<QRect> found;
  std::vector<char> seen(static_cast<std::size_t>(area.width() * area.height()), 0);
  const auto at = [&](int x, int y) -> char& { return seen[(y - area.top()) * area.width() + (x - area.left())]; };
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      if (at(x, y) || !test(image.pixelColor(x, y))) continue;
      QRect box(x, y, 1, 1);
      std::vector<QPoint> stack{{x, y}};
      at(x, y) = 1;
      while (!stack.empty()) {
        const QPoint p = stack.back();
        stack.pop_back();
        box = box.united(QRect(p, QSize(1, 1)));
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            const QPoint q(p.x() + dx, p.y() + dy);
            if (!area.contains(q) || at(q.x(), q.y()) || !test(image.pixelColor(q))) continue;
            at(q.x(), q.y()) = 1;
            stack.push_back(q);
          }
      }
      found.push_back(box);
    }
  }
  return found;
}

QRect ink(const QImage& image, const QRect& area, QColor colour) {
  QRect box;
  for (const QRect& b : blobs(image, area, [&](QColor c) { return near(c, colour); })) box = box.united(b);
  return box;
}

// The extent of `text` drawn whole, unclipped, in `colour` over `background`.
QSize whole_text(const QString& text, const QFont& font, QColor colour, QColor background) {
  QImage canvas(400, 60, QImage::Format_RGB32);
  canvas.fill(background);
  QPainter painter(&canvas);
  painter.setFont(font);
  painter.setPen(colour);
  painter.drawText(QRect(0, 10, 400, 30), Qt::AlignHCenter | Qt::TextDontClip, text);
  painter.end();
  return ink(canvas, canvas.rect(), colour).size();
}

// ---- the tool bar with a checked tool ----

// A checked tool's label is set in semi-bold: as painted, it is as wide as the
// label drawn whole in that font, and checking it moves no other control.
TEST_P(CheckedTool, EveryCheckedToolShowsItsWholeBoldLabel) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  w.set_theme(GetParam().theme);
  w.resize(GetParam().size);
  w.show();
  ASSERT_TRUE(testing::wait_until([&] { return w.size() == GetParam().size; }));
  QApplication::processEvents();
  const QColor label_colour(parts.panel->palette().accent_text);
  const QColor checked_background(parts.panel->palette().accent);

  for (const auto& [key, button] : parts.pane->ui().tool_buttons) {
    SCOPED_TRACE(button->text().toStdString());
    std::vector<QRect> places;
    for (const auto& [other_key, other] : parts.pane->ui().tool_buttons) places.push_back(other->geometry());
    const QRect slider = parts.pane->ui().sld_brush->geometry();
    parts.pane->tool_clicked(key);
    ASSERT_TRUE(button->isChecked());
    QApplication::processEvents();

    const QImage shot = button->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // The middle band: the rounded corners show what lies behind the button.
    const QRect band(3, shot.height() / 4, shot.width() - 6, shot.height() / 2);
    const QRect painted = ink(shot, band, label_colour);
    QFont bold = button->font();
    bold.setWeight(QFont::DemiBold);
    const QSize whole = whole_text(button->text(), bold, label_colour, checked_background);
    EXPECT_NEAR(painted.width(), whole.width(), 2);
    EXPECT_GE(button->width(), button->sizeHint().width());
    const QRect in_window(button->mapTo(&w, QPoint(0, 0)), button->size());
    EXPECT_LE(in_window.right(), w.width() - 1);

    std::vector<QRect> now;
    for (const auto& [other_key, other] : parts.pane->ui().tool_buttons) now.push_back(other->geometry());
    EXPECT_EQ(now, places);
    EXPECT_EQ(parts.pane->ui().sld_brush->geometry(), slider);
    parts.pane->tool_clicked(key);  // off again
  }
}

INSTANTIATE_TEST_SUITE_P(LanguagesThemesSizes, CheckedTool,
                         ::testing::Values(ToolCase{"de", "dark", QSize(920, 560)},
                                           ToolCase{"en", "dark", QSize(920, 560)},
                                           ToolCase{"de", "light", QSize(920, 560)},
                                           ToolCase{"en", "light", QSize(920, 560)},
                                           ToolCase{"de", "dark", QSize(1366, 768)},
                                           ToolCase{"en", "light", QSize(1366, 768)}),
                         [](const ::testing::TestParamInfo<ToolCase>& info) {
                           return std::string(info.param.language) + "_" + info.param.theme + "_" +
                                  std::to_string(info.param.size.width());
                         });

struct StripCase {
  int files;
  QSize size;  // 1326 x 688 is the window's first size on a 1366 x 768 screen
};

void PrintTo(const StripCase& c, std::ostream* os) {
  *os << c.files << " files at " << c.size.width() << "x" << c.size.height();
}

class StripPicture : public ::testing::TestWithParam<StripCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::prepare_window_run(settings_dir_, true));
    window_ = std::make_unique<MainWindow>();
  }
  void TearDown() override {
    if (window_) wait_for_thumbnails(*window_);
    window_.reset();
  }

  testing::WindowRunGlobals globals_;  // first: restored after the window is gone
  QTemporaryDir settings_dir_;
  QTemporaryDir files_;
  std::unique_ptr<MainWindow> window_;
};

// The window's own pixels, after the thumbnails and the export marks arrived
// one by one while it showed: a mark left behind by a partial repaint is seen.
TEST_P(StripPicture, EveryCellShowsItsWholeNameStatusAndOneOfEachMark) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  Palette palette = parts.strip->ui().thumb_delegate->palette;
  palette.accent = "#00ff00";
  palette.text = "#ff00ff";
  palette.ok = "#00ffff";
  palette.warn = "#ffff00";
  palette.accent_text = "#ff8000";
  parts.strip->ui().thumb_delegate->palette = palette;
  w.resize(GetParam().size);
  w.show();
  ASSERT_TRUE(testing::wait_until([&] { return w.windowHandle() != nullptr && w.windowHandle()->isExposed(); }));

  parts.strip->add_files(write_strip_photos(files_, GetParam().files));
  ASSERT_EQ(parts.strip->ui().file_list->count(), GetParam().files);
  ASSERT_TRUE(wait_for_thumbnails(w));
  for (int row = 0; row < parts.strip->ui().file_list->count(); ++row) {
    QListWidgetItem* item = parts.strip->ui().file_list->item(row);
    item->setData(ROLE_STATUS, row % 3 == 1 ? "failed" : "done");
    if (row % 4 == 2) item->setData(ROLE_SELECTED, false);
    QApplication::processEvents();
  }
  EXPECT_EQ(parts.strip->ui().file_list->horizontalScrollBar()->isVisible(),
            GetParam().files * ThumbnailDelegate::CELL_W > parts.strip->ui().file_list->viewport()->width());
  for (int i = 0; i < 5; ++i) QApplication::processEvents();  // the last repaints reach the window

  const QImage shot = w.windowHandle()->screen()->grabWindow(w.winId()).toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_FALSE(shot.isNull());
  QWidget* viewport = parts.strip->ui().file_list->viewport();
  const QPoint origin = viewport->mapTo(&w, QPoint(0, 0));
  const QRect view(origin, viewport->size());
  const QColor background = shot.pixelColor(view.bottomRight() - QPoint(2, 2));
  QFont name_font = viewport->font();
  name_font.setPointSize(8);
  QFont status_font = name_font;
  status_font.setBold(true);

  int whole_cells = 0;
  std::vector<std::pair<QPoint, QPoint>> marks;  // tick and X centre of every cell
  for (int row = 0; row < parts.strip->ui().file_list->count(); ++row) {
    QListWidgetItem* item = parts.strip->ui().file_list->item(row);
    const QRect cell = parts.strip->ui().file_list->visualItemRect(item).translated(origin);
    marks.emplace_back(parts.strip->ui().thumb_delegate->check_center(cell), parts.strip->ui().thumb_delegate->x_center(cell));
    if (cell.left() < view.left() || cell.right() > view.right()) continue;
    ++whole_cells;
    SCOPED_TRACE("row " + std::to_string(row));
    EXPECT_EQ(cell.width(), ThumbnailDelegate::CELL_W) << "the item is the whole cell";

    // On the selection colour name and status take the label colour, the one legible there.
    const bool selected = item->isSelected();
    const QColor cell_background = selected ? shot.pixelColor(cell.bottomLeft() + QPoint(2, -2)) : background;
    const QString name = item->data(ROLE_NAME).toString();
    ASSERT_EQ(name.size(), 16);
    const QColor name_colour(selected ? palette.accent_text : palette.text);
    // The name's line below the thumbnail, then the status line.
    const QRect thumb = parts.strip->ui().thumb_delegate->thumb_rect(cell);
    const QRect name_line(cell.left(), thumb.bottom() + 1, cell.width(), 17);
    const QRect status_line(cell.left(), thumb.bottom() + 18, cell.width(), cell.bottom() - thumb.bottom() - 17);
    const QRect name_ink = ink(shot, name_line, name_colour);
    EXPECT_TRUE(view.contains(name_ink));
    const QSize whole_name = whole_text(name, name_font, name_colour, cell_background);
    EXPECT_NEAR(name_ink.width(), whole_name.width(), 2) << name.toStdString();
    EXPECT_NEAR(name_ink.height(), whole_name.height(), 1) << name.toStdString();

    const bool done = item->data(ROLE_STATUS).toString() == "done";
    const QColor status_colour(selected ? palette.accent_text : done ? palette.ok : palette.warn);
    const QRect status_ink = ink(shot, status_line, status_colour);
    const QSize whole_status =
        whole_text(vandrell::tr(done ? "fertig" : "Fehler"), status_font, status_colour, cell_background);
    EXPECT_TRUE(view.contains(status_ink));
    EXPECT_NEAR(status_ink.width(), whole_status.width(), 2);
    EXPECT_NEAR(status_ink.height(), whole_status.height(), 1);
    EXPECT_GT(status_ink.top(), name_ink.bottom());

    const QPoint tick = parts.strip->ui().thumb_delegate->check_center(cell);
    const std::vector<QRect> ticks = blobs(shot, cell, is_accent);
    if (item->data(ROLE_SELECTED).toBool()) {
      ASSERT_EQ(ticks.size(), 1u);
      EXPECT_LE((ticks[0].center() - tick).manhattanLength(), 2);
    } else {
      EXPECT_TRUE(ticks.empty());
    }
    // White strokes: the tick's inside its circle, the rest make the one X.
    int crosses = 0;
    for (const QRect& b : blobs(shot, cell, is_white)) {
      if ((b.center() - tick).manhattanLength() <= 6) continue;
      ++crosses;
      EXPECT_LE((b.center() - parts.strip->ui().thumb_delegate->x_center(cell)).manhattanLength(), 2);
    }
    EXPECT_EQ(crosses, 1);
  }
  EXPECT_GE(whole_cells, std::min(GetParam().files, 10));

  // Anywhere in the strip: no stroke but those of the cells as they are now
  // (strokes cut by the strip's edges are left out).
  for (const QRect& b : blobs(shot, view, is_white)) {
    if (b.left() <= view.left() || b.right() >= view.right()) continue;
    const bool on_a_mark = std::any_of(marks.begin(), marks.end(), [&](const std::pair<QPoint, QPoint>& m) {
      return (b.center() - m.first).manhattanLength() <= 6 || (b.center() - m.second).manhattanLength() <= 2;
    });
    EXPECT_TRUE(on_a_mark) << "stray mark at " << b.center().x() << "," << b.center().y();
  }

  // Scrolled to the end: the last cell, its tick and its X stand whole in the strip.
  QScrollBar* bar = parts.strip->ui().file_list->horizontalScrollBar();
  bar->setValue(bar->maximum());
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  const QImage end_shot =
      w.windowHandle()->screen()->grabWindow(w.winId()).toImage().convertToFormat(QImage::Format_RGB32);
  QListWidget* list = parts.strip->ui().file_list;
  const QRect last = list->visualItemRect(list->item(list->count() - 1)).translated(origin);
  EXPECT_TRUE(view.contains(last)) << last.right() << " beyond " << view.right();
  const QPoint last_x = parts.strip->ui().thumb_delegate->x_center(last);
  int whole_crosses = 0;
  for (const QRect& b : blobs(end_shot, view, is_white)) {
    if ((b.center() - last_x).manhattanLength() > 2) continue;
    EXPECT_LT(b.right(), view.right());
    EXPECT_GE(b.width(), 4);
    ++whole_crosses;
  }
  EXPECT_EQ(whole_crosses, 1);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutScrollBar, StripPicture,
                         ::testing::Values(StripCase{30, QSize(1460, 820)}, StripCase{4, QSize(1460, 820)},
                                           StripCase{30, QSize(1326, 688)}, StripCase{11, QSize(1326, 688)}),
                         [](const ::testing::TestParamInfo<StripCase>& info) {
                           return std::to_string(info.param.files) + "_files_" +
                                  std::to_string(info.param.size.width());
                         });

}  // namespace
}  // namespace vandrell
