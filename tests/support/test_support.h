#pragma once
// Helpers shared by the tests: where the real models and photos are, and
// temporary folders.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace vandrell::testing {

// The shared folder with models/ and testdata/ (VANDRELL_SHARED_DIR, else the
// value CMake was configured with).
std::filesystem::path shared_dir();

// The path below the shared folder, or nullopt when it is not there.
std::optional<std::filesystem::path> shared_file(const std::string& relative);

// The build folder (for the probe and the runtime files laid out there).
std::filesystem::path build_dir();

// Runs a command line through /bin/sh (tests only: fixtures made with
// ffmpeg, exiftool and the like). Returns the exit status; output goes to `output`.
int run_command(const std::string& command, std::string* output = nullptr);

// What process `pid` holds in memory, in bytes (from /proc); 0 when the
// system does not tell. A test sees from it that a long read is under way.
long long resident_bytes(long long pid);

}  // namespace vandrell::testing

// Skips the running test with a message when a shared file is missing.
#define VANDRELL_REQUIRE_SHARED(var, relative)                                    \
  const auto var##_opt = ::vandrell::testing::shared_file(relative);              \
  if (!var##_opt) GTEST_SKIP() << "needs " << (relative) << " under "             \
                               << ::vandrell::testing::shared_dir() << " (set VANDRELL_SHARED_DIR)"; \
  const std::filesystem::path var = *var##_opt

// AddressSanitizer refuses OpenVINO's CPU plug-in: its threading helper
// (libtbbbind) is opened with RTLD_DEEPBIND and the process aborts. Cases that
// infer on that plug-in skip in an address-sanitized build.
#if defined(__SANITIZE_ADDRESS__)
#define VANDRELL_ADDRESS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANDRELL_ADDRESS_SANITIZED 1
#endif
#endif

#ifdef VANDRELL_ADDRESS_SANITIZED
#define VANDRELL_REQUIRE_OPENVINO_CPU() \
  GTEST_SKIP() << "OpenVINO's CPU plug-in does not load under AddressSanitizer (RTLD_DEEPBIND)"
#else
#define VANDRELL_REQUIRE_OPENVINO_CPU() static_cast<void>(0)
#endif
