/*
 * Ties a process to a pid descriptor and later polls it to learn whether the process has ended.
 */
#include "Quarn.Installer/services/process_handle.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Quarn {

bool ProcessHandle::HasExited() const {
  if (!PidFd.Valid()) return true;
  pollfd p{PidFd.Get(), POLLIN, 0};
  // The zero timeout keeps this from blocking.
  return ::poll(&p, 1, 0) != 0;
}

ProcessHandle ProcessHandle::Open(int pid) {
  return ProcessHandle{pid, TolvarExpress::Core::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)))};
}

}  // namespace Quarn
