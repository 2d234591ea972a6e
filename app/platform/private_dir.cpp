#include "platform/private_dir.h"

#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstdlib>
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

fs::path create_unique_private_dir(const fs::path& base, const std::string& prefix) {
#ifdef _WIN32
  const unsigned long long seed = ::GetTickCount64() ^ (static_cast<unsigned long long>(::GetCurrentProcessId()) << 20);
  for (unsigned long long attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = base / (prefix + std::to_string((seed + attempt * 7919) % 1000000));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) return candidate;
    if (ec) throw fs::filesystem_error("cannot create a folder", base, ec);
  }
  throw fs::filesystem_error("cannot create a folder", base, std::make_error_code(std::errc::file_exists));
#else
  std::string pattern = (base / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) {  // mode 0700
    throw fs::filesystem_error("cannot create a folder", base, std::error_code(errno, std::generic_category()));
  }
  return pattern;
#endif
}

bool is_own_folder(const fs::path& folder) {
#ifdef _WIN32
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(folder, ec));
#else
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
#endif
}

}  // namespace vandrell::platform
