#pragma once
// A leading-edge throttle: a call runs at once when at least IntervalMs have
// passed since the last call let through, and is dropped otherwise (never
// queued, no trailing call). Every runner of one instance shares the last-run
// time. No lock is taken: the last-run time is one atomic 64-bit value, so two
// overlapping calls may both pass, which nothing that uses it minds. The last
// run is recorded before the work runs, so a failure of the work still counts.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include "engine/abstractions/clock.hpp"

namespace Quarn {

class DebounceFn {
 public:
  explicit DebounceFn(std::int32_t interval_ms,
                      std::shared_ptr<TolvarExpress::Abstractions::IClock> clock =
                          TolvarExpress::Abstractions::SystemClock::Instance())
      : IntervalMs(interval_ms), clock_(std::move(clock)) {}

  const std::int32_t IntervalMs;

  // The time of the last call let through; the minimum time point at first.
  std::chrono::system_clock::time_point LastRunUtc() const {
    return std::chrono::system_clock::time_point(
        std::chrono::system_clock::duration(last_run_ticks_.load(std::memory_order_relaxed)));
  }

  // Runner for actions: runs the action or drops it.
  auto Wrap() {
    return [this](auto&& action) {
      if (TryEnter()) std::forward<decltype(action)>(action)();
    };
  }

  // Runner for functions with a result: the result when let through, else T{}.
  template <class T>
  auto Wrap() {
    return [this](auto&& function) -> T {
      if (TryEnter()) return std::forward<decltype(function)>(function)();
      return T{};
    };
  }

 private:
  bool TryEnter() {
    auto now = clock_->UtcNow();
    auto last = LastRunUtc();
    // Nothing has run yet: the distance from the minimum time point is longer
    // than any interval (and would overflow the clock's ticks).
    if (last != std::chrono::system_clock::time_point::min()) {
      double elapsed = std::chrono::duration<double, std::milli>(now - last).count();
      if (elapsed < static_cast<double>(IntervalMs)) return false;
    }
    last_run_ticks_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    return true;
  }

  std::shared_ptr<TolvarExpress::Abstractions::IClock> clock_;
  std::atomic<std::chrono::system_clock::rep> last_run_ticks_{
      std::chrono::system_clock::time_point::min().time_since_epoch().count()};
};

}  // namespace Quarn
