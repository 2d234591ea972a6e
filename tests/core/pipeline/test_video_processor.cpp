#include "detect/detection_engine.h"
#include "pipeline/video_processor.h"

#include "decode/video_open.h"
#include "exemption/exemption_planner.h"
#include "media/media_index.h"
#include "media/ffmpeg.h"
#include "pipeline/video_preview.h"
#include "services/export_paths.h"
#include "services/i18n.h"
#include "services/work_folder.h"
#include "support/env_fixtures.h"
#include "support/media_fixtures.h"
#include "support/mp4_fixtures.h"
#include "support/scoped_globals.h"
#include "support/video_fakes.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

namespace vandrell {
namespace {

namespace fs = std::filesystem;
using testing::ffprobe;
using testing::frame_times;
using exemption::Plan;
using testing::RedSquareEngine;

// ------------------------------------------------------------- export job

// A 12 s clip at 25 fps with sound and a location tag; every job runs with
// its own temporary folder, which must be empty afterwards.
class ExportJobTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    set_language("de");
    dir_ = new QTemporaryDir();
    std::string out;
    const fs::path d = dir_->path().toStdString();
    ASSERT_EQ(testing::run_command(
                  "cd '" + d.string() + "' && ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=25:duration=12 "
                  "-f lavfi -i sine=duration=12 -c:v libx264 -preset ultrafast -c:a aac -metadata "
                  "location=+48.1+011.5/ -movflags use_metadata_tags src.mp4 && ffmpeg -v error -i src.mp4 -t 2 "
                  "-c:v copy -metadata:s:v:0 rotate=90 side.mp4 && ffmpeg -v error -i src.mp4 -t 2 -c:v copy "
                  "-c:a pcm_s16le pcm.mkv",
                  &out),
              0)
        << out;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { out_dir_ = fs::path(out_.path().toStdString()); }
  void TearDown() override { EXPECT_TRUE(fs::is_empty(tmp_.path().toStdString())) << "working files left behind"; }
  static fs::path src(const char* name = "src.mp4") { return fs::path(dir_->path().toStdString()) / name; }
  static double duration(const fs::path& file, const char* stream) {
    return std::atof(ffprobe(file, std::string("-select_streams ") + stream +
                                       " -show_entries stream=duration -of csv=p=0").c_str());
  }

