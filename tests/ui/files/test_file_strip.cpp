// The file strip: adding, dropping and pasting files, ticks and removal, the
// shown file, thumbnails and the strip's painting.

#include "ui/shell/main_window.h"
#include "ui/common/window_widgets.h"
#include "ui/common/window_values.h"
#include "ui/files/thumbnail_worker.h"
#include "ui/export/export_panel.h"
#include "ui/files/file_session.h"
#include "ui/files/file_reading.h"
#include "ui/files/file_strip.h"
#include "ui/persons/person_picker.h"
#include "ui/preview/preview_pane.h"
#include "ui/preview/video_player.h"
#include "ui/settings/engine_host.h"
#include "ui/settings/settings_panel.h"
#include "ui/shell/help_menu.h"
#include "window_state.h"

#include "decode/video_open.h"
#include "platform/platform.h"
#include "services/i18n.h"
#include "services/settings.h"
#include "support/media_fixtures.h"
#include "support/photo_fixtures.h"
#include "support/test_support.h"
#include "ui/canvas/preview_widget.h"
#include "ui_test_app.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QListWidget>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QSemaphore>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QUrl>

#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <memory>

// Drives the strip through a real MainWindow, from the paths handed to it to the list items,
// status line, session state and canvas that result, and calls a few helpers and the item painter
// directly. The fixture builds the window over temporary settings and file folders. Thumbnails and
// videos are read on other threads, so a test must run the event loop before it looks at their
// results, and teardown lets the thumbnail workers finish before the window goes. Expected texts
// are German apart from one English case, and they are compared letter by letter.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
// GoogleTest finds PrintTo by argument-dependent lookup, so it must stand in the namespace of the
// Qt types. Qt can be built inside a namespace of its own, which is why the Qt macros surround
// these functions. Without them a failed comparison would not print the paths as readable text.
inline void PrintTo(const QStringList& l, std::ostream* os) { *os << '[' << l.join(", ").toStdString() << ']'; }
QT_END_NAMESPACE

namespace vandrell {
namespace {


// Uses the platform's own separator. The results are compared as plain strings with the paths the
// strip lists, so both sides must be spelled alike.
QString slash(const QString& dir, const QString& name) { return dir + QDir::separator() + name; }

// A one-second 64 x 48 clip, and the same stream shown turned by 90 degrees.
void write_videos(const QString& dir) {
  // The clip must exist before turned_copy() can read it. Ten frames a second for one second give
  // the 10 frames that later tests expect. A failed ASSERT leaves only this helper, and the
  // calling test goes on after recording the failure.
  const std::string plain = slash(dir, "plain.mp4").toStdString();
  std::string log;
  ASSERT_TRUE(testing::make_clip(plain, {.rate = 10, .seconds = 1, .options = "-pix_fmt yuv420p"}, &log)) << log;
  ASSERT_TRUE(testing::turned_copy(plain, slash(dir, "turned.mp4").toStdString(), 90, &log)) << log;
}

// Reads the full paths from Qt::UserRole in row order, so comparing the result checks the order
// and the absence of duplicates as well as the content.
QStringList listed(MainWindow& w) {
  QListWidget* list = w.parts().strip->ui().file_list;
  QStringList paths;
  for (int row = 0; row < list->count(); ++row) paths << list->item(row)->data(Qt::UserRole).toString();
  return paths;
}

// Returns false if workers are still left after 20 seconds, so callers assert on the result
// instead of hanging.
bool wait_for_thumbnails(MainWindow& w) {
  const WindowParts& parts = w.parts();
  QDeadlineTimer deadline(20000);
  // Signals queued from a worker thread arrive only while this thread handles events. A plain
  // sleep here would hold up the very deliveries it waits for.
  while (!parts.strip->thumb_workers().empty() && !deadline.hasExpired())
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  QApplication::processEvents();  // the last ready signals
  return parts.strip->thumb_workers().empty();
}

// sendEvent() delivers at once, so the effect can be checked as soon as this returns. Only the
// press is sent, no release, so whatever a test sees afterwards was caused by the press alone.
void press(QWidget* target, QPoint pos, Qt::MouseButton button = Qt::LeftButton) {
  QMouseEvent event(QEvent::MouseButtonPress, QPointF(pos), target->mapToGlobal(QPointF(pos)), button, button,
                    Qt::NoModifier);
  QApplication::sendEvent(target, &event);
}

// GoogleTest makes a new fixture object for each test, so no list, session or file is carried from
// one test to the next.
class FileStripTest : public ::testing::Test {
 protected:
  // The run is prepared before the window is constructed, since the window is to start with those
  // settings. If an assertion stops this method early, window_ stays null.
  void SetUp() override {
    ASSERT_TRUE(testing::prepare_window_run(settings_dir_, false));
    ASSERT_TRUE(files_.isValid());
    window_ = std::make_unique<MainWindow>();
    parts_ = &window_->parts();
  }
  // window_ can be null here, after a failed SetUp() or in a test that destroys the window itself.
  // The workers finish first because they may still be reading files, and parts_ is cleared before
  // the object it points into goes.
  void TearDown() override {
    if (window_) wait_for_thumbnails(*window_);
    parts_ = nullptr;
    window_.reset();
  }

  // Only builds the path. Nothing is created, so a test can also name files that do not exist.
  QString file(const QString& name) const { return slash(files_.path(), name); }
  QString status() const { return parts_->status->full_text(); }

  testing::WindowRunGlobals globals_;  // first: restored after the window is gone
  QTemporaryDir settings_dir_;
  QTemporaryDir files_;
  // Members are destroyed in reverse order, so even without TearDown() the window would go before
  // the two folders above are deleted.
  std::unique_ptr<MainWindow> window_;
  // Points into *window_ and is valid only as long as the window lives.
  const WindowParts* parts_ = nullptr;
};

TEST_F(FileStripTest, FoldersExpandSortedAndEveryPathIsListedOnce) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  const QString folder = file("drop");
  testing::write_flat_photo(slash(folder, "b.jpg"));
  testing::write_flat_photo(slash(folder, "A.jpg"));
  testing::write_file(slash(folder, "notes.txt"), "x");
  testing::write_flat_photo(slash(slash(folder, "sub"), "c.png"));
  const QString loose = file("loose.png");
  testing::write_flat_photo(loose);

  EXPECT_EQ(parts.strip->ui().file_stack->currentIndex(), 0);
  // b.jpg comes first because it is named first. The folder then adds only A.jpg and sub/c.png,
  // since b.jpg is already listed. The empty path adds nothing and the repeated loose.png counts
  // once, which makes four.
  parts.strip->add_files({slash(folder, "b.jpg"), "", folder, loose, loose});
  EXPECT_EQ(listed(w), QStringList({slash(folder, "b.jpg"), slash(folder, "A.jpg"), slash(slash(folder, "sub"), "c.png"),
                                    loose}));
  // notes.txt was found inside the folder and not named by the caller, so the message does not
  // mention it as skipped.
  EXPECT_EQ(status(), "4 Datei(en) hinzugefügt.");
  EXPECT_EQ(parts.strip->ui().file_stack->currentIndex(), 1);
  EXPECT_EQ(parts.strip->ui().file_list->currentRow(), 0) << "the first file of an empty list is shown";
  // One worker serves the whole batch of four files, not one worker per file.
  ASSERT_EQ(parts.strip->thumb_workers().size(), 1u);

