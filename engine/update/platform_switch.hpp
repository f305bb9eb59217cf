#pragma once
// The one switch between the macOS branches of the engine (application bundle
// folders, the monolith content path, the application-opening tool) and the
// branches for every other platform (single files, the package path). Read by
// the self-updater and the bootstrap flow, so both always agree.
//
// It is a process-wide setting rather than a compile-time choice so that both
// branches are always compiled and both are tested on this machine; its value
// starts as the platform the engine was built for.

#include <atomic>

namespace TolvarExpress::Engine {

class PlatformSwitch {
 public:
  // True when the engine runs its macOS branches.
  static bool IsMac() noexcept { return Value().load(std::memory_order_relaxed); }

 private:
  // Changed only through ScopedPlatformSwitch.
  friend class ScopedPlatformSwitch;
  static void SetIsMac(bool is_mac) noexcept { Value().store(is_mac, std::memory_order_relaxed); }

  static std::atomic<bool>& Value() noexcept {
#if defined(__APPLE__)
    static std::atomic<bool> value{true};
#else
    static std::atomic<bool> value{false};
#endif
    return value;
  }
};

// Sets the switch while it lives and puts the previous value back (tests).
class ScopedPlatformSwitch {
 public:
  explicit ScopedPlatformSwitch(bool is_mac) noexcept : previous_(PlatformSwitch::IsMac()) {
    PlatformSwitch::SetIsMac(is_mac);
  }
  ~ScopedPlatformSwitch() { PlatformSwitch::SetIsMac(previous_); }
  ScopedPlatformSwitch(const ScopedPlatformSwitch&) = delete;
  ScopedPlatformSwitch& operator=(const ScopedPlatformSwitch&) = delete;

 private:
  bool previous_;
};

}  // namespace TolvarExpress::Engine
