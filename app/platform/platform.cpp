#include "platform/platform.h"

#include <QFile>

#include <system_error>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#ifdef _WIN32
#include <windows.h>
#include <appmodel.h>
#include <shobjidl.h>
#endif

namespace vandrell::platform {

void set_app_user_model_id(const QString& id) {
#ifdef _WIN32
  try {
    SetCurrentProcessExplicitAppUserModelID(reinterpret_cast<const wchar_t*>(id.utf16()));
  } catch (...) {
  }
#else
  (void)id;  // No taskbar grouping by identity on this desktop.
#endif
}

bool has_package_identity() {
#ifdef _WIN32
  using Fn = LONG(WINAPI*)(UINT32*, PWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return false;
  auto fn = reinterpret_cast<Fn>(GetProcAddress(kernel, "GetCurrentPackageFullName"));
  if (!fn) return false;
  UINT32 length = 0;
  const LONG rc = fn(&length, nullptr);
  return rc != APPMODEL_ERROR_NO_PACKAGE;
#else
  return false;
#endif
}

std::filesystem::path executable_dir() {
  std::error_code ec;
#ifdef _WIN32
  wchar_t buffer[32768];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
  std::filesystem::path exe(std::wstring(buffer, n));
#else
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) exe = std::filesystem::current_path(ec) / "vandrell";
#endif
  auto canonical = std::filesystem::weakly_canonical(exe, ec);
  return (ec ? exe : canonical).parent_path();
}

void use_one_memory_pool() {
#if defined(__GLIBC__)
  // By default glibc gives threads pools of their own, up to eight per core.
  // A batch export's threads are new for every export and take whichever
  // pools earlier threads left, where photos and network buffers stay after
  // their thread ends: return_free_memory cannot shrink the top of any pool
  // but the first, so resident memory rose and swung from export to export.
  // One pool is given back whole, at no measurable cost in speed.
  mallopt(M_ARENA_MAX, 1);
#endif
}

void return_free_memory() {
#if defined(__GLIBC__)
  // Threads that freed large buffers leave them spread over the allocator's
  // arenas, where they stay counted against the process.
  malloc_trim(0);
#endif
}

std::filesystem::path to_path(const QString& text) {
#ifdef _WIN32
  return std::filesystem::path(text.toStdWString());
#else
  return std::filesystem::path(QFile::encodeName(text).toStdString());
#endif
}

QString from_path(const std::filesystem::path& path) {
#ifdef _WIN32
  return QString::fromStdWString(path.wstring());
#else
  return QFile::decodeName(QByteArray::fromStdString(path.string()));
#endif
}

bool name_survives(const std::filesystem::path& path) { return to_path(from_path(path)) == path; }

}  // namespace vandrell::platform
