#pragma once
// Folders that refuse an export, made at test time: a read-only one and a
// small one of its own file system.

#include "support/test_support.h"

#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace vandrell::testing {

// A folder nobody may write into: a read-only mount for root, whom file
// modes do not stop, else a folder without write bits.
struct ReadOnlyFolder {
  explicit ReadOnlyFolder(const std::filesystem::path& at) : path(at) {
    std::filesystem::create_directories(at);
    if (::geteuid() == 0) {
      mounted = run_command("mount -t tmpfs -o ro,size=64k tmpfs '" + at.string() + "' 2>/dev/null") == 0;
      usable = mounted;
    } else {
      usable = ::chmod(at.c_str(), 0555) == 0;
    }
  }
  ~ReadOnlyFolder() {
    if (mounted) run_command("umount '" + path.string() + "'");
    ::chmod(path.c_str(), 0755);
  }
  std::filesystem::path path;
  bool mounted = false;
  bool usable = false;
};

// A small folder of its own file system: a tmpfs mount, which only root may make.
struct SmallFolder {
  SmallFolder(const std::filesystem::path& at, const char* size) : path(at) {
    std::filesystem::create_directories(at);
    usable = ::geteuid() == 0 &&
             run_command("mount -t tmpfs -o size=" + std::string(size) + " tmpfs '" + at.string() + "' 2>/dev/null") == 0;
  }
  ~SmallFolder() {
    if (usable) run_command("umount '" + path.string() + "'");
  }
  std::filesystem::path path;
  bool usable = false;
};

}  // namespace vandrell::testing
