#include "startup.h"

#include "core/i18n.h"
#include "core/settings.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMainWindow>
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
    EXPECT_EQ(detail::resolve_language(pref, locale), want);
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

}  // namespace
}  // namespace vandrell
