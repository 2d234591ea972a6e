// PNG through libpng: iCCP, eXIf and the XMP text chunk (iTXt).
#include "photo/exif_block.h"
#include "photo/photo_codecs.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace vandrell::codecs::png {
namespace {

// Text, profile and EXIF chunks are held whole in memory, some inflated:
// none may take more than this, whatever its header says; and all that a
// file's metadata give together (its profile, EXIF and XMP packet) no more
// either, however many chunks there are.
constexpr png_alloc_size_t METADATA_CHUNK_MAX = 64u << 20;
constexpr size_t METADATA_BUDGET = METADATA_CHUNK_MAX;

// The text chunks, read by us rather than by libpng: libpng would inflate
// every one of them whole, each up to the chunk limit, where only the XMP
// packet is wanted. Names of five bytes each, their terminating zero included.
constexpr png_byte TEXT_CHUNKS[] = "tEXt\0zTXt\0iTXt";
constexpr int TEXT_CHUNK_COUNT = 3;

struct Source {
  std::string_view bytes;
  size_t at = 0;
};

struct State {
  png_structp png = nullptr;
  png_infop info = nullptr;
  bool writing = false;
  std::string message;
  Source source;
  std::string output;
  std::vector<unsigned char> row;
  // Kept here, not in the functions that libpng may jump out of.
  std::string exif_chunk, text_key, text_value;
  const PixelLimits* limits = nullptr;
  bool cancelled = false;
  ~State() {
    if (writing) png_destroy_write_struct(&png, info ? &info : nullptr);
    else if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

void on_error(png_structp png, png_const_charp message) {
  auto* state = static_cast<State*>(png_get_error_ptr(png));
  state->message = message ? message : "unknown error";
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void read_bytes(png_structp png, png_bytep out, png_size_t length) {
  auto* src = static_cast<Source*>(png_get_io_ptr(png));
  if (length > src->bytes.size() - src->at) png_error(png, "file is truncated");
  std::memcpy(out, src->bytes.data() + src->at, length);
  src->at += length;
}

void write_bytes(png_structp png, png_bytep data, png_size_t length) {
  static_cast<State*>(png_get_io_ptr(png))->output.append(reinterpret_cast<const char*>(data), length);
}

void flush_nothing(png_structp) {}

void collect_chunks(State& s, PhotoFacts& facts) {
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 length = 0;
  if (facts.icc.empty() && png_get_iCCP(s.png, s.info, &name, &compression, &profile, &length) && profile)
    facts.icc.assign(reinterpret_cast<const char*>(profile), length);
  png_bytep exif = nullptr;
  png_uint_32 exif_length = 0;
  if (facts.exif.empty() && png_get_eXIf_1(s.png, s.info, &exif_length, &exif) && exif) {
    std::string_view block(reinterpret_cast<const char*>(exif), exif_length);
    if (block.substr(0, 6) == exif::EXIF_HEADER) block.remove_prefix(6);
    facts.exif = std::string(block);
  }
}

// Between rows: a cancel or a stop ends the read.
void check_cancel(State& s) {
  if (!read_cancelled(*s.limits)) return;
  s.cancelled = true;
  png_error(s.png, "the read was cancelled");
}

// Reads the whole file: text and eXIf chunks may follow the image data, so
// the rows are decoded (into one scratch row when `into` is null).
bool run_reader(State& s, PhotoFacts& facts, cv::Mat* into) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_set_read_fn(s.png, &s.source, read_bytes);
  // The pixel limit is ours (check_pixel_count); libpng's own would refuse wide panoramas.
  png_set_user_limits(s.png, 0x7fffffff, 0x7fffffff);
  png_set_chunk_malloc_max(s.png, METADATA_CHUNK_MAX);
  png_set_keep_unknown_chunks(s.png, PNG_HANDLE_CHUNK_NEVER, TEXT_CHUNKS, TEXT_CHUNK_COUNT);
  png_read_info(s.png, s.info);
  const png_uint_32 width = png_get_image_width(s.png, s.info);
  const png_uint_32 height = png_get_image_height(s.png, s.info);
  facts.format = PhotoFormat::png;
  facts.width = int(width);
  facts.height = int(height);
  collect_chunks(s, facts);
  check_pixel_count(width, height, *s.limits);

  png_set_expand(s.png);
  png_set_scale_16(s.png);
  png_set_strip_alpha(s.png);
  png_set_gray_to_rgb(s.png);
  png_set_bgr(s.png);
  const int passes = png_set_interlace_handling(s.png);
  png_read_update_info(s.png, s.info);
  if (png_get_rowbytes(s.png, s.info) != size_t(width) * 3) png_error(s.png, "unexpected row layout");
  if (into) {
    into->create(int(height), int(width), CV_8UC3);
    for (int pass = 0; pass < passes; ++pass)
      for (png_uint_32 y = 0; y < height; ++y) {
        check_cancel(s);
        png_read_row(s.png, into->ptr<unsigned char>(int(y)), nullptr);
      }
  } else {
    s.row.resize(size_t(width) * 3);
    for (int pass = 0; pass < passes; ++pass)
      for (png_uint_32 y = 0; y < height; ++y) {
        check_cancel(s);
        png_read_row(s.png, s.row.data(), nullptr);
      }
  }
  png_read_end(s.png, s.info);
  collect_chunks(s, facts);
  return true;
}

uint32_t big_endian32(std::string_view bytes, size_t at) {
  return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
         uint32_t(uint8_t(bytes[at + 2])) << 8 | uint32_t(uint8_t(bytes[at + 3]));
}

// `data` inflated; none when it is no whole zlib stream, or when it would
// give more than `budget` bytes. What was inflated is taken off the budget
// either way: a second chunk does not start anew.
std::optional<std::string> inflated(std::string_view data, size_t& budget) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());  // a chunk holds less than 2^31 bytes
  std::string out;
  int status = Z_OK;
  while (status == Z_OK) {
    unsigned char buffer[1 << 16];
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    status = inflate(&z, Z_NO_FLUSH);
    const size_t made = sizeof buffer - z.avail_out;
    if (made > budget) {
      budget = 0;
      status = Z_MEM_ERROR;
      break;
    }
    budget -= made;
    out.append(reinterpret_cast<const char*>(buffer), made);
  }
  inflateEnd(&z);
  if (status != Z_STREAM_END) return std::nullopt;
  return out;
}

// The text of a text chunk (tEXt, zTXt, iTXt) under `keyword`, inflated
// where it is compressed; none for another keyword, or for a chunk that is
// broken or would pass the budget.
std::optional<std::string> chunk_text(std::string_view type, std::string_view data, std::string_view keyword,
                                      size_t& budget) {
  const size_t end = data.find('\0');
  if (end == std::string_view::npos || data.substr(0, end) != keyword) return std::nullopt;
  std::string_view rest = data.substr(end + 1);
  if (type == "tEXt") return std::string(rest);
  if (type == "zTXt") {
    if (rest.empty() || rest[0] != 0) return std::nullopt;
    return inflated(rest.substr(1), budget);
  }
  // iTXt: compression flag and method, language, translated keyword, text.
  if (rest.size() < 2) return std::nullopt;
  const bool compressed = rest[0] != 0;
  if (compressed && rest[1] != 0) return std::nullopt;
  const size_t language_end = rest.find('\0', 2);
  if (language_end == std::string_view::npos) return std::nullopt;
  const size_t translated_end = rest.find('\0', language_end + 1);
  if (translated_end == std::string_view::npos) return std::nullopt;
  const std::string_view text = rest.substr(translated_end + 1);
  return compressed ? inflated(text, budget) : std::optional<std::string>(std::string(text));
}

// The first text chunk under the XMP keyword whose text can be had within
// `budget`, in file order as libpng reads it: up to IEND, skipping chunks
// whose checksum fails. Other keywords are never inflated.
std::string xmp_text(std::string_view bytes, size_t budget, bool& lost) {
  lost = false;
  size_t at = 8;
  while (at + 12 <= bytes.size()) {
    const size_t length = big_endian32(bytes, at);
    if (length > bytes.size() - at - 12) break;
    const std::string_view type = bytes.substr(at + 4, 4);
    if (type == "IEND") break;
    if (type == "tEXt" || type == "zTXt" || type == "iTXt") {
      const std::string_view data = bytes.substr(at + 8, length);
      const uLong crc = crc32(crc32(0L, reinterpret_cast<const Bytef*>(type.data()), 4),
                              reinterpret_cast<const Bytef*>(data.data()), uInt(length));
      if (crc == big_endian32(bytes, at + 8 + length)) {
        if (auto text = chunk_text(type, data, detail::PNG_XMP_KEY, budget)) {
          lost = false;
          return std::move(*text);
        }
        // Under the XMP keyword, yet broken or beyond the budget.
        const std::string_view key(detail::PNG_XMP_KEY);
        if (data.size() > key.size() && data.substr(0, key.size()) == key && data[key.size()] == '\0') lost = true;
      }
    }
    at += 12 + length;
  }
  return {};
}

// Every chunk's declared length against the bytes that follow it: libpng
// sets a chunk's memory aside before it reads the chunk.
void check_chunk_lengths(std::string_view bytes) {
  size_t at = 8;
  while (at + 8 <= bytes.size()) {
    const uint64_t length = big_endian32(bytes, at);
    const std::string type(bytes.substr(at + 4, 4));
    if (length > bytes.size() - at - 8)
      throw ImageReadError(ImageReadError::Reason::damaged,
                           "PNG: chunk " + type + " of " + std::to_string(length) + " bytes runs past the end of the file");
    if (type == "IEND") return;
    at += 12 + length;
  }
}

// Whether a chunk of `type` lies before the file's end chunk.
bool holds_chunk(std::string_view bytes, std::string_view type) {
  size_t at = 8;
  while (at + 8 <= bytes.size()) {
    const size_t length = big_endian32(bytes, at);
    const std::string_view here = bytes.substr(at + 4, 4);
    if (here == type) return true;
    if (here == "IEND" || length > bytes.size() - at - 8) return false;
    at += 12 + length;
  }
  return false;
}

void read(std::string_view bytes, PhotoFacts& facts, cv::Mat* into, const PixelLimits& limits) {
  check_chunk_lengths(bytes);
  State s;
  s.limits = &limits;
  s.source.bytes = bytes;
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s, on_error, on_warning);
  if (!s.png) throw ImageReadError(ImageReadError::Reason::damaged, "PNG: cannot start the reader");
  s.info = png_create_info_struct(s.png);
  if (!s.info) throw ImageReadError(ImageReadError::Reason::damaged, "PNG: cannot start the reader");
  if (!run_reader(s, facts, into)) {
    if (s.cancelled) throw ImageReadCancelled("PNG: " + s.message);
    throw ImageReadError(ImageReadError::Reason::damaged, "PNG: " + s.message);
  }
  // What the profile and EXIF took is gone from the budget.
  const size_t held = facts.icc.size() + facts.exif.size();
  bool xmp_lost = false;
  facts.png_text_xmp = xmp_text(bytes, METADATA_BUDGET - std::min(held, METADATA_BUDGET), xmp_lost);
  // libpng drops a profile beyond the chunk limit with no more than a warning.
  facts.metadata_lost = xmp_lost || (facts.icc.empty() && holds_chunk(bytes, "iCCP"));
}

