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

// An XMP packet around `descriptions` (one or more rdf:Description elements).
inline std::string xmp_packet(const std::string& descriptions) {
  return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
         "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
         "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n" +
         descriptions + "\n</rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>";
}

}  // namespace vandrell::testing
