#pragma once
// Whether an FFmpeg encoder works on this machine for frames of one size:
// tried on a few black frames before an export; an encoder that worked is
// remembered for the life of the process.

#include "media/media_index.h"

#include <chrono>
#include <string>
#include <vector>

namespace vandrell::detail {

// Whether `name` encodes frames of this size stored in `format`, with the
// very output options of the export. A success is remembered per (ffmpeg,
// name, width, height, those options) for the life of the process; a failure
// is not, and the next call probes again.
bool encoder_works(const std::string& ffmpeg, const std::string& name, const std::vector<std::string>& encoder_args,
                   int width, int height, std::chrono::milliseconds timeout = std::chrono::milliseconds(30000),
                   const PictureFormat& format = {});

}  // namespace vandrell::detail
