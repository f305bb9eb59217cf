#pragma once
// A process held through a pid descriptor: its id can never be reused for
// another process while the descriptor is open, so waiting on it or
// signalling it always reaches the process that was looked up.

#include "engine/core/unique_fd.hpp"

namespace Quarn {

struct ProcessHandle {
  int Pid = -1;
  TolvarExpress::Core::UniqueFd PidFd;

  // True once the process has ended (also when nobody has reaped it yet).
  bool HasExited() const;
  // A handle for pid, or an invalid one (PidFd not valid) when it has gone.
  static ProcessHandle Open(int pid);
};

}  // namespace Quarn
