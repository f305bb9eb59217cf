#include "engine/content/transfer_pace.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "engine/core/exceptions.hpp"

namespace TolvarExpress::Content {
namespace {

using namespace std::chrono_literals;
using Clock = TransferPace::Clock;
using Ms = std::chrono::milliseconds;

// A body as its arrivals: bytes at a moment, in milliseconds from its start.
struct Arrival {
  std::int64_t at_ms;
  std::int64_t bytes;
};

// Plays the arrivals into a pace the way a reader does (each wait ends at
// the pace's deadline unless bytes come first) and returns the moment, in
// milliseconds from the start, at which the reader gives up; none when the
// body ends (at its last arrival) without breaking the floor.
std::optional<double> GivesUpAt(std::int64_t rate, Ms window, const std::vector<Arrival>& arrivals) {
  const Clock::time_point start{};
  TransferPace pace(rate, window, start);
  std::int64_t total = 0;
  for (const auto& arrival : arrivals) {
    const Clock::time_point now = start + Ms(arrival.at_ms);
    if (auto deadline = pace.Deadline(); deadline && *deadline < now)
      return std::chrono::duration<double, std::milli>(*deadline - start).count();
    total += arrival.bytes;
    pace.Record(total, now);
  }
  return std::nullopt;
}

// `count` arrivals of `bytes` every `gap_ms`, the first at first_ms.
std::vector<Arrival> Steady(std::int64_t first_ms, std::int64_t gap_ms, int count, std::int64_t bytes) {
  std::vector<Arrival> arrivals;
  for (int i = 0; i < count; ++i) arrivals.push_back({first_ms + i * gap_ms, bytes});
  return arrivals;
}

std::vector<Arrival> Then(std::vector<Arrival> first, const std::vector<Arrival>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Floor 1,000 bytes per second over a window of 1 s. A body is given up
// once some whole window holds fewer than 1,000 bytes, never earlier, and at
// most one slice of the window (1/32) later than that.
TEST(TransferPaceTest, GivesUpOnlyOnceAWholeWindowIsUnderTheFloor) {
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    std::optional<double> earliest_ms;  // none: never given up
  };
  const std::vector<Case> cases = {
      // One byte every 100 ms: far under the floor, given up when the first
      // window ends, never before.
      {"trickle", Steady(100, 100, 100, 1), 1000},
      // 1,100 bytes a second in 10 ms steps, for 20 windows: always above.
      {"steady just above", Steady(10, 10, 2000, 11), std::nullopt},
      // 1,000 bytes at once every second: each window holds exactly the floor.
      {"bursts at the floor", Steady(999, 1000, 20, 1000), std::nullopt},
      // A good start does not carry a body that slows down for good: 2,000
      // bytes a second for 2 s, then a byte every 100 ms. The window ending
      // at 2,510 ms is the first to hold fewer than 1,000 bytes (980 + 5).
      {"slows down", Then(Steady(10, 10, 200, 20), Steady(2100, 100, 100, 1)), 2510},
      // Silence after a fast start: the last 1,000 bytes came from 910 ms on.
      {"stops", Then(Steady(10, 10, 100, 100), {{60000, 1}}), 1910},
      // A slow start within the first window is forgiven when the window as
      // a whole reaches the floor.
      {"late start", Then(Steady(900, 1, 1, 5000), Steady(1000, 10, 500, 20)), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto given_up = GivesUpAt(1000, 1s, c.arrivals);
    ASSERT_EQ(given_up.has_value(), c.earliest_ms.has_value()) << (given_up ? *given_up : -1.0);
    if (given_up) {
      EXPECT_GE(*given_up, *c.earliest_ms);
      EXPECT_LE(*given_up, *c.earliest_ms + 1000.0 / 32 + 1);
    }
  }
}

TEST(TransferPaceTest, NoFloorNeverGivesUpAndBadSettingsAreRefused) {
  TransferPace none(0, 1s, Clock::time_point{});
  none.Record(1, Clock::time_point{} + 1h);
  EXPECT_FALSE(none.Deadline());
  EXPECT_FALSE(TransferPace(1000, 0s, Clock::time_point{}).Deadline());
  EXPECT_THROW(TransferPace(-1, 1s, Clock::time_point{}), Core::ArgumentOutOfRangeException);
  EXPECT_THROW(TransferPace(1000, -1s, Clock::time_point{}), Core::ArgumentOutOfRangeException);
}

// However long a fast body runs (its samples are merged and pruned as it
// goes), the last window is judged alone: a body that has brought 10 MB and
// then stops is given up once its last 1,000 bytes (from 99,991 ms on) leave
// the window.
TEST(TransferPaceTest, AFastBodyIsJudgedOnItsLastWindow) {
  const auto given_up = GivesUpAt(1000, 1s, Then(Steady(1, 1, 100000, 100), {{200000, 1}}));
  ASSERT_TRUE(given_up);
  EXPECT_GE(*given_up, 100991.0);
  EXPECT_LE(*given_up, 100991.0 + 1000.0 / 32 + 1);
}

}  // namespace
}  // namespace TolvarExpress::Content
