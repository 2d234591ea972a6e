#pragma once
// Hooks into the placing of exports for tests.

#include <filesystem>
#include <functional>

namespace vandrell::detail {

// The copy step of a placing across file systems: fills the existing file
// `to` with the bytes of `from`, durably, or throws. Tests stand in one that
// fails midway; an empty step restores the real one.
using CopyStep = std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>;
void set_copy_step(CopyStep step);

}  // namespace vandrell::detail
