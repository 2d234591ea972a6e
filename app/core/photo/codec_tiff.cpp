// TIFF through libtiff, on bytes in memory: the RGBA reader for every
// photometric and bit depth, ICC and XMP (tag 700) tags, and the capture
// data of an EXIF block as text tags plus Exif and GPS sub-directories.
#include "photo/exif_block.h"
#include "photo/photo_codecs.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

namespace vandrell::codecs::tiff {
namespace {

// The file in memory, read from `input` or written into `output`.
struct MemoryFile {
  std::string_view input;
  std::string* output = nullptr;
  uint64_t position = 0;
  std::string message;  // the last error libtiff reported

  uint64_t size() const { return output ? output->size() : input.size(); }
};

tmsize_t read_proc(thandle_t h, void* buffer, tmsize_t size) {
  auto* f = static_cast<MemoryFile*>(h);
  const std::string_view data = f->output ? std::string_view(*f->output) : f->input;
  if (size < 0 || f->position >= data.size()) return 0;
  const uint64_t n = std::min<uint64_t>(uint64_t(size), data.size() - f->position);
  std::memcpy(buffer, data.data() + f->position, n);
  f->position += n;
  return tmsize_t(n);
}

tmsize_t write_proc(thandle_t h, void* buffer, tmsize_t size) {
  auto* f = static_cast<MemoryFile*>(h);
  if (!f->output || size < 0) return 0;
  const uint64_t end = f->position + uint64_t(size);
  if (end > f->output->size()) f->output->resize(end);
  std::memcpy(f->output->data() + f->position, buffer, size_t(size));
  f->position = end;
  return size;
}

toff_t seek_proc(thandle_t h, toff_t offset, int whence) {
  auto* f = static_cast<MemoryFile*>(h);
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = f->position;
  else if (whence == SEEK_END) base = f->size();
  f->position = base + offset;
  return f->position;
}

int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t h) { return static_cast<MemoryFile*>(h)->size(); }
int map_proc(thandle_t, void**, toff_t*) { return 0; }
void unmap_proc(thandle_t, void*, toff_t) {}

int on_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  auto* f = static_cast<MemoryFile*>(user);
  f->message = (module ? std::string(module) + ": " : std::string()) + text;
  return 1;  // handled: nothing goes to stderr
}

int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// No single buffer beyond this: a few hundred bytes of header can otherwise
// make libtiff ask for tens of gigabytes (absurd sample counts, tile sizes).
// An 8-bit RGB photo of 700 megapixels still fits in one strip.
constexpr tmsize_t MAX_SINGLE_ALLOCATION = tmsize_t(2) << 30;

TiffPtr open(MemoryFile& file, const char* mode) {
  std::unique_ptr<TIFFOpenOptions, decltype(&TIFFOpenOptionsFree)> options(TIFFOpenOptionsAlloc(), &TIFFOpenOptionsFree);
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), MAX_SINGLE_ALLOCATION);
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_error, &file);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_warning, &file);
  return TiffPtr(TIFFClientOpenExt("memory", mode, &file, read_proc, write_proc, seek_proc, close_proc, size_proc,
                                   map_proc, unmap_proc, options.get()));
}

std::string field_bytes(TIFF* tif, uint32_t tag) {
  uint32_t count = 0;
  void* data = nullptr;
  if (TIFFGetField(tif, tag, &count, &data) && data && count) return std::string(static_cast<const char*>(data), count);
  return {};
}

// Pages of the directory chain; a reduced-resolution preview or a
// transparency mask belongs to a page and is none of its own.
// Leaves the reader on the first directory.
// The pages of a TIFF, by a walk of its chain of directories alone: each
// directory's entry count, its NewSubfileType entry and the offset of the
// next. No tag's value is read (a private tag may point every directory at
// one large value), no directory twice, and no more entries in all than the
// file has bytes; a damaged chain only ends the count. The first directory
// is the first page; later ones count unless they are a reduced image or a
// mask of another.
int count_pages(std::string_view b) {
  if (b.size() < 8 || (b.substr(0, 2) != "II" && b.substr(0, 2) != "MM")) return 1;
  const bool little = b[0] == 'I';
  const auto read = [&](uint64_t at, int bytes) -> std::optional<uint64_t> {
    if (at > b.size() || uint64_t(bytes) > b.size() - at) return std::nullopt;
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      const auto byte = uint64_t(uint8_t(b[size_t(at) + size_t(little ? bytes - 1 - i : i)]));
      v = (v << 8) | byte;
    }
    return v;
  };
  const bool big = read(2, 2) == 43u;
  const int offset_bytes = big ? 8 : 4;
  const int count_bytes = big ? 8 : 2;
  const uint64_t entry_bytes = big ? 20 : 12;
  std::optional<uint64_t> next = read(big ? 8 : 4, offset_bytes);
  std::set<uint64_t> seen;
  uint64_t entries_read = 0;
  int pages = 0;
  while (next && *next != 0 && seen.insert(*next).second) {
    const std::optional<uint64_t> count = read(*next, count_bytes);
    const uint64_t first = *next + uint64_t(count_bytes);
    if (!count || first > b.size() || *count > (b.size() - first) / entry_bytes) break;
    entries_read += *count;
    if (entries_read > b.size()) break;
    uint64_t kind = 0;
    for (uint64_t i = 0; i < *count; ++i) {
      const uint64_t at = first + i * entry_bytes;
      if (read(at, 2) != uint64_t(TIFFTAG_SUBFILETYPE)) continue;
      const std::optional<uint64_t> type = read(at + 2, 2);
      const int width = type == uint64_t(TIFF_SHORT) ? 2 : type == uint64_t(TIFF_LONG8) ? 8 : 4;
      kind = read(at + 4 + uint64_t(offset_bytes), width).value_or(0);
      break;
    }
    if (pages == 0 || !(kind & (FILETYPE_REDUCEDIMAGE | FILETYPE_MASK))) ++pages;
    next = read(first + *count * entry_bytes, offset_bytes);
  }
  return std::max(pages, 1);
}

