// Sources whose time stamps are unusual, though FFmpeg reads every frame of
// them: two frames with one stamp, a first packet stamped far off, a
// Matroska file cut without moving its times, transport streams cut in the
// middle of a group of pictures. Each is exported whole and as ranges, and
// scrubbed in an order that jumps first; every frame is judged by FFmpeg's
// own decoding of the source and of the export.

#include "pipeline/video_preview.h"
#include "pipeline/video_processor.h"
#include "services/i18n.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace vandrell {
namespace {

namespace fs = std::filesystem;
using testing::checked_run;
using testing::decoded_numbers;
using testing::quoted;

// A video packet as ffprobe lists it, in decoding order.
struct Probed {
  std::string pts;  // "N/A" for none
  bool key = false;
};
std::vector<Probed> probed(const fs::path& file) {
  std::istringstream lines(
      checked_run("ffprobe -v quiet -select_streams v:0 -show_entries packet=pts_time,flags -of csv=p=0 " +
                  quoted(file)));
  std::vector<Probed> packets;
  for (std::string line; std::getline(lines, line);) {
    const auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    packets.push_back({line.substr(0, comma), line.compare(comma + 1, 1, "K") == 0});
  }
  return packets;
}

double seconds(const Probed& p) { return p.pts == "N/A" ? NAN : std::atof(p.pts.c_str()); }

// From the first frame's start to the last one's end, as ffprobe times the
// frames of the first video stream (the last one as long as the mean).
double picture_length(const fs::path& file) {
  const std::vector<double> t = testing::frame_times(file);
  if (t.size() < 2) return 0.0;
  return (t.back() - t.front()) * static_cast<double>(t.size()) / static_cast<double>(t.size() - 1);
}
double picture_start(const fs::path& file) {
  const std::vector<double> t = testing::frame_times(file);
  return t.empty() ? 0.0 : t.front();
}

// Where the first sound stream's packets begin and end, in seconds; those
// an edit list leaves out (flagged "D") are not heard.
std::pair<double, double> sound_span(const fs::path& file) {
  std::istringstream lines(
      checked_run("ffprobe -v quiet -select_streams a:0 -show_entries packet=pts_time,duration_time,flags -of csv=p=0 " +
                  quoted(file)));
  double from = INFINITY, to = -INFINITY;
  for (std::string line; std::getline(lines, line);) {
    double at = 0.0, length = 0.0;
    char flags[8] = {};
    if (std::sscanf(line.c_str(), "%lf,%lf,%7[^,]", &at, &length, flags) >= 2 && !std::strchr(flags, 'D')) {
      from = std::min(from, at);
      to = std::max(to, at + length);
    }
  }
  return {from, to};
}

// One odd source: a clean clip of numbered frames with sound, and the odd
// file made from it.
struct OddClip {
  const char* name;
  int rate;            // frames a second
  const char* clean;   // the clean clip's file name
  std::string make;    // shell commands in the test's folder that make both
  std::function<bool(const std::vector<Probed>&)> odd;  // what makes it odd, seen in its packets
  // The whole export keeps the sound heard before the first frame; not
  // where that sound lies before the file's time zero, which Matroska's
  // writer moves to zero without the picture: it then starts with the picture.
  bool early_sound_kept = true;
};
// gtest names a case by its clip.
void PrintTo(const OddClip& clip, std::ostream* out) { *out << clip.name; }

// Makes `clean` of `rate` frames a second with a sine tone, as `codec` codes it.
std::string clean_clip(const char* clean, int rate, double length, const std::string& codec) {
  return "ffmpeg -v error -y -f lavfi -i \"" + testing::numbered_source(rate, length) +
         "\" -f lavfi -i sine=duration=" + std::to_string(length) + " " + codec + " " + clean;
}

bool equal_stamps_follow(const std::vector<Probed>& p) {
  for (size_t i = 1; i < p.size(); ++i) {
    if (p[i].pts != "N/A" && p[i].pts == p[i - 1].pts) return true;
  }
  return false;
}

std::vector<OddClip> odd_clips() {
  const std::string h264_30 = "-c:v libx264 -preset veryfast -bf 0 -g 30 -pix_fmt yuv420p -c:a aac";
  const std::string h264_25 = "-c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p -c:a aac";
  const std::string mpeg2 = "-c:v mpeg2video -g 12 -bf 2 -q:v 4 -c:a mp2";
  const std::string h264_open = "-c:v libx264 -preset veryfast -x264-params open-gop=1:keyint=50:min-keyint=50:scenecut=0 "
                                "-pix_fmt yuv420p -c:a aac";
  auto cut_ts = [](const std::vector<Probed>& p) { return !p.empty() && !p.front().key; };
  auto leading_pictures = [](const std::vector<Probed>& p) {
    return p.size() > 3 && p[0].key && seconds(p[1]) < seconds(p[0]);
  };
  return {
      // A passthrough encode on a coarse clock: 0.000, 0.033, 0.033, 0.100, ...
      {"twins.mkv", 30, "clean.mkv",
       clean_clip("clean.mkv", 30, 4, h264_30) +
           " && ffmpeg -v error -y -i clean.mkv -c copy -bsf:v 'setts=ts=if(eq(N\\,2)\\,PREV_INPTS\\,PTS)' twins.mkv",
       equal_stamps_follow},
      // Every third frame a twin of the one before.
      {"many_twins.mkv", 30, "clean.mkv",
       clean_clip("clean.mkv", 30, 4, h264_30) +
           " && ffmpeg -v error -y -i clean.mkv -c copy "
           "-bsf:v 'setts=ts=if(eq(mod(N\\,3)\\,2)\\,PREV_INPTS\\,PTS)' many_twins.mkv",
       [](const std::vector<Probed>& p) {
         int twins = 0;
         for (size_t i = 1; i < p.size(); ++i) twins += p[i].pts == p[i - 1].pts;
         return twins >= 30;
       }},
      // MP4 at 90 kHz with B-frames: frame 2 stamped one tick before frame 1.
      {"swapped.mp4", 30, "clean.mp4",
       clean_clip("clean.mp4", 30, 4, "-c:v libx264 -preset veryfast -bf 3 -pix_fmt yuv420p -c:a aac "
                                      "-video_track_timescale 90000") +
           " && ffmpeg -v error -y -i clean.mp4 -c copy -bsf:v 'setts=pts=if(eq(PTS\\,6000)\\,2999\\,PTS)' swapped.mp4",
       [](const std::vector<Probed>& p) {
         return std::any_of(p.begin(), p.end(), [](const Probed& q) { return q.pts == "0.033322"; });
       }},
      // Cut with its times kept: the packets before the cut have none.
      {"cut.mkv", 25, "clean.mkv",
       clean_clip("clean.mkv", 25, 8, h264_25) +
           " && ffmpeg -v error -y -ss 2.9 -i clean.mkv -c copy -avoid_negative_ts disabled cut.mkv",
       [](const std::vector<Probed>& p) { return p.size() > 20 && p.front().pts == "N/A" && p[10].pts == "N/A"; },
       false},
      // Cut by a copy from a point after a key frame: the frames before it
      // are in the file, left out by its edit list.
      {"cut.mp4", 25, "clean.mp4",
       clean_clip("clean.mp4", 25, 8, h264_25) + " && ffmpeg -v error -y -ss 2.9 -i clean.mp4 -c copy cut.mp4",
       [](const std::vector<Probed>& p) { return p.size() > 20 && seconds(p.front()) < 0.0; }},
      // The first packet stamped an hour late.
      {"far_first.mkv", 25, "clean.mp4",
       clean_clip("clean.mp4", 25, 8, h264_25) +
           " && ffmpeg -v error -y -i clean.mp4 -c copy -bsf:v 'setts=pts=if(eq(N\\,0)\\,PTS+3600/TB\\,PTS)' "
           "far_first.mkv",
       [](const std::vector<Probed>& p) { return !p.empty() && seconds(p.front()) > 3600.0; }},
      {"far_first.mp4", 25, "clean.mp4",
       clean_clip("clean.mp4", 25, 8, h264_25) +
           " && ffmpeg -v error -y -i clean.mp4 -c copy -bsf:v 'setts=pts=if(eq(N\\,0)\\,PTS+3600/TB\\,PTS)' "
           "-use_editlist 0 far_first.mp4",
       [](const std::vector<Probed>& p) { return !p.empty() && seconds(p.front()) > 3600.0; }},
      // The first frame far before the rest: picture and sound from 100 s on.
      {"far_rest.mp4", 25, "clean.mp4",
       clean_clip("clean.mp4", 25, 8, h264_25) +
           " && ffmpeg -v error -y -i clean.mp4 -c copy "
           "-bsf:v 'setts=pts=if(eq(N\\,0)\\,PTS\\,PTS+100/TB):dts=if(eq(N\\,0)\\,DTS\\,DTS+100/TB)' "
           "-bsf:a 'setts=pts=PTS+100/TB:dts=DTS+100/TB' far_rest.mp4",
       [](const std::vector<Probed>& p) { return p.size() > 2 && seconds(p.front()) < 1.0 && seconds(p[1]) > 99.0; }},
      // MPEG-2 in a transport stream, cut by bytes in the middle of a group
      // of pictures, as a recording from a broadcast begins (the cut is made
      // by the test from the clean clip).
      {"mid_gop.ts", 25, "clean.ts", clean_clip("clean.ts", 25, 8, mpeg2), cut_ts},
      // Copied from a point that is no key frame: begins with a key frame
      // whose leading pictures refer to what was cut off.
      {"open_gop.ts", 25, "clean.ts",
       clean_clip("clean.ts", 25, 8, mpeg2) + " && ffmpeg -v error -y -ss 2.9 -i clean.ts -c copy open_gop.ts",
       [](const std::vector<Probed>& p) { return p.size() > 3 && p[0].key && seconds(p[1]) < seconds(p[0]); }},
      // H.264 with open groups, copied from the first key frame after a point:
      // that frame's leading pictures refer to the group before, which is cut off.
      {"open_gop.mkv", 25, "clean.mkv",
       clean_clip("clean.mkv", 25, 8, h264_open) + " && ffmpeg -v error -y -i clean.mkv -ss 2.9 -c copy open_gop.mkv",
       leading_pictures},
      {"open_gop.mp4", 25, "clean.mp4",
       clean_clip("clean.mp4", 25, 8, h264_open) + " && ffmpeg -v error -y -i clean.mp4 -ss 2.9 -c copy open_gop.mp4",
       leading_pictures},
  };
}

class OddStampsTest : public ::testing::TestWithParam<OddClip> {
 protected:
  void SetUp() override { set_language("de"); }
  fs::path dir() const { return fs::path(dir_.path().toStdString()); }

