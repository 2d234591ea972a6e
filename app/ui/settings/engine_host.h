#pragma once
// The detection engine of the window: loads it in the background for the
// chosen model and accelerator, says in the settings column what runs, and
// hands it to whatever detects. A changed choice is loaded anew; during an
// export it waits for the export's end.

#include "ui/common/role_context.h"
#include "ui/common/window_values.h"
#include "ui/settings/engine_loader.h"

#include <QObject>
#include <QString>

#include <optional>

class QLabel;

namespace vandrell {

class SettingsPanel;

class EngineHost : public QObject {
  Q_OBJECT

 public:
  // Loads the network `panel` chooses, and shows its state in the panel's colours.
  EngineHost(const RoleContext& context, SettingsPanel& panel, QObject* parent);

  // The line under the settings column that shows the engine's state.
  // The engine line, and the note under the model's choice.
  void set_label(QLabel* label, QLabel* model_note = nullptr) {
    _label = label;
    _model_note = model_note;
  }

  // None while loading or after a failed load.
  const EnginePtr& engine() const { return _engine; }
  // Raised by every load: a detection of another engine never counts as this one's.
  int generation() const { return _generation; }
  bool loading() const { return _loading; }
  EngineLoader* loader() const { return _loader; }
  // Takes an engine built elsewhere in place of the loaded one, as a load that
  // reported it would, without a word in the engine line (none: nothing detects
  // until the next load). It is a new engine: nothing detected before counts for it.
  void set_engine(EnginePtr engine);

  void load_engine();
  void reload_engine();
  void engine_loaded(EnginePtr engine, const QString& description, const QString& notice = {});
  void engine_load_failed(const QString& message, const QString& reason = QString());
  // The note under the model's choice: shown with `notice`, hidden without.
  void show_model_note(const QString& notice);
  // Whether an engine is there; otherwise says why not.
  bool require_engine();
  void accelerator_changed();
  void model_changed();
  // After an export: loads the choice made while it ran.
  void load_waiting_choice();
  // The engine line in the colours of the theme now in use.
  void restyle();

 signals:
  // A load ended with an engine; `refresh_shown`: the comparison shown was
  // made with the engine of the choice before and is made once anew.
  void engine_ready(bool refresh_shown);
  void engine_failed();

 private:
  RoleContext _ctx;
  SettingsPanel& _panel;
  QLabel* _label = nullptr;
  QLabel* _model_note = nullptr;
  EnginePtr _engine;
  int _generation = 0;
  EngineLoader* _loader = nullptr;
  bool _loading = false;  // the latest load has not reported yet
  // A choice made during an export is loaded when the export ends; the comparison shown
  // is refreshed once when the engine of a changed choice is ready.
  bool _reload_waiting = false;
  bool _refresh_on_engine = false;
  // The message of the last load when it failed only for want of what the
  // chosen accelerator needs; another choice then works without a restart.
  std::optional<QString> _choice_failure;
};

}  // namespace vandrell
