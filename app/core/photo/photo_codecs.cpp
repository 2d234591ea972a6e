/*
 * Reads a photo file into memory, tells its format from its leading bytes rather than its name,
 * and hands the work to the codec of that format. decode copies the caller's limits, adds the
 * file's size to them and passes them on, so that check_pixel_count can hold a declared size
 * against both memory and file before pixels are made. Reading problems leave as ImageReadError
 * with a reason, and a format without a writer as ImageWriteError. No state is kept between calls.
 */
#include "photo/photo_codecs.h"

#include "platform/memory_budget.h"
#include "platform/stop_signals.h"

#include <climits>
#include <cstdio>
#include <fstream>


namespace vandrell::codecs {

// The UTF-8 units are copied one by one, since char8_t text does not convert to std::string by
// itself. Unlike path.string(), this does not depend on the system's code page.
std::string display_path(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string read_photo_file(const std::filesystem::path& path) {
  // With an error code the query returns false instead of throwing, so a missing file, a folder
  // and an unreachable path all end in the same ImageReadError.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec))
    throw ImageReadError(ImageReadError::Reason::unreadable_file, "no such file: " + display_path(path));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ImageReadError(ImageReadError::Reason::unreadable_file, "cannot open file: " + display_path(path));
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // tellg answers -1 on failure, which the cast to size_t below would turn into an enormous
  // length.
  if (size < 0) throw ImageReadError(ImageReadError::Reason::unreadable_file, "cannot read file: " + display_path(path));
  std::string bytes(static_cast<size_t>(size), '\0');
  in.seekg(0);
  // An empty file is no error here: it gives an empty string, which sniff_format then calls
  // unknown. A file that shrank since it was measured fails, because read wants all `size` bytes.
  if (size > 0 && !in.read(bytes.data(), size))
    throw ImageReadError(ImageReadError::Reason::unreadable_file, "cannot read file: " + display_path(path));
  return bytes;
}

PhotoFormat sniff_format(std::string_view b) {
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return PhotoFormat::jpeg;
  if (b.size() >= 8 && b.substr(0, 8) == "\x89PNG\r\n\x1A\n") return PhotoFormat::png;
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return PhotoFormat::webp;
  if (b.size() >= 4) {
    const auto head = b.substr(0, 4);
    // The length is given because these signatures contain a zero byte: as a plain literal,
    // "II*\0" would end after three characters and never equal the four of `head`. The "+" forms
    // are BigTIFF.
    if (head == std::string_view("II*\0", 4) || head == std::string_view("MM\0*", 4) ||
        head == std::string_view("II+\0", 4) || head == std::string_view("MM\0+", 4))
      return PhotoFormat::tiff;
  }
  if (heif::is_heif(b)) return PhotoFormat::heif;
  return PhotoFormat::unknown;
}

unsigned long long physical_memory_bytes() { return platform::physical_memory_bytes(); }

namespace {

// Assumed when the system does not tell its memory: a small laptop's.
constexpr unsigned long long FALLBACK_MEMORY = 8ULL << 30;

// Decimal gigabytes: 8ULL << 30 bytes is shown as "8.6 GB".
std::string gigabytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
  return text;
}

}  // namespace

void check_pixel_count(long long width, long long height, const PixelLimits& limits) {
  // Told before either check can throw, so the callback also learns of sizes that are then
  // refused.
  if (limits.on_check) limits.on_check(width, height);
  check_pixel_count(width, height,
                    platform::photo_memory_share(limits.memory_budget.value_or(platform::memory_budget_bytes())));
  // What the machine could hold may still be far more than the file can describe.
  if (limits.file_bytes) check_declared_pixels(width, height, *limits.file_bytes);
}

// Counts three bytes a pixel for each pipeline copy: 6000 x 4000 pixels take 72 MB a copy. A need
// equal to the memory still passes.
void check_pixel_count(long long width, long long height, unsigned long long memory_bytes) {
  if (width <= 0 || height <= 0)
    throw ImageReadError(ImageReadError::Reason::damaged, "image has no pixels");
  const std::string size = std::to_string(width) + " x " + std::to_string(height) + " pixels";
  // Each side must fit the array's int.
  if (width > INT_MAX || height > INT_MAX)
    throw ImageReadError(ImageReadError::Reason::too_large, "image of " + size + " is too large to be opened");
  if (memory_bytes == 0) memory_bytes = FALLBACK_MEMORY;
  // In floating point: the product of two int sides and the copies can pass 64 bits.
  const double needed = double(width) * double(height) * 3.0 * double(PHOTO_PIPELINE_COPIES);
  if (needed > double(memory_bytes))
    throw ImageReadError(ImageReadError::Reason::too_large,
                         "image of " + size + " needs about " + gigabytes(needed) +
                             " of memory to be processed; this computer has " + gigabytes(double(memory_bytes)) +
                             " for it");
}

void check_declared_pixels(long long width, long long height, std::size_t file_bytes) {
  // Negative sides count as zero; otherwise two of them would multiply to a positive area.
  const double pixels = double(std::max(0LL, width)) * double(std::max(0LL, height));
  // Both bounds must be passed: a small picture may compress to almost nothing, and a huge one is
  // fine when the file has bytes enough for it.
  if (pixels > DECLARED_PIXELS_CEILING && pixels > MAX_PIXELS_PER_BYTE * double(file_bytes)) {
    throw ImageReadError(ImageReadError::Reason::damaged,
                         std::to_string(width) + " x " + std::to_string(height) + " pixels declared in " +
                             std::to_string(file_bytes) + " bytes");
  }
}

bool read_cancelled(const PixelLimits& limits) {
  return platform::stop_signal() != 0 || (limits.cancelled && limits.cancelled());
}

namespace {
[[noreturn]] void unknown_format() {
  throw ImageReadError(ImageReadError::Reason::unknown_format, "cannot identify image file");
}
}  // namespace

PhotoFacts read_facts(std::string_view bytes, const PixelLimits& limits) {
  switch (sniff_format(bytes)) {
    case PhotoFormat::jpeg: return jpeg::read_facts(bytes);
    case PhotoFormat::png: return png::read_facts(bytes, limits);
    case PhotoFormat::webp: return webp::read_facts(bytes);
    case PhotoFormat::tiff: return tiff::read_facts(bytes);
    case PhotoFormat::heif: return heif::read_facts(bytes);
    case PhotoFormat::unknown: break;
  }
  unknown_format();
}

DecodedPhoto decode(std::string_view bytes, int reduce_to, const PixelLimits& given) {
  // Every size a codec declares is held against the file's bytes as it is
  // checked (check_pixel_count), before the codec decodes a pixel: one rule
  // for every format.
  PixelLimits limits = given;
  // Replaces any file size the caller set.
  limits.file_bytes = bytes.size();
  DecodedPhoto photo;
  switch (sniff_format(bytes)) {
    case PhotoFormat::jpeg: photo = jpeg::decode(bytes, reduce_to, limits); break;
    case PhotoFormat::png: photo = png::decode(bytes, limits); break;
    case PhotoFormat::webp: photo = webp::decode(bytes, limits); break;
    case PhotoFormat::tiff: photo = tiff::decode(bytes, limits); break;
    case PhotoFormat::heif: photo = heif::decode(bytes, limits); break;
    case PhotoFormat::unknown: unknown_format();
  }
  // Callers may rely on three 8-bit channels; any other layout from a codec is refused as damaged.
  if (photo.bgr.empty() || photo.bgr.type() != CV_8UC3)
    throw ImageReadError(ImageReadError::Reason::damaged, "image decoded to no pixels");
  return photo;
}

std::string encode(const cv::Mat& bgr, PhotoFormat format, const EncodeOptions& options, const detail::SaveItems& items) {
  switch (format) {
    case PhotoFormat::jpeg: return jpeg::encode(bgr, options, items);
    case PhotoFormat::png: return png::encode(bgr, items);
    case PhotoFormat::webp: return webp::encode(bgr, options.quality.value_or(95), items);
    case PhotoFormat::tiff: return tiff::encode(bgr, items);
    // HEIF can be read but not written, so it ends in the same error as an unknown format.
    case PhotoFormat::heif:
    case PhotoFormat::unknown: break;
  }
  throw ImageWriteError("no writer for this file type");
}

}  // namespace vandrell::codecs
