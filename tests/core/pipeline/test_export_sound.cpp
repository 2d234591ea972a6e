// The sound of exported videos, judged by FFmpeg and ffprobe: what section
// of the source's sound is stored, how it lies against the picture, that it
// is copied unchanged where it can be, and that an export whose sound got
// lost is never placed.

#include "detect/detection_engine.h"
#include "media/ffmpeg.h"
#include "pipeline/video_preview.h"
#include "pipeline/video_processor.h"
#include "services/i18n.h"
#include "services/settings.h"
#include "support/media_fixtures.h"
#include "support/scoped_globals.h"
#include "support/test_support.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vandrell {
namespace {

namespace fs = std::filesystem;

// The sound of every clip: a tone until 1.95 s, silence until 2.4 s, the
// tone again to the end, so the section a range holds and the time of the
// tone's return against the picture show.
const char* const SOUND =
    "-f lavfi -i 'aevalsrc=if(lt(t\\,1.95)+gte(t\\,2.4)\\,0.8*sin(2*PI*440*t)\\,0):d=5:s=48000'";
const char* const PICTURE = "-f lavfi -i testsrc=size=64x48:rate=25:duration=5";
const char* const H264 = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p";

struct Clip {
  const char* name;
  std::string command;  // run in the clips' folder
};

class ExportSoundTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    set_language("de");
    dir_ = new QTemporaryDir();
    const std::vector<Clip> clips = {
        {"pic.mkv", std::string(PICTURE) + " " + H264 + " -bf 0"},
        {"pic.mp4", std::string(PICTURE) + " " + H264},
        {"pic.avi", std::string(PICTURE) + " -c:v mjpeg -q:v 5"},
        {"aac.mp4", std::string(PICTURE) + " " + SOUND + " " + H264 + " -c:a aac"},
        {"aac.mov", std::string(PICTURE) + " " + SOUND + " " + H264 + " -c:a aac"},
        {"aac.mkv", std::string(PICTURE) + " " + SOUND + " " + H264 + " -c:a aac"},
        {"mp3.avi", std::string(PICTURE) + " " + SOUND + " -c:v mjpeg -q:v 5 -c:a libmp3lame"},
        // The picture's first frame later than the sound's first sample.
        {"ac3_late.mkv", std::string("-itsoffset 0.02 -i pic.mkv ") + SOUND + " -c:v copy -c:a ac3"},
        {"opus_late.mkv", std::string("-itsoffset 0.05 -i pic.mkv ") + SOUND + " -c:v copy -c:a libopus"},
        // Opus made with the picture, B-frames and all: Matroska moves the
        // picture by the sound's codec delay.
        {"opus.mkv", std::string(PICTURE) + " " + SOUND + " -c:v libx264 -preset ultrafast -pix_fmt yuv420p "
                     "-c:a libopus"},
        {"opus_vp9.mkv", std::string(PICTURE) + " " + SOUND + " -c:v libvpx-vp9 -deadline realtime -c:a libopus"},
        {"aac_late.mp4", std::string("-itsoffset 0.015 -i pic.mkv ") + SOUND + " -c:v copy -c:a aac"},
        // The sound a whole second before the first picture.
        {"aac_early.mp4", std::string("-itsoffset 1 -i pic.mkv ") + SOUND + " -c:v copy -c:a aac"},
        {"pcm_early.mov", std::string("-itsoffset 1 -i pic.mkv ") + SOUND + " -c:v copy -c:a pcm_s16le"},
        {"aac_early.mkv", std::string("-itsoffset 1 -i pic.mkv ") + SOUND + " -c:v copy -c:a aac"},
        // One sound as Opus and as FLAC: Matroska moves the Opus copy by its
        // codec delay, the FLAC copy not.
        {"opus_flac.mkv", std::string(PICTURE) + " " + SOUND + " -map 0 -map 1 -map 1 " + H264 +
                              " -c:a:0 libopus -c:a:1 flac"},
        {"aac.ts", std::string(PICTURE) + " " + SOUND + " " + H264 + " -c:a aac"},
        // Sound only from 2.5 s, a tone from 2.7 s: a range from 2.0 s must
        // still end its sound with its picture.
        {"late_sound.mkv", std::string(PICTURE) + " -itsoffset 2.5 -f lavfi -i "
                           "'aevalsrc=if(gte(t\\,0.2)\\,0.8*sin(2*PI*440*t)\\,0):d=2.5:s=48000' " + H264 +
                               " -c:a aac"},
        // Two sound streams, the second only from 2.5 s, cut as one.
        {"two_sounds.mkv", std::string(PICTURE) + " " + SOUND + " -itsoffset 2.5 -f lavfi -i "
                           "'aevalsrc=if(gte(t\\,0.2)\\,0.8*sin(2*PI*880*t)\\,0):d=2.5:s=48000' -map 0 -map 1 "
                           "-map 2 " + H264 + " -c:a aac"},
        // The same silence 10 s later, for a range far enough in to be sought.
        {"far.mkv", "-f lavfi -i testsrc=size=64x48:rate=25:duration=15 -f lavfi -i "
                    "'aevalsrc=if(lt(t\\,11.95)+gte(t\\,12.4)\\,0.8*sin(2*PI*440*t)\\,0):d=15:s=48000' " +
                        std::string(H264) + " -c:a aac"},
    };
    for (const Clip& c : clips) {
      std::string out;
      const std::string cmd = "cd '" + folder().string() + "' && ffmpeg -v error -y " + c.command + " " + c.name;
      ASSERT_EQ(testing::run_command(cmd, &out), 0) << cmd << "\n" << out;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { out_ = fs::path(outdir_.path().toStdString()); }

  static fs::path folder() { return fs::path(dir_->path().toStdString()); }
  static fs::path src(const std::string& name) { return folder() / name; }
  static void run_export(const fs::path& source, const fs::path& target,
                         std::optional<FrameRange> range = std::nullopt) {
    ASSERT_TRUE(process_video(source, target, std::make_shared<NullEngine>(), Settings{}, nullptr, nullptr, {},
                              nullptr, range));
  }
  static std::string run(const std::string& command) {
    std::string out;
    testing::run_command(command, &out);
    return out;
  }
  // Stored packets of one stream of the file ("v:0", "a:1"), edit lists
  // ignored, in order: (start, end) of each; a packet without a
  // duration lasts as long as the packets do on average.
  static std::vector<std::pair<double, double>> stored(const fs::path& file, const std::string& stream) {
    std::istringstream in(run("ffprobe -v error -ignore_editlist 1 -select_streams " + stream +
                              " -show_entries packet=pts_time,duration_time -of csv=p=0 '" + file.string() + "'"));
    std::vector<std::pair<double, double>> out;
    for (std::string line; std::getline(in, line);) {
      const size_t comma = line.find(',');
      if (comma == std::string::npos) continue;
      const double t = std::atof(line.c_str());
      out.emplace_back(t, t + std::atof(line.c_str() + comma + 1));
    }
    std::sort(out.begin(), out.end());
    if (out.size() > 1) {
      const double step = (out.back().first - out.front().first) / static_cast<double>(out.size() - 1);
      for (auto& p : out) {
        if (p.second <= p.first) p.second = p.first + step;
      }
    }
    return out;
  }
  // The presentation times of the file's frames, in order.
  static std::vector<double> frame_times(const fs::path& file) {
    std::vector<double> t = testing::numbers(run("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of "
                                        "csv=p=0 '" + file.string() + "'"));
    std::sort(t.begin(), t.end());
    return t;
  }
  // The time of the tone's return (the first end of a silence) less the
  // time of the first frame, both as FFmpeg decodes the file for playing.
  // `stream`: the file's stream index of the sound looked at; none: its first.
  static double tone_after_first_frame(const fs::path& file, std::optional<int> stream = std::nullopt) {
    const std::vector<double> frames = frame_times(file);
    const std::string which = stream ? ":si=" + std::to_string(*stream) : std::string();
    const std::vector<double> ends = testing::numbers(run(
        "cd '" + file.parent_path().string() + "' && ffprobe -v error -f lavfi 'amovie=" + file.filename().string() +
        which + ",silencedetect=n=-30dB:d=0.05' -show_entries frame_tags=lavfi.silence_end -of csv=p=0"));
    if (frames.empty() || ends.empty()) return NAN;
    return ends.front() - frames.front();
  }
  // The loudest sample of the stored sound's first `seconds`, in dB, edit
  // lists (of MP4 and MOV) ignored.
  static double loudest_at_start(const fs::path& file, double seconds) {
    const std::string ext = file.extension().string();
    const std::string ignore = ext == ".mp4" || ext == ".mov" ? "-ignore_editlist 1 " : "";
    const std::string out = run("ffmpeg " + ignore + "-i '" + file.string() + "' -map 0:a:0 -t " +
                                std::to_string(seconds) + " -af volumedetect -f null - 2>&1");
    const size_t at = out.find("max_volume: ");
    return at == std::string::npos ? NAN : std::atof(out.c_str() + at + 12);
  }
  static std::vector<std::string> sound_packets(const fs::path& file, int sound = 0) {
    std::istringstream in(run("ffmpeg -v error -i '" + file.string() + "' -map 0:a:" + std::to_string(sound) +
                              " -c copy -f framemd5 -"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] != '#') out.push_back(line.substr(line.rfind(',') + 1));
    }
    return out;
  }

