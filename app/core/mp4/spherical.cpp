#include "mp4/spherical.h"

#include <QChar>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace vandrell {
namespace {

using detail::Mp4Box;
using detail::SOFTWARE;
using detail::V1_FIELDS;

constexpr const char* SIZE_ERROR = "Box-Größe passt nicht";
constexpr const char* TOO_LARGE = "Box zu groß";
constexpr const char* SHORT_LARGE_SIZE = "64-Bit-Box-Größe unvollständig";

std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

std::uint64_t get64(const std::uint8_t* p) {
  return (std::uint64_t{get32(p)} << 32) | get32(p + 4);
}

void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v & 0xff);
}

void put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v & 0xff);
}

void append(Bytes& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void append(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

[[noreturn]] void file_error(const std::string& what) {
  throw BoxFileError(what + ": " + std::strerror(errno));
}

// One open file descriptor, closed on every way out.
class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

private:
  int fd_;
};

// Opens a regular file; anything else (a folder, a pipe, a device) is refused.
Fd open_regular(const std::filesystem::path& path, int flags, struct stat* info) {
  Fd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (fd.get() < 0) file_error("cannot open " + path.string());
  if (::fstat(fd.get(), info) != 0) file_error("cannot stat " + path.string());
  if (!S_ISREG(info->st_mode)) {
    errno = EINVAL;
    file_error("not a regular file " + path.string());
  }
  return fd;
}

// Reads up to n bytes at offset; fewer only at the end of the file.
std::size_t read_at(int fd, std::uint8_t* buffer, std::size_t n, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, buffer + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      file_error("cannot read");
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

void write_at(int fd, const std::uint8_t* buffer, std::size_t n, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t put = ::pwrite(fd, buffer + done, n - done, static_cast<off_t>(offset + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      file_error("cannot write");
    }
    if (put == 0) {
      errno = EIO;
      file_error("cannot write");
    }
    done += static_cast<std::size_t>(put);
  }
}

Mp4Box make_box(std::uint64_t pos, std::uint64_t size, std::uint32_t header, const std::uint8_t* kind,
             bool to_eof) {
  Mp4Box b;
  b.pos = pos;
  b.size = size;
  b.header = header;
  std::memcpy(b.kind.data(), kind, 4);
  b.to_eof = to_eof;
  return b;
}

bool has_v1_uuid(std::span<const std::uint8_t> data, const Mp4Box& b) {
  return b.is("uuid") && b.size - b.header >= V1_UUID.size() &&
         std::equal(V1_UUID.begin(), V1_UUID.end(), data.begin() + static_cast<std::ptrdiff_t>(b.body()));
}

Bytes slice(std::span<const std::uint8_t> data, const Mp4Box& b) {
  return Bytes(data.begin() + static_cast<std::ptrdiff_t>(b.pos),
               data.begin() + static_cast<std::ptrdiff_t>(b.end()));
}

// --- The V1 XML, as text of code points ---

// UTF-8 with one U+FFFD for each maximal subpart of an ill-formed sequence.
std::u32string decode_utf8(std::span<const std::uint8_t> s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t b0 = s[i];
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    int need = 0;
    std::uint8_t lo = 0x80, hi = 0xbf;
    char32_t cp = 0;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
      need = 1, cp = b0 & 0x1f;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
      need = 2, cp = b0 & 0x0f;
      if (b0 == 0xe0) lo = 0xa0;
      if (b0 == 0xed) hi = 0x9f;  // no surrogates
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
      need = 3, cp = b0 & 0x07;
      if (b0 == 0xf0) lo = 0x90;
      if (b0 == 0xf4) hi = 0x8f;
    } else {
      out.push_back(0xfffd);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool whole = true;
    for (int k = 0; k < need; ++k, ++j) {
      const std::uint8_t lower = k == 0 ? lo : 0x80, upper = k == 0 ? hi : 0xbf;
      if (j >= s.size() || s[j] < lower || s[j] > upper) {
        whole = false;
        break;
      }
      cp = (cp << 6) | (s[j] & 0x3f);
    }
    out.push_back(whole ? cp : char32_t{0xfffd});
    i = j;  // the offending byte, if any, starts the next sequence
  }
  return out;
}

void encode_utf8(Bytes& out, const std::u32string& text) {
  for (const char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<std::uint8_t>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<std::uint8_t>(0xc0 | (c >> 6)));
      out.push_back(static_cast<std::uint8_t>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<std::uint8_t>(0xe0 | (c >> 12)));
      out.push_back(static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<std::uint8_t>(0x80 | (c & 0x3f)));
    } else {
      out.push_back(static_cast<std::uint8_t>(0xf0 | (c >> 18)));
      out.push_back(static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3f)));
      out.push_back(static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<std::uint8_t>(0x80 | (c & 0x3f)));
    }
  }
}

