#include "pipeline/frame_loop.h"
#include "pipeline/frame_pipeline.h"

#include "anonymise/image_processor.h"
#include "detect/engine_factory.h"
#include "exemption/region_tracker.h"
#include "pipeline/video_processor.h"
#include "services/i18n.h"
#include "support/media_fixtures.h"
#include "support/scoped_globals.h"
#include "support/video_fakes.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vandrell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using exemption::Entry;
using exemption::Plan;
using testing::CaptureLog;
using testing::FakeSource;
using testing::FakeWriter;
using testing::make_plan;
using testing::ReadFailure;
using testing::RedSquareEngine;
using testing::WriterLog;

// One pass of the frame loop over the red clip, and what it changed.
class FrameLoopTest : public testing::RedSquareClip {
 protected:
  static constexpr double CLIP_FPS = 10.0;  // regions held 5 frames each way
  struct Run {
    std::optional<long long> result;
    std::shared_ptr<WriterLog> writer = std::make_shared<WriterLog>();
    std::vector<std::pair<long long, long long>> progress;
  };
  // One pass over the clip with a recording writer.
  static Run render(const Settings& settings, const MaskSet* masks = nullptr, const Plan* plan = nullptr,
                    std::optional<FrameRange> range = std::nullopt, long long total = 30,
                    std::shared_ptr<const DetectionEngine> engine = std::make_shared<RedSquareEngine>(),
                    const VideoJobOptions& options = {}) {
    Run run;
    OpenedVideo v = open_video(clip());
    run.result = render_frames(
        std::move(v.capture), v.orientation(), v.width, v.height, std::make_unique<FakeWriter>(run.writer), engine,
        settings,
        [&](long long done, long long t) {
          run.progress.emplace_back(done, t);
          return true;
        },
        total, masks, plan, range, true, nullptr, nullptr, CLIP_FPS, options);
    return run;
  }
  // The frames (by source number) in which the output differs from the source.
  static std::set<int> changed(const Run& run, long long first = 0) {
    std::set<int> out;
    for (size_t i = 0; i < run.writer->frames.size(); ++i) {
      if (cv::norm(run.writer->frames[i], reference_[first + i], cv::NORM_INF) > 0) out.insert(int(first + i));
    }
    return out;
  }
  static std::set<int> span(int a, int b) {
    std::set<int> s;
    for (int i = a; i <= b; ++i) s.insert(i);
    return s;
  }
};

TEST_F(FrameLoopTest, ADetectionIsHeldBeforeAndKeptInMemoryAfter) {
  ASSERT_EQ(reference_.size(), 30u);
  const Run run = render(Settings{});
  EXPECT_EQ(run.result, 30);
  EXPECT_EQ(run.writer->closed, 1);
  EXPECT_EQ(run.writer->aborted, 0);
  ASSERT_EQ(run.writer->frames.size(), 30u);  // a complete run drains the writer's queue
  // Found in 10..14: held from 5, kept through 14 + 7; visible again from 22.
  EXPECT_EQ(changed(run), span(5, 21));
  // Outside the padded square nothing changes.
  const cv::Rect outside(0, 0, 30, 64);
  for (int k = 5; k <= 21; ++k) {
    EXPECT_EQ(cv::norm(run.writer->frames[k](outside), reference_[k](outside), cv::NORM_INF), 0) << k;
  }
  ASSERT_EQ(run.progress.size(), 30u);
  for (size_t i = 0; i < run.progress.size(); ++i) EXPECT_EQ(run.progress[i], std::make_pair((long long)i + 1, 30LL));
}

// Two exports side by side in one process, one with the hold switched off
// (as a measurement asks): each holds as its own options say, whatever the
// other asked for.
TEST_F(FrameLoopTest, TwoExportsSideBySideEachKeepTheirOwnHold) {
  VideoJobOptions no_hold;
  no_hold.hold_frames = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto held = std::async(std::launch::async, [] { return render(Settings{}); });
    auto plain = std::async(std::launch::async, [&] {
      return render(Settings{}, nullptr, nullptr, std::nullopt, 30, std::make_shared<RedSquareEngine>(), no_hold);
    });
    const Run with_hold = held.get();
    const Run without = plain.get();
    EXPECT_EQ(with_hold.result, 30);
    EXPECT_EQ(without.result, 30);
    // Found in 10..14: held from 5 with the hold, from 10 without; kept through 14 + 7 either way.
    EXPECT_EQ(changed(with_hold), span(5, 21));
    EXPECT_EQ(changed(without), span(10, 21));
  }
}

TEST_F(FrameLoopTest, RangeIsReadFromItsFirstFrame) {
  const Run run = render(Settings{}, nullptr, nullptr, FrameRange{3, 19}, 17);
  EXPECT_EQ(run.result, 17);
  ASSERT_EQ(run.writer->frames.size(), 17u);
  EXPECT_EQ(changed(run, 3), span(5, 19));
  // Frames before the square's hold are the source's frames 3.. unchanged.
  EXPECT_EQ(cv::norm(run.writer->frames[0], reference_[3], cv::NORM_INF), 0);
  EXPECT_EQ(run.progress.back(), std::make_pair(17LL, 17LL));
}

TEST_F(FrameLoopTest, NoClassNoMasksWritesTheSource) {
  Settings s;
  s.anonymize_person = s.anonymize_vehicle = s.anonymize_bike = false;
  auto engine = std::make_shared<RedSquareEngine>();
  const Run run = render(s, nullptr, nullptr, std::nullopt, 30, engine);
  EXPECT_EQ(run.result, 30);
  EXPECT_TRUE(changed(run).empty());
  EXPECT_EQ(engine->calls, 0);
}

