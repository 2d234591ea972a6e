/*
 * Checks the wording that depends on the running system, the chosen effect and the loaded engine,
 * in German and in English. The tests share one pattern: a table of cases, a call to set_language,
 * then a comparison of the text built after that call with a literal from the table. The language
 * is state shared by the whole process, so it has to be set before a text is asked for. Engine
 * texts are checked with no engine, with engines picked by select_engine and with engines on fake
 * runtimes. The last test reads the notice files from the build directory instead of calling the
 * text functions.
 */
#include "ui/common/system_texts.h"

#include "detect/engine_factory.h"
#include "detect/onnx_detector.h"
#include "detect/openvino_detector.h"
#include "support/fake_runtimes.h"
#include "services/i18n.h"
#include "services/license_manager.h"
#include "support/test_support.h"
#include "ui/dialogs/howto.h"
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
#include "ui/common/theme.h"
#include "ui_test_app.h"

#include <gtest/gtest.h>

#include <fstream>

#include <QAction>
#include <QActionGroup>
#include <QFile>
#include <QTemporaryDir>

namespace vandrell {
namespace {

// The expected literals hold umlauts, typographic quotes and the ™ sign, so they are decoded as
// UTF-8 before they are compared or searched for.
QString U(const char* utf8) { return QString::fromUtf8(utf8); }

// gtest builds a new fixture for each test, so language_ is created before SetUp and destroyed
// after the test body. The tests switch the language with set_language and do not put it back
// themselves.
class SystemTextsTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ui_app(); }

  testing::ScopedLanguage language_;
};

