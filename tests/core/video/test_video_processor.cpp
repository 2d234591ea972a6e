/*
 * Runs the video pipeline first in pieces, then as a frame loop and an analysis pass, and last as
 * whole exports whose files are read back with ffprobe or decoded and compared pixel by pixel.
 * Scripted captures, engines and writers stand at the ends of the pipeline. Because the loop takes
 * ownership of capture and writer, these report into shared logs that outlive them. The fixtures
 * make their clips once per suite in a static temporary folder, so that folder has to exist before
 * a clip path is asked for. Several tests compare a run on detection lanes with the same run
 * inline, which serves as the reference.
 */
#include "video/video_processor.h"

#include "services/export_paths.h"
#include "media/ffmpeg.h"
#include "anonymise/head_mode.h"
#include "services/i18n.h"
#include "video/video_open.h"
#include "video/video_preview.h"
#include "support/test_support.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

namespace vandrell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using detail::FrameItem;
using detail::FrameQueue;
using exemption::Entry;
using exemption::Plan;

// ---------------------------------------------------------------- fakes

// Finds one pure red square (the "person") in a frame; counts its calls.
class RedSquareEngine : public DetectionEngine {
 public:
  // Matches pixels with blue and green up to 80 and red from 200, and gives nothing below 20
  // matches. The box is the bounding rectangle of the matches with exclusive right and lower
  // edges: a square at x = 40 and 16 wide gives x1 = 40 and x2 = 56.
  std::vector<Detection> detect(const cv::Mat& image, double, const ClassFilter& classes) const override {
    // Counted before the class filter, so a call that returns nothing still shows up in the tests
    // that expect a certain number of calls.
    ++calls;
    if (classes && !classes->count("person")) return {};
    cv::Mat mask;
    cv::inRange(image, cv::Scalar(0, 0, 200), cv::Scalar(80, 80, 255), mask);
    if (cv::countNonZero(mask) < 20) return {};
    const cv::Rect r = cv::boundingRect(mask);
    return {Detection{1, "person", 0.99, Box{r.x, r.y, r.x + r.width, r.y + r.height}}};
  }
  bool is_ready() const override { return true; }
  // Mutable because detect is const, atomic because lanes without twins share one engine and call
  // it from several threads.
  mutable std::atomic<int> calls{0};
};

// A capture of `frames` frames, each filled with its own number; it may fail
// at one read. It writes into the buffer it is given, as decoders do.
struct CaptureLog {
  // Read and changed through a shared_ptr, so a test can still look at it after the frame loop has
  // taken and destroyed the capture.
  std::atomic<bool> released{false};
  std::atomic<int> reads{0};
  // Stays at -1 until set() is called, which tells a capture that was not sought from one that was
  // sought to frame 0.
  double position = -1;
};
// A type of its own, so that a test can tell the capture's exception, handed on unchanged, from
// one the pipeline made or wrapped.
struct ReadFailure : std::runtime_error {
  ReadFailure() : std::runtime_error("decoder broke") {}
};
class FakeCapture : public cv::VideoCapture {
 public:
  // Reads count from 0, so fail_at = 2 fails at the third read, and the default of -1 matches no
  // read.
  FakeCapture(int frames, cv::Size size, std::shared_ptr<CaptureLog> log, int fail_at = -1)
      : frames_(frames), size_(size), fail_at_(fail_at), log_(std::move(log)) {}
  bool read(cv::OutputArray out) override {
    // Takes the number before the increase, and also counts reads that fail or lie past the end.
    // With 3 frames, reads 0 to 2 deliver and read 3 returns false.
    const int n = log_->reads++;
    if (n == fail_at_) throw ReadFailure();
    if (n >= frames_) return false;
    // create() keeps the buffer when size and type already match. A caller that passes the same
    // Mat twice therefore gets its earlier frame overwritten, which is what the reader test relies
    // on to notice shared pixels.
    out.create(size_, CV_8UC3);
    out.getMat().setTo(cv::Scalar::all(n % 256));
    return true;
  }
  // Follows the released flag, so the capture counts as open until release() is called.
  bool isOpened() const override { return !log_->released; }
  void release() override { log_->released = true; }
  bool set(int, double value) override {
    log_->position = value;
    return true;
  }
  double get(int) const override { return 0.0; }

 private:
  int frames_;
  cv::Size size_;
  int fail_at_;
  std::shared_ptr<CaptureLog> log_;
};

// Keeps what it is given; may fail at a frame or when closing.
struct WriterLog {
  // Guards the list of frames while write() runs. The tests read the log without it, once the loop
  // or the writer call has ended.
  std::mutex mutex;
  std::vector<cv::Mat> frames;
  int closed = 0;
  int aborted = 0;
};
class FakeWriter : public FrameWriter {
 public:
  explicit FakeWriter(std::shared_ptr<WriterLog> log, int fail_at = -1, bool fail_close = false)
      : log_(std::move(log)), fail_at_(fail_at), fail_close_(fail_close) {}
  std::string description() const override { return "fake"; }
  // Compares the number of frames kept so far with fail_at, so the frame with that number is the
  // one refused: fail_at = 2 keeps frames 0 and 1 and throws on the third.
  void write(const cv::Mat& frame) override {
    std::lock_guard lock(log_->mutex);
    if (static_cast<int>(log_->frames.size()) == fail_at_) throw VideoEncodeError("disk full");
    // Copying a Mat shares its pixels. The clone keeps the recorded frame as it was at this
    // moment, even if the pipeline goes on using the buffer.
    log_->frames.push_back(frame.clone());
  }
  void close() override {
    // Counted before the throw, so a close that fails still counts as a close. The outcome tests
    // need this to show that such a writer is not aborted as well.
    ++log_->closed;
    if (fail_close_) throw VideoEncodeError("FFmpeg endete mit 1");
  }
  void abort() override { ++log_->aborted; }

 private:
  std::shared_ptr<WriterLog> log_;
  int fail_at_;
  bool fail_close_;
};

// ------------------------------------------------------- records and limits

TEST(PipelineRecords, ClampRange) {
  using R = std::optional<FrameRange>;
  // The bounds are doubles because this overload takes unrounded positions; total is the number of
  // frames, with 0 or less for an unknown length.
  struct Case {
    double first, last;
    long long total;
    R expected;
  };
  // A range that covers the whole video comes back as no range: 0..99 of 100, and also 0..500,
  // whose end is first brought down to 99. Fractions are cut off (2.7..10.9 gives 2..10), a
  // reversed range shrinks to its first frame (5..3 gives 5..5), and one past the end gives the
  // last frame (99..99). With an unknown length there is no upper bound and 0..99 stays a range.
  // 1e300 does not fit a long long, yet has to count as an end past the last frame.
  const std::vector<Case> cases = {
      {-10, 50, 100, FrameRange{0, 50}}, {0, 99, 100, std::nullopt},     {0, 500, 100, std::nullopt},
      {0, 98, 100, FrameRange{0, 98}},   {1, 99, 100, FrameRange{1, 99}}, {5, 3, 100, FrameRange{5, 5}},
      {150, 200, 100, FrameRange{99, 99}}, {2.7, 10.9, 100, FrameRange{2, 10}}, {0, 50, 0, FrameRange{0, 50}},
      {0, 99, 0, FrameRange{0, 99}},     {-5, -10, 0, FrameRange{0, 0}},   {-5, -10, -3, FrameRange{0, 0}},
      {0, 1e300, 100, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last) + " of " + std::to_string(c.total));
    EXPECT_EQ(clamp_range(std::make_optional(std::make_pair(c.first, c.last)), c.total), c.expected);
  }
  EXPECT_EQ(clamp_range(std::optional<FrameRange>(), 100), std::nullopt);
  // NaN compares false with every number, so clamping could give it no place; it has to be
  // refused.
  EXPECT_THROW(clamp_range(std::make_optional(std::make_pair(std::nan(""), 3.0)), 100), std::invalid_argument);
}

// At three bytes a pixel a 3840x2160 frame takes about 24.9 MB, so 4 of them hold about 100 MB;
// 5760x2880 takes twice that and gets 2. Smaller frames stop at 8, an unknown size of 0x0 gets 8
// too, and 7680x4320 still gets 2, so that reading and processing can overlap.
TEST(PipelineRecords, QueueCapacityFollowsTheMemoryBudget) {
  struct Case {
    int w, h;
    size_t expected;
  };
  for (const Case c : {Case{1280, 720, 8}, Case{1920, 1080, 8}, Case{2560, 1440, 8}, Case{3840, 2160, 4},
                       Case{5760, 2880, 2}, Case{7680, 4320, 2}, Case{0, 0, 8}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(detail::queue_capacity(c.w, c.h), c.expected);
  }
}

// The signature decides whether a stored analysis fits the current settings. If it missed a real
// change, results of another threshold or quality would be reused; if it reacted to rounding noise
// or to the choice of classes, a fitting analysis would be made again.
TEST(PipelineRecords, SignatureIgnoresClassesAndTinyThresholdNoise) {
  Settings a;
  Settings b;
  // The double just above 0.3, as 0.1 + 0.2 gives it. It has to end up in the same signature as
  // the default threshold, while 0.31 has to differ.
  b.confidence_threshold = 0.30000000000000004;
  b.anonymize_vehicle = false;
  EXPECT_EQ(analysis_signature(a), analysis_signature(b));
  b.confidence_threshold = 0.31;
  EXPECT_NE(analysis_signature(a), analysis_signature(b));
  // Back to equal settings, so that the next difference comes from the quality alone.
  b = a;
  b.quality = "fast";
  EXPECT_NE(analysis_signature(a), analysis_signature(b));
}

// Gives no look for a box. It is enough where a test needs an analyzer just for its frame numbers
// and times.
class NoReid : public exemption::Reidentifier {
 public:
  std::optional<exemption::Feature> vector(const cv::Mat&, const BoxF&) override { return std::nullopt; }
};

TEST(PipelineRecords, AnalysisCoversFrameCountAndTime) {
  auto analyzer = std::make_shared<exemption::ExemptionAnalyzer>(std::make_shared<NoReid>(), 25.0);
  const cv::Mat frame(8, 8, CV_8UC3, cv::Scalar::all(0));
  // A skipped frame still takes a place. The first frame added below is therefore number 100, and
  // the count ends at 150 although 50 frames were looked at.
  for (int i = 0; i < 100; ++i) analyzer->skip(i / 25.0);
  for (int i = 100; i < 150; ++i) analyzer->add(i / 25.0, {}, frame);
  const VideoAnalysis ranged{analyzer, 25.0, 8, 8, analysis_signature(Settings{}), FrameRange{100, 200}};
  EXPECT_EQ(ranged.frame_count(), 150);
  EXPECT_DOUBLE_EQ(ranged.frame_time(50), 2.0);
  // The record carries 30 fps while its analyzer was made with 25. The time follows the record: 45
  // / 30 = 1.5 s, where 25 fps would give 1.8 s.
  const VideoAnalysis whole{analyzer, 30.0, 8, 8, analysis_signature(Settings{}), std::nullopt};
  EXPECT_DOUBLE_EQ(whole.frame_time(45), 1.5);
  // Asking for no range means the whole video, which the analysis of 100..200 does not cover. Both
  // ends have to lie inside: 90..150 starts too early, and 150..201 ends one frame too late.
  struct Case {
    std::optional<FrameRange> asked;
    bool whole, ranged;
  };
  for (const Case c : {Case{FrameRange{10, 20}, true, false}, Case{std::nullopt, true, false},
                       Case{FrameRange{100, 200}, true, true}, Case{FrameRange{120, 150}, true, true},
                       Case{FrameRange{90, 150}, true, false}, Case{FrameRange{150, 201}, true, false}}) {
    SCOPED_TRACE(c.asked ? std::to_string(c.asked->first) : "none");
    EXPECT_EQ(whole.covers(c.asked), c.whole);
    EXPECT_EQ(ranged.covers(c.asked), c.ranged);
  }
}

// ------------------------------------------------------------ plan frames

TEST(PlanFrame, PixelBoxRoundsOutwardAndStaysInside) {
  // Left and upper edges are rounded down, right and lower ones up: 50.1..100.05 becomes 50..101.
  // At least one pixel remains, so 2000..2100 in a width of 1920 gives 1919..1920, and the
  // reversed 30..10 gives 30..31. A NaN edge goes to the border of the image, making the box
  // larger instead of losing it.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    BoxF box;
    int w, h;
    Box expected;
  };
  for (const Case& c : {Case{{-3.5, 10.2, 5000.0, 10.4}, 1920, 1080, {0, 10, 1920, 11}},
                        Case{{2000.0, 0.0, 2100.0, 10.0}, 1920, 1080, {1919, 0, 1920, 10}},
                        Case{{10, 20, 30, 40}, 100, 100, {10, 20, 30, 40}},
                        Case{{50.1, 25.35, 100.05, 75.0}, 960, 540, {50, 25, 101, 75}},
                        Case{{30, 30, 10, 10}, 100, 100, {30, 30, 31, 31}},
                        Case{{nan, 5, nan, 1e300}, 100, 50, {0, 5, 100, 50}}}) {
    SCOPED_TRACE(c.box.x1);
    EXPECT_EQ(detail::pixel_box(c.box, c.w, c.h), c.expected);
  }
}