TEST_F(FrameLoopTest, ProtectionAreasKeepTheirPixelsManualAreasAlwaysChange) {
  MaskSet masks;
  // The left half of the square is protected; a manual rectangle in the top-left corner.
  masks.keep_rects.push_back({30.0 / 96, 20.0 / 64, 48.0 / 96, 44.0 / 64});
  masks.rects.push_back({0.0, 0.0, 16.0 / 96, 16.0 / 64});
  const Run run = render(Settings{}, &masks);
  ASSERT_EQ(run.writer->frames.size(), 30u);
  const cv::Rect keep(30, 20, 18, 24);
  const cv::Rect manual(0, 0, 16, 16);
  for (int k = 0; k < 30; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(cv::norm(run.writer->frames[k](keep), reference_[k](keep), cv::NORM_INF), 0);
    EXPECT_GT(cv::norm(run.writer->frames[k](manual), reference_[k](manual), cv::NORM_INF), 0);
  }
  // The unprotected half of the square is anonymised where it was found.
  const cv::Rect right(50, 26, 6, 12);
  EXPECT_GT(cv::norm(run.writer->frames[12](right), reference_[12](right), cv::NORM_INF), 0);
}

TEST_F(FrameLoopTest, PlanFramesFollowThePlanLaterFramesAreDetected) {
  // Plan of 12 frames: a person to anonymise in 3..5, an exempt one in 6..8,
  // a vehicle (switched off) everywhere. The square in 10, 11 is not in it.
  std::vector<std::vector<Entry>> frames(12);
  for (int k = 0; k < 12; ++k) {
    if (k >= 3 && k <= 5) frames[k].push_back(Entry{1, {5.4, 5.6, 20.2, 20.9}, 1, "person"});
    if (k >= 6 && k <= 8) frames[k].push_back(Entry{2, {5, 5, 20, 20}, 2, "person"});
    frames[k].push_back(Entry{3, {70, 40, 90, 60}, 3, "vehicle"});
  }
  const Plan plan = make_plan(std::move(frames), {2});
  Settings s;
  s.anonymize_vehicle = false;
  const Run run = render(s, nullptr, &plan);
  EXPECT_EQ(run.result, 30);
  // Plan frames 3..5 are held 5 frames either way, without the memory's 8;
  // detection from 12 on, held back from 7 and kept through its memory.
  const auto changed_in = [&](const cv::Rect& r) {
    std::set<int> out;
    for (int k = 0; k < 30; ++k)
      if (cv::norm(run.writer->frames[k](r), reference_[k](r), cv::NORM_INF) > 0) out.insert(k);
    return out;
  };
  EXPECT_EQ(changed_in(cv::Rect(8, 8, 10, 10)), span(0, 10));
  EXPECT_EQ(changed_in(cv::Rect(38, 22, 20, 20)), span(7, 21));
  EXPECT_EQ(changed(run), span(0, 21));
  // The plan box is anonymised whole: rounded outward, then padded.
  const cv::Rect plan_box(5, 5, 16, 16);
  cv::Mat diff;
  cv::absdiff(run.writer->frames[4](plan_box), reference_[4](plan_box), diff);
  EXPECT_GT(cv::countNonZero(diff.reshape(1)), int(plan_box.area()));
}

TEST_F(FrameLoopTest, OutcomesOfCancelFailuresAndEmptySources) {
  struct Case {
    const char* name;
    int writer_fails_at = -1;
    bool close_fails = false;
    int progress_stops_at = -1;
    bool progress_throws = false;
  };
  for (const Case c : {Case{"cancel at the first frame", -1, false, 1}, Case{"writer fails", 9},
                       Case{"close fails", -1, true}, Case{"progress raises", -1, false, -1, true}}) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<WriterLog>();
    OpenedVideo v = open_video(clip());
    int calls = 0;
    auto progress = [&](long long done, long long) {
      ++calls;
      if (c.progress_throws && done == 3) throw std::logic_error("callback broke");
      return done != c.progress_stops_at;
    };
    auto run = [&] {
      return render_frames(std::move(v.capture), v.orientation(), v.width, v.height,
                            std::make_unique<FakeWriter>(log, c.writer_fails_at, c.close_fails),
                            std::make_shared<RedSquareEngine>(), Settings{}, progress, 30, nullptr, nullptr,
                            std::nullopt);
    };
    if (c.progress_stops_at > 0) {
      EXPECT_EQ(run(), std::nullopt);
      EXPECT_EQ(calls, 1);
    } else if (c.progress_throws) {
      EXPECT_THROW(run(), std::logic_error);
    } else {
      try {
        run();
        ADD_FAILURE() << "no error";
      } catch (const VideoProcessingError& e) {
        EXPECT_STREQ(e.what(), "Das Video konnte nicht fertiggestellt werden.");
        EXPECT_THROW(std::rethrow_if_nested(e), VideoEncodeError);
      }
    }
    EXPECT_EQ(log->closed + log->aborted, 1);
    EXPECT_EQ(log->closed, c.close_fails ? 1 : 0);
    if (c.writer_fails_at >= 0) {
      EXPECT_EQ(log->frames.size(), size_t(c.writer_fails_at));
    }
  }

  // The reader's failure comes out unchanged, the frames before it written;
  // a source without frames gives 0 and a closed writer.
  for (const int fail_at : {3, -1}) {
    SCOPED_TRACE(fail_at);
    auto cap_log = std::make_shared<CaptureLog>();
    auto log = std::make_shared<WriterLog>();
    auto call = [&] {
      return render_frames(std::make_unique<FakeSource>(fail_at < 0 ? 0 : 10, cv::Size(8, 8), cap_log, fail_at),
                            DisplayOrientation{}, 8, 8, std::make_unique<FakeWriter>(log), std::make_shared<RedSquareEngine>(),
                            Settings{}, nullptr, 0, nullptr, nullptr, FrameRange{0, 9});
    };
    if (fail_at >= 0) {
      EXPECT_THROW(call(), ReadFailure);
      EXPECT_EQ(log->aborted, 1);
    } else {
      EXPECT_EQ(call(), 0);
      EXPECT_EQ(log->closed, 1);
    }
    EXPECT_TRUE(cap_log->released);
    EXPECT_EQ(cap_log->position, -1.0);  // a fresh capture stands at frame 0: no seek
  }
}