  QTemporaryDir outdir_;
  fs::path out_;
  static QTemporaryDir* dir_;
};
QTemporaryDir* ExportSoundTest::dir_ = nullptr;

// Frames 50 to 99 of the 5 s clips (300 to 349 of the 15 s one): from
// about 2.0 s (12.0 s), in the silence, for 2 s. The copy that began at the
// key frame before the range stored the tone from 0 s under the picture.
TEST_F(ExportSoundTest, ARangeStoresOnlyItsOwnSectionInEveryContainer) {
  struct Case {
    const char* name;
    FrameRange range;
    int sounds = 1;
  };
  for (const Case c : {Case{"aac.mkv", {50, 99}}, Case{"aac.mp4", {50, 99}}, Case{"aac.mov", {50, 99}},
                       Case{"mp3.avi", {50, 99}}, Case{"late_sound.mkv", {50, 99}}, Case{"two_sounds.mkv", {50, 99}, 2},
                       Case{"far.mkv", {300, 349}}}) {
    SCOPED_TRACE(c.name);
    const fs::path target = out_ / (std::string("range_") + c.name);
    run_export(src(c.name), target, c.range);
    const std::vector<double> times = frame_times(src(c.name));
    ASSERT_GT(times.size(), static_cast<size_t>(c.range.last));
    const double range_start = times[c.range.first] - times[0];
    const double range_length = times[c.range.last] - times[c.range.first] + 0.04;
    const auto picture = stored(target, "v:0");
    ASSERT_EQ(picture.size(), 50u);
    const double picture_length = picture.back().second - picture.front().first;
    EXPECT_NEAR(picture_length, range_length, 0.001);
    for (int k = 0; k < c.sounds; ++k) {
      SCOPED_TRACE(k);
      const std::string stream = "a:" + std::to_string(k);
      const auto sound = stored(target, stream);
      ASSERT_FALSE(sound.empty());
      const double frame = sound.front().second - sound.front().first;
      const double sound_length = sound.back().second - sound.front().first;
      // The section's own sound, which begins later where the source's
      // does; an encoder's lead-in at the start and the last frame's
      // padding at most.
      const double late = std::max(0.0, stored(src(c.name), stream).front().first - times[0] - range_start);
      EXPECT_GE(sound_length, picture_length - late - 0.001);
      EXPECT_LE(sound_length, picture_length - late + 2 * frame + 0.001) << "stored sound " << sound_length << " s";
    }
    // The range begins in the silence: nothing of the tone before it is
    // stored (the tone stands at -2 dB; a coder's ringing stays far below).
    EXPECT_LT(loudest_at_start(target, 0.3), -20.0);
    EXPECT_NEAR(tone_after_first_frame(target), tone_after_first_frame(src(c.name)) - range_start, 0.001);
  }
}

