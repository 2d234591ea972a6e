// HEIC and HEIF through libheif (reading only): the primary image with its
// container's rotation and mirroring applied, its ICC profile, EXIF and XMP items.
#include "mp4/mp4_boxes.h"
#include "photo/exif_block.h"
#include "photo/photo_codecs.h"

#include <libheif/heif.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

namespace vandrell::codecs::heif {
namespace {

// Registered once; when it fails, HEIF photos fail to open, nothing else.
bool heif_available() {
  // call_once makes concurrent first callers wait for one result. The catch inside matters: if an
  // exception left the lambda, the next caller would run it again, whereas this way the first
  // outcome is final.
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

// The deleters let unique_ptr own libheif's C objects, so the throwing paths in open and decode
// release them too. unique_ptr does not call them for null.
struct ContextDeleter {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleDeleter {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageDeleter {
  void operator()(heif_image* i) const { heif_image_release(i); }
};

// libheif's message may be null and is then left out, since building a string from a null pointer
// is undefined.
[[noreturn]] void fail(const heif_error& err, const char* what) {
  throw ImageReadError(ImageReadError::Reason::damaged,
                       std::string("HEIF: ") + what + (err.message ? std::string(": ") + err.message : std::string()));
}

// A grid picture is put together from tiles, each coded on its own. One
// tile named many times, or many tiles sharing one stretch of the file, make
// a few kilobytes into hundreds of megapixels for libheif to decode; no
// camera or editor writes either. Read from the file's item boxes before
// libheif is given it.
class ItemBoxes {
 public:
  // Keeps views of the bytes, not a copy, so the buffer must outlive the object.
  explicit ItemBoxes(std::string_view bytes)
      : bytes_(bytes), data_(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) {}

  // True when a grid names a tile twice, or two of its tiles' data overlap.
  // Boxes that cannot be walked give no verdict: libheif judges them.
  bool grid_repeats_tiles() {
    try {
      return repeats();
    } catch (const BoxFormatError&) {
      return false;
    }
  }

 private:
  using Box = detail::Mp4Box;
  // The order ignores the length: sorting by method and offset is enough to bring extents that may
  // overlap next to each other.
  struct Extent {
    int method = 0;  // 0 the file, 1 the item data box
    uint64_t offset = 0;
    uint64_t length = 0;
    bool operator<(const Extent& o) const { return std::tie(method, offset) < std::tie(o.method, o.offset); }
  };

  // Meant to run once per object: the read_ methods append to the maps, so a second run would list
  // each tile twice and report a repeat.
  bool repeats() {
    std::optional<Box> meta;
    for (const Box& b : detail::boxes(data_, 0, data_.size()))
      if (!meta && b.is("meta")) meta = b;
    if (!meta || meta->end() - meta->body() < 4) return false;
    // The meta box's children begin behind its version and flags.
    const std::vector<Box> children = detail::boxes(data_, meta->body() + 4, meta->end());
    const auto find = [&](std::string_view kind) -> std::optional<Box> {
      for (const Box& b : children)
        if (b.is(kind)) return b;
      return std::nullopt;
    };
    const std::optional<Box> iinf = find("iinf"), iref = find("iref"), iloc = find("iloc");
    // The location box is optional here; without it the test for a tile named twice still works.
    if (!iinf || !iref) return false;
    read_items(*iinf);
    read_references(*iref);
    // The three tables are filled before the loop below, which joins them by item number.
    if (iloc) read_locations(*iloc);
    for (const auto& [grid, tiles] : tiles_) {
      // An item without a known type gets an empty string here and is passed over. The insertion
      // goes into types_, not into the map being walked.
      if (types_[grid] != "grid") continue;
      const std::set<uint32_t> distinct(tiles.begin(), tiles.end());
      // Tiles 2, 3, 2 give a set of two against a list of three.
      if (distinct.size() != tiles.size()) return true;
      std::vector<Extent> extents;
      for (const uint32_t tile : tiles) {
        const auto found = extents_.find(tile);
        if (found != extents_.end()) extents.insert(extents.end(), found->second.begin(), found->second.end());
      }
      // Comparing neighbours is enough once sorted: if an extent starts inside an earlier one,
      // those sorted between them start inside it as well.
      std::sort(extents.begin(), extents.end());
      for (size_t i = 1; i < extents.size(); ++i) {
        const Extent& before = extents[i - 1];
        const Extent& after = extents[i];
        // Bytes 100 to 150 followed by an extent at 140 overlap, while one at 150 merely touches.
        // Offsets of different methods count from different origins and are not compared.
        if (before.method == after.method && after.offset < before.offset + before.length) return true;
      }
    }
    return false;
  }

  // The big-endian number of `size` bytes at `at`.
  uint64_t read(size_t at, size_t size) const {
    // Does no range check; callers test the length first. The bytes 01 02 give 258, and a size of
    // 0 gives 0. The cast to uint8_t keeps bytes from 0x80 up from being sign-extended.
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) value = value << 8 | uint8_t(bytes_[at + i]);
    return value;
  }

  // Each item's type, from its item information entry (versions 2 and 3).
  void read_items(const Box& iinf) {
    const size_t at = iinf.body() + 4 + (bytes_[iinf.body()] == 0 ? 2 : 4);
    if (iinf.end() - iinf.body() < 6 || at > iinf.end()) return;
    for (const Box& entry : detail::boxes(data_, at, iinf.end())) {
      const size_t b = entry.body(), e = entry.end();
      if (!entry.is("infe") || e - b < 4) continue;
      const int version = uint8_t(bytes_[b]);
      // Version 3 widens the item number from two bytes to four, which moves the type behind it.
      const size_t id_size = version == 3 ? 4 : 2;
      // The entry must hold the version word, the number, two bytes that are skipped and the
      // four-letter type: 12 bytes in version 2, with the type at offset 8. Versions 0 and 1 have
      // no such type field.
      if (version < 2 || e - b < 4 + id_size + 2 + 4) continue;
      types_[uint32_t(read(b + 4, id_size))] = std::string(bytes_.substr(b + 4 + id_size + 2, 4));
    }
  }

  // The images each derived image is made of, in their order.
  void read_references(const Box& iref) {
    if (iref.end() - iref.body() < 4) return;
    // The version of the enclosing box sets the width of the item numbers in all references inside
    // it.
    const size_t id_size = bytes_[iref.body()] == 0 ? 2 : 4;
    for (const Box& reference : detail::boxes(data_, iref.body() + 4, iref.end())) {
      const size_t b = reference.body(), e = reference.end();
      if (!reference.is("dimg") || e - b < 2 * id_size) continue;
      const uint32_t from = uint32_t(read(b, id_size));
      const size_t count = size_t(read(b + id_size, 2));
      // Compares with how many numbers fit rather than multiplying the count. A 10-byte body with
      // 2-byte numbers has room for (10 - 2 - 2) / 2 = 3. The length test above keeps the
      // subtraction from wrapping.
      if (count > (e - b - id_size - 2) / id_size) continue;
      // Several references from one item add to the same list, so a tile repeated across them is
      // noticed too.
      std::vector<uint32_t>& tiles = tiles_[from];
      for (size_t i = 0; i < count; ++i) tiles.push_back(uint32_t(read(b + id_size + 2 + i * id_size, id_size)));
    }
  }

  // Where each item's data lie (the item location box, versions 0 to 2).
  void read_locations(const Box& iloc) {
    size_t at = iloc.body();
    const size_t stop = iloc.end();
    // Reads the next field and moves on, or returns false and leaves both values alone. Since `at`
    // does not pass `stop`, the subtraction cannot wrap. A field of width 0 succeeds and sets 0.
    const auto take = [&](size_t size, uint64_t& value) {
      if (size > stop - at) return false;
      value = read(at, size);
      at += size;
      return true;
    };
    uint64_t version = 0, skip = 0, sizes = 0, more = 0, count = 0;
    if (!take(1, version) || !take(3, skip) || !take(1, sizes) || !take(1, more) || version > 2) return;
    // Field widths are packed as half bytes: 0x48 means 4-byte offsets and 8-byte lengths.
    const size_t offset_size = sizes >> 4, length_size = sizes & 15, base_size = more >> 4;
    // Version 0 has no extent index, so its half byte is not taken as a width there.
    const size_t index_size = version == 0 ? 0 : more & 15;
    const size_t id_size = version == 2 ? 4 : 2;
    if (!take(version == 2 ? 4 : 2, count)) return;
    // A table that ends early stops the walk, and the extents collected up to then still count.
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t id = 0, method = 0, reference = 0, base = 0, extents = 0;
      if (!take(id_size, id)) return;
      // Version 0 has no method field; method stays 0, which stands for offsets into the file.
      if (version > 0 && !take(2, method)) return;
      if (!take(2, reference) || !take(base_size, base) || !take(2, extents)) return;
      for (uint64_t x = 0; x < extents; ++x) {
        uint64_t index = 0, offset = 0, length = 0;
        if (!take(index_size, index) || !take(offset_size, offset) || !take(length_size, length)) return;
        // A reference other than 0 points to data outside this file, which cannot overlap tiles in
        // it. Offsets are relative to the item's base: base 1000 and offset 200 give 1200.
        if (reference == 0) extents_[uint32_t(id)].push_back({int(method & 15), base + offset, length});
      }
    }
  }

  std::string_view bytes_;
  std::span<const uint8_t> data_;
  std::map<uint32_t, std::string> types_;
  std::map<uint32_t, std::vector<uint32_t>> tiles_;
  std::map<uint32_t, std::vector<Extent>> extents_;
};

// Members are destroyed in reverse order, so the handle is released before the context it came
// from. Keep this order.
struct Opened {
  std::unique_ptr<heif_context, ContextDeleter> context;
  std::unique_ptr<heif_image_handle, HandleDeleter> handle;
};

Opened open(std::string_view bytes) {
  if (!heif_available()) throw ImageReadError(ImageReadError::Reason::unsupported, "HEIF: support is unavailable");
  Opened o;
  o.context.reset(heif_context_alloc());
  if (!o.context) throw ImageReadError(ImageReadError::Reason::unsupported, "HEIF: cannot start the reader");
  if (ItemBoxes(bytes).grid_repeats_tiles())
    throw ImageReadError(ImageReadError::Reason::damaged, "HEIF: a grid repeats its tiles");
  // libheif goes on reading from the caller's buffer, so `bytes` must stay valid as long as the
  // returned Opened is in use.
  heif_error err = heif_context_read_from_memory_without_copy(o.context.get(), bytes.data(), bytes.size(), nullptr);
  if (err.code != heif_error_Ok) fail(err, "cannot read the file");
  heif_image_handle* handle = nullptr;
  err = heif_context_get_primary_image_handle(o.context.get(), &handle);
  // A missing handle counts as failure even when the code says Ok, because the callers use it
  // without a test.
  if (err.code != heif_error_Ok || !handle) fail(err, "no primary image");
  o.handle.reset(handle);
  return o;
}

// An empty string stands for both an empty item and a failed read, so callers treat damaged
// metadata as absent and the photo still opens.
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
  // libheif reports these sizes with the container's rotation already counted in; decode replaces
  // them with those of the decoded image.
  facts.width = heif_image_handle_get_width(handle);
  facts.height = heif_image_handle_get_height(handle);
  const auto profile = heif_image_handle_get_color_profile_type(handle);
  // Both types carry ICC bytes. Other colour descriptions, such as nclx, are no ICC profile and
  // leave facts.icc empty.
  if (profile == heif_color_profile_type_prof || profile == heif_color_profile_type_rICC) {
    std::string icc(heif_image_handle_get_raw_color_profile_size(handle), '\0');
    if (!icc.empty() && heif_image_handle_get_raw_color_profile(handle, icc.data()).code == heif_error_Ok)
      facts.icc = std::move(icc);
  }
  const int count = heif_image_handle_get_number_of_metadata_blocks(handle, nullptr);
  // A negative count must not become a huge vector size, hence the clamp to 0.
  std::vector<heif_item_id> ids(size_t(std::max(count, 0)));
  if (count > 0) heif_image_handle_get_list_of_metadata_block_IDs(handle, nullptr, ids.data(), count);
  for (const heif_item_id id : ids) {
    const char* type = heif_image_handle_get_metadata_type(handle, id);
    const char* content = heif_image_handle_get_metadata_content_type(handle, id);
    // The first item that yields data wins; one that is empty or malformed leaves the field empty,
    // so a later one can still fill it.
    if (type && std::strcmp(type, "Exif") == 0 && facts.exif.empty()) {
      // The item starts with the offset of the TIFF header behind its first four bytes.
      const std::string data = metadata_block(handle, id);
      if (data.size() < 4) continue;
      const uint32_t skip = uint32_t(uint8_t(data[0])) << 24 | uint32_t(uint8_t(data[1])) << 16 |
                            uint32_t(uint8_t(data[2])) << 8 | uint32_t(uint8_t(data[3]));
      // With an offset of 6, as when "Exif" and two zero bytes come first, the block starts at
      // byte 10. The size is at least 4 here, so the subtraction does not wrap, and an offset past
      // the end skips the item.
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
  // The brands stand at the start, so at most 64 bytes are passed on, which also keeps the length
  // within int.
  const int length = int(std::min<size_t>(bytes.size(), 64));
  // Anything but a clear no counts, including HEIF kinds libheif cannot decode, so those fail
  // later with a HEIF error instead of being taken for an unknown format.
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
  // Tested before decoding, so that an oversized picture is refused before libheif allocates its
  // pixels.
  check_pixel_count(result.facts.width, result.facts.height, limits);
  heif_image* raw = nullptr;
  // Default options: the container's rotation and mirroring are applied.
  const heif_error err = heif_decode_image(o.handle.get(), &raw, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr);
  if (err.code != heif_error_Ok || !raw) fail(err, "cannot decode the image");
  // Takes ownership at once, since the checks below may throw.
  std::unique_ptr<heif_image, ImageDeleter> image(raw);
  const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  if (!plane || width <= 0 || height <= 0) throw ImageReadError(ImageReadError::Reason::damaged, "HEIF: no pixels");
  // The decoded size can differ from the one the handle announced, so the limits apply again
  // before the copy is made.
  check_pixel_count(width, height, limits);
  result.facts.width = width;
  result.facts.height = height;
  // The stride is passed on because rows may be padded: 101 pixels take 303 bytes, and the next
  // row may start later. The Mat merely borrows libheif's plane and is read, which is why the
  // const_cast is acceptable; cvtColor writes into memory owned by result.bgr, which outlives the
  // image.
  cv::cvtColor(cv::Mat(height, width, CV_8UC3, const_cast<uint8_t*>(plane), size_t(stride)), result.bgr, cv::COLOR_RGB2BGR);
  return result;
}

}  // namespace vandrell::codecs::heif
