/*
 * Puts a finished file under its final name without overwriting another, and makes its contents
 * durable. A caller can rename directly; across file systems, where that reports
 * cross_device_link, create_unique_file and copy_durably can build a copy beside the target, to be
 * renamed in turn. Windows and POSIX have separate implementations, which both draw on NamePicker
 * and fail. Renaming and probing report error codes, creating and copying throw filesystem_error,
 * and the sync functions stay silent.
 */
#include "platform/file_place.h"

#include <random>
#include <string>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>  // renameat2 and RENAME_NOREPLACE, where the C library has them
#include <cstdlib>

#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vandrell::platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::error_code& code, const char* what, const fs::path& a, const fs::path& b = {}) {
  throw fs::filesystem_error(what, a, b, code);
}

// Names to try for a new file: the prefix and six random letters (ASCII, so
// the same on every system).
class NamePicker {
 public:
  // Seeded anew for each picker, so two processes working in one folder are unlikely to try the
  // same sequence of names.
  explicit NamePicker(std::string prefix) : prefix_(std::move(prefix)), pick_(std::random_device{}()) {}
  // Bounds the retries in create_unique_file, so a folder that keeps reporting taken names ends in
  // an error instead of an endless loop.
  static constexpr int ATTEMPTS = 100;
  std::string next() {
    static const char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = prefix_;
    // The array's size counts its terminating zero, so one is subtracted: 37 - 1 leaves indexes 0
    // to 35, and no zero byte can enter a name.
    for (int i = 0; i < 6; ++i) name += LETTERS[pick_() % (sizeof LETTERS - 1)];
    return name;
  }

 private:
  std::string prefix_;
  std::mt19937 pick_;
};

}  // namespace

#ifdef _WIN32

namespace {

// Must follow the failed call directly, since a later system call may replace the thread's last
// error.
std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

// Gives the two outcomes that callers tell apart the same generic codes as on POSIX; two Windows
// codes both mean a taken name. Other errors keep their system value and message.
std::error_code portable(const std::error_code& code) {
  switch (code.value()) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::make_error_code(std::errc::file_exists);
    case ERROR_NOT_SAME_DEVICE:
      return std::make_error_code(std::errc::cross_device_link);
    default:
      return code;
  }
}

// A handle closed by scope.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

}  // namespace

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken,
  // and without MOVEFILE_COPY_ALLOWED it never copies behind our back.
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
  return portable(last_error());
}

fs::path create_unique_file(const fs::path& folder, const std::string& prefix) {
  NamePicker names(prefix);
  for (int attempt = 0; attempt < NamePicker::ATTEMPTS; ++attempt) {
    const fs::path path = folder / names.next();
    // Not marked hidden: the attribute would stay with the export once renamed.
    Handle file{::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (file.h != INVALID_HANDLE_VALUE) return path;
    const auto code = portable(last_error());
    // Only a taken name is worth another try; a missing folder or denied access would fail the
    // same way each time.
    if (code != std::errc::file_exists) fail(code, "cannot create a file", path);
  }
  fail(std::make_error_code(std::errc::file_exists), "no free name", folder);
}

void copy_durably(const fs::path& from, const fs::path& to) {
  // Sharing for reading only keeps other programs from changing the source while it is copied.
  Handle in{::CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)};
  if (in.h == INVALID_HANDLE_VALUE) fail(last_error(), "cannot read the finished file", from, to);
  Handle out{::CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr)};
  if (out.h == INVALID_HANDLE_VALUE) fail(last_error(), "cannot write the copy", from, to);
  // One 64 KiB buffer per thread: it stays off the stack, and copies running in parallel do not
  // overwrite each other's data.
  static thread_local char buffer[1 << 16];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(in.h, buffer, sizeof buffer, &n, nullptr)) fail(last_error(), "cannot read the finished file", from);
    if (n == 0) break;
    DWORD written = 0;
    if (!::WriteFile(out.h, buffer, n, &written, nullptr) || written != n) {
      fail(last_error(), "cannot write the copy", from, to);
    }
  }
  // OPEN_EXISTING keeps the old length, so the file is cut at the write position. Copying 10 bytes
  // over a file of 25 would otherwise leave 15 old bytes at the end.
  if (!::SetEndOfFile(out.h)) fail(last_error(), "cannot write the copy", from, to);
  if (!::FlushFileBuffers(out.h)) fail(last_error(), "cannot flush the copy", from, to);
}

void sync_file(const fs::path& file) {
  // FlushFileBuffers needs a handle with write access, although nothing is written here.
  Handle h{::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr)};
  if (h.h != INVALID_HANDLE_VALUE) ::FlushFileBuffers(h.h);
}

// A folder's entries are written through by the move itself (MOVEFILE_WRITE_THROUGH).
void sync_folder(const fs::path&) {}

size_t name_max(const fs::path&) { return 255; }

size_t path_max() { return 32767; }