  QTemporaryDir out_;  // made before tmp_ points TMPDIR into a folder of its own
  testing::OwnTempDir tmp_;
  fs::path out_dir_;
  static QTemporaryDir* dir_;
};
QTemporaryDir* ExportJobTest::dir_ = nullptr;

TEST_F(ExportJobTest, RangeExportWithSoundNamesAndCaptureData) {
  auto engine = std::make_shared<RedSquareEngine>();
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    Settings settings;
    settings.keep_metadata = keep;
    const fs::path target = default_export_path(src(), out_dir_, "_anonymisiert");
    EXPECT_EQ(target.filename(), keep ? "src_anonymisiert_2.mp4" : "src_anonymisiert.mp4");
    std::vector<std::pair<long long, long long>> seen;
    fs::path written;
    ASSERT_TRUE(process_video(src(), target, engine, settings,
                              [&](long long d, long long t) {
                                seen.emplace_back(d, t);
                                return true;
                              },
                              nullptr, {}, nullptr, FrameRange{50, 149}, &written));
    EXPECT_EQ(written, target);
    EXPECT_EQ(seen.back(), std::make_pair(100LL, 100LL));
    EXPECT_EQ(std::atoi(ffprobe(target, "-count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                                        "-of csv=p=0").c_str()),
              100);
    EXPECT_NEAR(duration(target, "v:0"), 4.0, 0.041);
    EXPECT_NEAR(duration(target, "a:0"), duration(target, "v:0"), 0.041);
    const std::string all = ffprobe(target, "-show_format -show_streams");
    EXPECT_NE(all.find("codec_name=aac"), std::string::npos);
    EXPECT_EQ(all.find("TAG:location") != std::string::npos, keep) << all;
  }
}

TEST_F(ExportJobTest, UprightAacFallbackAndMissingFfmpeg) {
  auto engine = std::make_shared<RedSquareEngine>();
  // Stored on its side with a display rotation: exported upright, no rotation left.
  const fs::path upright = out_dir_ / "upright.mp4";
  ASSERT_TRUE(process_video(src("side.mp4"), upright, engine, Settings{}));
  const std::string info = ffprobe(upright, "-select_streams v:0 -show_entries stream=width,height:stream_side_data "
                                            "-of flat");
  EXPECT_NE(info.find("width=48"), std::string::npos) << info;
  EXPECT_NE(info.find("height=64"), std::string::npos) << info;
  EXPECT_EQ(info.find("rotation"), std::string::npos) << info;

  // PCM sound cannot be copied into MP4: re-encoded as AAC.
  const fs::path from_pcm = out_dir_ / "pcm.mp4";
  ASSERT_TRUE(process_video(src("pcm.mkv"), from_pcm, engine, Settings{}));
  EXPECT_NE(ffprobe(from_pcm, "-select_streams a:0 -show_entries stream=codec_name").find("aac"), std::string::npos);

  {
    const testing::ScopedEnv path("PATH", "/nonexistent");
    EXPECT_THROW(process_video(src("nope.mp4"), out_dir_ / "x.mp4", engine, Settings{}), FFmpegNotFoundError);
  }
  EXPECT_FALSE(fs::exists(out_dir_ / "x.mp4"));

  try {
    process_video(src("nope.mp4"), out_dir_ / "x.mp4", engine, Settings{});
    ADD_FAILURE() << "no error";
  } catch (const VideoProcessingError& e) {
    EXPECT_EQ(std::string(e.what()), "Dieses Video konnte nicht geöffnet werden.");
  }
}

TEST_F(ExportJobTest, CancelLeavesNothingAndATakenNameIsNeverReplaced) {
  auto engine = std::make_shared<RedSquareEngine>();
  const fs::path target = out_dir_ / "clip.mp4";
  EXPECT_FALSE(process_video(src(), target, engine, Settings{}, [](long long d, long long) { return d < 20; },
                             nullptr, {}, nullptr, FrameRange{0, 49}));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_empty(tmp_.path().toStdString()));

  // Another program puts a file under the name while the export runs.
  fs::path written;
  ASSERT_TRUE(process_video(src(), target, engine, Settings{},
                            [&](long long d, long long) {
                              if (d == 1) std::ofstream(target) << "theirs";
                              return true;
                            },
                            nullptr, {}, nullptr, FrameRange{0, 24}, &written));
  EXPECT_EQ(written, out_dir_ / "clip_2.mp4");
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "theirs");
  EXPECT_EQ(std::atoi(ffprobe(written, "-count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                                       "-of csv=p=0").c_str()),
            25);
}

// An export folder on another file system (a USB stick): the finished video
// is copied there only once the silent one is gone, and a copy cut short
// leaves nothing under any name there; the next export places it whole.
TEST_F(ExportJobTest, AnExportOntoAnotherFileSystemIsWholeOrAbsent) {
  struct stat here {}, there {};
  if (::stat(tmp_.path().toUtf8().constData(), &here) != 0 || ::stat("/dev/shm", &there) != 0 ||
      here.st_dev == there.st_dev) {
    GTEST_SKIP() << "/dev/shm is not another file system here";
  }
  QTemporaryDir stick("/dev/shm/vandrell-test-XXXXXX");
  ASSERT_TRUE(stick.isValid());
  const fs::path s = stick.path().toStdString();
  auto engine = std::make_shared<RedSquareEngine>();
  std::vector<std::string> beside;  // the working folder's files while the copy runs
  VideoJobOptions options;
  options.place.copy = [&](const fs::path& from, const fs::path& to) {
    for (const auto& e : fs::directory_iterator(from.parent_path())) beside.push_back(e.path().filename().string());
    std::sort(beside.begin(), beside.end());
    std::ofstream(to, std::ios::binary) << std::string(1000, 'x');
    throw fs::filesystem_error("stand-in copy", from, to, std::make_error_code(std::errc::no_space_on_device));
  };
  try {
    process_video_with(src(), s / "clip.mp4", engine, Settings{}, {}, nullptr, {}, nullptr, FrameRange{0, 24},
                       nullptr, WriterOptions{}, nullptr, options);
    ADD_FAILURE() << "reported as done";
  } catch (const VideoProcessingError& e) {
    EXPECT_EQ(std::string(e.what()), "Das Video konnte nicht fertiggestellt werden. Im Exportordner „" + s.string() +
                                         "“ ist kein Speicherplatz mehr frei.");
  }
  // Beside the export only the working folder's marker and its note of where the copy is staged.
  EXPECT_EQ(beside, (std::vector<std::string>{".owner", ".staged", "export.mp4"}))
      << "the silent video stayed beside the export";
  EXPECT_TRUE(fs::is_empty(s));

  fs::path written;
  ASSERT_TRUE(process_video(src(), s / "clip.mp4", engine, Settings{}, {}, nullptr, {}, nullptr, FrameRange{0, 24},
                            &written));
  EXPECT_EQ(written, s / "clip.mp4");
  EXPECT_EQ(std::atoi(ffprobe(written, "-count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                                       "-of csv=p=0").c_str()),
            25);
  std::vector<fs::path> placed;
  for (const auto& e : fs::directory_iterator(s)) placed.push_back(e.path());
  EXPECT_EQ(placed, std::vector<fs::path>{s / "clip.mp4"});
}

TEST_F(ExportJobTest, AFailureInAnyStageEndsTheExportWithItsErrorAndNoFile) {
  // The network fails on its twelfth frame.
  class BrokenEngine : public RedSquareEngine {
   public:
    std::vector<Detection> detect(const cv::Mat& image, double t, const ClassFilter& c) const override {
      if (++seen == 12) throw std::runtime_error("network broke");
      return RedSquareEngine::detect(image, t, c);
    }
    mutable std::atomic<int> seen{0};
  };
  // FFmpeg stops reading after five frames.
  WriterOptions quits;
  quits.encoders = {{"libx264", {"-preset", "ultrafast", "-frames:v", "5"}}};
  WriterOptions x264;
  x264.encoders = {{"libx264", {"-preset", "ultrafast"}}};
  struct Case {
    const char* name;
    bool broken_engine = false;
    bool anonymising_side_raises = false;
    const WriterOptions* writer;
    const char* error;
  };
  for (const Case& c : {Case{"detection", true, false, &x264, "network broke"},
                        Case{"anonymisation and hand-over", false, true, &x264, "callback broke"},
                        Case{"writing", false, false, &quits, "Das Video konnte nicht fertiggestellt werden."}}) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<const DetectionEngine> engine = c.broken_engine ? std::make_shared<BrokenEngine>()
                                                                    : std::make_shared<RedSquareEngine>();
    const fs::path target = out_dir_ / "failed.mp4";
    ProgressCallback progress = [&](long long done, long long) {
      if (c.anonymising_side_raises && done == 12) throw std::logic_error("callback broke");
      return true;
    };
    try {
      process_video_with(src(), target, engine, Settings{}, progress, nullptr, {}, nullptr,
                                 FrameRange{0, 199}, nullptr, *c.writer);
      ADD_FAILURE() << "no error";
    } catch (const VideoProcessingError& e) {
      EXPECT_STREQ(e.what(), c.error);
      EXPECT_THROW(std::rethrow_if_nested(e), VideoEncodeError);
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::is_empty(tmp_.path().toStdString())) << "working files left behind";
  }
}

// ------------------------------------------------- export with a kept person

// Two persons (crops of real photos) walk over a still background, 20 frames
// at 10 fps, lossless; the frame number is stamped into a grey block below
// them, from which the engine reads the ground-truth boxes.
class KeptPersonExportTest : public ::testing::Test {
 protected:
  static constexpr int FRAMES = 20;
  static constexpr int W = 160;
  static constexpr int H = 120;
  static inline const cv::Rect STAMP{76, 108, 8, 8};

  static Box kept_box(int n) { return {8 + 2 * n, 20, 40 + 2 * n, 100}; }
  static Box other_box(int n) { return {118 - n, 24, 150 - n, 104}; }
  static cv::Rect rect(const Box& b) { return {b.x1, b.y1, b.width(), b.height()}; }

  // The ground truth of the frame whose stamp it reads; counts its calls.
  class StampEngine : public DetectionEngine {
   public:
    std::vector<Detection> detect(const cv::Mat& image, double, const ClassFilter& classes) const override {
      ++calls;
      if (classes && !classes->count("person")) return {};
      const int n = static_cast<int>(std::nearbyint(cv::mean(image(STAMP))[0] / 8.0));
      return {Detection{1, "person", 0.9, kept_box(n)}, Detection{1, "person", 0.9, other_box(n)}};
    }
    bool is_ready() const override { return true; }
    std::string network() const override { return name; }
    mutable std::atomic<int> calls{0};
    std::string name = "stamps";
  };

  static void SetUpTestSuite() {
    set_language("de");
    const auto kept_photo = testing::shared_file("testdata/photos/000000001000.jpg");
    const auto other_photo = testing::shared_file("testdata/photos/000000000885.jpg");
    if (!kept_photo || !other_photo) return;
    dir_ = new QTemporaryDir();
    const fs::path d = dir_->path().toStdString();
    const auto crop = [](const fs::path& photo, cv::Rect r) {
      cv::Mat out;
      cv::resize(cv::imread(photo.string())(r), out, cv::Size(32, 80), 0, 0, cv::INTER_AREA);
      return out;
    };
    const cv::Mat kept = crop(*kept_photo, {118, 151, 81, 236});
    const cv::Mat other = crop(*other_photo, {278, 179, 138, 219});
    cv::Mat background(H, W, CV_8UC3);
    cv::RNG rng(7);
    rng.fill(background, cv::RNG::UNIFORM, 40, 200);
    cv::GaussianBlur(background, background, cv::Size(5, 5), 0);
    for (int n = 0; n < FRAMES; ++n) {
      cv::Mat f = background.clone();
      kept.copyTo(f(rect(kept_box(n))));
      other.copyTo(f(rect(other_box(n))));
      f(STAMP).setTo(cv::Scalar::all(8 * n));
      char name[32];
      std::snprintf(name, sizeof name, "f%02d.png", n);
      cv::imwrite((d / name).string(), f);
    }
    std::string out;
    ASSERT_EQ(testing::run_command("cd '" + d.string() + "' && ffmpeg -v error -y -framerate 10 -i f%02d.png "
                                   "-c:v ffv1 -pix_fmt bgr0 walk.mkv", &out), 0) << out;
    OpenedVideo v = open_video(source());
    for (cv::Mat f; v.capture->read(f); f = cv::Mat()) reference_.push_back(f);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    reference_.clear();
  }
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "the test photos are missing";
    ASSERT_EQ(reference_.size(), size_t(FRAMES));
    // The repository ships the re-identification model beside the tests.
    ASSERT_TRUE(exemption_possible(Settings{})) << reid_model_path();
  }
  static fs::path source() { return fs::path(dir_->path().toStdString()) / "walk.mkv"; }

  // The person picked at frame 7, as a click in the preview gives it.
  static std::vector<exemption::Anchor> anchors() {
    const Box b = kept_box(7);
    return {exemption::Anchor{1, 0.7, BoxF(b.x1, b.y1, b.x2, b.y2)}};
  }

  struct Export {
    bool done = false;
    std::vector<cv::Mat> frames;
    std::vector<std::pair<long long, long long>> progress;
    // The reports with repeats in a row merged: an FFmpeg run of over half a
    // second asks again with the last report (0 of 0 before the first), to
    // learn of a cancel.
    std::vector<std::pair<long long, long long>> steps() const {
      std::vector<std::pair<long long, long long>> out;
      std::pair<long long, long long> last{0, 0};
      for (const auto& p : progress) {
        if (p != last) out.push_back(p);
        last = p;
      }
      return out;
    }
  };
  // A near-lossless export, so that untouched pixels stay within rounding.
  Export run(const std::shared_ptr<const DetectionEngine>& engine, const VideoAnalysis* analysis,
             const std::optional<FrameRange>& range, const Settings& settings = {}) const {
    Export e;
    WriterOptions options;
    options.encoders = {{"libx264", {"-preset", "ultrafast", "-qp", "0"}}};
    const fs::path target = fs::path(out_.path().toStdString()) / "walk.mp4";
    std::error_code ec;
    fs::remove(target, ec);
    e.done = process_video_with(
        source(), target, engine, settings,
        [&](long long d, long long t) {
          e.progress.emplace_back(d, t);
          return true;
        },
        nullptr, anchors(), analysis, range, nullptr, options);
    if (!e.done) return e;
    OpenedVideo v = open_video(target);
    for (cv::Mat f; v.capture->read(f); f = cv::Mat()) e.frames.push_back(f);
    return e;
  }

  // Compared in brightness: the encoder halves the colour resolution.
  static double mean_difference(const cv::Mat& a, const cv::Mat& b, const cv::Rect& r) {
    cv::Mat ga;
    cv::Mat gb;
    cv::cvtColor(a(r), ga, cv::COLOR_BGR2GRAY);
    cv::cvtColor(b(r), gb, cv::COLOR_BGR2GRAY);
    return cv::norm(ga, gb, cv::NORM_L1) / r.area();
  }
  // The kept person is untouched in every frame (its plan frees it in all of
  // them); the other one is anonymised in every frame: whole, or its head.
  static void expect_kept_visible(const Export& e, long long first, bool head_only = false) {
    ASSERT_TRUE(e.done);
    for (size_t i = 0; i < e.frames.size(); ++i) {
      const int n = static_cast<int>(first + static_cast<long long>(i));
      SCOPED_TRACE("frame " + std::to_string(n));
      const cv::Mat& src = reference_[static_cast<size_t>(n)];
      // A round trip through the encoder alone differs by about 2.
      EXPECT_LT(mean_difference(e.frames[i], src, rect(kept_box(n))), 3.0);
      cv::Rect other = rect(other_box(n));
      if (head_only) other.height = 16;
      EXPECT_GT(mean_difference(e.frames[i], src, other), 12.0);
    }
  }

  QTemporaryDir out_;
  static QTemporaryDir* dir_;
  static std::vector<cv::Mat> reference_;
};
QTemporaryDir* KeptPersonExportTest::dir_ = nullptr;
std::vector<cv::Mat> KeptPersonExportTest::reference_;

TEST_F(KeptPersonExportTest, PreviewAnalysisIsReusedForARange) {
  auto engine = std::make_shared<StampEngine>();
  const std::optional<VideoAnalysis> analysis = analyze_video(source(), engine, Settings{});
  ASSERT_TRUE(analysis);
  ASSERT_EQ(analysis->frame_count(), FRAMES);
  EXPECT_EQ(engine->calls, FRAMES);
  const Plan plan = plan_anchors(*analysis->analyzer, anchors());
  EXPECT_EQ(plan.exempt_frames(), std::vector<bool>(FRAMES, true));

  // The person scope is not part of the signature: both reuse the analysis.
  for (const char* scope : {PERSON_SCOPE_FULL, PERSON_SCOPE_HEAD}) {
    SCOPED_TRACE(scope);
    Settings settings;
    settings.person_scope = scope;
    engine->calls = 0;
    const Export e = run(engine, &*analysis, FrameRange{5, 19}, settings);
    ASSERT_EQ(e.frames.size(), 15u);
    expect_kept_visible(e, 5, settings.head_only());
    // Nothing detected again; the frame loop fills the whole progress scale.
    EXPECT_EQ(engine->calls, 0);
    const auto steps = e.steps();
    ASSERT_EQ(steps.size(), 15u);
    EXPECT_EQ(steps.front(), std::make_pair(1LL, 15LL));
    EXPECT_EQ(steps.back(), std::make_pair(15LL, 15LL));
  }
}

TEST_F(KeptPersonExportTest, AnalysisRunsFirstWhenNoneFits) {
  auto engine = std::make_shared<StampEngine>();
  Settings other;
  other.confidence_threshold = 0.5;
  const std::optional<VideoAnalysis> stale = analyze_video(source(), engine, other);
  ASSERT_TRUE(stale);
  // Made by another network (a stand-in for the chosen model, since replaced
  // by the model itself) under the same settings: it no longer holds.
  auto stand_in = std::make_shared<StampEngine>();
  stand_in->name = "stand-in";
  const std::optional<VideoAnalysis> other_network = analyze_video(source(), stand_in, Settings{});
  ASSERT_TRUE(other_network);
  for (const VideoAnalysis* given :
       {static_cast<const VideoAnalysis*>(nullptr), &*stale, &*other_network}) {
    SCOPED_TRACE(!given ? "no analysis" : given == &*stale ? "analysis of another threshold" : "another network's");
    engine->calls = 0;
    const Export e = run(engine, given, std::nullopt);
    ASSERT_EQ(e.frames.size(), size_t(FRAMES));
    expect_kept_visible(e, 0);
    // One detection per frame, all in the analysis: the plan covers the video.
    EXPECT_EQ(engine->calls, FRAMES);
    // The analysis fills 70 % of the scale, the frame loop the rest: a
    // report for every frame of each pass, climbing through every step.
    ASSERT_GE(e.progress.size(), size_t(2 * FRAMES));
    const auto steps = e.steps();
    ASSERT_EQ(steps.size(), 21u);
    for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i], std::make_pair(static_cast<long long>(i), 20LL));
  }
}

