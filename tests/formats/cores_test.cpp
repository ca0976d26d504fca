#include "formats/cores.h"

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#endif

namespace uf2kit {
namespace {

TEST(UsableCores, StayWithinOneAndTheMostAskedFor) {
  EXPECT_GE(usable_cores(8), 1u);
  EXPECT_LE(usable_cores(8), 8u);
  EXPECT_EQ(usable_cores(1), 1u);
  EXPECT_EQ(usable_cores(0), 1u);
}

#if defined(__linux__)
// A process bound to fewer cores than the machine has (taskset, a
// container's CPU set) decodes with that many threads.
TEST(UsableCores, FollowTheCoresTheProcessIsBoundTo) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const std::size_t bound = usable_cores(8);
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(bound, 1u);
}
#endif

}  // namespace
}  // namespace uf2kit