// Clips whose picture starts after the sound, Opus in Matroska, and MPEG-TS,
// whose streams FFmpeg puts on different time lines when read one at a
// time. The tone's return must keep its place against the first frame
// within a millisecond, for the whole video and for a range; where a copy
// keeps it there, the sound is the source's own packets. The whole video's
// sound is all of it, also what is heard before the first picture.
TEST_F(ExportSoundTest, TheSoundKeepsItsTimeAgainstThePicture) {
  struct Case {
    const char* name;
    bool copied;  // the whole video's sound is copied unchanged
    bool all = false;  // every packet of it, the second before the picture too
  };
  for (const Case c : {Case{"ac3_late.mkv", true}, Case{"aac_late.mp4", true}, Case{"opus_late.mkv", true},
                       Case{"opus.mkv", true}, Case{"opus_vp9.mkv", true}, Case{"aac.ts", true},
                       Case{"aac.mp4", true}, Case{"aac_early.mp4", true, true}, Case{"pcm_early.mov", true, true},
                       Case{"aac_early.mkv", true, true}}) {
    SCOPED_TRACE(c.name);
    const double source = tone_after_first_frame(src(c.name));
    ASSERT_FALSE(std::isnan(source));
    const fs::path whole = out_ / (std::string("whole_") + c.name);
    run_export(src(c.name), whole);
    EXPECT_NEAR(tone_after_first_frame(whole), source, 0.001);
    const std::vector<std::string> original = sound_packets(src(c.name));
    const std::vector<std::string> exported = sound_packets(whole);
    ASSERT_FALSE(exported.empty());
    const bool same = exported.size() <= original.size() &&
                      std::equal(exported.begin(), exported.end(), original.begin());
    EXPECT_EQ(same, c.copied);
    if (c.all) EXPECT_EQ(exported.size(), original.size());

    const fs::path range = out_ / (std::string("range_") + c.name);
    run_export(src(c.name), range, FrameRange{25, 99});
    EXPECT_NEAR(tone_after_first_frame(range), source - 1.0, 0.001);
  }
}

