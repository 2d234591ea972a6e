#pragma once
// The settings a probe command works with, from --settings FILE.

#include "probe.h"

#include "services/settings.h"

namespace vandrell::probe {

// The settings of --settings FILE (a settings.json as the program writes
// it), else the defaults. Throws std::runtime_error for a file that cannot
// be read or is no settings file.
Settings settings_from(const Options& options);

// The engine options with the settings' accelerator where --accelerator
// does not name one, so that the engine is the one the window would build.
Options with_settings_accelerator(const Options& options, const Settings& settings);

}  // namespace vandrell::probe