// ------------------------------------------------ faithful exports, as a user checks them

// Small clips of the shapes that went wrong: turned, two-rate, without a
// seek index, with short or late sound, changing size, with tagged sound.
class FaithfulExportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    set_language("de");
    dir_ = new QTemporaryDir();
    const std::string d = dir_->path().toStdString();
    const std::string f = "cd '" + d + "' && ffmpeg -v error -y ";
    const std::string pic = "-f lavfi -i testsrc2=size=96x64:rate=25:duration=";
    const std::vector<std::string> steps = {
        f + pic + "1 -c:v libx264 -pix_fmt yuv420p base.mp4",
        f + "-i base.mp4 -c copy -metadata:s:v:0 rotate=90 rot90.mp4",
        f + "-i base.mp4 -c copy -metadata:s:v:0 rotate=180 rot180.mp4",
        f + "-i base.mp4 -c copy -metadata:s:v:0 rotate=270 rot270.mp4",
        f + "-i base.mp4 -c copy -metadata:s:v:0 rotate=90 -f mov phone.mov",
        // 50 frames at 25 fps, then 50 at 10 fps.
        f + "-f lavfi -i testsrc2=size=96x64:rate=25:duration=2 -f lavfi -i testsrc2=size=96x64:rate=10:duration=5 "
            "-filter_complex '[0][1]concat=n=2:v=1,settb=1/1000' -fps_mode passthrough -c:v libx264 "
            "-pix_fmt yuv420p vfr.mp4",
        // Written to a pipe: no cues, so no frame count and no seeking by number.
        f + pic + "4 -c:v libx264 -pix_fmt yuv420p -f matroska - > nocue.mkv",
        f + pic + "4 -f lavfi -i sine=duration=1.5 -c:v libx264 -pix_fmt yuv420p -c:a aac shortsound.mp4",
        // The picture starts at 1 s, the sound at 0 with a second of silence.
        f + pic + "4 -c:v libx264 -pix_fmt yuv420p pic.mp4",
        f + "-itsoffset 1 -i pic.mp4 -f lavfi -i 'aevalsrc=if(gte(t\\,1)\\,sin(2*PI*440*t)\\,0):d=5' -c:v copy "
            "-c:a aac late.mp4",
        f + pic + "1 -c:v libx264 -pix_fmt yuv420p a.ts && ffmpeg -v error -y -f lavfi -i "
            "testsrc2=size=128x96:rate=25:duration=1 -c:v libx264 -pix_fmt yuv420p b.ts && cat a.ts b.ts > ab.ts && "
            "ffmpeg -v error -y -i ab.ts -c copy resize.mkv",
        // All intra, as the program's own AVI exports: 9 s, then a second at another size.
        f + pic + "9 -c:v mjpeg -q:v 5 -f mjpeg a.mjpeg && ffmpeg -v error -y -f lavfi -i "
            "testsrc2=size=128x96:rate=25:duration=1 -c:v mjpeg -q:v 5 -f mjpeg b.mjpeg && cat a.mjpeg b.mjpeg > "
            "ab.mjpeg && ffmpeg -v error -y -f mjpeg -framerate 25 -i ab.mjpeg -c copy resize.avi",
        // Frames 30 to 49 of 100 at 25 fps missing, the sound whole.
        f + pic + "4 -f lavfi -i sine=duration=4 -vf 'select=not(between(n\\,30\\,49))' -fps_mode passthrough "
            "-c:v mjpeg -q:v 3 -c:a pcm_s16le gap.avi",
        f + "-i gap.avi -c:v libx264 -pix_fmt yuv420p -fps_mode passthrough -c:a aac gap.mp4",
        f + pic + "2 -f lavfi -i sine=duration=2 -c:v libx264 -pix_fmt yuv420p -c:a aac -metadata:s:a:0 "
            "language=ger -metadata:s:a:0 creation_time=2021-06-01T10:00:00Z -metadata:s:a:0 "
            "location=+48.1+011.5/ tagged.mkv",
    };
    for (const std::string& step : steps) testing::checked_run(step);
    // Display matrices that mirror, as front cameras and editors write them:
    // left to right (moved back by the width), and a mirrored quarter turn.
    with_matrix(src("base.mp4"), src("mirror.mp4"), {-1, 0, 0, 1, 96, 0});
    with_matrix(src("base.mp4"), src("mirror90.mp4"), {0, -1, -1, 0, 64, 96});
  }
  // `from` with the display matrix {a, b, 0, c, d, 0, tx, ty, 1} in its first track header.
  static void with_matrix(const fs::path& from, const fs::path& to, std::array<int, 6> m) {
    std::string data = testing::mp4_fixtures::read_all(from);
    const size_t tkhd = data.find("tkhd");
    ASSERT_NE(tkhd, std::string::npos);
    const size_t version = tkhd + 4;
    const size_t at = version + 4 + (data[version] == 1 ? 32 : 20) + 16;
    const int32_t values[9] = {m[0] * 65536, m[1] * 65536, 0, m[2] * 65536, m[3] * 65536, 0,
                               m[4] * 65536, m[5] * 65536, 0x40000000};
    for (int i = 0; i < 9; ++i) {
      const auto v = static_cast<uint32_t>(values[i]);
      for (int k = 0; k < 4; ++k) data[at + 4 * i + k] = static_cast<char>((v >> (24 - 8 * k)) & 0xff);
    }
    testing::mp4_fixtures::write_all(to, data);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { out_ = fs::path(outdir_.path().toStdString()); }

  static fs::path src(const std::string& name) { return fs::path(dir_->path().toStdString()) / name; }
  static bool run_export(const fs::path& source, const fs::path& target,
                         std::optional<FrameRange> range = std::nullopt, const WriterOptions& options = {}) {
    return process_video_with(source, target, std::make_shared<NullEngine>(), Settings{}, nullptr,
                                      nullptr, {}, nullptr, range, nullptr, options);
  }
  // Frame n as FFmpeg decodes it, turned upright by FFmpeg.
  cv::Mat frame(const fs::path& video, int n) {
    std::string png(1, 'f');  // appended, not "f" + ...: gcc 12 warns falsely about that form
    png += std::to_string(counter_++);
    png += ".png";
    return testing::decoded_frame(video, n, out_ / png);
  }
  static int frames(const fs::path& file) {
    return std::atoi(ffprobe(file, "-count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                                   "-of csv=p=0").c_str());
  }

  QTemporaryDir outdir_;
  fs::path out_;
  int counter_ = 0;
  static QTemporaryDir* dir_;
};
QTemporaryDir* FaithfulExportTest::dir_ = nullptr;

TEST_F(FaithfulExportTest, ExportStandsUprightAsFfmpegShowsTheSource) {
  for (const char* name : {"rot90.mp4", "rot180.mp4", "rot270.mp4", "phone.mov", "mirror.mp4", "mirror90.mp4"}) {
    SCOPED_TRACE(name);
    const fs::path target = out_ / (std::string(name) + ".mp4");
    ASSERT_TRUE(run_export(src(name), target));
    const cv::Mat exported = frame(target, 0);
    const cv::Mat upright = frame(src(name), 0);
    ASSERT_EQ(exported.size(), upright.size());
    EXPECT_GT(cv::PSNR(exported, upright), 30.0);
    EXPECT_LT(cv::PSNR(apply_rotation(exported, 180), upright), 10.0);
    cv::Mat flipped;
    cv::flip(exported, flipped, 1);
    EXPECT_LT(cv::PSNR(flipped, upright), 10.0) << "mirrored the other way";
    // The preview, and so the scrub and the detection, shows it the same way.
    VideoPreview preview(src(name));
    const auto shown = preview.frame_at(0.0, true);
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->size(), upright.size());
    EXPECT_GT(cv::PSNR(*shown, upright), 30.0);
  }
}

TEST_F(FaithfulExportTest, RangesAndRatesKeepTheSourcesFrameNumbersAndTimes) {
  struct Case {
    const char* name;
    FrameRange range;
    int wrong;  // the frame a count by time would have taken
  };
  for (const Case c : {Case{"vfr.mp4", {60, 69}, 77}, Case{"nocue.mkv", {20, 29}, 0}}) {
    SCOPED_TRACE(c.name);
    const fs::path target = out_ / (std::string("range_") + c.name);
    ASSERT_TRUE(run_export(src(c.name), target, c.range));
    EXPECT_EQ(frames(target), 10);
    const cv::Mat first = frame(target, 0);
    EXPECT_GT(cv::PSNR(first, frame(src(c.name), static_cast<int>(c.range.first))),
              cv::PSNR(first, frame(src(c.name), c.wrong)) + 10.0);
    // The preview counts the same frames.
    VideoPreview preview(src(c.name));
    EXPECT_EQ(preview.frame_count, frames(src(c.name)));
    const auto shown =
        preview.frame_at(static_cast<double>(c.range.first) / static_cast<double>(preview.frame_count - 1), false);
    ASSERT_TRUE(shown);
    EXPECT_GT(cv::PSNR(*shown, frame(src(c.name), static_cast<int>(c.range.first))), 40.0);
    // A step back, where frame numbers cannot be sought, still shows the frame before.
    const auto before = preview.frame_at(
        static_cast<double>(c.range.first - 1) / static_cast<double>(preview.frame_count - 1), false);
    ASSERT_TRUE(before);
    EXPECT_GT(cv::PSNR(*before, frame(src(c.name), static_cast<int>(c.range.first - 1))), 40.0);
  }
  // Every frame of the two-rate clip keeps its own time.
  const fs::path whole = out_ / "whole.mp4";
  ASSERT_TRUE(run_export(src("vfr.mp4"), whole));
  const std::vector<double> expected = frame_times(src("vfr.mp4"));
  const std::vector<double> got = frame_times(whole);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 0.0015) << "frame " << i;
}