PhotoFacts facts_of(TIFF* tif, std::string_view bytes) {
  PhotoFacts facts;
  facts.format = PhotoFormat::tiff;
  uint32_t width = 0, height = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  facts.width = int(std::min<uint32_t>(width, INT32_MAX));
  facts.height = int(std::min<uint32_t>(height, INT32_MAX));
  facts.icc = field_bytes(tif, TIFFTAG_ICCPROFILE);
  facts.tiff_xmp = field_bytes(tif, TIFFTAG_XMLPACKET);
  // The file's own first directory is its EXIF, as readers present it.
  facts.exif = std::string(bytes);
  facts.exif_is_tiff_file = true;
  facts.pages = count_pages(bytes);
  return facts;
}

TiffPtr open_for_reading(MemoryFile& file) {
  auto tif = open(file, "rm");
  if (!tif) throw ImageReadError(ImageReadError::Reason::damaged, "TIFF: " + (file.message.empty() ? "cannot open" : file.message));
  return tif;
}

// Extra samples are read as unspecified, so that the RGBA reader drops alpha
// instead of multiplying the colours by it.
void ignore_alpha(TIFF* tif) {
  uint16_t count = 0;
  uint16_t* kinds = nullptr;
  if (!TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) || count == 0) return;
  std::vector<uint16_t> unspecified(count, EXTRASAMPLE_UNSPECIFIED);
  TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, count, unspecified.data());
}

cv::Mat read_pixels(TIFF* tif, MemoryFile& file, uint32_t width, uint32_t height) {
  ignore_alpha(tif);
  char message[1024] = {0};
  if (!TIFFRGBAImageOK(tif, message)) throw ImageReadError(ImageReadError::Reason::unsupported, std::string("TIFF: ") + message);
  TIFFRGBAImage img{};
  if (!TIFFRGBAImageBegin(&img, tif, 1, message)) throw ImageReadError(ImageReadError::Reason::damaged, std::string("TIFF: ") + message);
  std::unique_ptr<TIFFRGBAImage, decltype(&TIFFRGBAImageEnd)> guard(&img, &TIFFRGBAImageEnd);
  // Rows as stored: the orientation tag is applied later, like EXIF's.
  img.req_orientation = img.orientation;
  cv::Mat bgr(int(height), int(width), CV_8UC3);
  // A band of rows at a time keeps the 32-bit raster small.
  const uint32_t band = std::max<uint32_t>(1, std::min<uint32_t>(height, uint32_t((16u << 20) / (uint64_t(width) * 4 + 1))));
  std::vector<uint32_t> raster(size_t(width) * band);
  for (uint32_t y = 0; y < height; y += band) {
    const uint32_t rows = std::min(band, height - y);
    img.row_offset = int(y);
    img.col_offset = 0;
    if (!TIFFRGBAImageGet(&img, raster.data(), width, rows))
      throw ImageReadError(ImageReadError::Reason::damaged,
                           "TIFF: " + (file.message.empty() ? std::string("cannot read the image") : file.message));
    for (uint32_t r = 0; r < rows; ++r) {
      auto* out = bgr.ptr<unsigned char>(int(y + r));
      const uint32_t* in = raster.data() + size_t(r) * width;
      for (uint32_t x = 0; x < width; ++x, out += 3) {
        out[0] = static_cast<unsigned char>(TIFFGetB(in[x]));
        out[1] = static_cast<unsigned char>(TIFFGetG(in[x]));
        out[2] = static_cast<unsigned char>(TIFFGetR(in[x]));
      }
    }
  }
  return bgr;
}