  const QListWidgetItem* item = parts.strip->ui().file_list->item(1);
  EXPECT_TRUE(item->data(ROLE_SELECTED).toBool());
  EXPECT_EQ(item->data(ROLE_STATUS).toString(), "");
  EXPECT_EQ(item->data(ROLE_NAME).toString(), "A.jpg");
  EXPECT_EQ(item->toolTip(), slash(folder, "A.jpg"));
  // The name is held in ROLE_NAME while the item's own text stays empty.
  EXPECT_TRUE(item->text().isEmpty());
  ASSERT_TRUE(wait_for_thumbnails(w));

  // Only known paths: no worker, status line untouched, current item kept.
  parts.strip->ui().file_list->setCurrentRow(2);
  // A marker text tells a status line that was left alone from one that was written again, for
  // example with a count of 0.
  parts.status->setText("unchanged");
  parts.strip->add_files({loose, folder});
  EXPECT_TRUE(parts.strip->thumb_workers().empty());
  EXPECT_EQ(status(), "unchanged");
  EXPECT_EQ(parts.strip->ui().file_list->count(), 4);
  EXPECT_EQ(parts.strip->ui().file_list->currentRow(), 2);
}

TEST_F(FileStripTest, StatusLineNamesOnlyDirectlyNamedUnsupportedFiles) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  const QString photo = file("p.jpg");
  testing::write_flat_photo(photo);
  struct Case {
    QStringList paths;
    QString want;
  };
  // The cases share one window, so the list grows from case to case. Only p.jpg exists on disk, so
  // the others are judged by name alone. At most three skipped names are spelled out: with four
  // files the count still says 4, but the fourth name becomes an ellipsis.
  const std::vector<Case> cases = {
      {{file("readme.txt")}, QString::fromUtf8("0 Datei(en) hinzugefügt. 1 übersprungen: readme.txt (nicht unterstützt)")},
      {{photo, file("a.doc"), file("b")},
       QString::fromUtf8("1 Datei(en) hinzugefügt. 2 übersprungen: a.doc, b (nicht unterstützt)")},
      {{file("1.doc"), file("2.doc"), file("3.doc"), file("4.doc")},
       QString::fromUtf8("0 Datei(en) hinzugefügt. 4 übersprungen: 1.doc, 2.doc, 3.doc, … (nicht unterstützt)")},
      // A web link converts to an empty local path; nothing is said about it.
      {{QUrl("https://example.org/x.jpg").toLocalFile()}, "before"},
      // A supported name that names no file is still listed.
      {{file("missing.mp4")}, "1 Datei(en) hinzugefügt."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paths.join(",").toStdString());
    // Reset before each case, so a case that writes nothing shows "before" and not the message of
    // the case ahead of it.
    parts.status->setText("before");
    parts.strip->add_files(c.paths);
    EXPECT_EQ(status(), c.want);
  }
  // Of all the paths tried, only the two supported names are in the list, in the order they were
  // added.
  EXPECT_EQ(listed(w), QStringList({photo, file("missing.mp4")}));
}

TEST_F(FileStripTest, DropTakesLocalUrlsOnly) {
  MainWindow& w = *window_;
  const QString photo = file("dropped.png");
  testing::write_flat_photo(photo);
  QMimeData data;
  // One local file and one web address in the same drag: the local one is enough for the drag to
  // be taken, and only that one may end up in the list.
  data.setUrls({QUrl::fromLocalFile(photo), QUrl("https://example.org/web.jpg")});
  // A drop reaches the widget whose drag enter took the drag.
  QDragEnterEvent with_urls(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  // The event starts as refused, so a positive isAccepted() below can only come from the window's
  // own handling.
  with_urls.ignore();
  QApplication::sendEvent(&w, &with_urls);
  EXPECT_TRUE(with_urls.isAccepted());
  QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&w, &drop);
  EXPECT_EQ(listed(w), QStringList({photo}));
  QMimeData text_only;
  text_only.setText("hello");
  QDragEnterEvent without(QPoint(5, 5), Qt::CopyAction, &text_only, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&w, &without);
  EXPECT_FALSE(without.isAccepted());
}

TEST_F(FileStripTest, PasteAddsCopiedFilesOrSavesTheImage) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  QClipboard* clipboard = QApplication::clipboard();
  // The clipboard belongs to the whole application. Clearing it at scope end also covers a return
  // through a failed assertion, so later tests do not find this test's data there.
  const testing::AtScopeEnd empty_clipboard([clipboard] { clipboard->clear(); });
  const QString photo = file("copied.jpg");
  testing::write_flat_photo(photo);

  clipboard->clear();
  // An empty clipboard is answered with a message and adds nothing.
  parts.strip->paste_from_clipboard();
  EXPECT_EQ(status(), "Kein Bild in der Zwischenablage gefunden.");
  EXPECT_EQ(parts.strip->ui().file_list->count(), 0);

  auto* files = new QMimeData;
  files->setUrls({QUrl::fromLocalFile(photo)});
  // setMimeData() takes ownership of the object. It must not be deleted here or used for a second
  // call, which is why the loop below makes a new one in each round.
  clipboard->setMimeData(files);
  parts.strip->paste_from_clipboard();
  EXPECT_EQ(listed(w), QStringList({photo}));

  // A web link beside an image: the image is saved and added, twice within a
  // second under two names.
  QImage image(12, 8, QImage::Format_RGB32);
  image.fill(Qt::red);
  QStringList pasted;
  for (int i = 0; i < 2; ++i) {
    auto* mixed = new QMimeData;
    mixed->setUrls({QUrl("https://example.org/page")});
    mixed->setImageData(image);
    clipboard->setMimeData(mixed);
    parts.strip->paste_from_clipboard();
    // copied.jpg is already listed, so the first paste makes two entries and the second makes
    // three. The newest one is the last row.
    ASSERT_EQ(parts.strip->ui().file_list->count(), 2 + i);
    pasted << listed(w).last();
  }
  clipboard->clear();
  EXPECT_NE(pasted[0], pasted[1]);
  for (const QString& path : pasted) {
    SCOPED_TRACE(path.toStdString());
    const QFileInfo info(path);
    EXPECT_TRUE(info.dir().dirName().startsWith("paste-")) << "this run's own folder";
    // For a path such as clipboard/paste-x/Screenshot_y.png, absolutePath() is the paste-x folder
    // and the dir() of that is clipboard, so this checks the level above the run's own folder.
    EXPECT_EQ(QFileInfo(info.absolutePath()).dir().dirName(), "clipboard");
    EXPECT_TRUE(info.fileName().startsWith("Screenshot_"));
    EXPECT_EQ(QImage(path).size(), QSize(12, 8));
  }
  // The worker reads the pasted files, so they are deleted only after it has finished.
  ASSERT_TRUE(wait_for_thumbnails(w));
  for (const QString& path : pasted) QFile::remove(path);
}

