#pragma once
// vandrell-probe: a developer's command-line window onto the core library.
// Each area registers its sub-commands from its own file with a static
// `Registrar`.

#include <functional>
#include <string>
#include <vector>

namespace vandrell::probe {

using Args = std::vector<std::string>;
using Command = std::function<int(const Args& args)>;

struct Registrar {
  Registrar(std::string name, std::string usage, Command command);
};

// Thrown for wrong arguments; main prints the usage of the command.
struct UsageError {
  std::string message;
};

// Splits "--name value" options out of args; returns the rest in order.
// Flags listed in `flags` take no value.
struct Options {
  std::vector<std::pair<std::string, std::string>> named;
  std::vector<std::string> positional;
  bool has(const std::string& name) const;
  std::string get(const std::string& name, const std::string& fallback = {}) const;
};
Options parse_options(const Args& args, const std::vector<std::string>& flags = {});

// The progress callback of long commands: false once the system asked the
// probe to stop (SIGTERM, SIGINT, SIGHUP).
bool keep_going(long long done, long long total);

}  // namespace vandrell::probe
