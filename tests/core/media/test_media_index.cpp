#include "media/media_index.h"

#include "detect/detection_engine.h"
#include "encode/video_encoder.h"
#include "pipeline/video_processor.h"
#include "services/i18n.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace vandrell {
namespace {

namespace fs = std::filesystem;

using testing::checked_run;

// ffprobe's "key=value" lines of the first video stream (and of its first
// frame), as a map.
std::map<std::string, std::string> probe(const fs::path& file) {
  std::string out;
  testing::run_command("ffprobe -v error -select_streams v:0 -read_intervals %+#1 -show_entries "
                       "stream=codec_name,pix_fmt,width,height,sample_aspect_ratio,field_order,color_range,"
                       "color_space,color_primaries,color_transfer:frame=interlaced_frame,top_field_first "
                       "-of default=nw=1 " + testing::quoted("file:" + file.string()), &out);
  std::map<std::string, std::string> values;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) values.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return values;
}

// The first video stream's packets as ffprobe lists them, on the file's time
// line, in presentation order, those marked for discarding left out.
std::vector<IndexedPacket> probed_packets(const fs::path& file) {
  const std::string arg = testing::quoted("file:" + file.string());
  const double start =
      std::atof(checked_run("ffprobe -v error -show_entries format=start_time -of csv=p=0 " + arg).c_str());
  std::istringstream lines(checked_run("ffprobe -v error -select_streams V:0 -show_entries "
                                       "packet=pts_time,dts_time,size,flags -of csv=p=0 " + arg));
  std::vector<IndexedPacket> packets;
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
    if (fields.size() < 4 || fields[3].size() < 2 || fields[3][1] == 'D') continue;
    const std::string& time = fields[0] != "N/A" ? fields[0] : fields[1];
    packets.push_back({std::atof(time.c_str()) - start, fields[3][0] == 'K', std::atoll(fields[2].c_str())});
  }
  std::stable_sort(packets.begin(), packets.end(),
                   [](const IndexedPacket& a, const IndexedPacket& b) { return a.seconds < b.seconds; });
  return packets;
}

