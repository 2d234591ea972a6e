/*
 * Builds the licence dialog over a temporary folder and reads back its list, text pane and window.
 * A test first writes the notice and licence files it needs, then constructs the dialog with that
 * folder's path, selects rows and compares the text shown. Row 0 is the overview and row i shows
 * COMPONENTS[i - 1], an offset that the tests rely on throughout. German is the expected language
 * unless a test switches it before building the dialog. The last test stands apart: it runs the
 * gallery program as a process of its own and looks at the images it wrote.
 */
#include "ui/dialogs/license_dialog.h"

#include "services/i18n.h"
#include "services/license_manager.h"
#include "support/test_support.h"
#include "ui_test_app.h"

#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFontInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollBar>
#include <QFontMetrics>
#include <QLabel>
#include <QRegularExpression>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>

namespace vandrell {
namespace {

class LicenseDialogTest : public ::testing::Test {
 protected:
  // A widget cannot be built without an application object, so that comes first. A failed ASSERT
  // here keeps the test body from running, so no test works on a folder that could not be made.
  void SetUp() override {
    testing::ui_app();
    ASSERT_TRUE(dir.isValid());
  }
  // Opening with WriteOnly empties an existing file, so a second call for a name replaces its
  // text. The file is closed when f goes out of scope, so the bytes are on disk before the caller
  // builds or uses a dialog. The ASSERT leaves this helper only, not the test that called it.
  void write(const QString& name, const QByteArray& bytes) {
    QFile f(dir.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }

  testing::ScopedLanguage language_;
  QTemporaryDir dir;
};

TEST_F(LicenseDialogTest, ListsOverviewAndComponents) {
  // The umlaut, the dash and the tick take more than one byte each in UTF-8. Reading the file in a
  // single-byte encoding would turn them into other characters and fail the comparison at the end.
  write("THIRD_PARTY_NOTICES.txt", QString::fromUtf8(u8"Übersicht – alle Komponenten ✓").toUtf8());
  LicenseDialog dialog(nullptr, dir.path().toStdString());
  EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8(u8"Lizenzen – Drittkomponenten"));
  EXPECT_GE(dialog.width(), 760);
  EXPECT_EQ(dialog.height(), 560);
  QListWidget* list = dialog.list();
  ASSERT_EQ(list->count(), 10);
  EXPECT_EQ(list->currentRow(), 0);
  EXPECT_EQ(list->item(0)->text(), "Übersicht (THIRD_PARTY_NOTICES)");
  // An invalid value under UserRole is what tells the overview from a component; the rows from 1
  // on carry their component there.
  EXPECT_FALSE(list->item(0)->data(Qt::UserRole).isValid());
  EXPECT_EQ(list->item(1)->text(), QString::fromUtf8(u8"OpenVINO Runtime — Apache License 2.0"));
  for (int i = 1; i < 10; ++i) {
    EXPECT_EQ(list->item(i)->data(Qt::UserRole).value<ThirdPartyComponent>(), COMPONENTS[i - 1]);
  }
  EXPECT_TRUE(dialog.text_view()->isReadOnly());
  EXPECT_EQ(dialog.text_view()->toPlainText(), QString::fromUtf8(u8"Übersicht – alle Komponenten ✓"));
}

TEST_F(LicenseDialogTest, ShowsHeaderAndTextOrFallback) {
  write("yunet_LICENSE.txt", "MIT License\n\nCopyright");
  LicenseDialog dialog(nullptr, dir.path().toStdString());
  EXPECT_EQ(dialog.text_view()->toPlainText(), "THIRD_PARTY_NOTICES.txt wurde nicht gefunden.");

  const ThirdPartyComponent& yolox = COMPONENTS[7];
  dialog.list()->setCurrentRow(8);
  // Licence and source appear twice on purpose: once in the header above each component's text,
  // and once more in the fallback that replaces the missing file. The YuNet row below has its
  // file, so there the header is followed by the file's text alone.
  EXPECT_EQ(dialog.text_view()->toPlainText(),
            "YOLOX (Modelle: yolox_nano, yolox_s, yolox_m)\nLizenz: Apache License 2.0\nQuelle: " + yolox.url +
                "\n\nLizenzdatei 'yolox_LICENSE.txt' wurde nicht gefunden.\nLizenz: Apache License 2.0\nQuelle: " +
                yolox.url);

  dialog.list()->setCurrentRow(9);
  EXPECT_EQ(dialog.text_view()->toPlainText(),
            COMPONENTS[8].name + "\nLizenz: MIT\nQuelle: " + COMPONENTS[8].url + "\n\nMIT License\n\nCopyright");

  // The notice is written after the dialog was built without it. Selecting row 0 again has to read
  // the folder anew; a text kept from the construction would still say that the file was not
  // found.
  write("THIRD_PARTY_NOTICES.txt", "jetzt da");
  dialog.list()->setCurrentRow(0);
  EXPECT_EQ(dialog.text_view()->toPlainText(), "jetzt da");
}

TEST_F(LicenseDialogTest, DamagedNoticeStillShows) {
  // The bytes ff and fe occur in no valid UTF-8 text. They have to become replacement characters
  // while the words on both sides survive, instead of the whole file being refused.
  write("THIRD_PARTY_NOTICES.txt", QByteArray("Hinweise \xff\xfe Ende"));
  LicenseDialog dialog(nullptr, dir.path().toStdString());
  const QString text = dialog.text_view()->toPlainText();
  EXPECT_TRUE(text.startsWith("Hinweise "));
  EXPECT_TRUE(text.endsWith(" Ende"));
  EXPECT_TRUE(text.contains(QChar::ReplacementCharacter));
  dialog.list()->setCurrentRow(3);  // still usable
  EXPECT_TRUE(dialog.text_view()->toPlainText().startsWith("Qt 6\nLizenz: LGPL v3\n"));
}

// The overview opens in the language of the run, the German file standing in
// where no English twin ships.
TEST_F(LicenseDialogTest, TheOverviewOpensInTheLanguageOfTheRun) {
  write("THIRD_PARTY_NOTICES.txt", "Hinweise");
  const struct {
    const char* language;
    bool twin;
    const char* want;
  } cases[] = {{"de", true, "Hinweise"}, {"en", true, "Notices"}, {"en", false, "Hinweise"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.language << (c.twin ? " with" : " without") << " the twin");
    // The rounds share one folder. Without this removal the third round would still find the
    // English file written by the second and show "Notices" where the German text is expected.
    QFile::remove(dir.filePath("THIRD_PARTY_NOTICES_en.txt"));
    if (c.twin) write("THIRD_PARTY_NOTICES_en.txt", "Notices");
    set_language(c.language);
    LicenseDialog dialog(nullptr, dir.path().toStdString());
    EXPECT_EQ(dialog.text_view()->toPlainText(), c.want);
  }
}

// An unqualified tr inside the dialog would pick QObject::tr and stay German.
TEST_F(LicenseDialogTest, EnglishShowsEveryEntryAndItsHeaderInEnglish) {
  set_language("en");
  LicenseDialog dialog(nullptr, dir.path().toStdString());
  EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8(u8"Licenses – third-party components"));
  auto* label = dialog.findChild<QLabel*>();
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), "Vandrell uses the following open-source components. Select an entry on the left to "
                           "read its license.");
  EXPECT_TRUE(label->wordWrap());
  EXPECT_EQ(dialog.list()->item(0)->text(), "Overview (THIRD_PARTY_NOTICES)");
  EXPECT_EQ(dialog.list()->item(8)->text(), QString::fromUtf8(u8"YOLOX (models: yolox_nano, yolox_s, yolox_m) — Apache License 2.0"));
  EXPECT_EQ(dialog.list()->item(5)->text().section(QString::fromUtf8(u8" — "), 0, 0),
            "Image libraries (libjpeg-turbo, libpng, libwebp, libtiff, libheif, libexif)");
  // No German word left in any entry.
  static const QRegularExpression german(QString::fromUtf8(u8"Modell|Bibliothek|inkl\\.|Build\\b|[äöüß]"));
  // The pattern minds upper and lower case and the full spelling: "Modell" is found in "Modelle"
  // but not in "models". Component names that are the same in both languages therefore pass, while
  // an untranslated one is reported with its row.
  for (int row = 0; row < dialog.list()->count(); ++row) {
    SCOPED_TRACE(row);
    EXPECT_FALSE(dialog.list()->item(row)->text().contains(german)) << dialog.list()->item(row)->text().toStdString();
  }
  dialog.list()->setCurrentRow(8);
  EXPECT_TRUE(dialog.text_view()->toPlainText().startsWith(
      "YOLOX (models: yolox_nano, yolox_s, yolox_m)\nLicense: Apache License 2.0\nSource: "));
}

