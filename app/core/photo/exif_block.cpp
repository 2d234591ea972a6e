#include "photo/exif_block.h"

#include <libexif/exif-data.h>
#include <libexif/exif-tag.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

namespace vandrell::exif {
namespace {

constexpr uint16_t TAG_EXIF_IFD = 34665;
constexpr uint16_t TAG_GPS_IFD = 34853;
constexpr uint16_t TAG_INTEROP_IFD = 40965;
// Beyond this libexif stops reading (it caps every block at one JPEG segment).
constexpr size_t LIBEXIF_WINDOW = 0xfffe;
// A directory with more entries than this is damage, not a photo.
constexpr unsigned MAX_ENTRIES = 4096;

// Bytes per value of each TIFF field type; 0 for types we cannot size.
size_t type_size(uint16_t type) {
  static constexpr std::array<size_t, 14> sizes{0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
  return type < sizes.size() ? sizes[type] : 0;
}

bool is_integer_type(uint16_t type) {
  return type == 1 || type == 3 || type == 4 || type == 6 || type == 8 || type == 9 || type == 13;
}

// One directory entry. A value of over four bytes is a view into the block
// read (which outlives every use of it here), one of up to four is kept in
// the entry itself: values are never copied, however many entries share one.
struct Entry {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  std::array<char, 4> small{};
  size_t small_size = 0;
  std::string_view large;

  Entry() = default;
  Entry(uint16_t t, uint16_t ty, uint32_t c, std::string_view bytes) : tag(t), type(ty), count(c) { set(bytes); }
  // Raw bytes in the block's byte order.
  std::string_view value() const { return large.empty() ? std::string_view(small.data(), small_size) : large; }
  void set(std::string_view bytes) {
    if (bytes.size() > small.size()) {
      large = bytes;
      small_size = 0;
    } else {
      std::copy(bytes.begin(), bytes.end(), small.begin());
      small_size = bytes.size();
      large = {};
    }
  }
};

struct Parsed {
  bool little = true;
  std::vector<Entry> ifd0, exif, gps, interop;
  bool has_ifd1 = false;
  // Values were left out for the block's budget, or a directory pointed at
  // one already read: a block made to amplify, not a camera's.
  bool amplifying = false;
};

// What the values kept from one block may add up to: the block's own size.
// Entries that share one value (a block made to multiply itself) are kept
// only until they reach it.
struct ValueBudget {
  uint64_t left = 0;
  bool exceeded = false;
};

class Bytes {
public:
  Bytes(std::string_view data, bool little) : data_(data), little_(little) {}
  bool fits(uint64_t offset, uint64_t size) const { return offset <= data_.size() && size <= data_.size() - offset; }
  uint16_t u16(size_t at) const {
    const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + at);
    return little_ ? uint16_t(p[0] | p[1] << 8) : uint16_t(p[0] << 8 | p[1]);
  }
  uint32_t u32(size_t at) const {
    const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + at);
    return little_ ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
                   : uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
  }
  std::string_view slice(size_t at, size_t size) const { return data_.substr(at, size); }

private:
  std::string_view data_;
  bool little_;
};

// Reads one directory; entries whose type is unknown, whose value lies
// outside the block or beyond `budget` are skipped. nullopt when the
// directory itself is not there.
std::optional<std::vector<Entry>> read_directory(const Bytes& bytes, uint32_t offset, uint32_t* next,
                                                 ValueBudget* budget = nullptr) {
  if (!bytes.fits(offset, 2)) return std::nullopt;
  const unsigned count = bytes.u16(offset);
  if (count > MAX_ENTRIES || !bytes.fits(offset + 2ull, 12ull * count + 4)) return std::nullopt;
  std::vector<Entry> entries;
  entries.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    const size_t at = offset + 2 + 12 * i;
    Entry e;
    e.tag = bytes.u16(at);
    e.type = bytes.u16(at + 2);
    e.count = bytes.u32(at + 4);
    const size_t unit = type_size(e.type);
    if (unit == 0) continue;
    const uint64_t size = uint64_t(unit) * e.count;
    if (size <= 4) {
      e.set(bytes.slice(at + 8, size));
    } else {
      const uint32_t where = bytes.u32(at + 8);
      if (!bytes.fits(where, size)) continue;
      if (budget) {
        if (size > budget->left) {
          budget->exceeded = true;
          continue;
        }
        budget->left -= size;
      }
      e.set(bytes.slice(where, size));
    }
    entries.push_back(e);
  }
  if (next) *next = bytes.u32(offset + 2 + 12 * count);
  return entries;
}