// The position in frames is the frame number. The numbers in exempt are matched with the first
// number of an Entry and not with its track: an Entry{2, ..., 4, "vehicle"} is exempt through the
// 2, although the tests see it as track 4.
Plan make_plan(std::vector<std::vector<Entry>> frames, std::set<int> exempt) {
  Plan p;
  p.frames = std::make_shared<exemption::Frames>(std::move(frames));
  p.exempt = std::move(exempt);
  return p;
}

TEST(PlanFrame, HeadsOfPersonsAndWholeOtherClasses) {
  const cv::Mat frame(200, 400, CV_8UC3, cv::Scalar::all(0));
  // A (not exempt), B and C (exempt), an exempt and a plain vehicle, a bike switched off.
  const Plan plan = make_plan({{Entry{1, {10, 10, 60, 190}, 1, "person"}, Entry{2, {100, 10, 150, 190}, 2, "person"},
                                Entry{3, {200, 10, 250, 190}, 3, "person"}, Entry{2, {300, 100, 390, 150}, 4, "vehicle"},
                                Entry{5, {300, 10, 390, 60}, 5, "vehicle"}, Entry{6, {0, 0, 5, 5}, 6, "bike"}},
                               {}},
                              {2, 3});
  const std::set<std::string> enabled = {"person", "vehicle"};
  // The null pointer stands for no face detector, so the heads are worked out from the person
  // boxes. The first list is to be anonymised, the second to stay visible. The bike, whose class
  // is not enabled, has to appear in neither.
  const auto [blur, free] = plan_frame_heads(frame, plan, 0, enabled, nullptr, 0.3);
  // To blur: the plain vehicle (plan order), then A's head.
  ASSERT_EQ(blur.size(), 2u);
  EXPECT_EQ(blur[0].first.class_name, "vehicle");
  EXPECT_EQ(blur[0].second->track, 5);
  // This detection is made from a plan entry and not by a detector; it is expected with class
  // number 0 and full confidence.
  EXPECT_EQ(blur[0].first.class_id, 0);
  EXPECT_EQ(blur[0].first.confidence, 1.0);
  EXPECT_EQ(blur[1].first.class_name, "head");
  EXPECT_EQ(blur[1].second->track, 1);
  // The person's box runs from y = 10 to 190. A lower edge of at most 100 means that no more than
  // its upper half is taken as the head.
  EXPECT_LE(blur[1].first.bbox.y2, 100);  // a head, not the whole person
  // Free: the exempt vehicle, then the heads of B and C in order.
  ASSERT_EQ(free.size(), 3u);
  EXPECT_EQ(free[0].second->track, 4);
  EXPECT_EQ(free[1].second->track, 2);
  EXPECT_EQ(free[2].second->track, 3);
  // An empty frame gives nothing here (no face search without a face detector).
  const auto empty = plan_frame_heads(frame, plan, 1, enabled, nullptr, 0.3);
  EXPECT_TRUE(empty.first.empty() && empty.second.empty());
  // Without "person" no person reaches the head split.
  EXPECT_EQ(plan_frame_heads(frame, plan, 0, {"vehicle"}, nullptr, 0.3).first.size(), 1u);
  // Scaled to a preview of half the size.
  const auto half = plan_frame_heads(cv::Mat(100, 200, CV_8UC3), plan, 0, {"vehicle"}, nullptr, 0.3, {0.5, 0.5});
  // Track 5 has the box {300, 10, 390, 60} in the video; both factors of 0.5 turn it into {150, 5,
  // 195, 30} in the 200 x 100 preview.
  EXPECT_EQ(half.first[0].first.bbox, (Box{150, 5, 195, 30}));
  // The plan has the frames 0 and 1. A number outside has to throw, because an empty answer would
  // look like a frame with nothing to anonymise.
  EXPECT_THROW(plan_frame_heads(frame, plan, 2, enabled, nullptr, 0.3), std::out_of_range);
  EXPECT_THROW(plan_frame_heads(frame, plan, -1, enabled, nullptr, 0.3), std::out_of_range);
}

// Answers a search over the full frame with the scripted list and a search inside a box with
// nothing, so the test alone decides which faces there are.
struct ScriptedFaces : FaceSource {
  std::vector<ScoredFace> full;
  std::vector<ScoredFace> detect_scored(const cv::Mat&) override { return full; }
  std::vector<Box> detect_in_box(const cv::Mat&, const BoxF&) override { return {}; }
  double full_pass_scale(const cv::Mat&) const override { return 1.0; }
};

// An exempt person frees one face. A further face inside that person's box belongs to somebody
// else and has to be anonymised, as does a face outside the person boxes.
TEST(PlanFrame, ExemptPersonKeepsOneFaceEverythingElseIsAnonymised) {
  const cv::Mat frame(1000, 1000, CV_8UC3, cv::Scalar::all(0));
  const Plan plan = make_plan({{Entry{1, {100, 100, 300, 500}, 1, "person"}, Entry{2, {600, 100, 800, 500}, 2, "person"}}},
                              {2});
  ScriptedFaces faces;
  // Lies inside the box of person 1, so the head made from it has to carry that entry.
  const Box a_face{180, 130, 220, 180};
  const Box b_face{680, 130, 720, 180};
  const Box behind_b{620, 250, 650, 290};  // someone looking over B's shoulder
  const Box lone{900, 800, 940, 850};      // a face without a person
  faces.full = {{a_face, 0.95}, {b_face, 0.95}, {behind_b, 0.95}, {lone, 0.95}};
  const auto [blur, free] = plan_frame_heads(frame, plan, 0, {"person"}, &faces, 0.3);
  ASSERT_EQ(free.size(), 1u);
  EXPECT_EQ(free[0].second->track, 2);
  // The freed head is built from the face that was found and not from the person's box, so it is
  // compared with head_from_face of the same face.
  EXPECT_EQ(free[0].first.bbox, head_from_face(b_face, 1000, 1000));
  // Finds a face's head among the areas to anonymise by its exact box. It gives the track of the
  // person it belongs to, -1 for an area without a person, and nullopt if that head is not
  // anonymised.
  auto owner_of = [&](const Box& face) -> std::optional<int> {
    const Box head = head_from_face(face, 1000, 1000);
    for (const auto& [d, entry] : blur) {
      if (d.bbox == head) return entry ? entry->track : -1;
    }
    return std::nullopt;
  };
  EXPECT_EQ(owner_of(a_face), 1);
  // The box of exempt person 2 contains this face, yet it has to be anonymised and must not be
  // credited to that person.
  EXPECT_EQ(owner_of(behind_b), -1);
  EXPECT_EQ(owner_of(lone), -1);
  EXPECT_EQ(owner_of(b_face), std::nullopt);
  // Together with the owners checked above this shuts out extra areas: the three are the head of
  // person 1, the face behind person 2 and the lone face.
  EXPECT_EQ(blur.size(), 3u);
}

// ------------------------------------------------------- queues and threads

