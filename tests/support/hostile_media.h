#pragma once
// Hostile videos made at test time from clips FFmpeg writes: MP4s whose
// tables declare far more samples than the file holds, the claim put where a
// walk of the usual boxes would not look; Matroska files whose index points
// fall in time; a Matroska file whose open never finds its segment's
// elements and reads on through a gigabyte (sparse, so it costs no disk).

#include "support/media_fixtures.h"

#include <QByteArray>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>

namespace vandrell::testing {

inline std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string be32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
  return out;
}

inline std::uint32_t get_be32(const std::string& b, size_t at) {
  std::uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

inline void put_be32(std::string& b, size_t at, std::uint32_t v) { b.replace(at, 4, be32(v)); }

// A box with a 32-bit size.
inline std::string mp4_box(const char* type, const std::string& payload) {
  return be32(static_cast<std::uint32_t>(payload.size() + 8)) + type + payload;
}

// Where the first box of `type` begins (found by its type's bytes, after
// the file type box, whose brands name codecs too).
inline size_t mp4_box_at(const std::string& b, const char* type) {
  const size_t from = b.size() >= 8 && b.compare(4, 4, "ftyp") == 0 ? get_be32(b, 0) : 0;
  const size_t at = b.find(type, from);
  EXPECT_NE(at, std::string::npos) << type;
  return at == std::string::npos ? 0 : at - 4;
}

// `payload` put at the end of the first box of `after` (which stays as it
// is), each of `parents` (the first of its type) grown by its size.
inline std::string mp4_inserted(std::string b, const char* after, std::initializer_list<const char*> parents,
                                const std::string& payload) {
  const size_t at = mp4_box_at(b, after);
  const size_t end = at + get_be32(b, at);
  for (const char* parent : parents) {
    const size_t p = mp4_box_at(b, parent);
    put_be32(b, p, get_be32(b, p) + static_cast<std::uint32_t>(payload.size()));
  }
  b.insert(end, payload);
  return b;
}

// `mp4` (written without an edit list) with one of `edits` edits, each
// showing `length` of the movie's time units from the media's start.
inline std::string with_edits(const std::string& mp4, std::uint32_t edits, std::uint32_t length) {
  std::string list = be32(0) + be32(edits);
  list.reserve(list.size() + size_t(edits) * 12);
  for (std::uint32_t i = 0; i < edits; ++i) list += be32(length) + be32(0) + be32(0x00010000);
  return mp4_inserted(mp4, "tkhd", {"trak", "moov"}, mp4_box("edts", mp4_box("elst", list)));
}

// A sample size table: `count` samples of one byte each.
inline std::string claiming_stsz(std::uint32_t count) { return mp4_box("stsz", be32(0) + be32(1) + be32(count)); }

// The MP4s that claim `claimed` samples of one byte in one chunk, made from
// the one-frame `one` (its edit list, which would cut the track back to its
// frame, made free): by name, each a way to put the claim where the demuxer
// reads it.
struct ClaimingMp4s {
  std::string plain;           // the track's own table claims them
  std::string trailing;        // plain, and 00 00 00 04 'free' after it
  std::string in_user_data;    // a second table in the track's user data
  std::string second_dinf;     // a second table in a second data information box
  std::string in_metadata;     // in the metadata of the track's user data
  std::string in_description;  // in the picture's sample description
  std::string compressed;      // plain, its movie box compressed ("cmov")
};

// The MP4 `one` whose sample description (avc1) claims 64 bytes more than
// its box holds, so that the demuxer would read past what can be checked.
inline std::string description_past_its_box(std::string one) {
  const size_t avc1 = mp4_box_at(one, "avc1");
  put_be32(one, avc1, get_be32(one, avc1) + 64);
  return one;
}

inline ClaimingMp4s claiming_mp4s(const std::string& one, std::uint32_t claimed) {
  std::string told = one;
  // Every sample in one chunk, each a frame's time long.
  put_be32(told, mp4_box_at(told, "stts") + 16, claimed);
  put_be32(told, mp4_box_at(told, "stsc") + 20, claimed);
  const size_t edits = mp4_box_at(told, "edts");
  told.replace(edits + 4, 4, "free");
  ClaimingMp4s m;
  m.plain = told;
  put_be32(m.plain, mp4_box_at(m.plain, "stsz") + 12, 1);
  put_be32(m.plain, mp4_box_at(m.plain, "stsz") + 16, claimed);
  m.trailing = m.plain + be32(4) + "free";
  m.in_user_data = mp4_inserted(told, "mdia", {"trak", "moov"}, mp4_box("udta", claiming_stsz(claimed)));
  m.second_dinf =
      mp4_inserted(told, "stbl", {"minf", "mdia", "trak", "moov"}, mp4_box("dinf", claiming_stsz(claimed)));
  const std::string handler = mp4_box("hdlr", std::string(8, '\0') + "mdir" + std::string(13, '\0'));
  m.in_metadata = mp4_inserted(told, "mdia", {"trak", "moov"},
                               mp4_box("udta", mp4_box("meta", std::string(4, '\0') + handler + claiming_stsz(claimed))));
  m.in_description = mp4_inserted(told, "avc1", {"avc1", "stsd", "stbl", "minf", "mdia", "trak", "moov"},
                                  claiming_stsz(claimed));
  const size_t moov = mp4_box_at(m.plain, "moov");
  const std::string movie = m.plain.substr(moov, get_be32(m.plain, moov));
  // qCompress gives the unpacked size, big-endian, then the zlib stream: a
  // "cmvd" box's contents.
  const QByteArray packed = qCompress(QByteArray(movie.data(), static_cast<qsizetype>(movie.size())));
  m.compressed = m.plain.substr(0, moov) +
                 mp4_box("moov", mp4_box("cmov", mp4_box("dcom", "zlib") +
                                                     mp4_box("cmvd", std::string(packed.constData(),
                                                                                 static_cast<size_t>(packed.size()))))) +
                 m.plain.substr(moov + movie.size());
  return m;
}

// EBML, as far as a Matroska file is rebuilt here.
namespace ebml {

inline std::string id(std::uint32_t v) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty() || (v >> shift) != 0) out += static_cast<char>(v >> shift);
  }
  return out;
}