std::optional<uint32_t> pointer_value(const std::vector<Entry>& entries, uint16_t tag, bool little) {
  for (const auto& e : entries) {
    if (e.tag != tag || e.count < 1 || (e.type != 4 && e.type != 13 && e.type != 9)) continue;
    return Bytes(e.value(), little).u32(0);
  }
  return std::nullopt;
}

std::optional<long long> first_number(const Entry& e, bool little) {
  if (!is_integer_type(e.type) || e.count < 1) return std::nullopt;
  const std::string_view value = e.value();
  const Bytes b(value, little);
  switch (e.type) {
    case 1: return static_cast<unsigned char>(value[0]);
    case 6: return static_cast<signed char>(value[0]);
    case 3: return b.u16(0);
    case 8: return static_cast<int16_t>(b.u16(0));
    case 9: return static_cast<int32_t>(b.u32(0));
    default: return b.u32(0);
  }
}

std::optional<std::pair<bool, uint32_t>> read_header(std::string_view block) {
  if (block.size() < 8) return std::nullopt;
  bool little;
  if (block.substr(0, 2) == "II") little = true;
  else if (block.substr(0, 2) == "MM") little = false;
  else return std::nullopt;
  const Bytes b(block, little);
  if (b.u16(2) != 42) return std::nullopt;
  return std::make_pair(little, b.u32(4));
}

bool is_pointer(uint16_t tag) { return tag == TAG_EXIF_IFD || tag == TAG_GPS_IFD || tag == TAG_INTEROP_IFD; }

std::optional<Parsed> parse(std::string_view block) {
  const auto header = read_header(block);
  if (!header) return std::nullopt;
  Parsed p;
  p.little = header->first;
  const Bytes bytes(block, p.little);
  ValueBudget budget{block.size()};
  std::set<uint32_t> read{header->second};
  // A directory is read once: one that points back at a directory read
  // already (itself, IFD0) is left out.
  const auto sub_directory = [&](std::optional<uint32_t> at, std::vector<Entry>& into) {
    if (!at) return;
    if (!read.insert(*at).second) {
      p.amplifying = true;
      return;
    }
    if (auto entries = read_directory(bytes, *at, nullptr, &budget)) into = std::move(*entries);
  };
  uint32_t next = 0;
  auto ifd0 = read_directory(bytes, header->second, &next, &budget);
  if (!ifd0) return std::nullopt;
  p.ifd0 = std::move(*ifd0);
  p.has_ifd1 = next != 0;
  // A damaged sub-directory is left out; the rest still travels.
  sub_directory(pointer_value(p.ifd0, TAG_EXIF_IFD, p.little), p.exif);
  sub_directory(pointer_value(p.exif, TAG_INTEROP_IFD, p.little), p.interop);
  sub_directory(pointer_value(p.ifd0, TAG_GPS_IFD, p.little), p.gps);
  p.amplifying = p.amplifying || budget.exceeded;
  const auto drop_pointers = [](std::vector<Entry>& entries) {
    std::erase_if(entries, [](const Entry& e) { return is_pointer(e.tag); });
  };
  drop_pointers(p.exif);
  drop_pointers(p.gps);
  drop_pointers(p.interop);
  return p;
}

// Tags of a TIFF file's own first directory that describe how its pixels are
// stored or that travel by other means; they mean nothing in another file.
const std::set<uint16_t>& tiff_structure_tags() {
  static const std::set<uint16_t> tags{
      254, 255, 256, 257, 258, 259, 262, 263, 264, 265, 266, 273, 277, 278, 279, 280, 281, 284,
      286, 287, 288, 289, 290, 291, 292, 293, 297, 301, 317, 320, 321, 322, 323, 324, 325, 330,
      332, 338, 339, 340, 341, 347, 512, 513, 514, 515, 517, 518, 519, 520, 521, 529, 530, 34675};
  return tags;
}

// Tags that can carry a picture: an XMP packet (which may hold a thumbnail of
// the unchanged photo), Photoshop's image resources (a thumbnail) and its
// layer data (the whole picture). They go from every file, whatever its
// format; the photo's own XMP travels cleaned by other means.
constexpr std::array<uint16_t, 3> PICTURE_CARRIER_TAGS{700, 34377, 37724};