TEST(FrameThreads, QueueOperationsLookAtTheStop) {
  // Room for two and one item inside: the second put could go ahead and the get could be served.
  // Both have to give way to the stop, and the unchanged size of 1 shows that neither touched the
  // queue.
  FrameQueue q(2);
  StopSignal stop;
  EXPECT_TRUE(detail::put(q, FrameItem{cv::Mat(1, 1, CV_8UC3), false}, stop));
  stop.set();
  EXPECT_FALSE(detail::put(q, FrameItem{cv::Mat(1, 1, CV_8UC3), false}, stop));  // room, but stopped
  // A stopped get answers with an end item, so a consumer leaves its loop in the same way as at
  // the end of the stream.
  EXPECT_TRUE(detail::get(q, stop).end);                                         // waiting, but stopped
  EXPECT_EQ(q.size(), 1u);

  // A full queue nobody empties: put retries until the stop arrives.
  FrameQueue full(1);
  StopSignal later;
  ASSERT_TRUE(detail::put(full, FrameItem{cv::Mat(1, 1, CV_8UC3), false}, later));
  // Sets the stop from another thread, because the put below keeps this one busy until then.
  std::thread setter([&] {
    std::this_thread::sleep_for(250ms);
    later.set();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(detail::put(full, FrameItem{cv::Mat(1, 1, CV_8UC3), false}, later));
  const auto waited = std::chrono::steady_clock::now() - start;
  setter.join();
  // The lower bound shows that put waited instead of giving up at once. It lies below the 250 ms
  // of sleep because the clock starts after the thread does. The upper bound shows that a waiting
  // put notices the stop soon.
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 1s);
}

// A timeout of 0 ms makes get return nothing as soon as the queue is empty. That is meant for
// queues whose producer has finished; with one still running, items could be missed.
std::vector<FrameItem> drain(FrameQueue& q) {
  std::vector<FrameItem> items;
  while (auto item = q.get(0ms)) items.push_back(std::move(*item));
  return items;
}

TEST(FrameThreads, ReaderDeliversFreshUprightFramesThenTheEnd) {
  struct Case {
    const char* name;
    int frames;
    std::optional<long long> limit;
    bool stopped;
    int fail_at;
    int rotation;
    size_t expected_frames;
    bool expect_end;
    bool expect_error;
  };
  // fail_at = 2 is the third read, so two frames come through, followed by the end item and a
  // recorded error. A failed reader still has to send the end, or its consumer would go on
  // waiting. The case that was stopped beforehand is the one without an end item.
  const std::vector<Case> cases = {
      {"whole", 5, std::nullopt, false, -1, 0, 5, true, false},
      {"limit 1", 5, 1, false, -1, 0, 1, true, false},
      {"shorter than limit", 3, 10, false, -1, 0, 3, true, false},
      {"no first frame", 0, std::nullopt, false, -1, 0, 0, true, false},
      {"stopped before", 5, std::nullopt, true, -1, 0, 0, false, false},
      {"fails at the third", 5, std::nullopt, false, 2, 0, 2, true, true},
      {"turned", 2, std::nullopt, false, -1, 90, 2, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<CaptureLog>();
    FakeCapture cap(c.frames, {6, 4}, log, c.fail_at);
    // The largest case gives 5 frames and the end, 6 items. With room for 16 the reader can run on
    // this thread without a consumer and not block.
    FrameQueue q(16);
    StopSignal stop;
    if (c.stopped) stop.set();
    detail::ErrorList errors;
    detail::read_frames(cap, c.rotation, q, stop, errors, c.limit);
    const auto items = drain(q);
    // The end item is in the queue too and is taken off the count: the whole clip gives 6 items
    // for 5 frames.
    const size_t frames = items.size() - (c.expect_end ? 1 : 0);
    ASSERT_EQ(frames, c.expected_frames);
    // Without an end item the queue is empty in the stopped case, and back() on an empty vector is
    // undefined.
    if (c.expect_end) {
      EXPECT_TRUE(items.back().end);
    }
    EXPECT_EQ(!errors.empty(), c.expect_error);
    for (size_t i = 0; i < frames; ++i) {
      // Every frame keeps its own pixels although the capture reuses what it is given.
      EXPECT_EQ(items[i].frame.at<cv::Vec3b>(0, 0)[0], i);
      // A quarter turn swaps the sides: 6 wide and 4 high becomes 4 wide and 6 high.
      EXPECT_EQ(items[i].frame.size(), c.rotation == 90 ? cv::Size(4, 6) : cv::Size(6, 4));
    }
    if (c.expect_error) {
      // The error list keeps exception pointers, so the first failure can be thrown again here
      // with its own type.
      EXPECT_THROW(std::rethrow_exception(errors.entries().front()), ReadFailure);
    }
    EXPECT_FALSE(log->released);  // the caller releases it
  }
}

TEST(FrameThreads, WriterStopsAndRecordsItsFailure) {
  auto log = std::make_shared<WriterLog>();
  FakeWriter writer(log, 2);
  FrameQueue q(8);
  StopSignal stop;
  detail::ErrorList errors;
  // No end item is queued. The writer call below has to come back because of its failure on the
  // third frame and not because the stream ends.
  for (int i = 0; i < 5; ++i) detail::put(q, FrameItem{cv::Mat(2, 2, CV_8UC3), false}, stop);
  detail::write_frames(writer, q, stop, errors);
  EXPECT_EQ(log->frames.size(), 2u);
  // Setting the stop is what frees the other side: a put on a full queue retries until it sees it,
  // so without the stop the producers would hang once the writer is gone.
  EXPECT_TRUE(stop.is_set());
  ASSERT_FALSE(errors.empty());
  EXPECT_THROW(std::rethrow_exception(errors.entries().front()), VideoEncodeError);
  EXPECT_EQ(log->closed + log->aborted, 0);  // the caller's business
}

// ------------------------------------------------------------- frame loop

// A 96 x 64 clip of 30 frames of noise, lossless, with a red square in
// frames 10 to 14 only; and its decoded frames as the reference.
class FrameLoopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The messages compared further down are the German ones, so the language is fixed before a
    // test runs.
    set_language("de");
    // Held by pointer so that the folder is removed in TearDownTestSuite and not at some point
    // during the destruction of static objects.
    dir_ = new QTemporaryDir();
    std::string out;
    // 10 frames a second for 3 seconds give 30 frames. The command places the square at x = 40, y
    // = 24 with 16 pixels a side, the numbers that the rectangles in the tests below are built on.
    ASSERT_EQ(testing::run_command(
                  "ffmpeg -v error -y -f lavfi -i 'color=c=0x406080:s=96x64:r=10:d=3,noise=alls=40:allf=t,"
                  "drawbox=x=40:y=24:w=16:h=16:color=red:t=fill:enable=between(n\\,10\\,14)' -c:v ffv1 "
                  "-pix_fmt bgr0 '" + clip().string() + "'", &out), 0) << out;
    OpenedVideo v = open_video(clip());
    // push_back shares the pixels with f. Setting f to an empty Mat makes the next read allocate a
    // new buffer instead of writing over the frame just stored.
    for (cv::Mat f; v.capture->read(f); f = cv::Mat()) reference_.push_back(f);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    reference_.clear();  // the suite may run again in this process
  }
  static fs::path clip() { return fs::path(dir_->path().toStdString()) / "red.mkv"; }

  struct Run {
    std::optional<long long> result;
    std::shared_ptr<WriterLog> writer = std::make_shared<WriterLog>();
    std::vector<std::pair<long long, long long>> progress;
  };
  // One pass over the clip with a recording writer.
  static Run render(const Settings& settings, const MaskSet* masks = nullptr, const Plan* plan = nullptr,
                    std::optional<FrameRange> range = std::nullopt, long long total = 30,
                    std::shared_ptr<const DetectionEngine> engine = std::make_shared<RedSquareEngine>()) {
    // The clip is opened anew for each pass, because the loop takes the capture with it. The total
    // is what the progress reports as its end, so a caller with a range has to pass the length of
    // that range: 15 for 5..19.
    Run run;
    OpenedVideo v = open_video(clip());
    run.result = detail::render(
        std::move(v.capture), v.rotation, v.width, v.height, std::make_unique<FakeWriter>(run.writer), engine,
        settings,
        [&](long long done, long long t) {
          run.progress.emplace_back(done, t);
          // True means go on; false would cancel the run.
          return true;
        },
        total, masks, plan, range);
    return run;
  }
  // The frames (by source number) in which the output differs from the source.
  static std::set<int> changed(const Run& run, long long first = 0) {
    // Output frame i belongs to source frame first + i. The maximum norm is above 0 as soon as one
    // channel of one pixel differs. This exact comparison works because FakeWriter keeps the
    // frames as they are, with no encoder in between.
    std::set<int> out;
    for (size_t i = 0; i < run.writer->frames.size(); ++i) {
      if (cv::norm(run.writer->frames[i], reference_[first + i], cv::NORM_INF) > 0) out.insert(int(first + i));
    }
    return out;
  }
  // Both ends belong to the set: span(10, 21) holds 12 frames.
  static std::set<int> span(int a, int b) {
    std::set<int> s;
    for (int i = a; i <= b; ++i) s.insert(i);
    return s;
  }

  static QTemporaryDir* dir_;
  static std::vector<cv::Mat> reference_;
};
QTemporaryDir* FrameLoopTest::dir_ = nullptr;
std::vector<cv::Mat> FrameLoopTest::reference_;

TEST_F(FrameLoopTest, FrameMemoryKeepsADetectionForEightFrames) {
  ASSERT_EQ(reference_.size(), 30u);
  // The background's red level is 64, far below the 200 that RedSquareEngine asks for, so frames
  // without the square give no detection and the expected span depends on the memory alone.
  const Run run = render(Settings{});
  EXPECT_EQ(run.result, 30);
  EXPECT_EQ(run.writer->closed, 1);
  EXPECT_EQ(run.writer->aborted, 0);
  ASSERT_EQ(run.writer->frames.size(), 30u);  // a complete run drains the writer's queue
  // Found in 10..14, kept through 14 + 7; visible again from 22.
  EXPECT_EQ(changed(run), span(10, 21));
  // Outside the padded square nothing changes.
  const cv::Rect outside(0, 0, 30, 64);
  // Columns 0 to 29 leave a margin of ten to the square at 40. They have to stay equal bit for bit
  // in the frames where the square is anonymised.
  for (int k = 10; k <= 21; ++k) {
    EXPECT_EQ(cv::norm(run.writer->frames[k](outside), reference_[k](outside), cv::NORM_INF), 0) << k;
  }
  // One report for each frame, in order, from 1 to 30 with an unchanged total.
  ASSERT_EQ(run.progress.size(), 30u);
  for (size_t i = 0; i < run.progress.size(); ++i) EXPECT_EQ(run.progress[i], std::make_pair((long long)i + 1, 30LL));
}

TEST_F(FrameLoopTest, RangeIsReadFromItsFirstFrame) {
  // Frames 5 to 19 are 15 frames. The detection of frame 14 would last until 21, but the range
  // ends first, so the changes run from 10 to 19.
  const Run run = render(Settings{}, nullptr, nullptr, FrameRange{5, 19}, 15);
  EXPECT_EQ(run.result, 15);
  ASSERT_EQ(run.writer->frames.size(), 15u);
  EXPECT_EQ(changed(run, 5), span(10, 19));
  // Frames before the square are the source's frames 5.. unchanged.
  EXPECT_EQ(cv::norm(run.writer->frames[0], reference_[5], cv::NORM_INF), 0);
  EXPECT_EQ(run.progress.back(), std::make_pair(15LL, 15LL));
}

