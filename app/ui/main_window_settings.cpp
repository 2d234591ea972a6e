// The main window's settings handlers, the engine loading and the
// settings-menu dialogs.

#include "ui/main_window.h"

#include "anonymise/head_mode.h"
#include "services/i18n.h"
#include "ui/preview_widget.h"
#include "ui/system_texts.h"

#include <QCheckBox>
#include <QComboBox>
#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>

#include <algorithm>
#include <cmath>
#include <utility>

namespace vandrell {

namespace {

// Moves settings between the controls, the shared settings record and its file, and rebuilds the
// detection engine when a choice requires it. _collect_settings reads the controls and saves,
// while _effective_settings derives a copy with the class switches off for files edited by hand
// only. Model and accelerator changes lead to _load_engine, which drops the engine and the cached
// detections and starts a background loader that ends in _engine_ready or _engine_failed. Work
// waiting for an engine is noted in _refresh_on_engine and _analysis_for_engine, and both are
// consumed when the load ends.
QString app_name() { return QString::fromUtf8(APP_NAME); }

QString color_style(const QString& color) { return QStringLiteral("color: ") + color + QStringLiteral(";"); }

}  // namespace

namespace detail {

// Linear and inverted: sensitivity 1 gives the highest threshold and 100 the lowest, since a more
// sensitive search accepts less certain finds. Position 50 lies 49/99 of the way down. Values
// outside 1 to 100 are clamped first.
double sensitivity_to_threshold(int sensitivity) {
  const int s = std::clamp(sensitivity, 1, 100);
  const double frac = (s - 1) / 99.0;
  const double threshold = SENSITIVITY_MAX_THRESHOLD - frac * (SENSITIVITY_MAX_THRESHOLD - SENSITIVITY_MIN_THRESHOLD);
  // Rounded to steps of 0.001. The cache key distinguishes steps of 0.0001, so neighbouring
  // thresholds such as 0.350 and 0.351 keep separate entries.
  return std::nearbyint(threshold * 1000.0) / 1000.0;
}

// The inverse mapping, used to place the slider for a given threshold.
int threshold_to_sensitivity(double threshold) {
  // A value no settings file should hold reads as the default threshold.
  if (!std::isfinite(threshold)) threshold = Settings{}.confidence_threshold;
  // The check above has to come first: a NaN would pass through the clamp, and casting it to int
  // is undefined.
  double frac = (SENSITIVITY_MAX_THRESHOLD - threshold) / (SENSITIVITY_MAX_THRESHOLD - SENSITIVITY_MIN_THRESHOLD);
  frac = std::clamp(frac, -1.0, 2.0);  // beyond either end clamps anyway; keeps the cast in range
  // Positions start at 1, hence the added 1: a fraction of 0 gives 1 and a fraction of 1 gives
  // 100. The extreme fractions -1 and 2 give -98 and 199, which the last clamp brings to 1 and
  // 100.
  const int value = static_cast<int>(std::nearbyint(frac * 99.0)) + 1;
  return std::clamp(value, 1, 100);
}

}  // namespace detail

// ---------------------------------------------------------------- settings handlers

Settings& MainWindow::_collect_settings() {
  // Only fields with a control read here are overwritten; language, theme, overlays, export suffix
  // and seek step keep their values.
  settings.anonymize_person = chk_person->isChecked();
  settings.anonymize_vehicle = chk_vehicle->isChecked();
  settings.anonymize_bike = chk_bike->isChecked();
  settings.person_scope = cmb_person_scope->currentData().toString();
  settings.method = cmb_method->currentData().toString();
  settings.strength = sld_strength->value();
  settings.padding_percent = static_cast<double>(sld_padding->value());
  settings.confidence_threshold = detail::sensitivity_to_threshold(sld_sensitivity->value());
  settings.quality = cmb_quality->currentData().toString();
  settings.mode_360 = chk_360->isChecked();
  settings.accelerator = cmb_accel->currentData().toString();
  settings.detection_model = cmb_model->currentData().toString();
  settings.keep_metadata = chk_metadata->isChecked();
  settings.image_quality = cmb_image_quality->currentData().toString();
  _save_settings();
  // A reference to the live record, not a snapshot: whoever needs values that stay fixed has to
  // copy them, as _effective_settings does.
  return settings;
}

void MainWindow::_save_settings() {
  // Collected for every played frame and every status note: only a changed
  // record goes to the file (each write replaces it whole).
  if (_written_settings && *_written_settings == settings) return;
  // Remembered only after a successful write, so a failed save is tried again at the next call.
  if (settings.save()) _written_settings = settings;
}

// The settings a given file is really processed with. The switches are cleared on a copy, so the
// check boxes and the saved file keep the user's choice. Without a path, or for a file with no
// recorded decision, the settings pass through unchanged.
Settings MainWindow::_effective_settings(const std::optional<QString>& path) {
  Settings copy = _collect_settings();
  if (path) {
    const auto it = _auto_state.find(*path);
    if (it != _auto_state.end() && !it->second) {
      copy.anonymize_person = false;
      copy.anonymize_vehicle = false;
      copy.anonymize_bike = false;
    }
  }
  return copy;
}

void MainWindow::_update_slider_labels() {
  lbl_strength->setText(QString::number(sld_strength->value()));
  lbl_padding->setText(QString::number(sld_padding->value()) + " %");
  lbl_sensitivity->setText(QString::number(sld_sensitivity->value()));
}

// Clicking the active tool switches it off, and no tool is then selected.
void MainWindow::_tool_clicked(const QString& name) {
  MaskEditor& editor = preview->editor;
  if (editor.tool == name) {
    editor.tool.reset();
  } else {
    editor.tool = name;
  }
  // Every button is set from the editor's state, because a checkable button has already toggled
  // itself on the click. An empty tool equals no key, so all buttons end up unchecked.
  for (const auto& [key, button] : _tool_buttons) button->setChecked(editor.tool == key);
}

void MainWindow::_brush_size_changed(int value) { preview->editor.brush_radius = value; }

void MainWindow::_overlays_toggled(bool checked) {
  // _collect_settings does not read this switch, so it has to be stored and saved here.
  settings.show_overlays = checked;
  _save_settings();
  preview->set_show_overlays(checked);
}

void MainWindow::_metadata_toggled(bool checked) {
  settings.keep_metadata = checked;
  _save_settings();
}

void MainWindow::_image_quality_changed() {
  settings.image_quality = cmb_image_quality->currentData().toString();
  _save_settings();
}

void MainWindow::_set_language(const QString& code) {
  // Choosing the language already set should neither write the file nor ask for a restart.
  if (code == settings.language) return;
  settings.language = code;
  _save_settings();
  QMessageBox::information(
      this, app_name(),
      T("Sprache gespeichert. Bitte schließe Vandrell und starte es neu, damit die neue Sprache angezeigt wird."));
}

void MainWindow::_set_theme(const QString& mode) {
  settings.theme = mode;
  _save_settings();
  _apply_style();
  // The engine label carries its own colour, which the window's style sheet does not replace. It
  // has to follow _apply_style, which sets palette_now.
  if (engine) lbl_engine->setStyleSheet(color_style(palette_now.ok));
}

void MainWindow::_apply_style() {
  // Resolved first, since everything below takes its colours from this palette.
  palette_now = resolve(settings.theme);
  setStyleSheet(build_stylesheet(palette_now));
  preview->apply_theme(palette_now);
  // The delegate may not exist yet. It paints from its own palette, so the list has to be redrawn
  // once that has changed.
  if (_thumb_delegate != nullptr) {
    _thumb_delegate->palette = palette_now;
    file_list->viewport()->update();
  }
  apply_titlebar(this, palette_now);
  if (isVisible()) {
    // Nudges the native frame into repainting with the new title bar.
    const QSize size = this->size();
    // Resizing to the present size would do nothing, so the width grows by one pixel and then
    // returns.
    resize(size.width() + 1, size.height());
    resize(size);
  }
}

void MainWindow::_person_toggled(bool checked) {
  // The scope is only disabled, not reset, so the earlier choice is back when persons are ticked
  // again.
  lbl_person_scope->setEnabled(checked);
  cmb_person_scope->setEnabled(checked);
}

void MainWindow::_person_scope_changed() {
  if (cmb_person_scope->currentData().toString() == PERSON_SCOPE_HEAD) {
    if (!_head_warning_shown) {
      // Set before the box opens, so that the warning cannot appear a second time while the first
      // is still open.
      _head_warning_shown = true;
      QMessageBox::warning(
          this, app_name(),
          head_only_warning(cmb_method->currentData().toString()));
    }
    // Not limited to once: the note appears on each switch to heads for as long as the model is
    // missing.
    if (!face_model_available()) {
      QMessageBox::information(
          this, app_name(),
          face_model_missing_note(cmb_method->currentData().toString()));
    }
  }
  if (_compare_active) _schedule_live_refresh();
}

// ---------------------------------------------------------------- engine loading

void MainWindow::_load_engine() {
  // Drops only the window's own hold on the engine; workers already running go on with the one
  // they were given.
  engine.reset();
  // A worker still busy with the old engine may deliver detections after the cache is cleared. Its
  // key carries the old generation, so no later lookup can match it.
  ++_engine_generation;
  _detection_cache.clear();
  lbl_engine->setText(T("Modell wird geladen…"));
  lbl_engine->setToolTip({});
  // Otherwise _require_engine would go on reporting why the previous choice failed.
  _engine_choice_failure.reset();
  _engine_loading = true;
  auto* loader = new EngineLoader(_collect_settings(), this);
  _engine_loader = loader;
  // Loads are not serialised; only the latest one's report counts, so a slow
  // earlier load cannot replace the engine the user chose last.
  connect(loader, &EngineLoader::loaded, this,
          [this, loader](EnginePtr built, const QString& description, const QString& notice) {
            if (loader == _engine_loader) _engine_ready(std::move(built), description, notice);
          });
  connect(loader, &EngineLoader::failed, this, [this, loader](const QString& message, const QString& reason) {
    if (loader == _engine_loader) _engine_failed(message, reason);
  });
  loader->start();
}

void MainWindow::_engine_ready(EnginePtr new_engine, const QString& description, const QString& notice) {
  // Set before the steps below, since _schedule_live_refresh returns at once while there is no
  // engine.
  engine = std::move(new_engine);
  _engine_loading = false;
  // A stand-in for the chosen model says so under the status, not silently.
  lbl_engine->setText(QString::fromUtf8("●  ") + T("Bereit") + QString::fromUtf8(" – ") + description +
                      (notice.isEmpty() ? QString() : QStringLiteral("\n") + notice));
  lbl_engine->setToolTip(notice);
  lbl_engine->setStyleSheet(color_style(palette_now.ok));
  // The comparison still shows the previous model's result: once, anew.
  if (std::exchange(_refresh_on_engine, false) && _compare_active) _schedule_live_refresh();
  // Emptied as it is read, so the waiting analysis is started once and not again after the next
  // load.
  if (const auto waiting = std::exchange(_analysis_for_engine, std::nullopt))
    _start_analysis(*waiting, _effective_settings(*waiting));
}

void MainWindow::_engine_failed(const QString& message, const QString& reason) {
  _refresh_on_engine = false;
  _engine_loading = false;
  // The analysis that waited for this engine cannot run; the load's own message says why.
  if (std::exchange(_analysis_for_engine, std::nullopt)) _pending_anchor.reset();
  // A choice that cannot run here says what it lacks: the model itself may be fine.
  lbl_engine->setText(QString::fromUtf8("●  ") + (reason.isEmpty() ? vandrell::tr(MSG_MODEL_FAILED) : reason));
  // Recorded only for a choice that cannot run here; _require_engine then repeats this message
  // instead of pointing to the models folder.
  if (!reason.isEmpty()) _engine_choice_failure = message;
  lbl_engine->setStyleSheet(color_style(palette_now.warn));
  QMessageBox::warning(this, app_name(), message);
}

// Tells the user why no engine is available and returns false, so callers only have to stop.
bool MainWindow::_require_engine() {
  if (engine) return true;
  if (_engine_choice_failure) {
    QMessageBox::warning(this, app_name(), *_engine_choice_failure);
    return false;
  }
  QMessageBox::warning(this, app_name(),
                       vandrell::tr(MSG_MODEL_FAILED) + "\n" +
                           T("Bitte prüfe den models/-Ordner (siehe README) und starte die App neu."));
  return false;
}

void MainWindow::_reload_engine() {
  // Noted before the load starts, so that the comparison is refreshed when the new engine reports
  // ready.
  _refresh_on_engine = true;
  _load_engine();
}

void MainWindow::_accelerator_changed() {
  if (_export_active) {
    // The running export keeps its engine; the new choice is loaded when it ends.
    _engine_reload_waiting = true;
    lbl_status->setText(T("Die neue Wahl wird nach dem Export geladen."));
    return;
  }
  _reload_engine();
}

// Both choices take effect only through a new engine, so they share the same path, including the
// wait for an export.
void MainWindow::_model_changed() { _accelerator_changed(); }

// ---------------------------------------------------------------- settings-menu dialogs

void MainWindow::_choose_export_suffix() {
  bool ok = false;
  const QString text = QInputDialog::getText(
      this, T("Namenszusatz für Exporte"),
      T("Exportierte Dateien heißen „Originalname“ plus Zusatz,\nzum Beispiel „Foto_anonymisiert.jpg“.\n\nZusatz (leer "
        "lassen für den reinen Originalnamen):"),
      QLineEdit::Normal, settings.export_suffix, &ok);
  // The flag tells a cancelled dialog from an empty text, which is a valid answer here and means
  // no suffix.
  if (!ok) return;
  // The status line shows the cleaned suffix, so the user sees what will be used even where it
  // differs from what was typed.
  const QString suffix = clean_export_suffix(text);
  settings.export_suffix = suffix;
  _save_settings();
  lbl_status->setText(trf(QString::fromUtf8("Exportierte Dateien heißen jetzt „Name{suffix}“."), {{"suffix", suffix}}));
}

void MainWindow::_choose_seek_seconds() {
  bool ok = false;
  const int value = QInputDialog::getInt(
      this, T("Sprungweite der Pfeiltasten"),
      T("In der Video-Vorschau springen die Pfeiltasten ↑ und ↓\num diese Zeit vor und zurück. ← und → gehen immer "
        "genau\nein Bild, die Leertaste startet und stoppt.\n\nSprungweite in Sekunden:"),
      clean_seek_seconds(static_cast<long long>(settings.seek_seconds)), SEEK_SECONDS_MIN, SEEK_SECONDS_MAX, 1, &ok);
  if (!ok) return;
  // The dialog accepts only values between the two limits, so the result needs no further check.
  settings.seek_seconds = value;
  _save_settings();
  lbl_status->setText(
      trf(QString::fromUtf8("Die Pfeiltasten ↑ und ↓ springen jetzt {n} Sekunde(n)."), {{"n", value}}));
}

void MainWindow::_reset_settings() {
  // The record is replaced as a whole, so fields without a control below return to their defaults
  // too.
  settings = Settings();
  // Each setter runs the control's own handlers at once, as a user's change would.
  const auto select = [](QComboBox* combo, const QString& value) {
    // findData gives -1 for an unknown value, which would leave the box without a selection; the
    // first entry is taken instead.
    combo->setCurrentIndex(std::max(0, combo->findData(value)));
  };
  chk_person->setChecked(true);
  chk_vehicle->setChecked(true);
  chk_bike->setChecked(true);
  select(cmb_person_scope, settings.person_scope);
  cmb_method->setCurrentIndex(0);
  sld_strength->setValue(settings.strength);
  // The slider holds whole numbers, so a padding of 7.5 would be shown as 7.
  sld_padding->setValue(static_cast<int>(std::trunc(settings.padding_percent)));
  // The record holds a threshold but the slider a sensitivity, so the value passes through the
  // inverse mapping.
  sld_sensitivity->setValue(detail::threshold_to_sensitivity(settings.confidence_threshold));
  cmb_quality->setCurrentIndex(1);
  select(cmb_model, settings.detection_model);
  chk_360->setChecked(false);
  cmb_accel->setCurrentIndex(0);
  chk_metadata->setChecked(settings.keep_metadata);
  select(cmb_image_quality, settings.image_quality);
}

}  // namespace vandrell
