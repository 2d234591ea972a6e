// Sources with frames that cannot be decoded, cut off, with packets that lack
// a presentation time, or with more than one video track: every decodable
// frame reaches the export in its place, judged by FFmpeg's own decoding.

#include "decode/frame_times.h"
#include "decode/video_open.h"
#include "detect/detection_engine.h"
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
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace vandrell {
namespace {

namespace fs = std::filesystem;
using testing::checked_run;
using testing::packet_places;
using testing::quoted;
using testing::zero_bytes;

// A frame as FFmpeg decodes it: the number written into its top row, and its
// time from the first frame's.
struct Decoded {
  int number = 0;
  double seconds = 0.0;
};

// The places of a 25 fps source's frames as FFmpeg decodes them: those with
// a frame decoded whole (showing its own number), and those with none at
// all. A frame decoded with errors may look different from one decoder to
// the next and is in neither.
struct Slots {
  std::vector<int> whole;
  std::set<int> missing;
};
Slots slots_of(const std::vector<Decoded>& decoded, long long frames) {
  Slots s;
  for (int n = 0; n < frames; ++n) s.missing.insert(n);
  for (const Decoded& d : decoded) {
    const int n = static_cast<int>(std::lround(d.seconds * 25.0));
    s.missing.erase(n);
    if (d.number == n) s.whole.push_back(n);
  }
  return s;
}

constexpr int WIDTH = 160;
constexpr int HEIGHT = 120;

// Each frame carries its number in ten black or white squares along the top,
// noise below (so that a 4 KB block hits only a few frames).
const std::string NUMBERED = testing::numbered_source(25, 8, "random(1)*255");
using testing::number_in;

std::vector<Decoded> decode(const fs::path& file, const fs::path& scratch) {
  const fs::path raw = scratch / "frames.gray";
  checked_run("ffmpeg -v quiet -y -i " + quoted(file) + " -map 0:v:0 -fps_mode passthrough -s 160x120 -f rawvideo "
              "-pix_fmt gray " + quoted(raw));
  std::istringstream times(checked_run("ffprobe -v quiet -select_streams v:0 -show_entries "
                                       "frame=best_effort_timestamp_time -of csv=p=0 " + quoted(file)));
  std::ifstream in(raw, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<Decoded> frames;
  for (size_t at = 0; at + WIDTH * HEIGHT <= bytes.size(); at += WIDTH * HEIGHT) {
    Decoded d;
    d.number = number_in(cv::Mat(HEIGHT, WIDTH, CV_8UC1, bytes.data() + at));
    std::string line;
    while (line.empty() && std::getline(times, line)) {
    }
    d.seconds = std::atof(line.c_str());
    frames.push_back(d);
  }
  const double start = frames.empty() ? 0.0 : frames.front().seconds;
  for (Decoded& d : frames) d.seconds -= start;
  return frames;
}

long long packets(const fs::path& file) {
  return std::atoll(checked_run("ffprobe -v quiet -select_streams v:0 -count_packets -show_entries "
                                "stream=nb_read_packets -of csv=p=0 " + quoted(file)).c_str());
}

// Where a stream's last packet ends, in seconds.
double stream_end(const fs::path& file, const char* stream) {
  std::istringstream lines(checked_run("ffprobe -v quiet -select_streams " + std::string(stream) +
                                       " -show_entries packet=pts_time,duration_time -of csv=p=0 " + quoted(file)));
  double end = 0.0;
  for (std::string line; std::getline(lines, line);) {
    double at = 0.0, length = 0.0;
    if (std::sscanf(line.c_str(), "%lf,%lf", &at, &length) == 2) end = std::max(end, at + length);
  }
  return end;
}

class DamagedVideoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    set_language("de");
    dir_ = new QTemporaryDir();
    const fs::path d = dir();
    const std::string f = "cd " + quoted(d) + " && ffmpeg -v error -y ";
    // H.264 with sound, its index at the front (so a cut-off copy still
    // opens), coded on one thread so that its bits are the same on every machine.
    checked_run(f + "-f lavfi -i \"" + NUMBERED + "\" -f lavfi -i sine=duration=8 -c:v libx264 -threads 1 "
                "-preset veryfast -g 50 -pix_fmt yuv420p -c:a aac -movflags +faststart clean.mp4");
    // The picture in the middle lost whole, wherever the file lays it out.
    fs::copy_file(d / "clean.mp4", d / "zeroed.mp4");
    testing::zero_video_packet(d / "zeroed.mp4", 100);
    // The same broken frames in an intact Matroska file.
    checked_run(f + "-i zeroed.mp4 -c copy zeroed.mkv");
    checked_run(f + "-f lavfi -i \"" + NUMBERED + ",trim=end_frame=75\" -f lavfi -i sine=duration=3 -c:v mjpeg -q:v 5 "
                "-c:a pcm_s16le wiped.avi");
    const auto [at, size] = packet_places(d / "wiped.avi").at(30);
    zero_bytes(d / "wiped.avi", at, size);
    // Cut off in the middle of a frame two thirds in.
    const auto places = packet_places(d / "clean.mp4");
    const auto cut = std::min_element(places.begin(), places.end(), [&](const auto& a, const auto& b) {
      const auto two_thirds = static_cast<long long>(fs::file_size(d / "clean.mp4") * 2 / 3);
      return std::llabs(static_cast<long long>(a.first) - two_thirds) <
             std::llabs(static_cast<long long>(b.first) - two_thirds);
    });
    fs::copy_file(d / "clean.mp4", d / "cut.mp4");
    fs::resize_file(d / "cut.mp4", cut->first + cut->second / 2);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path dir() { return fs::path(dir_->path().toStdString()); }

  bool export_video(const fs::path& source, const fs::path& target, VideoExportNotes* notes = nullptr,
                    std::optional<FrameRange> range = std::nullopt) {
    return process_video_with(source, target, std::make_shared<NullEngine>(), Settings{}, nullptr, nullptr,
                                      {}, nullptr, range, nullptr, WriterOptions{}, notes);
  }

  QTemporaryDir out_;
  fs::path out() const { return fs::path(out_.path().toStdString()); }
  static QTemporaryDir* dir_;
};
QTemporaryDir* DamagedVideoTest::dir_ = nullptr;

TEST_F(DamagedVideoTest, EveryDecodableFrameIsExportedInItsPlace) {
  struct Case {
    const char* name;
    bool times_kept;  // where the decoder gives the frames their times, each keeps its own
  };
  for (const Case c : {Case{"zeroed.mp4", true}, Case{"zeroed.mkv", true}, Case{"wiped.avi", true},
                       Case{"cut.mp4", false}}) {
    SCOPED_TRACE(c.name);
    const fs::path source = dir() / c.name;
    const std::vector<Decoded> decodable = decode(source, out());
    const long long held = packets(source);
    ASSERT_LT(static_cast<long long>(decodable.size()), held) << "the fixture is not damaged";
    ASSERT_GT(decodable.size(), held / 2);

    const fs::path target = out() / c.name;
    VideoExportNotes notes;
    ASSERT_TRUE(export_video(source, target, &notes));
    const std::vector<Decoded> exported = decode(target, out());
    EXPECT_EQ(static_cast<long long>(exported.size()), held);

    const Slots places = slots_of(decodable, held);
    ASSERT_GT(static_cast<long long>(places.whole.size()), held / 2);
    EXPECT_EQ(notes.damaged_frames, static_cast<long long>(places.missing.size()));
    EXPECT_EQ(notes.video_tracks_left_out, 0);

    // Every frame FFmpeg decodes whole is there, in order.
    size_t next = 0;
    for (const Decoded& frame : exported) {
      if (next < places.whole.size() && frame.number == places.whole[next]) ++next;
    }
    EXPECT_EQ(next, places.whole.size()) << "decodable frames missing from the export";

    if (c.times_kept) {
      // In its own place; a frame FFmpeg cannot decode at all is stood in
      // for by a neighbour.
      for (const int n : places.whole) {
        const auto at = std::min_element(exported.begin(), exported.end(), [&](const Decoded& a, const Decoded& b) {
          return std::fabs(a.seconds - n / 25.0) < std::fabs(b.seconds - n / 25.0);
        });
        EXPECT_NEAR(at->seconds, n / 25.0, 0.005);
        EXPECT_EQ(at->number, n) << "at " << n / 25.0 << " s";
      }
      for (const int n : places.missing) {
        const auto k = static_cast<size_t>(n);
        ASSERT_LT(k + 1, exported.size());
        EXPECT_TRUE(exported[k].number == exported[k - 1].number || exported[k].number == exported[k + 1].number)
            << "frame " << n;
      }
    }
    // The sound goes on with the picture, as far as the source has it.
    EXPECT_NEAR(stream_end(target, "a:0"), std::min(stream_end(source, "a:0"), stream_end(target, "v:0")), 0.1);
  }
}

// Ranges across, at and after the frame that cannot be decoded: the range
// begins at its first frame, and nothing from before it stands in.
TEST_F(DamagedVideoTest, RangesNearADamagedFrameStartAtTheirFirstFrame) {
  for (const char* name : {"zeroed.mp4", "zeroed.mkv"}) {
    SCOPED_TRACE(name);
    const fs::path source = dir() / name;
    const Slots places = slots_of(decode(source, out()), packets(source));
    const std::set<int> whole(places.whole.begin(), places.whole.end());
    ASSERT_FALSE(places.missing.empty());
    const int lost = *places.missing.begin();
    ASSERT_GE(lost, 10);
    ASSERT_LT(lost, 140);
    for (const FrameRange range :
         {FrameRange{lost - 10, lost + 10}, FrameRange{lost, lost + 20}, FrameRange{lost + 1, lost + 21},
          FrameRange{lost - 20, lost - 1}, FrameRange{lost + 40, lost + 60}}) {
      SCOPED_TRACE(std::to_string(range.first) + ".." + std::to_string(range.last));
      const fs::path target = out() / ("range_" + std::to_string(range.first) + "_" + name);
      VideoExportNotes notes;
      ASSERT_TRUE(export_video(source, target, &notes, range));
      const std::vector<Decoded> exported = decode(target, out());
      ASSERT_EQ(static_cast<long long>(exported.size()), range.last - range.first + 1);
      long long stood_in = 0;
      for (size_t k = 0; k < exported.size(); ++k) {
        const int n = static_cast<int>(range.first) + static_cast<int>(k);
        if (whole.count(n)) {
          EXPECT_EQ(exported[k].number, n) << "frame " << n;
        }
        if (places.missing.count(n)) {
          // The frame before stands in, as in the export of the whole video,
          // also at the range's start (then from before the range).
          if (k == 0) {
            EXPECT_EQ(exported[k].number, n - 1) << "frame " << n;
          } else {
            EXPECT_EQ(exported[k].number, exported[k - 1].number) << "frame " << n;
          }
          ++stood_in;
        }
      }
      EXPECT_EQ(notes.damaged_frames, stood_in);
    }
  }
}

TEST_F(DamagedVideoTest, OnlyTheFirstVideoTrackIsExportedAndTheOthersAreNamed) {
  const std::string f = "cd " + quoted(out()) + " && ffmpeg -v error -y ";
  checked_run(f + "-i " + quoted(dir() / "clean.mp4") + " -f lavfi -i testsrc=size=80x60:rate=30:duration=8 -map 0:v "
              "-map 1:v -map 0:a -c copy -c:v:1 libx264 -preset ultrafast two_cameras.mkv");
  checked_run(f + "-f lavfi -i color=red:s=64x64 -frames:v 1 cover.jpg && ffmpeg -v error -y -i " +
              quoted(dir() / "clean.mp4") +
              " -i cover.jpg -map 0 -map 1 -c copy -disposition:v:1 attached_pic cover.mp4");
  struct Case {
    fs::path source;
    int left_out;
  };
  for (const Case& c : {Case{dir() / "clean.mp4", 0}, Case{out() / "two_cameras.mkv", 1},
                        Case{out() / "cover.mp4", 0}}) {
    SCOPED_TRACE(c.source.filename().string());
    const fs::path target = out() / ("export_" + c.source.filename().string());
    VideoExportNotes notes;
    ASSERT_TRUE(export_video(c.source, target, &notes));
    EXPECT_EQ(notes.video_tracks_left_out, c.left_out);
    EXPECT_EQ(notes.damaged_frames, 0);
    EXPECT_EQ(checked_run("ffprobe -v quiet -select_streams v -show_entries stream=width,height -of csv=p=0 " +
                          quoted(target)),
              "160,120\n");
    EXPECT_EQ(packets(target), 200);
  }
}

// A varying rate, as phones write it: frames are sought by their times. The
// scrubbing reader shows every frame past the damage, each under the number
// the export gives it.
TEST_F(DamagedVideoTest, TheScrubbingReaderShowsEveryFramePastADamagedOne) {
  const fs::path source = out() / "phone.mp4";
  checked_run("ffmpeg -v error -y -f lavfi -i \"" + NUMBERED + ",select='not(between(n\\,50\\,119)*mod(n\\,2))'\" "
              "-fps_mode passthrough -c:v libx264 -threads 1 -preset veryfast -g 50 -pix_fmt yuv420p " + quoted(source));
  testing::zero_video_packet(source, 80);
  {
    OpenedVideo v = open_video(source);
    ASSERT_FALSE(constant_rate(read_frame_times(source, *v.capture).seconds));
  }
  // Frame k of the source is the k-th in time; its number tells its time.
  const std::vector<double> times = scan_packets(source).times;
  std::set<int> decoded_whole;
  std::set<long long> missing;
  for (size_t k = 0; k < times.size(); ++k) missing.insert(static_cast<long long>(k));
  for (const Decoded& d : decode(source, out())) {
    const auto at = std::lower_bound(times.begin(), times.end(), times.front() + d.seconds - 0.005);
    ASSERT_NE(at, times.end());
    missing.erase(at - times.begin());
    if (d.number == std::lround(*at * 25.0)) decoded_whole.insert(d.number);
  }
  ASSERT_FALSE(missing.empty()) << "the fixture is not damaged";

  VideoPreview preview(source);
  ASSERT_EQ(preview.frame_count, static_cast<long long>(times.size()));
  auto shown = [&](long long k) {
    const auto frame = preview.frame_at(static_cast<double>(k) / static_cast<double>(preview.frame_count - 1), false);
    if (!frame) return -1;
    cv::Mat grey;
    cv::cvtColor(*frame, grey, cv::COLOR_BGR2GRAY);
    return number_in(grey);
  };
  std::vector<int> played;
  for (long long k = 0; k < preview.frame_count; ++k) played.push_back(shown(k));
  for (long long k = 0; k < preview.frame_count; ++k) {
    const int own = static_cast<int>(std::lround(times[static_cast<size_t>(k)] * 25.0));
    if (decoded_whole.count(own)) {
      EXPECT_EQ(played[static_cast<size_t>(k)], own) << "frame " << k;
    }
    if (missing.count(k)) {
      EXPECT_EQ(played[static_cast<size_t>(k)], played[static_cast<size_t>(k - 1)]) << "frame " << k;
    }
  }
  // Back across the damage: sought again, the same frames.
  const long long after = *missing.begin() + 3;
  EXPECT_EQ(shown(after), played[static_cast<size_t>(after)]);
  EXPECT_EQ(shown(after - 5), played[static_cast<size_t>(after - 5)]);
}

// MPEG-4 with B-frames in AVI, as older cameras write it: some packets carry
// a decoding time only. Its frames are still counted and exported in order.
TEST_F(DamagedVideoTest, PacketsWithADecodingTimeOnlyAreCountedAllTheSame) {
  const fs::path source = out() / "divx.avi";
  checked_run("ffmpeg -v error -y -f lavfi -i \"" + NUMBERED + ",trim=end_frame=50\" -f lavfi -i sine=duration=2 "
              "-c:v mpeg4 -bf 2 -q:v 4 -c:a mp2 " + quoted(source));
  const std::vector<double> times = scan_packets(source).times;
  ASSERT_EQ(times.size(), 50u);
  for (size_t k = 0; k < times.size(); ++k) EXPECT_NEAR(times[k], k / 25.0, 1e-6) << k;

  const fs::path target = out() / "divx_export.avi";
  ASSERT_TRUE(export_video(source, target));
  const std::vector<Decoded> exported = decode(target, out());
  ASSERT_EQ(exported.size(), 50u);
  for (int k = 0; k < 50; ++k) EXPECT_EQ(exported[static_cast<size_t>(k)].number, k);
  EXPECT_NEAR(stream_end(target, "a:0"), 2.0, 0.1);
}

// One packet stamped 11,885 s late in an 8-s clip: its picture is whole and
// FFmpeg shows it in its place. The export keeps it there, every frame with
// its own number, as long as the source's picture and with its sound.
TEST_F(DamagedVideoTest, ALoneStampHoursAwayIsTimedAmongItsNeighbours) {
  const fs::path source = out() / "jump.mp4";
  checked_run("ffmpeg -v error -y -i " + quoted(dir() / "clean.mp4") +
              " -c copy -bsf:v 'setts=pts=if(eq(N\\,40)\\,PTS+11885/TB\\,PTS)' " + quoted(source));
  const std::vector<Decoded> shown = decode(source, out());
  ASSERT_EQ(shown.size(), 200u);
  const std::vector<double> stamps = testing::frame_times(source);
  ASSERT_GT(*std::max_element(stamps.begin(), stamps.end()), 11000.0);
  for (int n = 0; n < 200; ++n) ASSERT_EQ(shown[static_cast<size_t>(n)].number, n) << "FFmpeg's frame " << n;

  const fs::path target = out() / "jump_export.mp4";
  ASSERT_TRUE(export_video(source, target));
  const std::vector<Decoded> exported = decode(target, out());
  ASSERT_EQ(exported.size(), 200u);
  for (int n = 0; n < 200; ++n) {
    EXPECT_EQ(exported[static_cast<size_t>(n)].number, n) << "frame " << n;
    EXPECT_NEAR(exported[static_cast<size_t>(n)].seconds, n / 25.0, 0.002) << "frame " << n;
  }
  EXPECT_NEAR(stream_end(target, "v:0"), 8.0, 0.05);
  EXPECT_NEAR(stream_end(target, "a:0"), stream_end(target, "v:0"), 0.05);
}

// A first key frame that cannot be decoded: the frames up to the next key
// frame are lost to the decoder, yet the source's count is every packet it
// holds, and the export holds as many, never short and out of step.
TEST_F(DamagedVideoTest, ADamagedFirstKeyFrameStillCountsEveryPacket) {
  const fs::path source = out() / "first_zeroed.mp4";
  fs::copy_file(dir() / "clean.mp4", source);
  const auto [at, size] = packet_places(source).at(0);
  zero_bytes(source, at, size);
  const long long held = packets(source);
  ASSERT_EQ(held, 200);
  {
    OpenedVideo v = open_video(source);
    EXPECT_EQ(read_frame_times(source, *v.capture).frame_count, held);
  }
  const long long decodable = static_cast<long long>(decode(source, out()).size());
  ASSERT_LT(decodable, held) << "the fixture is not damaged";

  // Every packet's place is filled (the first decodable frame stands in
  // before it), the sound whole and in step with the picture.
  const fs::path target = out() / "first_zeroed_export.mp4";
  VideoExportNotes notes;
  ASSERT_TRUE(export_video(source, target, &notes));
  EXPECT_EQ(packets(target), held);
  EXPECT_EQ(notes.damaged_frames, held - decodable);
  const std::vector<Decoded> exported = decode(target, out());
  ASSERT_EQ(static_cast<long long>(exported.size()), held);
  // The frames FFmpeg decodes stay in their places: the last one is the source's last.
  EXPECT_EQ(exported.back().number, held - 1);
  EXPECT_EQ(exported.front().number, exported[static_cast<size_t>(held - decodable)].number);
  EXPECT_NEAR(stream_end(target, "v:0"), stream_end(source, "v:0"), 0.005);
  EXPECT_NEAR(stream_end(target, "a:0"), stream_end(source, "a:0"), 0.005);
  const auto start = [&](const char* stream) {
    return std::atof(checked_run("ffprobe -v quiet -select_streams " + std::string(stream) +
                                 " -show_entries stream=start_time -of csv=p=0 " + quoted(target)).c_str());
  };
  EXPECT_NEAR(start("v:0"), start("a:0"), 0.005);
}

}  // namespace
}  // namespace vandrell
