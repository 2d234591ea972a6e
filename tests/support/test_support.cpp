#include "support/test_support.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#ifdef VANDRELL_ADDRESS_SANITIZED
// Leaks inside system libraries that our code cannot free: Qt's font database
// leaves fontconfig holding parts of its parsed configuration.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {
// OpenCV's camera backend tries libgphoto2 on any path no other backend takes,
// and its USB scan leaks; a file never opens through it. Set before the first
// capture, when OpenCV reads its backend list.
const bool gphoto2_off = ::setenv("OPENCV_VIDEOIO_PRIORITY_GPHOTO2", "0", 0) == 0;
}  // namespace
#endif

namespace vandrell::testing {

std::filesystem::path shared_dir() {
  if (const char* env = std::getenv("VANDRELL_SHARED_DIR"); env && *env) return env;
  return VANDRELL_SHARED_DIR_DEFAULT;
}

std::optional<std::filesystem::path> shared_file(const std::string& relative) {
  const auto path = shared_dir() / relative;
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return path;
  return std::nullopt;
}

std::filesystem::path build_dir() {
  if (const char* env = std::getenv("VANDRELL_BUILD_DIR"); env && *env) return env;
  // CTest runs each test in its own sub-folder, so the working folder is not it.
  return VANDRELL_BUILD_DIR_DEFAULT;
}

int run_command(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  std::array<char, 4096> buffer{};
  std::string text;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) text.append(buffer.data(), n);
  const int status = pclose(pipe);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

long long resident_bytes(long long pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  long long pages = 0, resident = 0;
  if (!(statm >> pages >> resident)) return 0;
  return resident * ::sysconf(_SC_PAGESIZE);
}

}  // namespace vandrell::testing
