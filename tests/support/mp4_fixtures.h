/*
 * Builds MP4 files as byte strings from the inside out: each helper wraps a finished payload in a
 * size and a four-character kind, so parent sizes follow from their children. Track and movie
 * helpers nest these boxes into a minimal H.264 layout, with mostly zeroed fields. The rest
 * converts between strings and byte vectors, and reads and writes whole files.
 */
#pragma once
// MP4 boxes written by hand, independent of the code under test, and the
// files the MP4 tests read and write.

#include "mp4/mp4_boxes.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vandrell::testing::mp4_fixtures {

// Big-endian, low 32 bits only: 0x210 gives 00 00 02 10, and a larger value loses its upper half.
inline std::string u32(std::uint64_t v) {
  std::string s(4, '\0');
  for (int i = 3; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xff);
  return s;
}

inline std::string u64(std::uint64_t v) { return u32(v >> 32) + u32(v & 0xffffffffu); }

inline std::string box(const std::string& kind, const std::string& payload) {
  return u32(payload.size() + 8) + kind + payload;
}

// A 32-bit size of 1 says that the real size follows the kind in 64 bits, so the header counts 16
// bytes instead of 8.
inline std::string box64(const std::string& kind, const std::string& payload) {
  return u32(1) + kind + u64(payload.size() + 16) + payload;
}

inline std::string full(const std::string& kind, const std::string& payload) {
  return box(kind, std::string(4, '\0') + payload);
}

inline std::string hdlr(const std::string& type) {
  return full("hdlr", u32(0) + type + std::string(12, '\0') + std::string(1, '\0'));
}

// A visual sample entry: 78 fixed bytes, then its children.
inline std::string entry(const std::string& children = "", std::size_t fixed = 78) {
  return box("avc1", std::string(fixed, '\0') + children);
}

// The explicit length keeps the zero third byte from ending the string early.
inline std::string avcc() { return box("avcC", std::string("\x01\x64\x00\x1f\xff", 5)); }

// `count` is written as given, not derived from `entries`, so the two can disagree.
inline std::string stbl_with(const std::string& entries, int count) {
  return box("stbl", full("stsd", u32(count) + entries) + full("stco", u32(0)));
}

inline std::string track(const std::string& handler, const std::string& entry_children = avcc(),
                  const std::string& trak_extra = "", const std::string& mdia_extra = "") {
  return box("trak", full("tkhd", std::string(80, '\0')) +
                         box("mdia", full("mdhd", std::string(20, '\0')) + hdlr(handler) +
                                         box("minf", stbl_with(entry(entry_children), 1)) + mdia_extra) +
                         trak_extra);
}

inline std::string moov(const std::string& children) {
  return box("moov", full("mvhd", std::string(96, '\0')) + children);
}

inline std::string ftyp() { return box("ftyp", std::string("isom\0\0\x02\0isomavc1", 16)); }

// The movie comes last, starting at byte 40: 24 bytes of ftyp, then 16 of mdat.
inline std::string mp4(const std::string& movie) { return ftyp() + box("mdat", "frames..") + movie; }

inline Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A file that cannot be opened reads as an empty string.
inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_all(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string kind_of(const vandrell::detail::Mp4Box& b) { return std::string(b.kind.data(), 4); }

inline const char* const SIZE_ERROR = "Box-Größe passt nicht";

}  // namespace vandrell::testing::mp4_fixtures
