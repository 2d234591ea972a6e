/*
 * Prints the stored settings as JSON, and formats one text in a chosen language with values filled
 * in from the command line.
 */
#include "probe.h"

#include "services/i18n.h"
#include "services/settings.h"

#include <iostream>

namespace vandrell::probe {
namespace {

int settings_command(const Args& args) {
  if (!args.empty()) throw UsageError{"settings takes no arguments"};
  std::cout << detail::settings_json(Settings::load()) << '\n';
  return 0;
}

int trf_command(const Args& args) {
  if (args.size() < 2) throw UsageError{"trf needs a language and a text"};
  // trf is not told a language, so it has to be set before the call below.
  set_language(QString::fromStdString(args[0]));
  std::vector<TrArg> values;
  for (size_t i = 2; i < args.size(); ++i) {
    // The split is at the first equals sign, so "a=b=c" gives the name "a" and the value "b=c",
    // and "a=" gives an empty value.
    const auto eq = args[i].find('=');
    if (eq == std::string::npos) throw UsageError{"values are NAME=VALUE"};
    values.emplace_back(QString::fromStdString(args[i].substr(0, eq)),
                        QString::fromStdString(args[i].substr(eq + 1)));
  }
  std::cout << trf(QString::fromStdString(args[1]), values).toStdString() << '\n';
  return 0;
}

const Registrar settings_reg("settings", "settings", settings_command);
const Registrar trf_reg("trf", "trf de|en TEXT [NAME=VALUE...]", trf_command);

}  // namespace
}  // namespace vandrell::probe
