#include "platform/private_dir.h"

#include <system_error>
#include <vector>

#ifndef _WIN32
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vandrell::platform {

namespace fs = std::filesystem;

#ifndef _WIN32
namespace {

// One level below a checked parent: create it owner-only, or accept an
// existing folder only when it is ours and not a link.
bool ensure_level(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace
#endif

bool ensure_private_dir(const fs::path& base, const fs::path& folder) {
  std::error_code ec;
#ifdef _WIN32
  (void)base;
  fs::create_directories(folder, ec);
  return !ec && fs::is_directory(folder, ec);
#else
  const fs::path rel = folder.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return false;
  // The base itself belongs to the system or the user (/tmp, $HOME); only
  // what we add below it has to be ours.
  fs::create_directories(base, ec);
  if (!fs::is_directory(base, ec)) return false;
  fs::path dir = base;
  for (const auto& part : rel) {
    if (part == "." || part.empty()) continue;
    dir /= part;
    if (!ensure_level(dir)) return false;
  }
  return true;
#endif
}

}  // namespace vandrell::platform
