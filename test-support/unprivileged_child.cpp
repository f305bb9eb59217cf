/*
 * Runs a callback in a forked child and hands the child's exit status back to the parent.
 */
#include "test-support/unprivileged_child.hpp"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace TolvarTest {

int RunWithoutFilePrivileges(const std::function<int()>& f) {
  pid_t pid = ::fork();
  if (pid < 0) return kNoUnprivilegedChild;
  if (pid == 0) {
    // A failed unshare matters only for root; other users are normally bound by permission bits
    // already.
    if (::unshare(CLONE_NEWUSER) != 0 && ::geteuid() == 0) ::_exit(kNoUnprivilegedChild);
    int code = 3;
    try {
      code = f();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace TolvarTest