// A writer whose FFmpeg ran out of room: the check of its folder found
// the disk full. Nothing else is known of the failure.
class FullFolderWriter : public FrameWriter {
 public:
  explicit FullFolderWriter(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::string description() const override { return "full"; }
  void write(const cv::Mat&) override {
    if (++written_ == 3) {
      throw VideoEncodeError("FFmpeg endete mit 1: No space left on device",
                             std::make_error_code(std::errc::no_space_on_device), folder_);
    }
  }
  void close() override {}
  void abort() override {}

 private:
  std::filesystem::path folder_;
  int written_ = 0;
};

// A full disk under the video being written is named: the temporary folder
// that holds the writer's working folder, not "the disk".
TEST_F(FrameLoopTest, AFullDiskUnderTheWriterNamesTheTemporaryFolder) {
  const testing::ScopedLanguage language;
  const std::filesystem::path work = "/media/scratch/vandrell_Ab12Cd";
  for (const auto& [lang, expected] :
       {std::pair{"de", u8"Das Video konnte nicht fertiggestellt werden. Im temporären Ordner „/media/scratch“ "
                        u8"ist kein Speicherplatz mehr frei."},
        std::pair{"en", u8"The video could not be finalized. No space left in the temporary folder "
                        u8"“/media/scratch”."}}) {
    SCOPED_TRACE(lang);
    set_language(lang);
    OpenedVideo v = open_video(clip());
    try {
      render_frames(std::move(v.capture), v.orientation(), v.width, v.height, std::make_unique<FullFolderWriter>(work),
                    std::make_shared<RedSquareEngine>(), Settings{}, nullptr, 30, nullptr, nullptr, std::nullopt);
      ADD_FAILURE() << "no error";
    } catch (const VideoProcessingError& e) {
      EXPECT_EQ(std::string(e.what()), reinterpret_cast<const char*>(expected));
      EXPECT_THROW(std::rethrow_if_nested(e), VideoEncodeError);
    }
  }
}

struct HandOnFailure : std::runtime_error {
  HandOnFailure() : std::runtime_error("no memory to hand the frame on") {}
};

TEST_F(FrameLoopTest, ALaneBrokenOutsideItsDetectionEndsTheExportWithItsError) {
  // One lane and three; a frame early on, one later, and the end of the stream.
  for (const int lanes : {1, 3}) {
    for (const long long place : {0, 12, 30}) {
      SCOPED_TRACE(std::to_string(lanes) + " lanes, place " + std::to_string(place));
      VideoJobOptions options = testing::on_lanes(lanes);
      options.on_hand_on = [place](long long at) {
        if (at == place) throw HandOnFailure();
      };
      auto log = std::make_shared<WriterLog>();
      OpenedVideo v = open_video(clip());
      auto outcome = std::async(std::launch::async, [&]() -> std::string {
        try {
          render_frames(std::move(v.capture), v.orientation(), v.width, v.height, std::make_unique<FakeWriter>(log),
                         std::make_shared<RedSquareEngine>(), Settings{}, nullptr, 30, nullptr, nullptr,
                         std::nullopt, true, nullptr, nullptr, 0.0, options);
          return "no error";
        } catch (const HandOnFailure&) {
          return "its error";
        } catch (const std::exception& e) {
          return e.what();
        }
      });
      if (outcome.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "the export waits for the frame forever";
        std::_Exit(1);  // the loop cannot be reached from here
      }
      EXPECT_EQ(outcome.get(), "its error");
      EXPECT_EQ(log->aborted, 1);
      EXPECT_EQ(log->closed, 0);
      EXPECT_LE(log->frames.size(), static_cast<size_t>(place));
    }
  }
}

// A square that moves every frame and is missing from every sixth; the
// background's red level numbers the frame. Sought like a real source, to
// the frame at the time (25 frames a second).
class MovingSquareSource : public VideoSource {
 public:
  explicit MovingSquareSource(int frames) : frames_(frames) {}
  Read decode() override {
    current_ = next_++;
    return current_ < frames_ ? Read::frame : Read::end;
  }
  double seconds() const override { return current_ / 25.0; }
  cv::Mat picture() override {
    const int n = current_;
    cv::Mat m(64, 96, CV_8UC3, cv::Scalar(90, 120, n));
    if (n % 6 != 4) cv::rectangle(m, cv::Rect(4 + (n * 5) % 70, 6 + (n * 3) % 40, 14, 14), cv::Scalar(0, 0, 255), -1);
    return m;
  }
  bool seek(double seconds) override {
    next_ = std::isfinite(seconds) && seconds > 0 ? static_cast<int>(std::floor(seconds * 25.0 + 1e-6)) : 0;
    return true;
  }
  double fps() const override { return 25.0; }
  int width() const override { return 96; }
  int height() const override { return 64; }

