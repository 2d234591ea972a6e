#pragma once
// Opening a shared library of our own at run time, so that an inference
// runtime is loaded only when the engine that needs it is built.

#include <filesystem>
#include <stdexcept>
#include <string>

namespace vandrell::platform {

class LibraryLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file name of a loadable module called `stem` on this system
// ("libSTEM.so" here, "STEM.dll" on Windows).
std::string module_file_name(const std::string& stem);

// Opens the library at an absolute path (never searched for on the system's
// library path) and returns the address of `symbol` in it. The library stays
// loaded for the rest of the process. Throws LibraryLoadError with the
// loader's message.
void* load_library_symbol(const std::filesystem::path& path, const char* symbol);

}  // namespace vandrell::platform
