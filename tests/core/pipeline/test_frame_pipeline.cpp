/*
 * Checks the queue and the two ends of the video pipeline on fakes, without real video files. A
 * bounded queue carries frame items, and an item with its end flag set closes the stream. The
 * reading side fills the queue and the writing side empties it, while both share a stop signal and
 * a list of captured exceptions. Reader and writer run here on the test's own thread, one side at
 * a time, so each queue must have room for everything put into it beforehand.
 */
#include "pipeline/frame_pipeline.h"

#include "support/video_fakes.h"
#include "support/waits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vandrell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using detail::FrameItem;
using detail::FrameQueue;
using testing::CaptureLog;
using testing::FakeSource;
using testing::FakeWriter;
using testing::ReadFailure;
using testing::WriterLog;

TEST(PipelineRecords, QueueCapacityFollowsTheMemoryBudget) {
  struct Case {
    int w, h;
    size_t expected;
  };
  // The larger sizes meet at one pixel count: four frames of 3840 x 2160 and two of 5760 x 2880
  // both hold 33,177,600 pixels. A single 7680 x 4320 frame already has that many, yet two slots
  // remain. Small frames stop at 8, as does the size 0 x 0.
  for (const Case c : {Case{1280, 720, 8}, Case{1920, 1080, 8}, Case{2560, 1440, 8}, Case{3840, 2160, 4},
                       Case{5760, 2880, 2}, Case{7680, 4320, 2}, Case{0, 0, 8}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(detail::queue_capacity(c.w, c.h), c.expected);
  }
}

// ------------------------------------------------------- queues and threads

TEST(FrameThreads, QueueOperationsLookAtTheStop) {
  FrameQueue q(2);
  StopSignal stop;
  EXPECT_TRUE(detail::put(q, FrameItem{cv::Mat(1, 1, CV_8UC3), false}, stop));
  stop.set();
  EXPECT_FALSE(detail::put(q, FrameItem{cv::Mat(1, 1, CV_8UC3), false}, stop));  // room, but stopped
  EXPECT_TRUE(detail::get(q, stop).end);                                         // waiting, but stopped
  // The refused put added nothing, and the stopped get left the first frame in place.
  EXPECT_EQ(q.size(), 1u);

  // A full queue nobody empties: put retries until the stop arrives, and ends on it.
  FrameQueue full(1);
  StopSignal later;
  ASSERT_TRUE(detail::put(full, FrameItem{cv::Mat(1, 1, CV_8UC3), false}, later));
  std::atomic<bool> returned{false};
  // Starts as true so that only a put that really returned false can satisfy the last check, which
  // reads it after the join.
  bool put_result = true;
  std::thread putter([&] {
    put_result = detail::put(full, FrameItem{cv::Mat(1, 1, CV_8UC3), false}, later);
    returned = true;
  });
  std::this_thread::sleep_for(250ms);
  EXPECT_FALSE(returned) << "put gave up while nothing stopped it";
  later.set();
  // Not an ASSERT: leaving the test with the thread still joinable would terminate the whole
  // program.
  EXPECT_TRUE(testing::wait_until([&] { return returned.load(); })) << "put did not end on the stop";
  putter.join();
  EXPECT_FALSE(put_result);
}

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
    // Counted from zero, with -1 for no failure: 2 lets frames 0 and 1 through.
    int fail_at;
    int rotation;
    size_t expected_frames;
    bool expect_end;
    bool expect_error;
  };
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
    FakeSource cap(c.frames, {6, 4}, log, c.fail_at);
    // Nobody empties the queue during the read, so it must hold the longest case, five frames and
    // the end.
    FrameQueue q(16);
    StopSignal stop;
    if (c.stopped) stop.set();
    detail::ErrorList errors;
    FrameReader source(cap, nullptr, 0, c.limit);
    detail::read_frames(source, DisplayOrientation{c.rotation, false}, q, stop, errors);
    const auto items = drain(q);
    // If the end is expected but the queue is empty, this wraps to a huge number, and the ASSERT
    // below fails before back() touches an empty vector.
    const size_t frames = items.size() - (c.expect_end ? 1 : 0);
    ASSERT_EQ(frames, c.expected_frames);
    if (c.expect_end) {
      EXPECT_TRUE(items.back().end);
    }
    EXPECT_EQ(!errors.empty(), c.expect_error);
    for (size_t i = 0; i < frames; ++i) {
      // Every frame keeps its own pixels although the capture reuses what it is given.
      EXPECT_EQ(items[i].frame.at<cv::Vec3b>(0, 0)[0], i);
      EXPECT_EQ(items[i].frame.size(), c.rotation == 90 ? cv::Size(4, 6) : cv::Size(6, 4));
    }
    if (c.expect_error) {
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
  // No end item is queued, so the writer has to return because of its failure: two frames are
  // logged and the third write throws.
  for (int i = 0; i < 5; ++i) detail::put(q, FrameItem{cv::Mat(2, 2, CV_8UC3), false}, stop);
  detail::write_frames(writer, q, stop, errors);
  EXPECT_EQ(log->frames.size(), 2u);
  EXPECT_TRUE(stop.is_set());
  ASSERT_FALSE(errors.empty());
  EXPECT_THROW(std::rethrow_exception(errors.entries().front()), VideoEncodeError);
  EXPECT_EQ(log->closed + log->aborted, 0);  // the caller's business
}

}  // namespace
}  // namespace vandrell