bool carries_a_picture(uint16_t tag) {
  return std::find(PICTURE_CARRIER_TAGS.begin(), PICTURE_CARRIER_TAGS.end(), tag) != PICTURE_CARRIER_TAGS.end();
}

// --- our own writer ---------------------------------------------------------

class Writer {
public:
  explicit Writer(bool little) : little_(little) {}
  void u16(uint16_t v) {
    if (little_) out_ += {char(v & 0xff), char(v >> 8)};
    else out_ += {char(v >> 8), char(v & 0xff)};
  }
  void u32(uint32_t v) {
    if (little_) {
      u16(uint16_t(v & 0xffff));
      u16(uint16_t(v >> 16));
    } else {
      u16(uint16_t(v >> 16));
      u16(uint16_t(v & 0xffff));
    }
  }
  void bytes(std::string_view b) { out_ += b; }
  size_t size() const { return out_.size(); }
  std::string take() { return std::move(out_); }

private:
  bool little_;
  std::string out_;
};

size_t padded(size_t n) { return n + (n & 1); }

size_t directory_size(const std::vector<Entry>& entries) {
  size_t size = 2 + 12 * entries.size() + 4;
  for (const auto& e : entries)
    if (e.value().size() > 4) size += padded(e.value().size());
  return size;
}

Entry pointer_entry(uint16_t tag, uint32_t offset, bool little) {
  Writer w(little);
  w.u32(offset);
  return Entry{tag, 4, 1, w.take()};
}

// `base`: where the writer's first byte sits in the finished file.
void write_directory(Writer& w, std::vector<Entry> entries, size_t base = 0) {
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
  const size_t start = base + w.size();
  size_t data_at = start + 2 + 12 * entries.size() + 4;
  w.u16(uint16_t(entries.size()));
  for (const auto& e : entries) {
    w.u16(e.tag);
    w.u16(e.type);
    w.u32(e.count);
    const std::string_view value = e.value();
    if (value.size() > 4) {
      w.u32(uint32_t(data_at));
      data_at += padded(value.size());
    } else {
      std::string inline_value(value);
      inline_value.resize(4, '\0');
      w.bytes(inline_value);
    }
  }
  w.u32(0);  // no next directory: IFD1 and its preview stay behind
  for (const auto& e : entries) {
    const std::string_view value = e.value();
    if (value.size() <= 4) continue;
    w.bytes(value);
    if (value.size() & 1) w.bytes(std::string_view("\0", 1));
  }
}

std::string write_block(const Parsed& p) {
  std::vector<Entry> ifd0 = p.ifd0, exif = p.exif;
  const bool with_interop = !p.interop.empty();
  const bool with_exif = !exif.empty() || with_interop;
  const bool with_gps = !p.gps.empty();
  // Pointer entries have a fixed size, so the layout is known before their values.
  const size_t ifd0_size = directory_size(ifd0) + 12 * (size_t(with_exif) + size_t(with_gps));
  const size_t exif_at = 8 + ifd0_size;
  const size_t exif_size = with_exif ? directory_size(exif) + 12 * size_t(with_interop) : 0;
  const size_t interop_at = exif_at + exif_size;
  const size_t gps_at = interop_at + (with_interop ? directory_size(p.interop) : 0);
  if (with_exif) ifd0.push_back(pointer_entry(TAG_EXIF_IFD, uint32_t(exif_at), p.little));
  if (with_gps) ifd0.push_back(pointer_entry(TAG_GPS_IFD, uint32_t(gps_at), p.little));
  if (with_interop) exif.push_back(pointer_entry(TAG_INTEROP_IFD, uint32_t(interop_at), p.little));

  Writer w(p.little);
  w.bytes(p.little ? std::string_view("II", 2) : std::string_view("MM", 2));
  w.u16(42);
  w.u32(8);
  write_directory(w, ifd0);
  if (with_exif) write_directory(w, exif);
  if (with_interop) write_directory(w, p.interop);
  if (with_gps) write_directory(w, p.gps);
  return std::string(EXIF_HEADER) + w.take();
}

