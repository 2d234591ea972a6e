#pragma once
// The EXIF block of a photo: its orientation, its tags, and the edited copy
// that an export may carry (orientation, maker note and embedded preview
// removed). Blocks are TIFF-structured bytes without the "Exif\0\0" prefix.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vandrell::exif {

inline constexpr uint16_t TAG_ORIENTATION = 274;
inline constexpr uint16_t TAG_MAKER_NOTE = 0x927C;

// The APP1 signature that precedes an EXIF block in a JPEG, and that the
// metadata map keeps in front of the block.
inline constexpr std::string_view EXIF_HEADER{"Exif\0\0", 6};

enum class Directory { ifd0, exif, gps, interop };

struct TagRef {
  Directory directory;
  uint16_t tag;
};

// What the first directory and its sub-directories hold.
struct Summary {
  int ifd0_tags = 0;                   // entries of IFD0, pointer tags included
  std::optional<long long> orientation;  // tag 274 of IFD0, when it holds a number
  bool has_ifd1 = false;
  std::vector<TagRef> tags;            // every readable tag, by directory
};

// nullopt when the bytes are no TIFF-structured block.
std::optional<Summary> inspect(std::string_view block);

// The value of `tag` in the first directory as a number (first element),
// nullopt when absent or not numeric. For the MPF index of a JPEG too.
std::optional<long long> ifd0_number(std::string_view block, uint16_t tag);

struct RebuildOptions {
  // The block is a whole TIFF file: drop the tags that describe its stored
  // pixels (strips, tiles, samples) and what travels separately (ICC, XMP).
  bool tiff_file = false;
};

// "Exif\0\0" + TIFF block: IFD0 without the orientation, the Exif
// sub-directory (with Interoperability) without the maker note, the GPS
// sub-directory; no IFD1, no preview image, and none of the tags that can
// carry a picture (XMP, Photoshop's image resources and layer data). Every other value unchanged.
// nullopt when the block cannot be read.
std::optional<std::string> rebuild_for_export(std::string_view block, const RebuildOptions& options = {});

// For a TIFF target, whose own first directory the writer makes: the text
// tags of the block's IFD0 (Make, Model, DateTime, ...) and its Exif (with
// Interoperability) and GPS sub-directories laid out to sit at byte `base`
// of a file in the block's byte order.
struct TiffParts {
  bool little = true;
  std::vector<std::pair<uint16_t, std::string>> text_tags;
  std::string sub_directories;  // empty when there are none
  uint32_t exif_offset = 0;     // 0: no Exif sub-directory
  uint32_t gps_offset = 0;      // 0: no GPS sub-directory
};
std::optional<TiffParts> tiff_parts(std::string_view block, uint32_t base);

// A readable name of a tag ("Make", "GPSLatitude"), or "0x1234" when unknown.
std::string tag_name(Directory directory, uint16_t tag);

namespace detail {
// The block as libexif rewrites it, or nullopt where libexif cannot keep
// every value (blocks beyond its 64 KiB window, whole TIFF files).
std::optional<std::string> rebuild_with_libexif(std::string_view block);
// The same edit by our own small IFD writer.
std::optional<std::string> rebuild_with_ifd_writer(std::string_view block, const RebuildOptions& options);
}  // namespace detail

}  // namespace vandrell::exif