// Pasted images go to a folder only this user can enter, below the temporary
// folder; a file that is not this run's own stays when the window closes.
TEST_F(FileStripTest, PastedImagesLiveInAPrivateFolderUntilTheWindowCloses) {
  QTemporaryDir temp;
  ASSERT_TRUE(temp.isValid());
  // clipboard_dir() follows TMPDIR as it stands at the time of the call. The variable is changed
  // only around single calls, so the window's own pastes further down use the usual place.
  const testing::ScopedEnv tmpdir("TMPDIR", temp.path().toStdString());
  const QString folder = detail::clipboard_dir();
  tmpdir.restore();
  // Both sides go through QDir so that a different spelling of the same folder does not count as a
  // difference.
  ASSERT_EQ(QDir(folder).absolutePath(), QDir(temp.filePath("Vandrell/clipboard")).absolutePath());
  // Both levels are checked, because an open parent would let others replace the folder below it.
  for (const QString& level : {temp.filePath("Vandrell"), folder}) {
    SCOPED_TRACE(level.toStdString());
    const QFileInfo info(level);
    EXPECT_TRUE(info.isDir());
    EXPECT_FALSE(info.isSymLink());
    // The mask keeps only the rights of group and others, and none may remain. Mode 0700 gives an
    // empty result, while 0750 would leave ReadGroup and ExeGroup.
    EXPECT_EQ(info.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                    QFile::WriteOther | QFile::ExeOther),
              QFile::Permissions());
  }

  // A planted link in place of the folder is refused, not followed.
  QTemporaryDir elsewhere;
  QTemporaryDir planted;
  ASSERT_TRUE(QDir().mkpath(planted.filePath("Vandrell")));
  // The link leads to a folder that exists and can be written, so simply creating files below it
  // would succeed. The refusal has to come from noticing the link itself.
  ASSERT_TRUE(QFile::link(elsewhere.path(), planted.filePath("Vandrell/clipboard")));
  tmpdir.set(planted.path().toStdString());
  const QString refused = detail::clipboard_dir();
  tmpdir.restore();
  // Only the place is checked: the answer must lie outside the folder holding the link. Which
  // folder is used instead is left open.
  EXPECT_FALSE(refused.startsWith(planted.path())) << refused.toStdString();

  MainWindow& w = *window_;

  const WindowParts& parts = w.parts();
  QImage image(10, 6, QImage::Format_RGB32);
  image.fill(Qt::blue);
  {
    // The inner block clears the clipboard before the window is closed, so the rest of the test
    // runs without the image in it.
    const testing::AtScopeEnd empty_clipboard([] { QApplication::clipboard()->clear(); });
    QApplication::clipboard()->setImage(image);
    parts.strip->paste_from_clipboard();
  }
  ASSERT_EQ(parts.strip->ui().file_list->count(), 1);
  const QString pasted = listed(w).first();
  const QString own_folder = QFileInfo(pasted).absolutePath();
  // Taking the file name and then the run's folder off the pasted path must lead to the shared
  // clipboard folder.
  EXPECT_EQ(QFileInfo(own_folder).absolutePath(), QDir(detail::clipboard_dir()).absolutePath());
  // Placed beside the run's own folder and not in it, so a clean-up that emptied the whole
  // clipboard folder would be caught.
  const QString foreign = QDir(detail::clipboard_dir()).filePath("not_this_run.png");
  testing::write_flat_photo(foreign);
  ASSERT_TRUE(QFileInfo::exists(pasted));
  ASSERT_TRUE(wait_for_thumbnails(w));
  // close() returns true when the window accepts being closed. The object itself lives on until
  // TearDown(), so the checks below show that the files go with closing, not with destruction.
  EXPECT_TRUE(w.close());
  EXPECT_FALSE(QFileInfo::exists(pasted));
  EXPECT_FALSE(QFileInfo::exists(own_folder));
  EXPECT_TRUE(QFileInfo::exists(foreign));
  // The window leaves this file where it is, so the test has to remove it.
  QFile::remove(foreign);
}

// Every candidate name is created exclusively: a file or a link already at a
// name is passed over and left as it was, and what a link points to is never written.
TEST(ClipboardSave, NeverWritesOverOrThroughWhatIsThere) {
  testing::ui_app();
  QTemporaryDir dir;
  QTemporaryDir outside;
  ASSERT_TRUE(dir.isValid() && outside.isValid());
  const QString target = outside.filePath("target.txt");
  testing::write_file(target, "keep");
  testing::write_file(dir.filePath("shot.png"), "old file");
  ASSERT_TRUE(QFile::link(target, dir.filePath("shot_2.png")));
  ASSERT_TRUE(QFile::link(outside.filePath("missing.png"), dir.filePath("shot_3.png")));  // dangling
  QImage image(5, 4, QImage::Format_RGB32);
  image.fill(Qt::green);

  // shot.png is a file, shot_2.png a link to a file and shot_3.png a link to nothing, so
  // shot_4.png is the first free name. An exists() check would report shot_3.png as free, since it
  // looks at the link's target; writing there would create missing.png in the other folder.
  const std::optional<QString> saved = detail::save_new_png(image, dir.path(), "shot");
  ASSERT_TRUE(saved);
  EXPECT_EQ(QFileInfo(*saved).fileName(), "shot_4.png");
  EXPECT_EQ(QImage(*saved).size(), QSize(5, 4));
  // The marker keeps a file that cannot be opened apart from one that is empty.
  const auto content = [](const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
  };
  EXPECT_EQ(content(dir.filePath("shot.png")), "old file");
  EXPECT_EQ(content(target), "keep");
  EXPECT_FALSE(QFileInfo::exists(outside.filePath("missing.png")));
  // The first save now holds shot_4.png, so the same call moves on to the next number.
  EXPECT_EQ(detail::save_new_png(image, dir.path(), "shot"), dir.filePath("shot_5.png"));

  // A folder that cannot be written: nothing saved, nothing left behind.
  EXPECT_FALSE(detail::save_new_png(image, dir.filePath("no/such/folder"), "shot"));
  // Here the folder is fine and the image is null, so there is nothing to encode. The name tried
  // for it must not stay behind as an empty file.
  EXPECT_FALSE(detail::save_new_png(QImage(), dir.path(), "empty"));
  EXPECT_FALSE(QFileInfo::exists(dir.filePath("empty.png")));
}

// Distance here is the sum of the horizontal and vertical offsets, not a straight line: (8, 9)
// counts as 17 and (-8, 10) as 18. The delete mark answers up to 16 and the tick up to 18, and the
// test presses on both sides of each limit.
TEST_F(FileStripTest, MarksOnTheThumbnailRemoveAndTickByDistance) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  w.resize(1200, 800);
  // The items need real positions on a shown window of known size, since the presses are aimed at
  // their rectangles.
  w.show();
  for (const char* name : {"a.png", "b.png", "c.png"}) testing::write_flat_photo(file(name));
  parts.strip->add_files({file("a.png"), file("b.png"), file("c.png")});
  ASSERT_TRUE(wait_for_thumbnails(w));  // the icons settle the items' rectangles
  parts.strip->ui().file_list->doItemsLayout();
  QWidget* viewport = parts.strip->ui().file_list->viewport();
  // Works out the rectangle anew for each press, because it depends on the row and on the current
  // layout.
  const auto rect_of = [&](int row) { return parts.strip->ui().file_list->visualItemRect(parts.strip->ui().file_list->item(row)); };

  // At 17 from the delete mark and far from the tick: the list handles the press.
  press(viewport, parts.strip->ui().thumb_delegate->x_center(rect_of(1)) + QPoint(8, 9));
  EXPECT_EQ(parts.strip->ui().file_list->count(), 3);
  EXPECT_EQ(parts.strip->ui().file_list->currentRow(), 1) << "a press beside the marks selects the item";
  EXPECT_TRUE(parts.strip->ui().file_list->item(1)->data(ROLE_SELECTED).toBool());

  // Tick: 18 toggles, 19 does not; the current item stays.
  parts.strip->ui().file_list->setCurrentRow(0);
  press(viewport, parts.strip->ui().thumb_delegate->check_center(rect_of(2)) + QPoint(-8, 10));
  EXPECT_FALSE(parts.strip->ui().file_list->item(2)->data(ROLE_SELECTED).toBool());
  // The same spot again turns the tick back on, so one press is one toggle.
  press(viewport, parts.strip->ui().thumb_delegate->check_center(rect_of(2)) + QPoint(-8, 10));
  EXPECT_TRUE(parts.strip->ui().file_list->item(2)->data(ROLE_SELECTED).toBool());
  press(viewport, parts.strip->ui().thumb_delegate->check_center(rect_of(2)) + QPoint(-8, 11));
  EXPECT_TRUE(parts.strip->ui().file_list->item(2)->data(ROLE_SELECTED).toBool());
  EXPECT_EQ(parts.strip->ui().file_list->currentRow(), 2) << "19 away the press reaches the list";
  // The current row is put back to 0, so the last check can show that deleting row 1 with the
  // right button does not select anything.
  parts.strip->ui().file_list->setCurrentRow(0);

  // Delete mark: exactly 16 removes, with any button.
  press(viewport, parts.strip->ui().thumb_delegate->x_center(rect_of(1)) + QPoint(8, 8), Qt::RightButton);
  EXPECT_EQ(listed(w), QStringList({file("a.png"), file("c.png")}));
  EXPECT_EQ(parts.strip->ui().file_list->currentRow(), 0);
}

