#pragma once
// Photo fixtures made at test time with the command-line tools (cjpeg,
// exiftool, heif-enc, webpmux, convert), and exiftool as the oracle of what a
// written file holds.

#include "support/media_fixtures.h"
#include "support/test_support.h"

#include <QByteArray>
#include <QColorSpace>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace vandrell::testing {

inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// Four flat quadrants (BGR): top-left red, top-right green, bottom-left blue,
// bottom-right white; a layout that shows every turn and mirror.
inline cv::Mat quadrants(int width, int height) {
  cv::Mat m(height, width, CV_8UC3);
  const int hw = width / 2, hh = height / 2;
  m(cv::Rect(0, 0, hw, hh)).setTo(cv::Scalar(0, 0, 255));
  m(cv::Rect(hw, 0, width - hw, hh)).setTo(cv::Scalar(0, 255, 0));
  m(cv::Rect(0, hh, hw, height - hh)).setTo(cv::Scalar(255, 0, 0));
  m(cv::Rect(hw, hh, width - hw, height - hh)).setTo(cv::Scalar(255, 255, 255));
  return m;
}

// A PPM written with OpenCV, the input of the command-line encoders.
inline std::filesystem::path write_ppm(const std::filesystem::path& dir, const cv::Mat& bgr, const std::string& name = "src.ppm") {
  const auto p = dir / name;
  cv::imwrite(p.string(), bgr);
  return p;
}

// A JPEG made by cjpeg from `bgr`; `options` go to cjpeg ("-quality 80 -sample 1x1").
inline std::filesystem::path make_jpeg(const std::filesystem::path& dir, const cv::Mat& bgr, const std::string& name,
                                       const std::string& options = "-quality 90") {
  const auto ppm = write_ppm(dir, bgr, name + ".ppm");
  const auto out = dir / name;
  checked_run("cjpeg " + options + " -outfile " + quoted(out) + " " + quoted(ppm));
  return out;
}

// A real RGB profile (Display P3, as Qt writes it); `variant` 1 gives sRGB.
inline std::string rgb_icc(int variant = 0) {
  const QColorSpace space(variant == 1 ? QColorSpace::SRgb : QColorSpace::DisplayP3);
  return space.iccProfile().toStdString();
}

// A minimal ICC profile for other colour spaces: a valid header (class, colour space, PCS XYZ, D50)
// and one copyright tag; `tag` makes profiles distinguishable.
inline std::string make_icc(const char* colour_space, const char* device_class = "mntr", uint8_t tag = 1) {
  std::string p(256, '\0');
  const auto put32 = [&](size_t at, uint32_t v) {
    p[at] = char(v >> 24), p[at + 1] = char(v >> 16), p[at + 2] = char(v >> 8), p[at + 3] = char(v);
  };
  put32(0, uint32_t(p.size()));
  put32(8, 0x02100000);
  p.replace(12, 4, device_class);
  p.replace(16, 4, colour_space);
  p.replace(20, 4, "XYZ ");
  p.replace(36, 4, "acsp");
  put32(68, 0x0000F6D6);
  put32(72, 0x00010000);
  put32(76, 0x0000D32D);
  p[84] = char(tag);  // profile creator, our marker
  put32(128, 1);
  p.replace(132, 4, "cprt");
  put32(136, 144);
  put32(140, 112);
  p.replace(144, 4, "text");
  p.replace(152, 2, "PD");
  return p;
}

// exiftool's view of a file: "Group:Tag" -> value, numbers unformatted.
inline QJsonObject exif_tool(const std::filesystem::path& file, const std::string& extra = "") {
  std::string output;
  const int status = run_command("exiftool -j -a -G1 -n " + extra + " " + quoted(file) + " 2>/dev/null", &output);
  if (status != 0 && output.empty()) return {};
  const auto doc = QJsonDocument::fromJson(QByteArray::fromStdString(output));
  return doc.isArray() && !doc.array().isEmpty() ? doc.array().at(0).toObject() : QJsonObject{};
}

