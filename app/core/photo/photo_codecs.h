#pragma once
// The image reader and writer: one thin wrapper per codec library (libjpeg,
// libpng, libwebp, libtiff, libheif) over bytes in memory. Errors of the
// libraries become ImageReadError / ImageWriteError here and nowhere else.

#include "photo/photo_io.h"
#include "photo/photo_metadata.h"

#include <opencv2/core.hpp>

#include <array>
#include <filesystem>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vandrell::codecs {

enum class PhotoFormat { unknown, jpeg, png, webp, tiff, heif };

// A path for messages, in UTF-8 on every system.
std::string display_path(const std::filesystem::path& path);

// The file's bytes. Throws ImageReadError(unreadable_file).
std::string read_photo_file(const std::filesystem::path& path);

// Recognised from the content, never from the suffix.
PhotoFormat sniff_format(std::string_view bytes);

// What a photo file carries besides its pixels.
struct PhotoFacts {
  PhotoFormat format = PhotoFormat::unknown;
  int width = 0;   // stored size (a HEIF photo: after its container's rotation)
  int height = 0;
  std::string icc;            // raw ICC profile
  std::string exif;           // TIFF-structured block without "Exif\0\0"
  bool exif_is_tiff_file = false;  // the block is the TIFF file itself
  bool container_oriented = false;  // HEIF: rotation and mirroring applied by the decoder
  std::string xmp;            // the format's XMP item (JPEG segment, WebP chunk, HEIF item)
  std::string png_text_xmp;   // PNG text entry "XML:com.adobe.xmp"
  std::string tiff_xmp;       // TIFF tag 700
  bool metadata_lost = false;  // the file holds a profile or packet that could not be read within bounds
  // JPEG only.
  std::vector<std::array<uint16_t, 64>> qtables;  // by slot, natural order
  std::vector<std::pair<int, int>> sampling;      // (h, v) per component
  bool multi_picture = false;  // an MPF index of more than one image, no gain map
  // Pages of a TIFF (previews and masks not counted), frames of an animated
  // WebP; only the first is decoded.
  int pages = 1;
};

// Pixels travel in BGR order end to end: every library here reads and writes
// it natively, which spares two passes over a large photo.
struct DecodedPhoto {
  cv::Mat bgr;  // CV_8UC3, as stored (orientation not yet applied)
  PhotoFacts facts;
};

// Throws ImageReadError.
PhotoFacts read_facts(std::string_view bytes, const PixelLimits& limits = {});
// `reduce_to` > 0 asks a JPEG for the largest 1/2, 1/4 or 1/8 scale whose
// sides both stay at least that long; other formats decode whole.
DecodedPhoto decode(std::string_view bytes, int reduce_to = 0, const PixelLimits& limits = {});

struct EncodeOptions {
  std::optional<int> quality;        // JPEG and WebP
  const JpegEncoding* encoding = nullptr;  // JPEG: the source's tables
};

// The whole file's bytes. Throws ImageWriteError.
std::string encode(const cv::Mat& bgr, PhotoFormat format, const EncodeOptions& options,
                   const detail::SaveItems& items);

// The decoded photo and the pipeline's full-size working copies of it (the
// anonymised result, an effect's scratch copy and its output, the encoded
// file): what processing a photo of this size takes at most.
inline constexpr long long PHOTO_PIPELINE_COPIES = 5;

// This machine's physical memory in bytes; 0 when the system does not tell.
unsigned long long physical_memory_bytes();

// Throws ImageReadError(too_large) naming the size when the photo and its
// working copies would not fit in `memory_bytes` (unless given, the share of
// the limits' memory budget one photo of those held at once may take,
// platform/memory_budget.h), or when a side does not fit an image array; call
// before allocating pixels. A header claiming billions of pixels is refused
// here, whatever the file's own size.
void check_pixel_count(long long width, long long height, const PixelLimits& limits);
void check_pixel_count(long long width, long long height, unsigned long long memory_bytes);

// What a file may make us decode, whatever its format: a picture may declare
// more pixels than DECLARED_PIXELS_CEILING (more than the largest screens
// and most cameras make) only where its file holds at least one byte for
// every MAX_PIXELS_PER_BYTE of them. No photo a camera writes comes near that
// (a few pixels a byte); a file of a few kilobytes that claims hundreds of
// millions of pixels (a flat colour, one tile named again and again, a small
// frame on a vast canvas) is damaged. Throws ImageReadError(damaged);
// check_pixel_count holds every declared size against it, after the memory
// budget, where the limits name the file's size (decode does).
inline constexpr double DECLARED_PIXELS_CEILING = 40e6;
inline constexpr double MAX_PIXELS_PER_BYTE = 200.0;
void check_declared_pixels(long long width, long long height, std::size_t file_bytes);

// Whether a read must end now: the system asked the program to stop, or the
// limits' caller gave up. Cheap enough to ask for every row.
bool read_cancelled(const PixelLimits& limits);

namespace jpeg {
PhotoFacts read_facts(std::string_view bytes);
DecodedPhoto decode(std::string_view bytes, int reduce_to, const PixelLimits& limits);
std::string encode(const cv::Mat& bgr, const EncodeOptions& options, const detail::SaveItems& items);
}  // namespace jpeg
namespace png {
PhotoFacts read_facts(std::string_view bytes, const PixelLimits& limits);
DecodedPhoto decode(std::string_view bytes, const PixelLimits& limits);
std::string encode(const cv::Mat& bgr, const detail::SaveItems& items);
}  // namespace png
namespace webp {
PhotoFacts read_facts(std::string_view bytes);
DecodedPhoto decode(std::string_view bytes, const PixelLimits& limits);
std::string encode(const cv::Mat& bgr, int quality, const detail::SaveItems& items);
}  // namespace webp
namespace tiff {
PhotoFacts read_facts(std::string_view bytes);
DecodedPhoto decode(std::string_view bytes, const PixelLimits& limits);
std::string encode(const cv::Mat& bgr, const detail::SaveItems& items);
}  // namespace tiff
namespace heif {
bool is_heif(std::string_view bytes);
PhotoFacts read_facts(std::string_view bytes);
DecodedPhoto decode(std::string_view bytes, const PixelLimits& limits);
}  // namespace heif

}  // namespace vandrell::codecs
