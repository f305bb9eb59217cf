#include "engine/update/update_options.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace TolvarExpress::Engine {
namespace {

TEST(UpdateOptionsTest, DownloadParallelismIsHalfTheProcessorsAtLeastOne) {
  for (auto [processors, expected] : {std::pair{1, 1}, {2, 1}, {3, 1}, {8, 4}, {12, 6}, {0, 1}}) {
    auto options = UpdateOptions::ForProcessors(processors);
    EXPECT_EQ(options.DownloadParallelism, expected) << processors << " processors";
    EXPECT_FALSE(options.AllowRollback);
  }
}

// The count is what this process may run on, not the machine's total: a
// thread pinned to one processor gets the options of a one-processor machine.
TEST(UpdateOptionsTest, DefaultsFollowTheAffinityOfTheCaller) {
  EXPECT_EQ(UpdateOptions{}.DownloadParallelism, DownloadParallelismFor(AvailableProcessorCount()));
  int pinned_count = 0;
  UpdateOptions pinned;
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    pinned_count = AvailableProcessorCount();
    pinned = UpdateOptions{};
  }).join();
  EXPECT_EQ(pinned_count, 1);
  EXPECT_EQ(pinned.DownloadParallelism, 1);
}

}  // namespace
}  // namespace TolvarExpress::Engine
