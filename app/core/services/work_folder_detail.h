#pragma once
// What tests need to know of the working folders.

namespace vandrell::detail {

// The marker's file name inside a working folder: "<pid> <start time> <host>
// <boot>\n", "-" for what is unknown (an earlier version wrote the first two).
inline constexpr const char* OWNER_MARKER = ".owner";

// The note of a working folder naming the staging folders its finished file
// is copied into: their paths, each ended by a NUL.
inline constexpr const char* STAGED_NOTE = ".staged";

}  // namespace vandrell::detail