// Clips of the containers and codecs cameras and editors write: reordered
// frames, a start time of their own, decoding times only, a changing rate,
// packets an edit list cuts off.
TEST(MediaIndex, PacketsAreTheOnesFFprobeLists) {
  QTemporaryDir dir;
  const fs::path d = dir.path().toStdString();
  const std::string f = "cd " + testing::quoted(d) + " && ffmpeg -v error -y -f lavfi -i testsrc2=s=160x120:r=25:d=2 ";
  struct Case {
    const char* name;
    std::string make;
  };
  const std::vector<Case> cases = {
      {"reordered.mp4", f + "-c:v libx264 -bf 3 -g 12 reordered.mp4"},
      {"reordered.mkv", f + "-c:v libx264 -bf 3 -g 12 reordered.mkv"},
      {"stream.ts", f + "-c:v mpeg2video -bf 2 -g 12 stream.ts"},
      {"old.avi", f + "-c:v mpeg4 -bf 0 -g 12 old.avi"},
      {"variable.mkv", f + "-vf \"setpts=N/25/TB+gte(N\\,20)*0.5/TB\" -fps_mode passthrough -c:v libx264 variable.mkv"},
      {"cut.mp4", f + "-c:v libx264 -bf 3 -g 25 whole.mp4 && ffmpeg -v error -y -ss 0.5 -i whole.mp4 -c copy cut.mp4"},
      // MPEG-TS under an MP4 name whose program gains a sound stream after
      // the part FFmpeg reads at the start (and loses it again before the
      // end FFmpeg reads for the duration).
      {"late_stream.mp4",
       "cd " + testing::quoted(d) + " && t='-c:v libx264 -preset ultrafast -g 25 -f mpegts -mpegts_start_pid 0x100'"
       " && ffmpeg -v error -y -f lavfi -i testsrc2=s=320x240:r=25:d=4 $t a.ts"
       " && ffmpeg -v error -y -f lavfi -i testsrc2=s=320x240:r=25:d=2 -f lavfi -i sine=d=2 -c:a mp2"
       " -output_ts_offset 4 $t b.ts"
       " && ffmpeg -v error -y -f lavfi -i testsrc2=s=320x240:r=25:d=8 -qp 0 -output_ts_offset 6 $t c.ts"
       " && cat a.ts b.ts c.ts > late_stream.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    checked_run(c.make);
    const fs::path file = d / c.name;
    const std::vector<IndexedPacket> expected = probed_packets(file);
    ASSERT_FALSE(expected.empty());
    const std::optional<MediaIndex> index = index_media(file);
    ASSERT_TRUE(index);
    ASSERT_EQ(index->packets.size(), expected.size());
    std::vector<double> keys;
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_NEAR(index->packets[i].seconds, expected[i].seconds, 2e-6) << "packet " << i;
      EXPECT_EQ(index->packets[i].key, expected[i].key) << "packet " << i;
      EXPECT_EQ(index->packets[i].size, expected[i].size) << "packet " << i;
      if (expected[i].key) keys.push_back(expected[i].seconds);
    }
    ASSERT_EQ(index->key_seconds.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_NEAR(index->key_seconds[i], keys[i], 2e-6);
    EXPECT_EQ(index->video_tracks, 1);
  }
}

// Where the start of a file lies among odd stamps: a transport stream cut
// in the middle of a group of pictures begins with its first key frame, as
// FFmpeg's decoding does; a first packet stamped an hour late is timed a
// frame before the others, and the start is read, never sought by time.
TEST(MediaIndex, TheStartIsTheFirstFrameFFmpegShows) {
  QTemporaryDir dir;
  const fs::path d = dir.path().toStdString();
  const std::string f = "cd " + testing::quoted(d) + " && ffmpeg -v error -y -f lavfi -i testsrc2=s=160x120:r=25:d=4 ";
  checked_run(f + "-c:v mpeg2video -g 12 -bf 2 whole.ts && " + "ffmpeg -v error -y -f lavfi -i "
              "testsrc2=s=160x120:r=25:d=4 -c:v libx264 -g 25 clean.mkv && ffmpeg -v error -y -i clean.mkv -c copy "
              "-bsf:v 'setts=pts=if(eq(N\\,0)\\,PTS+3600/TB\\,PTS)' far.mkv");
  const auto places = testing::packet_places(d / "whole.ts");
  std::ifstream in(d / "whole.ts", std::ios::binary);
  in.seekg(static_cast<std::streamoff>((places.at(16).first / 188 + 1) * 188));
  std::ofstream(d / "cut.ts", std::ios::binary) << in.rdbuf();
  in.close();

  const std::optional<MediaIndex> cut = index_media(d / "cut.ts");
  ASSERT_TRUE(cut);
  const long long shown = std::atoll(checked_run("ffprobe -v quiet -count_frames -select_streams v:0 -show_entries "
                                                 "stream=nb_read_frames -of csv=p=0 " + testing::quoted(d / "cut.ts"))
                                         .c_str());
  EXPECT_TRUE(cut->leading_left_out);
  EXPECT_FALSE(cut->start_by_reading);
  EXPECT_EQ(static_cast<long long>(cut->packets.size()), shown);
  ASSERT_FALSE(cut->packets.empty());
  EXPECT_TRUE(cut->packets.front().key);
  // The picture, and so the sound that goes with it, begins there.
  EXPECT_DOUBLE_EQ(picture_and_sound(*cut).front().first, cut->packets.front().seconds);
  // Whole, nothing is left out.
  const std::optional<MediaIndex> whole = index_media(d / "whole.ts");
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->leading_left_out);
  EXPECT_EQ(whole->packets.size(), 100u);

  const std::optional<MediaIndex> far = index_media(d / "far.mkv");
  ASSERT_TRUE(far);
  ASSERT_EQ(far->packets.size(), 100u);
  EXPECT_TRUE(far->start_by_reading);
  EXPECT_TRUE(far->packets.front().key);
  for (size_t i = 1; i < far->packets.size(); ++i) {
    EXPECT_NEAR(far->packets[i].seconds - far->packets[i - 1].seconds, 0.04, 0.002) << "packet " << i;
  }
}

