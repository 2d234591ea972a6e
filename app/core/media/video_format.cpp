#include "media/video_format.h"

#include <cstdio>
#include <map>
#include <vector>

namespace vandrell {
namespace {

// FFmpeg's names of the H.273 codes, as its report prints them.
const std::map<std::string, int>& primaries_codes() {
  static const std::map<std::string, int> codes = {
      {"bt709", 1},     {"bt470m", 4},    {"bt470bg", 5},   {"smpte170m", 6}, {"smpte240m", 7},
      {"film", 8},      {"bt2020", 9},    {"smpte428", 10}, {"smpte431", 11}, {"smpte432", 12},
      {"jedec-p22", 22}, {"ebu3213", 22}};
  return codes;
}

const std::map<std::string, int>& transfer_codes() {
  static const std::map<std::string, int> codes = {
      {"bt709", 1},         {"gamma22", 4},       {"gamma28", 5},       {"smpte170m", 6},
      {"smpte240m", 7},     {"linear", 8},        {"log100", 9},        {"log316", 10},
      {"iec61966-2-4", 11}, {"bt1361e", 12},      {"iec61966-2-1", 13}, {"bt2020-10", 14},
      {"bt2020-12", 15},    {"smpte2084", 16},    {"smpte428", 17},     {"arib-std-b67", 18}};
  return codes;
}

const std::map<std::string, int>& matrix_codes() {
  static const std::map<std::string, int> codes = {
      {"gbr", 0},        {"bt709", 1},      {"fcc", 4},
      {"bt470bg", 5},    {"smpte170m", 6},  {"smpte240m", 7},
      {"ycgco", 8},      {"bt2020nc", 9},   {"bt2020c", 10},
      {"smpte2085", 11}, {"chroma-derived-nc", 12}, {"chroma-derived-c", 13},
      {"ictcp", 14}};
  return codes;
}

std::optional<int> code_of(const std::map<std::string, int>& codes, const std::string& name) {
  const auto it = codes.find(name);
  return it == codes.end() ? std::nullopt : std::optional<int>(it->second);
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Splits at ", " outside parentheses.
std::vector<std::string> split_top(const std::string& s) {
  std::vector<std::string> parts;
  int depth = 0;
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '(' || s[i] == '[') ++depth;
    if ((s[i] == ')' || s[i] == ']') && depth > 0) --depth;
    if (depth == 0 && s[i] == ',' && i + 1 < s.size() && s[i + 1] == ' ') {
      parts.push_back(s.substr(from, i - from));
      from = i + 2;
      ++i;
    }
  }
  parts.push_back(s.substr(from));
  return parts;
}

// Formats whose frames OpenCV takes as they are, with no YUV matrix: the
// export codes them with the one its conversion uses.
bool is_rgb(const std::string& pixel_format) {
  for (const char* p : {"rgb", "bgr", "gbr", "argb", "abgr", "0rgb", "0bgr", "x2rgb", "x2bgr", "pal8"}) {
    if (starts_with(pixel_format, p)) return true;
  }
  return false;
}

void read_details(const std::string& details, PictureFormat& format) {
  for (const std::string& item : split_top(details)) {
    if (item == "tv") {
      format.full_range = false;
    } else if (item == "pc") {
      format.full_range = true;
    } else if (item == "top first" || item == "top coded first (swapped)") {
      format.fields = FieldOrder::top_first;
    } else if (item == "bottom first" || item == "bottom coded first (swapped)") {
      format.fields = FieldOrder::bottom_first;
    } else if (const size_t a = item.find('/'); a != std::string::npos) {
      // matrix/primaries/transfer, "unknown" for one not given
      const size_t b = item.find('/', a + 1);
      if (b == std::string::npos) continue;
      format.matrix = code_of(matrix_codes(), item.substr(0, a));
      format.primaries = code_of(primaries_codes(), item.substr(a + 1, b - a - 1));
      format.transfer = code_of(transfer_codes(), item.substr(b + 1));
    } else if (const auto m = code_of(matrix_codes(), item)) {
      // One name: all three are called so.
      format.matrix = m;
      format.primaries = code_of(primaries_codes(), item);
      format.transfer = code_of(transfer_codes(), item);
    }
  }
}

PictureFormat parse_stream_line(const std::string& line) {
  PictureFormat format;
  const size_t video = line.find(": Video: ");
  const std::vector<std::string> parts = split_top(line.substr(video + 9));
  if (parts.size() >= 2) {
    const std::string& pixels = parts[1];
    const size_t open = pixels.find('(');
    const std::string name = pixels.substr(0, open);
    if (open != std::string::npos && pixels.back() == ')') {
      read_details(pixels.substr(open + 1, pixels.size() - open - 2), format);
    }
    // A "yuvj" format is full range whether or not the report says so, and
    // the export, coded back at full range, must say so.
    format.full_range_frames = starts_with(name, "yuvj");
    if (format.full_range_frames) format.full_range = true;
    if (is_rgb(name)) {
      format.matrix = 6;
      format.full_range = false;
    }
  }
  // The container's shape, printed after the codec's where the two differ,
  // is the one players use.
  for (size_t at = line.find("SAR "); at != std::string::npos; at = line.find("SAR ", at + 4)) {
    int num = 0, den = 0;
    if (std::sscanf(line.c_str() + at, "SAR %d:%d", &num, &den) == 2) {
      if (num > 0 && den > 0 && num != den) {
        format.sample_aspect = std::make_pair(num, den);
      } else {
        format.sample_aspect.reset();
      }
    }
  }
  return format;
}

}  // namespace

namespace {

// The lines of the input part of the report that tell of a video stream
// other than an attached picture, in the streams' order.
std::vector<std::string> input_video_lines(const std::string& report) {
  std::vector<std::string> lines;
  const size_t input = report.find("Input #0");
  if (input == std::string::npos) return lines;
  size_t at = input;
  while (at < report.size()) {
    size_t end = report.find('\n', at);
    if (end == std::string::npos) end = report.size();
    std::string line = report.substr(at, end - at);
    at = end + 1;
    // The input's part ends where the output's or its data begin.
    if (starts_with(line, "Output #") || starts_with(line, "#") || starts_with(line, "Stream mapping")) break;
    if (line.find("Stream #0:") == std::string::npos || line.find(": Video: ") == std::string::npos) continue;
    if (line.find("(attached pic)") != std::string::npos) continue;
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

PictureFormat parse_picture_format(const std::string& report) {
  const std::vector<std::string> lines = input_video_lines(report);
  return lines.empty() ? PictureFormat{} : parse_stream_line(lines.front());
}

int count_video_tracks(const std::string& report) { return static_cast<int>(input_video_lines(report).size()); }

PictureFormat turned(PictureFormat format, int rotation) {
  if (rotation == 90 || rotation == 270) {
    if (format.sample_aspect) std::swap(format.sample_aspect->first, format.sample_aspect->second);
    // The fields' rows have become columns.
    format.fields = FieldOrder::progressive;
  } else if (rotation == 180 && format.fields != FieldOrder::progressive) {
    // The first row is now the last: the top field's rows are the bottom one's.
    format.fields = format.fields == FieldOrder::top_first ? FieldOrder::bottom_first : FieldOrder::top_first;
  }
  return format;
}

}  // namespace vandrell
