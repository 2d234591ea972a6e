#include "media/ffmpeg.h"

#include "media/child_process.h"
#include "platform/media_tools.h"
#include "platform/platform.h"
#include "services/settings.h"

#include <cmath>
#include <cstdlib>
#include <locale>
#include <sstream>

#include <unistd.h>

namespace fs = std::filesystem;

namespace vandrell {
namespace {

#ifdef _WIN32
constexpr char PATH_SEPARATOR = ';';
#else
constexpr char PATH_SEPARATOR = ':';
#endif

}  // namespace

namespace detail {

std::vector<fs::path> bundle_roots() {
  const fs::path exe_dir = platform::executable_dir();
  return {install_root(), exe_dir, exe_dir / "_internal"};
}

bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(path, ec)) || ec) return false;
#ifdef _WIN32
  return true;
#else
  return ::access(path.c_str(), X_OK) == 0;
#endif
}

CompletedRun run_hidden(const std::vector<std::string>& args) {
  // Standard output is discarded (FFmpeg writes its file, not to stdout), so
  // only the error pipe needs draining; /dev/null as input keeps FFmpeg from
  // ever waiting for a key press.
  ChildProcess child(args, ChildInput::Null, ChildOutput::null(), ChildOutput::pipe());
  CompletedRun run;
  while (child.read_error(run.stderr_bytes, std::chrono::milliseconds(200))) {
  }
  run.returncode = child.wait();
  return run;
}

bool reports_unfinished_file(const std::string& message) {
  static const char* const SIGNS[] = {"Error writing trailer", "Error closing file", "No space left on device",
                                      "Disk quota exceeded", "File too large"};
  for (const char* sign : SIGNS) {
    if (message.find(sign) != std::string::npos) return true;
  }
  return false;
}

std::string seconds_arg(double seconds) {
  if (!std::isfinite(seconds)) seconds = 0.0;
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out.setf(std::ios::fixed);
  out.precision(6);
  out << seconds;
  return out.str();
}

std::string ffmpeg_file_arg(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  return "file:" + absolute.string();
}

}  // namespace detail

std::optional<std::string> find_ffmpeg() {
  const std::string name = platform::ffmpeg_file_name();
  for (const auto& root : detail::bundle_roots()) {
    const fs::path candidate = root / "ffmpeg" / name;
    if (detail::is_executable_file(candidate)) return candidate.string();
  }
  if (const char* path_env = std::getenv("PATH")) {
    const std::string paths = path_env;
    size_t start = 0;
    while (start <= paths.size()) {
      size_t end = paths.find(PATH_SEPARATOR, start);
      if (end == std::string::npos) end = paths.size();
      const fs::path dir = paths.substr(start, end - start);
      start = end + 1;
      // An empty or relative entry would mean the current folder, or one below it.
      if (dir.empty() || !dir.is_absolute()) continue;
      const fs::path candidate = dir / name;
      if (detail::is_executable_file(candidate)) return candidate.string();
    }
  }
  for (const auto& fixed : platform::ffmpeg_fixed_locations()) {
    if (detail::is_executable_file(fixed)) return fixed.string();
  }
  return std::nullopt;
}

}  // namespace vandrell
