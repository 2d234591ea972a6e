#pragma once
// The engine's load off the window's thread, and what its failure tells the user.
// Hidden from moc, which in this Qt version fails on <compare> (pulled in by
// the core headers); it needs none of their types to read the signals.
#ifndef Q_MOC_RUN
#include "services/settings.h"
#endif
#include "ui/common/window_values.h"

#include <QString>
#include <QThread>
#include <exception>

namespace vandrell {

// Builds the detection engine from its own copy of the settings.
class EngineLoader : public QThread {
  Q_OBJECT

 public:
  explicit EngineLoader(Settings settings, QObject* parent = nullptr);

 signals:
  // `notice` says which chosen model another network stands in for; empty when none does.
  void loaded(vandrell::EnginePtr engine, QString description, QString notice);
  // `reason` names what the chosen accelerator lacks here when another choice
  // works at once (empty for every other failure).
  void failed(QString message, QString reason);

 protected:
  void run() override;

 private:
  Settings _settings;
};

namespace detail {
// The failure text of an engine load, for the error the engine factory threw.
QString engine_failure_message(const std::exception_ptr& error);
// What the chosen accelerator lacks, translated, when the error says so; empty otherwise.
QString engine_unavailable_reason(const std::exception_ptr& error);
}  // namespace detail

}  // namespace vandrell
