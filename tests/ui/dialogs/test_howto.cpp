/*
 * Checks the guide in two layers: the German and English pages as HTML text, and the dialog that
 * shows one of them. The page tests build colours with guide_colors, hand them to html_de and
 * html_en, and search the result for titles, colours, button names and the values passed as facts.
 * The dialog test sets the language before each build and inspects the finished widgets. Language
 * and title-bar observer are shared by the whole process, so guards stand in front of the changes.
 */
#include "ui/dialogs/howto.h"

#include "platform/desktop_theme.h"
#include "services/i18n.h"
#include "ui_test_app.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QFontInfo>
#include <QFontMetrics>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextBrowser>

namespace vandrell {
namespace {

const QStringList DE_TITLES = {
    "Schnellstart in 3 Schritten", "Der Vorher/Nachher-Trenner", "Die automatische Erkennung",
    "Von Hand nachbessern", QString::fromUtf8(u8"Ausnahmen: was scharf bleiben soll"),
    "Person ausnehmen (experimentell, nur Videos)", "Videos", QString::fromUtf8(u8"Export – was gilt?")};
const QStringList EN_TITLES = {
    "Quick start in 3 steps", "The before/after divider", "Automatic detection", "Manual touch-up",
    "Exceptions: what should stay sharp", "Keep a person visible (experimental, videos only)", "Videos",
    QString::fromUtf8(u8"Export – what applies?")};

// Each search starts where the previous part was found, so a part that occurs only earlier in the
// page fails. A missing part leaves the position unchanged, and the remaining parts are still
// checked from there.
void expect_in_order(const QString& html, const QStringList& parts) {
  qsizetype at = 0;
  for (const auto& part : parts) {
    SCOPED_TRACE(part.toStdString());
    const qsizetype found = html.indexOf(part, at);
    EXPECT_GE(found, 0);
    if (found >= 0) at = found;
  }
}

TEST(Howto, PagesHoldTheEightCardsInTheirColours) {
  for (const Palette* p : {&DARK, &LIGHT}) {
    SCOPED_TRACE(p->name.toStdString());
    const auto colors = detail::guide_colors(*p);
    // Both pages go through the same checks with the same colours, so a card added to or dropped
    // from one language breaks the count of 8 for that page alone.
    for (const auto& [html, heading, titles] :
         {std::tuple{detail::html_de(colors), QString("Erste Schritte mit Vandrell"), DE_TITLES},
          std::tuple{detail::html_en(colors), QString("Getting started with Vandrell"), EN_TITLES}}) {
      expect_in_order(html, QStringList{heading} + titles);
      EXPECT_EQ(html.count("<table width=\"100%\" bgcolor=\"" + p->surface + "\""), 8);
      EXPECT_EQ(html.count("color:" + p->accent + "; font-size:15px;"), 8);
      EXPECT_TRUE(html.contains("color:" + p->text_muted + ";"));
      EXPECT_TRUE(html.contains("<span style=\"color:" + p->ok + ";\"><b>"));
      EXPECT_TRUE(html.contains("margin:8px 0 0 0; color:" + p->warn + ";\"><b>"));
      // This red and the green below are literals, not taken from p: they must appear unchanged in
      // both themes.
      EXPECT_TRUE(html.contains("color:#d64545;\"><b>" + QString::fromUtf8(u8"✕")));
      EXPECT_TRUE(html.contains("color:#3fbf6f;\"><b>"));
      EXPECT_FALSE(html.contains(" & "));  // ampersands are escaped
    }
  }
  // Nothing of the dark palette leaks into the light page beyond the fixed green.
  const QString light = detail::html_de(detail::guide_colors(LIGHT));
  for (const QString& c : {DARK.surface, DARK.accent, DARK.text, DARK.text_muted, DARK.warn}) {
    EXPECT_FALSE(light.contains(c)) << c.toStdString();
  }
}

TEST(Howto, DialogFollowsTheLanguage) {
  testing::ui_app();
  const testing::ScopedLanguage language;
  std::vector<int> titlebar;
  // Declared after titlebar, the guard runs before that vector is destroyed, so the observer
  // cannot outlive what it refers to.
  const testing::AtScopeEnd unobserve([] { platform::set_titlebar_observer({}); });
  platform::set_titlebar_observer([&](quintptr, int dark) { titlebar.push_back(dark); });
  struct Case { const char* lang; const char* title; const char* button; const char* heading; };
  for (const auto& c : {Case{"de", "Anleitung", "Schließen", "Erste Schritte mit Vandrell"},
                        Case{"en", "Getting started", "Close", "Getting started with Vandrell"}}) {
    SCOPED_TRACE(c.lang);
    set_language(c.lang);
    // Emptied for each language, so the final comparison with a single 0 proves exactly one
    // title-bar call per dialog, with the light setting.
    titlebar.clear();
    const auto dialog = detail::build_howto_dialog(nullptr, LIGHT);
    EXPECT_EQ(dialog->windowTitle(), c.title);
    EXPECT_EQ(dialog->size(), QSize(720, 640));
    EXPECT_TRUE(dialog->styleSheet().isEmpty());  // inherited from the main window
    auto* button = dialog->findChild<QPushButton*>();
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), QString::fromUtf8(c.button));
    EXPECT_EQ(button->objectName(), "primary");
    auto* browser = dialog->findChild<QTextBrowser*>();
    ASSERT_NE(browser, nullptr);
    EXPECT_TRUE(browser->openExternalLinks());
    EXPECT_TRUE(browser->toPlainText().contains(c.heading));
    EXPECT_EQ(browser->styleSheet(), "QTextBrowser { background: #ffffff; border: none; padding: 8px; }");
    EXPECT_EQ(titlebar, std::vector<int>{0});
  }
}