// Letters and digits of any script, and the underscore.
bool is_word(char32_t c) { return c == U'_' || QChar::isLetterOrNumber(c); }
bool is_prefix_char(char32_t c) { return c == U'.' || c == U'-' || is_word(c); }

template <typename Pred>
std::size_t run_of(const std::u32string& s, std::size_t i, Pred pred) {
  std::size_t j = i;
  while (j < s.size() && pred(s[j])) ++j;
  return j - i;
}

// Behind an optional "prefix:" at i, where the name starts.
std::size_t skip_prefix(const std::u32string& s, std::size_t i) {
  const std::size_t n = run_of(s, i, is_prefix_char);
  return (n > 0 && i + n < s.size() && s[i + n] == U':') ? i + n + 1 : i;
}

struct Element {
  std::u32string name;
  std::u32string text;
  std::size_t end = 0;
};

// One leaf element "<[p:]name>text</[p:]name>" starting at the '<' at i.
// The pattern has one way to match at a place, so no backtracking is needed.
std::optional<Element> element_at(const std::u32string& s, std::size_t i) {
  const std::size_t name_at = skip_prefix(s, i + 1);
  const std::size_t name_len = run_of(s, name_at, is_word);
  std::size_t p = name_at + name_len;
  if (name_len == 0 || p >= s.size() || s[p] != U'>') return std::nullopt;
  const std::size_t text_at = p + 1;
  const std::size_t text_end = std::min(s.find(U'<', text_at), s.size());
  if (text_end + 1 >= s.size() || s[text_end + 1] != U'/') return std::nullopt;
  p = skip_prefix(s, text_end + 2);
  if (s.compare(p, name_len, s, name_at, name_len) != 0 || p + name_len >= s.size() ||
      s[p + name_len] != U'>')
    return std::nullopt;
  return Element{s.substr(name_at, name_len), s.substr(text_at, text_end - text_at), p + name_len + 1};
}

std::optional<std::size_t> field_index(const std::u32string& name) {
  for (std::size_t k = 0; k < V1_FIELDS.size(); ++k) {
    const std::string_view field = V1_FIELDS[k];
    if (name.size() == field.size() &&
        std::equal(field.begin(), field.end(), name.begin(),
                   [](char a, char32_t b) { return char32_t(static_cast<unsigned char>(a)) == b; }))
      return k;
  }
  return std::nullopt;
}

bool has_suffix(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string suffix = name.substr(dot);
  for (char& c : suffix)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::find(detail::SUFFIXES.begin(), detail::SUFFIXES.end(), suffix) != detail::SUFFIXES.end();
}

}  // namespace