TEST_F(FileStripTest, RemovingAndEmptyingDropThePerFileState) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  for (const char* name : {"a.png", "b.png", "c.png"}) testing::write_flat_photo(file(name));
  parts.strip->add_files({file("a.png"), file("b.png"), file("c.png")});
  const QString a = file("a.png"), b = file("b.png"), c = file("c.png");
  ASSERT_EQ(parts.strip->current_path(), a);
  ASSERT_TRUE(parts.pane->loaded_image());
  // All three files get session entries, so that a removal can be seen to drop one file's state
  // and keep that of the others.
  for (const QString& p : {a, b, c}) {
    parts.session->editor_masks(p).rects.push_back({0.1, 0.1, 0.5, 0.5});
    parts.session->set_auto_detect(p, false);
    parts.session->set_range(p, FrameRange{1, 2});
    parts.session->set_anchors(p, {});
    parts.session->store_analysis(p, VideoAnalysis{});
  }

  // Not the current file: the shown file stays as it is.
  parts.strip->remove_file(parts.strip->ui().file_list->item(1));
  EXPECT_EQ(listed(w), QStringList({a, c}));
  // The four conditions are added as 0 or 1, so the sum is 0 only when none of them holds for b.
  EXPECT_EQ((parts.session->find(b) != nullptr) + testing::auto_state(parts, b).has_value() + testing::range_of(parts, b).has_value() +
                !testing::anchors_of(parts, b).empty(),
            0u);
  EXPECT_EQ(parts.session->analyses().size(), 2u);
  EXPECT_EQ(parts.strip->current_path(), a);
  EXPECT_EQ(parts.pane->loaded_image()->first, a);
  // Compared by address: the editor works on the session's own areas, not on a copy. Removing
  // another file's record must therefore not move this one.
  EXPECT_EQ(parts.pane->canvas()->editor.masks(), &parts.session->editor_masks(a));

  // The current file: the next one is shown with its own areas.
  parts.strip->remove_file(parts.strip->ui().file_list->item(0));
  EXPECT_EQ(parts.strip->current_path(), c);
  EXPECT_EQ(parts.pane->loaded_image()->first, c);
  EXPECT_EQ((parts.session->find(a) != nullptr), 0u);
  // The canvas must be bound to c's areas when a goes. A pointer still leading to a's record would
  // refer to state that no longer exists.
  EXPECT_EQ(parts.pane->canvas()->editor.masks(), &parts.session->editor_masks(c));
  EXPECT_EQ(parts.session->editor_masks(c).rects.size(), 1u);

  // The last file: drop hint, empty canvas, nothing bound, nothing said of it.
  parts.status->setText(QString::fromUtf8("Erkannt: 1 Fahrzeug · Ziehe den Trenner"));
  parts.strip->remove_file(parts.strip->ui().file_list->item(0));
  EXPECT_EQ(status(), QString::fromUtf8("Füge Fotos oder Videos hinzu – per Button oder Drag & Drop."));
  EXPECT_EQ(parts.strip->ui().file_list->count(), 0);
  EXPECT_EQ(parts.strip->ui().file_stack->currentIndex(), 0);
  EXPECT_FALSE(parts.pane->canvas()->has_content());
  EXPECT_EQ(parts.pane->canvas()->editor.masks(), nullptr);
  EXPECT_FALSE(parts.strip->current_path());
  EXPECT_EQ(parts.strip->current_masks(), nullptr);
  EXPECT_TRUE(parts.session->files().empty());
  EXPECT_TRUE(parts.session->analyses().empty());

  // Emptying: every map, the plan and the canvas; an empty list stays empty.
  parts.strip->add_files({a, b});
  // b is not the shown file, so it gets an entry by hand and emptying is tested on more than the
  // current file.
  parts.session->set_split(b, std::nullopt);  // a record of its own
  parts.session->set_auto_detect(a, true);
  parts.session->store_analysis(a, VideoAnalysis{});
  // Stored under a default key, and the same key is used to look for the plan after emptying.
  parts.session->store_plan(DetectionKey{}, exemption::Plan{});
  parts.status->setText(QString::fromUtf8("Erkannt: 1 Fahrzeug · Ziehe den Trenner"));
  parts.strip->clear_files();
  EXPECT_EQ(status(), QString::fromUtf8("Füge Fotos oder Videos hinzu – per Button oder Drag & Drop."));
  EXPECT_EQ(parts.strip->ui().file_list->count(), 0);
  EXPECT_TRUE(parts.session->files().empty() && !testing::any_auto_state(parts) && parts.session->analyses().empty());
  EXPECT_EQ(parts.session->plan(DetectionKey{}), nullptr);
  EXPECT_FALSE(parts.pane->loaded_image());
  EXPECT_FALSE(parts.pane->canvas()->has_content());
  EXPECT_EQ(parts.pane->canvas()->editor.masks(), nullptr);
  EXPECT_EQ(parts.strip->ui().file_stack->currentIndex(), 0);
  // Emptying an empty list must do no harm and leave it as it is.
  parts.strip->clear_files();
  EXPECT_EQ(parts.strip->ui().file_list->count(), 0);

  // Added again: ticked, no mark, no state.
  parts.strip->add_files({a});
  EXPECT_TRUE(parts.strip->ui().file_list->item(0)->data(ROLE_SELECTED).toBool());
  // The value set to true before the list was emptied must not come back with the same path.
  EXPECT_EQ(testing::auto_state(parts, a).has_value(), 0u);
}