// What a file's tags or its name say is no fact about its streams, and a
// name is only ever a file name, never a protocol or an option.
TEST(MediaIndex, NeitherTagsNorNamesPoseAsStreams) {
  set_language("de");
  QTemporaryDir dir;
  const fs::path d = dir.path().toStdString();
  const std::string spoof = "clip Stream #0:7: Video: h264, yuv420p(tv, bt709), 320x240 [SAR 3:1 DAR 4:1]";
  checked_run("cd " + testing::quoted(d) +
              " && ffmpeg -v error -y -f lavfi -i testsrc2=s=160x120:r=25:d=0.4 -c:v libx264 "
              "-pix_fmt yuv420p plain.mp4 && ffmpeg -v error -y -i plain.mp4 -c copy -metadata title=\"" + spoof +
              "\" titled.mp4 && ffmpeg -v error -y -i plain.mp4 -c copy -metadata \"title=Error writing trailer: No "
              "space left on device\" full.mp4");
  const std::optional<MediaIndex> plain = index_media(d / "plain.mp4");
  ASSERT_TRUE(plain);
  ASSERT_FALSE(plain->packets.empty());
  struct Case {
    std::string name;
    bool exported;
  };
  const std::vector<Case> cases = {
      {"titled.mp4", true},
      // Nor is what a tag says read as FFmpeg's own error.
      {"full.mp4", true},
      {"line\nbreak " + spoof + ".mp4", true},
      {"-i.mp4", false},
      {"pipe:1.mp4", false},
      {"concat:plain.mp4|plain.mp4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = d / c.name;
    if (!fs::exists(file)) fs::copy_file(d / "titled.mp4", file);
    const std::optional<MediaIndex> index = index_media(file);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->packets.size(), plain->packets.size());
    EXPECT_TRUE(index->format == plain->format);
    EXPECT_EQ(index->video_tracks, 1);
    if (!c.exported) continue;
    QTemporaryDir out;
    const fs::path target = fs::path(out.path().toStdString()) / "export.mp4";
    VideoExportNotes notes;
    ASSERT_TRUE(process_video_with(file, target, std::make_shared<NullEngine>(), Settings{}, nullptr, nullptr,
                                           {}, nullptr, std::nullopt, nullptr, WriterOptions{}, &notes));
    auto source = probe(file);
    auto copy = probe(target);
    // Square pixels are told either way.
    for (auto* p : {&source, &copy}) {
      if ((*p)["sample_aspect_ratio"] == "N/A") (*p)["sample_aspect_ratio"] = "1:1";
    }
    for (const char* key : {"width", "height", "sample_aspect_ratio", "color_space", "color_primaries"}) {
      EXPECT_EQ(copy[key], source[key]) << key;
    }
    EXPECT_EQ(notes.video_tracks_left_out, 0);
  }
}

// Neither a FIFO (which would block an open for ever) nor what is no media
// file at all is read.
// Retiming lone stamps is n log n: 400,000 tiny frames, every ninth stamped
// far from its neighbours and the rest at zero (a crafted file), are timed
// within a second; a real file's few damaged stamps keep their places.
TEST(MediaIndex, LoneStampsAreRetimedInLinearithmicTime) {
  std::vector<IndexedPacket> crafted(400000);
  for (size_t i = 0; i < crafted.size(); i += 9) crafted[i].seconds = 1.0e6 + static_cast<double>(i);
  bool first = false;
  const auto started = std::chrono::steady_clock::now();
  detail::retime_lone_jumps(crafted, 25, 1, first);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 1.0);

  // 3 s at 25 fps, frame 40 stamped 3 hours on: it goes back between 39 and 41.
  std::vector<IndexedPacket> real(75);
  for (size_t i = 0; i < real.size(); ++i) real[i].seconds = static_cast<double>(i) / 25.0;
  real[40].seconds += 3 * 3600.0;
  ASSERT_TRUE(detail::retime_lone_jumps(real, 25, 1, first));
  EXPECT_FALSE(first);
  EXPECT_GT(real[40].seconds, real[39].seconds);
  EXPECT_LT(real[40].seconds, real[41].seconds);
}

