/*
 * Checks that picture properties beyond the pixels survive an export: pixel shape, colour coding,
 * range, field order and odd sizes. One test feeds hand-written FFmpeg reports to the parser and
 * needs no clips. The others share clips that FFmpeg writes once for the suite; each test exports
 * some of them into a folder of its own, then reads the result back through ffprobe for its tags
 * and through FFmpeg for its pixels. Tags and pixels are compared separately because a file can
 * carry the right tags over wrongly converted colours.
 */
#include "media/video_format.h"

#include "detect/detection_engine.h"
#include "services/i18n.h"
#include "support/test_support.h"
#include "video/video_encoder.h"
#include "video/video_processor.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace vandrell {
namespace {

namespace fs = std::filesystem;

// ffprobe's "key=value" lines of the first video stream (and of its first
// frame), as a map.
std::map<std::string, std::string> probe(const fs::path& file) {
  std::string out;
  // The exit code is not looked at: a failed probe leaves few or no keys, and the callers'
  // comparisons then fail on empty values. The read interval stops after one packet, so the frame
  // fields come from the start of the stream.
  testing::run_command("ffprobe -v error -select_streams v:0 -read_intervals %+#1 -show_entries "
                       "stream=codec_name,pix_fmt,width,height,sample_aspect_ratio,field_order,color_range,"
                       "color_space,color_primaries,color_transfer:frame=interlaced_frame,top_field_first "
                       "-of default=nw=1 '" + file.string() + "'", &out);
  std::map<std::string, std::string> values;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    // Splits at the first equals sign and skips lines without one. Since emplace does not
    // overwrite, a repeated key keeps its first value.
    if (eq != std::string::npos) values.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return values;
}

// Frame n as FFmpeg shows it: converted to RGB with the matrix and range the
// file is tagged with.
cv::Mat decoded(const fs::path& video, int n, const fs::path& png) {
  std::string out;
  // Frames count from 0. The backslash keeps the comma inside the eq() call, where a bare one
  // would end the filter. Passthrough timing writes the selected frame as it comes, without copies
  // to fill the gap before it. A failure is recorded but does not stop the test; imread then
  // returns an empty picture if there is no file.
  EXPECT_EQ(testing::run_command("ffmpeg -v error -y -i '" + video.string() + "' -vf 'select=eq(n\\," +
                                     std::to_string(n) + ")' -fps_mode passthrough -frames:v 1 -pix_fmt rgb24 '" +
                                     png.string() + "'", &out), 0) << out;
  return cv::imread(png.string(), cv::IMREAD_COLOR);
}

// Mean absolute difference over all pixels and the three channels, on the 0 to 255 scale: channel
// means of 3, 0 and 6 give 3.0. Both pictures must have the same size and type, or absdiff throws.
double mean_difference(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat d;
  cv::absdiff(a, b, d);
  const cv::Scalar m = cv::mean(d);
  return (m[0] + m[1] + m[2]) / 3.0;
}

// Report lines as FFmpeg prints them, for what no small clip shows easily:
// a cover picture before the video, a container that overrides the codec's
// pixel shape, the output's lines after the input's, a JPEG-range format
// whose range the report leaves out.
TEST(PictureFormatReport, TheInputsFirstVideoStreamCounts) {
  struct Case {
    const char* name;
    std::string report;
    PictureFormat expected;
  };
  // The cover's line says pc and SAR 2:1, the video's says tv and SAR 1:1, so taking the wrong
  // stream shows in the range and the shape. The shape stays at its default here: 1:1 counts as
  // nothing special.
  PictureFormat cover_skipped;
  cover_skipped.fields = FieldOrder::top_first;
  cover_skipped.full_range = false;
  // The report gives SAR 1:1 in brackets and SAR 4:3 after them; the later one, the container's,
  // must win. The codes 9, 9 and 16 answer to bt2020nc, bt2020 and smpte2084 in its line.
  PictureFormat container_shape;
  container_shape.sample_aspect = std::make_pair(4, 3);
  container_shape.matrix = 9;
  container_shape.primaries = 9;
  container_shape.transfer = 16;
  // A single bt709 in the report stands for matrix, primaries and transfer alike, hence three
  // times 1. The output's line adds top first and SAR 3:2, neither of which may turn up here.
  PictureFormat square;
  square.matrix = 1;
  square.primaries = 1;
  square.transfer = 1;
  square.full_range = true;
  square.full_range_frames = true;
  // No range is written in this report; yuvj422p alone has to set both flags.
  PictureFormat jpeg;
  jpeg.full_range = true;
  jpeg.full_range_frames = true;
  const std::vector<Case> cases = {
      {"cover first",
       "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'file:/a.mp4':\n"
       "  Stream #0:0: Video: mjpeg (Baseline), yuvj420p(pc, bt470bg/unknown/unknown), 600x600 [SAR 2:1 DAR 2:1], "
       "90k tbn (attached pic)\n"
       "  Stream #0:1[0x1](und): Video: mpeg2video (Main), yuv420p(tv, top coded first (swapped)), 720x576 "
       "[SAR 1:1 DAR 5:4], 25 fps\n",
       cover_skipped},
      {"container shape",
       "Input #0, matroska,webm, from 'file:/b.mkv':\n"
       "  Stream #0:0: Video: hevc (Main 10), yuv420p10le(bt2020nc/bt2020/smpte2084), 1440x1080 [SAR 1:1 DAR 4:3], "
       "SAR 4:3 DAR 16:9, 25 fps\n",
       container_shape},
      {"output ignored",
       "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'file:/c.mp4':\n"
       "  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuvj420p(pc, bt709), 1280x720, 30 fps\n"
       "Output #0, framecrc, to 'pipe:2':\n"
       "  Stream #0:0: Video: h264, yuv420p(top first), 1280x720 [SAR 3:2 DAR 2:1]\n",
       square},
      {"full range untold",
       "Input #0, avi, from 'file:/d.avi':\n"
       "  Stream #0:0: Video: mjpeg (Baseline) (MJPG / 0x47504A4D), yuvj422p, 640x480, 30 fps\n",
       jpeg},
      {"no input", "ffmpeg: could not open file\n", PictureFormat{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(parse_picture_format(c.report) == c.expected);
  }
}

// Clips whose picture is more than its pixels: non-square pixels, colours
// coded otherwise than an HD player assumes, fields, an odd size.
class PictureFormatExportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    set_language("de");
    dir_ = new QTemporaryDir();
    // Each step changes into the shared folder first, so the clips go by bare names, also in a
    // second command chained to the first.
    const std::string f = "cd '" + dir_->path().toStdString() + "' && ffmpeg -v error -y ";
    // Soft colours and edges: a matrix mistake shows, no colour is clipped in
    // any matrix's RGB, and the encoders' losses stay small. The filters run
    // as the clip is written, so that they mark its frames (fields).
    const std::string soft = "gblur=sigma=1.5,eq=saturation=0.6:contrast=0.8";
    // 0.4 seconds at 25 frames a second make 10 frames, numbered 0 to 9; the frame numbers the
    // tests ask for must stay below 10.
    auto pic = [&](const std::string& size, const std::string& filters) {
      return "-f lavfi -i testsrc2=size=" + size + ":rate=25:duration=0.4 -vf '" + filters + "' ";
    };
    // A display shape of 16:9 on 720x576 gives pixels of 16/9 x 576/720 = 64:45, the value
    // expected of the exports. The odd clip turns to yuv444p before its crop, since subsampled
    // chroma cannot be cut at an odd column or row.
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
        f + pic("720x576", soft + ",setfield=tff") + "-c:v libx264 -preset ultrafast -flags +ildct+ilme "
            "-pix_fmt yuv420p tff.mkv",
        f + pic("720x576", soft + ",setfield=bff") + "-c:v mpeg2video -q:v 4 -flags +ildct+ilme -top 0 "
            "-pix_fmt yuv420p bff.mpg",
        f + pic("320x180", soft + ",scale=out_color_matrix=bt2020:out_range=limited,format=yuv420p10le") +
            "-c:v libx265 -preset ultrafast -x265-params log-level=error -colorspace bt2020nc "
            "-color_primaries bt2020 -color_trc arib-std-b67 hlg.mp4",
    };
    for (const std::string& step : steps) {
      std::string out;
      ASSERT_EQ(testing::run_command(step, &out), 0) << step << "\n" << out;
    }
  }
  static void TearDownTestSuite() {
    // Deleting the object also removes the folder with the source clips, so it has to wait until
    // the suite's last test is done.
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { out_ = fs::path(outdir_.path().toStdString()); }

  static fs::path src(const std::string& name) { return fs::path(dir_->path().toStdString()) / name; }
  // The new extension is added to the full source name, so hdv.mp4 as .mkv becomes hdv.mp4.mkv and
  // exports of one source to different containers do not collide. A failed export is recorded, yet
  // the path is still returned.
  fs::path exported(const std::string& name, const std::string& ext) {
    const fs::path target = out_ / (name + ext);
    EXPECT_TRUE(detail::process_video_with(src(name), target, std::make_shared<NullEngine>(), Settings{}, nullptr,
                                           nullptr, {}, nullptr, std::nullopt, nullptr, WriterOptions{}));
    return target;
  }
  // A fresh name per call keeps the source's picture and the copy's apart within a test.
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
    // Not const, because looking up a key with brackets inserts an empty string when ffprobe did
    // not report it; the comparison then fails instead of throwing.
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
  // Chroma at full resolution is what lets 641x361 be coded without padding or cropping to even
  // sides.
  EXPECT_EQ(p["pix_fmt"], "yuv444p");
  EXPECT_EQ(p["width"] + "x" + p["height"], "641x361");
  const cv::Mat source = decoded(src("odd.mkv"), 3, png());
  const cv::Mat copy = decoded(target, 3, png());
  ASSERT_EQ(copy.size(), source.size());
  EXPECT_LT(mean_difference(copy, source), 3.5);
  // The last row and column too.
  EXPECT_LT(mean_difference(copy.row(360), source.row(360)), 4.0);
  // Column 640 is the last of 641, counted from 0. The edges need their own check because the mean
  // of the whole picture hides them: a last row off by 100 would raise it by just 100/361, about
  // 0.28.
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
      {"tff.mkv", ".mp4", {{"field_order", "tt"}, {"interlaced_frame", "1"}, {"top_field_first", "1"}}},
      {"tff.mkv", ".mkv", {{"interlaced_frame", "1"}, {"top_field_first", "1"}}},
      // FFmpeg's stream report says "tt" for any H.264 of fields; the frames tell.
      {"bff.mpg", ".mp4", {{"interlaced_frame", "1"}, {"top_field_first", "0"}}},
      {"hlg.mp4", ".mp4",
       {{"color_range", "tv"}, {"color_space", "bt2020nc"}, {"color_primaries", "bt2020"},
        {"color_transfer", "arib-std-b67"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " as " + c.ext);
    const fs::path target = exported(c.source, c.ext);
    auto p = probe(target);
    EXPECT_EQ(p["codec_name"], "h264");
    // Checks just the listed keys; what a case leaves out is not compared.
    for (const auto& [key, value] : c.expected) EXPECT_EQ(p[key], value) << key;
    // FFmpeg shows the export as it shows the source.
    for (const int n : {0, 7}) {
      const cv::Mat source = decoded(src(c.source), n, png());
      const cv::Mat copy = decoded(target, n, png());
      // Has to stop the test on a mismatch, as the difference below cannot be taken between
      // pictures of unequal size.
      ASSERT_EQ(copy.size(), source.size());
      // Each file is converted by its own tags, so colours coded with one matrix and tagged with
      // another drift apart here even when the tags above match.
      EXPECT_LT(mean_difference(copy, source), 3.5) << "frame " << n;
    }
  }
}

}  // namespace
}  // namespace vandrell
