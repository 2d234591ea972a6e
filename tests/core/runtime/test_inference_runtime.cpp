#include "runtime/inference_runtime.h"
#include "support/scoped_globals.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <vector>

namespace vandrell {
namespace {

// The budget follows the processors the process may run on (as `taskset`
// restricts them), not the machine's count: two threads on two permitted
// processors, never the machine's eight.
TEST(InferenceBudget, FollowsTheProcessorsThisProcessMayUse) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
  const testing::AtScopeEnd restore([&saved] { sched_setaffinity(0, sizeof(saved), &saved); });
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) allowed.push_back(cpu);
  }
  struct Case {
    int processors;
    int threads;
  };
  for (const Case c : {Case{1, 1}, Case{2, 2}, Case{3, 2}, Case{4, 3}, Case{8, 5}}) {
    if (c.processors > static_cast<int>(allowed.size())) continue;
    SCOPED_TRACE(c.processors);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int k = 0; k < c.processors; ++k) CPU_SET(allowed[k], &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
    EXPECT_EQ(inference_threads(), c.threads);
  }
}

}  // namespace
}  // namespace vandrell
