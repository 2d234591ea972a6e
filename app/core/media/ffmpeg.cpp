#include "media/ffmpeg.h"

#include "media/child_process.h"
#include "platform/media_tools.h"
#include "platform/platform.h"
#include "services/app_identity.h"

#include <algorithm>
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

std::chrono::milliseconds run_time_limit(const RunLimit& limit, std::uintmax_t bytes) {
  const double megabytes = static_cast<double>(bytes) / (1024.0 * 1024.0);
  const double ms = static_cast<double>(limit.base.count()) + static_cast<double>(limit.per_mb.count()) * megabytes;
  // A day at most: beyond that the clock's arithmetic is all that is left to fear.
  return std::chrono::milliseconds(static_cast<long long>(std::clamp(ms, 0.0, 86400000.0)));
}

std::uintmax_t file_arg_bytes(const std::vector<std::string>& args) {
  std::uintmax_t bytes = 0;
  for (const std::string& arg : args) {
    if (arg.rfind("file:", 0) != 0) continue;
    std::error_code ec;
    const fs::path path = arg.substr(5);
    if (!fs::is_regular_file(path, ec)) continue;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (!ec) bytes += size;
  }
  return bytes;
}

CompletedRun run_hidden(const std::vector<std::string>& args, const RunLimit& limit) {
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + run_time_limit(limit, file_arg_bytes(args));
  // Standard output is discarded (FFmpeg writes its file, not to stdout), so
  // only the error pipe needs draining; /dev/null as input keeps FFmpeg from
  // ever waiting for a key press. The child object kills and reaps a child
  // left running on every way out.
  ChildProcess child(args, ChildInput::Null, ChildOutput::null(), ChildOutput::pipe());
  CompletedRun run;
  const auto slice = std::chrono::milliseconds(50);
  bool error_open = true;
  for (;;) {
    if (error_open) error_open = child.read_error(run.stderr_bytes, slice);
    // Error output closed early (the child closed it): the exit is waited for in slices.
    if (auto status = child.wait_for(error_open ? std::chrono::milliseconds(0) : slice)) {
      if (error_open) {
        while (child.read_error(run.stderr_bytes, slice)) {
          if (ChildCancelScope::cancelled(started)) throw ChildRunStopped(ChildRunStopped::Cause::cancelled);
          if (std::chrono::steady_clock::now() >= deadline) break;
        }
      }
      run.returncode = *status;
      return run;
    }
    if (ChildCancelScope::cancelled(started)) throw ChildRunStopped(ChildRunStopped::Cause::cancelled);
    if (std::chrono::steady_clock::now() >= deadline) throw ChildRunStopped(ChildRunStopped::Cause::time_limit);
  }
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