 private:
  int frames_;
  int next_ = 0;
  int current_ = -1;
};

// The red square engine, remembering which frames it was shown, in order.
class ShownFramesEngine : public RedSquareEngine {
 public:
  std::vector<Detection> detect(const cv::Mat& image, double threshold, const ClassFilter& classes) const override {
    {
      std::lock_guard lock(mutex);
      shown.push_back(image.at<cv::Vec3b>(0, 0)[2]);
    }
    return RedSquareEngine::detect(image, threshold, classes);
  }
  // A twin on "sessions of its own" that reports to this engine.
  std::shared_ptr<const DetectionEngine> twin(int) const override {
    struct Twin : DetectionEngine {
      explicit Twin(const ShownFramesEngine* of) : of(of) {}
      std::vector<Detection> detect(const cv::Mat& image, double t, const ClassFilter& c) const override {
        return of->detect(image, t, c);
      }
      bool is_ready() const override { return true; }
      const ShownFramesEngine* of;
    };
    ++twins;
    return std::make_shared<Twin>(this);
  }
  mutable std::mutex mutex;
  mutable std::vector<int> shown;
  mutable std::atomic<int> twins{0};
};

TEST(FrameLoopOverlap, SameFramesAndBoxesAsTheSequentialLoop) {
  // A plan for the first 8 frames: the loop switches from plan to detection mid-stream.
  std::vector<std::vector<Entry>> plan_frames(8);
  for (auto& f : plan_frames) f.push_back(Entry{1, {40, 20, 60, 40}, 1, "person"});
  const Plan plan = make_plan(std::move(plan_frames), {});
  MaskSet masks;
  masks.keep_rects.push_back({0.2, 0.2, 0.5, 0.6});
  masks.rects.push_back({0.8, 0.8, 1.0, 1.0});
  Settings pixelate;
  pixelate.method = "pixelate";
  struct Case {
    const char* name;
    Settings settings;
    const MaskSet* masks = nullptr;
    const Plan* plan = nullptr;
    std::optional<FrameRange> range;
  };
  for (const Case& c : {Case{"detection only", Settings{}, nullptr, nullptr, std::nullopt},
                        Case{"pixelated, with manual areas", pixelate, &masks, nullptr, std::nullopt},
                        Case{"plan, then detection", Settings{}, nullptr, &plan, std::nullopt},
                        Case{"a range", Settings{}, &masks, nullptr, FrameRange{5, 30}}}) {
    SCOPED_TRACE(c.name);
    struct Outcome {
      std::optional<long long> result;
      std::shared_ptr<WriterLog> writer = std::make_shared<WriterLog>();
      std::vector<int> shown;
      std::vector<long long> progress;
    };
    // Inline, one detection thread, three on twins.
    const int lanes[] = {0, 1, 3};
    Outcome runs[3];
    for (int k = 0; k < 3; ++k) {
      Outcome& o = runs[k];
      auto engine = std::make_shared<ShownFramesEngine>();
      o.result = render_frames(std::make_unique<MovingSquareSource>(40), DisplayOrientation{}, 96, 64,
                                std::make_unique<FakeWriter>(o.writer), engine, c.settings,
                                [&](long long done, long long) {
                                  o.progress.push_back(done);
                                  return true;
                                },
                                40, c.masks, c.plan, c.range, true, nullptr, nullptr, 0.0,
                                testing::on_lanes(lanes[k]));
      o.shown = engine->shown;
      EXPECT_EQ(engine->twins, lanes[k] > 1 ? lanes[k] : 0);
    }
    const Outcome& sequential = runs[0];
    ASSERT_TRUE(sequential.result.has_value());
    for (int k = 1; k < 3; ++k) {
      SCOPED_TRACE(lanes[k]);
      Outcome& overlapped = runs[k];
      // Lanes side by side may see their frames in any order, but each exactly once.
      if (lanes[k] > 1) std::sort(overlapped.shown.begin(), overlapped.shown.end());
      EXPECT_EQ(overlapped.result, sequential.result);
      EXPECT_EQ(overlapped.shown, sequential.shown);
      EXPECT_EQ(overlapped.progress, sequential.progress);
      EXPECT_EQ(overlapped.writer->closed, 1);
      ASSERT_EQ(overlapped.writer->frames.size(), sequential.writer->frames.size());
      int anonymised = 0;
      for (size_t f = 0; f < sequential.writer->frames.size(); ++f) {
        const cv::Mat& frame = sequential.writer->frames[f];
        EXPECT_EQ(cv::norm(overlapped.writer->frames[f], frame, cv::NORM_INF), 0) << "frame " << f;
        // Not a vacuous comparison: the square is gone from the output.
        cv::Mat red;
        cv::inRange(frame, cv::Scalar(0, 0, 250), cv::Scalar(5, 5, 255), red);
        if (cv::countNonZero(red) < 14 * 14) ++anonymised;
      }
      EXPECT_GT(anonymised, 10);
    }
  }
}

// Counts the sized engines asked of it and of its twins (when it makes any).
class SizingEngine : public RedSquareEngine {
 public:
  explicit SizingEngine(bool twins) : twins_(twins) {}
  std::shared_ptr<const DetectionEngine> for_frame(int, int, const std::string&) const override {
    ++sized;
    return shared_from_this();
  }
  std::shared_ptr<const DetectionEngine> twin(int) const override {
    if (!twins_) return nullptr;
    auto made = std::make_shared<SizingEngine>(false);
    made_twins.push_back(made);
    return made;
  }
  mutable std::atomic<int> sized{0};
  mutable std::vector<std::shared_ptr<SizingEngine>> made_twins;  // made before the first frame, on one thread

