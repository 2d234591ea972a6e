#pragma once
// What tests need to know of the working folders.

namespace vandrell::detail {

// The marker's file name inside a working folder: "<pid> <start time>\n".
inline constexpr const char* OWNER_MARKER = ".owner";

}  // namespace vandrell::detail
