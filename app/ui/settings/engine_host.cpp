// Loading the detection engine and showing what runs.

#include "ui/settings/engine_host.h"

#include "services/i18n.h"
#include "ui/common/window_widgets.h"
#include "ui/common/work_state.h"
#include "ui/files/file_session.h"
#include "ui/settings/settings_panel.h"

#include <QMessageBox>

#include <utility>

namespace vandrell {

namespace {

QString app_name() { return QString::fromUtf8(APP_NAME); }

QString color_style(const QString& color) { return QStringLiteral("color: ") + color + QStringLiteral(";"); }

}  // namespace

EngineHost::EngineHost(const RoleContext& context, SettingsPanel& panel, QObject* parent)
    : QObject(parent), _ctx(context), _panel(panel) {}

// ---------------------------------------------------------------- engine loading
void EngineHost::load_engine() {
  _engine.reset();
  ++_generation;
  _ctx.session->clear_detections();
  _label->setText(T("Modell wird geladen…"));
  _label->setToolTip({});
  show_model_note({});
  _choice_failure.reset();
  _loading = true;
  auto* loader = new EngineLoader(_panel.collect_settings(), this);
  _loader = loader;
  // Loads are not serialised; only the latest one's report counts, so a slow
  // earlier load cannot replace the engine the user chose last.
  connect(loader, &EngineLoader::loaded, this,
          [this, loader](EnginePtr built, const QString& description, const QString& notice) {
            if (loader == _loader) engine_loaded(std::move(built), description, notice);
          });
  connect(loader, &EngineLoader::failed, this, [this, loader](const QString& message, const QString& reason) {
    if (loader == _loader) engine_load_failed(message, reason);
  });
  loader->start();
}

void EngineHost::engine_loaded(EnginePtr new_engine, const QString& description, const QString& notice) {
  _engine = std::move(new_engine);
  _loading = false;
  // A stand-in for the chosen model says so where the model is chosen, not silently.
  _label->setText(QString::fromUtf8("●  ") + T("Bereit") + QString::fromUtf8(" – ") + description);
  _label->setToolTip(notice);
  show_model_note(notice);
  _label->setStyleSheet(color_style(_panel.palette().ok));
  // The comparison still shows the previous model's result: once, anew.
  emit engine_ready(std::exchange(_refresh_on_engine, false));
}

void EngineHost::show_model_note(const QString& notice) {
  if (_model_note == nullptr) return;
  _model_note->setText(notice);
  _model_note->setVisible(!notice.isEmpty());
  _model_note->setStyleSheet(color_style(_panel.palette().warn));
}

void EngineHost::engine_load_failed(const QString& message, const QString& reason) {
  _refresh_on_engine = false;
  _loading = false;
  emit engine_failed();
  // A choice that cannot run here says what it lacks: the model itself may be fine.
  _label->setText(QString::fromUtf8("●  ") + (reason.isEmpty() ? vandrell::tr(MSG_MODEL_FAILED) : reason));
  if (!reason.isEmpty()) _choice_failure = message;
  _label->setStyleSheet(color_style(_panel.palette().warn));
  QMessageBox::warning(_ctx.window, app_name(), message);
}

void EngineHost::set_engine(EnginePtr engine) {
  ++_generation;
  _ctx.session->clear_detections();
  _engine = std::move(engine);
  _loading = false;
}

bool EngineHost::require_engine() {
  if (_engine) return true;
  if (_choice_failure) {
    QMessageBox::warning(_ctx.window, app_name(), *_choice_failure);
    return false;
  }
  QMessageBox::warning(_ctx.window, app_name(),
                       vandrell::tr(MSG_MODEL_FAILED) + "\n" +
                           T("Bitte prüfe den models/-Ordner (siehe README) und starte die App neu."));
  return false;
}

void EngineHost::reload_engine() {
  _refresh_on_engine = true;
  load_engine();
}

void EngineHost::accelerator_changed() {
  if (_ctx.work->exporting()) {
    // The running export keeps its engine; the new choice is loaded when it ends.
    _reload_waiting = true;
    _ctx.status->setText(T("Die neue Wahl wird nach dem Export geladen."));
    return;
  }
  reload_engine();
}

void EngineHost::model_changed() { accelerator_changed(); }

void EngineHost::load_waiting_choice() {
  if (std::exchange(_reload_waiting, false)) reload_engine();
}

void EngineHost::restyle() {
  if (_engine) _label->setStyleSheet(color_style(_panel.palette().ok));
  if (_model_note != nullptr) _model_note->setStyleSheet(color_style(_panel.palette().warn));
}

}  // namespace vandrell
