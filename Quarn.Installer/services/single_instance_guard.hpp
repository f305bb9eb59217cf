#pragma once
// Makes sure only one installer process works on an install root at a time:
// an exclusive flock on a lock file in the root's control folder, held through
// a descriptor that stays open for the rest of the process. Locks are kept per
// install root: holding one root's lock says nothing about another's. The descriptor is
// close-on-exec, so a program the installer starts (the installed
// application, a relaunched successor) never inherits the lock. The file
// itself stays on disk; only a held lock blocks the next installer.

#include <chrono>
#include <string_view>

#include "engine/state/install_paths.hpp"

namespace Quarn {

class SingleInstanceGuard {
 public:
  static constexpr std::string_view SingleInstanceLockName = "single-instance.lock";
  static constexpr std::chrono::milliseconds DefaultWait{5000};
  static constexpr std::chrono::milliseconds PollInterval{150};

  // For the install root of TolvarSettings::Paths(): true when this process
  // now holds the lock, false when another process held it for the whole
  // 5 s. A failure to create the control folder, to open the lock file or
  // to lock it other than finding it held is raised.
  static bool EnsureSingleInstance();
  // The same for a given layout and wait; the deadline is taken once. A
  // process that already holds this root's lock answers true at once.
  static bool EnsureSingleInstance(const TolvarExpress::State::InstallPaths& paths, std::chrono::milliseconds wait,
                                   std::chrono::milliseconds poll = PollInterval);

  // The descriptor of the lock held on the root of paths, or -1 (never closed
  // once set).
  static int LockStream(const TolvarExpress::State::InstallPaths& paths);
};

}  // namespace Quarn
