#pragma once
// Media made at test time, and FFmpeg's view of media as the oracle: clips
// from FFmpeg's test sources, a copy shown turned, photos of one colour or of
// noise, files that are no picture; the times, places and decoded pictures of
// a file's frames as ffprobe and FFmpeg see them.

#include "support/test_support.h"

#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QString>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vandrell::testing {

// `p` in single quotes, for a shell command line.
inline std::string quoted(const std::filesystem::path& p) {
  std::string out(1, '\'');  // appended, not "'" + ...: gcc 12 warns falsely about that form
  out += p.string();
  out += '\'';
  return out;
}

// Runs a fixture or oracle command; a failure fails the calling test with
// the command and its output. The output (standard error included).
inline std::string checked_run(const std::string& command) {
  std::string output;
  EXPECT_EQ(run_command(command, &output), 0) << command << "\n" << output;
  return output;
}

// A clip from one of FFmpeg's test sources, with an optional sine tone.
struct TestClip {
  // "testsrc", "testsrc2", or a source with options of its own ("color=c=red").
  std::string source = "testsrc2";
  int width = 64;
  int height = 48;
  int rate = 25;
  std::optional<double> seconds{};  // the source's length; else endless, for `frames`
  std::optional<int> frames{};      // the frames written
  std::string codec = "libx264";
  std::string options{};  // further output options ("-pix_fmt yuv420p")
  bool sound = false;     // a sine tone as long as the source
};

// Writes `clip` to `path`. False, with FFmpeg's words in `log`, when FFmpeg fails.
inline bool make_clip(const std::filesystem::path& path, const TestClip& clip, std::string* log = nullptr) {
  std::ostringstream source;
  source << clip.source << (clip.source.find('=') == std::string::npos ? '=' : ':') << "size=" << clip.width << "x"
         << clip.height << ":rate=" << clip.rate;
  if (clip.seconds) source << ":duration=" << *clip.seconds;
  std::ostringstream command;
  command << "ffmpeg -v error -y -f lavfi -i " << quoted(source.str());
  if (clip.sound) command << " -f lavfi -i sine=duration=" << clip.seconds.value_or(1.0);
  if (clip.frames) command << " -frames:v " << *clip.frames;
  command << " -c:v " << clip.codec;
  if (!clip.options.empty()) command << " " << clip.options;
  command << " " << quoted(path);
  std::string output;
  const bool made = run_command(command.str(), &output) == 0;
  if (log) *log = command.str() + "\n" + output;
  return made;
}

// A stream copy of `source` whose video is shown turned by `degrees` (its rotation tag).
inline bool turned_copy(const std::filesystem::path& source, const std::filesystem::path& target, int degrees,
                        std::string* log = nullptr) {
  const std::string command = "ffmpeg -v error -y -i " + quoted(source) + " -metadata:s:v:0 rotate=" +
                              std::to_string(degrees) + " -c copy " + quoted(target);
  std::string output;
  const bool made = run_command(command, &output) == 0;
  if (log) *log = command + "\n" + output;
  return made;
}

// ffprobe's output for `options` on `file` (errors only, on standard error,
// which comes along).
inline std::string ffprobe(const std::filesystem::path& file, const std::string& options) {
  std::string output;
  run_command("ffprobe -v error " + options + " " + quoted(file), &output);
  return output;
}

// The lines of `text` that are numbers (or comma-separated numbers), each as its first number.
inline std::vector<double> numbers(const std::string& text) {
  std::vector<double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.find_first_not_of("0123456789.-,") == std::string::npos) {
      out.push_back(std::atof(line.c_str()));
    }
  }
  return out;
}

// The presentation times of the first video stream's frames, in order.
inline std::vector<double> frame_times(const std::filesystem::path& file) {
  std::vector<double> t = numbers(ffprobe(file, "-select_streams v:0 -show_entries frame=pts_time -of csv=p=0"));
  std::sort(t.begin(), t.end());
  return t;
}

// Where each packet of the first video stream lies in the file: (position, size).
inline std::vector<std::pair<size_t, size_t>> packet_places(const std::filesystem::path& file) {
  std::istringstream lines(checked_run("ffprobe -v quiet -select_streams v:0 -show_entries packet=pos,size -of csv=p=0 " +
                                       quoted(file)));
  std::vector<std::pair<size_t, size_t>> places;
  for (std::string line; std::getline(lines, line);) {
    unsigned long long size = 0, pos = 0;
    if (std::sscanf(line.c_str(), "%llu,%llu", &size, &pos) == 2) places.emplace_back(pos, size);
  }
  return places;
}

// Overwrites with zeros the whole of the first video stream's packet that is
// no key frame at or after packet `index` (in the file's order): one picture
// that cannot be decoded, wherever the muxer laid it out. Its number.
inline size_t zero_video_packet(const std::filesystem::path& file, size_t index) {
  std::istringstream lines(checked_run("ffprobe -v quiet -select_streams v:0 -show_entries packet=pos,size,flags "
                                       "-of csv=p=0 " + quoted(file)));
  size_t n = 0;
  for (std::string line; std::getline(lines, line);) {
    unsigned long long size = 0, pos = 0;
    char flags[8] = {};
    if (std::sscanf(line.c_str(), "%llu,%llu,%7s", &size, &pos, flags) != 3) continue;
    if (n++ < index || flags[0] == 'K') continue;
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(pos));
    const std::string zeros(size, '\0');
    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    return n - 1;
  }
  ADD_FAILURE() << "no packet to damage at or after " << index << " in " << file;
  return 0;
}

