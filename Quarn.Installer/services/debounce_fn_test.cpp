/*
 * Checks the throttle's timing without sleeping: each test moves a hand-set clock and then calls a
 * runner. The test and the DebounceFn hold the same clock object, so a change to Now is what the
 * next call measures against. Whether the work ran shows in a captured variable or in the returned
 * value.
 */
#include "Quarn.Installer/services/debounce_fn.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Quarn {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

class FakeClock final : public TolvarExpress::Abstractions::IClock {
 public:
  // Must differ from the minimum time point, which DebounceFn takes to mean that nothing has run
  // yet.
  TimePoint Now = TimePoint(std::chrono::hours(24 * 365 * 56));
  TimePoint UtcNow() const override { return Now; }
};

TEST(DebounceFnTest, LetsACallThroughOncePerIntervalOnTheLeadingEdge) {
  auto clock = std::make_shared<FakeClock>();
  const TimePoint start = clock->Now;
  DebounceFn throttle(50, clock);
  auto run = throttle.Wrap();
  struct Step {
    std::chrono::milliseconds at;
    bool runs;
  };
  // 50 ms exactly after the last run passes; the interval counts from the last
  // call let through, not from the last call made.
  const std::vector<Step> steps = {{0ms, true},   {10ms, false}, {49ms, false}, {50ms, true},
                                   {99ms, false}, {120ms, true}, {130ms, false}, {170ms, true}};
  // Runs fall at 0, 50, 120 and 170 ms. The call at 120 passes because 70 ms have gone by since
  // 50; measured from the dropped call at 99 it would be only 21 ms.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at.count());
    clock->Now = start + step.at;
    bool ran = false;
    run([&] { ran = true; });  // a call let through runs before the runner returns
    EXPECT_EQ(ran, step.runs);
  }
  EXPECT_EQ(throttle.LastRunUtc(), start + 170ms);
}

TEST(DebounceFnTest, RunnersOfOneInstanceShareTheIntervalAndDroppedResultsAreDefaults) {
  auto clock = std::make_shared<FakeClock>();
  DebounceFn throttle(50, clock);
  auto numbers = throttle.Wrap<int>();
  auto texts = throttle.Wrap<std::string>();
  auto actions = throttle.Wrap();
  EXPECT_EQ(numbers([] { return 7; }), 7);
  clock->Now += 10ms;
  EXPECT_EQ(texts([] { return std::string("late"); }), "");
  bool ran = false;
  actions([&] { ran = true; });
  EXPECT_FALSE(ran);
  clock->Now += 40ms;
  EXPECT_EQ(texts([] { return std::string("on time"); }), "on time");
  // The int runner last ran 51 ms ago, but the string runner took the shared slot 1 ms ago, so
  // this call yields int{}.
  clock->Now += 1ms;
  EXPECT_EQ(numbers([] { return 7; }), 0);
}

TEST(DebounceFnTest, FirstCallAlwaysRunsAndZeroIntervalLetsEverythingThrough) {
  auto clock = std::make_shared<FakeClock>();
  DebounceFn longest(std::numeric_limits<std::int32_t>::max(), clock);
  EXPECT_EQ(longest.LastRunUtc(), TimePoint::min());
  EXPECT_TRUE(longest.Wrap<bool>()([] { return true; }));
  EXPECT_FALSE(longest.Wrap<bool>()([] { return true; }));

  // With no time elapsed, 0 < 0 is false, so nothing is dropped.
  DebounceFn every(0, clock);
  auto run = every.Wrap<int>();
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(run([i] { return i; }), i);  // same instant each time
}

TEST(DebounceFnTest, AFailingRunCountsAndTheClockMayMoveEitherWay) {
  auto clock = std::make_shared<FakeClock>();
  DebounceFn throttle(50, clock);
  auto run = throttle.Wrap();
  EXPECT_THROW(run([] { throw std::runtime_error("work failed"); }), std::runtime_error);
  const TimePoint last = clock->Now;
  EXPECT_EQ(throttle.LastRunUtc(), last);
  int runs = 0;
  clock->Now = last + 20ms;
  run([&] { ++runs; });
  EXPECT_EQ(runs, 0);
  // Set back: dropped until the clock again reaches the last run plus the interval.
  clock->Now = last - 1h;
  // Elapsed time is minus one hour here, which is below 50 ms; the dropped call leaves the stored
  // time at last.
  run([&] { ++runs; });
  clock->Now = last + 49ms;
  run([&] { ++runs; });
  EXPECT_EQ(runs, 0);
  // Set forward: the next call passes.
  clock->Now = last + 3h;
  run([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace Quarn
