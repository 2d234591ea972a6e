#include "detect/detection_engine.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace vandrell {
namespace {

struct Twin {
  int threads;
};

// A runtime whose forms are only their thread counts.
struct Runtime {
  std::shared_ptr<const int> with_threads(int threads) const { return std::make_shared<const int>(threads); }
};

// The cache, counting the twins it builds.
struct Cache {
  TwinCache<Twin> cache;
  Runtime runtime;
  int builds = 0;
  std::shared_ptr<const Twin> get(int threads) {
    return cache.get(threads, runtime, [&](std::shared_ptr<const int> form) {
      ++builds;
      return std::make_shared<const Twin>(Twin{*form});
    });
  }
};

// The lanes of one export keep their twins for the next; once all places
// are taken, a twin of another kind takes the place of the free one handed
// out longest ago, never that of one in use.
TEST(TwinCache, KeepsTheTwinsLastHandedOutAndNeverGivesUpOneInUse) {
  Cache c;
  const int places = static_cast<int>(TwinCache<Twin>::MAX_TWINS);
  std::vector<std::shared_ptr<const Twin>> ones;
  for (int i = 0; i < places; ++i) ones.push_back(c.get(1));
  ASSERT_EQ(c.builds, places);
  const Twin* oldest = ones[1].get();  // ones[0] is handed out again below
  ones.clear();

  const auto busy = c.get(1);
  EXPECT_EQ(c.builds, places) << "a kept twin was built again";
  {
    const auto two = c.get(2);
    EXPECT_EQ(c.builds, places + 1);
    EXPECT_EQ(two->threads, 2);
  }
  EXPECT_EQ(c.get(2)->threads, 2);
  EXPECT_EQ(c.builds, places + 1) << "the new kind was not kept";

  // The rest of the one-thread twins are still there, but the one given up.
  for (int i = 0; i < places - 2; ++i) {
    ones.push_back(c.get(1));
    EXPECT_NE(ones.back().get(), oldest);
    EXPECT_NE(ones.back(), busy);
  }
  EXPECT_EQ(c.builds, places + 1);

  // Every place in use: a twin of a third kind is made, and not kept.
  const auto two = c.get(2);
  EXPECT_EQ(c.get(3)->threads, 3);
  EXPECT_EQ(c.get(3)->threads, 3);
  EXPECT_EQ(c.builds, places + 3);
}

}  // namespace
}  // namespace vandrell