namespace detail {

Bytes box(std::string_view kind, std::span<const std::uint8_t> payload) {
  if (kind.size() != 4) throw BoxFormatError("Box-Art braucht vier Zeichen");
  if (payload.size() > MAX_BOX32 - 8) throw BoxFormatError(TOO_LARGE);
  Bytes out(payload.size() + 8);
  put32(out.data(), static_cast<std::uint32_t>(out.size()));
  std::memcpy(out.data() + 4, kind.data(), 4);
  if (!payload.empty()) std::memcpy(out.data() + 8, payload.data(), payload.size());
  return out;
}

std::vector<Mp4Box> boxes(std::span<const std::uint8_t> data, std::uint64_t start, std::uint64_t end) {
  if (end > data.size()) throw BoxFormatError(SIZE_ERROR);
  std::vector<Mp4Box> out;
  std::uint64_t pos = start;
  while (pos <= end && end - pos >= 8) {
    const std::uint8_t* at = data.data() + pos;
    std::uint64_t size = get32(at);
    std::uint32_t header = 8;
    bool to_eof = false;
    if (size == 1) {
      if (data.size() - pos < 16) throw BoxFormatError(SHORT_LARGE_SIZE);
      size = get64(at + 8);
      header = 16;
    } else if (size == 0) {
      size = end - pos;
      to_eof = true;
    }
    if (size < header || size > end - pos) throw BoxFormatError(SIZE_ERROR);
    out.push_back(make_box(pos, size, header, at + 4, to_eof));
    pos += size;
  }
  return out;
}

std::optional<Mp4Box> child(std::span<const std::uint8_t> data, const Mp4Box& parent, std::string_view kind) {
  for (const Mp4Box& b : boxes(data, parent.body(), parent.end()))
    if (b.is(kind)) return b;
  return std::nullopt;
}

std::vector<Mp4Box> top_level(int fd) {
  const off_t length = ::lseek(fd, 0, SEEK_END);
  if (length < 0) file_error("cannot seek");
  const auto total = static_cast<std::uint64_t>(length);
  std::vector<Mp4Box> out;
  std::uint64_t pos = 0;
  while (total - pos >= 8) {
    std::uint8_t head[16];
    const std::size_t got = read_at(fd, head, sizeof head, pos);
    if (got < 8) {
      errno = EIO;
      file_error("file shorter than its length");
    }
    std::uint64_t size = get32(head);
    std::uint32_t header = 8;
    bool to_eof = false;
    if (size == 1) {
      if (got < 16) throw BoxFormatError(SHORT_LARGE_SIZE);
      size = get64(head + 8);
      header = 16;
    } else if (size == 0) {
      size = total - pos;
      to_eof = true;
    }
    if (size < header || size > total - pos) throw BoxFormatError(SIZE_ERROR);
    out.push_back(make_box(pos, size, header, head + 4, to_eof));
    pos += size;
  }
  return out;
}

std::optional<Moov> read_moov(int fd) {
  std::vector<Mp4Box> top = top_level(fd);
  const Mp4Box* moov = nullptr;
  for (const Mp4Box& b : top) {
    if (!b.is("moov")) continue;
    if (moov) return std::nullopt;  // two movie boxes: which one counts is unclear
    moov = &b;
  }
  if (!moov || moov->size > MAX_MOOV_BYTES) return std::nullopt;
  Bytes data(moov->size);
  if (read_at(fd, data.data(), data.size(), moov->pos) != data.size()) {
    errno = EIO;
    file_error("movie box cut short");
  }
  const Mp4Box found = *moov;
  return Moov{std::move(top), found, std::move(data)};
}

std::optional<Moov> read_moov(const std::filesystem::path& path) {
  struct stat info {};
  const Fd fd = open_regular(path, O_RDONLY, &info);
  return read_moov(fd.get());
}

// The first track whose handler is "vide": its trak and mdia boxes.
std::optional<std::pair<Mp4Box, Mp4Box>> first_video_track(std::span<const std::uint8_t> data, const Mp4Box& moov) {
  for (const Mp4Box& trak : boxes(data, moov.body(), moov.end())) {
    if (!trak.is("trak")) continue;
    const auto media = child(data, trak, "mdia");
    if (!media) continue;
    const auto hdlr = child(data, *media, "hdlr");
    if (!hdlr) continue;
    // The handler type follows the version-and-flags and pre-defined words.
    const std::uint64_t type_at = hdlr->body() + 8;
    if (type_at + 4 > data.size() || std::memcmp(data.data() + type_at, "vide", 4) != 0) continue;
    return std::pair{trak, *media};
  }
  return std::nullopt;
}

std::optional<Chain> video_chain(std::span<const std::uint8_t> data) {
  const std::vector<Mp4Box> level = boxes(data, 0, data.size());
  if (level.empty()) return std::nullopt;
  const Mp4Box moov = level.front();
  const auto track = first_video_track(data, moov);
  if (!track) return std::nullopt;
  const auto& [trak, mdia] = *track;
  const auto minf = child(data, mdia, "minf");
  if (!minf) return std::nullopt;
  const auto stbl = child(data, *minf, "stbl");
  if (!stbl) return std::nullopt;
  const auto stsd = child(data, *stbl, "stsd");
  if (!stsd) return std::nullopt;
  // Entries start behind the version-and-flags word and the entry count.
  const std::vector<Mp4Box> entries = boxes(data, stsd->body() + 8, stsd->end());
  if (entries.empty()) return std::nullopt;
  const Mp4Box& entry = entries.front();
  if (entry.size < entry.header + SAMPLE_ENTRY_FIELDS) return std::nullopt;
  return Chain{moov, trak, mdia, *minf, *stbl, *stsd, entry};
}

std::vector<Mp4Box> entry_children(std::span<const std::uint8_t> data, const Mp4Box& entry) {
  return boxes(data, entry.body() + SAMPLE_ENTRY_FIELDS, entry.end());
}

std::optional<Spherical> find(std::span<const std::uint8_t> data, const Chain& chain) {
  const Mp4Box& trak = chain[1];
  const Mp4Box& entry = chain[6];
  Spherical found;
  for (const Mp4Box& b : boxes(data, trak.body(), trak.end())) {
    if (has_v1_uuid(data, b)) {
      found.v1 = slice(data, b);
      break;
    }
  }
  for (const Mp4Box& b : entry_children(data, entry))
    if (b.is(V2_KINDS[0]) || b.is(V2_KINDS[1])) found.v2.push_back(slice(data, b));
  if (!found.v1 && found.v2.empty()) return std::nullopt;
  return found;
}

std::optional<Bytes> neutral_v1(std::span<const std::uint8_t> v1) {
  const std::vector<Mp4Box> level = boxes(v1, 0, v1.size());
  if (level.empty()) throw BoxFormatError(SIZE_ERROR);
  const std::uint64_t xml_at = std::min<std::uint64_t>(level.front().body() + V1_UUID.size(), v1.size());
  const std::u32string xml = decode_utf8(v1.subspan(xml_at));

  std::array<std::optional<std::u32string>, V1_FIELDS.size()> kept;
  std::size_t i = xml.find(U'<');
  while (i != std::u32string::npos) {
    if (auto element = element_at(xml, i)) {
      if (const auto k = field_index(element->name)) kept[*k] = std::move(element->text);
      i = xml.find(U'<', element->end);
    } else {
      i = xml.find(U'<', i + 1);
    }
  }
  if (!kept[0]) return std::nullopt;  // not marked as spherical
  kept[2] = std::u32string(SOFTWARE.begin(), SOFTWARE.end());

  Bytes payload(V1_UUID.begin(), V1_UUID.end());
  append(payload, V1_HEAD);
  for (std::size_t k = 0; k < V1_FIELDS.size(); ++k) {
    if (!kept[k]) continue;
    append(payload, "<GSpherical:");
    append(payload, V1_FIELDS[k]);
    append(payload, ">");
    encode_utf8(payload, *kept[k]);
    append(payload, "</GSpherical:");
    append(payload, V1_FIELDS[k]);
    append(payload, ">");
  }
  append(payload, V1_TAIL);
  return box("uuid", payload);
}

Bytes neutral_v2(std::span<const std::uint8_t> v2) {
  const std::vector<Mp4Box> level = boxes(v2, 0, v2.size());
  if (level.empty()) throw BoxFormatError(SIZE_ERROR);
  const Mp4Box& outer = level.front();
  if (!outer.is("sv3d")) return Bytes(v2.begin(), v2.end());

  // Version and flags, the metadata source, its terminating zero.
  Bytes svhd_payload(4 + SOFTWARE.size() + 1, 0);
  std::memcpy(svhd_payload.data() + 4, SOFTWARE.data(), SOFTWARE.size());
  const Bytes svhd = box("svhd", svhd_payload);

  Bytes children;
  for (const Mp4Box& b : boxes(v2, outer.body(), outer.end())) {
    if (b.is("svhd"))
      append(children, svhd);
    else
      append(children, v2.subspan(b.pos, b.size));
  }
  return box("sv3d", children);
}

Spherical neutral(const Spherical& spherical) {
  Spherical out;
  if (spherical.v1 && !spherical.v1->empty()) out.v1 = neutral_v1(*spherical.v1);
  for (const Bytes& b : spherical.v2) out.v2.push_back(neutral_v2(b));
  return out;
}

void grow(Bytes& data, std::span<const Mp4Box> grown, std::uint64_t delta) {
  for (const Mp4Box& b : grown) {
    if (b.pos + b.header > data.size() || delta > UINT64_MAX - b.size) throw BoxFormatError(TOO_LARGE);
    const std::uint64_t size = b.size + delta;
    if (b.header == 16) {
      put64(data.data() + b.pos + 8, size);
    } else {
      if (size > MAX_BOX32) throw BoxFormatError(TOO_LARGE);
      put32(data.data() + b.pos, static_cast<std::uint32_t>(size));
    }
  }
}

std::optional<Bytes> insert_marking(const Bytes& data, const Chain& chain, const Spherical& spherical) {
  Bytes out = data;
  Chain at = chain;
  if (!spherical.v2.empty()) {
    Bytes joined;
    for (const Bytes& b : spherical.v2) append(joined, b);
    const std::uint64_t entry_end = at[6].end();
    grow(out, at, joined.size());
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(entry_end), joined.begin(), joined.end());
    const auto again = video_chain(out);
    if (!again) return std::nullopt;
    at = *again;
  }
  if (spherical.v1) {
    const std::uint64_t trak_end = at[1].end();
    grow(out, std::span<const Mp4Box>(at.data(), 2), spherical.v1->size());
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(trak_end), spherical.v1->begin(),
               spherical.v1->end());
  }
  // A size-0 child or a few stray bytes at the place of insertion would
  // swallow or garble the new boxes; such a track is left as it is.
  try {
    const auto check = video_chain(out);
    if (!check) return std::nullopt;
    const auto found = find(out, *check);
    if (!found || !(*found == spherical)) return std::nullopt;
  } catch (const BoxFormatError&) {
    return std::nullopt;
  }
  return out;
}