// A flat grey JPEG written marker by marker, one component, every block
// coded in the fewest bits (one-symbol Huffman tables): `rows` block rows
// of data (all of them when none), then `empty_scans` scans without any
// data (progressive only), then the end marker. So a header may claim any
// size over a file of a few bytes, and a file hold any number of scans.
inline std::string flat_jpeg(int width, int height, bool progressive, int empty_scans = 0,
                             std::optional<int> rows = std::nullopt) {
  const auto segment = [](unsigned char marker, const std::string& payload) {
    const size_t length = payload.size() + 2;
    return std::string{char(0xFF), char(marker), char(length >> 8), char(length & 0xFF)} + payload;
  };
  const auto be16 = [](int v) { return std::string{char(v >> 8), char(v & 0xFF)}; };
  const int block_columns = (width + 7) / 8;
  const int block_rows = rows.value_or((height + 7) / 8);
  std::string jpg = "\xFF\xD8";
  jpg += segment(0xDB, std::string(1, '\0') + std::string(64, '\x01'));
  std::string frame(1, '\x08');  // 8-bit samples, the height, the width, one component
  frame += be16(height) + be16(width) + std::string("\x01\x01\x11\x00", 4);
  jpg += segment(progressive ? 0xC2 : 0xC0, frame);
  // One code each, "0": a DC difference of 0, and the end of a block.
  const std::string one_symbol = std::string("\x01") + std::string(15, '\0') + std::string(1, '\0');
  jpg += segment(0xC4, std::string(1, '\x00') + one_symbol);
  jpg += segment(0xC4, std::string(1, '\x10') + one_symbol);
  // Baseline: both codes per block; progressive: the DC scan, one bit a block.
  jpg += segment(0xDA, progressive ? std::string("\x01\x01\x00\x00\x00\x00", 6) : std::string("\x01\x01\x00\x00\x3F\x00", 6));
  const long long bits = (long long)block_columns * block_rows * (progressive ? 1 : 2);
  jpg += std::string(size_t((bits + 7) / 8), '\0');
  for (int i = 0; i < empty_scans; ++i) jpg += segment(0xDA, std::string("\x01\x01\x00\x01\x3F\x00", 6));
  return jpg + "\xFF\xD9";
}

// A PNG chunk with its length and checksum.
inline std::string png_chunk(const std::string& type, const std::string& data) {
  const auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  uint32_t crc = 0xFFFFFFFFu;
  for (const char c : type + data) {
    crc ^= uint8_t(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return be32(uint32_t(data.size())) + type + data + be32(~crc);
}

// `png` with `chunks` put right after its header chunk.
inline std::string png_with_chunks(const std::string& png, const std::string& chunks) {
  const size_t after_header = 8 + 25;  // the signature and IHDR
  return png.substr(0, after_header) + chunks + png.substr(after_header);
}

// A zlib stream of `size` spaces: kilobytes that inflate to `size` bytes.
inline std::string inflating_to(size_t size) {
  const QByteArray stream = qCompress(QByteArray(qsizetype(size), ' '), 9).mid(4);  // without Qt's size prefix
  return stream.toStdString();
}

// An XMP packet around `descriptions` (one or more rdf:Description elements).
inline std::string xmp_packet(const std::string& descriptions) {
  return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
         "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
         "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n" +
         descriptions + "\n</rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>";
}

// Little-endian fields, as a TIFF or EXIF block of byte order "II" holds them.
inline std::string le16(std::uint16_t v) { return {char(v & 0xff), char(v >> 8)}; }
inline std::string le32(std::uint32_t v) { return le16(std::uint16_t(v & 0xffff)) + le16(std::uint16_t(v >> 16)); }

// An EXIF block made to amplify: one directory of `entries` entries that all
// point at one shared value of `value_size` bytes, and the Exif, GPS and
// Interoperability pointers all pointing back at that directory.
inline std::string amplifying_exif(std::uint32_t entries, std::uint32_t value_size) {
  const std::uint32_t value_at = 8 + 2 + 12 * (entries + 3) + 4;
  std::string head = le16(std::uint16_t(entries + 3));
  for (std::uint32_t i = 0; i < entries; ++i)
    head += le16(std::uint16_t(0xC000 + i)) + le16(7) + le32(value_size) + le32(value_at);
  for (const std::uint16_t pointer : {std::uint16_t(34665), std::uint16_t(34853), std::uint16_t(40965)}) {
    head += le16(pointer) + le16(4) + le32(1) + le32(8);
  }
  return std::string("II*\0\x08\0\0\0", 8) + head + le32(0) + std::string(value_size, 'v');
}

}  // namespace vandrell::testing