TEST(MediaIndex, WhatIsNoReadableFileHasNoIndex) {
  QTemporaryDir dir;
  const fs::path d = dir.path().toStdString();
  checked_run("mkfifo " + testing::quoted((d / "stalled.mp4").string()));
  std::ofstream(d / "text.mp4") << "no video here";
  for (const char* name : {"stalled.mp4", "text.mp4", "missing.mp4"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(index_media(d / name));
  }
}

// Frame n as FFmpeg shows it: converted to RGB with the matrix and range the
// file is tagged with.
cv::Mat decoded(const fs::path& video, int n, const fs::path& png) {
  return testing::decoded_frame(video, n, png, "-pix_fmt rgb24");
}

double mean_difference(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat d;
  cv::absdiff(a, b, d);
  const cv::Scalar m = cv::mean(d);
  return (m[0] + m[1] + m[2]) / 3.0;
}

// Clips whose picture is more than its pixels: non-square pixels, colours
// coded otherwise than an HD player assumes, fields, an odd size.
class PictureFormatExportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    set_language("de");
    dir_ = new QTemporaryDir();
    const std::string f = "cd '" + dir_->path().toStdString() + "' && ffmpeg -v error -y ";
    // Soft colours and edges: a matrix mistake shows, no colour is clipped in
    // any matrix's RGB, and the encoders' losses stay small. The filters run
    // as the clip is written, so that they mark its frames (fields).
    const std::string soft = "gblur=sigma=1.5,eq=saturation=0.6:contrast=0.8";
    auto pic = [&](const std::string& size, const std::string& filters) {
      return "-f lavfi -i testsrc2=size=" + size + ":rate=25:duration=0.4 -vf '" + filters + "' ";
    };
    const std::vector<std::string> steps = {
        f + pic("1440x1080", "setsar=4/3") + "-c:v libx264 -preset ultrafast -pix_fmt yuv420p hdv.mp4",
        f + pic("720x576", "setdar=16/9") + "-c:v mpeg2video -q:v 4 -pix_fmt yuv420p dvd.mpg",
        f + pic("720x576", "setdar=16/9") + "-c:v dvvideo -pix_fmt yuv420p dv.avi",
        f + pic("160x120", "setsar=4/3") + "-c:v libx264 -preset ultrafast -pix_fmt yuv420p wide.mp4 && "
            "ffmpeg -v error -y -i wide.mp4 -c copy -metadata:s:v:0 rotate=90 turned.mp4",
        f + pic("642x362", "format=yuv444p,crop=641:361:0:0," + soft) + "-c:v libx264 -preset ultrafast -pix_fmt yuv444p odd.mkv",
        // As some phones write: full range, BT.601, at an HD size.
        f + pic("1280x720", soft + ",scale=out_color_matrix=bt601:out_range=full,format=yuv420p") +
            "-c:v libx264 -preset ultrafast -color_range pc -colorspace smpte170m -color_primaries smpte170m "
            "-color_trc smpte170m full601.mp4",
        f + pic("1280x720", soft + ",scale=out_color_matrix=bt709,format=yuv420p") +
            "-c:v libx264 -preset ultrafast -colorspace bt709 -color_primaries bt709 -color_trc bt709 hd709.mkv",
        // FFmpeg labels H.264 fields it codes top first "tb"; this one is labelled as it is coded.
        f + pic("720x576", soft + ",setfield=tff") + "-c:v libx264 -preset ultrafast -flags +ildct+ilme "
            "-field_order tt -pix_fmt yuv420p tff.mkv",
        // Fields under each of the four labels, the label as FFmpeg writes it where none is given.
        f + pic("352x288", soft + ",setfield=tff") + "-c:v libx264 -preset ultrafast -flags +ildct+ilme "
            "-pix_fmt yuv420p h264tb.mkv",
        f + pic("352x288", soft + ",setfield=bff") + "-c:v libx264 -preset ultrafast -flags +ildct+ilme "
            "-pix_fmt yuv420p h264bt.mkv",
        f + pic("352x288", soft + ",setfield=tff") + "-c:v mpeg2video -q:v 4 -flags +ildct+ilme -top 1 "
            "-pix_fmt yuv420p m2tt.mkv",
        f + pic("352x288", soft + ",setfield=bff") + "-c:v mpeg2video -q:v 4 -flags +ildct+ilme -top 0 "
            "-pix_fmt yuv420p m2bb.mov",
        f + pic("352x288", soft + ",setfield=tff") + "-c:v mpeg2video -q:v 4 -flags +ildct+ilme -top 1 "
            "-field_order tb -pix_fmt yuv420p m2tb.mov",
        // PAL's colour tags, its transfer among them.
        f + pic("352x288", soft + ",scale=out_color_matrix=bt601,format=yuv420p") +
            "-c:v mpeg2video -q:v 4 -colorspace bt470bg -color_primaries bt470bg -color_trc gamma28 "
            "-color_range tv pal.mkv",
        f + pic("720x576", soft + ",setfield=bff") + "-c:v mpeg2video -q:v 4 -flags +ildct+ilme -top 0 "
            "-pix_fmt yuv420p bff.mpg",
        f + pic("320x180", soft + ",scale=out_color_matrix=bt2020:out_range=limited,format=yuv420p10le") +
            "-c:v libx265 -preset ultrafast -x265-params log-level=error -colorspace bt2020nc "
            "-color_primaries bt2020 -color_trc arib-std-b67 hlg.mp4",
    };
    for (const std::string& step : steps) testing::checked_run(step);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { out_ = fs::path(outdir_.path().toStdString()); }

  static fs::path src(const std::string& name) { return fs::path(dir_->path().toStdString()) / name; }
  fs::path exported(const std::string& name, const std::string& ext) {
    const fs::path target = out_ / (name + ext);
    EXPECT_TRUE(process_video_with(src(name), target, std::make_shared<NullEngine>(), Settings{}, nullptr,
                                           nullptr, {}, nullptr, std::nullopt, nullptr, WriterOptions{}));
    return target;
  }
  fs::path png() {
    std::string name = "f";
    name += std::to_string(counter_++);
    return out_ / (name + ".png");
  }

  QTemporaryDir outdir_;
  fs::path out_;
  int counter_ = 0;
  static QTemporaryDir* dir_;
};
QTemporaryDir* PictureFormatExportTest::dir_ = nullptr;

