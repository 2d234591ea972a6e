/*
 * Sorts paths into photos, videos and neither by looking up the lower-cased extension in two sets;
 * the file itself is never opened.
 */
#include "services/file_types.h"

namespace vandrell {

const std::set<std::string> IMAGE_EXTENSIONS = {".jpg", ".jpeg", ".png", ".webp",
                                                ".tif", ".tiff", ".heic", ".heif"};
const std::set<std::string> VIDEO_EXTENSIONS = {".mp4", ".mov", ".avi", ".mkv"};

std::string lowercase_extension(const std::filesystem::path& path) {
  // ASCII only: the locale must not change what a suffix is taken for.
  const std::u8string ext = path.extension().u8string();
  // Copies the UTF-8 bytes one by one into a plain string; bytes above 127 stay unchanged, since
  // the loop below touches A to Z alone.
  std::string suffix(ext.begin(), ext.end());
  for (char& c : suffix) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return suffix;
}

bool is_image(const std::filesystem::path& path) {
  return IMAGE_EXTENSIONS.count(lowercase_extension(path)) > 0;
}
bool is_video(const std::filesystem::path& path) {
  return VIDEO_EXTENSIONS.count(lowercase_extension(path)) > 0;
}
bool is_supported(const std::filesystem::path& path) { return is_image(path) || is_video(path); }

}  // namespace vandrell
