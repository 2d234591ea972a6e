/*
 * Checks the two palettes, the arithmetic on their colours, the choice between them, the title-bar
 * call, and the stylesheet with the icon files it names. Tests on the IconCache fixture run
 * build_stylesheet against scratch folders, then read back the sheet's text, the files on disk or
 * grabbed pixels of real widgets. The application object must exist before a widget is made, so
 * the fixture asks for it in SetUp. Environment, application palette and title-bar observer belong
 * to the whole process, which is why guards surround every change to them.
 */
#include "ui/common/theme.h"

#include "platform/desktop_theme.h"
#include "ui_test_app.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QCheckBox>
#include <QComboBox>
#include <QListWidget>
#include <QSpinBox>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QPalette>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QWidget>

#include <sys/stat.h>
#include <unistd.h>

namespace vandrell {
namespace {

// Member pointers let one loop read the same role from both palettes. A colour field left out here
// goes unchecked in the hex test and counts as foreign if the stylesheet uses it.
std::vector<std::pair<const char*, QString Palette::*>> roles() {
  return {{"window", &Palette::window},         {"surface", &Palette::surface},
          {"surface_alt", &Palette::surface_alt}, {"border", &Palette::border},
          {"hover", &Palette::hover},           {"text", &Palette::text},
          {"text_muted", &Palette::text_muted}, {"accent", &Palette::accent},
          {"accent_text", &Palette::accent_text}, {"canvas", &Palette::canvas},
          {"ok", &Palette::ok},                 {"warn", &Palette::warn},
          {"box_person", &Palette::box_person}, {"box_vehicle", &Palette::box_vehicle},
          {"box_bike", &Palette::box_bike}};
}

TEST(Theme, PalettesHoldLowerCaseHexColours) {
  // Lower case matters because colours are compared as text: the stylesheet test looks them up in
  // a set, where #4B7DFA and #4b7dfa are different strings.
  const QRegularExpression hex("^#[0-9a-f]{6}$");
  for (const Palette* p : {&DARK, &LIGHT}) {
    for (const auto& [name, role] : roles()) {
      SCOPED_TRACE(p->name.toStdString() + "." + name);
      EXPECT_TRUE(hex.match(p->*role).hasMatch()) << (p->*role).toStdString();
    }
  }
  EXPECT_EQ(DARK.name, "dark");
  EXPECT_EQ(LIGHT.name, "light");
  EXPECT_EQ(DARK.accent, "#4b7dfa");
  EXPECT_EQ(LIGHT.box_vehicle, "#d9542b");
  EXPECT_NE(DARK, LIGHT);
  // A two-wheeler's frame is never taken for a kept person's green.
  for (const Palette* p : {&DARK, &LIGHT}) {
    SCOPED_TRACE(p->name.toStdString());
    EXPECT_NE(p->box_bike, p->ok);
    EXPECT_NE(p->box_bike, p->warn);
  }
  Palette copy = LIGHT;
  EXPECT_EQ(copy, LIGHT);
  copy.warn = "#000000";
  EXPECT_NE(copy, LIGHT);
}

TEST(Theme, ResolveFollowsTheSettingAndTheDesktop) {
  auto& app = testing::ui_app();
  // Only exact lower-case words count, so Light falls back to DARK just as an unknown mode does.
  // Comparing addresses also shows that resolve returns the shared palette, not a copy.
  for (const char* mode : {"dark", "", "Light", "LIGHT", "System", "bogus"}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(&resolve(mode), &DARK);
  }
  EXPECT_EQ(&resolve("light"), &LIGHT);

  const testing::ScopedAppPalette saved;
  QPalette light;
  light.setColor(QPalette::Window, QColor("#f0f0f0"));
  QApplication::setPalette(light);
  EXPECT_EQ(&resolve("system"), &LIGHT);
  QPalette dark;
  dark.setColor(QPalette::Window, QColor("#202020"));
  QApplication::setPalette(dark);
  EXPECT_EQ(&resolve("system"), &DARK);
  (void)app;
}

TEST(Theme, ColourHelpersTruncate) {
  struct Shade { const char* in; int percent; const char* want; };
  // Each channel is scaled by 100 plus percent, cut to a whole number and held within 0 to 255.
  // For #2f6ff0 at -12 the factor is 0.88: 47, 111 and 240 give 41.36, 97.68 and 211.2, so 41, 97
  // and 211, or #2961d3. Rounding would make 98 of the second. In the last row the plain product
  // exceeds a 32-bit int and still has to end at 255.
  for (const auto& c : std::vector<Shade>{{"#2F6FF0", 0, "#2f6ff0"},
                                          {"#ffffff", 10, "#ffffff"},
                                          {"#000000", 50, "#000000"},
                                          {"#8b93a4", -100, "#000000"},
                                          {"#2f6ff0", -12, "#2961d3"},
                                          {"#4b7dfa", -12, "#426edc"},
                                          {"#404040", 100, "#808080"},
                                          {"#404040", 2000000000, "#ffffff"}}) {
    SCOPED_TRACE(std::string(c.in) + " " + std::to_string(c.percent));
    EXPECT_EQ(detail::shade(c.in, c.percent), c.want);
  }
  struct Mix { const char* a; const char* b; double t; const char* want; };
  // t is the share of the second colour: 0 keeps a, 1 gives b. Half #2f6ff0 and half white is 151,
  // 183 and 247.5, the last cut to 247, hence #97b7f7.
  for (const auto& c : std::vector<Mix>{{"#2f6ff0", "#ffffff", 0.5, "#97b7f7"},
                                        {"#4b7dfa", "#1d2129", 0.5, "#344f91"},
                                        {"#123456", "#abcdef", 0.0, "#123456"},
                                        {"#123456", "#abcdef", 1.0, "#abcdef"}}) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(detail::mix(c.a, c.b, c.t), c.want);
  }
  EXPECT_EQ(detail::mix("#2f6ff0", "#ffffff"), "#97b7f7");  // default share
  EXPECT_EQ(qcolor("#4b7dfa"), QColor(0x4b, 0x7d, 0xfa));
}

TEST(Theme, TitleBarFollowsThePaletteName) {
  testing::ui_app();
  std::vector<std::pair<quintptr, int>> calls;
  // The observer holds a reference to calls, so this guard is declared after it: locals die in
  // reverse order, and the observer is gone before the vector is.
  const testing::AtScopeEnd unobserve([] { platform::set_titlebar_observer({}); });
  platform::set_titlebar_observer([&](quintptr id, int dark) { calls.emplace_back(id, dark); });
  QWidget window;
  Palette other = DARK;
  // The flag follows the exact name, not the colours: this copy is dark throughout but reports 0.
  // The null window further down adds no entry, so four calls leave three.
  other.name = "Dark";
  apply_titlebar(&window, DARK);
  apply_titlebar(&window, LIGHT);
  apply_titlebar(&window, other);
  apply_titlebar(nullptr, DARK);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].second, 1);
  EXPECT_EQ(calls[1].second, 0);
  EXPECT_EQ(calls[2].second, 0);
  EXPECT_EQ(calls[0].first, static_cast<quintptr>(window.winId()));
}