// AVI holds one fixed rate: a source with a gap goes there at its own 25 fps,
// each frame at its time (the one before the gap standing in across it), the
// sound as long as the picture.
TEST_F(FaithfulExportTest, AVariableRateSourceGoesToAviAtItsOwnRate) {
  for (const char* name : {"gap.avi", "gap.mp4"}) {
    SCOPED_TRACE(name);
    const fs::path target = out_ / (std::string(name) + ".avi");
    ASSERT_TRUE(run_export(src(name), target));
    EXPECT_EQ(ffprobe(target, "-select_streams v:0 -show_entries stream=r_frame_rate -of csv=p=0"), "25/1\n");
    EXPECT_EQ(frames(target), 100);
    const double picture = std::atof(ffprobe(target, "-show_entries format=duration -of csv=p=0").c_str());
    EXPECT_NEAR(picture, 4.0, 0.041);
    std::istringstream sound(ffprobe(target, "-select_streams a:0 -show_entries packet=pts_time,duration_time "
                                             "-of csv=p=0"));
    double sound_end = 0.0;
    for (std::string line; std::getline(sound, line);) {
      const size_t comma = line.find(',');
      if (comma != std::string::npos) {
        sound_end = std::max(sound_end, std::atof(line.c_str()) + std::atof(line.c_str() + comma + 1));
      }
    }
    EXPECT_NEAR(sound_end, picture, 0.05);
    // The source's frame shown at k / 25 s: frames 0 to 29, then 50 on.
    for (int k : {10, 29, 30, 40, 49, 50, 99}) {
      SCOPED_TRACE(k);
      const int shown = k < 30 ? k : k < 50 ? 29 : k - 20;
      EXPECT_GT(cv::PSNR(frame(target, k), frame(src(name), shown)), 30.0);
    }
  }
}