std::error_code folder_write_error(const fs::path& folder) {
  // Creation reports failure by throwing, so the exception is turned back into the error code this
  // function returns.
  try {
    const fs::path probe = create_unique_file(folder, ".vandrell-check-");
    ::DeleteFileW(probe.c_str());
    return {};
  } catch (const fs::filesystem_error& e) {
    return e.code();
  }
}

#else

namespace {

std::error_code code_of(int e) { return {e, std::generic_category()}; }

// Closed by scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Tries three ways in turn: a rename with the no-replace flag, a hard link followed by removing
// the old name, and a rename over a placeholder. A later way is reached only when the error says
// that the earlier one is not supported; a taken name or another file system ends the attempt at
// once.
std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  int e = 0;
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  e = errno;
  if (e == EEXIST) return std::make_error_code(std::errc::file_exists);
  if (e == EXDEV) return std::make_error_code(std::errc::cross_device_link);
  // These errors can mean that the kernel or the file system lacks the flag, so they lead on to
  // link(); others are final.
  if (e != EINVAL && e != ENOSYS && e != ENOTSUP && e != EOPNOTSUPP) return code_of(e);
#endif
  // link() never replaces and never follows a link standing at `to`.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return {};
  }
  e = errno;
  if (e == EEXIST) return std::make_error_code(std::errc::file_exists);
  if (e == EXDEV) return std::make_error_code(std::errc::cross_device_link);
  if (e != EPERM && e != ENOTSUP && e != EOPNOTSUPP && e != EMLINK) return code_of(e);
  // Neither (a file system without hard links): the name is held by an
  // empty file of ours first, which the rename then replaces in one step.
  {
    // O_EXCL makes checking and claiming the name a single step. The inner scope closes the
    // descriptor before the rename.
    Fd held{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (held.fd < 0) {
      e = errno;
      return e == EEXIST ? std::make_error_code(std::errc::file_exists) : code_of(e);
    }
  }
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  // Saved before the placeholder is removed, because unlink may change errno.
  e = errno;
  ::unlink(to.c_str());
  return e == EXDEV ? std::make_error_code(std::errc::cross_device_link) : code_of(e);
}

fs::path create_unique_file(const fs::path& folder, const std::string& prefix) {
  NamePicker names(prefix);
  for (int attempt = 0; attempt < NamePicker::ATTEMPTS; ++attempt) {
    const fs::path path = folder / names.next();
    // The mode a file made by any program gets (mkstemp's 0600 would stay
    // with the export once it is renamed).
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    // EEXIST leads to the next name; other errors would not go away with a different one.
    if (errno != EEXIST) fail(code_of(errno), "cannot create a file", path);
  }
  fail(std::make_error_code(std::errc::file_exists), "no free name", folder);
}

void copy_durably(const fs::path& from, const fs::path& to) {
  Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) fail(code_of(errno), "cannot read the finished file", from, to);
  // There is no O_CREAT, so the target must exist already, and O_NOFOLLOW refuses a link in its
  // place. O_TRUNC drops the old contents before the first write.
  Fd out{::open(to.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC)};
  if (out.fd < 0) fail(code_of(errno), "cannot write the copy", from, to);
  static thread_local char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the call before it read anything, so the same read is repeated.
      if (errno == EINTR) continue;
      fail(code_of(errno), "cannot read the finished file", from, to);
    }
    // write may take less than it was given: if 40000 of 65536 bytes go out, the next round sends
    // the remaining 25536 from offset 40000.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.fd, buffer + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        fail(code_of(errno), "cannot write the copy", from, to);
      }
      done += w;
    }
  }
  if (::fsync(out.fd) != 0) fail(code_of(errno), "cannot flush the copy", from, to);
  // close can still report a write error, so its result is checked. The guard gives up the
  // descriptor first; otherwise its destructor would close the number again, perhaps after another
  // thread had reused it.
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) fail(code_of(errno), "cannot write the copy", from, to);
}

void sync_file(const fs::path& file) {
  Fd fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd >= 0) ::fsync(fd.fd);
}

void sync_folder(const fs::path& folder) {
  // An empty path, as the parent of a bare file name gives, stands for the current folder.
  Fd fd{::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (fd.fd >= 0) ::fsync(fd.fd);
}

size_t name_max(const fs::path& folder) {
  errno = 0;
  const long limit = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  // pathconf returns -1 both on failure and when there is no fixed limit; both fall back to 255.
  return limit > 0 ? static_cast<size_t>(limit) : 255;
}

size_t path_max() { return PATH_MAX; }

std::error_code folder_write_error(const fs::path& folder) {
  // mkostemp writes the chosen characters over the six X's, so the name must be a modifiable
  // string, and it then holds the name to remove.
  std::string name = (folder / ".vandrell-check-XXXXXX").string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return code_of(errno);
  ::close(fd);
  ::unlink(name.c_str());
  return {};
}

#endif

}  // namespace vandrell::platform
