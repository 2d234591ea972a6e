/*
 * Carries 360-degree boxes from the first video track of one file to that of another.
 * copy_spherical drives the work: read_spherical locates the boxes through video_chain and find,
 * neutral rebuilds them unless the metadata is kept, and write_spherical stores the result. A
 * Chain holds offsets into one particular movie box buffer, so it has to be built again once that
 * buffer has grown. Writing relies on a fixed order: the extended movie box is composed and
 * checked in memory, appended, flushed, and then the old one is retired by changing its type, so
 * the media bytes keep their offsets.
 */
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

using detail::Fd;
using detail::file_error;
using detail::Mp4Box;
using detail::open_regular;
using detail::SIZE_ERROR;
using detail::SOFTWARE;
using detail::V1_FIELDS;
using detail::write_at;

void append(Bytes& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void append(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// The length test has to come before the comparison: a "uuid" box with fewer than 16 bytes behind
// its header could otherwise be read past the end of the buffer.
bool has_v1_uuid(std::span<const std::uint8_t> data, const Mp4Box& b) {
  return b.is("uuid") && b.size - b.header >= V1_UUID.size() &&
         std::equal(V1_UUID.begin(), V1_UUID.end(), data.begin() + static_cast<std::ptrdiff_t>(b.body()));
}

// Copies the box with its header, so the result outlives the movie buffer and can itself be walked
// from offset 0, as neutral_v1 and neutral_v2 do.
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
    // Bounds for the second byte, narrowed below for some lead bytes. 0xe0 and 0xf0 raise the
    // lower one to refuse overlong forms, and 0xf4 drops the upper one to stay within U+10FFFF.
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
      // Stray continuation bytes, 0xc0, 0xc1 and everything from 0xf5 up cannot start a sequence,
      // so each is replaced by itself.
      out.push_back(0xfffd);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool whole = true;
    for (int k = 0; k < need; ++k, ++j) {
      const std::uint8_t lower = k == 0 ? lo : 0x80, upper = k == 0 ? hi : 0xbf;
      // With E2 82 41 the second byte fits and the third does not: one U+FFFD comes out and 41 is
      // then read as "A". The complete E2 82 AC gives 0x20ac.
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

// Does not check its input: surrogates and values above U+10FFFF would come out as ill-formed
// bytes. The texts passed here come from decode_utf8, which yields neither, or from the ASCII
// constant SOFTWARE.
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

// Length of the run of matching characters from i on; 0 when i is at the end of the text, so
// callers can probe there without a check of their own.
template <typename Pred>
std::size_t run_of(const std::u32string& s, std::size_t i, Pred pred) {
  std::size_t j = i;
  while (j < s.size() && pred(s[j])) ++j;
  return j - i;
}

// Behind an optional "prefix:" at i, where the name starts.
std::size_t skip_prefix(const std::u32string& s, std::size_t i) {
  // For "GSpherical:Stitched" at i the run is 10 long and a colon follows, so the name starts at i
  // + 11. Without a colon the result is i, and the caller reads the same characters as the name.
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
  // The prefixes of the two tags are not compared. "<a:Spherical>true</b:Spherical>" at 0 has its
  // name at 3, its text from 13 to 17 and its end at 31. A tag with attributes or blanks fails,
  // because '>' must follow the name directly.
  const std::size_t name_at = skip_prefix(s, i + 1);
  const std::size_t name_len = run_of(s, name_at, is_word);
  std::size_t p = name_at + name_len;
  if (name_len == 0 || p >= s.size() || s[p] != U'>') return std::nullopt;
  const std::size_t text_at = p + 1;
  // The clamp matters when no '<' follows: npos + 1 would wrap to 0 and slip through the bounds
  // test on the next line.
  const std::size_t text_end = std::min(s.find(U'<', text_at), s.size());
  if (text_end + 1 >= s.size() || s[text_end + 1] != U'/') return std::nullopt;
  p = skip_prefix(s, text_end + 2);
  // p is at most s.size() here, which compare needs in order not to throw. The '>' test behind the
  // name refuses a longer closing name that merely begins with the right letters.
  if (s.compare(p, name_len, s, name_at, name_len) != 0 || p + name_len >= s.size() ||
      s[p + name_len] != U'>')
    return std::nullopt;
  return Element{s.substr(name_at, name_len), s.substr(text_at, text_end - text_at), p + name_len + 1};
}

// The result indexes both V1_FIELDS and the kept array in neutral_v1. The match is exact,
// including case.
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

// Looks at the last dot of the file name and lowers ASCII letters before comparing: "clip.MP4"
// passes, "clip.mp4.tmp" and a name without a dot do not.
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

// Expects a buffer that begins with the movie box, and descends one level at a time; a missing
// level gives nullopt, while broken box sizes surface as BoxFormatError.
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
  // entry_children starts this far into the entry, so a shorter one is refused here. With an
  // 8-byte header the entry needs at least 86 bytes.
  if (entry.size < entry.header + SAMPLE_ENTRY_FIELDS) return std::nullopt;
  return Chain{moov, trak, mdia, *minf, *stbl, *stsd, entry};
}

std::vector<Mp4Box> entry_children(std::span<const std::uint8_t> data, const Mp4Box& entry) {
  return boxes(data, entry.body() + SAMPLE_ENTRY_FIELDS, entry.end());
}

// The two generations live in different places: V1 is a direct child of the track, V2 lies inside
// the sample entry. Either one is enough for a result.
std::optional<Spherical> find(std::span<const std::uint8_t> data, const Chain& chain) {
  const Mp4Box& trak = chain[1];
  const Mp4Box& entry = chain[6];
  Spherical found;
  for (const Mp4Box& b : boxes(data, trak.body(), trak.end())) {
    if (has_v1_uuid(data, b)) {
      found.v1 = slice(data, b);
      // Later V1 boxes in the same track are ignored.
      break;
    }
  }
  for (const Mp4Box& b : entry_children(data, entry))
    if (b.is(V2_KINDS[0]) || b.is(V2_KINDS[1])) found.v2.push_back(slice(data, b));
  if (!found.v1 && found.v2.empty()) return std::nullopt;
  return found;
}

// Does not edit the old XML but writes a new document from the known fields, so unknown elements,
// attributes and foreign prefixes are left behind. Returns nullopt when no "Spherical" element is
// found; its text is not examined.
std::optional<Bytes> neutral_v1(std::span<const std::uint8_t> v1) {
  const std::vector<Mp4Box> level = boxes(v1, 0, v1.size());
  if (level.empty()) throw BoxFormatError(SIZE_ERROR);
  // Clamped because subspan must not start behind the end of the buffer when the box is shorter
  // than its extended type.
  const std::uint64_t xml_at = std::min<std::uint64_t>(level.front().body() + V1_UUID.size(), v1.size());
  const std::u32string xml = decode_utf8(v1.subspan(xml_at));

  std::array<std::optional<std::u32string>, V1_FIELDS.size()> kept;
  std::size_t i = xml.find(U'<');
  while (i != std::u32string::npos) {
    if (auto element = element_at(xml, i)) {
      // A field that occurs twice keeps its last text.
      if (const auto k = field_index(element->name)) kept[*k] = std::move(element->text);
      i = xml.find(U'<', element->end);
    } else {
      // A parent element does not match as a leaf, so the search goes on at the very next '<' and
      // reaches its children.
      i = xml.find(U'<', i + 1);
    }
  }
  if (!kept[0]) return std::nullopt;  // not marked as spherical
  // Index 2 is "StitchingSoftware". It is set even when the source had no such field, so the
  // rebuilt XML names this program in either case.
  kept[2] = std::u32string(SOFTWARE.begin(), SOFTWARE.end());

  Bytes payload(V1_UUID.begin(), V1_UUID.end());
  append(payload, V1_HEAD);
  for (std::size_t k = 0; k < V1_FIELDS.size(); ++k) {
    // Fields come out in the order of V1_FIELDS, whatever their order in the source.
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

// A box other than "sv3d" is returned unchanged. In "sv3d" each "svhd" child is replaced and the
// other children are copied byte for byte in their order; none is added where the source had none.
Bytes neutral_v2(std::span<const std::uint8_t> v2) {
  const std::vector<Mp4Box> level = boxes(v2, 0, v2.size());
  if (level.empty()) throw BoxFormatError(SIZE_ERROR);
  const Mp4Box& outer = level.front();
  if (!outer.is("sv3d")) return Bytes(v2.begin(), v2.end());

  // Version and flags, the metadata source, its terminating zero.
  Bytes svhd_payload(4 + SOFTWARE.size() + 1, 0);
  // The buffer is zeroed already, so copying the 8 characters to offset 4 leaves the leading word
  // and the final byte at zero: 13 bytes in all.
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

// The result can be empty even when the input was not, since neutral_v1 may drop the V1 box;
// copy_spherical tests for that before it writes.
Spherical neutral(const Spherical& spherical) {
  Spherical out;
  if (spherical.v1 && !spherical.v1->empty()) out.v1 = neutral_v1(*spherical.v1);
  for (const Bytes& b : spherical.v2) out.v2.push_back(neutral_v2(b));
  return out;
}
std::optional<Bytes> insert_marking(const Bytes& data, const Chain& chain, const Spherical& spherical) {
  // Works on a copy, so the caller's buffer stays unchanged when this gives up.
  Bytes out = data;
  Chain at = chain;
  if (!spherical.v2.empty()) {
    Bytes joined;
    for (const Bytes& b : spherical.v2) append(joined, b);
    // Where the entry ends now is where the new boxes go. All seven boxes of the chain enclose
    // that place, so all seven are passed to grow.
    const std::uint64_t entry_end = at[6].end();
    grow(out, at, joined.size());
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(entry_end), joined.begin(), joined.end());
    // The track now ends further back than the old chain says; the V1 box below needs the new end.
    const auto again = video_chain(out);
    if (!again) return std::nullopt;
    at = *again;
  }
  if (spherical.v1) {
    const std::uint64_t trak_end = at[1].end();
    // Just the first two boxes, moov and trak, enclose the V1 box and have to grow with it.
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
    // Comparing the whole value catches missing boxes, additional ones and changed bytes alike. An
    // empty `spherical` also ends here, as find then has nothing to return.
    if (!found || !(*found == spherical)) return std::nullopt;
  } catch (const BoxFormatError&) {
    return std::nullopt;
  }
  return out;
}

}  // namespace detail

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
  // A box that runs to the end of the file would take in whatever is appended behind it.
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
  // The path is opened a second time for writing, so device, inode and size must match the first
  // look. Offsets taken from another file would put the writes in the wrong place.
  if (now.st_dev != before.st_dev || now.st_ino != before.st_ino ||
      static_cast<std::uint64_t>(now.st_size) != old_length) {
    // No system call has failed here, so errno is set by hand. The throw lies outside the try
    // below, so a file that is not the one examined is not truncated.
    errno = ESTALE;
    file_error("file changed while its marking was written " + path.string());
  }
  try {
    write_at(fd.get(), data->data(), data->size(), old_length);
    // The new movie box must be on disk before the old one gives way.
    if (::fdatasync(fd.get()) != 0) file_error("cannot flush " + path.string());
    // The type stands behind the 4-byte size. Changing just these four bytes leaves the box
    // length, and so the position of everything behind it, as it was.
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
  // Tested first, so that files of other kinds are not even opened.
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
