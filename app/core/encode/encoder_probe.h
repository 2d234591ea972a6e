#pragma once
// Whether an FFmpeg encoder works on this machine for frames of one size:
// tried once on a few black frames before an export, remembered for the
// life of the process.

#include "media/media_index.h"

#include <chrono>
#include <string>
#include <vector>

namespace vandrell::detail {

// Whether `name` encodes frames of this size stored in `format`, with the
// very output options of the export; remembered per (ffmpeg, name, width,
// height, those options) for the life of the process, failures included.
bool encoder_works(const std::string& ffmpeg, const std::string& name, const std::vector<std::string>& encoder_args,
                   int width, int height, std::chrono::milliseconds timeout = std::chrono::milliseconds(30000),
                   const PictureFormat& format = {});

}  // namespace vandrell::detail