// With the classes off, no areas and no plan there is nothing to detect for: the engine must not
// be called, and the frames have to pass through bit for bit.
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
  // The same area in pixels as the fractions above: 30/96 to 48/96 of the width and 20/64 to 44/64
  // of the height give 18 x 24 pixels from (30, 20). It covers columns 40 to 47 of the square.
  const cv::Rect keep(30, 20, 18, 24);
  const cv::Rect manual(0, 0, 16, 16);
  // The protected area has to match exactly even in the frames where the square beside it is
  // anonymised. The manual area has to change in each of the 30 frames, also where nothing is
  // detected.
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
    // Fractional edges on purpose: 5.4 and 5.6 round down to 5, 20.2 and 20.9 up to 21. That gives
    // the 16 x 16 pixels from (5, 5) checked at the end.
    if (k >= 3 && k <= 5) frames[k].push_back(Entry{1, {5.4, 5.6, 20.2, 20.9}, 1, "person"});
    if (k >= 6 && k <= 8) frames[k].push_back(Entry{2, {5, 5, 20, 20}, 2, "person"});
    frames[k].push_back(Entry{3, {70, 40, 90, 60}, 3, "vehicle"});
  }
  const Plan plan = make_plan(std::move(frames), {2});
  Settings s;
  // The plan holds a vehicle in each of its frames. With the class off it has to leave no mark, or
  // frames 0 to 11 would all turn up as changed.
  s.anonymize_vehicle = false;
  const Run run = render(s, nullptr, &plan);
  EXPECT_EQ(run.result, 30);
  // No memory after plan frames 3..5; detection from 12 on, with its memory.
  std::set<int> expected = span(3, 5);
  // The square in frames 10 and 11 stays visible because the plan, which does not know it, decides
  // for frames 0 to 11. Detection starts at 12, finds the square until 14 and keeps it through 14
  // + 7 = 21.
  for (int k : span(12, 21)) expected.insert(k);
  EXPECT_EQ(changed(run), expected);
  // The plan box is anonymised whole: rounded outward, then padded.
  const cv::Rect plan_box(5, 5, 16, 16);
  cv::Mat diff;
  cv::absdiff(run.writer->frames[4](plan_box), reference_[4](plan_box), diff);
  // reshape(1) lays the three channels side by side, so 16 x 16 pixels give 768 values. More than
  // 256 of them have to differ, which a change along the edge alone would not reach.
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
      // Thrown from inside the callback at the third report; the error has to reach the caller as
      // std::logic_error and not wrapped.
      if (c.progress_throws && done == 3) throw std::logic_error("callback broke");
      // Reports start at 1, so the default of -1 matches none and the callback keeps answering
      // true.
      return done != c.progress_stops_at;
    };
    auto run = [&] {
      return detail::render(std::move(v.capture), v.rotation, v.width, v.height,
                            std::make_unique<FakeWriter>(log, c.writer_fails_at, c.close_fails),
                            std::make_shared<RedSquareEngine>(), Settings{}, progress, 30, nullptr, nullptr,
                            std::nullopt);
    };
    if (c.progress_stops_at > 0) {
      // A cancelled run gives no value, unlike an empty source, which gives 0. The single call
      // shows that nothing is reported after the callback has said no.
      EXPECT_EQ(run(), std::nullopt);
      EXPECT_EQ(calls, 1);
    } else if (c.progress_throws) {
      EXPECT_THROW(run(), std::logic_error);
    } else {
      try {
        run();
        ADD_FAILURE() << "no error";
      } catch (const VideoProcessingError& e) {
        // A writer's failure reaches the user as one general message, with the VideoEncodeError
        // nested inside as the cause.
        EXPECT_STREQ(e.what(), "Das Video konnte nicht fertiggestellt werden.");
        EXPECT_THROW(std::rethrow_if_nested(e), VideoEncodeError);
      }
    }
    // A writer is ended exactly once, by close or by abort. A close that throws counts as the end
    // and must not be followed by an abort.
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
      // For -1 the capture has no frames at all; for 3 it has ten and breaks at the fourth read.
      // The total of 0 stands for an unknown length.
      return detail::render(std::make_unique<FakeCapture>(fail_at < 0 ? 0 : 10, cv::Size(8, 8), cap_log, fail_at),
                            0, 8, 8, std::make_unique<FakeWriter>(log), std::make_shared<RedSquareEngine>(),
                            Settings{}, nullptr, 0, nullptr, nullptr, FrameRange{0, 9});
    };
    if (fail_at >= 0) {
      // Unlike a writer's failure, the reader's is not wrapped into a VideoProcessingError.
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

struct HandOnFailure : std::runtime_error {
  HandOnFailure() : std::runtime_error("no memory to hand the frame on") {}
};
// The probe is a plain function without state of its own, so the place to fail at is kept here. It
// is atomic because the lanes read it from their threads; -1 matches no place.
std::atomic<long long> hand_on_fails_at{-1};
void failing_hand_on(long long place) {
  if (place == hand_on_fails_at) throw HandOnFailure();
}

TEST_F(FrameLoopTest, ALaneBrokenOutsideItsDetectionEndsTheExportWithItsError) {
  // Takes the probe out in its destructor, so that it does not reach later tests when this one
  // leaves early through a failed assertion or an exception.
  struct Unprobe {
    ~Unprobe() { detail::set_hand_on_probe(nullptr); }
  } unprobe;
  detail::set_hand_on_probe(failing_hand_on);
  // One lane and three; a frame early on, one later, and the end of the stream.
  for (const int lanes : {1, 3}) {
    // The clip's frames are 0 to 29, so place 30 is the end of the stream, which is handed on as
    // well.
    for (const long long place : {0, 12, 30}) {
      SCOPED_TRACE(std::to_string(lanes) + " lanes, place " + std::to_string(place));
      hand_on_fails_at = place;
      auto log = std::make_shared<WriterLog>();
      OpenedVideo v = open_video(clip());
      // Runs on a thread of its own, so that a hang can be seen from here: if the error were lost,
      // the loop would wait for a frame that does not come.
      auto outcome = std::async(std::launch::async, [&]() -> std::string {
        try {
          detail::render(std::move(v.capture), v.rotation, v.width, v.height, std::make_unique<FakeWriter>(log),
                         std::make_shared<RedSquareEngine>(), Settings{}, nullptr, 30, nullptr, nullptr,
                         std::nullopt, true, lanes);
          return "no error";
        } catch (const HandOnFailure&) {
          return "its error";
        } catch (const std::exception& e) {
          return e.what();
        }
      });
      if (outcome.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "the export waits for the frame forever";
        // The destructor of a future from std::async waits for its task. Returning from the test
        // would therefore hang as well, and ending the process is the way out that remains.
        std::_Exit(1);  // the loop cannot be reached from here
      }
      EXPECT_EQ(outcome.get(), "its error");
      EXPECT_EQ(log->aborted, 1);
      EXPECT_EQ(log->closed, 0);
      // Frames are written in order, so at most those before the failed place can have arrived:
      // none for place 0, up to 12 for place 12.
      EXPECT_LE(log->frames.size(), static_cast<size_t>(place));
    }
  }
}

// A square that moves every frame and is missing from every sixth; the
// background's red level numbers the frame. Positioned like a real capture.
class MovingSquareCapture : public cv::VideoCapture {
 public:
  explicit MovingSquareCapture(int frames) : frames_(frames) {}
  bool read(cv::OutputArray out) override {
    // Counts reads on from the place that set() gave, as a real capture does after a seek.
    const int n = next_++;
    if (n >= frames_) return false;
    out.create(cv::Size(96, 64), CV_8UC3);
    cv::Mat m = out.getMat();
    // The channels are blue, green, red, so the number stands in red. It stays below 40 in the
    // tests, too little for the red square search. The corner pixel, from which ShownFramesEngine
    // reads it, is not covered by the square.
    m.setTo(cv::Scalar(90, 120, n));
    // Frames 4, 10, 16 and so on have no square, so the memory of detections is exercised too. In
    // frame 9 the square stands at x = 4 + 45 = 49 and y = 6 + 27 = 33. The remainders keep it
    // inside the 96 x 64 picture.
    if (n % 6 != 4) cv::rectangle(m, cv::Rect(4 + (n * 5) % 70, 6 + (n * 3) % 40, 14, 14), cv::Scalar(0, 0, 255), -1);
    return true;
  }
  bool isOpened() const override { return true; }
  void release() override {}
  bool set(int, double value) override {
    next_ = static_cast<int>(value);
    return true;
  }
  // Reports the next frame to be read, so a seek can be checked against the position it reached.
  double get(int property) const override { return property == cv::CAP_PROP_POS_FRAMES ? next_ : 0.0; }

 private:
  int frames_;
  int next_ = 0;
};

// The red square engine, remembering which frames it was shown, in order.
class ShownFramesEngine : public RedSquareEngine {
 public:
  std::vector<Detection> detect(const cv::Mat& image, double threshold, const ClassFilter& classes) const override {
    {
      // The lock covers the note alone and is gone before the detection, so the lanes still detect
      // side by side.
      std::lock_guard lock(mutex);
      shown.push_back(image.at<cv::Vec3b>(0, 0)[2]);
    }
    return RedSquareEngine::detect(image, threshold, classes);
  }
  // A twin on "sessions of its own" that reports to this engine.
  std::shared_ptr<const DetectionEngine> twin(int) const override {
    // Passes its calls to the engine that made it, so frames shown to a twin end up in the same
    // list and the same call counter.
    struct Twin : DetectionEngine {
      explicit Twin(const ShownFramesEngine* of) : of(of) {}
      std::vector<Detection> detect(const cv::Mat& image, double t, const ClassFilter& c) const override {
        return of->detect(image, t, c);
      }
      bool is_ready() const override { return true; }
      // A bare pointer: the engine has to outlive its twins. The test ensures this by holding the
      // engine until it has read the results.
      const ShownFramesEngine* of;
    };
    ++twins;
    return std::make_shared<Twin>(this);
  }
  mutable std::mutex mutex;
  mutable std::vector<int> shown;
  mutable std::atomic<int> twins{0};
};

// Each case runs inline, on one lane and on three, and the written frames have to be equal bit for
// bit. What depends on the order, such as the memory of detections and the change from plan to
// detection, must not depend on how fast a lane is.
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
      // Each run gets a new capture, writer and engine, so no position or count carries over from
      // the run before.
      o.result = detail::render(std::make_unique<MovingSquareCapture>(40), 0, 96, 64,
                                std::make_unique<FakeWriter>(o.writer), engine, c.settings,
                                [&](long long done, long long) {
                                  o.progress.push_back(done);
                                  return true;
                                },
                                40, c.masks, c.plan, c.range, true, lanes[k]);
      // Copied once the run has ended; no lane adds to the list any more, so the lock is not
      // needed.
      o.shown = engine->shown;
      // One lane uses the engine itself. From two lanes on, a twin is asked for per lane.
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
      // Inline the numbers come in ascending order, so sorting the list of the lanes is enough. A
      // frame that was skipped or shown twice would still stand out.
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
        // Looks for nearly pure red. An untouched square has 14 x 14 = 196 such pixels, so fewer
        // mean that it was altered, covered or not there.
        cv::inRange(frame, cv::Scalar(0, 0, 250), cv::Scalar(5, 5, 255), red);
        if (cv::countNonZero(red) < 14 * 14) ++anonymised;
      }
      // Of the 40 frames six have no square and count here as well; more than ten therefore needs
      // frames in which it was really anonymised.
      EXPECT_GT(anonymised, 10);
    }
  }
}

// Counts the sized engines asked of it and of its twins (when it makes any).
class SizingEngine : public RedSquareEngine {
 public:
  explicit SizingEngine(bool twins) : twins_(twins) {}
  // Returns itself as the sized engine, so later calls are counted here. shared_from_this needs
  // the engine to be owned by a shared_ptr, which make_shared in the test provides.
  std::shared_ptr<const DetectionEngine> for_frame(int, int, const std::string&) const override {
    ++sized;
    return shared_from_this();
  }
  std::shared_ptr<const DetectionEngine> twin(int) const override {
    // A null pointer says that there are no twins; the lanes then have to share this engine.
    if (!twins_) return nullptr;
    // Made with false, so a twin makes no further twins.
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
    EXPECT_EQ(detail::render(std::move(v.capture), v.rotation, v.width, v.height, std::make_unique<FakeWriter>(log),
                             engine, Settings{}, nullptr, 30, nullptr, nullptr, std::nullopt, true, c.lanes),
              30);
    // With twins the original detects nothing and must not be sized, since that would be work for
    // an engine that stays idle. When the lanes share it, it is sized once and not once per lane.
    EXPECT_EQ(engine->sized, c.engine_sized);
    ASSERT_EQ(engine->made_twins.size(), static_cast<size_t>(c.twins_made));
    int detected = engine->calls;
    for (const auto& twin : engine->made_twins) {
      EXPECT_EQ(twin->sized, 1);
      detected += twin->calls;
    }
    // The sum over the original and its twins is the number of frames: whichever engine took a
    // frame, it was detected once.
    EXPECT_EQ(detected, 30);
  }
}