// The Exif (with Interoperability) and GPS directories, one after the other from `base`.
struct SubLayout {
  std::string bytes;
  uint32_t exif_at = 0, gps_at = 0;
};
SubLayout write_sub_directories(const Parsed& p, size_t base) {
  SubLayout out;
  std::vector<Entry> exif = p.exif;
  const bool with_interop = !p.interop.empty();
  const bool with_exif = !exif.empty() || with_interop;
  const size_t exif_size = with_exif ? directory_size(exif) + 12 * size_t(with_interop) : 0;
  const size_t interop_at = base + exif_size;
  const size_t gps_at = interop_at + (with_interop ? directory_size(p.interop) : 0);
  if (with_interop) exif.push_back(pointer_entry(TAG_INTEROP_IFD, uint32_t(interop_at), p.little));
  Writer w(p.little);
  if (with_exif) {
    out.exif_at = uint32_t(base);
    write_directory(w, exif, base);
  }
  if (with_interop) write_directory(w, p.interop, base);
  if (!p.gps.empty()) {
    out.gps_at = uint32_t(gps_at);
    write_directory(w, p.gps, base);
  }
  out.bytes = w.take();
  return out;
}

void apply_export_edits(Parsed& p, const RebuildOptions& options) {
  std::erase_if(p.ifd0, [&](const Entry& e) {
    return e.tag == TAG_ORIENTATION || is_pointer(e.tag) || carries_a_picture(e.tag) ||
           (options.tiff_file && tiff_structure_tags().contains(e.tag));
  });
  // The maker note can hold the camera's preview of the unchanged photo.
  std::erase_if(p.exif, [](const Entry& e) { return e.tag == TAG_MAKER_NOTE || carries_a_picture(e.tag); });
  p.has_ifd1 = false;
}

// --- libexif ----------------------------------------------------------------

struct ExifDataDeleter {
  void operator()(ExifData* d) const { exif_data_unref(d); }
};
struct ExifMemDeleter {
  void operator()(ExifMem* m) const { exif_mem_unref(m); }
};

void remove_tag(ExifContent* content, ExifTag tag) {
  while (ExifEntry* e = exif_content_get_entry(content, tag)) exif_content_remove_entry(content, e);
}

}  // namespace

std::optional<Summary> inspect(std::string_view block) {
  const auto p = parse(block);
  if (!p) return std::nullopt;
  Summary s;
  s.ifd0_tags = int(p->ifd0.size());
  s.has_ifd1 = p->has_ifd1;
  for (const auto& e : p->ifd0) {
    if (e.tag == TAG_ORIENTATION && !s.orientation) s.orientation = first_number(e, p->little).value_or(-1);
    if (!is_pointer(e.tag)) s.tags.push_back({Directory::ifd0, e.tag});
  }
  for (const auto& e : p->exif) s.tags.push_back({Directory::exif, e.tag});
  for (const auto& e : p->interop) s.tags.push_back({Directory::interop, e.tag});
  for (const auto& e : p->gps) s.tags.push_back({Directory::gps, e.tag});
  return s;
}

std::optional<long long> ifd0_number(std::string_view block, uint16_t tag) {
  const auto header = read_header(block);
  if (!header) return std::nullopt;
  const auto entries = read_directory(Bytes(block, header->first), header->second, nullptr);
  if (!entries) return std::nullopt;
  for (const auto& e : *entries)
    if (e.tag == tag) return first_number(e, header->first);
  return std::nullopt;
}

std::optional<std::string> rebuild_for_export(std::string_view block, const RebuildOptions& options) {
  if (!options.tiff_file) {
    if (auto rebuilt = detail::rebuild_with_libexif(block)) return rebuilt;
  }
  return detail::rebuild_with_ifd_writer(block, options);
}

std::optional<TiffParts> tiff_parts(std::string_view block, uint32_t base) {
  auto p = parse(block);
  if (!p) return std::nullopt;
  apply_export_edits(*p, {});
  TiffParts parts;
  parts.little = p->little;
  for (const auto& e : p->ifd0) {
    if (e.type != 2) continue;
    const std::string_view value = e.value();
    std::string text(value.substr(0, value.find('\0')));
    if (!text.empty()) parts.text_tags.emplace_back(e.tag, std::move(text));
  }
  if (base & 1) return std::nullopt;  // directories start on a word boundary
  auto layout = write_sub_directories(*p, base);
  if (uint64_t(base) + layout.bytes.size() > 0xffffffffull) return std::nullopt;
  parts.sub_directories = std::move(layout.bytes);
  parts.exif_offset = layout.exif_at;
  parts.gps_offset = layout.gps_at;
  return parts;
}

