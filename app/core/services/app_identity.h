#pragma once
// Who the program is and where it lies: its names, its version, the maker's
// domain, whether it runs as an installed package, and its own folder with
// the models beside it.

#include <filesystem>

namespace vandrell {

inline constexpr const char* APP_NAME = "Vandrell";
inline constexpr const char* APP_VERSION = "1.3.5";
inline constexpr const char* APP_ORGANIZATION = "Korbant";
inline constexpr const char* APP_USER_MODEL_ID = "Korbant.Vandrell";
// The maker's web domain; a reserved placeholder until the real one is known.
inline constexpr const char* WEBSITE_DOMAIN = "vandrell.invalid";

// Whether the program runs as an installed store package.
bool is_packaged_app();

// The program's own folder: models/ and app/ lie in it.
std::filesystem::path install_root();
// The folder beside the program where every model is looked for. Not created, not tested.
std::filesystem::path models_dir();

}  // namespace vandrell
