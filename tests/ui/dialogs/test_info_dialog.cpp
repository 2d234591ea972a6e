/*
 * Checks the small themed message dialog: its texts and styles for both palettes, its growth with
 * long text, and its button. The fixture sends TEMP to a scratch folder, because the dialog
 * carries the full stylesheet and building that writes icon files. It also records title-bar
 * calls, and each test builds its dialogs without a parent.
 */
#include "ui/dialogs/info_dialog.h"

#include "platform/desktop_theme.h"
#include "services/i18n.h"
#include "ui_test_app.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

namespace vandrell {
namespace {

class InfoDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ui_app();
    ASSERT_TRUE(temp.isValid());
    qputenv("TEMP", temp.path().toLocal8Bit());
    platform::set_titlebar_observer([this](quintptr, int dark) { titlebar.push_back(dark); });
  }
  // The observer captures the fixture and must be gone before its members are destroyed. TearDown
  // runs earlier than that, even after a failed SetUp.
  void TearDown() override { platform::set_titlebar_observer({}); }

  const testing::ScopedEnv temp_env{"TEMP"};
  const testing::ScopedLanguage language;
  QTemporaryDir temp;
  std::vector<int> titlebar;
};

TEST_F(InfoDialog, ThemedCardWithHeadingAndBody) {
  for (const Palette* p : {&DARK, &LIGHT}) {
    SCOPED_TRACE(p->name.toStdString());
    titlebar.clear();
    const auto dialog = detail::build_info_dialog(nullptr, *p, "Rand um Objekte", "Kurz <b>erklärt</b>.");
    EXPECT_EQ(dialog->windowTitle(), "Rand um Objekte");
    EXPECT_EQ(dialog->minimumWidth(), 380);
    EXPECT_EQ(dialog->maximumWidth(), 460);
    // Equal text depends on TEMP being the same for both builds, since the sheet contains the icon
    // paths.
    EXPECT_EQ(dialog->styleSheet(), build_stylesheet(*p));
    ASSERT_EQ(titlebar.size(), 1u);
    EXPECT_EQ(titlebar[0], p == &DARK ? 1 : 0);

    auto* card = dialog->findChild<QWidget*>("card");
    ASSERT_NE(card, nullptr);
    // Searching inside the card leaves out labels elsewhere in the dialog. The order counts:
    // heading first, then body.
    const auto labels = card->findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 2);
    EXPECT_EQ(labels[0]->text(), "Rand um Objekte");
    EXPECT_EQ(labels[0]->styleSheet(), "color: " + p->accent + "; font-size: 15px; font-weight: 600;");
    EXPECT_FALSE(labels[0]->wordWrap());
    EXPECT_EQ(labels[1]->text(), "Kurz <b>erklärt</b>.");  // shown as given, not as markup
    EXPECT_EQ(labels[1]->textFormat(), Qt::PlainText);
    EXPECT_TRUE(labels[1]->wordWrap());
    EXPECT_EQ(labels[1]->styleSheet(), "color: " + p->text + "; font-size: 13px;");
  }
}

TEST_F(InfoDialog, LongTextWrapsAndGrowsTheDialog) {
  const auto short_dialog = detail::build_info_dialog(nullptr, DARK, "Titel", "Kurz.");
  QString long_text;
  // 40 repeats of 44 characters make 1760, far more than one line of at most 460 pixels can hold.
  for (int i = 0; i < 40; ++i) long_text += QString::fromUtf8(u8"Ein recht langer Satz über Schutzbereiche – ");
  const auto long_dialog = detail::build_info_dialog(nullptr, DARK, "Titel", long_text);
  short_dialog->show();
  long_dialog->show();
  // Heights are final only after the dialogs are shown and their layout events handled.
  QApplication::processEvents();
  EXPECT_LE(long_dialog->width(), 460);
  EXPECT_GE(long_dialog->width(), 380);
  EXPECT_GT(long_dialog->height(), short_dialog->height() + 100);
  // Every wrapped line fits: the body is as tall as its text needs at its width.
  for (QDialog* dialog : {short_dialog.get(), long_dialog.get()}) {
    const auto labels = dialog->findChild<QWidget*>("card")->findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 2);
    EXPECT_GE(labels[1]->height(), labels[1]->heightForWidth(labels[1]->width()));
    EXPECT_GE(labels[0]->height(), labels[0]->sizeHint().height());
  }
}

TEST_F(InfoDialog, ButtonIsTranslatedAndAccepts) {
  // The language is set before the build, as the button gets its text there.
  set_language("en");
  const auto dialog = detail::build_info_dialog(nullptr, LIGHT, "Padding", "Text");
  auto* button = dialog->findChild<QPushButton*>();
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(), vandrell::tr("OK"));
  EXPECT_EQ(button->minimumWidth(), 110);
  EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor);
  // show() returns at once where exec() would block, so the click can come from the test.
  // Accepting also hides the dialog.
  dialog->show();
  button->click();
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_FALSE(dialog->isVisible());
}

}  // namespace
}  // namespace vandrell