TEST_F(FrameLoopTest, EndToEndThroughFfmpeg) {
  // The real writer: every frame of a complete run reaches the file.
  OpenedVideo v = open_video(clip());
  WriterOptions options;
  // One named encoder, so that the result does not depend on which encoders the machine offers;
  // the description is checked for the same reason.
  options.encoders = {{"libx264", {"-preset", "ultrafast"}}};
  const fs::path out = fs::path(dir_->path().toStdString()) / "out.mp4";
  auto writer = open_writer(out, 10.0, v.width, v.height, options);
  ASSERT_EQ(writer->description(), "FFmpeg (libx264)");
  EXPECT_EQ(detail::render(std::move(v.capture), v.rotation, v.width, v.height, std::move(writer),
                           std::make_shared<RedSquareEngine>(), Settings{}, nullptr, 30, nullptr, nullptr,
                           std::nullopt),
            30);
  std::string frames;
  // -count_frames decodes the stream and counts what comes out, so a frame missing from the file
  // shows even if the header gives another number.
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
  // Accepts 90 and 270, since the sign of the stored angle is a matter of convention. What counts
  // here is that the sides are swapped.
  ASSERT_EQ(p.rotation % 180, 90);
  const fs::path upright = d / "upright.mp4";
  // The writer gets the size from open_video, which is that of the upright picture: the stored 96
  // x 64 has to come out as 64 x 96.
  EXPECT_EQ(detail::render(std::move(p.capture), p.rotation, p.width, p.height,
                           open_writer(upright, 10.0, p.width, p.height, options), std::make_shared<RedSquareEngine>(),
                           Settings{}, nullptr, 10, nullptr, nullptr, std::nullopt),
            10);
  testing::run_command("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                       "stream=width,height,nb_read_frames -of csv=p=0 '" + upright.string() + "'", &log);
  // The command's output ends in a newline, which is cut off before the comparison.
  EXPECT_EQ(log.substr(0, log.find_last_not_of("\n") + 1), "64,96,10");
}

TEST(FrameLoopReal, ShortRangeOfAStreetVideo) {
  VANDRELL_REQUIRE_SHARED(video, "testdata/videos/vtest.avi");
  QTemporaryDir tmp;
  OpenedVideo v = open_video(video);
  const auto total = static_cast<long long>(v.capture->get(cv::CAP_PROP_FRAME_COUNT));
  const auto range = clamp_range(std::optional<FrameRange>(FrameRange{40, 59}), total);
  // The range lies inside the video and has to come through unchanged. The loop below gets 59 - 40
  // + 1 = 20 as its total.
  ASSERT_EQ(range, (FrameRange{40, 59}));
  const fs::path out = fs::path(tmp.path().toStdString()) / "street.mp4";
  WriterOptions options;
  options.encoders = {{"libx264", {"-preset", "ultrafast"}}};
  MaskSet masks;
  // A manual area gives the loop something to anonymise in each frame, whatever the engine finds
  // in the street scene.
  masks.rects.push_back({0.1, 0.1, 0.3, 0.3});
  EXPECT_EQ(detail::render(std::move(v.capture), v.rotation, v.width, v.height,
                           open_writer(out, 10.0, v.width, v.height, options), std::make_shared<RedSquareEngine>(),
                           Settings{}, nullptr, 20, &masks, nullptr, range),
            20);
  std::string text;
  testing::run_command("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                       "stream=nb_read_frames,width,height -of csv=p=0 '" + out.string() + "'", &text);
  EXPECT_EQ(text.substr(0, text.find_last_not_of("\n") + 1), "768,576,20");
}

// ------------------------------------------------------------- analysis pass

class FixedReid : public exemption::Reidentifier {
 public:
  std::optional<exemption::Feature> vector(const cv::Mat&, const BoxF&) override {
    // 256 values of 1/16 have a square sum of 256 / 256 = 1, so the vector has unit length, and
    // two persons get exactly the same look.
    return exemption::Feature(256, 1.0f / 16.0f);
  }
};

TEST_F(FrameLoopTest, AnalysisOfARangeKeepsTheVideosFrameNumbers) {
  const auto make = [] { return std::make_shared<FixedReid>(); };
  std::vector<std::pair<long long, long long>> seen;
  auto engine = std::make_shared<RedSquareEngine>();
  auto result = detail::analyze_video_with(clip(), engine, Settings{},
                                           [&](long long d, long long t) {
                                             seen.emplace_back(d, t);
                                             return true;
                                           },
                                           FrameRange{8, 17}, make);
  ASSERT_TRUE(result);
  // Frames 0 to 7 are not analysed but still take their places, so the count is 18, the last frame
  // of the range plus one. Without this, positions in the analysis would no longer be frame
  // numbers of the video.
  EXPECT_EQ(result->frame_count(), 18);
  EXPECT_EQ(result->frame_range, (FrameRange{8, 17}));
  EXPECT_DOUBLE_EQ(result->fps, 10.0);
  // Skipped frames get their time too: frame 3 stands at 3 / 10 = 0.3 s.
  EXPECT_DOUBLE_EQ(result->analyzer->times()[3], 0.3);
  EXPECT_DOUBLE_EQ(result->analyzer->times()[17], 1.7);
  ASSERT_EQ(seen.size(), 10u);
  // Progress counts the frames of the range, 1 to 10, and not the frame numbers of the video.
  EXPECT_EQ(seen.front(), std::make_pair(1LL, 10LL));
  EXPECT_EQ(seen.back(), std::make_pair(10LL, 10LL));
  EXPECT_EQ(engine->calls, 10);
  // Frames 10 to 14 hold the red person, and only those entries have boxes.
  const auto& frames = *result->analyzer->frames();
  // Frame 9 was analysed and holds nobody; the square begins in frame 10.
  EXPECT_TRUE(frames[9].empty());
  EXPECT_FALSE(frames[10].empty());

  // The whole video; a cancel at the first report stops after one frame.
  // The network goes with the pass: a stored analysis does not hold it.
  std::weak_ptr<FixedReid> network;
  // 0..29 is the whole clip, so the result has to carry no range. The factory keeps a weak
  // pointer, which does not hold the network alive and so shows when its last owner has let go.
  result = detail::analyze_video_with(clip(), engine, Settings{}, nullptr, FrameRange{0, 29}, [&] {
    auto made = std::make_shared<FixedReid>();
    network = made;
    return made;
  });
  ASSERT_TRUE(result);
  EXPECT_TRUE(network.expired());
  EXPECT_EQ(result->frame_count(), 30);
  EXPECT_EQ(result->frame_range, std::nullopt);
  // Frame by frame the pass detects that one frame only; on lanes, the few
  // the lanes had taken ahead besides.
  engine->calls = 0;
  EXPECT_FALSE(detail::analyze_video_with(clip(), engine, Settings{}, [](long long, long long) { return false; },
                                          std::nullopt, make, 0));
  // Inline, the cancel takes effect before a second frame is detected.
  EXPECT_EQ(engine->calls, 1);
  engine->calls = 0;
  EXPECT_FALSE(detail::analyze_video_with(clip(), engine, Settings{}, [](long long, long long) { return false; },
                                          std::nullopt, make, 3));
  // Lanes work ahead, so some frames are already detected when the cancel arrives. The bound
  // allows the finished frames that may wait plus two for each of the three lanes.
  EXPECT_LE(engine->calls, static_cast<int>(detail::DETECTED_FRAMES) + 2 * 3);

  // A detector that breaks partway (on the frame that looks like frame 5):
  // its error comes out as it is, inline and from the lanes alike, and the
  // pass ends with no thread left waiting.
  struct Broken : std::runtime_error {
    Broken() : std::runtime_error("network broke") {}
  };
  struct BreakingEngine : RedSquareEngine {
    std::vector<Detection> detect(const cv::Mat& image, double t, const ClassFilter& c) const override {
      // The engine is not told frame numbers, so frame 5 is recognised by its corner pixel. This
      // works because the clip is lossless and noisy.
      if (image.at<cv::Vec3b>(0, 0) == reference_[5].at<cv::Vec3b>(0, 0)) throw Broken();
      return RedSquareEngine::detect(image, t, c);
    }
  };
  for (const int lanes : {0, 3}) {
    SCOPED_TRACE(lanes);
    EXPECT_THROW(detail::analyze_video_with(clip(), std::make_shared<BreakingEngine>(), Settings{}, nullptr,
                                            std::nullopt, make, lanes),
                 Broken);
  }
  // A file that does not exist gives the pipeline's own error, before a frame is read.
  EXPECT_THROW(detail::analyze_video_with(fs::path(dir_->path().toStdString()) / "none.mp4", engine, Settings{},
                                          nullptr, std::nullopt, make),
               VideoProcessingError);
}

// Three coloured figures that walk across a noisy street, cross each other,
// grow from too small to look at, leave at the border, and a cut to another
// scene: what the analysis meets, as a lossless clip made at test time.
class StreetFigures : public ::testing::Test {
 protected:
  static constexpr int FRAMES = 60;
  static void SetUpTestSuite() {
    dir_ = new QTemporaryDir();
    const fs::path d = dir_->path().toStdString();
    // A fixed seed gives the same noise in each run, so the analysis has the same input.
    cv::RNG rng(7);
    for (int n = 0; n < FRAMES; ++n) {
      // The background jumps at frame 40, which is the cut to another scene.
      cv::Mat f(96, 160, CV_8UC3, n < 40 ? cv::Scalar(90, 110, 100) : cv::Scalar(200, 190, 170));
      cv::Mat noise(f.size(), CV_8UC3);
      // Drawn before the figures, so the noise lies under them and their colours stay pure.
      // FiguresEngine finds them by these colours.
      rng.fill(noise, cv::RNG::UNIFORM, 0, 30);
      f += noise;
      // Red walks right and green walks left: they cross around frame 16.
      cv::rectangle(f, cv::Rect(8 + 4 * n, 30, 18, 40), cv::Scalar(0, 0, 255), -1);
      // The remainder applies to 4 * n, so green walks from x = 136 to the left and starts again
      // near the right at frame 38. It is missing from frames 7, 18, 29 and so on, and as it is
      // drawn after red it hides red where they meet: at frame 16 both stand at x = 72.
      if (n % 11 != 7) cv::rectangle(f, cv::Rect(136 - 4 * n % 150, 28, 18, 42), cv::Scalar(0, 255, 0), -1);
      // Blue comes nearer: too small to look at before frame 10.
      const int h = 20 + 2 * n % 50;
      // The lower edge stays at y = 94 while the height grows by 2 per frame, from 20 to 68 at
      // frame 24; at frame 25 it starts again at 20.
      cv::rectangle(f, cv::Rect(70, 94 - h, h / 2, h), cv::Scalar(255, 0, 0), -1);
      // A picture that was not written would leave a gap in the numbered files, and FFmpeg could
      // end the clip there.
      ASSERT_TRUE(cv::imwrite((d / cv::format("f%03d.png", n)).string(), f));
    }
    std::string out;
    ASSERT_EQ(testing::run_command("ffmpeg -v error -y -framerate 10 -i '" + (d / "f%03d.png").string() +
                                       "' -c:v ffv1 -pix_fmt bgr0 '" + clip().string() + "'",
                                   &out),
              0)
        << out;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path clip() { return fs::path(dir_->path().toStdString()) / "street.mkv"; }
  static QTemporaryDir* dir_;
};
QTemporaryDir* StreetFigures::dir_ = nullptr;

// Finds the pure red, green and blue figures as persons (blue from the
// clip's second half a vehicle), each by its visible pixels; its twins too.
class FiguresEngine : public DetectionEngine {
 public:
  std::vector<Detection> detect(const cv::Mat& image, double, const ClassFilter&) const override {
    std::vector<Detection> found;
    const cv::Scalar colours[] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}};
    for (int c = 0; c < 3; ++c) {
      cv::Mat mask;
      // A tolerance of 20 per channel around the pure colour. No background reaches it: even the
      // bright scene has 170 or more in each channel.
      cv::inRange(image, colours[c] - cv::Scalar::all(20), colours[c] + cv::Scalar::all(20), mask);
      // Fewer than 30 visible pixels count as not found, for example a figure almost hidden behind
      // another or nearly out of the picture.
      if (cv::countNonZero(mask) < 30) continue;
      const cv::Rect r = cv::boundingRect(mask);
      // The corner pixel tells the scenes apart: its blue is at most 119 before the cut and at
      // least 200 after it. The blue figure thus changes its class at frame 40.
      const bool vehicle = c == 2 && image.at<cv::Vec3b>(0, 0)[0] > 150;
      found.push_back(Detection{vehicle ? 2 : 1, vehicle ? "vehicle" : "person", 0.9,
                                Box{r.x, r.y, r.x + r.width, r.y + r.height}});
    }
    return found;
  }
  bool is_ready() const override { return true; }
  // The engine has no state, so a new one gives the same answers and each lane can have its own.
  std::shared_ptr<const DetectionEngine> twin(int) const override { return std::make_shared<FiguresEngine>(); }
};

// A look made from the crop's colours and shape, so that the figures look
// different and a track passing from one to the other is cut; none below
// the least crop.
class ColourReid : public exemption::Reidentifier {
 public:
  std::optional<exemption::Feature> vector(const cv::Mat& frame, const BoxF& box) override {
    const auto crop = exemption::detail::reid_crop(box, frame.cols, frame.rows);
    // No crop means that the box is too small to look at. The analyzer then gets no look, which is
    // the state of the blue figure while it is small.
    if (!crop) return std::nullopt;
    const cv::Scalar mean = cv::mean(frame(*crop));
    // Mean blue, green and red, then width and height of the crop. The three figures differ mainly
    // in the first three values.
    const float v[] = {static_cast<float>(mean[0]), static_cast<float>(mean[1]), static_cast<float>(mean[2]),
                       static_cast<float>(crop->width), static_cast<float>(crop->height)};
    return exemption::detail::unit_feature(v, 5);
  }
};

TEST_F(StreetFigures, AnalysisOnLanesIsTheAnalysisFrameByFrame) {
  struct Case {
    const char* name;
    std::optional<FrameRange> range;
  };
  // Compares the segments field by field. A field missing from these lists could differ between
  // the runs without failing the test, so a new one in Segment belongs in both.
  const auto same_segments = [](const exemption::detail::Segment& a, const exemption::detail::Segment& b) {
    return std::tie(a.track, a.class_name, a.first_frame, a.last_frame, a.first_box, a.last_box, a.head, a.tail,
                    a.last_sample_frame, a.total, a.samples, a.origin) ==
           std::tie(b.track, b.class_name, b.first_frame, b.last_frame, b.first_box, b.last_box, b.head, b.tail,
                    b.last_sample_frame, b.total, b.samples, b.origin);
  };
  for (const Case& c : {Case{"the whole clip", std::nullopt}, Case{"a range across the cut", FrameRange{12, 51}}}) {
    SCOPED_TRACE(c.name);
    struct Outcome {
      std::optional<VideoAnalysis> analysis;
      std::vector<long long> progress;
    };
    // Everything but the number of lanes is the same for each run, with a new engine and a new
    // Reidentifier, so a difference in the outcome comes from the lanes.
    const auto run = [&](int lanes) {
      Outcome o;
      o.analysis = detail::analyze_video_with(
          clip(), std::make_shared<FiguresEngine>(), Settings{},
          [&](long long done, long long) {
            o.progress.push_back(done);
            return true;
          },
          c.range, [] { return std::make_shared<ColourReid>(); }, lanes);
      return o;
    };
    const Outcome sequential = run(0);
    ASSERT_TRUE(sequential.analysis);
    const exemption::ExemptionAnalyzer& one = *sequential.analysis->analyzer;
    // Not a vacuous comparison: persons and a vehicle, swaps and doubt.
    const auto& segments = one.segments();
    // Guards against an empty comparison: equal analyses would prove little if the clip did not
    // lead to several segments with samples, a segment that came from another, and a vehicle.
    EXPECT_GT(std::count_if(segments.begin(), segments.end(), [](const auto& s) { return s.samples > 0; }), 3);
    EXPECT_TRUE(std::any_of(segments.begin(), segments.end(), [](const auto& s) { return s.origin.has_value(); }));
    EXPECT_TRUE(std::any_of(segments.begin(), segments.end(), [](const auto& s) { return s.class_name == "vehicle"; }));
    for (const int lanes : {1, 3}) {
      SCOPED_TRACE(lanes);
      const Outcome o = run(lanes);
      ASSERT_TRUE(o.analysis);
      const exemption::ExemptionAnalyzer& other = *o.analysis->analyzer;
      EXPECT_EQ(o.progress, sequential.progress);
      EXPECT_EQ(other.times(), one.times());
      EXPECT_EQ(*other.frames(), *one.frames());
      // The sizes have to agree before the loop below, which uses the same index in both lists.
      ASSERT_EQ(other.segments().size(), segments.size());
      for (size_t s = 0; s < segments.size(); ++s) EXPECT_TRUE(same_segments(other.segments()[s], segments[s])) << s;
      EXPECT_EQ(o.analysis->frame_range, sequential.analysis->frame_range);
    }
  }
}

TEST(AnalysisPass, ScaledProgressAndExemptionSwitch) {
  // A missing callback stays missing after scaling, so callers can still test for it.
  EXPECT_FALSE(detail::scaled(nullptr, 0.0, 0.7));
  std::vector<std::pair<long long, long long>> seen;
  bool answer = true;
  const ProgressCallback job = [&](long long d, long long t) {
    seen.emplace_back(d, t);
    return answer;
  };
  // Offset 0.0 and share 0.7 turn 50 of 100 into 35 of 100.
  EXPECT_TRUE(detail::scaled(job, 0.0, 0.7)(50, 100));
  // Offset 0.7 and share 0.3 turn 50 of 100 into 70 + 15 = 85 of 100, the second part of the same
  // scale.
  EXPECT_TRUE(detail::scaled(job, 0.7, 0.3)(50, 100));
  // With an unknown total there is nothing to scale; 7 of 0 goes through as it is.
  EXPECT_TRUE(detail::scaled(job, 0.7, 0.3)(7, 0));
  answer = false;
  // The answer of the inner callback has to come back through the scaling, or a cancel would be
  // lost. The report itself arrives as 70 + 30 = 100.
  EXPECT_FALSE(detail::scaled(job, 0.7, 0.3)(100, 100));
  EXPECT_EQ(seen, (std::vector<std::pair<long long, long long>>{{35, 100}, {85, 100}, {7, 0}, {100, 100}}));

  Settings off;
  // With persons switched off there is nobody to keep visible, so an exemption is not possible
  // whatever model is there.
  off.anonymize_person = false;
  EXPECT_FALSE(exemption_possible(off));
  EXPECT_EQ(reid_model_path(), models_dir() / "person-reidentification-retail-0286" / "FP16" /
                                   "person-reidentification-retail-0286.xml");
}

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
    // src.mp4 has 12 x 25 = 300 frames. The other two are made from its first 2 seconds: side.mp4
    // with a display rotation, pcm.mkv with uncompressed sound.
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
  void SetUp() override {
    if (const char* t = std::getenv("TMPDIR")) saved_tmp_ = t;
    // Each test gets a working folder of its own, so TearDown can tell what that test left behind.
    setenv("TMPDIR", tmp_.path().toUtf8().constData(), 1);
    out_dir_ = fs::path(out_.path().toStdString());
  }
  void TearDown() override {
    // Checked here because tmp_ removes the folder together with its content when the fixture is
    // destroyed.
    EXPECT_TRUE(fs::is_empty(tmp_.path().toStdString())) << "working files left behind";
    // An unset variable is not the same as an empty one, so it is removed again if it was not set
    // before.
    if (saved_tmp_) setenv("TMPDIR", saved_tmp_->c_str(), 1); else unsetenv("TMPDIR");
  }
  static fs::path src(const char* name = "src.mp4") { return fs::path(dir_->path().toStdString()) / name; }
  static std::string probe(const fs::path& file, const std::string& what) {
    std::string out;
    testing::run_command("ffprobe -v error " + what + " '" + file.string() + "'", &out);
    return out;
  }
  static double duration(const fs::path& file, const char* stream) {
    return std::atof(probe(file, std::string("-select_streams ") + stream +
                                     " -show_entries stream=duration -of csv=p=0").c_str());
  }

  QTemporaryDir tmp_;
  QTemporaryDir out_;
  fs::path out_dir_;
  std::optional<std::string> saved_tmp_;
  static QTemporaryDir* dir_;
};
QTemporaryDir* ExportJobTest::dir_ = nullptr;

