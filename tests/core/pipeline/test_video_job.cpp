#include "pipeline/video_job.h"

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
    R expected;
  };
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
  EXPECT_THROW(clamp_range(std::make_optional(std::make_pair(std::nan(""), 3.0)), 100), std::invalid_argument);
}

TEST(PipelineRecords, ScaledProgress) {
  EXPECT_FALSE(detail::scaled(nullptr, 0.0, 0.7));
  std::vector<std::pair<long long, long long>> seen;
  bool answer = true;
  const ProgressCallback job = [&](long long d, long long t) {
    seen.emplace_back(d, t);
    return answer;
  };
  EXPECT_TRUE(detail::scaled(job, 0.0, 0.7)(50, 100));
  EXPECT_TRUE(detail::scaled(job, 0.7, 0.3)(50, 100));
  EXPECT_TRUE(detail::scaled(job, 0.7, 0.3)(7, 0));
  answer = false;
  EXPECT_FALSE(detail::scaled(job, 0.7, 0.3)(100, 100));
  EXPECT_EQ(seen, (std::vector<std::pair<long long, long long>>{{35, 100}, {85, 100}, {7, 0}, {100, 100}}));
}

}  // namespace
}  // namespace vandrell