// Each sound track is judged on its own: one a copy cannot keep in its place
// (Opus beside FLAC in Matroska) is decoded anew, the other stays the
// source's own packets, a lossless track lossless; both keep their time
// against the picture.
TEST_F(ExportSoundTest, EachSoundTrackIsCopiedWhereItCanBe) {
  const fs::path whole = out_ / "whole_opus_flac.mkv";
  run_export(src("opus_flac.mkv"), whole);
  EXPECT_EQ(run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + whole.string() + "'"),
            "h264\naac\nflac\n");
  const std::vector<std::string> flac = sound_packets(whole, 1);
  EXPECT_EQ(flac, sound_packets(src("opus_flac.mkv"), 1));
  for (const int stream : {1, 2}) {
    SCOPED_TRACE(stream);
    const double source = tone_after_first_frame(src("opus_flac.mkv"), stream);
    ASSERT_FALSE(std::isnan(source));
    // The decoded one within a few samples of the encoder's.
    EXPECT_NEAR(tone_after_first_frame(whole, stream), source, 0.002);
  }
}

// A range from 1.0 s to the end: the export starts at 0 like any file, lasts
// the range's 4 s, and its sound stays in step, with sound and without, in
// each container the export is written in.
TEST_F(ExportSoundTest, ARangeExportStartsAtZero) {
  // MP3 in AVI is left out of the sound's timing: cut from 1.0 s it comes
  // 41 ms early, whether or not the export starts at 0.
  for (const char* name : {"pic.mp4", "pic.mkv", "pic.avi", "aac.mp4", "aac.mov", "aac.mkv", "mp3.avi"}) {
    SCOPED_TRACE(name);
    const bool timed = std::string(name) != "mp3.avi";
    const fs::path target = out_ / (std::string("from1s_") + name);
    run_export(src(name), target, FrameRange{25, 124});
    const std::vector<double> format =
        testing::numbers(run("ffprobe -v error -show_entries format=start_time,duration -of default=nw=1:nk=1 '" +
                    target.string() + "'"));
    ASSERT_EQ(format.size(), 2u);
    // An encoder's lead-in of the sound may come first, or the picture one sound frame later.
    EXPECT_NEAR(format[0], 0.0, 0.025) << "start_time";
    EXPECT_NEAR(format[1], 4.0, 0.03) << "duration";
    const std::vector<double> frames = frame_times(target);
    ASSERT_EQ(frames.size(), 100u);
    EXPECT_NEAR(frames.front(), 0.0, 0.025);
    const double tone = tone_after_first_frame(src(name));
    if (timed && !std::isnan(tone)) {
      // Matroska counts in milliseconds.
      EXPECT_NEAR(tone_after_first_frame(target), tone - 1.0, 0.0015);
    }
  }
}

