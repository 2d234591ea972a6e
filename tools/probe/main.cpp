/*
 * Looks up the first argument in a shared map of commands, runs the match and turns the outcome
 * into an exit code. Registrar objects must have filled that map before main reads it. A command
 * receives the arguments after its name and can split them with parse_options. Wrong usage exits
 * with 2, another standard exception with 1, or with 128 plus the signal number if a stop came.
 */
#include "probe.h"

#include "media/media_input.h"
#include "platform/stop_signals.h"
#include "services/i18n.h"
#include "services/settings.h"
#include "services/work_folder.h"

#include <QLocale>

#include <exception>
#include <iostream>
#include <map>

namespace vandrell::probe {

namespace {
struct Entry {
  std::string usage;
  Command command;
};
std::map<std::string, Entry>& registry() {
  // Built on first call, so static registrars in other files can run in whatever order before
  // main.
  static std::map<std::string, Entry> commands;
  return commands;
}
}  // namespace

Registrar::Registrar(std::string name, std::string usage, Command command) {
  // A second registration under the same name replaces the first.
  registry()[std::move(name)] = Entry{std::move(usage), std::move(command)};
}

bool keep_going(long long, long long) { return vandrell::platform::stop_signal() == 0; }

bool Options::has(const std::string& name) const {
  for (const auto& [key, value] : named)
    if (key == name) return true;
  return false;
}

std::string Options::get(const std::string& name, const std::string& fallback) const {
  // Keeps scanning after a match so that the last one wins: "--engine a --engine b" gives "b".
  std::string found = fallback;
  for (const auto& [key, value] : named)
    if (key == name) found = value;
  return found;
}

Options parse_options(const Args& args, const std::vector<std::string>& flags) {
  Options out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A bare "--" and single-dash words such as "-x" stay positional.
    if (a.rfind("--", 0) == 0 && a.size() > 2) {
      const std::string name = a.substr(2);
      bool is_flag = false;
      for (const auto& f : flags) is_flag = is_flag || f == name;
      if (is_flag) {
        out.named.emplace_back(name, "");
      } else {
        // The next argument is taken as the value even if it starts with "--"; only the end of the
        // list is an error.
        if (i + 1 >= args.size()) throw UsageError{"--" + name + " needs a value"};
        out.named.emplace_back(name, args[++i]);
      }
    } else {
      out.positional.push_back(a);
    }
  }
  return out;
}

}  // namespace vandrell::probe

int main(int argc, char** argv) {
  using namespace vandrell::probe;
  auto& commands = registry();
  if (argc < 2 || commands.find(argv[1]) == commands.end()) {
    std::cerr << "usage: vandrell-probe COMMAND ...\ncommands:\n";
    for (const auto& [name, entry] : commands) std::cerr << "  " << entry.usage << '\n';
    return 2;
  }
  const Entry& entry = commands[argv[1]];
  Args args(argv + 2, argv + argc);
  // Like the window: the language of the settings, a stop by the system
  // cancels the work (its temporary folder goes with it), and what killed
  // runs left in the temporary folder is cleared.
  vandrell::platform::install_stop_signals();
  vandrell::quiet_media_libraries();
  vandrell::set_language(vandrell::resolve_language(vandrell::Settings::load().language, QLocale::system().name()));
  vandrell::remove_stale_work_folders();
  try {
    const int code = entry.command(args);
    // A stop outranks the command's own code: SIGINT, signal 2, gives 130.
    if (const int signal = vandrell::platform::stop_signal()) return 128 + signal;
    return code;
  } catch (const UsageError& e) {
    std::cerr << e.message << "\nusage: vandrell-probe " << entry.usage << '\n';
    return 2;
  } catch (const std::exception& e) {
    // Work a stop ended partway (an open the stop broke off) is answered as
    // the stop, not as its failure.
    if (const int signal = vandrell::platform::stop_signal()) {
      std::cout << "cancelled\n";
      return 128 + signal;
    }
    std::cerr << e.what() << '\n';
    return 1;
  }
}