std::string tag_name(Directory directory, uint16_t tag) {
  ExifIfd ifd = EXIF_IFD_0;
  switch (directory) {
    case Directory::ifd0: ifd = EXIF_IFD_0; break;
    case Directory::exif: ifd = EXIF_IFD_EXIF; break;
    case Directory::gps: ifd = EXIF_IFD_GPS; break;
    case Directory::interop: ifd = EXIF_IFD_INTEROPERABILITY; break;
  }
  if (const char* name = exif_tag_get_name_in_ifd(static_cast<ExifTag>(tag), ifd)) return name;
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%04x", unsigned(tag));
  return hex;
}

namespace detail {

std::optional<std::string> rebuild_with_libexif(std::string_view block) {
  if (block.size() + EXIF_HEADER.size() > LIBEXIF_WINDOW) return std::nullopt;
  const auto expected = parse(block);
  // libexif copies every entry's value and follows every pointer: a block
  // made to amplify is not given to it.
  if (!expected || expected->amplifying) return std::nullopt;

  std::unique_ptr<ExifMem, ExifMemDeleter> mem(exif_mem_new_default());
  if (!mem) return std::nullopt;
  std::unique_ptr<ExifData, ExifDataDeleter> data(exif_data_new_mem(mem.get()));
  if (!data) return std::nullopt;
  // Keep what the camera wrote: no tags dropped as unknown, none added or
  // "fixed" to follow the standard, the maker note left as bytes.
  exif_data_unset_option(data.get(), EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
  exif_data_unset_option(data.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_set_option(data.get(), EXIF_DATA_OPTION_DONT_CHANGE_MAKER_NOTE);
  std::string with_header = std::string(EXIF_HEADER) + std::string(block);
  exif_data_load_data(data.get(), reinterpret_cast<const unsigned char*>(with_header.data()),
                      static_cast<unsigned int>(with_header.size()));

  // libexif skips what it cannot read (types it does not know, for one);
  // then our own writer keeps those values instead.
  const auto count_without_pointers = [](const std::vector<Entry>& entries) {
    return size_t(std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return !is_pointer(e.tag); }));
  };
  if (data->ifd[EXIF_IFD_0]->count != count_without_pointers(expected->ifd0) ||
      data->ifd[EXIF_IFD_EXIF]->count != expected->exif.size() ||
      data->ifd[EXIF_IFD_GPS]->count != expected->gps.size() ||
      data->ifd[EXIF_IFD_INTEROPERABILITY]->count != expected->interop.size())
    return std::nullopt;

  remove_tag(data->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
  remove_tag(data->ifd[EXIF_IFD_EXIF], EXIF_TAG_MAKER_NOTE);
  for (const uint16_t tag : PICTURE_CARRIER_TAGS) {
    remove_tag(data->ifd[EXIF_IFD_0], static_cast<ExifTag>(tag));
    remove_tag(data->ifd[EXIF_IFD_EXIF], static_cast<ExifTag>(tag));
  }
  while (data->ifd[EXIF_IFD_1]->count) exif_content_remove_entry(data->ifd[EXIF_IFD_1], data->ifd[EXIF_IFD_1]->entries[0]);
  if (data->data) {
    exif_mem_free(mem.get(), data->data);
    data->data = nullptr;
    data->size = 0;
  }

  unsigned char* out = nullptr;
  unsigned int size = 0;
  exif_data_save_data(data.get(), &out, &size);
  if (!out || size < EXIF_HEADER.size() + 8) {
    if (out) exif_mem_free(mem.get(), out);
    return std::nullopt;
  }
  std::string result(reinterpret_cast<const char*>(out), size);
  exif_mem_free(mem.get(), out);
  if (result.compare(0, EXIF_HEADER.size(), EXIF_HEADER) != 0) return std::nullopt;
  return result;
}

std::optional<std::string> rebuild_with_ifd_writer(std::string_view block, const RebuildOptions& options) {
  auto p = parse(block);
  if (!p) return std::nullopt;
  apply_export_edits(*p, options);
  // Offsets are 32 bits; a block beyond that cannot be written back.
  size_t total = 8 + directory_size(p->ifd0) + directory_size(p->exif) + directory_size(p->gps) + directory_size(p->interop) + 64;
  if (total > 0xffffffffull) return std::nullopt;
  std::string rebuilt = write_block(*p);
  // Less is written than was read (the edits only take away), but for the
  // word alignment of each value.
  const size_t entries = p->ifd0.size() + p->exif.size() + p->gps.size() + p->interop.size();
  if (rebuilt.size() > EXIF_HEADER.size() + block.size() + entries + 64) return std::nullopt;
  return rebuilt;
}

}  // namespace detail
}  // namespace vandrell::exif