// One complete file; `parts` adds the capture tags with sub-directory
// pointers of the given values.
std::string write_file(const cv::Mat& bgr, const detail::SaveItems& items, const exif::TiffParts* parts,
                       uint32_t exif_pointer, uint32_t gps_pointer) {
  std::string output;
  MemoryFile file;
  file.output = &output;
  const char* mode = parts ? (parts->little ? "wl" : "wb") : "w";
  auto tif = open(file, mode);
  if (!tif) throw ImageWriteError("TIFF: " + (file.message.empty() ? std::string("cannot start the writer") : file.message));
  TIFF* t = tif.get();
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(bgr.cols));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(bgr.rows));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(3));
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_RGB));
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
  TIFFSetField(t, TIFFTAG_ORIENTATION, uint16_t(ORIENTATION_TOPLEFT));
  TIFFSetField(t, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_ADOBE_DEFLATE));
  TIFFSetField(t, TIFFTAG_PREDICTOR, uint16_t(PREDICTOR_HORIZONTAL));
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
  if (!items.icc_profile.empty())
    TIFFSetField(t, TIFFTAG_ICCPROFILE, uint32_t(items.icc_profile.size()), items.icc_profile.data());
  if (!items.tiff_xmp.empty()) TIFFSetField(t, TIFFTAG_XMLPACKET, uint32_t(items.tiff_xmp.size()), items.tiff_xmp.data());
  if (parts) {
    static const std::set<uint16_t> text_tags{TIFFTAG_IMAGEDESCRIPTION, TIFFTAG_MAKE, TIFFTAG_MODEL, TIFFTAG_SOFTWARE,
                                              TIFFTAG_DATETIME, TIFFTAG_ARTIST, TIFFTAG_HOSTCOMPUTER, TIFFTAG_COPYRIGHT};
    for (const auto& [tag, text] : parts->text_tags)
      if (text_tags.contains(tag)) TIFFSetField(t, tag, text.c_str());
    if (exif_pointer) TIFFSetField(t, TIFFTAG_EXIFIFD, uint64_t(exif_pointer));
    if (gps_pointer) TIFFSetField(t, TIFFTAG_GPSIFD, uint64_t(gps_pointer));
  }
  // The predictor differences the row in place: hand libtiff an RGB copy, never the image.
  std::vector<unsigned char> row(size_t(bgr.cols) * 3);
  for (int y = 0; y < bgr.rows; ++y) {
    const unsigned char* in = bgr.ptr<unsigned char>(y);
    for (size_t i = 0; i < row.size(); i += 3) {
      row[i] = in[i + 2];
      row[i + 1] = in[i + 1];
      row[i + 2] = in[i];
    }
    if (TIFFWriteScanline(t, row.data(), uint32_t(y), 0) < 0)
      throw ImageWriteError("TIFF: " + (file.message.empty() ? std::string("cannot write the image") : file.message));
  }
  if (!TIFFWriteDirectory(t)) throw ImageWriteError("TIFF: " + file.message);
  tif.reset();
  if (!file.message.empty()) throw ImageWriteError("TIFF: " + file.message);
  return output;
}

}  // namespace

PhotoFacts read_facts(std::string_view bytes) {
  MemoryFile file;
  file.input = bytes;
  auto tif = open_for_reading(file);
  return facts_of(tif.get(), bytes);
}

DecodedPhoto decode(std::string_view bytes, const PixelLimits& limits) {
  MemoryFile file;
  file.input = bytes;
  auto tif = open_for_reading(file);
  DecodedPhoto result;
  result.facts = facts_of(tif.get(), bytes);
  uint32_t width = 0, height = 0;
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
  check_pixel_count(width, height, limits);
  result.bgr = read_pixels(tif.get(), file, width, height);
  return result;
}

std::string encode(const cv::Mat& bgr, const detail::SaveItems& items) {
  if (items.exif.empty()) return write_file(bgr, items, nullptr, 0, 0);
  std::string_view block = items.exif;
  if (block.substr(0, 6) == exif::EXIF_HEADER) block.remove_prefix(6);
  // The sub-directories go after everything libtiff writes. Their place is
  // known from a first pass whose pointer tags have the same size.
  const auto probe = exif::tiff_parts(block, 8);
  if (!probe) throw ImageWriteError("TIFF: unreadable EXIF block");
  const bool with_exif = probe->exif_offset != 0, with_gps = probe->gps_offset != 0;
  const std::string first = write_file(bgr, items, &*probe, with_exif ? 8 : 0, with_gps ? 8 : 0);
  if (!with_exif && !with_gps) return first;
  const uint64_t base = first.size() + (first.size() & 1);
  if (base > 0xffffffffull) throw ImageWriteError("TIFF: file too large for its EXIF");
  const auto parts = exif::tiff_parts(block, uint32_t(base));
  if (!parts) throw ImageWriteError("TIFF: unreadable EXIF block");
  std::string file = write_file(bgr, items, &*parts, parts->exif_offset, parts->gps_offset);
  if (file.size() != first.size()) throw ImageWriteError("TIFF: cannot place the EXIF directories");
  file.resize(base, '\0');
  file += parts->sub_directories;
  return file;
}

}  // namespace vandrell::codecs::tiff
