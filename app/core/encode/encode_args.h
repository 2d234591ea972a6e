#pragma once
// FFmpeg's command lines for encoding the frames this side hands it: what it
// is told of its input, the encoder, and how the picture is stored.

#include "media/media_index.h"

#include <string>
#include <vector>

namespace vandrell::detail {

// The output options that store frames of this size in `format` with the
// encoder `name`: the pixel format (4:4:4 for an odd size, which halved
// colour planes cannot fit), the pixels' shape, and for H.264 the fields and
// the colour tags. Square, progressive, untagged frames of an even size get
// "-pix_fmt yuv420p" alone.
std::vector<std::string> picture_args(const std::string& name, const PictureFormat& format, int width, int height);

// The complete command line for bare raw BGR frames on standard input, one
// every 1/fps; `picture` as picture_args gives it.
std::vector<std::string> ffmpeg_args(const std::string& ffmpeg, const std::vector<std::string>& encoder_args,
                                     double fps, int width, int height, const std::vector<std::string>& target,
                                     const std::vector<std::string>& picture = {"-pix_fmt", "yuv420p"});

// The command line for frames that carry their own times: raw video in NUT
// on standard input (timed_stream).
std::vector<std::string> ffmpeg_timed_args(const std::string& ffmpeg, const std::vector<std::string>& encoder_args,
                                           const std::vector<std::string>& target,
                                           const std::vector<std::string>& picture = {"-pix_fmt", "yuv420p"});

}  // namespace vandrell::detail
