#pragma once
// Photo files in and out: loading upright at full size or as a thumbnail,
// the source JPEG's own encoding, and saving with the metadata that may travel.
// Images are CV_8UC3 BGR.

#include "photo/photo_metadata.h"

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace vandrell {

// A photo file that cannot be read. The text is technical (English); callers
// show their own translated message and may append it as detail.
class ImageReadError : public std::runtime_error {
public:
  enum class Reason { unreadable_file, unknown_format, damaged, too_large, unsupported };
  ImageReadError(Reason reason, const std::string& message) : std::runtime_error(message), reason_(reason) {}
  Reason reason() const { return reason_; }

private:
  Reason reason_;
};

// A read given up because its caller cancelled it or the system asked the
// program to stop: nothing is wrong with the file, and nothing was read.
class ImageReadCancelled : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A photo file that cannot be written. The text is technical (English).
class ImageWriteError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
  ImageWriteError(const std::string& message, std::error_code cause) : std::runtime_error(message), cause_(cause) {}
  // `told`: why, in the user's words (translated, UTF-8), where neither the
  // folder nor the system is to blame.
  ImageWriteError(const std::string& message, std::error_code cause, std::string told)
      : std::runtime_error(message), cause_(cause), told_(std::move(told)) {}
  // The system's error behind it (no permission, a full disk, ...); empty
  // where the encoder itself failed.
  const std::error_code& cause() const { return cause_; }
  // What the user is told of it beside that the photo was not saved; empty:
  // the cause tells.
  const std::string& told() const { return told_; }

private:
  std::error_code cause_;
  std::string told_;
};

// What a read holds a photo's declared size against, before any pixel is
// decoded, and what may end it while the pixels are decoded.
struct PixelLimits {
  // The memory budget whose share the photo may take (platform/memory_budget.h);
  // none: this machine's.
  std::optional<unsigned long long> memory_budget{};
  // Told every declared size as it is checked, before any pixel is decoded
  // (so a test sees that a refusal came first). Empty: nobody.
  std::function<void(long long width, long long height)> on_check{};
  // Asked while the pixels are decoded, besides the system's stop signal
  // (which always ends the read): whether the caller has given up. Either
  // ends the read with ImageReadCancelled. Empty: never; any thread.
  std::function<bool()> cancelled{};
  // The size of the file whose pixels are read, which the decoder fills in:
  // every declared size is held against it (codecs::check_declared_pixels).
  std::optional<std::size_t> file_bytes{};
};

// The whole photo, upright (EXIF or XMP orientation applied). Throws
// ImageReadError, also for a photo whose size the machine's memory cannot
// process (the message names the size) and for one whose decoding would be
// work without end (a JPEG of more scans than any encoder writes, or whose
// first scan's data end before half of its declared rows); ImageReadCancelled when
// the limits' cancel or the system's stop signal ends the read.
cv::Mat load_image_bgr(const std::filesystem::path& path, const PixelLimits& limits = {});

// A photo as the export loads it: the image of load_image_bgr, and how many
// pages (TIFF) or frames (animated WebP) the file holds; only the first of
// them is in `image`.
struct LoadedPhoto {
  cv::Mat image;
  int pages = 1;
};
LoadedPhoto load_photo_bgr(const std::filesystem::path& path, const PixelLimits& limits = {});

// An upright image inside max_width x max_height, never enlarged; a JPEG is
// decoded at a reduced scale where that still leaves enough pixels.
// Throws as load_image_bgr does, std::invalid_argument for a box below 1 x 1.
cv::Mat load_thumbnail_bgr(const std::filesystem::path& path, int max_width, int max_height,
                           const PixelLimits& limits = {});

// Chroma subsampling codes: 0 = 4:4:4, 1 = 4:2:2, 2 = 4:2:0.
inline constexpr std::array<int, 3> KNOWN_SUBSAMPLING{0, 1, 2};

// A source JPEG's own encoding, for an export that stays about as large as
// its source. Empty, or tables plus optimise (and subsampling when known).
struct JpegEncoding {
  std::vector<std::array<uint16_t, 64>> qtables;  // by slot, natural order
  bool optimize = false;
  std::optional<int> subsampling;
  bool empty() const { return qtables.empty(); }
  bool operator==(const JpegEncoding&) const = default;
};

// Empty for anything that is no plain JPEG (a multi-picture file included)
// or cannot be read; never throws.
JpegEncoding read_jpeg_encoding(const std::filesystem::path& path);

// Writes `image` in the format of `path`'s suffix (.jpg/.jpeg, .png, .webp,
// .tif/.tiff). `quality` applies to JPEG and WebP; a non-empty `encoding`
// replaces it for JPEG. Metadata the writer refuses is dropped step by step;
// only a failure without any metadata throws ImageWriteError. The file appears
// whole or not at all. `source`, the photo the image came from, is never
// written over: a target that is the source file is refused.
void save_image_bgr(const cv::Mat& image, const std::filesystem::path& path, int quality = 95,
                    const std::optional<MetadataMap>& metadata = std::nullopt,
                    const std::optional<JpegEncoding>& encoding = std::nullopt,
                    const std::filesystem::path& source = {});

}  // namespace vandrell
