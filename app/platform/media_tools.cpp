/*
 * Picks FFmpeg's file name, fall-back paths and H.264 encoder settings by platform at compile
 * time.
 */
#include "platform/media_tools.h"

namespace vandrell::platform {

std::string ffmpeg_file_name() {
#ifdef _WIN32
  return "ffmpeg.exe";
#else
  return "ffmpeg";
#endif
}

std::vector<std::filesystem::path> ffmpeg_fixed_locations() {
#ifdef _WIN32
  // Both spellings: the folder's case differs between common installations.
  return {std::filesystem::path(L"C:\\FFMPEG\\bin\\ffmpeg.exe"), std::filesystem::path(L"C:\\ffmpeg\\bin\\ffmpeg.exe")};
#else
  return {};
#endif
}

FfmpegEncoder system_h264_encoder() {
#ifdef _WIN32
  return {"h264_mf", {"-rate_control", "quality", "-quality", "75"}};
#else
  // Each option and its value are separate entries, such as "-crf" and then "23".
  return {"libx264", {"-preset", "veryfast", "-crf", "23"}};
#endif
}

}  // namespace vandrell::platform
