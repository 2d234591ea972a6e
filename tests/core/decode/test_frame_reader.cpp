// The frame-exact reader on scripted captures: frames that cannot be
// decoded, cut-off sources, ranges and seeks that stop short.

#include "decode/frame_reader.h"

#include "decode/frame_times.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

namespace vandrell {
namespace {

// Plays a script of reads: a frame number (its pixels hold the number, its
// time n / 25 s, or none for a frame the source gives without a time) or a
// packet that decoded to nothing; after the script the source ends. A seek
// changes nothing: the script is what follows where the seek lands. Counts
// the frames it turns into pictures. A frame it keeps holds its number.
struct Step {
  int frame = -1;  // -1: the packet decoded to nothing
  bool timed = true;
};
class ScriptedSource : public VideoSource {
 public:
  explicit ScriptedSource(std::vector<Step> script) : script_(std::move(script)) {}
  Read decode() override {
    const size_t at = reads++;
    if (at >= script_.size()) return Read::end;
    current_ = script_[at];
    return current_.frame < 0 ? Read::damaged : Read::frame;
  }
  double seconds() const override {
    return current_.timed ? current_.frame / 25.0 : std::numeric_limits<double>::quiet_NaN();
  }
  cv::Mat picture() override {
    ++pictures;
    return cv::Mat(2, 4, CV_8UC3, cv::Scalar::all(current_.frame));
  }
  bool seek(double) override {
    ++seeks;
    return true;
  }
  double fps() const override { return 25.0; }
  int width() const override { return 4; }
  int height() const override { return 2; }
  struct Kept : KeptFrame {
    explicit Kept(int frame) : frame(frame) {}
    size_t bytes() const override { return 100; }
    int frame;
  };
  std::unique_ptr<KeptFrame> keep() override { return std::make_unique<Kept>(current_.frame); }
  cv::Mat picture(const KeptFrame& kept) override {
    return cv::Mat(2, 4, CV_8UC3, cv::Scalar::all(static_cast<const Kept&>(kept).frame));
  }
  size_t reads = 0;
  size_t pictures = 0;
  int seeks = 0;