  // The clip, made in the test's folder.
  fs::path make(const OddClip& c) {
    checked_run("cd " + quoted(dir()) + " && " + c.make);
    const fs::path clip = dir() / c.name;
    if (std::string(c.name) == "mid_gop.ts") {
      // From the first byte of a TS packet inside the 17th picture's.
      const auto places = testing::packet_places(dir() / c.clean);
      const size_t at = (places.at(16).first / 188 + 1) * 188;
      std::ifstream in(dir() / c.clean, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(at));
      std::ofstream(clip, std::ios::binary) << in.rdbuf();
    }
    return clip;
  }

  bool export_video(const fs::path& source, const fs::path& target, VideoExportNotes* notes,
                    std::optional<FrameRange> range = std::nullopt) {
    return process_video_with(source, target, std::make_shared<NullEngine>(), Settings{}, nullptr, nullptr, {},
                              nullptr, range, nullptr, WriterOptions{}, notes);
  }

  std::vector<int> numbers(const fs::path& file) { return decoded_numbers(file, dir() / "frames.gray"); }

  QTemporaryDir dir_;
};

TEST_P(OddStampsTest, EveryFrameFFmpegDecodesIsExportedAndScrubbedAsItself) {
  const OddClip& c = GetParam();
  const fs::path source = make(c);
  ASSERT_TRUE(c.odd(probed(source))) << "the fixture is not odd in the way it claims";
  // FFmpeg's own frames of the source: the oracle, frame k being its k-th.
  const std::vector<int> shown = numbers(source);
  const auto n = static_cast<long long>(shown.size());
  ASSERT_GT(n, 70);
  for (long long k = 1; k < n; ++k) ASSERT_EQ(shown[k], shown[k - 1] + 1) << "FFmpeg's frame " << k;

  {
    SCOPED_TRACE("whole");
    const fs::path target = dir() / ("export_" + std::string(c.name));
    VideoExportNotes notes;
    ASSERT_TRUE(export_video(source, target, &notes));
    EXPECT_EQ(numbers(target), shown);
    EXPECT_EQ(notes.damaged_frames, 0);
    // As long as its frames (twins moved to the next free tick), the sound
    // with them, within a few frames: from where the source has it against
    // its first frame (a cut's sound from before it too), to their end.
    EXPECT_NEAR(picture_length(target), static_cast<double>(n) / c.rate, 0.05);
    const auto [heard_from, heard_to] = sound_span(target);
    const double early =
        c.early_sound_kept ? std::max(0.0, picture_start(source) - sound_span(source).first) : 0.0;
    EXPECT_NEAR(heard_from, picture_start(target) - early, 0.1);
    EXPECT_NEAR(heard_to, picture_start(target) + picture_length(target), 0.1);
    // From the start, with no empty lead-in (a transport stream's muxer adds its own delay).
    if (target.extension() != ".ts") {
      EXPECT_NEAR(std::min(picture_start(target), heard_from), 0.0, 0.1);
    }
  }

  for (const FrameRange range : {FrameRange{0, 5}, FrameRange{3, 9}, FrameRange{n / 2 - 4, n / 2 + 4},
                                 FrameRange{n - 6, n - 1}}) {
    SCOPED_TRACE(std::to_string(range.first) + ".." + std::to_string(range.last));
    const fs::path target = dir() / ("range_" + std::to_string(range.first) + "_" + c.name);
    VideoExportNotes notes;
    ASSERT_TRUE(export_video(source, target, &notes, range));
    EXPECT_EQ(numbers(target), std::vector<int>(shown.begin() + range.first, shown.begin() + range.last + 1));
    EXPECT_EQ(notes.damaged_frames, 0);
    if (target.extension() != ".ts") {
      EXPECT_NEAR(picture_start(target), 0.0, 0.1);
    }
  }

  VideoPreview preview(source);
  ASSERT_EQ(preview.frame_count, n);
  // The developer's probe counts the same frames, not what the container's
  // count or duration claims.
  const fs::path probe = testing::build_dir() / "vandrell-probe";
  if (fs::exists(probe)) {
    std::string opened;
    ASSERT_EQ(testing::run_command(quoted(probe) + " video-open " + quoted(source), &opened), 0);
    EXPECT_NE(opened.find(" frames=" + std::to_string(n) + " "), std::string::npos) << opened;
  }
  // A jump first, then the start, steps on and back, the end.
  for (const long long k : {60LL, 0LL, 3LL, 1LL, 2LL, n - 1, n / 2, n / 2 - 1, 5LL, 4LL, 0LL}) {
    const auto frame = preview.frame_at_index(k, false);
    ASSERT_TRUE(frame) << "frame " << k;
    cv::Mat grey;
    cv::cvtColor(*frame, grey, cv::COLOR_BGR2GRAY);
    EXPECT_EQ(testing::number_in(grey), shown[static_cast<size_t>(k)]) << "scrubbed to frame " << k;
  }
}

// A transport stream cut out of the middle of one group of pictures: no
// key frame, nothing FFmpeg can decode. Refused with a message, never
// exported short.
TEST(OddStampsRefusal, AStreamWithoutAKeyFrameIsRefused) {
  set_language("de");
  QTemporaryDir dir;
  const fs::path d = dir.path().toStdString();
  checked_run("cd " + quoted(d) + " && " + clean_clip("clean.ts", 25, 8, "-c:v mpeg2video -g 12 -bf 2 -c:a mp2"));
  const auto places = testing::packet_places(d / "clean.ts");
  const size_t from = (places.at(13).first / 188 + 1) * 188;
  const size_t to = places.at(22).first / 188 * 188;
  std::ifstream in(d / "clean.ts", std::ios::binary);
  std::string bytes(to - from, '\0');
  in.seekg(static_cast<std::streamoff>(from));
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const fs::path source = d / "no_key.ts";
  std::ofstream(source, std::ios::binary) << bytes;
  ASSERT_FALSE(probed(source).empty());
  std::string decoded;
  testing::run_command("ffprobe -v quiet -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                       "-of csv=p=0 " + quoted(source), &decoded);
  ASSERT_EQ(std::atoi(decoded.c_str()), 0) << "FFmpeg decodes the fixture";

  try {
    process_video_with(source, d / "export.ts", std::make_shared<NullEngine>(), Settings{}, nullptr, nullptr, {},
                       nullptr, std::nullopt, nullptr, WriterOptions{});
    ADD_FAILURE() << "exported";
  } catch (const VideoProcessingError& e) {
    EXPECT_STREQ(e.what(), "Dieses Video konnte nicht geöffnet werden.");
  }
  EXPECT_FALSE(fs::exists(d / "export.ts"));
  EXPECT_THROW(VideoPreview{source}, VideoOpenError);
}

INSTANTIATE_TEST_SUITE_P(Clips, OddStampsTest, ::testing::ValuesIn(odd_clips()),
                         [](const ::testing::TestParamInfo<OddClip>& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

}  // namespace
}  // namespace vandrell