// A size as an eight-byte number, whatever its value.
inline std::string size8(std::uint64_t v) {
  std::string out(8, '\0');
  out[0] = 0x01;
  for (int i = 1; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * (7 - i)));
  return out;
}

// An element; a short one's size takes one byte.
inline std::string element(std::uint32_t element_id, const std::string& payload) {
  if (payload.size() < 127) return id(element_id) + static_cast<char>(0x80 | payload.size()) + payload;
  return id(element_id) + size8(payload.size()) + payload;
}

// An unsigned number in `width` bytes.
inline std::string uint_element(std::uint32_t element_id, std::uint64_t v, int width) {
  std::string bytes;
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) bytes += static_cast<char>(v >> shift);
  return element(element_id, bytes);
}

// Reads an ID (its marker bits kept) or a size (its marker taken off) at `at`.
inline std::uint64_t number(const std::string& b, size_t& at, bool keep_marker, bool* unknown = nullptr) {
  const auto first = static_cast<unsigned char>(b[at]);
  int n = 1;
  while (n <= 8 && !(first & (0x80 >> (n - 1)))) ++n;
  std::uint64_t v = keep_marker ? first : (first & ((0x80u >> (n - 1)) - 1));
  bool all_ones = v == ((0x80u >> (n - 1)) - 1);
  for (int i = 1; i < n; ++i) {
    v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
    all_ones = all_ones && static_cast<unsigned char>(b[at + static_cast<size_t>(i)]) == 0xFF;
  }
  if (unknown) *unknown = !keep_marker && all_ones;
  at += static_cast<size_t>(n);
  return v;
}

constexpr std::uint32_t SEGMENT = 0x18538067, INFO = 0x1549A966, TRACKS = 0x1654AE6B, CLUSTER = 0x1F43B675,
                        CUES = 0x1C53BB6B, CUE_POINT = 0xBB, CUE_TIME = 0xB3, CUE_TRACK_POSITIONS = 0xB7,
                        CUE_TRACK = 0xF7, CUE_CLUSTER_POSITION = 0xF1;

}  // namespace ebml

// `mkv` (a file FFmpeg wrote) rebuilt as its header, segment information and
// tracks, then Cues of `points` points whose times fall (each a millisecond
// before the one before it, all naming the first cluster), then its
// clusters: the index the demuxer would sort point by point.
inline std::string falling_cues_mkv(const std::string& mkv, std::uint32_t points) {
  size_t at = 0;
  ebml::number(mkv, at, true);
  const std::uint64_t header_size = ebml::number(mkv, at, false);
  const std::string header = mkv.substr(0, at + header_size);
  at += header_size;
  EXPECT_EQ(ebml::number(mkv, at, true), ebml::SEGMENT);
  bool unknown = false;
  const std::uint64_t segment_size = ebml::number(mkv, at, false, &unknown);
  const size_t end = unknown ? mkv.size() : at + segment_size;
  std::string head, clusters;
  while (at < end) {
    const size_t start = at;
    const auto element = static_cast<std::uint32_t>(ebml::number(mkv, at, true));
    const std::uint64_t size = ebml::number(mkv, at, false);
    const std::string whole = mkv.substr(start, at - start + size);
    if (element == ebml::INFO || element == ebml::TRACKS) head += whole;
    if (element == ebml::CLUSTER) clusters += whole;
    at += size;
  }
  const auto cues = [&](std::uint64_t cluster_at) {
    std::string list;
    for (std::uint32_t i = 0; i < points; ++i) {
      list += ebml::element(
          ebml::CUE_POINT, ebml::uint_element(ebml::CUE_TIME, points - i, 4) +
                               ebml::element(ebml::CUE_TRACK_POSITIONS,
                                             ebml::uint_element(ebml::CUE_TRACK, 1, 1) +
                                                 ebml::uint_element(ebml::CUE_CLUSTER_POSITION, cluster_at, 4)));
    }
    return ebml::element(ebml::CUES, list);
  };
  // The points' size does not depend on the position's value (four bytes wide).
  const std::string index = cues(head.size() + cues(0).size());
  const std::string segment = head + index + clusters;
  return header + ebml::id(ebml::SEGMENT) + ebml::size8(segment.size()) + segment;
}

// A Matroska header and a segment of unknown size holding nothing but zero
// bytes up to `bytes` (a sparse file): the demuxer looks for the segment's
// first element byte by byte through all of them, reading all the while.
inline void stuck_open_mkv(const std::filesystem::path& file, const std::string& mkv, std::uintmax_t bytes) {
  size_t at = 0;
  ebml::number(mkv, at, true);
  const std::uint64_t header_size = ebml::number(mkv, at, false);
  write_bytes(file, mkv.substr(0, at + header_size) + ebml::id(ebml::SEGMENT) + std::string("\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8));
  std::filesystem::resize_file(file, bytes);
}

}  // namespace vandrell::testing