std::optional<int> tkhd_rotation(std::span<const std::uint8_t> data, const Mp4Box& tkhd) {
  if (tkhd.size < tkhd.header + 4) return std::nullopt;
  const std::uint8_t version = data[tkhd.body()];
  // Behind version and flags: times, track id, reserved and duration (wider
  // in version 1), then reserved, layer, group, volume, reserved.
  const std::uint64_t matrix_at = tkhd.body() + 4 + (version == 1 ? 32 : 20) + 16;
  if (matrix_at + 36 > tkhd.end()) return std::nullopt;
  auto at = [&](int i) { return static_cast<std::int32_t>(get32(data.data() + matrix_at + 4 * i)); };
  // {a, b, u, c, d, v, x, y, w}: a point (x, y) is shown at (a x + c y, b x + d y),
  // y pointing down, so (a, b) is where the stored x axis points on screen.
  const std::int32_t a = at(0), b = at(1), c = at(3), d = at(4);
  auto unit = [](std::int32_t v) { return v == 0x10000 ? 1 : v == -0x10000 ? -1 : v == 0 ? 0 : 2; };
  const int ua = unit(a), ub = unit(b), uc = unit(c), ud = unit(d);
  if (ua == 2 || ub == 2 || uc == 2 || ud == 2) return std::nullopt;
  if (ua != 0 && ub == 0 && uc == 0 && ud == ua) return ua == 1 ? 0 : 180;
  if (ua == 0 && ub != 0 && uc == -ub && ud == 0) return ub == 1 ? 90 : 270;
  return std::nullopt;  // mirrored or sheared
}

}  // namespace detail