// TEMP and HOME point into a scratch folder for each test and are restored after.
class IconCache : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.isValid());
    ASSERT_TRUE(QDir(scratch.path()).mkpath("temp"));
    ASSERT_TRUE(QDir(scratch.path()).mkpath("home"));
    temp = scratch.filePath("temp");
    home = scratch.filePath("home");
    qputenv("TEMP", temp.toLocal8Bit());
    qputenv("HOME", home.toLocal8Bit());
    testing::ui_app();
  }

  // Members are built before SetUp runs, so both guards exist before qputenv overwrites the
  // variables. Being declared ahead of scratch, they outlive it.
  const testing::ScopedEnv temp_env{"TEMP"}, home_env{"HOME"};
  QTemporaryDir scratch;
  QString temp, home;
};

// Collects the quoted paths in sheet order, duplicates included. Tests rely on the positions: 0 is
// the tick, 2 the drop-down's arrow.
QStringList urls(const QString& sheet) {
  QStringList out;
  const QRegularExpression re("url\\(\"([^\"]*)\"\\)");
  for (auto it = re.globalMatch(sheet); it.hasNext();) out << it.next().captured(1);
  return out;
}

TEST_F(IconCache, IconsAreRenderedIntoTheCacheAndReferenced) {
  // A file name carries shape and colour, so both themes share check_ffffff.png while each has its
  // own arrows.
  const QString dir = temp + "/Vandrell/icons";
  const QString dark = build_stylesheet(DARK);
  // The tick (on and switched off), the drop-down's arrow, and the spin boxes' two arrows.
  EXPECT_EQ(urls(dark), (QStringList{dir + "/check_ffffff.png", dir + "/check_ffffff.png", dir + "/arrow_8b93a4.png",
                                     dir + "/arrow_up_8b93a4.png", dir + "/arrow_8b93a4.png"}));
  EXPECT_EQ(urls(build_stylesheet(LIGHT)),
            (QStringList{dir + "/check_ffffff.png", dir + "/check_ffffff.png", dir + "/arrow_6b7280.png",
                         dir + "/arrow_up_6b7280.png", dir + "/arrow_6b7280.png"}));

  for (const auto& [name, size] : std::vector<std::pair<QString, int>>{{"check_ffffff.png", 20},
                                                                       {"arrow_8b93a4.png", 12},
                                                                       {"arrow_6b7280.png", 12},
                                                                       {"arrow_up_8b93a4.png", 12},
                                                                       {"arrow_up_6b7280.png", 12}}) {
    SCOPED_TRACE(name.toStdString());
    const QImage image(dir + "/" + name);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(size, size));
    EXPECT_TRUE(image.hasAlphaChannel());
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);  // transparent background
    // A transparent corner would also fit an empty image, so pixels more than half opaque are
    // counted; over 5 proves a shape without fixing its outline.
    int drawn = 0;
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) drawn += qAlpha(image.pixel(x, y)) > 128;
    EXPECT_GT(drawn, 5);
  }
  // The folder is the user's alone.
  struct stat st {};
  ASSERT_EQ(::stat(dir.toLocal8Bit().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(IconCache, SameTextTwiceAndStaleFilesReplaced) {
  const QString first = build_stylesheet(DARK);
  const QString check = urls(first).value(0);
  {
    // The inner scope closes the file, so the broken content is on disk before the next build. A
    // cache that only asked whether the file exists would keep it, and the image would read as 0
    // by 0.
    QFile f(check);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("not a png");
  }
  EXPECT_EQ(build_stylesheet(DARK), first);
  EXPECT_EQ(QImage(check).size(), QSize(20, 20));
}

TEST_F(IconCache, WithoutTempTheHomeFolderIsUsed) {
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty);
    if (empty) qputenv("TEMP", ""); else qunsetenv("TEMP");
    const QStringList paths = urls(build_stylesheet(LIGHT));
    ASSERT_EQ(paths.size(), 5);
    EXPECT_EQ(paths[2], home + "/Vandrell/icons/arrow_6b7280.png");
    EXPECT_TRUE(QFileInfo::exists(paths[2]));
  }
}