bool run_writer(State& s, const cv::Mat& bgr, const detail::SaveItems& items) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_set_write_fn(s.png, &s, write_bytes, flush_nothing);
  png_set_IHDR(s.png, s.info, png_uint_32(bgr.cols), png_uint_32(bgr.rows), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!items.icc_profile.empty())
    png_set_iCCP(s.png, s.info, "ICC Profile", PNG_COMPRESSION_TYPE_BASE,
                 reinterpret_cast<png_const_bytep>(items.icc_profile.data()), png_uint_32(items.icc_profile.size()));
  if (!s.exif_chunk.empty())
    png_set_eXIf_1(s.png, s.info, png_uint_32(s.exif_chunk.size()), reinterpret_cast<png_bytep>(s.exif_chunk.data()));
  png_text text{};
  char empty[1] = {0};
  if (!s.text_value.empty()) {
    text.compression = PNG_ITXT_COMPRESSION_NONE;
    text.key = s.text_key.data();
    text.text = s.text_value.data();
    text.itxt_length = s.text_value.size();
    text.lang = empty;
    text.lang_key = empty;
    png_set_text(s.png, s.info, &text, 1);
  }
  png_write_info(s.png, s.info);
  png_set_bgr(s.png);
  for (int y = 0; y < bgr.rows; ++y) png_write_row(s.png, bgr.ptr<unsigned char>(y));
  // Without the info: libpng would write the eXIf chunk a second time.
  png_write_end(s.png, nullptr);
  return true;
}

}  // namespace

PhotoFacts read_facts(std::string_view bytes, const PixelLimits& limits) {
  PhotoFacts facts;
  read(bytes, facts, nullptr, limits);
  return facts;
}

DecodedPhoto decode(std::string_view bytes, const PixelLimits& limits) {
  DecodedPhoto result;
  read(bytes, result.facts, &result.bgr, limits);
  return result;
}

std::string encode(const cv::Mat& bgr, const detail::SaveItems& items) {
  State s;
  s.writing = true;
  s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s, on_error, on_warning);
  if (!s.png) throw ImageWriteError("PNG: cannot start the writer");
  s.info = png_create_info_struct(s.png);
  if (!s.info) throw ImageWriteError("PNG: cannot start the writer");
  std::string_view block = items.exif;
  if (block.substr(0, 6) == exif::EXIF_HEADER) block.remove_prefix(6);
  s.exif_chunk = std::string(block);
  s.text_key = detail::PNG_XMP_KEY;
  s.text_value = items.png_itxt_xmp;
  if (!run_writer(s, bgr, items)) throw ImageWriteError("PNG: " + s.message);
  return std::move(s.output);
}

}  // namespace vandrell::codecs::png