std::optional<int> read_display_rotation(const std::filesystem::path& path) {
  try {
    const auto moov = detail::read_moov(path);
    if (!moov) return std::nullopt;
    const Bytes& data = moov->data;
    const std::vector<Mp4Box> level = detail::boxes(data, 0, data.size());
    if (level.empty()) return std::nullopt;
    const auto track = detail::first_video_track(data, level.front());
    if (!track) return std::nullopt;
    const auto tkhd = detail::child(data, track->first, "tkhd");
    return tkhd ? detail::tkhd_rotation(data, *tkhd) : std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Spherical> read_spherical(const std::filesystem::path& path) {
  const auto moov = detail::read_moov(path);
  if (!moov) return std::nullopt;
  const auto chain = detail::video_chain(moov->data);
  if (!chain) return std::nullopt;
  return detail::find(moov->data, *chain);
}

bool write_spherical(const std::filesystem::path& path, const Spherical& spherical) {
  // Only the export's own file is edited: a link in its place is refused.
  struct stat before {};
  std::optional<detail::Moov> moov;
  {
    const Fd fd = open_regular(path, O_RDONLY | O_NOFOLLOW, &before);
    moov = detail::read_moov(fd.get());
  }
  if (!moov) return false;
  if (moov->moov.to_eof || moov->top.back().to_eof) return false;
  const auto chain = detail::video_chain(moov->data);
  if (!chain) return false;
  if (detail::find(moov->data, *chain)) return true;  // an existing marking stays as it is
  // Stray bytes behind the last box would sit in front of the new movie box
  // and hide it, while the old one would already be "free".
  const auto old_length = static_cast<std::uint64_t>(before.st_size);
  if (moov->top.back().end() != old_length) return false;
  const auto data = detail::insert_marking(moov->data, *chain, spherical);
  if (!data) return false;

  struct stat now {};
  const Fd fd = open_regular(path, O_RDWR | O_NOFOLLOW, &now);
  if (now.st_dev != before.st_dev || now.st_ino != before.st_ino ||
      static_cast<std::uint64_t>(now.st_size) != old_length) {
    errno = ESTALE;
    file_error("file changed while its marking was written " + path.string());
  }
  try {
    write_at(fd.get(), data->data(), data->size(), old_length);
    // The new movie box must be on disk before the old one gives way.
    if (::fdatasync(fd.get()) != 0) file_error("cannot flush " + path.string());
    write_at(fd.get(), reinterpret_cast<const std::uint8_t*>("free"), 4, moov->moov.pos + 4);
  } catch (const BoxFileError&) {
    // A partial movie box at the end would make the file unreadable to
    // strict players; the old one is still in force.
    while (::ftruncate(fd.get(), static_cast<off_t>(old_length)) != 0 && errno == EINTR) {
    }
    throw;
  }
  return true;
}

bool copy_spherical(const std::filesystem::path& source, const std::filesystem::path& output,
                    bool keep_metadata) {
  if (!has_suffix(source) || !has_suffix(output)) return false;
  try {
    const auto marking = read_spherical(source);
    if (!marking) return false;
    const Spherical copied = keep_metadata ? *marking : detail::neutral(*marking);
    if (!copied.v1 && copied.v2.empty()) return false;
    return write_spherical(output, copied);
  } catch (const BoxFileError&) {
    return false;
  } catch (const BoxFormatError&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;  // a movie box too large for this machine's memory
  }
}

}  // namespace vandrell
