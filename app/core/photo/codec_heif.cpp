// HEIC and HEIF through libheif (reading only): the primary image with its
// container's rotation and mirroring applied, its ICC profile, EXIF and XMP items.
#include "photo/exif_block.h"
#include "photo/photo_codecs.h"

#include <libheif/heif.h>

#include <opencv2/imgproc.hpp>

#include <cstring>
#include <memory>
#include <mutex>

namespace vandrell::codecs::heif {
namespace {

// Registered once; when it fails, HEIF photos fail to open, nothing else.
bool heif_available() {
  static std::once_flag once;
  static bool available = false;
  std::call_once(once, [] {
    try {
      available = heif_init(nullptr).code == heif_error_Ok;
    } catch (...) {
      available = false;
    }
  });
  return available;
}

struct ContextDeleter {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleDeleter {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageDeleter {
  void operator()(heif_image* i) const { heif_image_release(i); }
};

[[noreturn]] void fail(const heif_error& err, const char* what) {
  throw ImageReadError(ImageReadError::Reason::damaged,
                       std::string("HEIF: ") + what + (err.message ? std::string(": ") + err.message : std::string()));
}

struct Opened {
  std::unique_ptr<heif_context, ContextDeleter> context;
  std::unique_ptr<heif_image_handle, HandleDeleter> handle;
};

Opened open(std::string_view bytes) {
  if (!heif_available()) throw ImageReadError(ImageReadError::Reason::unsupported, "HEIF: support is unavailable");
  Opened o;
  o.context.reset(heif_context_alloc());
  if (!o.context) throw ImageReadError(ImageReadError::Reason::unsupported, "HEIF: cannot start the reader");
  heif_error err = heif_context_read_from_memory_without_copy(o.context.get(), bytes.data(), bytes.size(), nullptr);
  if (err.code != heif_error_Ok) fail(err, "cannot read the file");
  heif_image_handle* handle = nullptr;
  err = heif_context_get_primary_image_handle(o.context.get(), &handle);
  if (err.code != heif_error_Ok || !handle) fail(err, "no primary image");
  o.handle.reset(handle);
  return o;
}

std::string metadata_block(const heif_image_handle* handle, heif_item_id id) {
  const size_t size = heif_image_handle_get_metadata_size(handle, id);
  std::string data(size, '\0');
  if (size == 0 || heif_image_handle_get_metadata(handle, id, data.data()).code != heif_error_Ok) return {};
  return data;
}

PhotoFacts facts_of(const heif_image_handle* handle) {
  PhotoFacts facts;
  facts.format = PhotoFormat::heif;
  facts.container_oriented = true;
  facts.width = heif_image_handle_get_width(handle);
  facts.height = heif_image_handle_get_height(handle);
  const auto profile = heif_image_handle_get_color_profile_type(handle);
  if (profile == heif_color_profile_type_prof || profile == heif_color_profile_type_rICC) {
    std::string icc(heif_image_handle_get_raw_color_profile_size(handle), '\0');
    if (!icc.empty() && heif_image_handle_get_raw_color_profile(handle, icc.data()).code == heif_error_Ok)
      facts.icc = std::move(icc);
  }
  const int count = heif_image_handle_get_number_of_metadata_blocks(handle, nullptr);
  std::vector<heif_item_id> ids(size_t(std::max(count, 0)));
  if (count > 0) heif_image_handle_get_list_of_metadata_block_IDs(handle, nullptr, ids.data(), count);
  for (const heif_item_id id : ids) {
    const char* type = heif_image_handle_get_metadata_type(handle, id);
    const char* content = heif_image_handle_get_metadata_content_type(handle, id);
    if (type && std::strcmp(type, "Exif") == 0 && facts.exif.empty()) {
      // The item starts with the offset of the TIFF header behind its first four bytes.
      const std::string data = metadata_block(handle, id);
      if (data.size() < 4) continue;
      const uint32_t skip = uint32_t(uint8_t(data[0])) << 24 | uint32_t(uint8_t(data[1])) << 16 |
                            uint32_t(uint8_t(data[2])) << 8 | uint32_t(uint8_t(data[3]));
      if (skip > data.size() - 4) continue;
      facts.exif = data.substr(4 + skip);
    } else if (type && std::strcmp(type, "mime") == 0 && content && std::strcmp(content, "application/rdf+xml") == 0 &&
               facts.xmp.empty()) {
      facts.xmp = metadata_block(handle, id);
    }
  }
  return facts;
}

}  // namespace

bool is_heif(std::string_view bytes) {
  if (bytes.size() < 12) return false;
  const int length = int(std::min<size_t>(bytes.size(), 64));
  return heif_check_filetype(reinterpret_cast<const uint8_t*>(bytes.data()), length) != heif_filetype_no;
}

PhotoFacts read_facts(std::string_view bytes) {
  const Opened o = open(bytes);
  return facts_of(o.handle.get());
}

DecodedPhoto decode(std::string_view bytes, const PixelLimits& limits) {
  const Opened o = open(bytes);
  DecodedPhoto result;
  result.facts = facts_of(o.handle.get());
  check_pixel_count(result.facts.width, result.facts.height, limits);
  heif_image* raw = nullptr;
  // Default options: the container's rotation and mirroring are applied.
  const heif_error err = heif_decode_image(o.handle.get(), &raw, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr);
  if (err.code != heif_error_Ok || !raw) fail(err, "cannot decode the image");
  std::unique_ptr<heif_image, ImageDeleter> image(raw);
  const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  if (!plane || width <= 0 || height <= 0) throw ImageReadError(ImageReadError::Reason::damaged, "HEIF: no pixels");
  check_pixel_count(width, height, limits);
  result.facts.width = width;
  result.facts.height = height;
  cv::cvtColor(cv::Mat(height, width, CV_8UC3, const_cast<uint8_t*>(plane), size_t(stride)), result.bgr, cv::COLOR_RGB2BGR);
  return result;
}

}  // namespace vandrell::codecs::heif