TEST_F(PictureFormatExportTest, PixelsKeepTheirShape) {
  struct Case {
    const char* source;
    const char* ext;
    const char* size;
    const char* sample_aspect;
    const char* codec;
  };
  for (const Case& c : {Case{"hdv.mp4", ".mp4", "1440x1080", "4:3", "h264"},
                        Case{"hdv.mp4", ".mkv", "1440x1080", "4:3", "h264"},
                        Case{"dvd.mpg", ".mp4", "720x576", "64:45", "h264"},
                        Case{"dv.avi", ".avi", "720x576", "64:45", "mjpeg"},
                        // Turned upright, a wide pixel stands tall.
                        Case{"turned.mp4", ".mov", "120x160", "3:4", "h264"}}) {
    SCOPED_TRACE(std::string(c.source) + " as " + c.ext);
    auto p = probe(exported(c.source, c.ext));
    EXPECT_EQ(p["codec_name"], c.codec);
    EXPECT_EQ(p["width"] + "x" + p["height"], c.size);
    EXPECT_EQ(p["sample_aspect_ratio"], c.sample_aspect);
  }
}

TEST_F(PictureFormatExportTest, OddSizeIsH264WithEveryRowAndColumn) {
  const fs::path target = exported("odd.mkv", ".mp4");
  auto p = probe(target);
  EXPECT_EQ(p["codec_name"], "h264");
  EXPECT_EQ(p["pix_fmt"], "yuv444p");
  EXPECT_EQ(p["width"] + "x" + p["height"], "641x361");
  const cv::Mat source = decoded(src("odd.mkv"), 3, png());
  const cv::Mat copy = decoded(target, 3, png());
  ASSERT_EQ(copy.size(), source.size());
  EXPECT_LT(mean_difference(copy, source), 3.5);
  // The last row and column too.
  EXPECT_LT(mean_difference(copy.row(360), source.row(360)), 4.0);
  EXPECT_LT(mean_difference(copy.col(640), source.col(640)), 4.0);
}