// The system is passed as an argument, so the labels of all three systems are checked on whichever
// one runs the test.
TEST_F(SystemTextsTest, AutomaticLanguageNamesTheSystemItFollows) {
  const struct {
    const char* name;
    HostSystem system;
    const char* lang;
    const char* label;
  } cases[] = {
      {"Windows, German", HostSystem::windows, "de", "Automatisch (Windows-Sprache)"},
      {"Windows, English", HostSystem::windows, "en", "Automatic (Windows language)"},
      {"macOS, German", HostSystem::macos, "de", "Automatisch (macOS-Sprache)"},
      {"macOS, English", HostSystem::macos, "en", "Automatic (macOS language)"},
      {"Linux, German", HostSystem::other, "de", "Automatisch (Systemsprache)"},
      {"Linux, English", HostSystem::other, "en", "Automatic (system language)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_language(c.lang);
    EXPECT_EQ(auto_language_label(c.system), U(c.label));
  }
}

// The language menu of the window that runs here names this system.
TEST_F(SystemTextsTest, LanguageMenuNamesThisSystem) {
  // Declared before the window, so the directory is removed only after the window is destroyed.
  // The run has to be prepared before MainWindow is constructed.
  QTemporaryDir dir;
  ASSERT_TRUE(testing::prepare_window_run(dir, true));
  MainWindow w;
  const QList<QAction*> actions = w.language_group()->actions();
  // Stops the test here, because front() on an empty list is undefined.
  ASSERT_FALSE(actions.isEmpty());
  // The automatic entry has to come first in the group. Both sides are read in whatever language
  // is set once the window exists, so the test sets none.
  EXPECT_EQ(actions.front()->text(), auto_language_label(host_system()));
#if !defined(Q_OS_WIN)
  // The comparison above would still hold if host_system() wrongly reported Windows, since both
  // sides could then carry the same mistake. This check does not depend on it.
  EXPECT_FALSE(actions.front()->text().contains("Windows"));
#endif
}

// Each text names the effect the user chose, never the other one.
TEST_F(SystemTextsTest, TextsNameTheChosenEffect) {
  const struct {
    const char* name;
    // A plain function pointer lets all the texts share one table. not_detected_status also takes
    // a file name, so a lambda without captures supplies it and converts to the same pointer type.
    QString (*text)(const QString&);
  } texts[] = {
      {"head-only warning", head_only_warning},
      {"missing face model", face_model_missing_note},
      {"not detected yet", [](const QString& m) { return not_detected_status(m, "a.jpg"); }},
      {"nothing anonymised", nothing_anonymised_text},
      {"exemption without effect", exemption_void_note},
      {"person notice", person_notice_text},
  };
  // Word stems catch several forms: "pixelat" matches pixelate, pixelated and pixelation. With
  // blur in German, each of the six texts must contain "weich" and must not contain "verpixel".
  // Case is ignored, so a word that opens a sentence counts too.
  const struct {
    const char* method;
    const char* lang;
    const char* says;
    const char* never;
  } effects[] = {
      {"blur", "de", "weich", "verpixel"},
      {"blur", "en", "blur", "pixelat"},
      {"pixelate", "de", "verpixelt", "weich"},
      {"pixelate", "en", "pixelate", "blur"},
  };
  for (const auto& e : effects) {
    set_language(e.lang);
    for (const auto& t : texts) {
      SCOPED_TRACE(std::string(t.name) + ", " + e.method + ", " + e.lang);
      const QString text = t.text(QString::fromLatin1(e.method));
      EXPECT_TRUE(text.contains(U(e.says), Qt::CaseInsensitive)) << text.toStdString();
      EXPECT_FALSE(text.contains(U(e.never), Qt::CaseInsensitive)) << text.toStdString();
    }
  }
}

// The about box names the runtime and the device the loaded engine really
// uses; without an engine it says none is loaded.
TEST_F(SystemTextsTest, AboutNamesTheLoadedRuntime) {
  const struct {
    const char* lang;
    const char* none;
  } langs[] = {{"de", "noch kein Erkennungsmodell geladen"}, {"en", "no detection model loaded yet"}};
  for (const auto& l : langs) {
    SCOPED_TRACE(l.lang);
    set_language(l.lang);
    EXPECT_EQ(detection_runtime_text(nullptr), U(l.none));
    EXPECT_TRUE(about_description(nullptr).contains(U(l.none)));
    EXPECT_FALSE(about_description(nullptr).contains("DirectML"));
  }

  // The checks above need no model files, so they come before the models are asked for.
  VANDRELL_REQUIRE_SHARED(models, "models");
  // The second case names a network file that is not there, so select_engine has to fall back to
  // OpenVINO. It is left out of builds with the address sanitizer.
  const struct {
    const char* name;
    std::filesystem::path yolox;
    const char* de;
    const char* en;
  } engines[] = {
      {"YOLOX on the processor", models / "yolox" / "yolox_nano.onnx", "YOLOX-NANO über ONNX Runtime (Prozessor)",
       "YOLOX-NANO via ONNX Runtime (processor)"},
#if !defined(VANDRELL_ADDRESS_SANITIZED)
      {"OpenVINO fallback", models / "yolox" / "missing.onnx",
       "OpenVINO™ (Open-Model-Zoo-Modell person-vehicle-bike-detection-crossroad-0078) auf dem Prozessor",
       "OpenVINO™ (Open Model Zoo model person-vehicle-bike-detection-crossroad-0078) on the processor"},
#endif
  };
  for (const auto& e : engines) {
    SCOPED_TRACE(e.name);
    // A case whose network is not on this machine is passed over. For missing.onnx the absence is
    // the point of the case, so it goes on.
    if (e.yolox.filename() != "missing.onnx" && !std::filesystem::exists(e.yolox)) continue;
    const EngineChoice choice = detail::select_engine(e.yolox, "cpu", models, {});
    // A null engine would yield the "none loaded" text below, so the test ends here instead.
    ASSERT_TRUE(choice.engine);
    set_language("de");
    EXPECT_EQ(detection_runtime_text(choice.engine.get()), U(e.de));
    EXPECT_TRUE(about_description(choice.engine.get()).contains(U(e.de)));
    // The same engine is asked again after the switch, so its description has to follow the
    // current language and not the one it was created under.
    set_language("en");
    EXPECT_EQ(detection_runtime_text(choice.engine.get()), U(e.en));
    EXPECT_FALSE(about_description(choice.engine.get()).contains("DirectML"));
  }
}

// A network that stands in for the chosen model is named with the reason;
// none is named while the chosen one runs. The guide names what runs.
TEST_F(SystemTextsTest, StandInForTheChosenModelIsSaid) {
  QTemporaryDir dir;
  const std::filesystem::path models = dir.path().toStdString();
  // The directories come first, because ofstream does not create them. The files hold just the
  // word "model", which is no network, and the engines below get fake runtimes. Each stream is a
  // temporary, closed before the next statement.
  for (const char* file : {"yolox/yolox_nano.onnx", "ov/model.xml"}) {
    std::filesystem::create_directories((models / file).parent_path());
    std::ofstream(models / file) << "model";
  }
  const EnginePtr nano = std::make_shared<OnnxDetectionEngine>(models / "yolox/yolox_nano.onnx", false,
                                                               std::make_shared<testing::FakeOnnxRuntime>());
  const EnginePtr openvino = std::make_shared<OpenVINODetectionEngine>(
      models / "ov/model.xml", "CPU", std::make_shared<testing::FakeOpenVinoRuntime>());
  // The key selects both the file and the displayed name: "hoch" gives yolox_m.onnx, shown as
  // „Hoch“ or “High”. The engine is the one that runs instead. For ChosenModel::used the notice
  // must be empty, and a null QString compares equal to that as well.
  const struct {
    const char* lang;
    ChosenModel chosen;
    const char* key;
    EnginePtr engine;
    const char* text;
  } cases[] = {
      {"de", ChosenModel::used, "standard", nano, ""},
      {"de", ChosenModel::not_installed, "hoch", nano,
       "Das Modell „Hoch“ (yolox_m.onnx) ist nicht installiert – stattdessen läuft YOLOX-NANO."},
      {"en", ChosenModel::not_installed, "standard", nano,
       "The model “Standard” (yolox_s.onnx) is not installed – YOLOX-NANO runs instead."},
      {"de", ChosenModel::not_loadable, "standard", openvino,
       "Das Modell „Standard“ (yolox_s.onnx) konnte nicht geladen werden – stattdessen läuft OpenVINO."},
      {"en", ChosenModel::not_loadable, "hoch", nano,
       "The model “High” (yolox_m.onnx) could not be loaded – YOLOX-NANO runs instead."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    set_language(c.lang);
    // The choice is filled in by hand, so each outcome can be checked without making a real model
    // fail to load.
    EngineChoice choice;
    choice.engine = c.engine;
    choice.chosen = c.chosen;
    choice.chosen_file = detection_model_file(c.key);
    EXPECT_EQ(stand_in_notice(choice, c.key), U(c.text));
  }
  const detail::GuideColors colors = detail::guide_colors(resolve("light"));
  // The expected string runs from the label across the inserted runtime name into the fixed
  // sentence after it, so a missing full stop or space at either joint fails too.
  EXPECT_TRUE(detail::html_de(colors, "YOLOX-NANO über ONNX Runtime (Prozessor)")
                  .contains(U("<b>Im Einsatz:</b> YOLOX-NANO über ONNX Runtime (Prozessor). Mitgeliefert ist YOLOX-Nano")));
  EXPECT_TRUE(detail::html_en(colors, "YOLOX-NANO via ONNX Runtime (processor)")
                  .contains(U("<b>In use:</b> YOLOX-NANO via ONNX Runtime (processor). YOLOX-Nano comes with")));
}

// The guide says what Space does: the video's key except in text fields and
// on a control chosen with Tab.
TEST_F(SystemTextsTest, GuideSaysWhereSpaceControlsTheVideo) {
  const detail::GuideColors colors = detail::guide_colors(resolve("light"));
  const QString de = detail::html_de(colors);
  const QString en = detail::html_en(colors);
  // The search runs over the raw HTML, so each phrase has to stand there in one piece: a tag or
  // line break inside it would make the check fail.
  EXPECT_TRUE(de.contains(U("Solange ein Video angezeigt wird, steuern diese Tasten das Video, außer in Textfeldern.")));
  EXPECT_TRUE(de.contains(U("mit der Tab-Taste angewählt hast; nach einem Mausklick steuert sie das Video.")));
  EXPECT_TRUE(en.contains(U("While a video is shown, these keys control the video, except in text fields.")));
  EXPECT_TRUE(en.contains(U("selected with the Tab key; after a mouse click it controls the video.")));
}

// The shipped overview of the notices is one language per file.
TEST_F(SystemTextsTest, ShippedNoticeOverviewsHoldOneLanguageEach) {
  // A file that cannot be opened reads as an empty string, so the isEmpty checks below catch both
  // a missing and an empty file.
  const auto read = [](const char* name) {
    QFile f(QString::fromStdString((testing::build_dir() / "app" / "licenses" / name).string()));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  };
  const QString de = read("THIRD_PARTY_NOTICES.txt");
  const QString en = read("THIRD_PARTY_NOTICES_en.txt");
  ASSERT_FALSE(de.isEmpty());
  ASSERT_FALSE(en.isEmpty());
  // The leading line break ties a label to the start of a line. The spaces around "and" keep it
  // from matching inside German words such as "Standard".
  for (const char* english : {"Vandrell uses", "Third-party notices", "\nLicense: ", "\nFile: ", " and "}) {
    SCOPED_TRACE(english);
    EXPECT_FALSE(de.contains(U(english)));
  }
  for (const char* german : {"Vandrell verwendet", "Hinweise zu Drittkomponenten", "\nLizenz: ", "\nDatei: "}) {
    SCOPED_TRACE(german);
    EXPECT_FALSE(en.contains(U(german)));
  }
  // Both files must list equally many licence lines, so an entry added to one language alone makes
  // the counts differ.
  EXPECT_EQ(de.count(QStringLiteral("\nLizenz: ")), en.count(QStringLiteral("\nLicense: ")));
}

}  // namespace
}  // namespace vandrell
