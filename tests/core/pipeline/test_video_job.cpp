/*
 * Pins down two helpers of a video job: one fits a requested frame range to the video's frame
 * count, the other maps the progress of one pass onto its share of the whole scale. The range
 * checks go from accepted input to refused input, whose German messages are compared word for
 * word, so the language is set before them.
 */
#include "pipeline/video_job.h"

#include "services/i18n.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vandrell {
namespace {

TEST(PipelineRecords, ClampRange) {
  using R = std::optional<FrameRange>;
  struct Case {
    double first, last;
    long long total;
    // No value means the whole video: 0..99 of 100 frames needs no range.
    R expected;
  };
  // Bounds lose their fractions (2.7..10.9 gives 2..10) and are cut to the last index, so 50..120
  // of 100 ends at 99. With a total of zero or less the end stays as asked, but a negative start
  // still becomes 0.
  const std::vector<Case> cases = {
      {-10, 50, 100, FrameRange{0, 50}}, {0, 99, 100, std::nullopt},     {0, 500, 100, std::nullopt},
      {0, 98, 100, FrameRange{0, 98}},   {1, 99, 100, FrameRange{1, 99}}, {99, 150, 100, FrameRange{99, 99}},
      {50, 120, 100, FrameRange{50, 99}}, {2.7, 10.9, 100, FrameRange{2, 10}}, {0, 50, 0, FrameRange{0, 50}},
      {0, 99, 0, FrameRange{0, 99}},     {-5, 0, 0, FrameRange{0, 0}},     {7, 7, -3, FrameRange{7, 7}},
      {0, 1e300, 100, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last) + " of " + std::to_string(c.total));
    EXPECT_EQ(clamp_range(std::make_optional(std::make_pair(c.first, c.last)), c.total), c.expected);
  }
  // Ranges that would export a frame nobody asked for are refused.
  struct Refused {
    double first, last;
    long long total;
    const char* said;
  };
  set_language("de");
  // Messages quote the bounds as given, before any clamping. A reversed range is refused even when
  // the total is 0.
  for (const Refused& r : std::vector<Refused>{
           {50, 40, 100, "Der Zeitbereich 50–40 endet vor seinem Anfang."},
           {5, 3, 0, "Der Zeitbereich 5–3 endet vor seinem Anfang."},
           {-5, -10, 0, "Der Zeitbereich -5–-10 endet vor seinem Anfang."},
           {100, 120, 100, "Der Zeitbereich 100–120 liegt außerhalb dieses Videos (100 Bilder)."},
           {150, 200, 100, "Der Zeitbereich 150–200 liegt außerhalb dieses Videos (100 Bilder)."},
           {-9, -2, 100, "Der Zeitbereich -9–-2 liegt außerhalb dieses Videos (100 Bilder)."},
       }) {
    SCOPED_TRACE(r.said);
    try {
      clamp_range(std::make_optional(std::make_pair(r.first, r.last)), r.total);
      ADD_FAILURE() << "accepted";
    } catch (const VideoProcessingError& e) {
      EXPECT_EQ(std::string(e.what()), r.said);
    }
  }
  EXPECT_EQ(clamp_range(std::optional<FrameRange>(), 100), std::nullopt);
  EXPECT_THROW(clamp_range(std::make_optional(std::make_pair(std::nan(""), 3.0)), 100), std::invalid_argument);
}

TEST(PipelineRecords, ScaledProgress) {
  EXPECT_FALSE(detail::scaled(nullptr, 0.0, 0.7));
  std::vector<std::pair<long long, long long>> seen;
  // Captured by reference, so changing it later changes what the callback returns.
  bool answer = true;
  const ProgressCallback job = [&](long long d, long long t) {
    seen.emplace_back(d, t);
    return answer;
  };
  EXPECT_TRUE(detail::scaled(job, 0.0, 0.7)(50, 100));
  EXPECT_TRUE(detail::scaled(job, 0.7, 0.3)(50, 100));
  // A total of 0 leaves nothing to scale by, so the pair passes through unchanged.
  EXPECT_TRUE(detail::scaled(job, 0.7, 0.3)(7, 0));
  answer = false;
  EXPECT_FALSE(detail::scaled(job, 0.7, 0.3)(100, 100));
  // The second report is 70 + 0.3 * 50 = 85.
  EXPECT_EQ(seen, (std::vector<std::pair<long long, long long>>{{35, 100}, {85, 100}, {7, 0}, {100, 100}}));
}

}  // namespace
}  // namespace vandrell