 private:
  std::vector<Step> script_;
  Step current_;
};

// The times of the frames the source's packets hold: frame n at n / 25 s.
FrameTimes frame_times(const std::vector<int>& frames) {
  FrameTimes t;
  for (int n : frames) t.seconds.push_back(n / 25.0);
  t.frame_count = static_cast<long long>(frames.size());
  return t;
}

std::vector<int> up_to(int count) {
  std::vector<int> v(static_cast<size_t>(count));
  std::iota(v.begin(), v.end(), 0);
  return v;
}

TEST(FrameReader, EveryFrameKeepsItsPlaceAndAStandInFillsOnlyAMissingOne) {
  const Step F{};
  auto r = [](int n) { return Step{n, true}; };
  auto untimed = [](int n) { return Step{n, false}; };
  struct Case {
    const char* name;
    std::vector<Step> script;
    std::vector<int> packets;  // the frames the source's packets hold; empty: nothing known
    std::vector<int> delivered;
    long long stood_in;
    long long from = 0;
    std::optional<long long> limit = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"a lost frame of an intra-only stream", {r(0), r(1), r(2), F, r(4), r(5)}, up_to(6), {0, 1, 2, 2, 4, 5}, 1},
      {"the decoder reorders: the places come free after the failed reads",
       {r(0), r(1), F, F, r(2), r(4), r(6), r(7)}, up_to(8), {0, 1, 2, 2, 4, 4, 6, 7}, 2},
      {"lost at the start: the next good frame stands in", {F, F, r(2), r(3)}, up_to(4), {2, 2, 2, 3}, 2},
      {"lost at the start without a report: its time tells", {r(3), r(4)}, up_to(5), {3, 3, 3, 3, 4}, 3},
      {"cut off: the decoder's last frames come after the failed read, the lost one is last",
       {r(0), r(1), F, r(2), r(3)}, up_to(5), {0, 1, 2, 3, 3}, 1},
      {"lost at the end: every packet's place is filled", {r(0), r(1), r(2), r(3), F}, up_to(5), {0, 1, 2, 3, 3},
       1},
      {"a frame twice: its place is taken", {r(0), r(1), r(1), r(2)}, up_to(3), {0, 1, 2}, 0},
      {"frames without a time after a failed read", {r(0), r(1), F, untimed(3), untimed(4)}, up_to(5),
       {0, 1, 1, 3, 4}, 1},
      {"a gap in the source's own times is no damage", {r(0), r(1), r(5), r(6)}, {0, 1, 5, 6}, {0, 1, 5, 6}, 0},
      {"nothing known: each failed read stands for one frame", {r(0), F, r(2), r(3)}, {}, {0, 0, 2, 3}, 1},
      {"a range: sought, read from its first frame, at most its length", {r(3), F, r(5), r(6), r(7)}, up_to(10),
       {3, 3, 5}, 1, 3, 3},
      {"a range: the seek lands on the key frame before, its first frame is lost: the next stands in",
       {r(2), r(3), F, r(5), r(6), r(7)}, up_to(8), {5, 5, 6, 7}, 1, 4},
      {"a range: decoded forward from the key frame, past a lost frame", {r(0), r(1), F, r(3), r(4)}, up_to(5),
       {3, 4}, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource cap(c.script);
    const FrameTimes times = frame_times(c.packets);
    FrameReader reader(cap, c.packets.empty() ? nullptr : &times, c.from, c.limit);
    std::vector<int> delivered;
    std::vector<cv::Mat> kept;
    while (auto frame = reader.next()) {
      delivered.push_back(frame->at<cv::Vec3b>(0, 0)[0]);
      frame->setTo(cv::Scalar::all(255));  // the consumer works in place
      kept.push_back(*frame);
    }
    std::vector<const uchar*> buffers;
    for (const cv::Mat& m : kept) buffers.push_back(m.data);
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_EQ(reader.stood_in(), c.stood_in);
    // Frames passed over are never turned into pictures.
    EXPECT_EQ(cap.pictures, c.delivered.size() - static_cast<size_t>(c.stood_in));
    // A stand-in is a frame of its own, untouched by what was done to the one before.
    std::sort(buffers.begin(), buffers.end());
    EXPECT_EQ(std::adjacent_find(buffers.begin(), buffers.end()), buffers.end());
    // Frames before the first wanted one are only decoded; a seek only for a later start.
    EXPECT_LE(cap.reads, c.script.size() + 1);
    EXPECT_EQ(cap.seeks, c.from > 0 ? 1 : 0);
    EXPECT_FALSE(reader.next());
  }
}

// The frames passed over on the way to a later one, kept undecoded, are
// the frames their numbers stand for: those a reader from the start gives
// under the same numbers. A number a stand-in fills is not kept (the frame
// before it is, as itself), and the budget keeps the latest.
TEST(FrameReader, FramesKeptOnTheWayAreTheFramesTheirNumbersGive) {
  const Step F{};
  auto r = [](int n) { return Step{n, true}; };
  const struct {
    const char* name;
    std::vector<Step> script;
    int frames;
    std::vector<int> kept;  // the numbers kept, the earliest first
  } cases[] = {
      {"in order", {r(0), r(1), r(2), r(3), r(4), r(5)}, 6, {0, 1, 2, 3, 4}},
      {"reordered after failed reads", {r(0), r(1), F, F, r(2), r(4), r(5), r(6), r(7)}, 8, {0, 1, 2, 4, 5, 6}},
      {"lost at the start", {F, F, r(2), r(3), r(4)}, 5, {2, 3}},
      {"a frame twice", {r(0), r(1), r(1), r(2), r(3)}, 4, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FrameTimes times = frame_times(up_to(c.frames));
    ScriptedSource whole_source(c.script);
    FrameReader whole(whole_source, &times);
    std::vector<int> given;
    while (auto frame = whole.next()) given.push_back(frame->at<cv::Vec3b>(0, 0)[0]);
    ASSERT_EQ(given.size(), static_cast<size_t>(c.frames));

    for (const size_t budget : {size_t{100000}, size_t{200}}) {
      ScriptedSource cap(c.script);
      FrameReader reader(cap, &times, c.frames - 1);
      reader.keep_passed(budget);
      auto last = reader.next();
      ASSERT_TRUE(last);
      EXPECT_EQ(last->at<cv::Vec3b>(0, 0)[0], given.back());
      std::vector<int> numbers;
      for (const auto& [n, kept] : reader.take_passed()) {
        numbers.push_back(static_cast<int>(n));
        EXPECT_EQ(cap.picture(*kept).at<cv::Vec3b>(0, 0)[0], given[static_cast<size_t>(n)]) << n;
      }
      std::vector<int> expected = c.kept;
      if (budget == 200 && expected.size() > 2) expected.erase(expected.begin(), expected.end() - 2);
      EXPECT_EQ(numbers, expected) << budget;
      EXPECT_TRUE(reader.take_passed().empty());
    }
  }
}

// A stream of frames n at n / 25 s with a key frame every 10; the first
// `lost` frames decode to nothing (a damaged first key frame). A seek lands
// on the key frame at or before the time, or `late_by` frames past the time
// for the first `late_seeks` seeks that do not go to the start (a container
// that seeks by bytes).
class StreamSource : public VideoSource {
 public:
  StreamSource(int frames, int lost, int late_by, int late_seeks)
      : frames_(frames), lost_(lost), late_by_(late_by), late_seeks_(late_seeks) {}
  Read decode() override {
    current_ = pos_++;
    if (current_ >= frames_) return Read::end;
    return current_ < lost_ ? Read::damaged : Read::frame;
  }
  double seconds() const override { return current_ / 25.0; }
  cv::Mat picture() override { return cv::Mat(2, 4, CV_8UC3, cv::Scalar::all(current_)); }
  bool seek(double seconds) override {
    ++seeks;
    const int n = std::isfinite(seconds) && seconds > 0 ? static_cast<int>(std::floor(seconds * 25.0 + 1e-6)) : 0;
    pos_ = n > 0 && late_seeks_-- > 0 ? std::min(frames_, n + late_by_) : n / 10 * 10;
    return true;
  }
  double fps() const override { return 25.0; }
  int width() const override { return 4; }
  int height() const override { return 2; }
  int seeks = 0;

 private:
  int frames_, lost_, late_by_, late_seeks_;
  int pos_ = 0;
  int current_ = -1;
};

TEST(FrameReader, FindsTheWantedFrameByItsTimeWhereverTheSeekLands) {
  struct Case {
    const char* name;
    int lost, late_by, late_seeks;
    long long from;
    int first;  // the frame delivered first
    int most_seeks;
  };
  for (const Case& c : {Case{"on the key frame before", 0, 0, 0, 57, 57, 1},
                        Case{"on a key frame itself", 0, 0, 0, 60, 60, 1},
                        Case{"past the wanted frame once: sought again, earlier", 0, 15, 1, 57, 57, 2},
                        Case{"always past it: in the end from the first frame", 0, 15, 100, 157, 157, 9},
                        Case{"a damaged first key frame: the next good frame stands in", 10, 0, 0, 3, 10, 2}}) {
    SCOPED_TRACE(c.name);
    StreamSource source(200, c.lost, c.late_by, c.late_seeks);
    const FrameTimes times = frame_times(up_to(200));
    FrameReader reader(source, &times, c.from, 5);
    std::vector<int> delivered;
    while (auto frame = reader.next()) delivered.push_back(frame->at<cv::Vec3b>(0, 0)[0]);
    ASSERT_EQ(delivered.size(), 5u);
    EXPECT_EQ(delivered.front(), c.first);
    EXPECT_EQ(delivered.back(), std::max<long long>(c.first, c.from + 4));
    EXPECT_LE(source.seeks, c.most_seeks);
  }
}

// Plays reads of frames with times of their own (a frame's pixels hold its
// value), NaN for a packet that decoded to nothing; remembers being told
// where its start is read from.
class TimedSource : public VideoSource {
 public:
  struct Out {
    int value;
    double seconds;
  };
  explicit TimedSource(std::vector<Out> script) : script_(std::move(script)) {}
  Read decode() override {
    if (at_ >= script_.size()) return Read::end;
    current_ = script_[at_++];
    return std::isnan(current_.seconds) ? Read::damaged : Read::frame;
  }
  double seconds() const override { return current_.seconds; }
  cv::Mat picture() override { return cv::Mat(2, 4, CV_8UC3, cv::Scalar::all(current_.value)); }
  bool seek(double) override { return true; }
  double fps() const override { return 30.0; }
  int width() const override { return 4; }
  int height() const override { return 2; }
  void reach_start_by_reading() override { told_start = true; }
  bool told_start = false;

 private:
  std::vector<Out> script_;
  size_t at_ = 0;
  Out current_{-1, NAN};
};

TEST(FrameReader, TwinsAreFramesOfTheirOwnAndFramesBeforeTheFirstKeyFrameNone) {
  const double lost = NAN;
  struct Case {
    const char* name;
    std::vector<double> times;  // the index's, in presentation order
    bool leading_left_out;
    std::vector<TimedSource::Out> script;
    std::vector<int> delivered;
    long long stood_in;
  };
  const std::vector<Case> cases = {
      {"two frames with one time: each in its own place", {0.0, 0.033, 0.033, 0.1, 0.133}, false,
       {{0, 0.0}, {1, 0.033}, {2, 0.033}, {3, 0.1}, {4, 0.133}}, {0, 1, 2, 3, 4}, 0},
      {"twins a tick apart, the later stamp given first: in the order they come",
       {0.0, 0.033322, 0.033333, 0.1, 0.133}, false, {{0, 0.0}, {1, 0.033333}, {2, 0.033322}, {3, 0.1}, {4, 0.133}},
       {0, 1, 2, 3, 4}, 0},
      {"one twin lost: the other stands in", {0.0, 0.033, 0.033, 0.1, 0.133}, false,
       {{0, 0.0}, {1, 0.033}, {-1, lost}, {3, 0.1}, {4, 0.133}}, {0, 1, 1, 3, 4}, 1},
      {"frames before the first key frame, left out by the index: passed over, and the reads before them",
       {0.4, 0.44, 0.48, 0.52},
       true,
       {{-1, lost}, {8, 0.32}, {-1, lost}, {10, 0.4}, {11, 0.44}, {12, 0.48}, {13, 0.52}},
       {10, 11, 12, 13},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimedSource source(c.script);
    FrameTimes times;
    times.seconds = c.times;
    times.frame_count = static_cast<long long>(c.times.size());
    times.leading_left_out = c.leading_left_out;
    FrameReader reader(source, &times);
    std::vector<int> delivered;
    while (auto frame = reader.next()) delivered.push_back(frame->at<cv::Vec3b>(0, 0)[0]);
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_EQ(reader.stood_in(), c.stood_in);
    EXPECT_FALSE(source.told_start);
  }
  // The index found that a seek by time does not reach the start: the
  // source is told, so that its seeks to the start read from the first packet.
  TimedSource source({{0, 0.0}});
  FrameTimes times = frame_times(up_to(1));
  times.start_by_reading = true;
  FrameReader reader(source, &times);
  EXPECT_TRUE(source.told_start);
}

}  // namespace
}  // namespace vandrell
