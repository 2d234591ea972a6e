/*
 * Checks the main window and the helper functions behind it. The first tests call those helpers
 * and the status label directly. The rest save a settings record to disk, build a real window that
 * reads it, and then work its controls through parts(). Results are read back from the widgets and
 * from a fresh Settings::load(), so a change held only in memory differs visibly from one written
 * to the file. Detection engines load while the event loop runs, so tests that depend on one must
 * wait for it first. Message boxes and input dialogs are answered and recorded by a DialogDriver,
 * which is created before the action that opens them.
 */
#include "ui/shell/main_window.h"
#include "ui/common/window_widgets.h"
#include "ui/common/window_values.h"
#include "ui/settings/engine_loader.h"
#include "ui/export/export_panel.h"
#include "ui/files/file_session.h"
#include "ui/files/file_strip.h"
#include "ui/persons/person_picker.h"
#include "ui/preview/preview_pane.h"
#include "ui/preview/video_player.h"
#include "ui/settings/engine_host.h"
#include "ui/settings/settings_panel.h"
#include "ui/shell/help_menu.h"

#include "detect/engine_factory.h"
#include "detect/openvino_detector.h"
#include "platform/platform.h"
#include "services/i18n.h"
#include "support/dialog_driver.h"
#include "ui/canvas/preview_widget.h"
#include "ui_test_app.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDialog>
#include <QFile>
#include <QInputDialog>
#include <QActionGroup>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTemporaryDir>
#include <QTimer>
#include <QWheelEvent>

#include <functional>
#include <memory>

namespace vandrell {
namespace {

using testing::DialogDriver;

// Gives each test its own temporary directory and at most one window kept alive between calls.
// Member order matters, because C++ destroys members in reverse: the window goes first, then the
// directory, then the saved globals.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::prepare_window_run(dir_, false));
  }
  // Drops the window while the fixture's directory and globals still exist. Locals of the test
  // body, such as a DialogDriver, are already gone by this point.
  void TearDown() override {
    window_.reset();
  }

  // Saves the record first because the window takes its settings from the stored file, not from an
  // argument. A second call replaces the window, so references from an earlier call, including its
  // parts(), must not be used afterwards.
  MainWindow& make(const Settings& stored = Settings{}, WindowOptions options = {}) {
    EXPECT_TRUE(stored.save());
    // The new window is fully built before the assignment destroys the previous one, so for a
    // moment both exist.
    window_ = std::make_unique<MainWindow>(std::move(options));
    return *window_;
  }

