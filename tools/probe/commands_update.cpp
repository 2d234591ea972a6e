#include "probe.h"

#include "services/app_identity.h"
#include "services/update_check.h"

#include <QCoreApplication>

#include <iostream>

namespace vandrell::probe {
namespace {

// Asks the maker's site, exactly as the Help menu does (its address is fixed
// in the program; nothing here changes it or how the server is verified).
int update_check_command(const Args& args) {
  const Options options = parse_options(args);
  if (!options.positional.empty()) throw UsageError{"update-check takes only --timeout"};
  int timeout = UPDATE_TIMEOUT_SECONDS;
  try {
    timeout = std::stoi(options.get("timeout", std::to_string(UPDATE_TIMEOUT_SECONDS)));
  } catch (const std::exception&) {
    throw UsageError{"--timeout needs whole seconds"};
  }
  if (timeout <= 0) throw UsageError{"--timeout needs whole seconds"};
  int argc = 1;
  char name[] = "vandrell-probe";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  std::cout << "url: " << UPDATE_URL.toStdString() << '\n';
  try {
    const auto info = check_for_update(timeout);
    if (!info) {
      std::cout << "current: " << APP_VERSION << '\n';
      return 0;
    }
    std::cout << "newer: " << info->version.toStdString() << "\npage: " << info->url.toStdString()
              << "\nnotes: " << info->notes.toStdString() << '\n';
    return 0;
  } catch (const UpdateCheckError& e) {
    std::cout << "error: " << e.what() << '\n';
    return 1;
  }
}

// Each version's number sequence and whether it is newer than the installed one.
int update_version_command(const Args& args) {
  if (args.empty()) throw UsageError{"update-version needs at least one version"};
  for (const auto& version : args) {
    const QString text = QString::fromStdString(version);
    std::cout << version << " ->";
    for (const auto& number : detail::version_tuple(text)) std::cout << ' ' << number;
    std::cout << (detail::is_newer_version(text, QString::fromUtf8(APP_VERSION)) ? " newer" : " not newer")
              << '\n';
  }
  return 0;
}

const Registrar update_check_reg("update-check", "update-check [--timeout SECONDS]",
                                 update_check_command);
const Registrar update_version_reg("update-version", "update-version VERSION...",
                                   update_version_command);

}  // namespace
}  // namespace vandrell::probe
