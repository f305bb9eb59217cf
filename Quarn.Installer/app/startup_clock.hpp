#pragma once
// The moment this process started, for the start-up figures the installer
// logs (first frame, application launch), in milliseconds since then.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace Quarn {

struct StartupClock {
  static inline std::chrono::steady_clock::time_point ProcessStart = std::chrono::steady_clock::now();
  static std::int64_t ElapsedMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ProcessStart)
        .count();
  }
};

inline constexpr std::string_view FirstFrameLog = "First frame after {Ms} ms";
inline constexpr std::string_view AppLaunchedLog = "Started the application (pid {Pid}) after {Ms} ms";

}  // namespace Quarn