// The first two thirds of a Matroska file with Opus sound: its index is
// gone, a seek fails, and a copy from a seek stored no sound at all.
TEST_F(ExportSoundTest, ACutOffFileKeepsItsSound) {
  std::string out;
  const fs::path full = out_ / "full.mkv", cut = out_ / "cut.mkv";
  ASSERT_EQ(testing::run_command("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=30:duration=3 -f lavfi "
                                 "-i sine=duration=3 -c:v libx264 -pix_fmt yuv420p -c:a libopus '" + full.string() + "'",
                                 &out), 0) << out;
  const auto size = fs::file_size(full);
  fs::copy_file(full, cut);
  fs::resize_file(cut, size * 2 / 3);
  const fs::path target = out_ / "cut_export.mkv";
  run_export(cut, target);
  const auto picture = stored(target, "v:0");
  const auto sound = stored(target, "a:0");
  ASSERT_GT(picture.size(), 20u);
  ASSERT_FALSE(sound.empty());
  // As much sound and picture as the cut holds: where the cut fell decides
  // how far each reaches (the encoder's threads move it), the export keeps both.
  const auto span = [](const std::vector<std::pair<double, double>>& packets) {
    return packets.back().second - packets.front().first;
  };
  const auto cut_sound = stored(cut, "a:0");
  ASSERT_FALSE(cut_sound.empty());
  EXPECT_NEAR(span(sound), span(cut_sound), 0.03);
  EXPECT_NEAR(span(picture), span(stored(cut, "v:0")), 0.04);
}

