#pragma once
// Hooks into the licence notices for tests.

#include <filesystem>
#include <optional>

namespace vandrell::detail {

// Points the notices folder elsewhere; nullopt restores the real one.
void override_licenses_dir(std::optional<std::filesystem::path> dir);

}  // namespace vandrell::detail
