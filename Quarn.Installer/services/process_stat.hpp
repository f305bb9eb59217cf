#pragma once
// What the kernel tells about a running process: its state, its parent, when
// it started and whose it is. One process id with one start time names one
// process, however often the id is reused.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace Quarn {

struct ProcessStat {
  char State = '?';
  int Parent = 0;
  // Clock ticks since boot (the boot clock, counting suspended time),
  // rounded down to a whole tick.
  std::uint64_t Start = 0;

  // True for a process that has ended but is not reaped yet, or is dying.
  bool HasEnded() const noexcept { return State == 'Z' || State == 'X' || State == 'x'; }
  // The start on the boot clock: the earliest moment it can stand for.
  std::chrono::nanoseconds StartedAt() const;

  // The process's stat line read, or none once it is gone.
  static std::optional<ProcessStat> Read(int pid);
  // The real user the process runs as, or none once it is gone.
  static std::optional<uid_t> RealUserOf(int pid);
};

}  // namespace Quarn
