#pragma once
// Waiting in tests for something another thread or process does. A test
// waits on the event itself, never for a fixed time; the limit only ends a
// test whose awaited event never comes (a hang), so it is generous on purpose
// and no test may depend on it for its verdict's timing.

#include <chrono>
#include <thread>

namespace TolvarTest {

inline constexpr std::chrono::seconds HungTestLimit{60};

// Polls condition until it holds (true) or limit passed (false).
template <class Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = HungTestLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace TolvarTest