TEST_F(LicenseDialogTest, CloseRejectsAndListKeepsItsWidth) {
  LicenseDialog dialog(nullptr, dir.path().toStdString());
  dialog.show();
  // 200 pixels is less than the list's own 280, so the layout must hold the list's width against
  // the request. The events are processed before measuring, because a resize is laid out only when
  // they are.
  dialog.resize(200, 300);
  QApplication::processEvents();
  EXPECT_GE(dialog.list()->width(), 280);
  auto* box = dialog.findChild<QDialogButtonBox*>();
  ASSERT_NE(box, nullptr);
  ASSERT_NE(box->button(QDialogButtonBox::Close), nullptr);
  box->button(QDialogButtonBox::Close)->click();
  // Rejected is also the result a dialog starts with, so the visibility check after it is what
  // shows that the click closed the window.
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_FALSE(dialog.isVisible());
}

// A licence broken by hand at about 80 characters is shown with its breaks
// in a fixed-width font, its lines fitting the pane; a stray long line in it
// wraps as the overview's long lines do, and nothing scrolls sideways.
TEST_F(LicenseDialogTest, ALicenceKeepsItsOwnLineBreaksAndLongLinesWrap) {
  QString licence = "A preamble of one long line, as the Qt notice has, that runs on well past eighty characters "
                    "and past any pane a dialog beside its list can give it, on and on, and on still further.\n";
  for (int i = 0; i < 40; ++i)
    licence += QString("Line %1 of a licence, broken by hand as licence files are, at about").arg(i, 2) + "\n";
  licence += "\n  https://example.org/a/very/long/path/that/runs/on/past/the/usual/width/of/the/text/and/further/on\n";
  write("yunet_LICENSE.txt", licence.toUtf8());
  QString notices;
  for (int i = 0; i < 6; ++i)
    notices += QString(i % 2 ? "" : "A long line of the overview that goes on well past eighty characters and "
                                    "is meant to wrap to the width of the pane it is shown in.") + "\n";
  write("THIRD_PARTY_NOTICES.txt", notices.toUtf8());
  // Three kinds of text are told apart. Forty lines of 67 characters count as broken by hand
  // although two longer lines stand among them; long paragraphs with empty lines between them do
  // not, and neither does a single short line.
  EXPECT_TRUE(detail::keeps_its_line_breaks(licence));
  EXPECT_FALSE(detail::keeps_its_line_breaks(notices));
  EXPECT_FALSE(detail::keeps_its_line_breaks("MIT License"));

  // Width 0 stands for leaving the dialog at the size it chose itself; 700 makes it narrower, so
  // that the lines have to wrap there too.
  for (const int width : {0, 700}) {
    SCOPED_TRACE(width == 0 ? "the dialog's own size" : "narrow");
    LicenseDialog dialog(nullptr, dir.path().toStdString());
    if (width != 0) dialog.resize(width, dialog.height());
    dialog.show();
    QApplication::processEvents();
    QPlainTextEdit* text = dialog.text_view();
    EXPECT_EQ(text->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    dialog.list()->setCurrentRow(9);  // YuNet
    EXPECT_EQ(text->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_TRUE(QFontInfo(text->font()).fixedPitch());
    QApplication::processEvents();
    EXPECT_EQ(text->horizontalScrollBar()->maximum(), 0);
    // Its lines of about 80 characters fit the pane at the dialog's own size
    // where the screen has the room.
    const int line_w = QFontMetrics(text->font()).horizontalAdvance(licence.section('\n', 1, 1));
    if (width == 0 && QGuiApplication::primaryScreen()->availableGeometry().width() >= 1280) {
      EXPECT_LE(line_w, text->viewport()->width()) << "pane " << text->viewport()->width();
    }
    // Going back to the overview must bring back the proportional font, so the font has to be set
    // for each selection and not just once for a licence.
    dialog.list()->setCurrentRow(0);
    EXPECT_EQ(text->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_FALSE(QFontInfo(text->font()).fixedPitch());
  }
}

// The developer gallery renders every dialog in both themes and languages.
TEST(Gallery, WritesThePngs) {
  QTemporaryDir out;
  const auto gallery = testing::build_dir() / "vandrell-gallery";
  std::string log;
  ASSERT_EQ(testing::run_command("QT_QPA_PLATFORM=offscreen '" + gallery.string() + "' '" +
                                     out.path().toStdString() + "' 2>&1", &log),
            0)
      << log;
  for (const char* name : {"info", "howto", "licenses"}) {
    for (const char* theme : {"dark", "light"}) {
      for (const char* lang : {"de", "en"}) {
        const QString file = out.filePath(QString("%1_%2_%3.png").arg(name, theme, lang));
        SCOPED_TRACE(file.toStdString());
        // An image that is missing or cannot be read loads as a null image of width 0, so this one
        // check covers both the file's existence and a sensible size. Three dialogs, two themes
        // and two languages make twelve files.
        const QImage image(file);
        EXPECT_GT(image.width(), 300);
      }
    }
  }
}

}  // namespace
}  // namespace vandrell