TEST_F(FileStripTest, ItemsOfARunningExportOutliveRemoval) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  for (const char* name : {"a.png", "b.png"}) testing::write_flat_photo(file(name));
  parts.strip->add_files({file("a.png"), file("b.png")});
  // This pointer is used again after the item has left the list. That works only because items
  // marked for an export are set aside on removal and not deleted.
  QListWidgetItem* exported_a = parts.strip->ui().file_list->item(0);
  parts.exporter->mark_export_items({file("a.png"), file("b.png")});  // as while the export runs
  parts.strip->remove_file(exported_a);
  parts.strip->clear_files();
  EXPECT_EQ(parts.strip->ui().file_list->count(), 0);
  // The export still marks its items; they are outside the list now.
  for (QListWidgetItem* item : parts.exporter->export_items()) {
    // Writes to the items the way an export reports its results. If removal had deleted them, this
    // would touch freed memory.
    item->setData(ROLE_STATUS, "done");
    EXPECT_EQ(item->listWidget(), nullptr);
  }
  // One item came from remove_file() and the other from clear_files(), so both ways out of the
  // list keep the exported items.
  EXPECT_EQ(parts.exporter->removed_items().size(), 2u);
  parts.exporter->export_ended();  // and go with the export's end
  EXPECT_TRUE(parts.exporter->removed_items().empty());
}

TEST_F(FileStripTest, SelectingShowsTheFileAndBindsItsAreas) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  write_videos(files_.path());
  testing::write_flat_photo(file("photo.jpg"), 48, 36);
  testing::write_file(file("broken.jpg"), "not a photo");
  parts.strip->add_files({file("photo.jpg"), file("plain.mp4"), file("broken.jpg"), file("turned.mp4")});
  // The address is kept to check later that returning to the photo binds this very set again, with
  // the area added to it.
  MaskSet* photo_masks = testing::shown_masks(parts);
  ASSERT_NE(photo_masks, nullptr);
  photo_masks->rects.push_back({0.2, 0.2, 0.4, 0.4});
  ASSERT_TRUE(parts.pane->loaded_image());
  EXPECT_EQ(parts.pane->loaded_image()->second.cols, 48);
  EXPECT_FALSE(parts.pane->canvas()->is_video());

  // A video: first frame, timeline at 0 with the video's length and stored range.
  parts.session->set_range(file("plain.mp4"), FrameRange{2, 6});
  // Switched on beforehand, so the check below shows that choosing another file switches it off.
  parts.pane->set_compare_active(true);
  parts.strip->ui().file_list->setCurrentRow(1);
  ASSERT_TRUE(testing::wait_until([&] { return parts.player->video() != nullptr; }));  // read in a worker
  EXPECT_FALSE(parts.pane->loaded_image());
  EXPECT_FALSE(parts.pane->compare_active());
  EXPECT_TRUE(parts.pane->canvas()->is_video());
  EXPECT_EQ(parts.pane->canvas()->frame_count(), 10);
  EXPECT_DOUBLE_EQ(parts.pane->canvas()->fps(), 10.0);
  EXPECT_DOUBLE_EQ(parts.pane->canvas()->scrub_position(), 0.0);
  EXPECT_EQ(parts.pane->canvas()->frame_range(), (FrameRange{2, 6}));
  EXPECT_TRUE(parts.player->range_actions().at(0)->isEnabled()) << "video keys on";

  // Back to the photo: the video is closed and the same areas are bound again.
  parts.strip->ui().file_list->setCurrentRow(0);
  // There is no wait here, unlike for the video: the photo is read during the selection itself,
  // and the player has let go of its video by the time the call returns.
  EXPECT_FALSE(parts.player->video());
  EXPECT_FALSE(parts.player->range_actions().at(0)->isEnabled());
  EXPECT_EQ(parts.pane->canvas()->frame_count(), 0);
  EXPECT_FALSE(parts.pane->canvas()->frame_range());
  EXPECT_EQ(parts.pane->canvas()->editor.masks(), photo_masks);
  EXPECT_EQ(photo_masks->rects.size(), 1u);
  EXPECT_EQ(parts.pane->loaded_image()->first, file("photo.jpg"));

  // A file that cannot be loaded: message, areas bound, comparison off, and
  // nothing of the file shown before left on the canvas to be painted on.
  for (int before : {0, 1}) {
    SCOPED_TRACE(before == 0 ? "after the photo" : "after the video");
    parts.strip->ui().file_list->setCurrentRow(before);
    // A photo is there at once, but a video arrives from a worker. Without this wait the second
    // round could choose the broken file before there was anything to clear away.
    ASSERT_TRUE(testing::wait_until([&] { return parts.pane->canvas()->has_content(); }));
    const cv::Mat shown(36, 48, CV_8UC3, cv::Scalar(1, 2, 3));
    // Gives the canvas a comparison to hold, so the checks below can tell that it is really
    // dropped.
    parts.pane->canvas()->set_compare(shown, shown);
    parts.pane->set_compare_active(true);
    parts.strip->ui().file_list->setCurrentRow(2);
    const QString unreadable =
        "Diese Datei konnte nicht geladen werden. Der Inhalt ist kein Foto in einem lesbaren Format.";
    // The status line puts the file name in front of the reason, while the canvas shows the reason
    // alone.
    EXPECT_EQ(status(), "broken.jpg: " + unreadable);
    EXPECT_EQ(parts.pane->canvas()->hint(), unreadable);  // not the drop hint of an empty list
    EXPECT_EQ(parts.pane->canvas()->editor.masks(), &parts.session->editor_masks(file("broken.jpg")));
    EXPECT_FALSE(parts.pane->compare_active());
    EXPECT_FALSE(parts.pane->loaded_image());
    EXPECT_FALSE(parts.pane->canvas()->has_content());
    EXPECT_FALSE(parts.pane->canvas()->is_video());
    EXPECT_FALSE(parts.player->video());
    EXPECT_EQ(parts.pane->canvas()->frame_count(), 0);
    EXPECT_TRUE(parts.pane->shown().empty());
  }

  // A photo and a video deleted after they were added are said to be gone,
  // not unreadable.
  const QString gone = QString::fromUtf8("Diese Datei konnte nicht geladen werden. Die Datei gibt es nicht mehr.");
  ASSERT_TRUE(QFile::remove(file("photo.jpg")));
  ASSERT_TRUE(QFile::remove(file("plain.mp4")));
  // Row 2 is current at this point, so this is a real change of file. The photo shown earlier is
  // read from disk again, which is how its absence is noticed.
  parts.strip->ui().file_list->setCurrentRow(0);
  EXPECT_EQ(status(), "photo.jpg: " + gone);
  EXPECT_EQ(parts.pane->canvas()->hint(), gone);
  parts.strip->ui().file_list->setCurrentRow(1);
  // The missing video is reported by its worker, so the message has to be waited for. The photo's
  // message above was there at once.
  ASSERT_TRUE(testing::wait_until([&] { return parts.pane->canvas()->hint() == gone; }))
      << parts.pane->canvas()->hint().toStdString();
  EXPECT_EQ(status(), "plain.mp4: " + gone);

  // Selection never starts a preview nor sets the AI state.
  EXPECT_TRUE(!testing::any_auto_state(parts));
  EXPECT_EQ(parts.pane->preview_worker(), nullptr);
}