// The guide names the window's buttons with the texts they show, and its
// English is spelled as the interface's is (American).
TEST(Howto, PagesNameTheButtonsAsTheyRead) {
  // Both pages are built once, before the language is switched: which language a page has depends
  // on the function called. The switching below serves only tr().
  const auto colors = detail::guide_colors(DARK);
  const QString de_page = detail::html_de(colors);
  const QString en_page = detail::html_en(colors);
  const testing::ScopedLanguage language;
  for (const char* key : {"Dateien hinzufügen", "KI-Erkennung starten", "Alle exportieren", "Bereiche zurücksetzen",
                          "Zielordner öffnen", "Aufnahmedaten übernehmen (GPS, Datum)"}) {
    SCOPED_TRACE(key);
    // The German text doubles as the translation key. Under en, tr() gives the English label, and
    // each page must quote its own label in its own style of quotation marks, so a renamed button
    // fails here until the guide follows.
    const QString de = QString::fromUtf8(key);
    set_language("en");
    const QString en = vandrell::tr(de);
    set_language("de");
    EXPECT_TRUE(de_page.contains(QString::fromUtf8("„") + de + QString::fromUtf8("“")));
    EXPECT_TRUE(en_page.contains(QString::fromUtf8("“") + en + QString::fromUtf8("”"))) << en.toStdString();
  }
  static const QRegularExpression british(
      QStringLiteral(R"(recognis|licence|analys(e|ed|es|ing)\b|colour|anonymis|cancell|grey|neighbour)"),
      QRegularExpression::CaseInsensitiveOption);
  const auto m = british.match(en_page);
  EXPECT_FALSE(m.hasMatch()) << m.captured(0).toStdString();
}

// The guide says the jump distance that is set and the effect that is chosen.
TEST(Howto, PagesSayTheJumpDistanceAndTheEffectAsSet) {
  const auto colors = detail::guide_colors(DARK);
  const struct {
    GuideFacts facts;
    QString de_jump, en_jump, de_doubt, en_doubt;
  } cases[] = {
      {{5, false}, "5 Sekunden vor / zurück", "5 seconds forward / back", "Im Zweifel verpixelt Vandrell.",
       "When in doubt, Vandrell pixelates."},
      {{30, true}, "30 Sekunden vor / zurück", "30 seconds forward / back",
       "Im Zweifel zeichnet Vandrell weich.", "When in doubt, Vandrell blurs."},
      {{1, true}, "eine Sekunde vor / zurück", "one second forward / back", "Im Zweifel zeichnet Vandrell weich.",
       "When in doubt, Vandrell blurs."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.facts.seek_seconds);
    const QString de = detail::html_de(colors, {}, c.facts);
    const QString en = detail::html_en(colors, {}, c.facts);
    EXPECT_TRUE(de.contains("<b>↓</b> " + c.de_jump)) << de.toStdString();
    EXPECT_TRUE(en.contains("<b>↓</b> " + c.en_jump));
    // A number written out as a word would stay wrong once the setting changes, so the word for
    // five must be absent in every case, even when 5 is set.
    EXPECT_FALSE(de.contains(QString::fromUtf8("fünf")));
    EXPECT_FALSE(en.contains("five"));
    EXPECT_TRUE(de.contains(c.de_doubt));
    EXPECT_TRUE(en.contains(c.en_doubt));
    // What holds for both effects names neither.
    EXPECT_FALSE(de.contains("nichts verpixelt"));
    EXPECT_FALSE(en.contains("pixelates nothing"));
  }
}

// The guide and the notices rely on these glyphs; the bootstrap installs a
// font that has them (fonts-dejavu-core).
TEST(Howto, DefaultFontHasTheGuidesGlyphs) {
  testing::ui_app();
  const QFontMetrics metrics(QApplication::font());
  for (const char32_t c : std::u32string(U"ÄÖÜäöüß–—„“”→←↑↓▶✓✕°•")) {
    // The cast prints the code point as a number, so a missing arrow → is reported as 8594. The
    // failure message adds the family actually in use, which can differ from the one requested.
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_TRUE(metrics.inFontUcs4(c)) << QFontInfo(QApplication::font()).family().toStdString();
  }
}

}  // namespace
}  // namespace vandrell
