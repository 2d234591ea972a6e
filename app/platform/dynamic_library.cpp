/*
 * Builds a module's file name for the platform, then maps a library into the process and resolves
 * one symbol in it, turning loader failures into LibraryLoadError.
 */
#include "platform/dynamic_library.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace vandrell::platform {

std::string module_file_name(const std::string& stem) {
#ifdef _WIN32
  return stem + ".dll";
#else
  return "lib" + stem + ".so";
#endif
}

void* load_library_symbol(const std::filesystem::path& path, const char* symbol) {
  // A bare file name would send the loader through its own search paths, so it is refused before
  // loading.
  if (!path.is_absolute()) throw LibraryLoadError("not an absolute path: " + path.string());
#ifdef _WIN32
  // Dependencies are looked for beside the library itself, not in the current folder.
  HMODULE handle = LoadLibraryExW(path.wstring().c_str(), nullptr,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!handle) throw LibraryLoadError("cannot load " + path.string());
  void* address = reinterpret_cast<void*>(GetProcAddress(handle, symbol));
  if (!address) throw LibraryLoadError(std::string("missing ") + symbol + " in " + path.string());
  return address;
#else
  // RTLD_NOW makes unresolved functions fail here rather than at their first call; RTLD_LOCAL
  // keeps the library's symbols from later loaded ones.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    throw LibraryLoadError(why ? why : "cannot load " + path.string());
  }
  dlerror();
  void* address = dlsym(handle, symbol);
  if (!address) throw LibraryLoadError(std::string("missing ") + symbol + " in " + path.string());
  return address;
#endif
}

}  // namespace vandrell::platform