TEST_F(FileStripTest, ThumbnailsArriveForReadableFilesOnly) {
  MainWindow& w = *window_;
  const WindowParts& parts = w.parts();
  write_videos(files_.path());
  testing::write_flat_photo(file("wide.png"), 400, 100);
  testing::write_flat_photo(file("small.png"), 100, 50);
  testing::write_file(file("empty.jpg"), "");
  testing::write_file(file("fake.mp4"), "no video here");
  const QStringList paths = {file("wide.png"), file("empty.jpg"), file("small.png"), file("fake.mp4"),
                             file("plain.mp4"), file("turned.mp4")};

  ThumbnailWorker worker(paths);
  // The spies are attached before start(), so no signal is missed. A spy records on the thread
  // that emits, so its list is complete once wait() has returned, without an event loop.
  QSignalSpy ready(&worker, &ThumbnailWorker::ready);
  QSignalSpy unreadable(&worker, &ThumbnailWorker::unreadable);
  worker.start();
  ASSERT_TRUE(worker.wait(20000));
  // The files without a picture are named with the reason, in words.
  std::map<QString, QString> reasons;
  for (const QList<QVariant>& args : unreadable) reasons[args.at(0).toString()] = args.at(1).toString();
  EXPECT_EQ(reasons, (std::map<QString, QString>{
                         {file("empty.jpg"), "Die Datei ist leer."},
                         {file("fake.mp4"), "Das Video lässt sich nicht öffnen oder enthält kein lesbares Bild."}}));
  std::map<QString, QSize> sizes;
  for (const QList<QVariant>& args : ready) {
    const QImage image = args.at(1).value<QImage>();
    EXPECT_EQ(image.format(), QImage::Format_RGB888);
    sizes[args.at(0).toString()] = image.size();
  }
  // Thumbnails fit a box of 192 x 120. 400 x 100 shrinks by 0.48 to 192 x 48. The 64 x 48 clip
  // grows by 2.5, the smaller of 192 / 64 = 3 and 120 / 48 = 2.5, to 160 x 120. Turned upright it
  // is 48 x 64 and grows by 1.875 to 90 x 120.
  const std::map<QString, QSize> want = {
      {file("wide.png"), QSize(192, 48)},
      {file("small.png"), QSize(100, 50)},  // a photo is never enlarged
      {file("plain.mp4"), QSize(160, 120)},  // a video is
      {file("turned.mp4"), QSize(90, 120)},  // upright
  };
  EXPECT_EQ(sizes, want);

  // Through the window: the icon lands on its item; a removed file's is dropped.
  parts.strip->add_files(paths);
  // The wide photo goes while its thumbnail may still be on the way. The rows then are 0
  // empty.jpg, 1 small.png, 2 fake.mp4, 3 plain.mp4 and 4 turned.mp4, which the checks below rely
  // on.
  parts.strip->remove_file(parts.strip->ui().file_list->item(0));
  ASSERT_TRUE(wait_for_thumbnails(w));
  EXPECT_EQ(parts.strip->ui().file_list->count(), 5);
  EXPECT_TRUE(parts.strip->ui().file_list->item(0)->icon().isNull()) << "empty.jpg has none";
  // fake.mp4 is the later of the two bad files, so once it is marked the earlier one has been
  // handled too.
  ASSERT_TRUE(testing::wait_until([&] { return parts.strip->ui().file_list->item(2)->data(ROLE_STATUS) == "unreadable"; }));
  EXPECT_EQ(parts.strip->ui().file_list->item(0)->data(ROLE_STATUS).toString(), "unreadable");
  EXPECT_EQ(parts.strip->ui().file_list->item(0)->toolTip(), file("empty.jpg") + "\nDie Datei ist leer.");
  EXPECT_EQ(parts.strip->ui().file_list->item(1)->data(ROLE_STATUS).toString(), "");
  EXPECT_EQ(status(), "Nicht lesbar: empty.jpg, fake.mp4 – den Grund zeigt der Tooltip der Datei.");
  EXPECT_FALSE(parts.strip->ui().file_list->item(1)->icon().isNull());
  EXPECT_FALSE(parts.strip->ui().file_list->item(3)->icon().isNull());
  parts.strip->thumbnail_ready(file("wide.png"), QImage(4, 4, QImage::Format_RGB888));  // no longer listed: nothing happens
}

TEST_F(FileStripTest, InterruptedWorkerStopsBetweenFiles) {
  for (int i = 0; i < 5; ++i) testing::write_flat_photo(file(QString("p%1.png").arg(i)));
  QStringList paths;
  for (int i = 0; i < 5; ++i) paths << file(QString("p%1.png").arg(i));
  ThumbnailWorker worker(paths);
  QStringList seen;
  // The direct connection runs the lambda on the worker's own thread, inside the emit. The stop is
  // therefore set before the worker turns to its fourth file, whereas a queued call could come too
  // late. The list is read here only after wait(), so the two threads never use it at the same
  // time.
  QObject::connect(&worker, &ThumbnailWorker::ready, &worker,
                   [&](const QString& path, const QImage&) {
                     seen << path;
                     if (seen.size() == 3) worker.requestInterruption();
                   },
                   Qt::DirectConnection);
  worker.start();
  ASSERT_TRUE(worker.wait(20000));
  // The third file, during whose report the stop was asked for, still counts. The fourth and fifth
  // are never reported.
  EXPECT_EQ(seen, paths.mid(0, 3));
}

// A thumbnail decodes the photo too: a progressive JPEG of thousands of
// scans is refused fast as damaged, and a long read of one that is none too
// large ends in its middle when the strip stops its workers.
TEST_F(FileStripTest, ThumbnailReadsAreBoundedAndStopInTheirMiddle) {
  testing::write_bytes(platform::to_path(file("bomb.jpg")), testing::flat_jpeg(2048, 2048, true, 20000));
  ThumbnailWorker refused({file("bomb.jpg")});
  QSignalSpy unreadable(&refused, &ThumbnailWorker::unreadable);
  // Two limits: the refusal should come within 5 seconds, while the 20 seconds of wait() only keep
  // the test from hanging. The clock starts before the worker does.
  QDeadlineTimer quick(5000);
  refused.start();
  ASSERT_TRUE(refused.wait(20000));
  EXPECT_FALSE(quick.hasExpired()) << "took " << 5000 - quick.remainingTime() << " ms";
  ASSERT_EQ(unreadable.count(), 1);
  EXPECT_EQ(unreadable.at(0).at(1).toString(), "Die Datei ist beschädigt oder unvollständig.");

  // Far fewer scans than the refused file has, but 36 million pixels, so the read is allowed and
  // lasts long enough to be stopped halfway.
  testing::write_bytes(platform::to_path(file("slow.jpg")), testing::flat_jpeg(6000, 6000, true, 99));
  testing::write_flat_photo(file("after.png"));
  ThumbnailWorker worker({file("slow.jpg"), file("after.png")});
  QSignalSpy ready(&worker, &ThumbnailWorker::ready);
  QSignalSpy told(&worker, &ThumbnailWorker::unreadable);
  // Stopped once the read is well under way, its coefficients' memory taken.
  const long long before = testing::resident_bytes(QCoreApplication::applicationPid());
  worker.start();
  // The threshold is 50 MiB, 50 x 2^20 bytes, above the level before the start. At two bytes for
  // each coefficient, one channel of 36 million samples needs about 72 million bytes, so the read
  // passes it. A worker that ends early also ends the wait, and the counts below then show it.
  ASSERT_TRUE(testing::wait_until(
      [&] { return testing::resident_bytes(QCoreApplication::applicationPid()) > before + (50LL << 20) || worker.isFinished(); },
      60000));
  worker.requestInterruption();
  EXPECT_TRUE(worker.wait(1000)) << "the read went on after the stop";
  // The stop should take effect within the second allowed above. This longer wait is for a worker
  // that missed it, because destroying a QThread that still runs ends the program.
  ASSERT_TRUE(worker.wait(20000));
  // after.png was next in line and produced nothing, so the stop ended the whole worker and not
  // just the slow file.
  EXPECT_EQ(ready.count(), 0);
  EXPECT_EQ(told.count(), 0) << "a cut-short read was told as unreadable";
}

