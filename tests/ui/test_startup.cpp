#include "startup.h"

#include "services/i18n.h"
#include "services/settings.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

namespace vandrell {
namespace {

TEST(Startup, ResolveLanguage) {
  const std::vector<std::tuple<QString, QString, QString>> cases = {
      {"en", "de_DE", "en"}, {"de", "en_US", "de"},  {"auto", "de_CH", "de"},
      {"auto", "de_DE", "de"}, {"auto", "en_US", "en"}, {"auto", "fr_FR", "en"},
      {"auto", "C", "en"},    {"EN", "de_AT", "de"},   {"De", "en_GB", "en"},
      {"", "DE_de", "de"},
  };
  for (const auto& [pref, locale, want] : cases) {
    SCOPED_TRACE((pref + " / " + locale).toStdString());
    EXPECT_EQ(resolve_language(pref, locale), want);
  }
}

TEST(Startup, ShowsTheWindowAndReturnsTheLoopCode) {
  QTemporaryDir dir;
  qputenv("VANDRELL_SETTINGS_DIR", dir.path().toLocal8Bit());
  Settings settings;
  settings.language = "en";
  ASSERT_TRUE(settings.save());

  int argc = 1;
  char name[] = "vandrell";
  char* argv[] = {name, nullptr};
  QString title;
  bool visible = false;
  const int code = run_application(argc, argv, [&](QMainWindow& window) {
    title = window.windowTitle();
    visible = window.isVisible();
    QTimer::singleShot(0, [] { QApplication::exit(7); });
  });
  EXPECT_EQ(code, 7);
  EXPECT_TRUE(visible);
  EXPECT_EQ(title, QString("Vandrell 1.3.5"));
  EXPECT_EQ(current_language(), "en");
  qunsetenv("VANDRELL_SETTINGS_DIR");
}

// Qt's own buttons (message boxes, the notices dialog's button box) speak
// the language of the run.
struct QtButtonsCase {
  const char* language;
  const char* yes;
  const char* no;
  const char* close;
};

class StartupQtButtons : public ::testing::TestWithParam<QtButtonsCase> {};

TEST_P(StartupQtButtons, StandardButtonsFollowTheLanguage) {
  const QtButtonsCase& c = GetParam();
  if (QString(c.language) == "de" &&
      !QFileInfo::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) + "/qtbase_de.qm")) {
    GTEST_SKIP() << "Qt's German translations (qtbase_de.qm, Debian package qt6-translations-l10n) "
                    "are not installed";
  }
  QTemporaryDir dir;
  qputenv("VANDRELL_SETTINGS_DIR", dir.path().toLocal8Bit());
  Settings settings;
  settings.language = c.language;
  ASSERT_TRUE(settings.save());

  int argc = 1;
  char name[] = "vandrell";
  char* argv[] = {name, nullptr};
  QString yes, no, close;
  run_application(argc, argv, [&](QMainWindow& window) {
    QMessageBox box(QMessageBox::Question, "Vandrell", "?", QMessageBox::Yes | QMessageBox::No, &window);
    yes = box.button(QMessageBox::Yes)->text();
    no = box.button(QMessageBox::No)->text();
    QDialogButtonBox buttons(QDialogButtonBox::Close);
    close = buttons.button(QDialogButtonBox::Close)->text();
    QTimer::singleShot(0, [] { QApplication::exit(0); });
  });
  qunsetenv("VANDRELL_SETTINGS_DIR");
  // The mnemonic's place is Qt's choice.
  EXPECT_EQ(yes.remove('&').toStdString(), c.yes);
  EXPECT_EQ(no.remove('&').toStdString(), c.no);
  EXPECT_EQ(close.remove('&').toStdString(), c.close);
}

INSTANTIATE_TEST_SUITE_P(Languages, StartupQtButtons,
                         ::testing::Values(QtButtonsCase{"de", "Ja", "Nein", "Schließen"},
                                           QtButtonsCase{"en", "Yes", "No", "Close"}),
                         [](const auto& info) { return std::string(info.param.language); });

}  // namespace
}  // namespace vandrell