// Overwrites `count` bytes of `file` from `at` with zeros: a damaged stretch.
inline void zero_bytes(const std::filesystem::path& file, size_t at, size_t count) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  const std::string zeros(count, '\0');
  f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

// A copy of `source` whose Opus stream's stored parameters (its "OpusHead")
// have byte `at` set to `value`: 8 the version, 9 the channel count, 18 the
// channel mapping family. False when `source` holds no OpusHead.
inline bool broken_opus_copy(const std::filesystem::path& source, const std::filesystem::path& target, size_t at,
                             unsigned char value) {
  std::ifstream in(source, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t head = bytes.find("OpusHead");
  if (head == std::string::npos || head + at >= bytes.size()) return false;
  bytes[head + at] = static_cast<char>(value);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Frame `n` of `video` as FFmpeg decodes it and turns it upright, written to
// `png` on the way; `options` go to the output ("-pix_fmt rgb24").
inline cv::Mat decoded_frame(const std::filesystem::path& video, int n, const std::filesystem::path& png,
                             const std::string& options = "") {
  checked_run("ffmpeg -v error -y -i " + quoted(video) + " -vf 'select=eq(n\\," + std::to_string(n) +
              ")' -fps_mode passthrough -frames:v 1 " + (options.empty() ? "" : options + " ") + quoted(png));
  return cv::imread(png.string(), cv::IMREAD_COLOR);
}

// Every frame of `video` as FFmpeg decodes it, as width x height BGR
// pictures (raw frames written to `raw` on the way).
inline std::vector<cv::Mat> decoded_frames(const std::filesystem::path& video, int width, int height,
                                           const std::filesystem::path& raw) {
  checked_run("ffmpeg -v error -y -i " + quoted(video) + " -f rawvideo -pix_fmt bgr24 " + quoted(raw));
  std::vector<cv::Mat> frames;
  std::ifstream in(raw, std::ios::binary);
  const auto bytes = static_cast<std::streamsize>(width) * height * 3;
  for (cv::Mat m(height, width, CV_8UC3); in.read(reinterpret_cast<char*>(m.data), bytes);
       m = cv::Mat(height, width, CV_8UC3))
    frames.push_back(m);
  return frames;
}

// A lavfi source of `seconds` at `rate` frames a second, 160 x 120, whose
// frames carry their own number (up to 1023) in ten black or white squares
// of 16 x 16 along the top; below them `below`: a grey level, or noise
// ("random(1)*255", so that a damaged block of bytes hits only a few frames).
inline std::string numbered_source(int rate, double seconds, const std::string& below = "128") {
  std::ostringstream s;
  s << "nullsrc=s=160x120:r=" << rate << ":d=" << seconds
    << ",geq=lum='if(lt(Y\\,16)\\,if(mod(floor(N/pow(2\\,floor(X/16)))\\,2)\\,230\\,25)\\," << below
    << ")':cb=128:cr=128";
  return s.str();
}

// The number a 160 x 120 grey frame of numbered_source carries in its top row.
inline int number_in(const cv::Mat& grey) {
  int number = 0;
  for (int bit = 0; bit < 10; ++bit) {
    if (cv::mean(grey(cv::Rect(16 * bit + 4, 4, 8, 8)))[0] > 128.0) number |= 1 << bit;
  }
  return number;
}

// The numbers (number_in) of every frame FFmpeg decodes from the first
// video stream of `file`, in the order it gives them, none dropped or
// repeated for a rate (the raw frames go to `raw` on the way).
inline std::vector<int> decoded_numbers(const std::filesystem::path& file, const std::filesystem::path& raw) {
  checked_run("ffmpeg -v quiet -y -i " + quoted(file) + " -map 0:v:0 -fps_mode passthrough -s 160x120 -f rawvideo "
              "-pix_fmt gray " + quoted(raw));
  std::ifstream in(raw, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<int> numbers;
  for (size_t at = 0; at + 160 * 120 <= bytes.size(); at += 160 * 120) {
    numbers.push_back(number_in(cv::Mat(120, 160, CV_8UC1, const_cast<char*>(bytes.data()) + at)));
  }
  return numbers;
}

// A photo of one flat colour, written by Qt in the format of its suffix; its folder is made first.
inline QString write_flat_photo(const QString& path, int width = 40, int height = 30,
                                const QColor& colour = Qt::darkCyan) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(colour);
  EXPECT_TRUE(QDir().mkpath(QFileInfo(path).path())) << path.toStdString();
  EXPECT_TRUE(image.save(path)) << path.toStdString();
  return path;
}

// A photo of random noise written by OpenCV, so that anonymised areas differ from the source.
inline QString write_noise_photo(const QString& path, int width = 64, int height = 48) {
  cv::Mat image(height, width, CV_8UC3);
  cv::randu(image, 0, 255);
  EXPECT_TRUE(cv::imwrite(path.toStdString(), image)) << path.toStdString();
  return path;
}

// A file holding `bytes`.
inline QString write_file(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
  f.write(bytes);
  return path;
}

// A file that no reader takes for a picture or a video.
inline QString write_garbage(const QString& path) { return write_file(path, "this is no picture at all"); }

}  // namespace vandrell::testing
