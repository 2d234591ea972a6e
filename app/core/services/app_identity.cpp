/*
 * Answers from the platform layer on each call; the models folder is derived from install_root().
 */
#include "services/app_identity.h"

#include "platform/platform.h"

namespace vandrell {

bool is_packaged_app() { return platform::has_package_identity(); }

std::filesystem::path install_root() { return platform::executable_dir(); }
std::filesystem::path models_dir() { return install_root() / "models"; }

}  // namespace vandrell