// A file cut with "-ss 2.9 -c copy -avoid_negative_ts disabled": it begins
// at the key frame at 2.0 s, and its packets before 2.9 s carry no time.
// Frame k of the export, of a range and of the scrubbing reader is FFmpeg's
// frame k of the cut file, and the sound lies against the picture as
// ffprobe's times of the cut file say: the untimed frames come first, one
// frame's length apart, before the first timed one.
TEST_F(ExportSoundTest, ACutFileWithUntimedFirstFramesIsNumberedAndTimedAsFfmpegDecodesIt) {
  const fs::path whole = out_ / "whole.mkv", cut = out_ / "cut.mkv";
  testing::checked_run("cd '" + out_.string() + "' && ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=25:"
                       "duration=5 " + SOUND + " -vf 'drawtext=text=%{frame_num}:fontsize=64:fontcolor=white:box=1:"
                       "boxcolor=black:x=8:y=20' -c:v libx264 -preset ultrafast -pix_fmt yuv420p -bf 3 -g 50 -c:a aac "
                       "whole.mkv && ffmpeg -v error -y -ss 2.9 -i whole.mkv -c copy -avoid_negative_ts disabled cut.mkv");
  const std::vector<std::string> listed = [&] {
    std::istringstream in(run("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 '" +
                              cut.string() + "'"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines.push_back(line.substr(0, line.find(',')));
    }
    return lines;
  }();
  const auto untimed = static_cast<long long>(std::find_if(listed.begin(), listed.end(), [](const std::string& l) {
                                                return l != "N/A";
                                              }) - listed.begin());
  const auto count = static_cast<long long>(listed.size());
  ASSERT_GT(untimed, 5);
  ASSERT_LT(untimed, count - 20);
  // Frame 0's time as ffprobe's numbers give it, and the tone's return.
  const double step = 1.0 / 25.0;
  const double first = std::atof(listed[static_cast<size_t>(untimed)].c_str()) - step * static_cast<double>(untimed);
  const std::vector<double> tone = testing::numbers(run(
      "cd '" + out_.string() + "' && ffprobe -v error -f lavfi 'amovie=cut.mkv,silencedetect=n=-30dB:d=0.05' "
      "-show_entries frame_tags=lavfi.silence_end -of csv=p=0"));
  ASSERT_FALSE(tone.empty());
  const double tone_after_first = tone.front() - first;
  ASSERT_NEAR(tone_after_first, 0.4, 0.05);  // 2.4 s less the key frame at 2.0 s

  const fs::path png = out_ / "frame.png";
  auto expect_frame = [&](const cv::Mat& frame, long long k) {
    SCOPED_TRACE("frame " + std::to_string(k));
    const cv::Mat reference = testing::decoded_frame(cut, static_cast<int>(k), png);
    ASSERT_FALSE(frame.empty());
    ASSERT_EQ(frame.size(), reference.size());
    // Neighbouring frames, their numbers drawn large, lie below 15 dB.
    EXPECT_GT(cv::PSNR(frame, reference), 24.0);
  };

  struct Case {
    const char* name;
    std::optional<FrameRange> range;
  };
  for (const Case& c : {Case{"whole", std::nullopt}, Case{"in the untimed frames", FrameRange{5, 30}},
                        Case{"across the first timed frame", FrameRange{untimed - 4, untimed + 20}},
                        Case{"in the timed frames", FrameRange{untimed + 10, count - 5}}}) {
    SCOPED_TRACE(c.name);
    const fs::path target = out_ / ("export " + std::string(c.name) + ".mkv");
    run_export(cut, target, c.range);
    const long long from = c.range ? c.range->first : 0;
    const long long to = c.range ? c.range->last : count - 1;
    EXPECT_EQ(frame_times(target).size(), static_cast<size_t>(to - from + 1));
    for (const long long k : {from, (from + to) / 2, to}) {
      expect_frame(testing::decoded_frame(target, static_cast<int>(k - from), png), k);
    }
    const double expected = tone_after_first - step * static_cast<double>(from);
    if (expected > 0.05) {
      EXPECT_NEAR(tone_after_first_frame(target), expected, 0.002);
    }
  }

  // Scrubbing forward, back into the untimed frames and across them.
  VideoPreview preview(cut);
  EXPECT_EQ(preview.frame_count, count);
  for (const long long k : {untimed + 15, 3LL, 0LL, untimed - 1, untimed, untimed + 1, 10LL, count - 1}) {
    const std::optional<cv::Mat> frame = preview.frame_at_index(k, false);
    ASSERT_TRUE(frame) << k;
    expect_frame(*frame, k);
  }
}

// Opus sound whose stored parameters are broken (FFmpeg reads none of its
// packets, ffprobe cannot open the file): a copy would give an export whose
// sound nothing plays, a re-encoding has nothing to decode. The export is
// refused with its message and places nothing, the whole video and a range.
TEST_F(ExportSoundTest, SoundThatCannotBeDecodedIsRefused) {
  struct Broken {
    const char* name;
    const char* from;
    size_t at;
    unsigned char value;
  };
  for (const Broken b : {Broken{"no_channels.mkv", "opus.mkv", 9, 0}, Broken{"nine_channels.mkv", "opus.mkv", 9, 9},
                         Broken{"family_without_table.mkv", "opus_vp9.mkv", 18, 1},
                         Broken{"version_2.mkv", "opus_vp9.mkv", 8, 0x20}}) {
    SCOPED_TRACE(b.name);
    const fs::path source = out_ / b.name;
    ASSERT_TRUE(testing::broken_opus_copy(src(b.from), source, b.at, b.value));
    // The oracle: FFmpeg's own tools cannot read the sound.
    std::string said;
    EXPECT_NE(testing::run_command("ffprobe -v error -show_streams " + testing::quoted(source), &said), 0) << said;
    for (const std::optional<FrameRange> range : {std::optional<FrameRange>(), std::optional<FrameRange>({25, 74})}) {
      SCOPED_TRACE(range ? "range" : "whole");
      const fs::path target = out_ / ("export_" + std::string(b.name));
      try {
        process_video(source, target, std::make_shared<NullEngine>(), Settings{}, nullptr, nullptr, {}, nullptr,
                      range);
        ADD_FAILURE() << "reported as done";
      } catch (const VideoProcessingError& e) {
        EXPECT_STREQ(e.what(), "Der Ton dieses Videos ließ sich nicht übernehmen.");
      }
      EXPECT_FALSE(fs::exists(target));
    }
  }
}

// An FFmpeg that drops the sound from every file it writes with sound, yet
// reports success: the export fails with its message and places nothing.
TEST_F(ExportSoundTest, AnExportWhoseSoundIsLostIsNeverPlaced) {
  std::string real;
  ASSERT_EQ(testing::run_command("command -v ffmpeg", &real), 0);
  real = real.substr(0, real.find_last_not_of('\n') + 1);
  const fs::path bin = out_ / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "ffmpeg") << "#!/bin/sh\nn=$#\nfor a in \"$@\"; do\n  [ \"$a\" = '1:a?' ] && a='1:a:99?'\n"
                                << "  set -- \"$@\" \"$a\"\ndone\nshift $n\nexec '" << real << "' \"$@\"\n";
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  const testing::ScopedEnv path("PATH");
  path.set(bin.string() + ":" + path.saved().value_or(""));
  const fs::path target = out_ / "lost.mp4";
  for (const std::optional<FrameRange> range : {std::optional<FrameRange>(), std::optional<FrameRange>({25, 74})}) {
    SCOPED_TRACE(range ? "range" : "whole");
    try {
      process_video(src("aac.mp4"), target, std::make_shared<NullEngine>(), Settings{}, nullptr, nullptr, {},
                    nullptr, range);
      ADD_FAILURE() << "reported as done";
    } catch (const VideoProcessingError& e) {
      EXPECT_STREQ(e.what(), "Der Ton dieses Videos ließ sich nicht übernehmen.");
    }
    EXPECT_FALSE(fs::exists(target));
  }
}

}  // namespace
}  // namespace vandrell
