#pragma once
// What the video export needs to know of the platform's FFmpeg: the file name
// of its executable, the fixed places a Windows installation may keep it, and
// the system's own H.264 encoder (Media Foundation on Windows, where no such
// encoder exists FFmpeg's libx264 with options of comparable quality).

#include <filesystem>
#include <string>
#include <vector>

namespace vandrell::platform {

struct FfmpegEncoder {
  std::string name;                  // the FFmpeg encoder name
  std::vector<std::string> options;  // its options, in order, without "-c:v" and the name
};

// "ffmpeg.exe" on Windows, "ffmpeg" elsewhere.
std::string ffmpeg_file_name();

// The fixed fall-back locations, in order; none outside Windows.
std::vector<std::filesystem::path> ffmpeg_fixed_locations();

// The operating system's H.264 encoder for FFmpeg.
FfmpegEncoder system_h264_encoder();

}  // namespace vandrell::platform
