#pragma once
// A clock that answers a set time until told otherwise.

#include <atomic>
#include <chrono>

#include "engine/abstractions/clock.hpp"

namespace TolvarTest {

class FixedClock final : public TolvarExpress::Abstractions::IClock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point now) : now_(now) {}
  std::chrono::system_clock::time_point UtcNow() const override { return now_.load(); }
  void Set(std::chrono::system_clock::time_point now) { now_.store(now); }

 private:
  std::atomic<std::chrono::system_clock::time_point> now_;
};

}  // namespace TolvarTest
