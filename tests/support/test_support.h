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

}  // namespace vandrell::testing

// Skips the running test with a message when a shared file is missing.
#define VANDRELL_REQUIRE_SHARED(var, relative)                                    \
  const auto var##_opt = ::vandrell::testing::shared_file(relative);              \
  if (!var##_opt) GTEST_SKIP() << "needs " << (relative) << " under "             \
                               << ::vandrell::testing::shared_dir() << " (set VANDRELL_SHARED_DIR)"; \
  const std::filesystem::path var = *var##_opt