TEST_F(FaithfulExportTest, SoundIsTheSectionOfTheWrittenFrames) {
  // Short sound: every frame stays, the sound ends where it ends.
  const fs::path shorter = out_ / "short.mp4";
  ASSERT_TRUE(run_export(src("shortsound.mp4"), shorter));
  EXPECT_EQ(frames(shorter), 100);
  const double sound = std::atof(
      ffprobe(shorter, "-select_streams a:0 -show_entries stream=duration -of csv=p=0").c_str());
  EXPECT_NEAR(sound, 1.5, 0.05);

  // Late picture: the sound starts with the first frame's, the tone at once.
  for (const std::optional<FrameRange> range : {std::optional<FrameRange>(), std::optional<FrameRange>({25, 74})}) {
    SCOPED_TRACE(range ? "range" : "whole");
    const fs::path late = out_ / (range ? "late_range.mp4" : "late.mp4");
    ASSERT_TRUE(run_export(src("late.mp4"), late, range));
    std::string out;
    testing::run_command("ffmpeg -i '" + late.string() + "' -t 0.4 -af volumedetect -f null - 2>&1", &out);
    const size_t at = out.find("mean_volume: ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_GT(std::atof(out.c_str() + at + 13), -20.0) << out;  // silence would be about -91 dB
  }
}

TEST_F(FaithfulExportTest, OddSizesKeepEveryRowAndColumn) {
  std::string out;
  ASSERT_EQ(testing::run_command("ffmpeg -v error -y -f lavfi -i testsrc=size=33x25:rate=25:duration=1 -c:v ffv1 '" +
                                     src("odd.mkv").string() + "'", &out), 0) << out;
  WriterOptions no_h264;
  no_h264.encoders.clear();
  for (const char* ext : {".mp4", ".avi"}) {
    for (const bool h264 : {true, false}) {
      SCOPED_TRACE(std::string(ext) + (h264 ? " (H.264 refuses the size)" : " (no H.264)"));
      const fs::path target = out_ / (std::string(h264 ? "odd" : "odd_fallback") + ext);
      ASSERT_TRUE(run_export(src("odd.mkv"), target, std::nullopt, h264 ? WriterOptions{} : no_h264));
      EXPECT_EQ(ffprobe(target, "-select_streams v:0 -show_entries stream=width,height -of csv=p=0"), "33,25\n");
      EXPECT_EQ(frames(target), 25);
      const cv::Mat first = frame(target, 0);
      const cv::Mat source = frame(src("odd.mkv"), 0);
      ASSERT_EQ(first.size(), source.size());
      EXPECT_GT(cv::PSNR(first, source), 25.0);
    }
  }
}

TEST_F(FaithfulExportTest, SizeChangePartwayIsRefused) {
  for (const char* name : {"resize.mkv", "resize.avi"}) {
    SCOPED_TRACE(name);
    const fs::path target = out_ / name;
    try {
      run_export(src(name), target);
      ADD_FAILURE() << "exported";
    } catch (const VideoProcessingError& e) {
      EXPECT_STREQ(e.what(), "Die Bildgröße dieses Videos ändert sich mittendrin; es lässt sich nicht verarbeiten.");
    }
    EXPECT_FALSE(fs::exists(target));
  }
}

// A cancel at the first report of an all-intra export whose size changes
// only in its last second: answered then, as a cancel, before the source is
// decoded up to its change (which a check ahead of the pass would have to
// reach first, with nothing reported and nothing to stop it).
TEST_F(FaithfulExportTest, ACancelAtTheFirstReportStopsBeforeTheSourceIsReadThrough) {
  const fs::path target = out_ / "cancelled.avi";
  std::vector<std::pair<long long, long long>> reports;
  const ProgressCallback stop_at_once = [&](long long done, long long total) {
    reports.emplace_back(done, total);
    return false;
  };
  EXPECT_FALSE(process_video_with(src("resize.avi"), target, std::make_shared<NullEngine>(), Settings{},
                                          stop_at_once, nullptr, {}, nullptr, std::nullopt, nullptr, {}));
  // The first question comes from the frame loop, or, where indexing the
  // source took long enough to ask, from the index with nothing done yet.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports.front() == std::make_pair(1LL, 250LL) || reports.front() == std::make_pair(0LL, 0LL))
      << reports.front().first << "/" << reports.front().second;
  EXPECT_FALSE(fs::exists(target));
}

// A cancel while the job indexes its source, before any frame: the job ends
// as cancelled (no error), asks nothing more once told to stop, reads no
// frame and writes nothing; at the open and halfway through the packets.
class NoFeature : public exemption::Reidentifier {
 public:
  std::optional<exemption::Feature> vector(const cv::Mat&, const BoxF&) override { return std::nullopt; }
};

TEST(IndexCancel, ACancelDuringTheIndexEndsTheJobAsCancelled) {
  QTemporaryDir dir;
  const fs::path root = dir.path().toStdString();
  const fs::path source = root / "long.avi";
  ASSERT_TRUE(testing::make_clip(source, {.width = 32, .height = 32, .frames = 3000, .codec = "mjpeg"}));
  // The guard's questions while the whole file is indexed.
  int whole = 0;
  ASSERT_TRUE(index_media(source, ReadGuard{[&] {
                ++whole;
                return false;
              }}));
  ASSERT_GT(whole, 8);

  // The guard asks at once and at every read.
  VideoJobOptions asking_at_once;
  asking_at_once.read_cancel = ReadCancelTiming{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
  VideoJobOptions inline_asking_at_once = testing::on_lanes(0);
  inline_asking_at_once.read_cancel = asking_at_once.read_cancel;
  for (const bool export_job : {true, false}) {
    for (const int go_on : {0, whole / 2}) {
      SCOPED_TRACE(std::string(export_job ? "export" : "analysis") + ", stopped at question " +
                   std::to_string(go_on + 1));
      const fs::path out = root / ("out" + std::to_string(go_on) + (export_job ? "e" : "a"));
      fs::create_directory(out);
      std::vector<std::pair<long long, long long>> reports;
      const ProgressCallback progress = [&](long long done, long long total) {
        reports.emplace_back(done, total);
        return static_cast<int>(reports.size()) <= go_on;
      };
      auto engine = std::make_shared<RedSquareEngine>();
      if (export_job) {
        bool result = true;
        EXPECT_NO_THROW(result = process_video_with(source, out / "x.mp4", engine, Settings{}, progress,
                                                            nullptr, {}, nullptr, std::nullopt, nullptr, {}, nullptr,
                                                            asking_at_once));
        EXPECT_FALSE(result);
      } else {
        std::optional<VideoAnalysis> result;
        EXPECT_NO_THROW(result = analyze_video_with(
                            source, engine, Settings{}, progress, std::nullopt,
                            [] { return std::make_shared<NoFeature>(); },
                            inline_asking_at_once));
        EXPECT_FALSE(result);
      }
      const std::vector<std::pair<long long, long long>> asked(static_cast<size_t>(go_on + 1), {0, 0});
      EXPECT_EQ(reports, asked);
      EXPECT_EQ(engine->calls, 0);
      EXPECT_TRUE(fs::is_empty(out));
    }
  }
}

TEST_F(FaithfulExportTest, SoundKeepsItsLanguageButNoCaptureTags) {
  const fs::path target = out_ / "tagged.mkv";
  ASSERT_TRUE(run_export(src("tagged.mkv"), target));
  const std::string tags = ffprobe(target, "-select_streams a:0 -show_entries stream_tags -of flat");
  EXPECT_NE(tags.find("language=\"ger\""), std::string::npos) << tags;
  EXPECT_EQ(tags.find("creation_time"), std::string::npos) << tags;
  EXPECT_EQ(tags.find("location"), std::string::npos) << tags;
}

// A working folder that runs full while the export is finished: on a tiny
// tmpfs where one can be mounted, and with an FFmpeg that, like FFmpeg on a
// full disk, leaves an unfinished file, prints the trailer error and exits 0
// (once while writing the picture, once while adding the sound).
TEST_F(FaithfulExportTest, FullWorkingDiskIsAFailureAndPlacesNothing) {
  std::string real;
  ASSERT_EQ(testing::run_command("command -v ffmpeg", &real), 0);
  real = real.substr(0, real.find_last_not_of("\n") + 1);
  const testing::ScopedEnv tmpdir("TMPDIR"), path("PATH");
  const std::string saved_path = path.saved().value_or("");
  auto restore = [&] {
    tmpdir.restore();
    path.restore();
  };
  // The message, or its start; it names the temporary folder where it knows it.
  auto expect_failure = [&](const fs::path& source, const fs::path& target, const std::string& expected,
                            bool whole = false) {
    try {
      run_export(source, target);
      ADD_FAILURE() << "reported as done";
    } catch (const VideoProcessingError& e) {
      EXPECT_EQ(whole ? std::string(e.what()) : std::string(e.what()).substr(0, expected.size()), expected);
    }
    EXPECT_FALSE(fs::exists(target));
  };

  const fs::path mount = out_ / "small";
  fs::create_directories(mount);
  if (testing::run_command("mount -t tmpfs -o size=256k tmpfs '" + mount.string() + "' 2>/dev/null") == 0) {
    struct Unmount {
      fs::path at;
      ~Unmount() { testing::run_command("umount '" + at.string() + "'"); }
    } unmount{mount};
    std::string out;
    ASSERT_EQ(testing::run_command("ffmpeg -v error -y -f lavfi -i 'testsrc2=size=320x240:rate=25:duration=3,"
                                   "noise=alls=60:allf=t' -f lavfi -i sine=duration=3 -c:v libx264 -preset "
                                   "ultrafast -pix_fmt yuv420p -c:a aac '" + (out_ / "big.mp4").string() + "'", &out),
              0) << out;
    setenv("TMPDIR", mount.c_str(), 1);
    // Plainly too small for a source of its size: said before the work.
    for (const char* ext : {".mp4", ".mkv"}) {
      SCOPED_TRACE(ext);
      expect_failure(out_ / "big.mp4", out_ / (std::string("full") + ext),
                     "Das Ausgabevideo konnte nicht erstellt werden. Im temporären Ordner „" + mount.string() +
                         "“ sind nur 0 MB frei, nötig sind etwa ");
    }
    // Small enough to start, too large to finish: the folder that ran full is named.
    ASSERT_EQ(testing::run_command("ffmpeg -v error -y -f lavfi -i 'testsrc2=size=320x240:rate=25:duration=3,"
                                   "noise=alls=60:allf=t' -c:v libx264 -preset ultrafast -crf 51 -pix_fmt yuv420p '" +
                                       (out_ / "small.mp4").string() + "'",
                                   &out),
              0) << out;
    ASSERT_LT(fs::file_size(out_ / "small.mp4"), fs::space(mount).available);
    expect_failure(out_ / "small.mp4", out_ / "filled.mp4",
                   "Das Video konnte nicht fertiggestellt werden. Im temporären Ordner „" + mount.string() +
                       "“ ist kein Speicherplatz mehr frei.",
                   true);
    restore();
  }

  const fs::path bin = out_ / "bin";
  fs::create_directories(bin);
  for (const char* stage : {"writer", "remux"}) {
    SCOPED_TRACE(stage);
    // The writer's run reads raw frames; the remux's copies the sound.
    const std::string sign = std::string(stage) == "writer" ? "-an" : "-c:a";
    std::ofstream(bin / "ffmpeg")
        << "#!/bin/sh\nfull=\nfor a in \"$@\"; do [ \"$a\" = '" << sign << "' ] && full=1; last=\"$a\"; done\n"
        << "case \"$last\" in file:*) ;; *) full= ;; esac\n"
        << "if [ -n \"$full\" ]; then cat > /dev/null; : > \"${last#file:}\"\n"
        << "  echo \"[mp4 @ 0x1] Error writing trailer of $last: No space left on device\" >&2; exit 0; fi\n"
        << "exec '" << real << "' \"$@\"\n";
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
    // The disk has room: FFmpeg's words are no cause of ours to name.
    expect_failure(src("base.mp4"), out_ / (std::string(stage) + ".mp4"),
                   "Das Video konnte nicht fertiggestellt werden.", true);
    restore();
  }
}

// FFmpeg's words name its own troubles (damaged AAC reads "Operation not
// permitted"): a failed run is the export's failure, and no permission, full
// disk or read-only drive is claimed where our own check of the folders
// finds none, whichever step failed.
TEST_F(FaithfulExportTest, FfmpegsWordsAreNoCauseOfOurs) {
  std::string real;
  ASSERT_EQ(testing::run_command("command -v ffmpeg", &real), 0);
  real = real.substr(0, real.find_last_not_of("\n") + 1);
  const testing::ScopedEnv path("PATH");
  const std::string saved_path = path.saved().value_or("");
  const fs::path bin = out_ / "bin";
  fs::create_directories(bin);
  struct Case {
    const char* stage;
    const char* sign;  // an argument only that step's run has
    const char* words;
    const char* expected;
  };
  const Case cases[] = {
      {"remux", "-c:a", "[aac @ 0x1] Error submitting packet to decoder: Operation not permitted",
       "Das Video konnte nicht fertiggestellt werden."},
      {"remux", "-c:a", "Error opening output: Permission denied", "Das Video konnte nicht fertiggestellt werden."},
      {"remux", "-c:a", "Read-only file system", "Das Video konnte nicht fertiggestellt werden."},
      {"writer", "-an", "Error: Operation not permitted", "Das Video konnte nicht fertiggestellt werden."},
      {"writer", "-an", "No space left on device", "Das Video konnte nicht fertiggestellt werden."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stage) + ": " + c.words);
    std::ofstream(bin / "ffmpeg") << "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = '" << c.sign
                                  << "' ] && { cat > /dev/null; echo '" << c.words << "' >&2; exit 1; }; done\n"
                                  << "exec '" << real << "' \"$@\"\n";
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
    const fs::path target = out_ / ("words" + std::to_string(n++) + ".mp4");
    try {
      run_export(src("base.mp4"), target);
      ADD_FAILURE() << "reported as done";
    } catch (const VideoProcessingError& e) {
      EXPECT_STREQ(e.what(), c.expected);
    }
    path.restore();
    EXPECT_FALSE(fs::exists(target));
  }
}

// The mean difference of two pictures in levels of 255, over all channels.
double mean_difference(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return 255.0;
  cv::Mat d;
  cv::absdiff(a, b, d);
  const cv::Scalar m = cv::mean(d);
  return (m[0] + m[1] + m[2]) / 3.0;
}

// Frames shown while scrubbing and a range's first frame are the frames
// FFmpeg decodes at those numbers, whatever the container, its rate, its
// B-frames or a damaged frame on the way.
TEST_F(FaithfulExportTest, ScrubbedFramesAndARangesFirstFrameAreFfmpegsFramesOfThatNumber) {
  const std::string f = "cd '" + out_.string() + "' && ffmpeg -v error -y ";
  const std::string pattern = "-f lavfi -i testsrc2=size=320x240:rate=25:duration=8 ";
  const std::vector<std::string> steps = {
      // Every 30th frame dropped, B-frames, the times as they come.
      f + pattern + "-vf \"select='not(eq(mod(n\\,30)\\,29))'\" -fps_mode vfr -c:v libx264 -bf 3 -g 48 "
          "-pix_fmt yuv420p vfr.mp4",
      f + pattern + "-c:v libx264 -g 30 -pix_fmt yuv420p cfr.mkv",
      // H.264 in MPEG-TS, also under other names: it seeks by bytes.
      f + pattern + "-c:v libx264 -g 50 -pix_fmt yuv420p -f mpegts ts.ts && cp ts.ts ts.mp4 && cp ts.ts ts.mkv",
      // Coded on one thread, so that the damaged frame is the same on every machine.
      f + pattern + "-c:v libx264 -threads 1 -bf 0 -g 50 -pix_fmt yuv420p plain.mp4",
  };
  for (const std::string& step : steps) {
    std::string out;
    ASSERT_EQ(testing::run_command(step, &out), 0) << step << "\n" << out;
  }
  // The second half of a P-frame three frames before the target zeroed: the
  // decoder conceals it and the frames after it depend on it, up to the next
  // key frame.
  constexpr int DAMAGED = 97;
  int next_key = 0;
  {
    const auto places = testing::packet_places(out_ / "plain.mp4");
    ASSERT_GT(places.size(), 100u);
    fs::copy_file(out_ / "plain.mp4", out_ / "damaged.mp4");
    const auto [pos, size] = places[DAMAGED];
    testing::zero_bytes(out_ / "damaged.mp4", pos + size / 2, size - size / 2);
    const std::vector<double> keys = testing::numbers(
        ffprobe(out_ / "plain.mp4", "-select_streams v:0 -skip_frame nokey -show_entries frame=pts_time -of csv=p=0"));
    for (const double t : keys) {
      if (std::lround(t * 25.0) > DAMAGED) {
        next_key = static_cast<int>(std::lround(t * 25.0));
        break;
      }
    }
    ASSERT_GT(next_key, DAMAGED) << "no key frame after the damaged one";
  }
  // How a decoder conceals a picture depends on its threads and what it
  // decoded before, so a concealed frame has no one right answer: it must lie
  // as close to FFmpeg's as FFmpeg's decodes on 1, 2, 8 and 16 threads lie to
  // each other, plus the bound of a whole frame. Every frame from the next key
  // frame on must be FFmpeg's, as in the other files.
  auto concealed_bound = [&](const fs::path& source, int n, const cv::Mat& shown) {
    std::vector<cv::Mat> decodes;
    for (const int threads : {1, 2, 8, 16}) {
      const fs::path png = out_ / ("concealed_" + std::to_string(n) + "_" + std::to_string(threads) + ".png");
      testing::checked_run("ffmpeg -v error -y -threads " + std::to_string(threads) + " -i '" + source.string() +
                           "' -vf 'select=eq(n\\," + std::to_string(n) + ")' -fps_mode passthrough -frames:v 1 '" +
                           png.string() + "'");
      decodes.push_back(cv::imread(png.string(), cv::IMREAD_COLOR));
    }
    double spread = 0.0;
    for (const cv::Mat& a : decodes) {
      for (const cv::Mat& b : decodes) spread = std::max(spread, mean_difference(a, b));
    }
    double nearest = 255.0;
    for (const cv::Mat& d : decodes) nearest = std::min(nearest, mean_difference(shown, d));
    EXPECT_LT(nearest, 1.0 + spread) << "FFmpeg's own decodes lie within " << spread;
  };
  for (const char* name : {"vfr.mp4", "cfr.mkv", "ts.ts", "ts.mp4", "ts.mkv", "damaged.mp4"}) {
    SCOPED_TRACE(name);
    const fs::path source = out_ / name;
    std::string counted;
    testing::run_command("ffprobe -v quiet -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                         "-of csv=p=0 '" + source.string() + "'", &counted);
    const int count = std::atoi(counted.c_str());
    ASSERT_GT(count, 180);
    VideoPreview preview(source);
    ASSERT_EQ(preview.frame_count, count);
    // Backwards and across key frames, near the end and in the middle.
    for (const int n : {count - 2, count - 30, 100, 101, 99, 5, count - 1}) {
      SCOPED_TRACE(n);
      const auto shown = preview.frame_at_index(n, false);
      ASSERT_TRUE(shown);
      if (source.filename() == "damaged.mp4" && n >= DAMAGED && n < next_key) {
        concealed_bound(source, n, *shown);
      } else {
        EXPECT_LT(mean_difference(*shown, frame(source, n)), 1.0);
      }
    }
    // A range from the middle, and one that ends at the last frame.
    for (const FrameRange range : {FrameRange{100, 119}, FrameRange{count - 40, count - 1}}) {
      SCOPED_TRACE(range.first);
      const fs::path target = out_ / ("range_" + std::to_string(range.first) + "_" + name + ".mp4");
      ASSERT_TRUE(run_export(source, target, range));
      EXPECT_EQ(frames(target), range.last - range.first + 1);
      const cv::Mat first = frame(target, 0);
      const double own = mean_difference(first, frame(source, static_cast<int>(range.first)));
      EXPECT_LT(own, 3.0);
      EXPECT_LT(own, mean_difference(first, frame(source, static_cast<int>(range.first) - 1)));
      EXPECT_LT(own, mean_difference(first, frame(source, static_cast<int>(range.first) + 1)));
    }
  }
}

// FFmpeg's decode of the export is its decode of the source (an export with
// nothing found): the colours are turned back with the source's own matrix
// and range, whether it states them or not. A pure green square shows how a
// wrong matrix or range would move saturated colours.
TEST_F(FaithfulExportTest, ColoursReturnAsTheSourceHoldsThem) {
  struct Case {
    const char* name;
    const char* size;
    const char* conversion;  // how the clip's RGB was turned to YUV
    const char* tags;
  };
  const std::vector<Case> cases = {
      {"BT.709 limited, HD", "1280x720", "out_color_matrix=bt709:out_range=tv",
       "-pix_fmt yuv420p -colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv"},
      {"BT.601 limited, SD", "640x480", "out_color_matrix=bt601:out_range=tv",
       "-pix_fmt yuv420p -colorspace smpte170m -color_primaries smpte170m -color_trc smpte170m -color_range tv"},
      {"full range", "640x480", "out_color_matrix=bt601:out_range=pc",
       "-pix_fmt yuvj420p -colorspace bt470bg -color_range pc"},
      {"untagged, HD", "1280x720", "out_color_matrix=bt601:out_range=tv", "-pix_fmt yuv420p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = out_ / (std::string(c.size) + c.conversion[17] + ".mp4");
    std::string out;
    ASSERT_EQ(testing::run_command("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::string(c.size) +
                                       ":rate=25:duration=1 -vf 'format=rgb24,drawbox=x=16:y=16:w=96:h=96:"
                                       "color=0x00FF00@1:t=fill,scale=" + c.conversion + "' -c:v libx264 -crf 12 " +
                                       c.tags + " '" + source.string() + "'", &out), 0) << out;
    const fs::path target = out_ / ("colours_" + source.filename().string());
    ASSERT_TRUE(run_export(source, target));
    // The frame the preview shows is FFmpeg's frame too.
    VideoPreview preview(source);
    const auto shown = preview.frame_at_index(12, false);
    ASSERT_TRUE(shown);
    EXPECT_LE(mean_difference(*shown, frame(source, 12)), 2.5);
    for (const int n : {0, 12, 24}) {
      SCOPED_TRACE(n);
      const cv::Mat ours = frame(target, n);
      const cv::Mat theirs = frame(source, n);
      EXPECT_LE(mean_difference(ours, theirs), 2.5);
      const cv::Vec3b green = ours.at<cv::Vec3b>(64, 64);
      const cv::Vec3b green_source = theirs.at<cv::Vec3b>(64, 64);
      EXPECT_GE(green_source[1], 245);
      EXPECT_NEAR(green[1], green_source[1], 4);
      EXPECT_NEAR(green[2], green_source[2], 4);
    }
  }
}

// Sources of 10 and 12 bits a sample, among them PQ and HLG ones, of one
// flat grey or colour: FFmpeg's decode of the export, and the frame the
// preview shows, hold the colour FFmpeg decodes from the source, greys
// exactly and untinted (the conversion of deep pictures gave grey 128 as
// 126 and 235 as 233 before, green lower still); a colour within what an
// 8-bit source of it keeps. An 8-bit source beside them.
TEST_F(FaithfulExportTest, DeepSourcesKeepTheirColoursInTheExportAndWhileScrubbing) {
  struct Case {
    const char* name;
    const char* coding;
  };
  const std::vector<Case> cases = {
      {"h264_10.mp4", "-c:v libx264 -pix_fmt yuv420p10le"},
      {"h264_10_422.mkv", "-c:v libx264 -pix_fmt yuv422p10le"},
      {"h264_10_444.mkv", "-c:v libx264 -pix_fmt yuv444p10le"},
      {"hevc_10.mp4", "-c:v libx265 -x265-params log-level=error -pix_fmt yuv420p10le"},
      {"hevc_12.mkv", "-c:v libx265 -x265-params log-level=error -pix_fmt yuv420p12le"},
      {"hevc_pq.mov", "-c:v libx265 -x265-params log-level=error -pix_fmt yuv420p10le -colorspace bt2020nc "
                      "-color_primaries bt2020 -color_trc smpte2084"},
      {"vp9_10.mkv", "-c:v libvpx-vp9 -crf 20 -b:v 0 -pix_fmt yuv420p10le"},
      {"av1_10.mkv", "-c:v libsvtav1 -preset 12 -pix_fmt yuv420p10le"},
      {"h264_hlg.mp4", "-c:v libx264 -pix_fmt yuv420p10le -colorspace bt2020nc -color_primaries bt2020 "
                       "-color_trc arib-std-b67"},
      {"h264_8.mp4", "-c:v libx264 -pix_fmt yuv420p"},
  };
  struct Patch {
    const char* colour;
    int scrubbed;  // levels off FFmpeg's decode of the source at most
    int exported;
    bool grey;     // then untinted: all three channels alike
  };
  // Grey 60 lies halfway between two 8-bit levels in 10 bits: one level either way.
  for (const Patch patch : {Patch{"0x808080", 0, 0, true}, Patch{"0xebebeb", 0, 0, true},
                            Patch{"0x3c3c3c", 1, 1, true}, Patch{"0x4080c0", 1, 2, false}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + patch.colour);
      const fs::path source = out_ / (std::string(patch.colour + 2) + "_" + c.name);
      testing::checked_run("ffmpeg -v error -y -f lavfi -i color=c=" + std::string(patch.colour) +
                           ":size=160x120:rate=25:duration=0.4 " + c.coding + " " + testing::quoted(source));
      const cv::Vec3b theirs = frame(source, 3).at<cv::Vec3b>(60, 80);
      const fs::path target = out_ / ("export_" + source.filename().string());
      ASSERT_TRUE(run_export(source, target));
      VideoPreview preview(source);
      const auto shown = preview.frame_at_index(3, false);
      ASSERT_TRUE(shown);
      const cv::Vec3b scrubbed = shown->at<cv::Vec3b>(60, 80);
      const cv::Vec3b exported = frame(target, 3).at<cv::Vec3b>(60, 80);
      for (int ch = 0; ch < 3; ++ch) {
        SCOPED_TRACE("channel " + std::to_string(ch));
        EXPECT_NEAR(scrubbed[ch], theirs[ch], patch.scrubbed);
        EXPECT_NEAR(exported[ch], theirs[ch], patch.exported);
      }
      if (patch.grey) {
        EXPECT_TRUE(scrubbed[0] == scrubbed[1] && scrubbed[1] == scrubbed[2]) << scrubbed;
        EXPECT_TRUE(exported[0] == exported[1] && exported[1] == exported[2]) << exported;
      }
    }
  }
}

// A variable-rate MP4 and MOV at a clock of 600 ticks a second with
// B-frames and sound: ranges of one, two and three frames at its start, in
// its middle and at its end export those frames, each FFmpeg's frame of that
// number, with the sound of their time.
TEST_F(FaithfulExportTest, ShortRangesOfAVariableRateFileExportEveryFrame) {
  for (const char* name : {"vfr600.mp4", "vfr600.mov"}) {
    // Steps of 1/30 s and of 1/30 s + 7 ticks in turn.
    testing::checked_run("cd " + testing::quoted(out_) + " && ffmpeg -v error -y -f lavfi -i "
                         "testsrc2=size=160x120:rate=30:duration=4 -f lavfi -i sine=duration=4 -vf "
                         "'settb=1/600,setpts=N*20+if(mod(N\\,2)\\,7\\,0)' -fps_mode passthrough -enc_time_base 1:600 "
                         "-c:v libx264 -bf 2 -pix_fmt yuv420p -video_track_timescale 600 -c:a aac " + name);
  }
  for (const char* name : {"vfr600.mp4", "vfr600.mov"}) {
    const fs::path source = out_ / name;
    const std::vector<double> times = frame_times(source);
    const auto count = static_cast<long long>(times.size());
    ASSERT_EQ(count, 120);
    for (const long long first : {0LL, 57LL, count - 3}) {
      for (const long long length : {1LL, 2LL, 3LL}) {
        const FrameRange range{first, std::min(count - 1, first + length - 1)};
        const long long n = range.last - range.first + 1;
        SCOPED_TRACE(std::string(name) + " " + std::to_string(range.first) + ":" + std::to_string(range.last));
        const fs::path target = out_ / ("short_" + std::to_string(range.first) + "_" + std::to_string(n) + "_" + name);
        ASSERT_TRUE(run_export(source, target, range));
        EXPECT_EQ(frames(target), n);
        for (long long k = 0; k < n; ++k) {
          const cv::Mat got = frame(target, static_cast<int>(k));
          const long long at = range.first + k;
          const double own = mean_difference(got, frame(source, static_cast<int>(at)));
          EXPECT_LT(own, 6.0) << "frame " << at;
          if (at + 1 < count) {
            EXPECT_LT(own, mean_difference(got, frame(source, static_cast<int>(at + 1))));
          }
          if (at > 0) {
            EXPECT_LT(own, mean_difference(got, frame(source, static_cast<int>(at - 1))));
          }
        }
        // The sound of the frames' own time: up to the next frame's, or one step past the last.
        const double span = (range.last + 1 < count ? times[static_cast<size_t>(range.last + 1)]
                                                    : times.back() + 1.0 / 30.0) -
                            times[static_cast<size_t>(range.first)];
        const double sound =
            std::atof(ffprobe(target, "-select_streams a:0 -show_entries stream=duration -of csv=p=0").c_str());
        EXPECT_NEAR(sound, span, 0.03);
      }
    }
  }
}

// An AVI's range is coded frame for frame as the whole export codes the
// same frames: no frame of it coarser for standing first.
TEST_F(FaithfulExportTest, EveryFrameOfAnAviRangeIsCodedAsInTheWholeExport) {
  const fs::path source = out_ / "detail.mp4";
  testing::checked_run("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25:duration=4 -f lavfi -i "
                       "sine=duration=4 -c:v libx264 -crf 16 -pix_fmt yuv420p -c:a aac " + testing::quoted(source));
  const fs::path whole = out_ / "whole.avi";
  ASSERT_TRUE(run_export(source, whole));
  auto decoded = [](const fs::path& file) {
    std::istringstream in(testing::checked_run("ffmpeg -v error -i " + testing::quoted(file) +
                                               " -map 0:v -f framemd5 -"));
    std::vector<std::string> sums;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] != '#') sums.push_back(line.substr(line.rfind(',') + 1));
    }
    return sums;
  };
  const std::vector<std::string> whole_frames = decoded(whole);
  ASSERT_EQ(whole_frames.size(), 100u);
  for (const FrameRange range : {FrameRange{40, 59}, FrameRange{1, 3}, FrameRange{97, 99}}) {
    SCOPED_TRACE(std::to_string(range.first) + ":" + std::to_string(range.last));
    const fs::path target = out_ / ("range_" + std::to_string(range.first) + ".avi");
    ASSERT_TRUE(run_export(source, target, range));
    const std::vector<std::string> range_frames = decoded(target);
    ASSERT_EQ(range_frames.size(), static_cast<size_t>(range.last - range.first + 1));
    for (size_t k = 0; k < range_frames.size(); ++k) {
      EXPECT_EQ(range_frames[k], whole_frames[static_cast<size_t>(range.first) + k]) << "frame " << range.first + k;
    }
    // And as close to the source as the whole export's frames are.
    const int at = static_cast<int>(range.first);
    EXPECT_NEAR(cv::PSNR(frame(target, 0), frame(source, at)), cv::PSNR(frame(whole, at), frame(source, at)), 0.01);
  }
}

}  // namespace
}  // namespace vandrell