TEST(FileStripModule, UnreadableFilesAreNamedWithTheirReason) {
  testing::ui_app();
  // There is no window in this test, so the language that the expected sentences need is set here.
  const testing::ScopedLanguage german("de");
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // EXPECT is used because the lambda returns a value. ASSERT contains a bare return and would not
  // compile here.
  const auto write = [&](const QString& name, const QByteArray& bytes) {
    QFile f(dir.filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return dir.filePath(name);
  };
  std::vector<uchar> jpeg;
  // Random pixels compress badly, so the file consists mostly of picture data. Cutting it in half
  // then leaves the header whole and damages the picture.
  cv::Mat noise(64, 64, CV_8UC3);
  cv::randu(noise, 0, 255);
  ASSERT_TRUE(cv::imencode(".jpg", noise, jpeg));
  const QByteArray whole(reinterpret_cast<const char*>(jpeg.data()), static_cast<qsizetype>(jpeg.size()));
  // The files are written while this table is being built. No value in the last column means that
  // the file can be read, and gone.jpg is the one path that is never written.
  const struct {
    const char* name;
    QString path;
    std::optional<QString> want;
  } cases[] = {
      {"a whole photo", write("good.jpg", whole), std::nullopt},
      {"a JPEG cut short", write("cut.jpg", whole.left(whole.size() / 2)),
       QString::fromUtf8("Die Datei ist beschädigt oder unvollständig.")},
      {"text named .png", write("text.png", "hello"),
       QString::fromUtf8("Der Inhalt ist kein Foto in einem lesbaren Format.")},
      {"zero bytes", write("empty.mp4", ""), QString::fromUtf8("Die Datei ist leer.")},
      {"gone", dir.filePath("gone.jpg"), QString::fromUtf8("Die Datei gibt es nicht mehr.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::unreadable_reason(c.path), c.want);
  }
}

TEST(FileStripModule, FirstFrameFailsWithTheVideoMessage) {
  testing::ui_app();
  const testing::ScopedLanguage german("de");
  QTemporaryDir dir;
  testing::write_file(slash(dir.path(), "fake.mp4"), "nothing");
  for (const QString& path : {slash(dir.path(), "fake.mp4"), slash(dir.path(), "absent.mkv")}) {
    SCOPED_TRACE(path.toStdString());
    try {
      detail::first_frame(path);
      // Reached only when first_frame() returns normally. An error of another type would leave the
      // try block and fail the test as well.
      ADD_FAILURE() << "no error";
    } catch (const VideoProcessingError& e) {
      // A file that is no video and a path that does not exist give the same message.
      EXPECT_STREQ(e.what(), "Dieses Video konnte nicht geöffnet werden.");
    }
  }
  // A name that is neither a supported photo nor a video gives an empty result and not an
  // exception.
  EXPECT_FALSE(detail::thumbnail_image(slash(dir.path(), "notes.txt")));
}

TEST(FileStripModule, VideoThumbnailSizes) {
  // The factor is the smaller of 192 / width and 120 / height, and it also enlarges: 96 x 54
  // doubles. Sizes are cut down, not rounded: 1080 x 1920 times 0.0625 is 67.5 x 120 and gives 67.
  // A side never falls to 0: 10 x 0.0192 is 0.192 and becomes 1.
  const std::vector<std::pair<std::pair<int, int>, std::pair<int, int>>> cases = {
      {{1920, 1080}, {192, 108}}, {{1080, 1920}, {67, 120}}, {{3840, 2160}, {192, 108}}, {{100, 50}, {192, 96}},
      {{96, 54}, {192, 108}},     {{1, 1}, {120, 120}},      {{10000, 10}, {191, 1}},
  };
  for (const auto& [source, want] : cases) {
    SCOPED_TRACE(std::to_string(source.first) + "x" + std::to_string(source.second));
    EXPECT_EQ(detail::video_thumb_size(source.first, source.second), want);
  }
}

TEST(FileStripModule, ShortNames) {
  // Up to 16 characters stay as they are. Longer names keep the part from the last dot on and fill
  // up to 16: 11 characters, the ellipsis and ".jpg". A long extension is not cut, so
  // "a.verylongextension1" keeps one character in front and ends up longer than 16. The umlauts
  // show that characters are counted, not bytes.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"holiday.jpg", "holiday.jpg"},
      {"abcdefghijklmnop", "abcdefghijklmnop"},
      {"IMG_20240101_123456.jpg", "IMG_2024010….jpg"},
      {"abcdefghijklmnopq", "abcdefghijklmno…"},
      {"photo.with.dots.in.name.jpeg", "photo.with….jpeg"},
      {"abcdefghijklmnopq.", "abcdefghijklmn…."},
      {"a.verylongextension1", "a….verylongextension1"},
      {".hiddenfilename_long", "….hiddenfilename_long"},
      {"äöüßäöüßäöüßäöüß.png", "äöüßäöüßäöü….png"},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(detail::short_name(QString::fromUtf8(name)), QString::fromUtf8(want));
  }
}

TEST(ThumbnailDelegateTest, MarkPositions) {
  testing::ui_app();
  ThumbnailDelegate delegate(Palette{});
  // The picture is centred, (122 - 90) / 2 = 16 from the left here and (100 - 70) / 2 = 15 in the
  // narrower cell below, always 12 from the top and 58 high. The marks sit on its upper corners.
  EXPECT_EQ(delegate.thumb_rect(QRect(10, 20, 122, 112)), QRect(26, 32, 90, 58));
  EXPECT_EQ(delegate.check_center(QRect(10, 20, 122, 112)), QPoint(26, 32));
  // QRect::right() is left + width - 1, so the right edge is 26 + 90 - 1 = 115.
  EXPECT_EQ(delegate.x_center(QRect(10, 20, 122, 112)), QPoint(115, 32));
  EXPECT_EQ(delegate.thumb_rect(QRect(0, 0, 100, 112)), QRect(15, 12, 70, 58));
}

TEST(ThumbnailDelegateTest, PaintsTickAndStatusInThePaletteColours) {
  testing::ui_app();
  QListWidget list;
  Palette palette;
  palette.accent = "#2060e0";
  palette.text = "#101010";
  palette.ok = "#00a000";
  palette.warn = "#e00000";
  ThumbnailDelegate delegate(palette);
  // The list owns the item because it is passed as its parent, so nothing is deleted here.
  auto* item = new QListWidgetItem(&list);
  item->setData(ROLE_NAME, "name.jpg");

  const QRect cell(0, 0, 122, 112);
  // Calls the delegate directly on an image of its own, so the outcome does not depend on a
  // visible window or on the view's own drawing. The painter is ended before the image is
  // returned, since an image must not be in use by a painter then.
  const auto render = [&]() {
    QImage canvas(cell.size(), QImage::Format_ARGB32);
    canvas.fill(Qt::white);
    QPainter painter(&canvas);
    QStyleOptionViewItem option;
    option.initFrom(&list);
    option.rect = cell;
    delegate.paint(&painter, option, list.model()->index(0, 0));
    painter.end();
    return canvas;
  };
  // Looks for the exact colour. Smoothed edges mix with the background and do not count, so at
  // least one pixel must be fully covered.
  const auto has_colour = [](const QImage& image, const QRect& area, const QColor& colour) {
    for (int y = area.top(); y <= area.bottom(); ++y)
      for (int x = area.left(); x <= area.right(); ++x)
        if (image.pixelColor(x, y) == colour) return true;
    return false;
  };
  const QPoint tick = delegate.check_center(cell);
  const QPoint inside = tick + QPoint(-4, -4);  // within the circle, off the tick's lines
  // The picture's bottom row is 12 + 58 - 1 = 69, so the area searched runs from row 87 to row 100
  // across the full width of the cell.
  const QRect status_area(0, delegate.thumb_rect(cell).bottom() + 18, 122, 14);

  QImage plain = render();
  // ROLE_SELECTED has not been set yet, and a missing value counts as not ticked.
  EXPECT_NE(plain.pixelColor(inside), QColor(palette.accent)) << "not ticked: the dark circle";
  EXPECT_FALSE(has_colour(plain, status_area, QColor(palette.ok)));
  EXPECT_FALSE(has_colour(plain, status_area, QColor(palette.warn)));

  item->setData(ROLE_SELECTED, true);
  item->setData(ROLE_STATUS, "done");
  QImage done = render();
  EXPECT_EQ(done.pixelColor(inside), QColor(palette.accent));
  EXPECT_TRUE(has_colour(done, status_area, QColor(palette.ok)));
  EXPECT_FALSE(has_colour(done, status_area, QColor(palette.warn)));

  item->setData(ROLE_STATUS, "failed");
  delegate.palette.accent = "#a0a000";  // a new theme shows at the next paint
  QImage failed = render();
  EXPECT_EQ(failed.pixelColor(inside), QColor("#a0a000"));
  EXPECT_TRUE(has_colour(failed, status_area, QColor(palette.warn)));
  EXPECT_FALSE(has_colour(failed, status_area, QColor(palette.ok)));
}


TEST_F(FileStripTest, AVideoIsReadOffTheWindowsThreadAndShownOnlyOnItsOwnFile) {
  write_videos(files_.path());
  testing::write_flat_photo(file("photo.jpg"), 48, 36);
  // A reader that waits at a gate the test opens: a large or hostile file.
  struct Reader {
    // Starts without permits, so a reader stops at acquire() until the test releases one.
    QSemaphore gate;
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
    std::atomic<bool> fail{false};
    std::atomic<int> cancelled{0};  // reads whose guard answered that the file is no longer wanted
  };
  // Shared between the test and the opener, because the last read ends only after the window that
  // started it has been destroyed.
  auto reader = std::make_shared<Reader>();
  parts_->pane->set_video_opener([reader](const QString& path, const ReadGuard& guard) {
    ++reader->started;
    reader->gate.acquire();
    // Counts the end in a destructor, so a read that throws is counted too. It runs after the
    // cancelled count has been raised, so once ended has reached a number the matching cancelled
    // value is final.
    struct Ended {
      Reader& r;
      ~Ended() { ++r.ended; }
    } ended{*reader};
    // The guard is asked only after the gate has opened, so the answer reflects what was selected
    // or closed while the reader waited. The function may be unset, hence the first test.
    if (guard.cancelled && guard.cancelled()) ++reader->cancelled;
    if (reader->fail) throw VideoOpenError();
    return std::make_unique<VideoPreview>(platform::to_path(path), guard);
  });
  parts_->strip->add_files({file("photo.jpg"), file("plain.mp4"), file("turned.mp4")});
  ASSERT_TRUE(parts_->pane->loaded_image());

  // Selected while the reader waits: the window goes on and says what it does, in either language.
  struct Case {
    const char* language;
    int row;
    const char* text;
  };
  // Neither round opens the gate, so after the loop two reads are waiting side by side, one for
  // each video.
  for (const Case& c : {Case{"de", 1, "plain.mp4 wird gelesen…"}, Case{"en", 2, "Reading turned.mp4…"}}) {
    SCOPED_TRACE(c.language);
    set_language(c.language);
    const int before = reader->started;
    parts_->strip->ui().file_list->setCurrentRow(c.row);
    // The count shows that the reader is really inside the opener and held at the gate, so the
    // checks below see the window during a read.
    ASSERT_TRUE(testing::wait_until([&] { return reader->started == before + 1; }));
    EXPECT_EQ(parts_->pane->canvas()->hint(), QString::fromUtf8(c.text));
    EXPECT_EQ(status(), QString::fromUtf8(c.text));
    EXPECT_FALSE(parts_->pane->canvas()->has_content()) << "nothing of the file shown before";
    EXPECT_FALSE(parts_->player->video());
  }
  set_language("de");
  // The photo is chosen before either video is read: their results are dropped.
  parts_->strip->ui().file_list->setCurrentRow(0);
  // Two permits, one for each waiting read.
  reader->gate.release(2);
  ASSERT_TRUE(testing::wait_until([&] { return reader->ended == 2; }));
  EXPECT_EQ(reader->cancelled, 2) << "each read ended once another file was chosen";
  // A result already queued for the window would be delivered in these rounds. Without them the
  // checks below could pass merely because nothing had arrived yet.
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
  EXPECT_FALSE(parts_->player->video());
  EXPECT_FALSE(parts_->pane->canvas()->is_video());
  ASSERT_TRUE(parts_->pane->loaded_image());
  EXPECT_EQ(parts_->pane->loaded_image()->first, file("photo.jpg"));

  // Read for the file still selected: shown as usual.
  parts_->strip->ui().file_list->setCurrentRow(1);
  reader->gate.release();
  ASSERT_TRUE(testing::wait_until([&] { return parts_->player->video() != nullptr; }));
  EXPECT_TRUE(parts_->pane->canvas()->is_video());
  EXPECT_EQ(parts_->pane->canvas()->frame_count(), 10);
  EXPECT_TRUE(parts_->pane->canvas()->has_content());
  EXPECT_TRUE(parts_->player->range_actions().at(0)->isEnabled()) << "video keys on";
  EXPECT_EQ(reader->cancelled, 2) << "the read of the file still selected goes on";

  // A file that cannot be read says so on its own canvas.
  reader->fail = true;
  parts_->strip->ui().file_list->setCurrentRow(2);
  // fail was set before the gate opens, and the reader looks at it only behind the gate, so this
  // read is certain to see it.
  reader->gate.release();
  // video_opening() is empty again once the window has dealt with the result, so the messages
  // below are final.
  ASSERT_TRUE(testing::wait_until([&] { return parts_->pane->video_opening().isEmpty(); }));
  EXPECT_TRUE(parts_->pane->canvas()->hint().startsWith("Diese Datei konnte nicht geladen werden."));
  EXPECT_TRUE(status().startsWith("turned.mp4: Diese Datei konnte nicht geladen werden."));
  EXPECT_FALSE(parts_->player->video());

  // Closing while a file is read does not wait for the reader.
  reader->fail = false;
  parts_->strip->ui().file_list->setCurrentRow(1);
  // The fifth read: two that were dropped, one that was shown, one that failed and this one.
  ASSERT_TRUE(testing::wait_until([&] { return reader->started == 5; }));
  parts_ = nullptr;
  // The gate is still shut here. If the destructor waited for the reader, it would never return,
  // because the permit comes only in the next line.
  window_.reset();
  reader->gate.release();
  EXPECT_TRUE(testing::wait_until([&] { return reader->ended == 5; }));
  // The guard is asked after the window is gone and still answers, so what it looks at must not
  // live in the window.
  EXPECT_EQ(reader->cancelled, 3) << "the read is ended with the window";
}
}  // namespace
}  // namespace vandrell
