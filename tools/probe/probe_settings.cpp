/*
 * Loads the settings named by --settings, or defaults without it, and lets their accelerator fill
 * a gap in the engine options.
 */
#include "probe_settings.h"

#include <QFile>
#include <QString>

#include <stdexcept>

namespace vandrell::probe {

Settings settings_from(const Options& options) {
  if (!options.has("settings")) return Settings{};
  const std::string name = options.get("settings");
  QFile file(QString::fromStdString(name));
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot open " + name);
  const auto parsed = detail::parse_settings(file.readAll());
  if (!parsed) throw std::runtime_error(name + " is no settings file");
  return *parsed;
}

Options with_settings_accelerator(const Options& options, const Settings& settings) {
  Options out = options;
  // Added only when absent: Options::get returns the last match, so an appended pair would
  // override the command line.
  if (!options.has("accelerator")) out.named.emplace_back("accelerator", settings.accelerator.toStdString());
  return out;
}

}  // namespace vandrell::probe
