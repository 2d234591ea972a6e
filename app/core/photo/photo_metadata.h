#pragma once
// Which metadata of a source photo an exported copy carries, and in which
// form: the RGB colour profile and the 360-degree values always, capture data
// (EXIF, the XMP packet) only when the caller asks for them.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vandrell {

// Text keys to byte strings; at most the four keys below, each non-empty.
using MetadataMap = std::map<std::string, std::string>;

inline constexpr const char* META_ICC_PROFILE = "icc_profile";
inline constexpr const char* META_EXIF = "exif";
inline constexpr const char* META_XMP = "xmp";
inline constexpr const char* META_PANORAMA_XMP = "panorama_xmp";

inline constexpr const char* GPANO_NS = "http://ns.google.com/photos/1.0/panorama/";

// What of the photo at `path` may travel into an export. `capture`: whether
// capture data (location, time, camera; the XMP packet) travel too. None
// where the file or its metadata cannot be read; never throws.
std::optional<MetadataMap> try_read_image_metadata(const std::filesystem::path& path, bool capture);

// The same, empty where it cannot be read: an export then carries nothing.
MetadataMap read_image_metadata(const std::filesystem::path& path, bool capture);

// The 360-degree values of an XMP packet rebuilt into a packet of their own,
// or nullopt when the packet describes no 360-degree photo.
std::optional<std::string> panorama_xmp(std::string_view xmp);

namespace codecs {
struct PhotoFacts;
}

namespace detail {

extern const std::set<std::string> ICC_SUFFIXES;
extern const std::set<std::string> EXIF_SUFFIXES;
extern const std::set<std::string> XMP_SUFFIXES;
inline constexpr const char* PNG_XMP_KEY = "XML:com.adobe.xmp";

// What the image writer stores for one target; an empty string stores nothing.
struct SaveItems {
  std::string icc_profile;
  std::string exif;          // "Exif\0\0" and the TIFF-structured block
  std::string xmp;           // the packet for a JPEG segment or a WebP chunk
  std::string png_itxt_xmp;  // the packet as valid UTF-8, for an uncompressed iTXt chunk
  std::string tiff_xmp;      // the packet for TIFF tag 700
  bool empty() const {
    return icc_profile.empty() && exif.empty() && xmp.empty() && png_itxt_xmp.empty() && tiff_xmp.empty();
  }
  bool operator==(const SaveItems&) const = default;
};

// `suffix`: lower case with its dot. "panorama_xmp" is never read here.
SaveItems metadata_save_args(const std::string& suffix, const MetadataMap& metadata);

// The photo's XMP packet: the format's own item, else the PNG text entry,
// else TIFF tag 700.
std::optional<std::string> raw_xmp(const codecs::PhotoFacts& facts);

// The orientation value as loading takes it: EXIF tag 274 (-1 when it holds no
// number), else the digit of the XMP tiff:Orientation; nullopt when neither.
// A HEIF photo, already turned by its decoder, counts as 1.
std::optional<long long> orientation_value(const codecs::PhotoFacts& facts);

// The packet as capture data may carry it: tiff:Orientation set to 1 (the
// pixels are upright already) and the embedded thumbnails removed.
std::string capture_xmp(std::string_view packet);

}  // namespace detail
}  // namespace vandrell