TEST_F(PictureFormatExportTest, ColoursAndFieldsAreCodedAndTaggedAsTheSources) {
  struct Case {
    const char* source;
    const char* ext;
    std::map<std::string, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"full601.mp4", ".mp4",
       {{"color_range", "pc"}, {"color_space", "smpte170m"}, {"color_primaries", "smpte170m"},
        {"color_transfer", "smpte170m"}, {"field_order", "progressive"}}},
      {"full601.mp4", ".mkv", {{"color_range", "pc"}, {"color_space", "smpte170m"}}},
      {"hd709.mkv", ".mov",
       {{"color_range", "tv"}, {"color_space", "bt709"}, {"color_primaries", "bt709"}, {"color_transfer", "bt709"}}},
      {"tff.mkv", ".mp4", {{"interlaced_frame", "1"}, {"top_field_first", "1"}}},
      {"pal.mkv", ".mkv",
       {{"color_range", "tv"}, {"color_space", "bt470bg"}, {"color_primaries", "bt470bg"},
        {"color_transfer", "bt470bg"}}},
      {"pal.mkv", ".mov", {{"color_transfer", "bt470bg"}}},
      {"hlg.mp4", ".mp4",
       {{"color_range", "tv"}, {"color_space", "bt2020nc"}, {"color_primaries", "bt2020"},
        {"color_transfer", "arib-std-b67"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " as " + c.ext);
    const fs::path target = exported(c.source, c.ext);
    auto p = probe(target);
    EXPECT_EQ(p["codec_name"], "h264");
    for (const auto& [key, value] : c.expected) EXPECT_EQ(p[key], value) << key;
    // FFmpeg shows the export as it shows the source.
    for (const int n : {0, 7}) {
      const cv::Mat source = decoded(src(c.source), n, png());
      const cv::Mat copy = decoded(target, n, png());
      ASSERT_EQ(copy.size(), source.size());
      EXPECT_LT(mean_difference(copy, source), 3.5) << "frame " << n;
    }
  }
}

// The field a label says is shown first (its second letter: "tb" is coded
// top first, shown bottom first), as FFmpeg's documentation of the labels has it.
std::string shown_first(const std::string& label) {
  return label.size() == 2 ? std::string(label[1] == 't' ? "top" : "bottom") : "none";
}

TEST_F(PictureFormatExportTest, FieldsAreShownInTheSourcesOrder) {
  struct Case {
    const char* source;
    const char* ext;
  };
  for (const Case& c : {Case{"tff.mkv", ".mkv"}, Case{"tff.mkv", ".mp4"}, Case{"tff.mkv", ".mov"},
                        Case{"bff.mpg", ".mp4"}, Case{"bff.mpg", ".mov"}, Case{"bff.mpg", ".mkv"},
                        Case{"h264tb.mkv", ".mkv"}, Case{"h264bt.mkv", ".mkv"}, Case{"m2tt.mkv", ".mkv"},
                        Case{"m2bb.mov", ".mov"}, Case{"m2tb.mov", ".mov"}, Case{"m2tb.mov", ".mkv"}}) {
    SCOPED_TRACE(std::string(c.source) + " as " + c.ext);
    const std::string order = shown_first(probe(src(c.source))["field_order"]);
    ASSERT_NE(order, "none");
    auto p = probe(exported(c.source, c.ext));
    EXPECT_EQ(p["interlaced_frame"], "1");
    // The coded frames and the stream's label agree in every container
    // (MP4 and MOV carry the label in the H.264 stream itself).
    EXPECT_EQ(p["top_field_first"], order == "top" ? "1" : "0");
    EXPECT_EQ(p["field_order"], order == "top" ? "tt" : "bb");
  }
}

}  // namespace
}  // namespace vandrell