TEST_F(ExportJobTest, RangeExportWithSoundNamesAndCaptureData) {
  auto engine = std::make_shared<RedSquareEngine>();
  // The order matters: the first pass leaves src_anonymisiert.mp4 in the folder, so the second one
  // has to be offered the name with _2.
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
    // Frames 50 to 149 are 100 frames, and both ends belong to the range.
    EXPECT_EQ(seen.back(), std::make_pair(100LL, 100LL));
    EXPECT_EQ(std::atoi(probe(target, "-count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                                      "-of csv=p=0").c_str()),
              100);
    // 100 frames at 25 fps last 4.0 s. The tolerance is a little more than one frame of 0.04 s,
    // and the sound has to match the picture as closely.
    EXPECT_NEAR(duration(target, "v:0"), 4.0, 0.041);
    EXPECT_NEAR(duration(target, "a:0"), duration(target, "v:0"), 0.041);
    const std::string all = probe(target, "-show_format -show_streams");
    EXPECT_NE(all.find("codec_name=aac"), std::string::npos);
    // One check for both passes: the location tag has to be there exactly when the metadata is
    // kept.
    EXPECT_EQ(all.find("TAG:location") != std::string::npos, keep) << all;
  }
}

TEST_F(ExportJobTest, UprightAacFallbackAndMissingFfmpeg) {
  auto engine = std::make_shared<RedSquareEngine>();
  // Stored on its side with a display rotation: exported upright, no rotation left.
  const fs::path upright = out_dir_ / "upright.mp4";
  ASSERT_TRUE(process_video(src("side.mp4"), upright, engine, Settings{}));
  const std::string info = probe(upright, "-select_streams v:0 -show_entries stream=width,height:stream_side_data "
                                          "-of flat");
  // Stored as 64 x 48, so upright it is 48 wide and 64 high. A rotation left in the file would
  // make players turn the picture a second time.
  EXPECT_NE(info.find("width=48"), std::string::npos) << info;
  EXPECT_NE(info.find("height=64"), std::string::npos) << info;
  EXPECT_EQ(info.find("rotation"), std::string::npos) << info;

  // PCM sound cannot be copied into MP4: re-encoded as AAC.
  const fs::path from_pcm = out_dir_ / "pcm.mp4";
  ASSERT_TRUE(process_video(src("pcm.mkv"), from_pcm, engine, Settings{}));
  EXPECT_NE(probe(from_pcm, "-select_streams a:0 -show_entries stream=codec_name").find("aac"), std::string::npos);

  std::string path;
  if (const char* p = std::getenv("PATH")) path = p;
  // No program is found in this folder, so FFmpeg counts as missing.
  setenv("PATH", "/nonexistent", 1);
  // The source does not exist either. That FFmpegNotFoundError comes out shows that the missing
  // program is reported before the missing file.
  EXPECT_THROW(process_video(src("nope.mp4"), out_dir_ / "x.mp4", engine, Settings{}), FFmpegNotFoundError);
  // Put back at once, since probe() and the exports that follow need FFmpeg again.
  setenv("PATH", path.c_str(), 1);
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
  // The callback says no at the report for frame 20. By then the export is under way and has
  // working files to clear up.
  EXPECT_FALSE(process_video(src(), target, engine, Settings{}, [](long long d, long long) { return d < 20; },
                             nullptr, {}, nullptr, FrameRange{0, 49}));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_empty(tmp_.path().toStdString()));

  // Another program puts a file under the name while the export runs.
  fs::path written;
  ASSERT_TRUE(process_video(src(), target, engine, Settings{},
                            [&](long long d, long long) {
                              // Written at the first report, so the name was still free when the
                              // export began. A check at the start alone would not notice the
                              // file.
                              if (d == 1) std::ofstream(target) << "theirs";
                              return true;
                            },
                            nullptr, {}, nullptr, FrameRange{0, 24}, &written));
  // The export takes the next free name and reports it through written; the caller cannot assume
  // that the target it asked for was used.
  EXPECT_EQ(written, out_dir_ / "clip_2.mp4");
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "theirs");
  EXPECT_EQ(std::atoi(probe(written, "-count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                                     "-of csv=p=0").c_str()),
            25);
}

TEST_F(ExportJobTest, AFailureInAnyStageEndsTheExportWithItsErrorAndNoFile) {
  // The network fails on its twelfth frame.
  class BrokenEngine : public RedSquareEngine {
   public:
    std::vector<Detection> detect(const cv::Mat& image, double t, const ClassFilter& c) const override {
      // Counts calls and not frame numbers: on lanes the twelfth call need not be frame 11. The
      // equality makes it fail once, and the counter is atomic for calls from several threads.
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
    // The options decide whether FFmpeg itself ends early, so the failure in writing needs no fake
    // writer here.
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
      // 200 frames are far more than the five after which FFmpeg quits, so the writer is still
      // being fed when it goes.
      detail::process_video_with(src(), target, engine, Settings{}, progress, nullptr, {}, nullptr,
                                 FrameRange{0, 199}, nullptr, *c.writer);
      ADD_FAILURE() << "no error";
    } catch (const VideoProcessingError& e) {
      EXPECT_STREQ(e.what(), c.error);
      // This branch belongs to the writing case, whose cause is nested in the general message.
      EXPECT_THROW(std::rethrow_if_nested(e), VideoEncodeError);
    } catch (const std::exception& e) {
      // Failures of the engine and of the callback come through with their own text.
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
  // Rows 108 to 115 lie below both persons, whose boxes end at 100 and 104, so neither covers the
  // stamp.
  static inline const cv::Rect STAMP{76, 108, 8, 8};

  // Walks 2 pixels to the right per frame, while the other person walks 1 to the left. In the last
  // frame, 19, this box ends at x = 78 and the other one starts at 99, so they do not touch.
  static Box kept_box(int n) { return {8 + 2 * n, 20, 40 + 2 * n, 100}; }
  static Box other_box(int n) { return {118 - n, 24, 150 - n, 104}; }
  static cv::Rect rect(const Box& b) { return {b.x1, b.y1, b.width(), b.height()}; }

  // The ground truth of the frame whose stamp it reads; counts its calls.
  class StampEngine : public DetectionEngine {
   public:
    std::vector<Detection> detect(const cv::Mat& image, double, const ClassFilter& classes) const override {
      ++calls;
      if (classes && !classes->count("person")) return {};
      // The stamp's grey is 8 times the frame number, so rounding the mean divided by 8 absorbs an
      // error of nearly 4 levels: 57.5 / 8 = 7.19 gives frame 7.
      const int n = static_cast<int>(std::nearbyint(cv::mean(image(STAMP))[0] / 8.0));
      return {Detection{1, "person", 0.9, kept_box(n)}, Detection{1, "person", 0.9, other_box(n)}};
    }
    bool is_ready() const override { return true; }
    mutable std::atomic<int> calls{0};
  };

  static void SetUpTestSuite() {
    set_language("de");
    const auto kept_photo = testing::shared_file("testdata/photos/000000001000.jpg");
    const auto other_photo = testing::shared_file("testdata/photos/000000000885.jpg");
    // Leaves dir_ null, which SetUp takes as the sign to skip the tests.
    if (!kept_photo || !other_photo) return;
    dir_ = new QTemporaryDir();
    const fs::path d = dir_->path().toStdString();
    const auto crop = [](const fs::path& photo, cv::Rect r) {
      cv::Mat out;
      // 32 x 80 is the size of both boxes, so that the crop fits the place it is copied to.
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
      // The highest number, 19, gives 152, so the stamp stays within 8 bits.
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
    // The box at frame 7 is {22, 20, 54, 100}, and 0.7 s is the time of that frame at 10 fps. Time
    // and box have to belong together for the anchor to meet the right person.
    const Box b = kept_box(7);
    return {exemption::Anchor{1, 0.7, BoxF(b.x1, b.y1, b.x2, b.y2)}};
  }

  struct Export {
    bool done = false;
    std::vector<cv::Mat> frames;
    std::vector<std::pair<long long, long long>> progress;
  };
  // A near-lossless export, so that untouched pixels stay within rounding.
  Export run(const std::shared_ptr<const DetectionEngine>& engine, const VideoAnalysis* analysis,
             const std::optional<FrameRange>& range, const Settings& settings = {}) const {
    Export e;
    WriterOptions options;
    options.encoders = {{"libx264", {"-preset", "ultrafast", "-qp", "0"}}};
    const fs::path target = fs::path(out_.path().toStdString()) / "walk.mp4";
    std::error_code ec;
    // The name has to be free. With the file of an earlier run in place the export would go to
    // another name, and the frames read below would be the old ones.
    fs::remove(target, ec);
    e.done = detail::process_video_with(
        source(), target, engine, settings,
        [&](long long d, long long t) {
          e.progress.emplace_back(d, t);
          return true;
        },
        nullptr, anchors(), analysis, range, nullptr, options);
    // A cancelled export leaves no file to open.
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
    // The sum of the absolute differences divided by the number of pixels, so areas of different
    // size can be held against the same limits.
    return cv::norm(ga, gb, cv::NORM_L1) / r.area();
  }
  // The kept person is untouched in every frame (its plan frees it in all of
  // them); the other one is anonymised in every frame: whole, or its head.
  static void expect_kept_visible(const Export& e, long long first, bool head_only = false) {
    // A failed ASSERT leaves this helper alone; the test that called it runs on.
    ASSERT_TRUE(e.done);
    for (size_t i = 0; i < e.frames.size(); ++i) {
      const int n = static_cast<int>(first + static_cast<long long>(i));
      SCOPED_TRACE("frame " + std::to_string(n));
      const cv::Mat& src = reference_[static_cast<size_t>(n)];
      // A round trip through the encoder alone differs by about 2.
      EXPECT_LT(mean_difference(e.frames[i], src, rect(kept_box(n))), 3.0);
      cv::Rect other = rect(other_box(n));
      // The upper 16 of the 80 rows, where the head is. With the body left visible, the difference
      // over the whole box could fall below the limit.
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
  // Made with the same settings as the exports below apart from the person scope, so its signature
  // fits them.
  const std::optional<VideoAnalysis> analysis = analyze_video(source(), engine, Settings{});
  ASSERT_TRUE(analysis);
  ASSERT_EQ(analysis->frame_count(), FRAMES);
  EXPECT_EQ(engine->calls, FRAMES);
  const Plan plan = analysis->analyzer->plan(anchors());
  EXPECT_EQ(plan.exempt_frames(), std::vector<bool>(FRAMES, true));

  // The person scope is not part of the signature: both reuse the analysis.
  for (const char* scope : {PERSON_SCOPE_FULL, PERSON_SCOPE_HEAD}) {
    SCOPED_TRACE(scope);
    Settings settings;
    settings.person_scope = scope;
    // Set back to zero before each export; the analysis has already counted 20 calls.
    engine->calls = 0;
    const Export e = run(engine, &*analysis, FrameRange{5, 19}, settings);
    // Frames 5 to 19 of the analysis of the whole clip, which covers the range.
    ASSERT_EQ(e.frames.size(), 15u);
    expect_kept_visible(e, 5, settings.head_only());
    // Nothing detected again; the frame loop fills the whole progress scale.
    EXPECT_EQ(engine->calls, 0);
    ASSERT_EQ(e.progress.size(), 15u);
    EXPECT_EQ(e.progress.front(), std::make_pair(1LL, 15LL));
    EXPECT_EQ(e.progress.back(), std::make_pair(15LL, 15LL));
  }
}

TEST_F(KeptPersonExportTest, AnalysisRunsFirstWhenNoneFits) {
  auto engine = std::make_shared<StampEngine>();
  Settings other;
  // Another threshold gives another signature, so this analysis must not be used for an export
  // with the default settings.
  other.confidence_threshold = 0.5;
  const std::optional<VideoAnalysis> stale = analyze_video(source(), engine, other);
  ASSERT_TRUE(stale);
  // The cast gives both elements of the list the same type, which the loop needs. The null pointer
  // is the case without an analysis.
  for (const VideoAnalysis* given : {static_cast<const VideoAnalysis*>(nullptr), &*stale}) {
    SCOPED_TRACE(given ? "analysis of another threshold" : "no analysis");
    engine->calls = 0;
    const Export e = run(engine, given, std::nullopt);
    ASSERT_EQ(e.frames.size(), size_t(FRAMES));
    expect_kept_visible(e, 0);
    // One detection per frame, all in the analysis: the plan covers the video.
    EXPECT_EQ(engine->calls, FRAMES);
    // The analysis fills 70 % of the scale, the frame loop the rest.
    ASSERT_EQ(e.progress.size(), size_t(2 * FRAMES));
    // The 20th report is the end of the analysis: 70 % of 20 is 14. The frame loop then goes on
    // from there to 20.
    EXPECT_EQ(e.progress[FRAMES - 1], std::make_pair(14LL, 20LL));
    EXPECT_EQ(e.progress.back(), std::make_pair(20LL, 20LL));
  }
}

// ------------------------------------------------ faithful exports, as a user checks them

// Finds nothing: the export is the source, re-encoded.
class NothingEngine : public DetectionEngine {
 public:
  std::vector<Detection> detect(const cv::Mat&, double, const ClassFilter&) const override { return {}; }
  bool is_ready() const override { return true; }
};

// Small clips of the shapes that went wrong: turned, two-rate, without a
// seek index, with short or late sound, changing size, with tagged sound.
class FaithfulExportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    set_language("de");
    dir_ = new QTemporaryDir();
    const std::string d = dir_->path().toStdString();
    // Each step is a shell command of its own, so each one changes into the folder again.
    const std::string f = "cd '" + d + "' && ffmpeg -v error -y ";
    // Ends before the duration, which each step puts directly behind it.
    const std::string pic = "-f lavfi -i testsrc2=size=96x64:rate=25:duration=";
    // The order counts: the turned clips are copies of base.mp4, and late.mp4 is built from
    // pic.mp4.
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
        f + pic + "2 -f lavfi -i sine=duration=2 -c:v libx264 -pix_fmt yuv420p -c:a aac -metadata:s:a:0 "
            "language=ger -metadata:s:a:0 creation_time=2021-06-01T10:00:00Z -metadata:s:a:0 "
            "location=+48.1+011.5/ tagged.mkv",
    };
    for (const std::string& step : steps) {
      std::string out;
      ASSERT_EQ(testing::run_command(step, &out), 0) << step << "\n" << out;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { out_ = fs::path(outdir_.path().toStdString()); }

  static fs::path src(const std::string& name) { return fs::path(dir_->path().toStdString()) / name; }
  static bool run_export(const fs::path& source, const fs::path& target,
                         std::optional<FrameRange> range = std::nullopt, const WriterOptions& options = {}) {
    // The engine finds nothing and no areas are given, so differences from the source come from
    // decoding, timing and encoding.
    return detail::process_video_with(source, target, std::make_shared<NothingEngine>(), Settings{}, nullptr,
                                      nullptr, {}, nullptr, range, nullptr, options);
  }
  // Frame n as FFmpeg decodes it, turned upright by FFmpeg.
  cv::Mat frame(const fs::path& video, int n) {
    // A number per call keeps the pictures apart, since a test decodes several frames into the
    // same folder.
    const fs::path png = out_ / ("f" + std::to_string(counter_++) + ".png");
    std::string out;
    // Picks the frame by its number in decoding order; without passthrough FFmpeg could repeat or
    // drop frames to reach an even rate.
    EXPECT_EQ(testing::run_command("ffmpeg -v error -y -i '" + video.string() + "' -vf 'select=eq(n\\," +
                                       std::to_string(n) + ")' -fps_mode passthrough -frames:v 1 '" + png.string() +
                                       "'", &out), 0) << out;
    return cv::imread(png.string(), cv::IMREAD_COLOR);
  }
  static std::string probe(const fs::path& file, const std::string& what) {
    std::string out;
    testing::run_command("ffprobe -v error " + what + " '" + file.string() + "'", &out);
    return out;
  }
  static int frames(const fs::path& file) {
    return std::atoi(probe(file, "-count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                                 "-of csv=p=0").c_str());
  }
  static std::vector<double> frame_times(const fs::path& file) {
    std::istringstream in(probe(file, "-select_streams v:0 -show_entries frame=pts_time -of csv=p=0"));
    std::vector<double> t;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) t.push_back(std::atof(line.c_str()));
    }
    // Sorted, so that frame i of one file can be held against frame i of another, whatever the
    // order of the listing.
    std::sort(t.begin(), t.end());
    return t;
  }

  QTemporaryDir outdir_;
  fs::path out_;
  int counter_ = 0;
  static QTemporaryDir* dir_;
};
QTemporaryDir* FaithfulExportTest::dir_ = nullptr;

TEST_F(FaithfulExportTest, ExportStandsUprightAsFfmpegShowsTheSource) {
  for (const char* name : {"rot90.mp4", "rot180.mp4", "rot270.mp4", "phone.mov"}) {
    SCOPED_TRACE(name);
    const fs::path target = out_ / (std::string(name) + ".mp4");
    ASSERT_TRUE(run_export(src(name), target));
    const cv::Mat exported = frame(target, 0);
    const cv::Mat upright = frame(src(name), 0);
    ASSERT_EQ(exported.size(), upright.size());
    // Above 30 dB the pictures are the same apart from coding loss.
    EXPECT_GT(cv::PSNR(exported, upright), 30.0);
    // Mixing up 90 and 270 degrees gives the right size but a picture standing on its head. This
    // line shows that the test clip would score below 10 dB then, so the check above can tell the
    // two apart.
    EXPECT_LT(cv::PSNR(apply_rotation(exported, 180), upright), 10.0);
  }
}

TEST_F(FaithfulExportTest, RangesAndRatesKeepTheSourcesFrameNumbersAndTimes) {
  // Frame 60 of vfr.mp4 stands at 2 s + 10 x 0.1 s = 3.0 s and not at 60 / 25 = 2.4 s. Counting by
  // an even rate would therefore start the range at another frame.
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
    // Compared with the wrong frame and not with a fixed limit: the right frame has to win by 10
    // dB, so two similar frames cannot pass for one another.
    EXPECT_GT(cv::PSNR(first, frame(src(c.name), static_cast<int>(c.range.first))),
              cv::PSNR(first, frame(src(c.name), c.wrong)) + 10.0);
    // The preview counts the same frames.
    VideoPreview preview(src(c.name));
    EXPECT_EQ(preview.frame_count, frames(src(c.name)));
    // The preview takes a position between 0 and 1, where 1 is the last frame. With 100 frames,
    // frame 60 is 60 / 99.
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
  // The clip's times are in steps of 1 ms, so 1.5 ms allows for rounding to a neighbouring step
  // and no more.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 0.0015) << "frame " << i;
}

TEST_F(FaithfulExportTest, SoundIsTheSectionOfTheWrittenFrames) {
  // Short sound: every frame stays, the sound ends where it ends.
  const fs::path shorter = out_ / "short.mp4";
  ASSERT_TRUE(run_export(src("shortsound.mp4"), shorter));
  // 4 s at 25 fps. The sound lasts 1.5 s, and the picture must not be cut to that length.
  EXPECT_EQ(frames(shorter), 100);
  const double sound = std::atof(
      probe(shorter, "-select_streams a:0 -show_entries stream=duration -of csv=p=0").c_str());
  EXPECT_NEAR(sound, 1.5, 0.05);

  // Late picture: the sound starts with the first frame's, the tone at once.
  for (const std::optional<FrameRange> range : {std::optional<FrameRange>(), std::optional<FrameRange>({25, 74})}) {
    SCOPED_TRACE(range ? "range" : "whole");
    const fs::path late = out_ / (range ? "late_range.mp4" : "late.mp4");
    ASSERT_TRUE(run_export(src("late.mp4"), late, range));
    std::string out;
    // Measures the first 0.4 s alone. If the second of silence at the start of the source's sound
    // had come along, this part would be silent.
    testing::run_command("ffmpeg -i '" + late.string() + "' -t 0.4 -af volumedetect -f null - 2>&1", &out);
    const size_t at = out.find("mean_volume: ");
    ASSERT_NE(at, std::string::npos) << out;
    // 13 is the length of the text searched for, so the number starts right behind it.
    EXPECT_GT(std::atof(out.c_str() + at + 13), -20.0) << out;  // silence would be about -91 dB
  }
}

TEST_F(FaithfulExportTest, OddSizesKeepEveryRowAndColumn) {
  std::string out;
  ASSERT_EQ(testing::run_command("ffmpeg -v error -y -f lavfi -i testsrc=size=33x25:rate=25:duration=1 -c:v ffv1 '" +
                                     src("odd.mkv").string() + "'", &out), 0) << out;
  WriterOptions no_h264;
  // Without an encoder in the list the writer has to use its fallback; the other pass goes through
  // the default list, where H.264 refuses the odd size.
  no_h264.encoders.clear();
  for (const char* ext : {".mp4", ".avi"}) {
    for (const bool h264 : {true, false}) {
      SCOPED_TRACE(std::string(ext) + (h264 ? " (H.264 refuses the size)" : " (no H.264)"));
      const fs::path target = out_ / (std::string(h264 ? "odd" : "odd_fallback") + ext);
      ASSERT_TRUE(run_export(src("odd.mkv"), target, std::nullopt, h264 ? WriterOptions{} : no_h264));
      // Rounding the size to even numbers would give 32 x 24 or 34 x 26, thereby losing or
      // inventing a row and a column.
      EXPECT_EQ(probe(target, "-select_streams v:0 -show_entries stream=width,height -of csv=p=0"), "33,25\n");
      EXPECT_EQ(frames(target), 25);
      const cv::Mat first = frame(target, 0);
      const cv::Mat source = frame(src("odd.mkv"), 0);
      ASSERT_EQ(first.size(), source.size());
      EXPECT_GT(cv::PSNR(first, source), 25.0);
    }
  }
}

TEST_F(FaithfulExportTest, SizeChangePartwayIsRefused) {
  const fs::path target = out_ / "resize.mkv";
  try {
    // The clip has 25 frames of 96 x 64 followed by 25 of 128 x 96, so the export has started well
    // before it meets the change.
    run_export(src("resize.mkv"), target);
    ADD_FAILURE() << "exported";
  } catch (const VideoProcessingError& e) {
    EXPECT_STREQ(e.what(), "Die Bildgröße dieses Videos ändert sich mittendrin; es lässt sich nicht verarbeiten.");
  }
  // The frames before the change must not end up as a shortened video under the target name.
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(FaithfulExportTest, SoundKeepsItsLanguageButNoCaptureTags) {
  const fs::path target = out_ / "tagged.mkv";
  ASSERT_TRUE(run_export(src("tagged.mkv"), target));
  const std::string tags = probe(target, "-select_streams a:0 -show_entries stream_tags -of flat");
  // The language helps players to choose a track and stays; the recording time and place are
  // capture data and have to go.
  EXPECT_NE(tags.find("language=\"ger\""), std::string::npos) << tags;
  EXPECT_EQ(tags.find("creation_time"), std::string::npos) << tags;
  EXPECT_EQ(tags.find("location"), std::string::npos) << tags;
}

// A working folder that runs full while the export is finished: on a tiny
// tmpfs where one can be mounted, else with an FFmpeg that, like FFmpeg on a
// full disk, leaves an unfinished file, prints the trailer error and exits 0
// (once while writing the picture, once while adding the sound).
TEST_F(FaithfulExportTest, FullWorkingDiskIsAFailureAndPlacesNothing) {
  std::string real;
  // Looked up before PATH is changed. The script below starts the real program by this full path;
  // by name it would find itself.
  ASSERT_EQ(testing::run_command("command -v ffmpeg", &real), 0);
  real = real.substr(0, real.find_last_not_of("\n") + 1);
  std::optional<std::string> saved_tmp;
  if (const char* t = std::getenv("TMPDIR")) saved_tmp = t;
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Called by hand after each part, because the clips, probes and mounts in between need the usual
  // environment.
  auto restore = [&] {
    if (saved_tmp) setenv("TMPDIR", saved_tmp->c_str(), 1); else unsetenv("TMPDIR");
    setenv("PATH", saved_path.c_str(), 1);
  };
  auto expect_failure = [&](const fs::path& source, const fs::path& target) {
    try {
      run_export(source, target);
      ADD_FAILURE() << "reported as done";
    } catch (const VideoProcessingError& e) {
      // The message names the full disk. FFmpeg's exit code of 0 says nothing of it, so it has to
      // come from what FFmpeg prints.
      EXPECT_STREQ(e.what(), "Das Video konnte nicht fertiggestellt werden. Kein Speicherplatz mehr frei.");
    }
    EXPECT_FALSE(fs::exists(target));
  };

  const fs::path mount = out_ / "small";
  fs::create_directories(mount);
  if (testing::run_command("mount -t tmpfs -o size=256k tmpfs '" + mount.string() + "' 2>/dev/null") == 0) {
    // Unmounts at the end of the block, also when the assertion inside returns early. The folder
    // has to be free again before outdir_ removes it.
    struct Unmount {
      fs::path at;
      ~Unmount() { testing::run_command("umount '" + at.string() + "'"); }
    } unmount{mount};
    std::string out;
    // Noise compresses badly, so three seconds of it are far more than the 256 kB of the mount.
    // The clip itself lies outside it.
    ASSERT_EQ(testing::run_command("ffmpeg -v error -y -f lavfi -i 'testsrc2=size=320x240:rate=25:duration=3,"
                                   "noise=alls=60:allf=t' -f lavfi -i sine=duration=3 -c:v libx264 -preset "
                                   "ultrafast -pix_fmt yuv420p -c:a aac '" + (out_ / "big.mp4").string() + "'", &out),
              0) << out;
    setenv("TMPDIR", mount.c_str(), 1);
    for (const char* ext : {".mp4", ".mkv"}) {
      SCOPED_TRACE(ext);
      // The target is on the normal disk; the working folder alone runs full.
      expect_failure(out_ / "big.mp4", out_ / (std::string("full") + ext));
    }
    restore();
  }

  const fs::path bin = out_ / "bin";
  fs::create_directories(bin);
  for (const char* stage : {"writer", "remux"}) {
    SCOPED_TRACE(stage);
    // The writer's run reads raw frames; the remux's copies the sound.
    const std::string sign = std::string(stage) == "writer" ? "-an" : "-c:a";
    // The script looks for the sign among its arguments and for a last one that starts with file:,
    // the output. With both it reads its input to the end, so the sender gets no broken pipe,
    // leaves an empty output, prints the error and exits with 0. Other calls go on to the real
    // FFmpeg. The temporary stream is closed at the end of the statement, so the script is
    // complete before it runs.
    std::ofstream(bin / "ffmpeg")
        << "#!/bin/sh\nfull=\nfor a in \"$@\"; do [ \"$a\" = '" << sign << "' ] && full=1; last=\"$a\"; done\n"
        << "case \"$last\" in file:*) ;; *) full= ;; esac\n"
        << "if [ -n \"$full\" ]; then cat > /dev/null; : > \"${last#file:}\"\n"
        << "  echo \"[mp4 @ 0x1] Error writing trailer of $last: No space left on device\" >&2; exit 0; fi\n"
        << "exec '" << real << "' \"$@\"\n";
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    // The script's folder comes first, so it is found before the real FFmpeg, while the other
    // programs stay reachable.
    setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
    expect_failure(src("base.mp4"), out_ / (std::string(stage) + ".mp4"));
    restore();
  }
}

}  // namespace
}  // namespace vandrell
