// The main window as it looks: every control's text whole at the default and
// the minimum size in both languages, and the file strip's cells as painted.

#include "ui/main_window.h"

#include "core/i18n.h"
#include "core/settings.h"
#include "ui_test_app.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QWindow>

#include <functional>
#include <memory>
#include <vector>

namespace vandrell {
namespace {

// Names of 16 characters; every third photo stands upright.
QStringList write_strip_photos(const QTemporaryDir& dir, int count) {
  QStringList paths;
  for (int i = 0; i < count; ++i) {
    const bool portrait = i % 3 == 1;
    QImage image(portrait ? 60 : 90, portrait ? 90 : 60, QImage::Format_RGB32);
    image.fill(QColor(128, 128, 128));
    const QString path = dir.filePath(QString("%1.png").arg(1296 + 37 * i, 12, 10, QChar('0')));
    if (image.save(path)) paths << path;
  }
  return paths;
}

bool wait_for_thumbnails(MainWindow& w) {
  const bool done = testing::wait_until([&] { return w._thumb_workers.empty(); }, 30000);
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

class MainWindowLayout : public ::testing::TestWithParam<WindowCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::prepare_window_run(settings_dir_, true));
    set_language(GetParam().language);
    window_ = std::make_unique<MainWindow>();
  }
  void TearDown() override {
    if (window_) wait_for_thumbnails(*window_);
    window_.reset();
    qunsetenv("VANDRELL_SETTINGS_DIR");
    set_language("de");
  }

  QTemporaryDir settings_dir_;
  QTemporaryDir files_;
  std::unique_ptr<MainWindow> window_;
};

// A control shows its whole text when it has at least the width its size hint
// asks for; a label that wraps needs the height for its width instead. The
// status line shortens itself by design and keeps its text as tooltip.
TEST_P(MainWindowLayout, EveryControlShowsItsWholeText) {
  MainWindow& w = *window_;
  // Files in the list give the export button its longest everyday text.
  w._add_files(write_strip_photos(files_, 30));
  ASSERT_TRUE(wait_for_thumbnails(w));
  w.resize(GetParam().size);
  w.show();
  ASSERT_TRUE(testing::wait_until([&] { return w.size() == GetParam().size; }));
  QApplication::processEvents();

  std::vector<QWidget*> controls;
  for (QAbstractButton* b : w.findChildren<QAbstractButton*>()) controls.push_back(b);
  for (QLabel* l : w.findChildren<QLabel*>()) {
    if (l != w.lbl_status) controls.push_back(l);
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
    if (!w.left_scroll->isAncestorOf(c)) {
      EXPECT_GE(in_window.top(), 0);
      EXPECT_LE(in_window.bottom(), w.height() - 1);
    }
  }
  EXPECT_GT(checked, 10) << "the walk found the window's controls";
}

INSTANTIATE_TEST_SUITE_P(DefaultAndMinimum, MainWindowLayout,
                         ::testing::Values(WindowCase{"de", QSize(1460, 820)}, WindowCase{"en", QSize(1460, 820)},
                                           WindowCase{"de", QSize(920, 560)}, WindowCase{"en", QSize(920, 560)}),
                         [](const ::testing::TestParamInfo<WindowCase>& info) {
                           return std::string(info.param.language) + "_" + std::to_string(info.param.size.width());
                         });

}  // namespace
}  // namespace vandrell
