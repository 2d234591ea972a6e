#include "services/export_paths.h"

#include "services/settings.h"

#include <cerrno>
#include <cstdio>  // renameat2 and RENAME_NOREPLACE, where the C library has them
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vandrell {
namespace {

const std::map<std::string, std::string> EXPORT_EXT_OVERRIDE = {{".heic", ".jpg"}, {".heif", ".jpg"}};

// Any entry at all, a dangling link included; a path that cannot be examined is free.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

[[noreturn]] void fail(int code, const char* what, const fs::path& a, const fs::path& b) {
  throw fs::filesystem_error(what, a, b, std::error_code(code, std::generic_category()));
}

// Copies into a new file at `to`, created exclusively and never through a link.
void copy_exclusive(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail(errno, "cannot read the finished file", from, to);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    fail(e, "cannot create the export file", from, to);
  }
  int error = 0;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      done += w;
    }
    if (error) break;
  }
  if (!error && ::fsync(out) != 0) error = errno;
  if (::close(out) != 0 && !error) error = errno;
  ::close(in);
  if (error) {
    // Only our own half-written file goes; the name was free when we took it.
    ::unlink(to.c_str());
    fail(error, "cannot write the export file", from, to);
  }
  std::error_code ec;
  fs::remove(from, ec);
}

}  // namespace

fs::path default_export_path(const fs::path& source, const std::optional<fs::path>& export_dir,
                             const std::string& suffix) {
  const fs::path name = source.filename();
  const std::string stem = name.stem().string();
  const std::string ext = name.extension().string();
  const fs::path folder = export_dir && !export_dir->empty() ? *export_dir : source.parent_path();
  const auto override_it = EXPORT_EXT_OVERRIDE.find(lowercase_extension(name));
  const std::string target_ext = override_it != EXPORT_EXT_OVERRIDE.end() ? override_it->second : ext;

  fs::path candidate = folder / (stem + suffix + target_ext);
  for (long long counter = 2; entry_exists(candidate); ++counter) {
    candidate = folder / (stem + suffix + "_" + std::to_string(counter) + target_ext);
  }
  return candidate;
}

void move_into_place(const fs::path& from, const fs::path& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno == EEXIST) fail(EEXIST, "the export name is taken", from, to);
  const bool try_link = errno == EINVAL || errno == ENOSYS || errno == ENOTSUP;
  if (!try_link && errno != EXDEV) fail(errno, "cannot place the export file", from, to);
#else
  const bool try_link = true;
#endif
  if (try_link) {
    // link() never replaces and never follows a link standing at `to`.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return;
    }
    if (errno == EEXIST) fail(EEXIST, "the export name is taken", from, to);
    if (errno != EXDEV && errno != EPERM && errno != ENOTSUP) fail(errno, "cannot place the export file", from, to);
  }
  copy_exclusive(from, to);
}

fs::path publish_export(const fs::path& finished, const fs::path& source, const std::optional<fs::path>& export_dir,
                        const std::string& suffix) {
  for (int attempt = 0;; ++attempt) {
    const fs::path target = default_export_path(source, export_dir, suffix);
    try {
      move_into_place(finished, target);
      return target;
    } catch (const fs::filesystem_error& e) {
      if (e.code() != std::errc::file_exists || attempt >= 100) throw;
    }
  }
}

}  // namespace vandrell
