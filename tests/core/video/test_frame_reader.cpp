// The frame-exact reader on scripted captures: frames that cannot be
// decoded, cut-off sources, ranges and seeks that stop short.

#include "video/frame_reader.h"

#include "video/frame_times.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

namespace vandrell {
namespace {

// Plays a script of reads: a frame number (its pixels hold the number, its
// time n / 25 s, or none for a frame the backend gives without a time) or a
// failed read; after the script every read fails. Counts the frames it turns
// into pictures.
struct Read {
  int frame = -1;  // -1: the read fails
  bool timed = true;
};
class ScriptedCapture : public cv::VideoCapture {
 public:
  explicit ScriptedCapture(std::vector<Read> script, double clock_lead = 0.0)
      : script_(std::move(script)), lead_(clock_lead) {}
  bool grab() override {
    const size_t at = reads++;
    grabbed_ = at < script_.size() ? script_[at].frame : -1;
    if (grabbed_ < 0) return false;
    msec_ = script_[at].timed ? (grabbed_ / 25.0 + lead_) * 1000.0 : 0.0;
    return true;
  }
  bool retrieve(cv::OutputArray out, int = 0) override {
    if (grabbed_ < 0) return false;
    ++pictures;
    out.create(cv::Size(4, 2), CV_8UC3);
    out.getMat().setTo(cv::Scalar::all(grabbed_));
    return true;
  }
  bool read(cv::OutputArray out) override { return grab() && retrieve(out); }
  double get(int property) const override { return property == cv::CAP_PROP_POS_MSEC ? msec_ : 0.0; }
  bool isOpened() const override { return true; }
  size_t reads = 0;
  size_t pictures = 0;

 private:
  std::vector<Read> script_;
  double lead_;
  int grabbed_ = -1;
  double msec_ = 0.0;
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

TEST(FrameReader, EveryFrameKeepsItsPlaceAndAStandInFillsOnlyAFailedRead) {
  const Read F{};
  auto r = [](int n) { return Read{n, true}; };
  auto untimed = [](int n) { return Read{n, false}; };
  struct Case {
    const char* name;
    std::vector<Read> script;
    std::vector<int> packets;  // the frames the source's packets hold; empty: nothing known
    std::vector<int> delivered;
    long long stood_in;
    long long at = 0;
    std::optional<long long> limit = std::nullopt;
    double clock_lead = 0.0;
    std::optional<long long> from = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"a lost frame of an intra-only stream", {r(0), r(1), r(2), F, r(4), r(5)}, up_to(6), {0, 1, 2, 2, 4, 5}, 1},
      {"the decoder reorders: the places come free after the failed reads",
       {r(0), r(1), F, F, r(2), r(4), r(6), r(7)}, up_to(8), {0, 1, 2, 2, 4, 4, 6, 7}, 2},
      {"lost at the start: the next good frame stands in", {F, F, r(2), r(3)}, up_to(4), {2, 2, 2, 3}, 2},
      {"cut off: the decoder's last frames come after the failed read, the lost one is last",
       {r(0), r(1), F, r(2), r(3)}, up_to(5), {0, 1, 2, 3, 3}, 1},
      {"failed reads after the last frame stand for nothing", {r(0), r(1), r(2), r(3), F}, up_to(5), {0, 1, 2, 3}, 0},
      {"frames without a time after a failed read", {r(0), r(1), F, untimed(3), untimed(4)}, up_to(5),
       {0, 1, 1, 3, 4}, 1},
      {"a gap in the source's own times is no damage", {r(0), r(1), r(5), r(6)}, {0, 1, 5, 6}, {0, 1, 5, 6}, 0},
      {"nothing known: each failed read stands for one frame", {r(0), F, r(2), r(3)}, {}, {0, 0, 2, 3}, 1},
      {"a range: read from its first frame, at most its length", {r(3), F, r(5), r(6), r(7)}, up_to(10), {3, 3, 5},
       1, 3, 3},
      {"a backend clock one frame ahead", {r(0), r(1), F, r(3), r(4)}, up_to(5), {0, 1, 1, 3, 4}, 1, 0,
       std::nullopt, 0.04},
      {"a range past a frame the seek could not decode: it stopped at 2, short of 4",
       {r(2), r(3), r(5), r(6), r(7)}, up_to(8), {5, 5, 6, 7}, 1, 2, std::nullopt, 0.0, 4},
      {"a range read on from the start, past a lost frame", {r(0), r(1), F, r(3), r(4)}, up_to(5), {3, 4}, 0, 0,
       std::nullopt, 0.0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCapture cap(c.script, c.clock_lead);
    const FrameTimes times = frame_times(c.packets);
    FrameReader reader(cap, c.packets.empty() ? nullptr : &times, c.at, c.limit, c.from);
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
    // Reading stops soon after the packets, or after a run of failed reads.
    EXPECT_LE(cap.reads, c.script.size() + FrameReader::FAILED_READS_AT_THE_END + 1);
    EXPECT_FALSE(reader.next());
  }
}

}  // namespace
}  // namespace vandrell