// In a shared temporary folder someone else may have planted the folder or a
// file; the stylesheet must never point at anything they control.
TEST_F(IconCache, PlantedFolderOrFileIsNotTrusted) {
  QTemporaryDir elsewhere;
  // With a link in place of the folder, the build has to turn to HOME. The last check shows that
  // nothing was created through the link on the way.
  ASSERT_TRUE(QFile::link(elsewhere.path(), temp + "/Vandrell"));
  const QStringList paths = urls(build_stylesheet(DARK));
  ASSERT_EQ(paths.size(), 5);
  EXPECT_TRUE(paths[0].startsWith(home + "/Vandrell/icons/"));
  EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());
}

TEST_F(IconCache, PlantedLinkIsReplacedNotFollowed) {
  const QString dir = temp + "/Vandrell/icons";
  ASSERT_TRUE(QDir().mkpath(dir));
  QFile::setPermissions(temp + "/Vandrell", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                 QFile::WriteOther | QFile::ReadOther | QFile::ExeOther);
  const QString victim = scratch.filePath("victim.txt");
  {
    QFile f(victim);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("keep me");
  }
  // Writing straight to this path would overwrite victim.txt. The link has to give way to a file
  // of its own, while the folder, owned by the running user, stays in use.
  ASSERT_TRUE(QFile::link(victim, dir + "/check_ffffff.png"));
  const QStringList paths = urls(build_stylesheet(DARK));
  ASSERT_EQ(paths.value(0), dir + "/check_ffffff.png");
  EXPECT_FALSE(QFileInfo(paths[0]).isSymLink());
  EXPECT_EQ(QImage(paths[0]).size(), QSize(20, 20));
  QFile f(victim);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), "keep me");
  // A found folder that others could write is narrowed to owner-only.
  EXPECT_EQ(QFileInfo(temp + "/Vandrell").permissions() & (QFile::WriteOther | QFile::ReadOther), 0);
}

