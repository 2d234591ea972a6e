#pragma once
// The files the program takes: photos and videos, told by their suffix.

#include <filesystem>
#include <set>
#include <string>

namespace vandrell {

extern const std::set<std::string> IMAGE_EXTENSIONS;
extern const std::set<std::string> VIDEO_EXTENSIONS;

// The extension with its ASCII letters in lower case (".JPG" -> ".jpg"),
// empty without one; what every suffix check compares.
std::string lowercase_extension(const std::filesystem::path& path);
bool is_image(const std::filesystem::path& path);
bool is_video(const std::filesystem::path& path);
bool is_supported(const std::filesystem::path& path);

}  // namespace vandrell
