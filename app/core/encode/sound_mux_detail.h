#pragma once
// Hooks into the sound mux for tests.

#include "media/media_index.h"

#include <filesystem>
#include <optional>
#include <vector>

namespace vandrell::detail {

// Where a file's streams lie (the first video stream, then every sound
// stream), none for a file that cannot be read. Tests put a stand-in for the
// file's own index in; null restores it.
using StreamLister = std::optional<std::vector<StreamSpan>> (*)(const std::filesystem::path& file);
void set_stream_lister(StreamLister lister);

}  // namespace vandrell::detail