 private:
  bool twins_;
};

TEST_F(FrameLoopTest, OnlyTheEnginesThatDetectAreSizedForTheFrames) {
  struct Case {
    const char* name;
    int lanes;
    bool twins;
    int engine_sized;
    int twins_made;
  };
  for (const Case& c : {Case{"inline", 0, true, 1, 0}, Case{"one lane", 1, true, 1, 0},
                        Case{"three lanes on twins", 3, true, 0, 3},
                        Case{"three lanes sharing the engine", 3, false, 1, 0}}) {
    SCOPED_TRACE(c.name);
    auto engine = std::make_shared<SizingEngine>(c.twins);
    auto log = std::make_shared<WriterLog>();
    OpenedVideo v = open_video(clip());
    EXPECT_EQ(render_frames(std::move(v.capture), v.orientation(), v.width, v.height, std::make_unique<FakeWriter>(log),
                             engine, Settings{}, nullptr, 30, nullptr, nullptr, std::nullopt, true, nullptr, nullptr, 0.0,
                             testing::on_lanes(c.lanes)),
              30);
    EXPECT_EQ(engine->sized, c.engine_sized);
    ASSERT_EQ(engine->made_twins.size(), static_cast<size_t>(c.twins_made));
    int detected = engine->calls;
    for (const auto& twin : engine->made_twins) {
      EXPECT_EQ(twin->sized, 1);
      detected += twin->calls;
    }
    EXPECT_EQ(detected, 30);
  }
}

TEST_F(FrameLoopTest, EndToEndThroughFfmpeg) {
  // The real writer: every frame of a complete run reaches the file.
  OpenedVideo v = open_video(clip());
  WriterOptions options;
  options.encoders = {{"libx264", {"-preset", "ultrafast"}}};
  const fs::path out = fs::path(dir_->path().toStdString()) / "out.mp4";
  auto writer = open_writer(out, 10.0, v.width, v.height, options);
  ASSERT_EQ(writer->description(), "FFmpeg (libx264)");
  EXPECT_EQ(render_frames(std::move(v.capture), v.orientation(), v.width, v.height, std::move(writer),
                           std::make_shared<RedSquareEngine>(), Settings{}, nullptr, 30, nullptr, nullptr,
                           std::nullopt),
            30);
  std::string frames;
  testing::run_command("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                       "-of csv=p=0 '" + out.string() + "'", &frames);
  EXPECT_EQ(std::atoi(frames.c_str()), 30);

  // A portrait clip stored on its side comes out upright, every frame.
  const fs::path d = dir_->path().toStdString();
  std::string log;
  ASSERT_EQ(testing::run_command("ffmpeg -v error -y -f lavfi -i testsrc2=size=96x64:rate=10 -t 1 -c:v libx264 "
                                 "-pix_fmt yuv420p '" + (d / "side.mp4").string() + "' && ffmpeg -v error -y -i '" +
                                 (d / "side.mp4").string() + "' -metadata:s:v:0 rotate=90 -c copy '" +
                                 (d / "portrait.mp4").string() + "'", &log), 0) << log;
  OpenedVideo p = open_video(d / "portrait.mp4");
  ASSERT_EQ(p.rotation % 180, 90);
  const fs::path upright = d / "upright.mp4";
  EXPECT_EQ(render_frames(std::move(p.capture), p.orientation(), p.width, p.height,
                           open_writer(upright, 10.0, p.width, p.height, options), std::make_shared<RedSquareEngine>(),
                           Settings{}, nullptr, 10, nullptr, nullptr, std::nullopt),
            10);
  testing::run_command("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                       "stream=width,height,nb_read_frames -of csv=p=0 '" + upright.string() + "'", &log);
  EXPECT_EQ(log.substr(0, log.find_last_not_of("\n") + 1), "64,96,10");
}

// A clip of a walking figure that the detector misses in its first two
// frames, in two frames midway and in its last two, and of a second figure
// standing beside its path; exports judged frame by frame by FFmpeg's decoding.
class HeldRegionsExport : public ::testing::Test {
 protected:
  static constexpr int W = 160;
  static constexpr int H = 96;
  static constexpr int FRAMES = 40;
  static constexpr int FIRST = 5;  // the walker is in frames 5..34
  static constexpr int LAST = 34;
  static inline const std::set<int> MISSED = {5, 6, 15, 16, 33, 34};

  static cv::Rect walker(int k) { return {20 + 2 * (k - FIRST), 36, 16, 24}; }
  static cv::Rect standing() { return {110, 30, 16, 24}; }
  static void checker(cv::Mat& frame, const cv::Rect& r) {
    for (int y = 0; y < r.height; ++y)
      for (int x = 0; x < r.width; ++x)
        frame.at<cv::Vec3b>(r.y + y, r.x + x) = ((x / 4 + y / 4) % 2) ? cv::Vec3b(255, 255, 255) : cv::Vec3b(0, 0, 0);
  }

  // Finds the walker (the checked pixels left of the standing figure), except where it is missed.
  class Walker : public DetectionEngine {
   public:
    std::vector<Detection> detect(const cv::Mat& image, double, const ClassFilter&) const override {
      cv::Mat grey;
      cv::cvtColor(image(cv::Rect(0, 0, 100, H)), grey, cv::COLOR_BGR2GRAY);
      cv::Mat mask = cv::abs(grey - 128) > 60;
      if (cv::countNonZero(mask) < 20) return {};
      const cv::Rect r = cv::boundingRect(mask);
      if (MISSED.count((r.x - 20) / 2 + FIRST)) return {};
      return {Detection{1, "person", 0.9, Box{r.x, r.y, r.x + r.width, r.y + r.height}}};
    }
    bool is_ready() const override { return true; }
  };

  static void SetUpTestSuite() {
    set_language("de");
    dir_ = new QTemporaryDir();
    const fs::path d = dir_->path().toStdString();
    for (int k = 0; k < FRAMES; ++k) {
      cv::Mat frame(H, W, CV_8UC3, cv::Scalar::all(128));
      if (k >= FIRST && k <= LAST) checker(frame, walker(k));
      checker(frame, standing());
      char name[32];
      std::snprintf(name, sizeof name, "f%03d.png", k);
      ASSERT_TRUE(cv::imwrite((d / name).string(), frame));
      source_.push_back(frame);
    }
    std::string out;
    ASSERT_EQ(testing::run_command("ffmpeg -v error -y -framerate 10 -i '" + (d / "f%03d.png").string() +
                                   "' -c:v ffv1 -pix_fmt bgr0 '" + clip().string() + "'", &out), 0) << out;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    source_.clear();
  }
  static fs::path clip() { return fs::path(dir_->path().toStdString()) / "walker.mkv"; }
  static WriterOptions lossless() {
    WriterOptions o;
    o.encoders = {{"libx264", {"-preset", "ultrafast", "-qp", "0"}}};
    return o;
  }
  // The export's frames as FFmpeg decodes them.
  static std::vector<cv::Mat> decoded(const fs::path& file) {
    const fs::path raw = file.string() + ".bgr";
    std::string out;
    EXPECT_EQ(testing::run_command("ffmpeg -v error -y -i '" + file.string() + "' -f rawvideo -pix_fmt bgr24 '" +
                                   raw.string() + "'", &out), 0) << out;
    std::vector<cv::Mat> frames;
    FILE* f = std::fopen(raw.string().c_str(), "rb");
    if (!f) return frames;
    for (cv::Mat m(H, W, CV_8UC3); std::fread(m.data, 1, m.total() * 3, f) == m.total() * 3; m = cv::Mat(H, W, CV_8UC3))
      frames.push_back(m);
    std::fclose(f);
    return frames;
  }
  // The least and the most change of any 4 x 4 cell of `r` against the
  // source: covered means every cell changed, visible that none did; the
  // colour conversion of the encoding alone stays within a few levels.
  static std::pair<double, double> cell_changes(const cv::Mat& out, int k, const cv::Rect& r) {
    double least = 1e9, most = 0;
    for (int y = r.y; y < r.y + r.height; y += 4)
      for (int x = r.x; x < r.x + r.width; x += 4) {
        const cv::Rect cell(x, y, 4, 4);
        const double change = cv::norm(out(cell), source_[k](cell), cv::NORM_L1) / (cell.area() * 3);
        least = std::min(least, change);
        most = std::max(most, change);
      }
    return {least, most};
  }
  static double least_change(const cv::Mat& out, int k, const cv::Rect& r) { return cell_changes(out, k, r).first; }
  static double most_change(const cv::Mat& out, int k, const cv::Rect& r) { return cell_changes(out, k, r).second; }
  static constexpr double UNCHANGED = 4.0;

  static inline QTemporaryDir* dir_ = nullptr;
  static inline std::vector<cv::Mat> source_;
};

TEST_F(HeldRegionsExport, TheWalkerIsCoveredInEveryFrameAlsoWhereItIsMissed) {
  Settings head;
  head.person_scope = PERSON_SCOPE_HEAD;
  struct Case {
    const char* name;
    Settings settings;
    int rows;  // of the walker that must be covered, from its top
  };
  for (const Case& c : {Case{"whole person", Settings{}, 24}, Case{"head only", head, 8}}) {
    SCOPED_TRACE(c.name);
    QTemporaryDir out;
    const fs::path target = fs::path(out.path().toStdString()) / "walker.mp4";
    ASSERT_TRUE(process_video_with(clip(), target, std::make_shared<Walker>(), c.settings, nullptr, nullptr,
                                           {}, nullptr, std::nullopt, nullptr, lossless()));
    const std::vector<cv::Mat> frames = decoded(target);
    ASSERT_EQ(frames.size(), static_cast<size_t>(FRAMES));
    for (int k = FIRST; k <= LAST; ++k) {
      SCOPED_TRACE(k);
      cv::Rect r = walker(k);
      r.height = c.rows;
      EXPECT_GT(least_change(frames[k], k, r), 30.0);
    }
    // Nothing else is touched: the standing figure, nobody detects it, and the empty frames.
    for (int k = 0; k < FRAMES; ++k) EXPECT_LT(most_change(frames[k], k, standing()), UNCHANGED) << k;
  }
}

TEST_F(HeldRegionsExport, AKeptPersonBesideAHeldRegionStaysVisible) {
  // The plan follows the walker where the detector found it; the standing
  // figure's track is in doubt in 10..12 and kept visible from 13 on.
  std::vector<std::vector<Entry>> frames(FRAMES);
  for (int k = FIRST; k <= LAST; ++k) {
    if (MISSED.count(k)) continue;
    const cv::Rect r = walker(k);
    frames[k].push_back(Entry{1, {double(r.x), double(r.y), double(r.br().x), double(r.br().y)}, 1, "person"});
  }
  const cv::Rect s = standing();
  for (int k = 10; k < FRAMES; ++k) {
    frames[k].push_back(Entry{k <= 12 ? 2 : 3, {double(s.x), double(s.y), double(s.br().x), double(s.br().y)}, 2,
                              "person"});
  }
  const Plan plan = make_plan(std::move(frames), {3});
  QTemporaryDir out;
  const fs::path target = fs::path(out.path().toStdString()) / "kept.mp4";
  OpenedVideo v = open_video(clip());
  ASSERT_EQ(render_frames(std::move(v.capture), v.orientation(), v.width, v.height,
                           open_writer(target, 10.0, W, H, lossless()), std::make_shared<NullEngine>(), Settings{},
                           nullptr, FRAMES, nullptr, &plan, std::nullopt, true, nullptr, nullptr, 10.0),
            FRAMES);
  const std::vector<cv::Mat> decoded_frames = decoded(target);
  ASSERT_EQ(decoded_frames.size(), static_cast<size_t>(FRAMES));
  for (int k = 0; k < FRAMES; ++k) {
    SCOPED_TRACE(k);
    if (k >= FIRST && k <= LAST) {
      EXPECT_GT(least_change(decoded_frames[k], k, walker(k)), 30.0);
    }
    // Held before its doubt and covered in it; from 13 on the kept person's own.
    if (k >= 5 && k <= 12) {
      EXPECT_GT(least_change(decoded_frames[k], k, s), 30.0);
    } else {
      EXPECT_LT(most_change(decoded_frames[k], k, s), UNCHANGED);
    }
  }
}

// A range exported alone gives each of its frames as the export of the whole
// video gives it, also where a square found only beyond the range's ends is
// missed inside it: the frame memory, the tracker and the hold see the
// frames beyond both ends. Judged by FFmpeg's decoding of both exports.
TEST(RangeExport, EveryFrameIsTheWholeExportsFrame) {
  constexpr int W = 96;
  constexpr int H = 64;
  constexpr int FRAMES = 60;  // at 10 fps: regions held 5 frames each way
  Settings head;
  head.person_scope = PERSON_SCOPE_HEAD;
  struct Case {
    const char* name;
    FrameRange range;
    int shown_from, shown_to;  // the square is in these frames...
    int seen_from, seen_to;    // ...and found only in these
    int speed = 1;             // pixels a frame to the right
    Settings settings{};
  };
  const std::vector<Case> cases = {
      {"found up to the range's start", {20, 45}, 8, 30, 8, 19},
      {"found up to the start, moving fast", {20, 45}, 8, 30, 8, 19, 3},
      {"found from just after the range's end", {10, 34}, 15, 50, 35, 50},
      {"found from just after the end, head only", {10, 34}, 15, 50, 35, 50, 1, head},
      {"found on both sides only", {20, 40}, 12, 48, 12, 19},
      {"range at the video's start", {0, 12}, 0, 40, 13, 40},
      {"range at the video's end", {50, 59}, 20, 59, 20, 49, 1, head},
  };
  QTemporaryDir dir;
  const fs::path d = dir.path().toStdString();
  WriterOptions lossless;
  lossless.encoders = {{"libx264", {"-preset", "ultrafast", "-qp", "0"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Noise, a dark red square where it is missed, a pure red one where the detector finds it.
    cv::RNG rng(7);
    std::vector<cv::Mat> source;
    for (int k = 0; k < FRAMES; ++k) {
      cv::Mat frame(H, W, CV_8UC3);
      rng.fill(frame, cv::RNG::UNIFORM, 40, 160);
      if (k >= c.shown_from && k <= c.shown_to) {
        const bool seen = k >= c.seen_from && k <= c.seen_to;
        cv::rectangle(frame, cv::Rect(4 + c.speed * (k - c.shown_from) % 70, 26, 12, 12),
                      seen ? cv::Scalar(0, 0, 255) : cv::Scalar(0, 0, 120), cv::FILLED);
      }
      char name[32];
      std::snprintf(name, sizeof name, "f%03d.png", k);
      ASSERT_TRUE(cv::imwrite((d / name).string(), frame));
      source.push_back(frame);
    }
    const fs::path clip = d / "clip.mkv";
    testing::checked_run("ffmpeg -v error -y -framerate 10 -i " + testing::quoted(d / "f%03d.png") +
                         " -c:v ffv1 -pix_fmt bgr0 " + testing::quoted(clip));
    const fs::path whole = d / "whole.mp4";
    const fs::path part = d / "range.mp4";
    fs::remove(whole);
    fs::remove(part);
    ASSERT_TRUE(process_video_with(clip, whole, std::make_shared<RedSquareEngine>(), c.settings, nullptr,
                                           nullptr, {}, nullptr, std::nullopt, nullptr, lossless));
    ASSERT_TRUE(process_video_with(clip, part, std::make_shared<RedSquareEngine>(), c.settings, nullptr,
                                           nullptr, {}, nullptr, c.range, nullptr, lossless));
    const std::vector<cv::Mat> all = testing::decoded_frames(whole, W, H, d / "whole.bgr");
    const std::vector<cv::Mat> cut = testing::decoded_frames(part, W, H, d / "range.bgr");
    ASSERT_EQ(all.size(), static_cast<size_t>(FRAMES));
    ASSERT_EQ(cut.size(), static_cast<size_t>(c.range.last - c.range.first + 1));
    // The case is one where the whole export covers a missed square inside the range.
    int covered_missed = 0;
    for (long long k = c.range.first; k <= c.range.last; ++k) {
      const long long i = k - c.range.first;
      EXPECT_LE(cv::norm(cut[static_cast<size_t>(i)], all[static_cast<size_t>(k)], cv::NORM_INF), 1.0) << "frame " << k;
      const bool missed = k >= c.shown_from && k <= c.shown_to && !(k >= c.seen_from && k <= c.seen_to);
      if (missed && cv::norm(all[static_cast<size_t>(k)], source[static_cast<size_t>(k)], cv::NORM_INF) > 40) {
        ++covered_missed;
      }
    }
    EXPECT_GT(covered_missed, 0);
  }
}

TEST(FrameLoopReal, ShortRangeOfAStreetVideo) {
  VANDRELL_REQUIRE_SHARED(video, "testdata/videos/vtest.avi");
  QTemporaryDir tmp;
  OpenedVideo v = open_video(video);
  const long long total = v.capture->frame_count();
  const auto range = clamp_range(std::optional<FrameRange>(FrameRange{40, 59}), total);
  ASSERT_EQ(range, (FrameRange{40, 59}));
  const fs::path out = fs::path(tmp.path().toStdString()) / "street.mp4";
  WriterOptions options;
  options.encoders = {{"libx264", {"-preset", "ultrafast"}}};
  MaskSet masks;
  masks.rects.push_back({0.1, 0.1, 0.3, 0.3});
  EXPECT_EQ(render_frames(std::move(v.capture), v.orientation(), v.width, v.height,
                           open_writer(out, 10.0, v.width, v.height, options), std::make_shared<RedSquareEngine>(),
                           Settings{}, nullptr, 20, &masks, nullptr, range),
            20);
  std::string text;
  testing::run_command("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                       "stream=nb_read_frames,width,height -of csv=p=0 '" + out.string() + "'", &text);
  EXPECT_EQ(text.substr(0, text.find_last_not_of("\n") + 1), "768,576,20");
}

class NothingFound : public DetectionEngine {
 public:
  std::vector<Detection> detect(const cv::Mat&, double, const ClassFilter&) const override { return {}; }
  bool is_ready() const override { return true; }
};

TEST(FrameLoopReal, NoBoxBesideAFollowedPersonsDetectionsIsLeftUnchanged) {
  VANDRELL_REQUIRE_SHARED(video, "testdata/videos/vtest.avi");
  VANDRELL_REQUIRE_SHARED(models, "models/yolox");
  constexpr int FRAMES = 60;  // the first 6 s
  constexpr int BESIDE = 3;   // frames before the first, after the last detection and in gaps
  const Settings settings;
  const auto engine = create_engine(EngineOptions{}, models.parent_path()).engine;
  QTemporaryDir tmp;
  const fs::path d = tmp.path().toStdString();
  WriterOptions lossless;
  lossless.encoders = {{"libx264", {"-preset", "ultrafast", "-qp", "0"}}};
  ASSERT_TRUE(process_video_with(video, d / "street.mp4", engine, settings, nullptr, nullptr, {}, nullptr,
                                         FrameRange{0, FRAMES - 1}, nullptr, lossless));
  // The same pipeline with nothing found: what an untouched pixel becomes.
  ASSERT_TRUE(process_video_with(video, d / "plain.mp4", std::make_shared<NothingFound>(), settings, nullptr,
                                         nullptr, {}, nullptr, FrameRange{0, FRAMES - 1}, nullptr, lossless));

  // The persons as the export's detection finds them, followed by the box tracker.
  OpenedVideo v = open_video(video);
  const auto sized = engine->for_frame(v.width, v.height, settings.quality.toStdString());
  exemption::RegionTracker tracker(FRAME_MEMORY);
  std::map<int, std::map<int, Box>> tracks;  // track -> frame -> detected box
  cv::Mat frame;
  for (int k = 0; k < FRAMES && v.capture->read(frame); ++k) {
    std::vector<exemption::ClassBox> boxes;
    for (const Detection& det : detect_whole_and_tiles(frame, *sized, *engine, detection_tiles(v.width, v.height, settings),
                                                       settings.confidence_threshold, std::set<std::string>{"person"}))
      boxes.emplace_back(det.class_name, BoxF(det.bbox));
    for (const exemption::Tracked& t : tracker.update(boxes))
      if (t.missed == 0) tracks[t.id][k] = clamp_box(t.box, v.width, v.height);
  }

  // Both exports as FFmpeg decodes them.
  const auto decode = [&](const fs::path& file, const char* name) {
    const fs::path raw = d / name;
    std::string out;
    EXPECT_EQ(testing::run_command("ffmpeg -v error -y -i '" + file.string() + "' -frames:v " +
                                   std::to_string(FRAMES) + " -f rawvideo -pix_fmt bgr24 '" + raw.string() + "'",
                                   &out), 0) << out;
    std::vector<cv::Mat> frames;
    FILE* f = std::fopen(raw.string().c_str(), "rb");
    if (!f) return frames;
    for (cv::Mat m(v.height, v.width, CV_8UC3); std::fread(m.data, 1, m.total() * 3, f) == m.total() * 3;
         m = cv::Mat(v.height, v.width, CV_8UC3))
      frames.push_back(m);
    std::fclose(f);
    return frames;
  };
  const std::vector<cv::Mat> exported = decode(d / "street.mp4", "export.bgr");
  const std::vector<cv::Mat> plain = decode(d / "plain.mp4", "plain.bgr");
  ASSERT_EQ(exported.size(), static_cast<size_t>(FRAMES));
  ASSERT_EQ(plain.size(), static_cast<size_t>(FRAMES));

  // Each box beside a track's detections, where the nearest detection was:
  // every quarter of it must differ from the export that anonymised nothing.
  int looked_at = 0;
  for (const auto& [id, seen] : tracks) {
    for (int k = std::max(0, seen.begin()->first - BESIDE); k <= std::min(FRAMES - 1, seen.rbegin()->first + BESIDE);
         ++k) {
      if (seen.count(k)) continue;
      const auto after = seen.lower_bound(k);
      const bool gap = after != seen.end() && after != seen.begin();
      if (gap && after->first - std::prev(after)->first - 1 > 2 * BESIDE) continue;
      int nearest = after == seen.end() ? std::prev(after)->first : after->first;
      if (after != seen.begin() && after != seen.end() && k - std::prev(after)->first < after->first - k)
        nearest = std::prev(after)->first;
      const Box& b = seen.at(nearest);
      SCOPED_TRACE("track " + std::to_string(id) + ", frame " + std::to_string(k) + " beside " +
                   std::to_string(nearest));
      ++looked_at;
      const int hw = b.width() / 2;
      const int hh = b.height() / 2;
      for (const cv::Rect q : {cv::Rect(b.x1, b.y1, hw, hh), cv::Rect(b.x1 + hw, b.y1, hw, hh),
                               cv::Rect(b.x1, b.y1 + hh, hw, hh), cv::Rect(b.x1 + hw, b.y1 + hh, hw, hh)}) {
        if (q.area() == 0) continue;
        const double changed = cv::norm(exported[k](q), plain[k](q), cv::NORM_L1) / (q.area() * 3.0);
        // Untouched pixels come out of the lossless pipeline as they do here.
        EXPECT_GT(changed, 1.0) << "box " << b.x1 << "," << b.y1 << "," << b.x2 << "," << b.y2;
      }
    }
  }
  EXPECT_GT(looked_at, 10);  // the clip has persons that come, go and are missed
}

}  // namespace
}  // namespace vandrell