TEST_F(IconCache, FolderOfAnotherUserIsNotUsed) {
  // Giving a folder away takes root, so other accounts skip the test. The id 65534 only has to
  // differ from root's 0.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  ASSERT_TRUE(QDir().mkpath(temp + "/Vandrell"));
  ASSERT_EQ(::chown((temp + "/Vandrell").toLocal8Bit().constData(), 65534, 65534), 0);
  const QStringList paths = urls(build_stylesheet(DARK));
  ASSERT_EQ(paths.size(), 5);
  EXPECT_TRUE(paths[0].startsWith(home + "/"));
}

TEST_F(IconCache, NoUsableFolderLeavesTheImagesOut) {
  // No folder can be created below a regular file, not even by root, whom permission bits would
  // not stop. Both variables point at it, since with TEMP alone blocked the build would fall back
  // to HOME.
  QFile blocker(scratch.filePath("file"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  qputenv("TEMP", blocker.fileName().toLocal8Bit());
  qputenv("HOME", blocker.fileName().toLocal8Bit());
  const QString sheet = build_stylesheet(DARK);
  EXPECT_TRUE(urls(sheet).isEmpty());
  EXPECT_FALSE(sheet.contains("url("));
  EXPECT_TRUE(sheet.contains("QCheckBox::indicator:checked { background: #4b7dfa;"));
}

// A selected list entry must stand out and keep its text readable.
TEST_F(IconCache, SelectedListEntryIsReadable) {
  for (const Palette* p : {&DARK, &LIGHT}) {
    SCOPED_TRACE(p->name.toStdString());
    QListWidget list;
    list.setStyleSheet(build_stylesheet(*p));
    list.addItems({"eins", "zwei", "drei"});
    list.setCurrentRow(1);
    list.resize(200, 120);
    list.show();
    QApplication::processEvents();
    // visualItemRect uses viewport coordinates, so the viewport is grabbed and not the whole list
    // with its frame. Using them as image coordinates assumes a device pixel ratio of 1.
    const QImage image = list.viewport()->grab().toImage();
    const QRect rect = list.visualItemRect(list.item(1));
    const QColor accent = qcolor(p->accent);
    int background = 0, text = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
      for (int x = rect.left(); x <= rect.right(); ++x) {
        const QColor c = image.pixelColor(x, y);
        background += c == accent;
        text += c.lightness() > 200 && c != accent;
      }
    }
    // The exact accent must fill over half the row. Text pixels are those lighter than 200 that
    // are not the accent, so both themes need light letters on the selection.
    EXPECT_GT(background, rect.width() * rect.height() / 2);
    EXPECT_GT(text, 10);
  }
}

// A number field (the jump-distance dialog's) keeps the palette in its step
// buttons: no dark block on the light theme, arrows drawn in the muted text colour.
TEST_F(IconCache, SpinBoxStepButtonsFollowThePalette) {
  for (const Palette* p : {&DARK, &LIGHT}) {
    SCOPED_TRACE(p->name.toStdString());
    QWidget host;
    host.setStyleSheet(build_stylesheet(*p));
    auto* spin = new QSpinBox(&host);
    spin->setRange(1, 600);
    spin->setValue(5);
    spin->setGeometry(10, 10, 220, 36);
    host.resize(240, 60);
    host.show();
    QApplication::processEvents();
    const QImage image = spin->grab().toImage();
    // The right end holds the two step buttons.
    const QRect buttons(spin->width() - 20, 3, 16, spin->height() - 6);
    int dark = 0, arrow = 0, total = 0;
    const QColor field = qcolor(p->surface_alt);
    const QColor muted = qcolor(p->text_muted);
    for (int y = buttons.top(); y <= buttons.bottom(); ++y) {
      for (int x = buttons.left(); x <= buttons.right(); ++x) {
        const QColor c = image.pixelColor(x, y);
        ++total;
        dark += c.lightness() < 40 && p == &LIGHT;
        // Close to the muted colour is not enough: the pixel must also stand off from the field
        // colour, or plain background could count as an arrow.
        arrow += std::abs(c.lightness() - muted.lightness()) < 25 && std::abs(c.lightness() - field.lightness()) > 25;
      }
    }
    EXPECT_LT(dark, total / 10) << "a dark block where the step buttons are";
    EXPECT_GT(arrow, 4) << "no arrow drawn";
  }
}

// Sums the channel differences, from 0 for equal colours to 765 for black against white. The
// accent #4b7dfa and its darker shade #426edc are 9 + 15 + 30 = 54 apart, so a change that slight
// stays under the focus test's limit of 60.
int distance(QColor a, QColor b) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

// Tab moves the keyboard focus: every control that takes it shows it, in both
// themes and also when it is drawn in the accent colour, and stays in place.
TEST_F(IconCache, KeyboardFocusShowsOnEveryFocusableControl) {
  for (const Palette* p : {&DARK, &LIGHT}) {
    SCOPED_TRACE(p->name.toStdString());
    QWidget host;
    host.setStyleSheet(build_stylesheet(*p));
    host.resize(360, 420);
    auto* button = new QPushButton("Liste leeren", &host);
    auto* primary = new QPushButton("Auswahl exportieren", &host);
    primary->setObjectName("primary");
    auto* tool = new QPushButton("Schutzbereich", &host);
    tool->setObjectName("tool");
    tool->setCheckable(true);
    tool->setChecked(true);
    auto* ticked = new QCheckBox("Personen", &host);
    ticked->setChecked(true);
    auto* empty = new QCheckBox("Fahrzeuge", &host);
    auto* combo = new QComboBox(&host);
    combo->addItems({"Automatisch", "Prozessor (CPU)"});
    auto* slider = new QSlider(Qt::Horizontal, &host);
    slider->setRange(1, 100);
    slider->setValue(50);
    auto* list = new QListWidget(&host);
    list->addItems({"eins", "zwei"});
    const std::vector<std::pair<const char*, QWidget*>> controls = {
        {"button", button}, {"primary button", primary}, {"checked tool", tool}, {"ticked box", ticked},
        {"empty box", empty}, {"combo box", combo},      {"slider", slider},     {"list", list}};
    int y = 0;
    for (const auto& [name, control] : controls) {
      control->setFocusPolicy(Qt::StrongFocus);
      control->adjustSize();
      control->move(10, y);
      y += control->height() + 6;
    }
    auto* rest = new QPushButton("Rest", &host);  // holds the focus between the shots
    rest->move(200, 0);
    host.show();
    host.activateWindow();
    // A widget has keyboard focus only in the active window, and activation may arrive late.
    // Without this wait hasFocus() below could be false.
    ASSERT_TRUE(testing::wait_until([&] { return host.isActiveWindow(); }));
    for (const auto& [name, control] : controls) {
      SCOPED_TRACE(name);
      // Only the focus differs between the two shots: another button holds it for the first, the
      // control for the second. The Tab reason matters because a style may mark focus only after
      // keyboard use. Events are processed after each move so that the change has taken effect
      // before the grab.
      rest->setFocus(Qt::TabFocusReason);
      QApplication::processEvents();
      const QRect place = control->geometry();
      const QImage without = control->grab().toImage().convertToFormat(QImage::Format_RGB32);
      control->setFocus(Qt::TabFocusReason);
      QApplication::processEvents();
      ASSERT_TRUE(control->hasFocus());
      const QImage with = control->grab().toImage().convertToFormat(QImage::Format_RGB32);
      // A focus mark that widened the control would push it out of place. Equal image sizes also
      // keep the pixel loop below within both images.
      EXPECT_EQ(control->geometry(), place);
      ASSERT_EQ(with.size(), without.size());
      int changed = 0;
      for (int py = 0; py < with.height(); ++py)
        for (int px = 0; px < with.width(); ++px) changed += distance(with.pixelColor(px, py), without.pixelColor(px, py)) > 60;
      EXPECT_GT(changed, 20) << "focus not seen";
    }
  }
}

// Entries that cannot be chosen now are drawn in the muted colour.
TEST_F(IconCache, DisabledMenuEntriesLookDisabled) {
  for (const Palette* p : {&DARK, &LIGHT}) {
    SCOPED_TRACE(p->name.toStdString());
    QWidget host;
    host.setStyleSheet(build_stylesheet(*p));
    // The menu is a child of host but lives on the stack. Declared second, it is destroyed first
    // and leaves host's child list, so host does not try to delete it.
    QMenu menu(&host);
    QAction* enabled = menu.addAction("Zeitbereich: Anfang am aktuellen Bild");
    QAction* disabled = menu.addAction("Zeitbereich: Ende am aktuellen Bild");
    disabled->setEnabled(false);
    menu.popup(QPoint(0, 0));
    ASSERT_TRUE(testing::wait_until([&] { return menu.isVisible(); }));
    QApplication::processEvents();
    const QImage image = menu.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const auto nearest = [&](QAction* action, QColor colour) {
      // 1000 is above the largest possible distance, 765, so a row without pixels fails the upper
      // limits below.
      int best = 1000;
      const QRect row = menu.actionGeometry(action);
      for (int py = row.top(); py <= row.bottom(); ++py)
        for (int px = row.left(); px <= row.right(); ++px) best = std::min(best, distance(image.pixelColor(px, py), colour));
      return best;
    };
    // Smoothed letters may miss the exact colour, so 40 leaves some room. The last limit is
    // strict: a single pixel near the normal text colour in the disabled row fails it.
    EXPECT_LT(nearest(enabled, qcolor(p->text)), 40);
    EXPECT_LT(nearest(disabled, qcolor(p->text_muted)), 40);
    EXPECT_GT(nearest(disabled, qcolor(p->text)), 60);
    menu.close();
  }
}

TEST_F(IconCache, StylesheetUsesOnlyPaletteColours) {
  for (const Palette* p : {&DARK, &LIGHT}) {
    SCOPED_TRACE(p->name.toStdString());
    const QString sheet = build_stylesheet(*p);
    QSet<QString> allowed;
    for (const auto& [name, role] : roles()) allowed.insert(p->*role);
    // These two colours are derived from the palette instead of listed in it. Any further derived
    // shade in the sheet must be added here, or the loop rejects it.
    const QString hover = detail::shade(p->accent, -12);
    const QString disabled = detail::mix(p->accent, p->surface);
    allowed << hover << disabled;
    QString without_urls = sheet;
    without_urls.remove(QRegularExpression("url\\(\"[^\"]*\"\\)"));
    // Three to eight digits also catch short forms and forms with alpha, and the lookup is by
    // exact text, so #fff is rejected. The selector #primary does not match because p is no hex
    // digit; an object name such as #face would.
    const QRegularExpression colour("#[0-9A-Fa-f]{3,8}\\b");
    for (auto it = colour.globalMatch(without_urls); it.hasNext();) {
      const QString c = it.next().captured(0);
      EXPECT_TRUE(allowed.contains(c)) << c.toStdString();
    }
    EXPECT_FALSE(sheet.contains("rgba"));
    EXPECT_TRUE(sheet.contains("QPushButton#primary:hover { background: " + hover + "; }"));
    EXPECT_TRUE(sheet.contains("QPushButton#primary:disabled { background: " + disabled + "; }"));
    // The window rule must follow the generic one: the later rule wins in Qt.
    EXPECT_LT(sheet.indexOf("QWidget {"), sheet.indexOf("QMainWindow, QDialog, QMessageBox {"));
  }
  // Above, the helpers supply the expected colours themselves, so a change in them could go
  // unnoticed. These literals hold them in place.
  EXPECT_EQ(detail::shade(DARK.accent, -12), "#426edc");
  EXPECT_EQ(detail::mix(LIGHT.accent, LIGHT.surface), "#97b7f7");
}

}  // namespace
}  // namespace vandrell