  // Runs the event loop until the engine line leaves "loading".
  static bool wait_for_engine(MainWindow& w) {
    const WindowParts& parts = w.parts();
    QDeadlineTimer deadline(60000);
    // The bullet starts the line for a ready engine as well as the one for a failed load, so
    // leaving this loop means "finished", not "succeeded". Callers that need an engine check
    // engine() themselves.
    while (!parts.panel->ui().lbl_engine->text().startsWith(QString::fromUtf8("●")) && !deadline.hasExpired()) {
      // The engine's result reaches the label through the event loop, so sleeping here instead
      // would never let the text change. Each pass handles events for up to 20 ms before the
      // deadline is looked at again.
      QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // Reports whether time was left, so a test can stop with an ASSERT instead of comparing
    // half-loaded state.
    return !deadline.hasExpired();
  }

  testing::WindowRunGlobals globals_;  // first: restored after the window is gone
  QTemporaryDir dir_;
  std::unique_ptr<MainWindow> window_;
};

TEST(MainWindowModule, SensitivityMapping) {
  // The slider runs from 1 to 100 and the threshold falls in a straight line from 0.6 to 0.1,
  // rounded to three decimals. For 50 that is 0.6 - 49 * 0.5 / 99 = 0.3525, stored as 0.353.
  // Values off the scale, 0 and 250, are held at its ends.
  const std::vector<std::pair<int, double>> to_threshold = {{1, 0.6}, {100, 0.1}, {50, 0.353}, {60, 0.302},
                                                            {0, 0.6}, {250, 0.1}};
  for (const auto& [sensitivity, threshold] : to_threshold) {
    SCOPED_TRACE(sensitivity);
    EXPECT_DOUBLE_EQ(detail::sensitivity_to_threshold(sensitivity), threshold);
  }
  // Going back, 0.3 gives 1 + 0.3 * 99 / 0.5 = 60.4, so the slider shows 60. The huge values
  // demand that limiting happens before the conversion to int, since converting an out-of-range
  // double is undefined in C++.
  const std::vector<std::pair<double, int>> to_slider = {{0.3, 60},   {0.9, 1},   {0.05, 100}, {0.6, 1},
                                                         {0.1, 100}, {1e300, 1}, {-1e300, 100}};
  for (const auto& [threshold, sensitivity] : to_slider) {
    SCOPED_TRACE(threshold);
    EXPECT_EQ(detail::threshold_to_sensitivity(threshold), sensitivity);
  }
  // Each slider position must survive a save and reload. Neighbouring positions lie about 0.005
  // apart, while rounding to three decimals moves a threshold by at most 0.0005, so rounding to
  // the nearest position finds the same one again.
  for (int s = 1; s <= 100; ++s) EXPECT_EQ(detail::threshold_to_sensitivity(detail::sensitivity_to_threshold(s)), s);
}

TEST(MainWindowModule, InitialSizeFollowsTheAvailableArea) {
  // The size is the available area less 40 in width and 80 in height, kept between 920 x 560 and
  // 1460 x 820. For 1366 x 728 that gives 1326 x 648. For 800 x 600 the width would be 760, so the
  // minimum of 920 wins although it exceeds the screen. Without a known screen the largest size is
  // used.
  const std::vector<std::pair<std::optional<QSize>, QSize>> cases = {
      {QSize(1920, 1040), QSize(1460, 820)}, {QSize(2560, 1400), QSize(1460, 820)},
      {QSize(1366, 728), QSize(1326, 648)},  {QSize(1280, 680), QSize(1240, 600)},
      {QSize(1024, 600), QSize(984, 560)},   {QSize(800, 600), QSize(920, 560)},
      {std::nullopt, QSize(1460, 820)},
  };
  for (const auto& [area, want] : cases) {
    // The trace shows -1 for the case without a screen area.
    SCOPED_TRACE(area ? area->width() : -1);
    EXPECT_EQ(detail::initial_window_size(area), want);
  }
}

TEST(MainWindowModule, EngineFailureMessages) {
  const QString tip = QString::fromUtf8(
      "Tipp: Stelle die Beschleunigung auf „Automatisch“ oder „Prozessor (CPU)“ – das wirkt sofort, ohne Neustart.");
  // An unavailable engine explains itself, so its own text comes first and the tip about switching
  // the acceleration follows after a blank line.
  EXPECT_EQ(detail::engine_failure_message(std::make_exception_ptr(EngineUnavailableError("Keine GPU."))),
            "Keine GPU.\n\n" + tip);
  // For a missing model the general message leads and the thrown text moves to a details line at
  // the end, which keeps the file path available.
  const QString missing =
      detail::engine_failure_message(std::make_exception_ptr(ModelNotFoundError("Modell fehlt: /x/y.xml")));
  EXPECT_TRUE(missing.startsWith(QString::fromUtf8(MSG_MODEL_FAILED) + "\n\n")) << missing.toStdString();
  EXPECT_TRUE(missing.endsWith("\n\nDetails: Modell fehlt: /x/y.xml")) << missing.toStdString();
  // Other exceptions yield the general message alone; the text "boom" must not reach the user.
  EXPECT_EQ(detail::engine_failure_message(std::make_exception_ptr(std::runtime_error("boom"))),
            QString::fromUtf8(MSG_MODEL_FAILED));

  // The engine's text is shown as thrown, translated once by the thrower: a
  // German one stays German in an English run, beside the English tip.
  const testing::ScopedLanguage english("en");
  const QString german = QString::fromUtf8("Keine geeignete Grafikkarte gefunden.");
  // The exception carries the text as UTF-8 bytes, so the comparison below also covers the way
  // back into a QString.
  const auto unavailable = std::make_exception_ptr(EngineUnavailableError(german.toStdString()));
  EXPECT_EQ(detail::engine_unavailable_reason(unavailable), german);
  const QString shown = detail::engine_failure_message(unavailable);
  EXPECT_TRUE(shown.startsWith(german + "\n\nTip: ")) << shown.toStdString();
}

TEST(MainWindowModule, LegalTextsPickTheEnglishTwinOnlyWhenAskedAndPresent) {
  QTemporaryDir dir;
  const auto write = [&](const QString& name, const QByteArray& text) {
    QFile f(dir.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
  };
  write("datenschutz.txt", "Deutsch");
  write("datenschutz_en.txt", "English");
  // This text deliberately gets no _en file, so asking for it in English has to fall back to the
  // German one.
  write("lizenzbedingungen.txt", "EULA de");
  write("impressum.txt", "Impressum de");
  // An English twin exists here, yet the case below passes translatable as false, so the German
  // text must still be chosen. Presence of the twin alone is not enough.
  write("impressum_en.txt", "Imprint en");
  struct Case { QString file; bool translatable; QString lang; QString want; };
  const std::vector<Case> cases = {
      {"datenschutz.txt", true, "en", "English"},      {"datenschutz.txt", true, "de", "Deutsch"},
      {"lizenzbedingungen.txt", true, "en", "EULA de"}, {"impressum.txt", false, "en", "Impressum de"},
      {"fehlt.txt", true, "de", QString::fromUtf8("Die Datei fehlt.txt wurde nicht gefunden.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.file + " " + c.lang).toStdString());
    EXPECT_EQ(detail::legal_text(dir.path(), c.file, c.translatable, c.lang), c.want);
  }
}

TEST(MainWindowModule, UpdateQuestionShowsNotesOnlyWhenGiven) {
  // The empty third field means no release notes, and the question must then leave out the whole
  // "Neu in dieser Version" block, heading included.
  UpdateInfo info{"2.0", "https://example.org/d", ""};
  EXPECT_EQ(detail::update_question(info),
            QString::fromUtf8("Version 2.0 ist verfügbar (installiert: 1.3.5).\n\nDownload-Seite jetzt öffnen?"));
  // The markup has to come through unchanged, because the function only assembles text. Whether it
  // is shown as plain text is decided by the box, which the update result test checks.
  info.notes = "<b>neu</b>";
  EXPECT_EQ(detail::update_question(info),
            QString::fromUtf8("Version 2.0 ist verfügbar (installiert: 1.3.5).\n\nNeu in dieser Version:\n<b>neu</b>"
                              "\n\nDownload-Seite jetzt öffnen?"));
}

TEST(StatusLabel, ShortensToItsWidthAndKeepsTheFullTextAsTooltip) {
  // Qt widgets need an application object before the first one is created, and this test does
  // without the fixture.
  testing::ui_app();
  StatusLabel label;
  EXPECT_EQ(label.sizeHint().width(), StatusLabel::_SLACK);
  // A minimum width of zero lets a layout squeeze the label, so a long message cannot force the
  // window wider.
  EXPECT_EQ(label.minimumSizeHint().width(), 0);
  const QString text = "Eine recht lange Statusmeldung, die nicht in jede Breite passt";
  label.resize(1000, 20);
  label.show();  // a hidden label gets its resize events only when shown
  label.setText(text);
  EXPECT_EQ(label.text(), text);
  EXPECT_EQ(label.toolTip(), text);
  EXPECT_EQ(label.sizeHint().width(), label.fontMetrics().horizontalAdvance(text) + 4);
  label.resize(60, 20);
  EXPECT_NE(label.text(), text);
  // U+2026 is the single ellipsis character, so a shortened text must end in it rather than in
  // three dots.
  EXPECT_TRUE(label.text().endsWith(QChar(0x2026))) << label.text().toStdString();
  EXPECT_EQ(label.toolTip(), text);
  // Widening again must bring back the complete message, which works only if shortening starts
  // from the stored full text and not from what was last displayed.
  label.resize(1000, 20);
  EXPECT_EQ(label.text(), text);
}

TEST_F(MainWindowTest, ConstructionShowsTheStoredSettingsAndRunsNoHandler) {
  // Created before the window so that a dialog opened during construction would be recorded too.
  DialogDriver driver;
  Settings stored;
  stored.anonymize_person = false;
  stored.person_scope = PERSON_SCOPE_HEAD;
  stored.method = "pixelate";
  stored.strength = 70;
  // Chosen to sit between two slider steps: 12.9 has to appear as 12, cut off rather than rounded
  // up to 13.
  stored.padding_percent = 12.9;
  // Lies below the lowest threshold the slider can express, 0.1, so the slider is expected at its
  // end, 100.
  stored.confidence_threshold = 0.05;
  // An unknown value must not leave the combo box empty; the quality falls back to "normal".
  stored.quality = "weird";
  stored.detection_model = "hoch";
  stored.accelerator = "cpu";
  stored.show_overlays = false;
  stored.keep_metadata = true;
  stored.image_quality = "bogus";
  stored.theme = "light";
  MainWindow& w = make(stored);
  const WindowParts& parts = w.parts();
  EXPECT_EQ(w.windowTitle(), "Vandrell 1.3.5");
  EXPECT_FALSE(parts.panel->ui().chk_person->isChecked());
  // The scope cannot be chosen while persons are switched off, yet the stored choice stays
  // selected for when they are switched on again.
  EXPECT_FALSE(parts.panel->ui().cmb_person_scope->isEnabled());
  EXPECT_FALSE(parts.panel->ui().lbl_person_scope->isEnabled());
  EXPECT_EQ(parts.panel->ui().cmb_person_scope->currentData().toString(), "head");
  EXPECT_EQ(parts.panel->ui().cmb_method->currentData().toString(), "pixelate");
  EXPECT_EQ(parts.panel->ui().sld_strength->value(), 70);
  EXPECT_EQ(parts.panel->ui().sld_padding->value(), 12);
  EXPECT_EQ(parts.panel->ui().lbl_padding->text(), "12 %");
  EXPECT_EQ(parts.panel->ui().sld_sensitivity->value(), 100);
  EXPECT_EQ(parts.panel->ui().cmb_quality->currentData().toString(), "normal");
  EXPECT_EQ(parts.panel->ui().cmb_model->currentData().toString(), "hoch");
  EXPECT_EQ(parts.panel->ui().cmb_accel->currentData().toString(), "cpu");
  EXPECT_TRUE(parts.exporter->ui().chk_metadata->isChecked());
  EXPECT_EQ(parts.exporter->ui().cmb_image_quality->currentIndex(), 0);
  EXPECT_EQ(parts.panel->settings().image_quality, "original") << "the settings follow what the control offers";
  EXPECT_FALSE(parts.panel->ui().chk_overlays->isChecked());
  EXPECT_EQ(parts.panel->palette(), LIGHT);
  EXPECT_EQ(parts.strip->ui().thumb_delegate->palette, LIGHT);
  // No events have been processed since construction, so the load cannot have reported back and
  // the line still has its first text.
  EXPECT_EQ(parts.panel->ui().lbl_engine->text(), QString::fromUtf8("Modell wird geladen…"));
  EXPECT_FALSE(parts.exporter->ui().btn_cancel->isEnabled());
  EXPECT_EQ(parts.exporter->ui().btn_export->text(), "Auswahl exportieren");
  for (QAction* action : parts.player->range_actions()) EXPECT_FALSE(action->isEnabled());
  // Gives handlers queued during construction a chance to run, so that a box opened late is caught
  // by the next check as well.
  QApplication::processEvents();
  EXPECT_TRUE(driver.texts.isEmpty()) << driver.texts.join("|").toStdString();

  // The model combo lists the recommended model first.
  EXPECT_EQ(parts.panel->ui().cmb_model->itemData(0).toString(), "standard");
  EXPECT_EQ(parts.panel->ui().cmb_model->itemText(0), "Standard (empfohlen)");
}

TEST_F(MainWindowTest, ControlChangesWriteTheSettingAndSave) {
  MainWindow& w = make();
  const WindowParts& parts = w.parts();
  parts.exporter->ui().chk_metadata->setChecked(true);
  EXPECT_TRUE(Settings::load().keep_metadata);
  // Looked up by its data key rather than by position, so reordering the entries does not break
  // the test.
  parts.exporter->ui().cmb_image_quality->setCurrentIndex(parts.exporter->ui().cmb_image_quality->findData("klein"));
  EXPECT_EQ(Settings::load().image_quality, "klein");
  parts.panel->ui().chk_overlays->setChecked(false);
  EXPECT_FALSE(Settings::load().show_overlays);

  parts.panel->ui().sld_sensitivity->setValue(1);
  parts.panel->ui().sld_strength->setValue(33);
  EXPECT_EQ(parts.panel->ui().lbl_strength->text(), "33");
  parts.panel->ui().chk_person->setChecked(false);
  EXPECT_FALSE(parts.panel->ui().cmb_person_scope->isEnabled());
  // Combines the current controls with what the session knows about one file. Sensitivity 1
  // therefore shows up as threshold 0.6 without a save in between.
  const Settings effective = parts.panel->effective_settings(QString("/a.jpg"));
  EXPECT_DOUBLE_EQ(effective.confidence_threshold, 0.6);
  EXPECT_EQ(effective.strength, 33);
  // Switching automatic detection off for one file clears all three categories in that file's
  // effective settings only. The shared record must keep its own choice, otherwise the next save
  // would switch detection off for other files too.
  parts.session->set_auto_detect("/a.jpg", false);
  parts.panel->ui().chk_person->setChecked(true);
  const Settings manual = parts.panel->effective_settings(QString("/a.jpg"));
  EXPECT_FALSE(manual.anonymize_person || manual.anonymize_vehicle || manual.anonymize_bike);
  EXPECT_TRUE(parts.panel->settings().anonymize_person);
  EXPECT_TRUE(Settings::load().anonymize_person);
}

TEST_F(MainWindowTest, ToolButtonsFollowTheEditorTool) {
  MainWindow& w = make();
  const WindowParts& parts = w.parts();
  parts.pane->ui().btn_tool_brush->click();
  EXPECT_EQ(parts.pane->canvas()->editor.tool, QString("brush"));
  EXPECT_TRUE(parts.pane->ui().btn_tool_brush->isChecked());
  parts.pane->ui().btn_tool_erase->click();
  EXPECT_EQ(parts.pane->canvas()->editor.tool, QString("erase"));
  EXPECT_FALSE(parts.pane->ui().btn_tool_brush->isChecked());
  EXPECT_TRUE(parts.pane->ui().btn_tool_erase->isChecked());
  // Clicking the active tool a second time puts it away: the optional tool becomes empty and no
  // button stays checked.
  parts.pane->ui().btn_tool_erase->click();
  EXPECT_FALSE(parts.pane->canvas()->editor.tool.has_value());
  for (const auto& [key, button] : parts.pane->ui().tool_buttons) EXPECT_FALSE(button->isChecked()) << key.toStdString();
  parts.pane->ui().sld_brush->setValue(40);
  EXPECT_EQ(parts.pane->canvas()->editor.brush_radius, 40);
}

TEST_F(MainWindowTest, ThemeSwitchRestylesTheWindow) {
  MainWindow& w = make();
  const WindowParts& parts = w.parts();
  // Waiting first lets the engine line reach its final state, so the colour checked below belongs
  // to a finished load.
  ASSERT_TRUE(wait_for_engine(w));
  w.set_theme("light");
  EXPECT_EQ(Settings::load().theme, "light");
  EXPECT_EQ(parts.panel->palette(), LIGHT);
  EXPECT_EQ(w.styleSheet(), build_stylesheet(LIGHT));
  EXPECT_EQ(parts.pane->canvas()->palette(), LIGHT);
  EXPECT_EQ(parts.strip->ui().thumb_delegate->palette, LIGHT);
  // The colour for a ready engine applies only where one could be loaded, which depends on the
  // machine running the test.
  if (parts.engine->engine()) {
    EXPECT_EQ(parts.panel->ui().lbl_engine->styleSheet(), "color: " + LIGHT.ok + ";");
  }
  w.set_theme("dark");
  EXPECT_EQ(parts.panel->palette(), DARK);
}

// "Standardeinstellungen wiederherstellen" shows what it stores: the default
// theme on screen and ticked in the menu, the detection boxes shown again;
// the language (shown only after a restart) and the last export folder stay.
TEST_F(MainWindowTest, RestoringTheDefaultsShowsWhatItStores) {
  DialogDriver driver;
  Settings stored;
  stored.theme = "light";
  stored.language = "de";
  stored.show_overlays = false;
  stored.last_export_dir = dir_.path();
  MainWindow& w = make(stored);
  const WindowParts& parts = w.parts();
  ASSERT_EQ(parts.panel->palette(), LIGHT);
  QAction* restore = nullptr;
  for (QAction* action : w.findChildren<QAction*>()) {
    // The menu entry is found by its visible German text, so renaming it means changing this line
    // too.
    if (action->text() == "Standardeinstellungen wiederherstellen") restore = action;
  }
  ASSERT_NE(restore, nullptr);
  restore->trigger();
  const Settings saved = Settings::load();
  EXPECT_EQ(saved.theme, "dark");
  EXPECT_EQ(parts.panel->palette(), DARK);
  EXPECT_EQ(w.styleSheet(), build_stylesheet(DARK));
  EXPECT_EQ(parts.pane->canvas()->palette(), DARK);
  EXPECT_EQ(parts.strip->ui().thumb_delegate->palette, DARK);
  // Comparing each entry's check mark with its data proves both that "dark" is ticked and that the
  // former "light" no longer is.
  for (QAction* action : w.theme_group()->actions()) EXPECT_EQ(action->isChecked(), action->data() == "dark");
  EXPECT_TRUE(saved.show_overlays);
  EXPECT_TRUE(parts.panel->ui().chk_overlays->isChecked());
  EXPECT_EQ(saved.language, "de");
  EXPECT_EQ(saved.last_export_dir, dir_.path());
  EXPECT_TRUE(driver.texts.isEmpty());
}

TEST_F(MainWindowTest, LanguageChangeShowsTheRestartNoticeAndSaves) {
  DialogDriver driver;
  MainWindow& w = make();
  const WindowParts& parts = w.parts();
  parts.panel->choose_language("en");
  EXPECT_EQ(Settings::load().language, "en");
  ASSERT_EQ(driver.texts.size(), 1);
  EXPECT_TRUE(driver.texts[0].startsWith("Sprache gespeichert.")) << driver.texts[0].toStdString();
  // Choosing the language already stored changes nothing, so the count must stay at one notice.
  parts.panel->choose_language("en");
  EXPECT_EQ(driver.texts.size(), 1);
  // Nothing on screen changes language before the next start.
  EXPECT_EQ(parts.panel->ui().chk_person->text(), "Personen");
}

// What ships runs YOLOX: the shipped network stands in for the standard
// model, and the engine line says so.
TEST_F(MainWindowTest, EngineLoaderReportsTheNetworkThatRuns) {
  if (std::filesystem::exists(models_dir() / "yolox" / "yolox_s.onnx")) {
    GTEST_SKIP() << "the standard model is installed under " << models_dir();
  }
  DialogDriver driver;
  MainWindow& w = make();
  const WindowParts& parts = w.parts();
  // Building the window already starts the first load, which counts as generation 1, though no
  // engine exists until the event loop delivers it.
  EXPECT_EQ(parts.engine->generation(), 1);
  EXPECT_FALSE(parts.engine->engine());
  ASSERT_TRUE(wait_for_engine(w));
  const QString notice = QString::fromUtf8(
      "Das Modell „Standard“ (yolox_s.onnx) ist nicht installiert – stattdessen läuft YOLOX-NANO.");
  // Said where the model is chosen, not only at the foot of the column.
  EXPECT_EQ(parts.panel->ui().lbl_engine->text(), QString::fromUtf8("●  Bereit – CPU (YOLOX-NANO)"));
  EXPECT_EQ(parts.panel->ui().lbl_engine->toolTip(), notice);
  QLabel* note = parts.panel->ui().lbl_model_note;
  EXPECT_EQ(note->text(), notice);
  // isHidden() asks about the label's own state. isVisible() would be false here in any case,
  // since the window has not been shown yet.
  EXPECT_FALSE(note->isHidden());
  w.show();
  // The layout must have run before positions are measured; until then the widgets have no
  // meaningful coordinates.
  QApplication::processEvents();
  const QWidget* column = parts.panel->ui().left_scroll->widget();
  // Both positions are mapped into the scrolled column, their common ancestor, so the distance
  // does not depend on nested containers or on scrolling.
  const int below_choice = note->mapTo(column, QPoint(0, 0)).y() -
                           parts.panel->ui().cmb_model->mapTo(column, QPoint(0, 0)).y();
  EXPECT_GT(below_choice, 0);
  EXPECT_LT(below_choice, 3 * parts.panel->ui().cmb_model->height()) << "right under the choice";
  EXPECT_EQ(parts.panel->ui().lbl_engine->styleSheet(), "color: " + DARK.ok + ";");
  EXPECT_TRUE(parts.engine->engine());
  EXPECT_TRUE(parts.engine->require_engine());

  // A reload drops the engine at once; meanwhile previews are refused with the warning.
  parts.session->remember(QStringList{"k"}, {});
  // Entry 2 is the processor, as the stored "cpu" below confirms. The change starts a new load,
  // raises the generation and discards the detections remembered for "k", which came from the old
  // engine.
  parts.panel->ui().cmb_accel->setCurrentIndex(2);
  EXPECT_EQ(parts.engine->generation(), 2);
  EXPECT_TRUE(parts.session->detections().empty());
  EXPECT_FALSE(parts.engine->engine());
  EXPECT_FALSE(parts.engine->require_engine());
  // Exactly one box: the successful require_engine() call earlier must have stayed silent, and the
  // refused one speaks once.
  ASSERT_EQ(driver.texts.size(), 1);
  EXPECT_TRUE(driver.texts[0].startsWith(QString::fromUtf8(MSG_MODEL_FAILED)));
  EXPECT_EQ(Settings::load().accelerator, "cpu");
  // This wait works only because the reload put the line back to its loading text at once. If the
  // old bullet were still there, it would return immediately with no engine.
  ASSERT_TRUE(wait_for_engine(w));
  EXPECT_TRUE(parts.engine->engine());
}

// A required graphics card that cannot run here names what is missing, and
// since another choice works at once, nothing advises a restart.
TEST_F(MainWindowTest, AGraphicsCardThatCannotRunNamesWhatIsMissingAndNeedsNoRestart) {
  DialogDriver driver;
  Settings stored;
  stored.accelerator = "gpu";
  MainWindow& w = make(stored);
  const WindowParts& parts = w.parts();
  ASSERT_TRUE(wait_for_engine(w));
  if (parts.engine->engine()) GTEST_SKIP() << "this machine runs the detection on its graphics card";
  const QString model_file = QString::fromStdString(detection_model_file(stored.detection_model.toStdString()));
  // Which reason is right depends on the models present. With the chosen or the shipped network in
  // place, the graphics card is what is missing; with neither, the message names the model file
  // instead.
  const QString reason =
      std::filesystem::exists(models_dir() / "yolox" / model_file.toStdString()) ||
              std::filesystem::exists(models_dir() / "yolox" / SHIPPED_YOLOX_FILE)
          ? QString::fromUtf8("Keine geeignete Grafikkarte gefunden.")
          : QString::fromUtf8("Für die Grafikkarte fehlt das YOLOX-Modell yolox/") + model_file +
                QString::fromUtf8(" im models/-Ordner.");
  const QString message = reason + QString::fromUtf8(
      "\n\nTipp: Stelle die Beschleunigung auf „Automatisch“ oder „Prozessor (CPU)“ – das wirkt sofort, ohne "
      "Neustart.");
  EXPECT_EQ(parts.panel->ui().lbl_engine->text(), QString::fromUtf8("●  ") + reason);
  EXPECT_EQ(parts.panel->ui().lbl_engine->styleSheet(), "color: " + DARK.warn + ";");
  // The box may open after the line has changed, so the test keeps waiting for it instead of
  // checking at once.
  ASSERT_TRUE(testing::wait_until([&] { return !driver.texts.isEmpty(); }));
  EXPECT_EQ(driver.texts.value(0), message);
  // Asking for the engine again repeats the same explanation, which makes the second recorded
  // text.
  EXPECT_FALSE(parts.engine->require_engine());
  ASSERT_TRUE(testing::wait_until([&] { return driver.texts.size() == 2; }));
  EXPECT_EQ(driver.texts.value(1), message);

  if (!std::filesystem::exists(models_dir() / "person-vehicle-bike-detection-crossroad-0078")) {
    GTEST_SKIP() << "the automatic choice needs a model under " << models_dir();
  }
  // Entry 0 is the automatic choice. It must lead to a working engine in the same window, which is
  // what the promise of needing no restart rests on.
  parts.panel->ui().cmb_accel->setCurrentIndex(0);
  ASSERT_TRUE(wait_for_engine(w));
  EXPECT_TRUE(parts.engine->engine());
  EXPECT_TRUE(parts.panel->ui().lbl_engine->text().startsWith(QString::fromUtf8("●  Bereit – ")))
      << parts.panel->ui().lbl_engine->text().toStdString();
}

TEST_F(MainWindowTest, WheelOverSettingsNeverChangesThem) {
  MainWindow& w = make();
  const WindowParts& parts = w.parts();
  // Small enough that the settings column has to scroll; in a window with room for everything the
  // last check could not succeed.
  w.resize(1000, 560);
  w.show();
  QApplication::processEvents();
  const auto wheel = [](QWidget* target) {
    // An angle of -120 is one notch downwards on an ordinary mouse wheel.
    QWheelEvent event(QPointF(5, 5), target->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
  };
  const int model = parts.panel->ui().cmb_model->currentIndex();
  const int strength = parts.panel->ui().sld_strength->value();
  const int quality = parts.exporter->ui().cmb_image_quality->currentIndex();
  wheel(parts.panel->ui().cmb_model);
  wheel(parts.panel->ui().sld_strength);
  wheel(parts.exporter->ui().cmb_image_quality);
  EXPECT_EQ(parts.panel->ui().cmb_model->currentIndex(), model);
  EXPECT_EQ(parts.panel->ui().sld_strength->value(), strength);
  EXPECT_EQ(parts.exporter->ui().cmb_image_quality->currentIndex(), quality);
  // The wheel movement must not simply vanish over a control: it has to reach the column and
  // scroll it.
  EXPECT_GT(parts.panel->ui().left_scroll->verticalScrollBar()->value(), 0);
}

TEST_F(MainWindowTest, SettingsMenuDialogsStoreCleanedValues) {
  DialogDriver driver;
  MainWindow& w = make();
  const WindowParts& parts = w.parts();
  // Has to be set before the choose calls, because their input dialogs are answered while they are
  // open. One handler serves both: the text dialog gets a suffix with blanks and a slash, which is
  // stored as "_xy", the number dialog gets 1.
  driver.on_dialog = [](QDialog& dialog) {
    if (auto* input = qobject_cast<QInputDialog*>(&dialog)) {
      if (input->inputMode() == QInputDialog::TextInput) input->setTextValue(" _x/y ");
      else input->setIntValue(1);
      input->accept();
    }
  };
  parts.panel->choose_export_suffix();
  EXPECT_EQ(Settings::load().export_suffix, "_xy");
  EXPECT_EQ(parts.status->full_text(), QString::fromUtf8("Exportierte Dateien heißen jetzt „Name_xy“."));
  parts.panel->choose_seek_seconds();
  EXPECT_EQ(Settings::load().seek_seconds, 1);
  EXPECT_EQ(parts.status->full_text(),
            QString::fromUtf8("Die Pfeiltasten ↑ und ↓ springen jetzt 1 Sekunde(n)."));

  // Cancelling must leave both the stored value and the status line as they were, so the line
  // still shows the earlier message about the arrow keys.
  driver.on_dialog = [](QDialog& dialog) { dialog.reject(); };
  parts.panel->choose_export_suffix();
  EXPECT_EQ(Settings::load().export_suffix, "_xy");
  EXPECT_EQ(parts.status->full_text(),
            QString::fromUtf8("Die Pfeiltasten ↑ und ↓ springen jetzt 1 Sekunde(n)."));

  // Restoring the defaults moves the controls and resets the record's other fields.
  parts.panel->ui().chk_360->setChecked(true);
  parts.panel->ui().sld_strength->setValue(90);
  parts.exporter->ui().chk_metadata->setChecked(true);
  parts.panel->reset_settings();
  EXPECT_FALSE(parts.panel->ui().chk_360->isChecked());
  EXPECT_EQ(parts.panel->ui().sld_strength->value(), 50);
  EXPECT_EQ(parts.panel->ui().sld_sensitivity->value(), 60);
  EXPECT_FALSE(parts.exporter->ui().chk_metadata->isChecked());
  EXPECT_EQ(parts.panel->settings().export_suffix, "_anonymisiert");
  EXPECT_EQ(parts.panel->settings().seek_seconds, 5);
  // The line said 1 second; after the reset it no longer says what is untrue.
  EXPECT_EQ(parts.status->full_text(), QString());
  // A status about something else stays.
  parts.panel->choose_seek_seconds();
  parts.status->setText("Bild 2 / 3");
  parts.panel->reset_settings();
  EXPECT_EQ(parts.status->full_text(), "Bild 2 / 3");
}

TEST_F(MainWindowTest, UpdateResultShowsOneBoxAndReenablesTheEntry) {
  DialogDriver driver;
  MainWindow& w = make();
  const WindowParts& parts = w.parts();
  // Declines the offer to open the download page in the case that asks for it.
  driver.answer = QMessageBox::No;
  struct Case { OptionalUpdate info; QString error; QString starts; };
  // Covers the three outcomes: an error, no newer version, and an offer. The offer must remain
  // last, because the format check after the loop reads the last recorded box.
  const std::vector<Case> cases = {
      {std::nullopt, "Server weg.", "Server weg."},
      {std::nullopt, "", QString::fromUtf8("Du bist auf dem neuesten Stand (Version 1.3.5).")},
      {UpdateInfo{"9.0", "https://example.org/", "<a href='x'>neu</a>"}, "", "Version 9.0 ist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.starts.toStdString());
    // Puts the window into the state of a running search, with the entry locked and the status
    // set, so that each result has something to undo.
    w.help().update_action()->setEnabled(false);
    parts.status->setText(QString::fromUtf8("Suche nach Updates…"));
    driver.texts.clear();
    w.help().update_result(c.info, c.error);
    EXPECT_TRUE(w.help().update_action()->isEnabled());
    EXPECT_TRUE(parts.status->full_text().isEmpty());
    ASSERT_EQ(driver.texts.size(), 1);
    EXPECT_TRUE(driver.texts[0].startsWith(c.starts)) << driver.texts[0].toStdString();
  }
  // The offered notes come from the server and are never read as markup.
  EXPECT_EQ(driver.formats.back(), Qt::PlainText);
}

TEST_F(MainWindowTest, MissingLegalTextOpensTheViewerWithTheNotFoundText) {
  DialogDriver driver;
  MainWindow& w = make();
  QString title;
  QString shown;
  driver.on_dialog = [&](QDialog& dialog) {
    title = dialog.windowTitle();
    if (auto* view = dialog.findChild<QPlainTextEdit*>()) shown = view->toPlainText();
    // Closes the viewer once its title and text are copied, so that show_legal() can return.
    dialog.reject();
  };
  w.help().show_legal("Impressum", "gibt-es-nicht.txt", false);
  EXPECT_EQ(title, "Impressum");
  EXPECT_EQ(shown, QString::fromUtf8("Die Datei gibt-es-nicht.txt wurde nicht gefunden."));
}

TEST_F(MainWindowTest, MenusFollowTheStoredChoicesAndThePackaging) {
  const auto help_texts = [](MainWindow& w) {
    QStringList texts;
    for (QAction* menu : w.menuBar()->actions()) {
      // Matched by the German title including its shortcut mark. The stored language "en" only
      // decides which entry is ticked; building the window does not translate the menus.
      if (menu->text() != "&Hilfe") continue;
      for (QAction* a : menu->menu()->actions()) texts << (a->isSeparator() ? "-" : a->text());
    }
    return texts;
  };
  Settings stored;
  // A theme name no entry carries, so the theme group is expected to have nothing ticked.
  stored.theme = "weird";
  stored.language = "en";
  for (bool packaged : {false, true}) {
    SCOPED_TRACE(packaged);
    MainWindow& w = make(stored, WindowOptions{packaged});
    const QStringList help = help_texts(w);
    // A packaged program does not offer its own update search, so that entry and its separator
    // disappear together.
    const QString tail = packaged ? QString::fromUtf8("Lizenzbedingungen|-|Über Vandrell|Lizenzen")
                                  : QString::fromUtf8("Lizenzbedingungen|-|Nach Updates suchen…|-|Über Vandrell|Lizenzen");
    EXPECT_TRUE(help.join("|").endsWith(tail)) << help.join("|").toStdString();
    EXPECT_EQ(w.theme_group()->checkedAction(), nullptr);
    ASSERT_NE(w.language_group()->checkedAction(), nullptr);
    EXPECT_EQ(w.language_group()->checkedAction()->text(), "English");
  }
}

TEST_F(MainWindowTest, CollectingWritesTheFileOnlyWhenTheRecordChanged) {
  MainWindow& w = make();
  const WindowParts& parts = w.parts();
  // Brings the record and the file in line with the controls first, so that the calls counted
  // below start with nothing left to write.
  parts.panel->collect_settings();
  const QString file = QString::fromStdString(detail::settings_path().string());
  ASSERT_TRUE(QFile::exists(file));
  // Removed behind the window's back: only a write would bring it back.
  ASSERT_TRUE(QFile::remove(file));
  // Repeats the calls many times, as for successive video frames. Neither collecting nor computing
  // the effective settings may touch the disk when nothing has changed.
  for (int frame = 0; frame < 50; ++frame) {
    parts.panel->collect_settings();
    parts.panel->effective_settings(QString("/a.mp4"));
  }
  EXPECT_FALSE(QFile::exists(file));

  // Each change is worked out from the current state, so it is certain to alter something: the
  // slider goes to 42, or to 43 if it already stands there, and the combo box swaps entries 0 and
  // 1.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"slider", [&] { parts.panel->ui().sld_strength->setValue(parts.panel->ui().sld_strength->value() == 42 ? 43 : 42); }},
      {"combo", [&] { parts.panel->ui().cmb_method->setCurrentIndex(1 - parts.panel->ui().cmb_method->currentIndex()); }},
      {"handler that saves itself", [&] { parts.exporter->ui().chk_metadata->setChecked(!parts.exporter->ui().chk_metadata->isChecked()); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    change();
    // For the check box the handler has already saved, so this call may find nothing to do; the
    // file must exist either way.
    parts.panel->collect_settings();
    ASSERT_TRUE(QFile::exists(file));
    EXPECT_EQ(Settings::load(), parts.panel->settings());
    ASSERT_TRUE(QFile::remove(file));
    // A second collection without a change must not write again, which shows that the comparison
    // uses the record just saved.
    parts.panel->collect_settings();
    EXPECT_FALSE(QFile::exists(file));
  }
}

TEST_F(MainWindowTest, ClosingCollectsAndSavesTheSettings) {
  MainWindow& w = make();
  const WindowParts& parts = w.parts();
  parts.panel->ui().sld_padding->setValue(33);
  parts.panel->ui().cmb_method->setCurrentIndex(1);
  // Moving the slider alone does not save: the file still holds the default of 15 until closing
  // collects the controls.
  EXPECT_DOUBLE_EQ(Settings::load().padding_percent, 15.0);
  EXPECT_TRUE(w.close());
  const Settings saved = Settings::load();
  EXPECT_DOUBLE_EQ(saved.padding_percent, 33.0);
  EXPECT_EQ(saved.method, "pixelate");
}

}  // namespace
}  // namespace vandrell
